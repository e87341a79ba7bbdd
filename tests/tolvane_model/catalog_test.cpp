// The on-device model catalog: the download of a model file from a loopback file server (progress
// through the install registry, the size check, the ".part" file, refusals before any request),
// the removal of a model file, and the catalog answer with injected memory and free space.
#include "tolvane_model/catalog.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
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

#include "accounts/accounts.h"
#include "commands/commands.h"
#include "installs/registry.h"
#include "lib/managed.h"
#include "platform/calls.h"
#include "platform/system_info.h"
#include "preferences/preferences.h"
#include "support/command_call.h"
#include "support/event_recorder.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"
#include "tolvane_model/commands.h"
#include "tolvane_model/models.h"

namespace {
namespace catalog_test {

namespace fs = std::filesystem;
using nlohmann::json;
using tolvane_model::ModelFile;

// Runs model downloads, removals and catalog answers against a loopback server and scratch
// folders, then checks the returned text, the recorded events and the files left behind. A test
// builds the server, points a model entry or the hub variable at it, and calls the download with a
// faked free-space figure. Handlers run on server threads, so one mutex guards the recorded paths
// and the release flag they share with the test. The first fixture uses small made-up entries; the
// second uses the real table, whose gigabyte sizes are covered by refusals, 404 answers and sparse
// files. The recording sink keeps events for a whole test, so loops look at the last event or at a
// count taken before the call.
constexpr std::uint64_t MiB = std::uint64_t(1) << 20;
constexpr std::uint64_t FIRST_SIZE = 3013027808ULL;  // the first catalog model's exact size

// The byte at an offset of every served body, so a file can be checked without keeping a copy.
char body_byte(std::uint64_t offset) { return char('a' + offset % 23); }

// A loopback file server. "/model.gguf" serves `declared` bytes (content length and body);
// "/cut" declares `declared` bytes and closes after half of them; "/slow" sends 1 MiB, then waits
// for `release()` before the rest; "/missing" answers 404. Every path asked is recorded.
class ModelFileServer {
public:
    // The routes go in before `start()`, and the handlers capture `this`: by the time the
    // constructor body runs, the mutex and the path list they use have been constructed.
    explicit ModelFileServer(std::uint64_t declared) : declared_(declared) {
        auto& r = server_.routes();
        r.Get("/model.gguf", [this](const httplib::Request& req, httplib::Response& res) {
            record(req.path);
            serve(res, declared_, declared_, false);
        });
        r.Get("/cut", [this](const httplib::Request& req, httplib::Response& res) {
            record(req.path);
            serve(res, declared_, declared_ / 2, false);
        });
        r.Get("/slow", [this](const httplib::Request& req, httplib::Response& res) {
            record(req.path);
            serve(res, declared_, declared_, true);
        });
        // httplib tries handlers in the order they were added, so this catch-all has to stay last;
        // placed earlier it would answer 404 for the three real paths. The hub-style paths of the
        // command tests end up here too.
        r.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            record(req.path);
            res.status = 404;
            res.set_content("not here", "text/plain");
        });
        server_.start();
    }
    // A "/slow" handler may still be waiting, so it is released before the server is stopped. The
    // explicit stop matters as well: `server_` is declared first and so destroyed last, after the
    // mutex, condition variable and path list its handlers use.
    ~ModelFileServer() {
        release();
        server_.stop();
    }

    std::string url(const std::string& path) const { return server_.base() + path; }
    std::string base() const { return server_.base(); }
    // The flag is set under the mutex, so a handler cannot read false and then miss the
    // notification. It is never reset: after one release, "/slow" no longer pauses on this server.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    // Returns a copy taken under the lock, because server threads may be appending while the test
    // reads.
    std::vector<std::string> paths() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return paths_;
    }

private:
    void record(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        paths_.push_back(path);
    }
    // Declares `length` bytes and sends the first `sent` of them (closing after that when short);
    // `hold` stops after the first MiB until released.
    void serve(httplib::Response& res, std::uint64_t length, std::uint64_t sent, bool hold) {
        // httplib calls the provider again with a growing offset until `length` bytes have gone
        // out or it returns false. For "/cut" with 2 MiB declared, four chunks reach 1 MiB and the
        // fifth call ends the transfer.
        res.set_content_provider(
            length, "application/octet-stream",
            [this, sent, hold](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset >= sent) return false;  // closes with the declared length unmet
                if (hold && offset >= MiB) {
                    std::unique_lock<std::mutex> lock(mutex_);
                    // The predicate covers a release that came before the wait as well as spurious
                    // wake-ups. The offsets after the first MiB pass straight through once the
                    // flag is set.
                    cv_.wait(lock, [this] { return released_; });
                }
                // While holding, no chunk may cross the 1 MiB mark, or bytes past it would leave
                // before the release. The first four chunks end at exactly 1 MiB, and the next
                // call, at that offset, is the one that waits.
                const std::uint64_t stop = hold && offset < MiB ? std::min<std::uint64_t>(MiB, sent) : sent;
                // The last chunk is whatever remains: a body of 3 MiB less one byte goes out as
                // eleven chunks of 262144 bytes and one of 262143. `stop` is above `offset` here,
                // because the early return handled the finished case, so the subtraction cannot
                // wrap.
                const std::size_t n = std::size_t(std::min<std::uint64_t>(256 * 1024, stop - offset));
                std::string chunk(n, '\0');
                // The byte depends on the absolute offset, not on the place in the chunk. As
                // 262144 leaves 13 when divided by 23, the second chunk starts with 'n' and not
                // 'a', so a repeated or swapped neighbouring chunk shows up in `body_matches`.
                for (std::size_t i = 0; i < n; ++i) chunk[i] = body_byte(offset + i);
                return sink.write(chunk.data(), n);
            });
    }

    testing_support::LoopbackServer server_;
    std::uint64_t declared_;
    // Guards `released_` and `paths_`; mutable so that the const `paths()` can lock it.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
    std::vector<std::string> paths_;
};

// Compares sizes first, which also keeps the index within the bytes read. The whole file is held
// in memory, fine for the 40 MiB used here but not for a real model.
bool body_matches(const fs::path& file, std::uint64_t size) {
    const std::string bytes = testing_support::read_file(file);
    if (bytes.size() != size) return false;
    for (std::uint64_t i = 0; i < size; ++i)
        if (bytes[i] != body_byte(i)) return false;
    return true;
}

// GoogleTest makes a new fixture object for each test, so the registry, the event record and the
// folder start empty. Within one test they are shared by all its downloads, which the refusal of a
// second download depends on.
class ModelDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::add_event_sink(windows_);
        char pattern[] = "/tmp/model-download-test-XXXXXX";
        // `mkdtemp` writes the chosen name over the X characters, so the pattern must be a
        // writable array and `folder_` is set only afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        platform::remove_event_sink(windows_);
        // With an error code, `remove_all` reports a failed cleanup there and does not throw out
        // of the teardown.
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    // The id, label and file name stay the same whatever the size, so error texts say "Test 40
    // MiB" even for a 2 MiB entry.
    ModelFile entry(std::uint64_t size, const std::string& url) const {
        return ModelFile{"test-40m", "Test 40 MiB", url, "Test-40M.gguf", size};
    }
    // Replaces the free-space query, so results don't depend on the machine's disk. The default
    // `nullopt` stands for unknown free space, which does not stop a download; a number is
    // compared with the size plus a twentieth.
    tolvane::Result<std::string> download(const ModelFile& model, std::optional<std::uint64_t> free = std::nullopt) {
        tolvane_model::DownloadSeams seams;
        seams.free_disk_bytes = [free](const fs::path&) { return free; };
        return tolvane_model::download_model_file(model, folder_, registry_, seams);
    }
    // (received, total) of every `install-progress`, in order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress() const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (const auto& e : windows_->named("install-progress")) {
            EXPECT_EQ(e.payload["kind"], "model");
            EXPECT_EQ(e.payload["phase"], "downloading");
            out.emplace_back(e.payload["received"].get<std::uint64_t>(), e.payload["total"].get<std::uint64_t>());
        }
        return out;
    }
    // Gives the payloads as text, so a comparison covers all fields at once, including the nulls
    // and any extra key.
    std::vector<std::string> done() const {
        std::vector<std::string> out;
        for (const auto& e : windows_->named("install-done")) out.push_back(e.payload.dump());
        return out;
    }

    std::shared_ptr<testing_support::RecordingEventSink> windows_ =
        std::make_shared<testing_support::RecordingEventSink>();
    installs::InstallRegistry registry_;
    fs::path folder_;
};

// The keys are in alphabetical order because the comparison is on dumped text, where order counts.
const std::string DONE_OK =
    R"({"id":"test-40m","kind":"model","ok":true,"previousVersion":null,"version":null,"worked":true})";
const std::string DONE_FAILED =
    R"({"id":"test-40m","kind":"model","ok":false,"previousVersion":null,"version":null,"worked":false})";

TEST_F(ModelDownloadTest, StreamsTheFileWithProgressEverySixteenMebibytes) {
    const std::uint64_t size = 40 * MiB;
    ModelFileServer server(size);
    const auto model = entry(size, server.url("/model.gguf"));
    // Exactly enough room: size plus a twentieth.
    auto path = download(model, size + size / 20);
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, (folder_ / "Test-40M.gguf").string());

    // The first pair has total 0, as the answer's length is not known yet; the second comes with
    // the answer head. Then there is one event per 16 MiB passed, and 40 MiB is no multiple of
    // that, so the last pair is the completion and not another step.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
        {0, 0}, {0, size}, {16 * MiB, size}, {32 * MiB, size}, {size, size}};
    EXPECT_EQ(progress(), expected);
    EXPECT_EQ(done(), std::vector<std::string>{DONE_OK});
    EXPECT_TRUE(body_matches(folder_ / "Test-40M.gguf", size));
    // Only the final name is left: a finished download leaves no ".part" beside it.
    EXPECT_EQ(testing_support::relative_entries(folder_), std::vector<std::string>{"Test-40M.gguf"});
    EXPECT_TRUE(registry_.active_installs().empty());
}

TEST_F(ModelDownloadTest, ABodyOfAnotherLengthDeletesThePartFile) {
    const std::uint64_t size = 3 * MiB;
    // One byte to either side of the catalog size. The server's declared length agrees with its
    // body in both rounds, so the transfer itself succeeds and only the comparison with the
    // entry's size can fail it.
    for (std::uint64_t served : {size - 1, size + 1}) {
        SCOPED_TRACE(served);
        ModelFileServer server(served);
        auto path = download(entry(size, server.url("/model.gguf")));
        ASSERT_FALSE(path.ok());
        EXPECT_EQ(path.error(), "Test 40 MiB download is incomplete: expected 3145728 bytes, got " +
                                    std::to_string(served) + ".");
        EXPECT_TRUE(testing_support::relative_entries(folder_).empty());
        // The answer's content length is only the progress total.
        EXPECT_EQ(progress().back(), std::make_pair(std::uint64_t(0), served));
        // Events from both rounds pile up in the same sink, hence `back()`.
        EXPECT_EQ(done().back(), DONE_FAILED);
    }
}

TEST_F(ModelDownloadTest, TransferFailuresKeepTheirTextsAndTheTargetUnwritten) {
    const std::uint64_t size = 2 * MiB;
    ModelFileServer server(size);
    struct Case {
        const char* name;
        std::string url;
        std::string prefix;
        std::vector<std::string> left;  // what the folder holds afterwards
    };
    // Only the start of each text is compared, because the rest holds the server's changing port
    // or the system's own words for the failure. The ".invalid" name is reserved and never
    // resolves, and the expected text shows that the address is refused before a lookup.
    const Case cases[] = {
        {"error status", server.url("/nothing-here"), "download HTTP error: 404 Not Found", {}},
        {"cut short mid-body", server.url("/cut"), "download stream error: GET http://127.0.0.1:", {}},
        {"plain http to another machine", "http://example.invalid/model.gguf", "request failed: GET http://example.invalid: address refused: neither https nor http to this machine", {}},
        {"nothing listening", "http://127.0.0.1:1/model.gguf", "request failed: GET http://127.0.0.1:1: ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Clears a ".part" an earlier case may have left, so the folder check speaks for this case
        // alone.
        fs::remove(folder_ / "Test-40M.gguf.part", ec);
        const std::size_t done_before = done().size();
        auto path = download(entry(size, c.url));
        ASSERT_FALSE(path.ok());
        // `rfind` with position 0 can match only at the start of the text, so this is a
        // starts-with test.
        EXPECT_EQ(path.error().rfind(c.prefix, 0), 0u) << path.error();
        EXPECT_EQ(testing_support::relative_entries(folder_), c.left);
        // Counted from before the call: a failed transfer must announce its end exactly once,
        // whether it failed before the request, at the status or mid-body.
        ASSERT_EQ(done().size(), done_before + 1);
        EXPECT_EQ(done().back(), DONE_FAILED);
    }
    EXPECT_EQ(done().size(), 4u);
}

TEST_F(ModelDownloadTest, APartNameHeldByALinkOrAFifoIsReplacedNotFollowed) {
    const std::uint64_t size = MiB;
    ModelFileServer server(size);
    const fs::path outside = folder_ / "outside.txt";
    testing_support::write_file(outside, "keep me");
    // Opening this name for writing in the usual way would follow the link and overwrite "keep
    // me".
    fs::create_symlink(outside, folder_ / "Test-40M.gguf.part");
    ASSERT_TRUE(download(entry(size, server.url("/model.gguf"))).ok());
    EXPECT_EQ(testing_support::read_file(outside), "keep me");
    EXPECT_TRUE(body_matches(folder_ / "Test-40M.gguf", size));

    // The finished file must go first: a file of the full size is answered at once, and the FIFO
    // below would never be touched.
    fs::remove(folder_ / "Test-40M.gguf");
    // Opening a FIFO for writing blocks until someone reads it, so a download that did not replace
    // it would hang here.
    ASSERT_EQ(mkfifo((folder_ / "Test-40M.gguf.part").c_str(), 0600), 0);
    ASSERT_TRUE(download(entry(size, server.url("/model.gguf"))).ok());
    EXPECT_TRUE(body_matches(folder_ / "Test-40M.gguf", size));
    // Upper case sorts before lower case, which puts the model first. The extra parentheses keep
    // the comma in the braces from splitting the macro's arguments.
    EXPECT_EQ(testing_support::relative_entries(folder_), (std::vector<std::string>{"Test-40M.gguf", "outside.txt"}));
}

// A real write failure: a file-size limit below the body makes the write fail part-way. What was
// written is removed: a real model's ".part" holds gigabytes nothing will use.
TEST_F(ModelDownloadTest, AFailedWriteNamesTheSystemErrorAndRemovesThePartFile) {
    const std::uint64_t size = 4 * MiB;
    ModelFileServer server(size);
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Passing the limit raises SIGXFSZ, whose default action ends the process. Ignored, it lets
    // the write fail with error 27 instead, which is the error the test wants to see reported.
    auto* old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // Only the soft limit is lowered; with the hard limit unchanged, an ordinary user may raise it
    // again.
    limited.rlim_cur = MiB;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto path = download(entry(size, server.url("/model.gguf")));
    // The limit and the handler belong to the whole process, so both are put back before the
    // assertions, which may return early, and before other code writes files.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error(), "write error: File too large (os error 27)");
    EXPECT_TRUE(testing_support::relative_entries(folder_).empty());
    EXPECT_EQ(done(), std::vector<std::string>{DONE_FAILED});
}

TEST_F(ModelDownloadTest, ASecondDownloadOfTheSameModelIsRefusedWhileTheFirstRuns) {
    const std::uint64_t size = 4 * MiB;
    ModelFileServer server(size);
    const auto model = entry(size, server.url("/slow"));
    // `launch::async` forces a second thread; a deferred task would not start until `get()`, and
    // the slot would never be taken.
    auto first = std::async(std::launch::async, [&] { return download(model); });
    // The first has registered and its answer head has arrived.
    for (int i = 0; i < 3000 && progress().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The polling above gives up after about 30 seconds. Two events are the start and the answer
    // head, and the count then stands still: the server holds at 1 MiB, below the first 16 MiB
    // step. So the first download surely still has the slot.
    ASSERT_EQ(progress().size(), 2u);

    auto second = download(model);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "A model is already downloading. Wait for it to finish.");
    EXPECT_TRUE(done().empty()) << "the refusal ends nothing";

    // Must come before `first.get()`, which would otherwise wait on a body the server is still
    // holding back.
    server.release();
    auto path = first.get();
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(done(), std::vector<std::string>{DONE_OK});
    // A single recorded path shows that the refused call sent no request.
    EXPECT_EQ(server.paths(), std::vector<std::string>{"/slow"});
}

TEST_F(ModelDownloadTest, TooLittleSpaceOrACompleteFileSendsNoRequestAndNoEvent) {
    const std::uint64_t size = 2 * MiB;
    ModelFileServer server(size);
    const auto model = entry(size, server.url("/model.gguf"));
    // One byte short: 2097152 and its twentieth, 104857, make 2202009, and 2202008 is offered.
    // Both figures print as 0.0 GB at this size.
    auto refused = download(model, size + size / 20 - 1);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Not enough disk space: Test 40 MiB needs about 0.0 GB free, but only 0.0 GB is available.");

    // The content differs from what the server would send, so completeness is judged by size
    // alone. With 0 bytes free the call still succeeds, which means the existing file is looked at
    // before the disk space.
    testing_support::write_file(folder_ / "Test-40M.gguf", std::string(size, 'z'));
    auto path = download(model, 0);
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, (folder_ / "Test-40M.gguf").string());
    EXPECT_TRUE(windows_->events().empty());
    EXPECT_TRUE(server.paths().empty());
}

TEST(ModelDiskSpaceText, ShowsGigabytesWithOneDecimal) {
    // Integer division drops the fraction: 3013027808 / 20 gives 150651390, and the sum is
    // 3163679198.
    const std::uint64_t need = FIRST_SIZE + FIRST_SIZE / 20;
    EXPECT_EQ(need, 3163679198ULL);
    // Gigabytes are decimal here: 3163679198 bytes print as 3.2, where units of 2^30 would give
    // 2.9. One byte less rounds to the same figure, so the text can show equal numbers.
    EXPECT_EQ(tolvane_model::disk_space_text("Qwen3.5 4B", need, need - 1),
              "Not enough disk space: Qwen3.5 4B needs about 3.2 GB free, but only 3.2 GB is available.");
    // 0.95 has no exact binary form and the nearest double lies just below it, so it prints as 0.9
    // and not 1.0.
    EXPECT_EQ(tolvane_model::disk_space_text("Qwen3.5 9B", 6477809083ULL, 950000000ULL),
              "Not enough disk space: Qwen3.5 9B needs about 6.5 GB free, but only 0.9 GB is available.");
}

// The commands over the real table, in a temporary home whose model folder is
// machine/agents/mastra, with the hub at a loopback server.
class ModelCatalogCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::add_event_sink(windows_);
        tolvane_model::register_catalog_commands(commands_);
        // Resolved only now, when the `home_` member already exists, so the path falls inside the
        // temporary home.
        auto dir = tolvane_model::models_dir();
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_ = *dir;
    }
    void TearDown() override { platform::remove_event_sink(windows_); }

    // Declared first, so it is set up before the other members and destroyed after them.
    testing_support::TempHome home_;
    std::shared_ptr<testing_support::RecordingEventSink> windows_ =
        std::make_shared<testing_support::RecordingEventSink>();
    tolvane::Commands commands_;
    installs::InstallRegistry registry_;
    fs::path dir_;
    const std::string first_file_ = "Qwen_Qwen3.5-4B-Q4_K_M.gguf";
};

TEST_F(ModelCatalogCommandsTest, TheFirstModelNeedsSizeAndATwentiethFree) {
    // The body size is irrelevant: hub paths match none of the file routes and get the 404, so a
    // real multi-gigabyte transfer never starts.
    ModelFileServer server(16);
    testing_support::ScopedEnv hub("TOLVANE_MODEL_HUB_BASE", server.base() + "/uploader/");
    const std::uint64_t need = FIRST_SIZE + FIRST_SIZE / 20;
    tolvane_model::DownloadSeams seams;
    std::uint64_t free = need - 1;
    // Captures `free` by reference, so the later assignment changes what the second call sees. The
    // check inside also proves that the space is measured for the model folder.
    seams.free_disk_bytes = [&](const fs::path& folder) -> std::optional<std::uint64_t> {
        EXPECT_EQ(folder, dir_);
        return free;
    };
    auto refused = tolvane_model::download_model(std::string("qwen3.5-4b"), registry_, seams);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Not enough disk space: Qwen3.5 4B needs about 3.2 GB free, but only 3.2 GB is available.");
    EXPECT_TRUE(windows_->events().empty());
    EXPECT_TRUE(server.paths().empty());

    // Exactly enough: the request goes out to the hub's address for the file.
    free = need;
    auto failed = tolvane_model::download_model(std::string("qwen3.5-4b"), registry_, seams);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "download HTTP error: 404 Not Found");
    // One path after two calls: the refused one sent nothing. The override's trailing slash does
    // not double in the address.
    EXPECT_EQ(server.paths(),
              std::vector<std::string>{"/uploader/Qwen_Qwen3.5-4B-GGUF/resolve/main/Qwen_Qwen3.5-4B-Q4_K_M.gguf"});
    ASSERT_EQ(windows_->named("install-done").size(), 1u);
    EXPECT_EQ(windows_->named("install-done")[0].payload.dump(),
              R"({"id":"qwen3.5-4b","kind":"model","ok":false,"previousVersion":null,"version":null,"worked":false})");
}

TEST_F(ModelCatalogCommandsTest, ACompleteSparseFileIsAnsweredAtOnce) {
    const fs::path target = dir_ / first_file_;
    testing_support::write_file(target, "");
    // Extends the empty file to its full length without writing data, so 3 GB of size costs almost
    // no disk on file systems with sparse files.
    fs::resize_file(target, FIRST_SIZE);
    // Neither seams nor a hub override are given: the answer has to come from the file's size, as
    // no loopback server is there to catch a request.
    auto path = tolvane_model::download_model(std::string("qwen3.5-4b"), registry_);
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, target.string());
    EXPECT_TRUE(windows_->events().empty());
}

TEST_F(ModelCatalogCommandsTest, RemovalTakesTheModelFileAndItsPart) {
    // Absent: nothing to do.
    auto absent = testing_support::call_command(commands_, "tolvane_model_remove", {{"modelId", "qwen3.5-4b"}});
    // Removing what is not there counts as success and answers null.
    EXPECT_TRUE(absent.ok) << absent.value.dump();
    EXPECT_EQ(absent.value, nullptr);

    // Ids are exact.
    for (const char* id : {"Qwen3.5-4b", " qwen3.5-4b", ""}) {
        // Case and blanks count, and the empty id gives the bare "unknown model: ". The download
        // command below turns down the same ids with the same text.
        auto unknown = testing_support::call_command(commands_, "tolvane_model_remove", {{"modelId", id}});
        EXPECT_FALSE(unknown.ok);
        EXPECT_EQ(unknown.value, std::string("unknown model: ") + id);
        auto download = testing_support::call_command(commands_, "tolvane_model_download", {{"modelId", id}});
        EXPECT_FALSE(download.ok);
        EXPECT_EQ(download.value, std::string("unknown model: ") + id);
    }

    // Present: the file goes, and so does the ".part" of an earlier download.
    testing_support::write_file(dir_ / first_file_, "partial copy");
    testing_support::write_file(dir_ / (first_file_ + ".part"), "half");
    auto removed = testing_support::call_command(commands_, "tolvane_model_remove", {{"modelId", "qwen3.5-4b"}});
    EXPECT_TRUE(removed.ok) << removed.value.dump();
    EXPECT_TRUE(testing_support::relative_entries(dir_).empty());

    // A ".part" alone goes too.
    testing_support::write_file(dir_ / (first_file_ + ".part"), "half");
    auto part_only = testing_support::call_command(commands_, "tolvane_model_remove", {{"modelId", "qwen3.5-4b"}});
    EXPECT_TRUE(part_only.ok) << part_only.value.dump();
    EXPECT_TRUE(testing_support::relative_entries(dir_).empty());

    // While that model downloads, its ".part" is the download's own and stays; the file goes.
    {
        const auto registry = std::make_shared<installs::InstallRegistry>();
        // The remove command takes no registry argument, so the one holding the slot is published
        // through `managed`, where the command can find it.
        tolvane::managed::manage(registry);
        // Clears the managed registry on leaving the block, even when an assertion returns early,
        // so later tests do not see its busy slot.
        struct Forget {
            ~Forget() { tolvane::managed::clear(); }
        } forget;
        // Takes the model's slot without any transfer, which is enough for the removal to treat
        // the model as downloading.
        auto downloading = registry->begin("qwen3.5-4b", installs::KIND_MODEL, "downloading");
        ASSERT_TRUE(downloading);
        testing_support::write_file(dir_ / first_file_, "old copy");
        testing_support::write_file(dir_ / (first_file_ + ".part"), "arriving");
        auto during = testing_support::call_command(commands_, "tolvane_model_remove", {{"modelId", "qwen3.5-4b"}});
        EXPECT_TRUE(during.ok) << during.value.dump();
        EXPECT_EQ(testing_support::relative_entries(dir_), std::vector<std::string>{first_file_ + ".part"});
    }
    // The kept ".part" is deleted by hand, so the link case starts from an empty folder.
    fs::remove(dir_ / (first_file_ + ".part"));

    // A link in the file's place: the link goes, what it points to stays.
    const fs::path elsewhere = home_.root() / "elsewhere.gguf";
    testing_support::write_file(elsewhere, "not ours");
    fs::create_symlink(elsewhere, dir_ / first_file_);
    auto unlinked = testing_support::call_command(commands_, "tolvane_model_remove", {{"modelId", "qwen3.5-4b"}});
    EXPECT_TRUE(unlinked.ok) << unlinked.value.dump();
    // `symlink_status` looks at the name itself; a plain `exists` would follow a link and answer
    // for its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / first_file_)));
    EXPECT_EQ(testing_support::read_file(elsewhere), "not ours");
}

TEST_F(ModelCatalogCommandsTest, TheCatalogFollowsMemoryAndTheFilesOnDisk) {
    const fs::path target = dir_ / first_file_;
    testing_support::write_file(target, "");
    fs::resize_file(target, FIRST_SIZE);
    struct Case {
        std::optional<std::uint64_t> ram;
        const char* expected;
    };
    // A model fits when memory is at least its recommended amount, equality included: at 16 GiB
    // the larger one fits, at 8 GiB it doesn't. Recommending is stricter: 16 GiB still gets the
    // smaller model and 20 GiB the larger. Unknown memory lets both fit and picks the smaller.
    // With no stored choice, `selectedId` equals `recommendedId`.
    const Case cases[] = {
        {std::uint64_t(16) << 30,
         R"({"models":[
            {"id":"qwen3.5-4b","label":"Qwen3.5 4B","maker":"Alibaba","sizeBytes":3013027808,"recommendedRamBytes":8589934592,"downloaded":true,"fits":true},
            {"id":"qwen3.5-9b","label":"Qwen3.5 9B","maker":"Alibaba","sizeBytes":6169341984,"recommendedRamBytes":17179869184,"downloaded":false,"fits":true}],
            "selectedId":"qwen3.5-4b","recommendedId":"qwen3.5-4b","totalRamBytes":17179869184,"freeDiskBytes":123456})"},
        {std::uint64_t(8) << 30,
         R"({"models":[
            {"id":"qwen3.5-4b","label":"Qwen3.5 4B","maker":"Alibaba","sizeBytes":3013027808,"recommendedRamBytes":8589934592,"downloaded":true,"fits":true},
            {"id":"qwen3.5-9b","label":"Qwen3.5 9B","maker":"Alibaba","sizeBytes":6169341984,"recommendedRamBytes":17179869184,"downloaded":false,"fits":false}],
            "selectedId":"qwen3.5-4b","recommendedId":"qwen3.5-4b","totalRamBytes":8589934592,"freeDiskBytes":123456})"},
        {std::uint64_t(20) << 30,
         R"({"models":[
            {"id":"qwen3.5-4b","label":"Qwen3.5 4B","maker":"Alibaba","sizeBytes":3013027808,"recommendedRamBytes":8589934592,"downloaded":true,"fits":true},
            {"id":"qwen3.5-9b","label":"Qwen3.5 9B","maker":"Alibaba","sizeBytes":6169341984,"recommendedRamBytes":17179869184,"downloaded":false,"fits":true}],
            "selectedId":"qwen3.5-9b","recommendedId":"qwen3.5-9b","totalRamBytes":21474836480,"freeDiskBytes":123456})"},
        {std::nullopt,
         R"({"models":[
            {"id":"qwen3.5-4b","label":"Qwen3.5 4B","maker":"Alibaba","sizeBytes":3013027808,"recommendedRamBytes":8589934592,"downloaded":true,"fits":true},
            {"id":"qwen3.5-9b","label":"Qwen3.5 9B","maker":"Alibaba","sizeBytes":6169341984,"recommendedRamBytes":17179869184,"downloaded":false,"fits":true}],
            "selectedId":"qwen3.5-4b","recommendedId":"qwen3.5-4b","totalRamBytes":null,"freeDiskBytes":123456})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ram ? std::to_string(*c.ram) : "unknown");
        testing_support::HookOverride<std::optional<std::uint64_t>()> ram{tolvane_model::total_ram_bytes,
                                                                          [&] { return c.ram; }};
        testing_support::HookOverride<std::optional<std::uint64_t>(const fs::path&)> free{
            platform::free_disk_bytes, [](const fs::path&) -> std::optional<std::uint64_t> { return 123456; }};
        auto answer = testing_support::call_command(commands_, "tolvane_model_catalog");
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        // Parsing and dumping the expected text removes its line breaks and sorts its keys, so
        // this compares values only; key order is checked separately below.
        EXPECT_EQ(answer.value.dump(), json::parse(c.expected).dump());
    }
    // The keys in the documented order.
    testing_support::HookOverride<std::optional<std::uint64_t>()> unknown_ram{
        tolvane_model::total_ram_bytes, [] { return std::optional<std::uint64_t>(); }};
    auto ordered = tolvane_model::model_catalog(
        {.total_ram = [] { return std::optional<std::uint64_t>(); },
         .free_disk_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(); }});
    ASSERT_TRUE(ordered.ok()) << ordered.error();
    // Thirty characters reach just past the comma after the first id, enough to show that "models"
    // and "id" come first.
    EXPECT_EQ(ordered->dump().substr(0, 30), R"({"models":[{"id":"qwen3.5-4b",)");
    EXPECT_EQ((*ordered)["freeDiskBytes"], nullptr);
    // The first "]" closes the model list, since the entries hold no arrays; what follows is the
    // order of the outer keys.
    const std::string tail = ordered->dump().substr(ordered->dump().find("]"));
    EXPECT_EQ(tail, R"(],"selectedId":"qwen3.5-4b","recommendedId":"qwen3.5-4b","totalRamBytes":null,"freeDiskBytes":null})");
}

// The model id a side job asks for, from a hand-written `preferences.json` of account "u1".
TEST(ModelIdFor, TrimmedStoredIdElseTheDefaultForLocalOnly) {
    testing_support::TempHome home;
    preferences::unload();
    ASSERT_TRUE(accounts::set_current(std::string("u1")));
    const fs::path file = home.data_home() / "com.tolvane.desktop" / "accounts" / "u1" / "preferences.json";
    // With 32 GiB the default is the larger model, so the blank local id below has a definite
    // fallback to compare with.
    testing_support::HookOverride<std::optional<std::uint64_t>()> ram{
        tolvane_model::total_ram_bytes, [] { return std::optional<std::uint64_t>(std::uint64_t(32) << 30); }};
    struct Case {
        const char* name;
        json models;
        std::string local, self_hosted, cloud;
    };
    const Case cases[] = {
        {"ids trimmed, not checked against the table",
         {{"local", " my-own.gguf "}, {"selfHosted", " llama3 "}, {"cloud", "big-model"}},
         "my-own.gguf", "llama3", "big-model"},
        {"blank ids: the default by memory for local only",
         {{"local", "  "}, {"selfHosted", ""}, {"cloud", " "}},
         "qwen3.5-9b", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json prefs = {{"version", 1},
                            {"agents", {{"mastra", {{"selection", {{"activeSource", "local"}, {"models", c.models}}}}}}}};
        // The file is rewritten outside the preferences code, so anything loaded for the earlier
        // case is dropped first; otherwise the old ids could be answered.
        preferences::unload();
        testing_support::write_file(file, prefs.dump());
        // The source asked for decides which id is read, not `activeSource`, which stays "local"
        // for all three calls.
        EXPECT_EQ(tolvane_model::model_id_for(tolvane_model::Source::on_device), c.local);
        EXPECT_EQ(tolvane_model::model_id_for(tolvane_model::Source::self_hosted), c.self_hosted);
        EXPECT_EQ(tolvane_model::model_id_for(tolvane_model::Source::cloud), c.cloud);
    }
    // The current account and the loaded preferences outlive this test's temporary home, so both
    // are reset for the tests that follow.
    accounts::set_current(std::nullopt);
    preferences::unload();
}

// The hub's address: the built-in one, a loopback override without its trailing slashes, and an
// override that is plain http to another machine, which is refused for the built-in one.
TEST(ModelHubAddress, OverridesMustBeHttpsOrLoopback) {
    // Only the address text is built here and no request is made, so the made-up hosts need not
    // exist.
    const auto& first = tolvane_model::catalog()[0];
    const std::string path = "/Qwen_Qwen3.5-4B-GGUF/resolve/main/Qwen_Qwen3.5-4B-Q4_K_M.gguf";
    struct Case {
        std::optional<std::string> value;
        std::string expected;
    };
    // Both trailing slashes of the loopback value are dropped before the path, which brings its
    // own. Https is accepted for another host, while plain http to one quietly gives the built-in
    // address and no error.
    const Case cases[] = {
        {std::nullopt, "https://huggingface.co/bartowski" + path},
        {"http://127.0.0.1:8123/files//", "http://127.0.0.1:8123/files" + path},
        {"https://mirror.example/u", "https://mirror.example/u" + path},
        {"http://mirror.example/u", "https://huggingface.co/bartowski" + path},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("unset"));
        // The unset case goes through the same helper, so that a value from the surrounding
        // environment doesn't decide the result.
        testing_support::ScopedEnv hub("TOLVANE_MODEL_HUB_BASE", c.value);
        EXPECT_EQ(tolvane_model::model_url(first), c.expected);
    }
}

}  // namespace catalog_test
}  // namespace
