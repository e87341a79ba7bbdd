// Preview URLs and the `tolvanepreview` handler on real files: the URL of raw name bytes and its
// round trip through the handler, the command's errors in order, the Range table (sparse files for
// the 50 MiB and 300 MiB cases), the workspace rule for every kind of root, and content types.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "html_preview/commands.h"
#include "html_preview/html_preview.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "platform/calls.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace preview_test {

namespace fs = std::filesystem;
using nlohmann::json;

// These tests drive preview URLs from both ends: a path becomes a URL through the command or the
// URL builder, and the URL goes back through the scheme handler to a status, headers and body. The
// fixture gives each test real files in a temporary folder and one registered application state
// whose "main" window has that folder's "w" as its workspace. Tests then edit the windows of that
// shared state, and the next request or command has to follow the edit. Files are written before
// they are asked for, and expected paths are built from a canonical root, since answers name
// canonical paths.
std::string body_text(const platform::SchemeResponse& response) {
    return std::string(response.body.begin(), response.body.end());
}

// A file of `size` bytes that takes no disk space.
void sparse_file(const fs::path& path, off_t size) {
    // Extending an empty file with ftruncate leaves a hole that reads as zero bytes, which is why
    // O_TRUNC comes first and nothing is written.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    // A failed ASSERT returns from this helper only; the calling test goes on and then fails on
    // the sizes it expects.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// The bytes run through A to Z again and again, so a slice taken at a wrong offset shows up in the
// body. Offset 195 gives 195 % 26 = 13, an "N", so the last five bytes are "NOPQR".
std::string two_hundred_bytes() {
    std::string bytes;
    for (int i = 0; i < 200; ++i) bytes.push_back(static_cast<char>('A' + i % 26));
    return bytes;
}

// Test members use `app` to change windows directly, while the command and the handler find the
// same object through the managed registration, so both sides see one state.
class FilePreview : public ::testing::Test {
protected:
    void SetUp() override {
        app = std::make_shared<tolvane::AppState>();
        // The handler and the command take no state argument, so without this registration no
        // workspace would count as open and existing files would answer 403.
        tolvane::managed::manage(app);
        // The temporary folder may itself be reached through a link. Paths built on an uncanonical
        // root would then differ from the canonical ones the code under test returns and compares.
        root = fs::canonical(dir.path());
        workspace = root / "w";
        fs::create_directories(workspace);
        tolvane::WindowState main;
        main.workspace_folder = workspace;
        app->windows.lock()->insert_or_assign("main", std::move(main));
    }
    // The registration outlives the fixture object, so it is cleared here to keep one test's
    // windows out of the next.
    void TearDown() override { tolvane::managed::clear(); }

    // Each call registers the commands in a fresh table, so the managed state is the only thing
    // carried from one call to the next.
    testing_support::CommandAnswer call(const std::string& name, json args) {
        tolvane::Commands commands;
        html_preview::register_commands(commands);
        return testing_support::call_command(commands, name, std::move(args));
    }

    // A request through the scheme handler, answered from its pool thread.
    platform::SchemeResponse fetch(const std::string& url, const platform::Headers& headers = {}) {
        platform::SchemeRequest request;
        request.url = url;
        request.headers = headers;
        // The callback runs on another thread and may still be inside set_value when get() returns
        // here. Shared ownership keeps the promise alive until the callback has let go of it.
        auto answer = std::make_shared<std::promise<platform::SchemeResponse>>();
        auto done = answer->get_future();
        html_preview::handle_request(request, platform::SchemeResponder([answer](platform::SchemeResponse response) {
                                         answer->set_value(std::move(response));
                                     }));
        // EXPECT is used since ASSERT cannot return from a function that has a result.
        EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return done.get();
    }
    platform::SchemeResponse fetch_range(const fs::path& file, const std::string& range) {
        return fetch(html_preview::build_url(file), {{"Range", range}});
    }

    // Declared first, so it is destroyed last, after the state and the paths that refer to the
    // folder.
    testing_support::TempDir dir;
    std::shared_ptr<tolvane::AppState> app;
    fs::path root, workspace;
};

TEST_F(FilePreview, TheUrlNamesTheCanonicalPathAndServesTheFile) {
    const fs::path page = workspace / "My Site" / "index.html";
    testing_support::write_file(page, "<h1>hi</h1>");
    // The entries are access time and modification time. The version expected below is the
    // modification time in nanoseconds, a dash and the size: 1'700'000'000 s plus 123 ns gives
    // 1700000000000000123, and the page has 11 bytes.
    const struct timespec times[2] = {{1'700'000'000, 123}, {1'700'000'000, 123}};
    ASSERT_EQ(::utimensat(AT_FDCWD, page.c_str(), times, 0), 0);
    fs::create_symlink(page, workspace / "link.html");

    // The file, a link to it and a path with ".." must all give the same URL, because the path is
    // resolved before it is encoded.
    for (const fs::path& asked : {page, workspace / "link.html", workspace / "My Site" / ".." / "My Site" / "index.html"}) {
        SCOPED_TRACE(asked.string());
        const auto answer = call("get_preview_url", {{"path", asked.string()}});
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        const std::string url = answer.value["url"];
        EXPECT_TRUE(url.starts_with("tolvanepreview://localhost/")) << url;
        EXPECT_EQ(html_preview::request_file_path(url), page.native());
        EXPECT_TRUE(url.ends_with("/w/My%20Site/index%2Ehtml")) << url;
        EXPECT_EQ(answer.value["version"], "1700000000000000123-11");
    }
    // Letters, digits and "/" stay as they are; other bytes become "%XX" with capital hex digits,
    // including "-", "." and "_", which many encoders leave alone.
    EXPECT_EQ(html_preview::build_url("/Users/me/a-b c.txt"), "tolvanepreview://localhost/Users/me/a%2Db%20c%2Etxt");
    // The two leading slashes become one, so the path does not begin with an empty component.
    EXPECT_EQ(html_preview::build_url("//x/_~.y"), "tolvanepreview://localhost/x/%5F%7E%2Ey");

    const auto response = fetch(html_preview::build_url(page) + "?v=1");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(body_text(response), "<h1>hi</h1>");
    // The whole header set is compared, so an extra header on a plain 200, such as Content-Range,
    // would fail here.
    const platform::Headers expected = {
        {"Accept-Ranges", "bytes"}, {"Content-Length", "11"}, {"Content-Type", "text/html; charset=utf-8"}};
    EXPECT_EQ(response.headers, expected);
}

TEST_F(FilePreview, EveryNameByteRoundTripsThroughTheUrl) {
    struct NameCase {
        std::string name;
        std::string encoded;
    };
    // A "%" in a name must itself be encoded: "%25" becomes "%2525", and one decoding gives "%25"
    // back. An unencoded "#" or "?" would end the path early. The \xFF name is not valid UTF-8, so
    // names have to be handled as bytes, not as text.
    const NameCase cases[] = {
        {"a\\b.html", "a%5Cb%2Ehtml"},
        {std::string("x\xFF.txt"), "x%FF%2Etxt"},
        {"plus+and%25.txt", "plus%2Band%2525%2Etxt"},
        {"caf\xC3\xA9 #1?.md", "caf%C3%A9%20%231%3F%2Emd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        const fs::path file = workspace / c.name;
        // Each file holds its own encoded name, so the body proves which file was served.
        testing_support::write_file(file, "bytes of " + c.encoded);
        const std::string url = html_preview::build_url(file);
        EXPECT_TRUE(url.ends_with("/w/" + c.encoded)) << url;
        EXPECT_EQ(html_preview::request_file_path(url), file.native());
        const auto response = fetch(url);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(body_text(response), "bytes of " + c.encoded);
    }
    // Only "%XX" is decoded: a lone "%" and a "+" stay; the host is not looked at.
    EXPECT_EQ(html_preview::request_file_path("tolvanepreview://other/a%2/b+c%4G%41?q=%41#f"), "/a%2/b+c%4GA");
    // With no "/" after the host there is no path at all, and the result is empty rather than "/".
    EXPECT_EQ(html_preview::request_file_path("tolvanepreview://localhost"), "");
}

TEST_F(FilePreview, TheCommandChecksInOrder) {
    // "wx" begins with the workspace's own name "w", so a comparison of plain string prefixes
    // would wrongly let it in.
    testing_support::write_file(root / "wx" / "a.html", "x");
    testing_support::write_file(workspace / "ok.html", "x");
    // The link lies inside the workspace but its target does not; the target decides.
    fs::create_symlink(root / "wx" / "a.html", workspace / "out.html");
    fs::create_directories(workspace / "folder");
    struct CommandCase {
        std::string name;
        json args;
        std::string error;
    };
    // Opening comes first, then the file kind, then the workspace rule: a folder outside reports
    // "Path is not a file", not that it is outside. The NUL case matters because a C string would
    // end at the NUL and open the existing ok.html instead.
    const CommandCase cases[] = {
        {"a missing path", {{"path", (workspace / "gone.html").string()}}, "Cannot open file: No such file or directory"},
        {"below a file", {{"path", (workspace / "ok.html" / "x").string()}}, "Cannot open file: Not a directory"},
        {"a NUL cutting the path short",
         {{"path", (workspace / "ok.html").string() + std::string(1, '\0') + "x"}},
         "Cannot open file: Invalid argument"},
        {"a folder", {{"path", (workspace / "folder").string()}}, "Path is not a file"},
        {"a folder outside too", {{"path", (root / "wx").string()}}, "Path is not a file"},
        {"outside", {{"path", (root / "wx" / "a.html").string()}}, "File is outside any open workspace"},
        {"a link pointing outside", {{"path", (workspace / "out.html").string()}}, "File is outside any open workspace"},
        {"no path", json::object(), "command get_preview_url missing required key path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = call("get_preview_url", c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.error);
    }
}

TEST_F(FilePreview, RangesFollowTheTable) {
    const fs::path file = workspace / "clip.bin";
    testing_support::write_file(file, two_hundred_bytes());
    struct RangeCase {
        std::string range;
        int status;
        std::string content_range;  // empty: none
        std::string body;
    };
    const std::string all = two_hundred_bytes();
    // With 200 bytes, "-5" starts at 200 - 5 = 195, "-500" is cut to the whole file, and an end of
    // 5000 becomes 199. Of several ranges only the first is answered. A well-formed range that
    // selects no byte (reversed, starting at 200, or "-0") gives 416, while one that cannot be
    // parsed is ignored and gives the whole file with 200. The twenty-digit end does not fit in 64
    // bits and counts as unparsable, unlike 5000.
    const RangeCase cases[] = {
        {"bytes=-500", 206, "bytes 0-199/200", all},
        {"bytes=-5", 206, "bytes 195-199/200", all.substr(195)},
        {"bytes=0-9", 206, "bytes 0-9/200", all.substr(0, 10)},
        {" bytes=+3-+4 ", 206, "bytes 3-4/200", all.substr(3, 2)},
        {"bytes=0-9, 20-29", 206, "bytes 0-9/200", all.substr(0, 10)},
        {"bytes=190-5000", 206, "bytes 190-199/200", all.substr(190)},
        {"bytes=199-", 206, "bytes 199-199/200", all.substr(199)},
        {"bytes=10-5", 416, "bytes */200", ""},
        {"bytes=200-", 416, "bytes */200", ""},
        {"bytes=-0", 416, "bytes */200", ""},
        {"items=0-9", 200, "", all},
        {"bytes=abc-", 200, "", all},
        {"bytes=5", 200, "", all},
        {"bytes=-", 200, "", all},
        {"bytes=+-1", 200, "", all},
        {"bytes=1 0-20", 200, "", all},
        {"bytes=0-99999999999999999999", 200, "", all},
        {"Bytes=0-9", 200, "", all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const auto response = fetch_range(file, c.range);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(body_text(response), c.body);
        EXPECT_EQ(response.headers.at("Content-Type"), "application/octet-stream");
        EXPECT_EQ(response.headers.at("Accept-Ranges"), "bytes");
        const auto range = response.headers.find("Content-Range");
        // An absent header compares as an empty string, so the 200 cases also check that no
        // Content-Range is sent.
        EXPECT_EQ(range == response.headers.end() ? "" : range->second, c.content_range);
        if (c.status != 416) {
            EXPECT_EQ(response.headers.at("Content-Length"), std::to_string(c.body.size()));
        }
    }
    // The header is found in any case, and ignored when it holds a byte outside visible ASCII.
    EXPECT_EQ(fetch(html_preview::build_url(file), {{"range", "bytes=0-0"}}).status, 206);
    // 0x7f is the DEL control character, just past visible ASCII, so the otherwise valid range is
    // dropped and the whole file comes back.
    EXPECT_EQ(fetch(html_preview::build_url(file), {{"RANGE", "bytes=0-0\x7f"}}).status, 200);

    const fs::path empty = workspace / "empty.txt";
    testing_support::write_file(empty, "");
    const auto whole = fetch(html_preview::build_url(empty));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.headers.at("Content-Length"), "0");
    // An empty file has no byte 0, so even the smallest range cannot be met.
    EXPECT_EQ(fetch_range(empty, "bytes=0-0").status, 416);
}

TEST_F(FilePreview, LargeFilesComeInBoundedPieces) {
    const fs::path video = workspace / "video.mp4";
    sparse_file(video, 52'428'800);
    // An open-ended range is cut to 16 MiB: bytes 0 to 16777215 are 16,777,216 bytes.
    // Content-Range still names the full size, so a client can ask for the next piece.
    const auto first = fetch_range(video, "bytes=0-");
    EXPECT_EQ(first.status, 206);
    EXPECT_EQ(first.headers.at("Content-Range"), "bytes 0-16777215/52428800");
    EXPECT_EQ(first.headers.at("Content-Type"), "video/mp4");
    EXPECT_EQ(first.body.size(), 16'777'216u);
    // Only 52,428,800 - 50,000,000 = 2,428,800 bytes remain, less than one piece, so this range
    // reaches the end of the file.
    const auto tail = fetch_range(video, "bytes=50000000-");
    EXPECT_EQ(tail.headers.at("Content-Range"), "bytes 50000000-52428799/52428800");
    // The piece size applies to ranges only; without one, all 50 MiB come in one body.
    EXPECT_EQ(fetch(html_preview::build_url(video)).body.size(), 52'428'800u);

    const fs::path at_limit = workspace / "at-limit.bin";
    // Exactly 256 MiB is still served whole; the 300 MiB file below is refused.
    sparse_file(at_limit, 268'435'456);
    const auto whole = fetch(html_preview::build_url(at_limit));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body.size(), 268'435'456u);

    const fs::path huge = workspace / "huge.bin";
    sparse_file(huge, 314'572'800);
    const auto refused = fetch(html_preview::build_url(huge));
    EXPECT_EQ(refused.status, 413);
    EXPECT_TRUE(refused.headers.empty());
    EXPECT_TRUE(refused.body.empty());
    // The limit concerns the body to be sent, not the file, so a small range of the refused file
    // works.
    const auto piece = fetch_range(huge, "bytes=0-99");
    EXPECT_EQ(piece.status, 206);
    EXPECT_EQ(piece.body.size(), 100u);
    // An unparsable range is ignored, which makes this a request for the whole file and so a 413.
    EXPECT_EQ(fetch_range(huge, "bytes=items").status, 413);
}

// Many previews at once (a page whose frame asks for one large file many times over) hold no more
// bodies than the budget allows: the requests past it wait, without a thread or a descriptor each,
// and are served as the earlier answers are handed over. A body larger than the whole budget is
// still served, alone.
TEST_F(FilePreview, ConcurrentPreviewsHoldNoMoreThanTheBudget) {
    constexpr std::uint64_t MiB = 1 << 20;
    const fs::path big = workspace / "big.bin";
    sparse_file(big, 3 * MiB);
    // Two bodies of 3 MiB take 6 of the 8 MiB; a third would need 9, so it has to wait.
    html_preview::detail::set_body_budget(8 * MiB);
    // The budget is shared by the whole process. This object is declared before `let_go` and so
    // destroyed after it: the held clients are released first, then the budget is put back.
    struct Restore {
        ~Restore() { html_preview::detail::set_body_budget(html_preview::BODY_BUDGET); }
    } restore;

    // Each answer is held by a slow client until the test lets them go (shared with the handler's
    // threads, and let go however the test ends).
    struct Clients {
        std::mutex mutex;
        std::condition_variable changed;
        int holding = 0;
        int most = 0;
        bool let_go = false;
        std::vector<platform::SchemeResponse> answers;
    };
    const auto clients = std::make_shared<Clients>();
    // If an ASSERT below ends the test early, this destructor wakes the handler threads still
    // waiting in their callbacks. `lock` is declared later and so is released before it runs;
    // otherwise taking the mutex here would deadlock.
    struct LetGo {
        std::shared_ptr<Clients> clients;
        ~LetGo() {
            std::lock_guard lock(clients->mutex);
            clients->let_go = true;
            clients->changed.notify_all();
        }
    } let_go{clients};
    constexpr std::size_t REQUESTS = 8;
    for (std::size_t i = 0; i < REQUESTS; ++i) {
        platform::SchemeRequest request;
        request.url = html_preview::build_url(big) + "?n=" + std::to_string(i);
        // handle_request must return before its callback has finished: the callback blocks until
        // `let_go`, which is set only after this loop.
        html_preview::handle_request(request, platform::SchemeResponder([clients](platform::SchemeResponse response) {
                                         std::unique_lock lock(clients->mutex);
                                         clients->most = std::max(clients->most, ++clients->holding);
                                         clients->changed.notify_all();
                                         // Waiting gives up the mutex, so other callbacks can
                                         // enter and be counted while this one is held.
                                         clients->changed.wait(lock, [&] { return clients->let_go; });
                                         --clients->holding;
                                         // The eight kept bodies come to 24 MiB, yet all requests
                                         // must finish under an 8 MiB budget, so a body may count
                                         // only until it has been handed over.
                                         clients->answers.push_back(std::move(response));
                                         clients->changed.notify_all();
                                     }));
    }
    std::unique_lock lock(clients->mutex);
    ASSERT_TRUE(clients->changed.wait_for(lock, std::chrono::seconds(30), [&] { return clients->holding >= 2; }));
    // Time for any request past the budget to be read and handed over, were it not held back.
    lock.unlock();
    // The mutex is free during the sleep, so a third callback could get in and raise `most`.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    lock.lock();
    EXPECT_EQ(clients->most, 2) << "8 MiB holds two answers of 3 MiB";
    clients->let_go = true;
    clients->changed.notify_all();
    ASSERT_TRUE(clients->changed.wait_for(lock, std::chrono::seconds(60),
                                          [&] { return clients->answers.size() == REQUESTS; }));
    // Checked again after the release, since the six waiting requests must also stay within the
    // budget as they are let through.
    EXPECT_EQ(clients->most, 2);
    for (const auto& answer : clients->answers) {
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body.size(), 3 * MiB);
    }
    lock.unlock();

    // One body above the whole budget: served on its own.
    html_preview::detail::set_body_budget(MiB);
    EXPECT_EQ(fetch(html_preview::build_url(big)).body.size(), 3 * MiB);
    // A small request after the oversized one shows that its share of the budget was given back.
    EXPECT_EQ(fetch_range(big, "bytes=0-9").body.size(), 10u);
}

// A whole file is read only up to the size seen at open, so the body never outgrows its
// Content-Length: a /proc file reports size 0 yet reads non-empty, like a file growing meanwhile.
TEST_F(FilePreview, AWholeFileNeverOutgrowsTheSizeSeenAtOpen) {
    // /proc/self is a link to the folder of this process. The resolved path serves both as
    // workspace root and as the start of the file path, so the two match.
    const fs::path process = fs::canonical("/proc/self");
    // The test proves nothing unless the file really yields bytes, so that is checked first.
    ASSERT_FALSE(testing_support::read_file(process / "status").empty());
    // Without this the file would lie outside the workspace and be refused before its size
    // mattered.
    app->windows.with([&](auto& windows) { windows.at("main").workspace_folder = process; });
    const auto response = html_preview::serve(*app, (process / "status").string(), std::nullopt);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.at("Content-Length"), "0");
    EXPECT_TRUE(response.body.empty());
}

TEST_F(FilePreview, OnlyFilesOfOpenWorkspacesAreServed) {
    // The workspace is narrowed to w/app below, which leaves w/apple outside although its path
    // begins with the same characters.
    for (const char* folder : {"w/app", "w/apple", "refs/r1", "trees/s1", "wx"}) fs::create_directories(root / folder);
    testing_support::write_file(root / "wx" / "a.html", "outside");
    testing_support::write_file(root / "w" / "apple" / "x.html", "apple");
    testing_support::write_file(root / "refs" / "r1" / "r.html", "referenced");
    testing_support::write_file(root / "trees" / "s1" / "t.html", "worktree");
    fs::create_symlink(root / "wx" / "a.html", root / "w" / "app" / "out.html");
    app->windows.with([&](auto& windows) {
        windows.at("main").workspace_folder = root / "w" / "app";
        tolvane::WindowState second;
        persistence::ReferencedFolder reference;
        reference.id = "ref-1";
        reference.path = (root / "refs" / "r1").string();
        second.referenced_folders.push_back(reference);
        tolvane::Session session;
        session.worktree_path = (root / "trees" / "s1").string();
        second.sessions.push_back(session);
        windows["window-2"] = second;
    });
    struct RuleCase {
        fs::path path;
        int status;
    };
    // A folder gives 404 inside and outside the workspace alike, because the file kind is checked
    // before the workspace rule; 403 is left for existing files that lie outside.
    const RuleCase cases[] = {
        {root / "wx" / "a.html", 403},
        {root / "w" / "apple" / "x.html", 403},
        {root / "w" / "app" / "out.html", 403},
        {root / "refs" / "r1" / "r.html", 200},
        {root / "trees" / "s1" / "t.html", 200},
        {root / "w" / "app", 404},
        {root / "wx", 404},
        {root / "w" / "app" / "gone.html", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto response = fetch(html_preview::build_url(c.path));
        EXPECT_EQ(response.status, c.status);
        if (c.status != 200) {
            EXPECT_TRUE(response.headers.empty());
        }
    }
    // The second window's state goes: its folders grant nothing to the next request.
    app->windows.with([](auto& windows) { windows.erase("window-2"); });
    // The same URL was answered with 200 above, so neither the URL nor an earlier answer carries
    // any permission forward.
    EXPECT_EQ(fetch(html_preview::build_url(root / "refs" / "r1" / "r.html")).status, 403);
    EXPECT_EQ(fetch(html_preview::build_url(root / "trees" / "s1" / "t.html")).status, 403);
    EXPECT_EQ(call("get_preview_url", {{"path", (root / "refs" / "r1" / "r.html").string()}}).value,
              "File is outside any open workspace");
    // Without the application's state nothing is open.
    tolvane::managed::clear();
    EXPECT_EQ(fetch(html_preview::build_url(root / "w" / "app" / "out.html")).status, 403);
    // A missing file still gives 404, not 403, since opening it fails before any workspace is
    // looked up.
    EXPECT_EQ(fetch(html_preview::build_url(root / "w" / "app" / "gone.html")).status, 404);
}

TEST_F(FilePreview, TheExtensionChoosesTheContentType) {
    struct TypeCase {
        std::string name;
        std::string type;
    };
    // Case is ignored, and only the part after the last dot counts: "a.b.map" is looked up as
    // "map". A name such as ".htm" counts as having an extension, though std::filesystem's
    // extension() would return none. Names with no dot or an unlisted extension fall back to
    // application/octet-stream.
    const TypeCase cases[] = {
        {"photo.JPG", "image/jpeg"},
        {"notes.md", "application/octet-stream"},
        {"Makefile", "application/octet-stream"},
        {"song.ogg", "video/ogg"},
        {"app.MJS", "text/javascript; charset=utf-8"},
        {"a.b.map", "application/json; charset=utf-8"},
        {"font.woff2", "font/woff2"},
        {"doc.pdf", "application/pdf"},
        {".htm", "text/html; charset=utf-8"},
        {std::string("odd.\xFFpng"), "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::write_file(workspace / c.name, "x");
        // Calling serve directly leaves out the URL round trip, so a failure here points to the
        // type lookup and not to the encoding.
        const auto response = html_preview::serve(*app, (workspace / c.name).string(), std::nullopt);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.headers.at("Content-Type"), c.type);
    }
}

}  // namespace preview_test
}  // namespace
