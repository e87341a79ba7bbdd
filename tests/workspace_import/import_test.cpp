// Folder import through its four commands on real folders: the item under a free "copy" name, the
// UI's paths re-rooted onto it, the refusals of begin and of chunks with their exact texts, finish
// and abandon, and the links that try to lead writes out of the workspace.
#include "workspace_import/import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "platform/calls.h"
#include "platform/dirfd.h"
#include "streamed_write/streams.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"
#include "workspace_import/commands.h"

namespace {
namespace import_test {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::tree_snapshot;
using testing_support::TreeSnapshot;
using testing_support::write_file;

using Answer = testing_support::OrderedAnswer;

// A request as the UI sends it: JSON arguments, or a raw body with its headers.
struct Request {
    // An engaged but empty `body` differs from no body at all: folder entries send an empty raw
    // body, while the JSON commands leave `body` unset.
    std::optional<json> args;
    std::optional<std::string> body;
    platform::Headers headers;
    std::string window = "main";
};

// A raw-body request with its headers.
Request raw(std::string body, platform::Headers headers = {}) {
    Request r;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

// A request with JSON arguments, from `window`.
Request with_args(json args, platform::Headers headers = {}, std::string window = "main") {
    Request r;
    r.args = std::move(args);
    r.headers = std::move(headers);
    r.window = std::move(window);
    return r;
}

// The command table is built anew for every request, so an import survives from one request to the
// next only through the objects that SetUp puts under tolvane::managed.
Answer dispatch(const std::string& name, Request request) {
    tolvane::Commands commands;
    workspace_import::register_commands(commands);
    platform::Call c;
    c.name = name;
    c.args = std::move(request.args);
    // The body is assigned only when the request has one, which keeps an empty raw body distinct
    // from a JSON request.
    if (request.body) c.body = platform::Bytes(request.body->begin(), request.body->end());
    c.headers = std::move(request.headers);
    c.window = request.window;
    return testing_support::dispatch_call(commands, std::move(c));
}

// ordered_json keeps insertion order, so comparing the returned vector checks the order of the
// keys as well as their names.
std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// Each test works in its own temporary tree: "ws" is the workspace and "outside" is a sibling
// where nothing may appear. Requests go through the registered commands, so argument and header
// handling are exercised together with the file work.
class FolderImport : public ::testing::Test {
protected:
    void SetUp() override {
        // The modes in the expected trees are 0777 and 0666 filtered by this mask.
        saved_mask = ::umask(022);
        app = std::make_shared<tolvane::AppState>();
        tolvane::managed::manage(app);
        tolvane::managed::manage(std::make_shared<streamed_write::Streams>());
        tolvane::managed::manage(std::make_shared<workspace_import::ImportState>());
        // Resolving the temporary path first leaves a base without links, so the links met during
        // a test are those the test itself makes.
        root = fs::canonical(dir.path());
        workspace = root / "ws";
        outside = root / "outside";
        fs::create_directories(workspace / "inbox");
        fs::create_directories(outside);
        // The lock is held until SetUp returns and is released before the test body runs. "empty"
        // is registered without a folder, unlike an unregistered label, and the two get different
        // refusals.
        auto windows = app->windows.lock();
        (*windows)["main"].workspace_folder = workspace;
        (*windows)["empty"];
    }
    // The umask belongs to the whole process, so it is put back here; otherwise the mask set for
    // these tests would carry over into others in the same binary.
    void TearDown() override {
        tolvane::managed::clear();
        ::umask(saved_mask);
    }

    // `dest` is sent as written, without resolving links, so tests can check how the command
    // itself treats a linked or dotted destination.
    Answer begin(const fs::path& dest, const std::string& name, bool is_folder, const std::string& window = "main") {
        return dispatch("begin_workspace_import",
                        with_args(json{{"destDir", dest.string()}, {"name", name}, {"isFolder", is_folder}}, {}, window));
    }
    // Begins and insists that it worked; the token.
    std::string begun(const fs::path& dest, const std::string& name, bool is_folder) {
        // ASSERT macros cannot be used in a function that returns a value, so a failure is
        // recorded with EXPECT and an empty token is returned. The calling test carries on unless
        // it checks the token.
        const Answer a = begin(dest, name, is_folder);
        EXPECT_TRUE(a.ok) << a.value.dump();
        return a.ok ? a.value["token"].get<std::string>() : std::string();
    }
    // A successful answer is the size of the file after the append, not the size of this chunk:
    // "abc" answers 3, and "defg" sent after it to the same path answers 7.
    Answer chunk(const std::string& token, const std::string& relative, const std::string& bytes) {
        return dispatch("append_workspace_import_bytes",
                        raw(bytes, {{"import-token", token}, {"relative-path", relative}}));
    }
    // The "entry-kind: dir" header turns the request into a folder creation. The body must still
    // be raw, though empty, and success answers 0.
    Answer folder_entry(const std::string& token, const std::string& relative) {
        return dispatch("append_workspace_import_bytes",
                        raw("", {{"import-token", token}, {"relative-path", relative}, {"entry-kind", "dir"}}));
    }
    Answer finish(const std::string& token) { return dispatch("finish_workspace_import", with_args(json{{"token", token}})); }
    Answer abandon(const std::string& token) {
        return dispatch("abandon_workspace_import", with_args(json{{"token", token}}));
    }

    // The directory object owns the temporary tree and is a fixture member, so the tree stays in
    // place through TearDown.
    testing_support::TempDir dir;
    std::shared_ptr<tolvane::AppState> app;
    fs::path root, workspace, outside;
    mode_t saved_mask = 022;
};

TEST_F(FolderImport, AFolderWhoseNameIsTakenArrivesUnderItsCopyName) {
    // The existing folder holds a file so that the snapshot below can show it was neither merged
    // into nor replaced.
    write_file(workspace / "inbox" / "Photos" / "old.jpg", "old");
    const Answer begun_answer = begin(workspace / "inbox", "Photos", true);
    ASSERT_TRUE(begun_answer.ok) << begun_answer.value.dump();
    EXPECT_EQ(keys_of(begun_answer.value), (std::vector<std::string>{"token", "path"}));
    const std::string token = begun_answer.value["token"];
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
    EXPECT_EQ(begun_answer.value["path"], (workspace / "inbox" / "Photos copy").string());
    EXPECT_TRUE(fs::is_directory(workspace / "inbox" / "Photos copy"));

    // Folders first, then files, each path starting with the dropped folder's own name.
    EXPECT_EQ(folder_entry(token, "Photos/trip").value, 0);
    // An empty folder has no file whose chunk would create it, so it reaches the workspace only
    // through its own folder entry.
    EXPECT_EQ(folder_entry(token, "Photos/empty").value, 0);
    EXPECT_EQ(chunk(token, "Photos/trip/a.jpg", "abc").value, 3);
    EXPECT_EQ(chunk(token, "Photos/trip/a.jpg", "defg").value, 7);
    // A chunk of zero bytes still creates its file, which is how an empty file is imported; it
    // appears in the tree with no content after its mode.
    EXPECT_EQ(chunk(token, "Photos/b.txt", "").value, 0);

    // Entries read as kind, mode and, for files, content. With mask 022, 0777 becomes 0755 and
    // 0666 becomes 0644. The leading "Photos" of the sent paths has become "Photos copy".
    const TreeSnapshot expected = {
        {"Photos", "dir 0755"},
        {"Photos/old.jpg", "file 0644 old"},
        {"Photos copy", "dir 0755"},
        {"Photos copy/b.txt", "file 0644 "},
        {"Photos copy/empty", "dir 0755"},
        {"Photos copy/trip", "dir 0755"},
        {"Photos copy/trip/a.jpg", "file 0644 abcdefg"},
    };
    EXPECT_EQ(tree_snapshot(workspace / "inbox"), expected);

    const Answer finished = finish(token);
    ASSERT_TRUE(finished.ok) << finished.value.dump();
    // Comparing the dumped text pins the key order too. The count of 2 covers a.jpg and b.txt;
    // folders are left out, as is old.jpg in the neighbouring folder.
    EXPECT_EQ(finished.value.dump(),
              ordered_json({{"path", (workspace / "inbox" / "Photos copy").string()}, {"files", 2}}).dump());
}

TEST_F(FolderImport, FinishCountsRegularFilesAndEndsTheImport) {
    const std::string token = begun(workspace, "Photos", true);
    // No folder entries are sent first, so the chunks themselves must create the missing parents
    // "x" and "x/y".
    for (const std::string path : {"Photos/a.jpg", "Photos/x/b.jpg", "Photos/x/y/c.jpg"}) {
        ASSERT_TRUE(chunk(token, path, "bytes").ok) << path;
    }
    // The link is placed directly on disk, beside three real files. A finish count of 3 rather
    // than 4 shows that links are not counted, even when they point to a regular file.
    fs::create_symlink(workspace / "Photos" / "a.jpg", workspace / "Photos" / "x" / "link.jpg");
    const Answer finished = finish(token);
    ASSERT_TRUE(finished.ok) << finished.value.dump();
    EXPECT_EQ(finished.value["files"], 3);
    EXPECT_EQ(finished.value["path"], (workspace / "Photos").string());

    // Ended: every later request finds nothing, and the item stays.
    EXPECT_EQ(finish(token).value, "The import is gone");
    EXPECT_EQ(abandon(token).value, "The import is gone");
    EXPECT_EQ(chunk(token, "Photos/d.jpg", "x").value, "The import is gone");
    EXPECT_EQ(folder_entry(token, "Photos/z").value, "The import is gone");
    EXPECT_EQ(read_file(workspace / "Photos" / "x" / "y" / "c.jpg"), "bytes");
    // The refused chunk must leave no trace: the ended import is noticed before any file is
    // created.
    EXPECT_FALSE(fs::exists(workspace / "Photos" / "d.jpg"));

    // A folder import that received nothing finishes with 0, its empty folder in place; a file
    // import counts its one file.
    const std::string empty = begun(workspace, "Empty", true);
    EXPECT_EQ(finish(empty).value.dump(), ordered_json({{"path", (workspace / "Empty").string()}, {"files", 0}}).dump());
    EXPECT_TRUE(fs::is_directory(workspace / "Empty"));
    // No chunk is sent, yet the count is 1, because begin has already created the file, empty,
    // under its final name.
    const std::string file = begun(workspace, "notes.txt", false);
    EXPECT_EQ(finish(file).value["files"], 1);
}

TEST_F(FolderImport, AFileImportWritesItsOneFileWhateverItsChunksAreCalled) {
    write_file(workspace / "report.pdf", "mine");
    write_file(workspace / "report copy.pdf", "mine too");
    // Both the plain name and the first copy name are taken, so the search goes on to "copy 2".
    // The suffix goes before the extension, giving "report copy 2.pdf".
    const Answer a = begin(workspace, "report.pdf", false);
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value["path"], (workspace / "report copy 2.pdf").string());
    EXPECT_EQ(read_file(workspace / "report copy 2.pdf"), "");
    const std::string token = a.value["token"];
    EXPECT_EQ(chunk(token, "report.pdf", "12345").value, 5);
    // For a file import the name in the path does not choose the file. These 3 bytes are appended
    // to the 5 already there, hence 8.
    EXPECT_EQ(chunk(token, "another-name.pdf", "678").value, 8);
    EXPECT_EQ(read_file(workspace / "report copy 2.pdf"), "12345678");
    EXPECT_EQ(read_file(workspace / "report.pdf"), "mine");
    EXPECT_EQ(read_file(workspace / "report copy.pdf"), "mine too");
    EXPECT_FALSE(fs::exists(workspace / "another-name.pdf"));
}

TEST_F(FolderImport, RelativePathsMustFitTheItem) {
    // `answer` is JSON rather than a string because a refusal is text while an accepted chunk
    // answers a number.
    struct PathCase {
        std::string what;
        bool folder_import;
        std::string relative;
        bool entry;
        ordered_json answer;
    };
    // For a folder import the part up to the first slash is dropped and the rest is judged alone.
    // "Photos//etc/x" leaves "/etc/x", an absolute path, and "Photos/" leaves nothing; both are
    // invalid names.
    const std::vector<PathCase> cases = {
        {"file import, a path with a folder", false, "a/b", false, "The file is not part of this item"},
        {"file import, a folder entry", false, "a", true, "The file is not part of this item"},
        {"folder import, no folder part", true, "Photos", false, "The file is not part of this item"},
        {"folder import, a folder entry without folder part", true, "Photos", true,
         "The file is not part of this item"},
        {"folder import, ends at the first slash", true, "Photos/", false, "Invalid file name"},
        {"folder import, folder entry ending at the first slash", true, "Photos/", true, "Invalid file name"},
        {"folder import, climbing out", true, "Photos/../x", false, "Invalid file name"},
        {"folder import, climbing out deeper", true, "Photos/a/../../x", true, "Invalid file name"},
        {"folder import, absolute rest", true, "Photos//etc/x", false, "Invalid file name"},
        {"folder import, colon", true, "Photos/a:b", false, "Invalid file name"},
        {"folder import, backslash", true, "Photos/a\\b", false, "Invalid file name"},
        {"folder import, first component not compared", true, "Other/kept.txt", false, 1},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.what);
        // This path is right only while the name is free, so every round must abandon its import
        // and confirm the removal. Otherwise the next item would arrive as "Photos copy" and the
        // checks would look at the wrong place.
        const fs::path item = workspace / (c.folder_import ? "Photos" : "file.bin");
        const std::string token = begun(workspace, item.filename().string(), c.folder_import);
        // Taken after begin, so the new item is part of the baseline. A refused path may not leave
        // even a partly created chain of folders behind.
        const TreeSnapshot before = tree_snapshot(root);
        const Answer a = c.entry ? folder_entry(token, c.relative) : chunk(token, c.relative, "x");
        EXPECT_EQ(a.value, c.answer);
        if (!a.ok) {
            EXPECT_TRUE(testing_support::tree_differences(before, tree_snapshot(root)).empty());
        }
        ASSERT_TRUE(abandon(token).ok);
        ASSERT_FALSE(fs::exists(item));
    }
    // The two accepted rests were written beneath the item, nowhere else.
    EXPECT_TRUE(tree_snapshot(outside).empty());
}

TEST_F(FolderImport, ChunkRequestsAreCheckedInOrder) {
    // One import serves all the cases, so a refusal must not end it; the two accepted cases come
    // last and still need the token.
    const std::string token = begun(workspace, "Photos", true);
    struct RequestCase {
        std::string what;
        Request request;
        ordered_json answer;
    };
    // With no headers at all the token is the one reported, so it is looked for before the path.
    // "%FF" decodes to a byte that is not valid UTF-8. In the last case "%C3%A9" becomes "é" while
    // "+" stays a plus sign, since this is percent-decoding and not form decoding.
    const std::vector<RequestCase> cases = {
        {"no headers at all", raw("x"), "Missing header: import-token"},
        {"no token", raw("x", {{"relative-path", "Photos/a"}}), "Missing header: import-token"},
        {"no relative path", raw("x", {{"import-token", token}}), "Missing header: relative-path"},
        {"a relative path that is not UTF-8",
         raw("x", {{"import-token", token}, {"relative-path", "Photos/%FF"}}),
         "Invalid header: relative-path"},
        {"a JSON body", with_args(json::object(), {{"import-token", token}, {"relative-path", "Photos/a"}}),
         "Expected the file's bytes"},
        {"a JSON body for a folder entry",
         with_args(json::object(), {{"import-token", token}, {"relative-path", "Photos/d"}, {"entry-kind", "dir"}}),
         "Expected the file's bytes"},
        {"an unknown token",
         raw("x", {{"import-token", std::string(32, 'a')}, {"relative-path", "Photos/a"}}),
         "The import is gone"},
        {"entry-kind other than dir is a file chunk",
         raw("xy", {{"import-token", token}, {"relative-path", "Photos/DIR"}, {"entry-kind", "DIR"}}),
         2},
        {"header names in any case, values percent-decoded",
         raw("abc", {{"Import-Token", token}, {"RELATIVE-PATH", "Photos/r%C3%A9sum%C3%A9+1.txt"}}),
         3},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dispatch("append_workspace_import_bytes", c.request).value, c.answer);
    }
    // The tree holds just the two accepted files, so none of the refused requests wrote anything.
    // "DIR" is a file of two bytes because the entry kind is compared with its case.
    EXPECT_EQ(tree_snapshot(workspace / "Photos"),
              (TreeSnapshot{{"DIR", "file 0644 xy"}, {"résumé+1.txt", "file 0644 abc"}}));
}

TEST_F(FolderImport, BeginRefusesDestinationsOutsideTheWorkspace) {
    fs::create_directory_symlink(outside, workspace / "escape");
    // A comparison of plain path text would take "ws2" as lying beneath "ws"; containment has to
    // be decided by whole components.
    fs::create_directories(root / "ws2");  // shares the workspace's first letters
    write_file(workspace / "plain.txt", "x");
    struct BeginCase {
        std::string what;
        std::string dest;
        std::string window;
        std::string answer;
    };
    // The first four destinations exist but lead outside, while the next five are unusable as
    // folders and get a different text. The last two vary only the window, with a valid
    // destination, so the refusal can come only from the window's state.
    const std::vector<BeginCase> cases = {
        {"a link inside pointing outside", (workspace / "escape").string(), "main",
         "The folder is outside the workspace"},
        {"a folder below that link", (workspace / "escape" / ".").string(), "main",
         "The folder is outside the workspace"},
        {"a sibling with the same first letters", (root / "ws2").string(), "main",
         "The folder is outside the workspace"},
        {"dot-dot out of the workspace", (workspace / "inbox" / ".." / "..").string(), "main",
         "The folder is outside the workspace"},
        {"a missing folder", (workspace / "gone").string(), "main", "The folder is gone"},
        {"a file", (workspace / "plain.txt").string(), "main", "The folder is gone"},
        {"a NUL cutting the path back to the workspace", workspace.string() + std::string(1, '\0') + "/../outside",
         "main", "The folder is gone"},
        {"an empty destination", "", "main", "The folder is gone"},
        {"a relative destination", "inbox", "main", "The folder is gone"},
        {"a window without state", workspace.string(), "nobody", "Window state not found"},
        {"a window without a folder", workspace.string(), "empty", "No workspace folder open"},
    };
    const TreeSnapshot before = tree_snapshot(root);
    // From inside the workspace a relative "inbox" would resolve to a real folder of it.
    const fs::path saved_cwd = fs::current_path();
    // The current directory belongs to the whole process. The loop uses EXPECT rather than ASSERT,
    // so a failed case does not return early and skip putting the directory back.
    fs::current_path(workspace);
    for (const BeginCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer a = dispatch("begin_workspace_import",
                                  with_args(json{{"destDir", c.dest}, {"name", "Photos"}, {"isFolder", true}}, {}, c.window));
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, c.answer);
    }
    // Put back before the workspace is renamed further down, and so that later tests do not start
    // inside this test's temporary tree.
    fs::current_path(saved_cwd);
    EXPECT_TRUE(testing_support::tree_differences(before, tree_snapshot(root)).empty());

    // The workspace itself, and a link inside that stays inside, are valid destinations.
    fs::create_directory_symlink(workspace / "inbox", workspace / "to-inbox");
    EXPECT_EQ(begin(workspace, "a", true).value["path"], (workspace / "a").string());
    // The answered path keeps the link's name as the caller wrote it, while the folder itself is
    // created in the link's target, as the next check shows.
    EXPECT_EQ(begin(workspace / "to-inbox", "b", true).value["path"], (workspace / "to-inbox" / "b").string());
    EXPECT_TRUE(fs::is_directory(workspace / "inbox" / "b"));

    // The workspace folder itself gone.
    fs::rename(workspace, root / "moved");
    // The destination given here does exist, so the answer shows that the missing workspace folder
    // is reported ahead of any judgement on the destination.
    EXPECT_EQ(begin(root / "moved", "c", true).value, "The workspace folder is gone");
}

TEST_F(FolderImport, NamesTheItemCannotUseBecomeUntitled) {
    // With "Untitled" already taken, the first unusable name has to move on to "Untitled copy".
    write_file(workspace / "Untitled", "taken");
    struct NameCase {
        std::string name;
        std::string item;
    };
    // The imports are not abandoned, so their files pile up and each unusable name gets the next
    // number: "" takes "copy", ".." takes "copy 2", and so on to "copy 6". Adding, removing or
    // reordering such rows shifts the numbers. The explicit length 5 keeps the NUL inside the
    // string. Names with slashes are cut to their last component.
    const std::vector<NameCase> cases = {
        {"", "Untitled copy"},
        {"..", "Untitled copy 2"},
        {"a:b", "Untitled copy 3"},
        {"a\\b", "Untitled copy 4"},
        {"tab\there", "Untitled copy 5"},
        {std::string("nul\0x", 5), "Untitled copy 6"},
        {"some/where/deep.txt", "deep.txt"},
        {"trailing/", "trailing"},
        {".env", ".env"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(begin(workspace, c.name, false).value["path"], (workspace / c.item).string());
    }
    EXPECT_EQ(read_file(workspace / "Untitled"), "taken");
}

TEST_F(FolderImport, AbandonRemovesOnlyTheItem) {
    write_file(workspace / "Photos" / "mine.jpg", "mine");
    write_file(workspace / "keep.txt", "keep");
    // Taken before either begin, so abandoning both imports has to bring the workspace back to
    // exactly this state.
    const TreeSnapshot before = tree_snapshot(workspace);

    const std::string folder = begun(workspace, "Photos", true);
    // The item is "Photos copy" although the path says "Photos". The chunk also makes the folders
    // a and b, so abandon has a nested tree to delete.
    ASSERT_EQ(chunk(folder, "Photos/a/b/c.jpg", "c").value, 1);
    ASSERT_EQ(folder_entry(folder, "Photos/empty").value, 0);
    const std::string file = begun(workspace, "keep.txt", false);
    ASSERT_EQ(chunk(file, "keep.txt", "new").value, 3);
    ASSERT_TRUE(fs::exists(workspace / "keep copy.txt"));

    // A successful abandon answers JSON null, which compares equal to nullptr; a refusal would be
    // a string.
    EXPECT_EQ(abandon(folder).value, nullptr);
    EXPECT_EQ(abandon(file).value, nullptr);
    EXPECT_TRUE(testing_support::tree_differences(before, tree_snapshot(workspace)).empty());
    EXPECT_EQ(abandon(folder).value, "The import is gone");
    EXPECT_EQ(chunk(folder, "Photos/x", "x").value, "The import is gone");
}

TEST_F(FolderImport, AnUnusableFreeNameFailsWithoutCreatingAnything) {
    // A dangling link counts as free (its target does not exist), but the exclusive create meets
    // the link and must neither follow it nor make its target.
    fs::create_symlink(outside / "made-by-link", workspace / "Photos");
    // Folders and files are created by different calls, so both kinds are tried against the same
    // link. Each must report that the name exists instead of moving on to a copy name.
    const Answer folder = begin(workspace, "Photos", true);
    EXPECT_EQ(folder.value, "Failed to add the item: " + platform::os_error_text(EEXIST));
    const Answer file = begin(workspace, "Photos", false);
    EXPECT_EQ(file.value, "Failed to add the item: " + platform::os_error_text(EEXIST));
    // Had the file create followed the link, "made-by-link" would now exist in this folder.
    EXPECT_TRUE(tree_snapshot(outside).empty());
}

TEST_F(FolderImport, ALinkedDestinationRepointedAfterBeginKeepsItsChunksInside) {
    fs::create_directories(workspace / "real");
    fs::create_directory_symlink(workspace / "real", workspace / "current");
    // The outside folder already holds a "Photos", so a path looked up again through the repointed
    // link would find a plausible target, and a mistaken write or delete would show in the
    // snapshot.
    write_file(outside / "Photos" / "theirs.txt", "theirs");
    const Answer a = begin(workspace / "current", "Photos", true);
    ASSERT_TRUE(a.ok) << a.value.dump();
    // The answered path names the destination as the UI did.
    EXPECT_EQ(a.value["path"], (workspace / "current" / "Photos").string());
    const std::string token = a.value["token"];

    // Removing a symbolic link deletes the link and leaves its target, so "real" and the item
    // inside it stay in place.
    fs::remove(workspace / "current");
    fs::create_directory_symlink(outside, workspace / "current");
    const TreeSnapshot outside_before = tree_snapshot(outside);

    // The destination was resolved to "real" when the import began. Repointing "current" changes
    // no folder on that resolved path, so writing goes on instead of being refused.
    EXPECT_EQ(folder_entry(token, "Photos/sub").value, 0);
    EXPECT_EQ(chunk(token, "Photos/sub/a.txt", "inside").value, 6);
    EXPECT_EQ(read_file(workspace / "real" / "Photos" / "sub" / "a.txt"), "inside");
    EXPECT_EQ(tree_snapshot(outside), outside_before);

    // Finishing measures, and abandoning deletes, the item that was made, not what the link names now.
    EXPECT_EQ(abandon(token).value, nullptr);
    // Abandon deletes the item at its resolved place even though the path answered by begin now
    // leads elsewhere.
    EXPECT_FALSE(fs::exists(workspace / "real" / "Photos"));
    EXPECT_EQ(tree_snapshot(outside), outside_before);
}

TEST_F(FolderImport, AbandonDeletesNothingOutsideWhenTheParentIsSwappedForALink) {
    fs::create_directories(workspace / "real");
    write_file(outside / "Photos" / "theirs.txt", "theirs");
    const std::string token = begun(workspace / "real", "Photos", true);
    // A file inside the item lets the last check tell an untouched item from an emptied one.
    ASSERT_EQ(chunk(token, "Photos/mine.txt", "mine").value, 4);
    // The folder holding the item moves away and a link to a folder with a same-named item
    // takes its place.
    fs::rename(workspace / "real", workspace / "moved");
    fs::create_directory_symlink(outside, workspace / "real");
    const TreeSnapshot outside_before = tree_snapshot(outside);

    // The answer is null although the item lives on under "moved". Null thus means that the import
    // has ended, not that its files were removed.
    EXPECT_EQ(abandon(token).value, nullptr);
    EXPECT_EQ(tree_snapshot(outside), outside_before);
    EXPECT_EQ(read_file(workspace / "moved" / "Photos" / "mine.txt"), "mine");
}

// A folder above the destination is swapped for a link to an outside folder holding a folder of
// the destination's name after the import began: no later chunk or folder entry goes out, however
// the path now resolves; the import's item stays where it was made.
TEST_F(FolderImport, AFolderAboveTheDestinationSwappedForALinkTakesNoChunkOut) {
    fs::create_directories(workspace / "a" / "b");
    // The same-named "b" makes the old path resolve completely through the new link, so the
    // refusal cannot come from a missing folder.
    fs::create_directories(outside / "b");
    const std::string token = begun(workspace / "a" / "b", "Photos", true);
    ASSERT_FALSE(token.empty());
    fs::rename(workspace / "a", workspace / "a-moved");
    fs::create_directory_symlink(outside, workspace / "a");
    const TreeSnapshot outside_before = tree_snapshot(outside);
    // ELOOP is the error an open reports when told not to follow a link and it meets one. Taking
    // the text from the platform keeps the expected message independent of the system's wording.
    const std::string loop = platform::os_error_text(ELOOP);

    // Here a folder on the resolved path itself was replaced, unlike a repointed link that had
    // been resolved at begin, so the chunk is refused. Even a file directly in the item fails in
    // the folder step, because the folders leading to it are handled before the file is opened.
    EXPECT_EQ(chunk(token, "Photos/evil.txt", "evil").value, "Failed to create folder: " + loop);
    EXPECT_EQ(folder_entry(token, "Photos/sub").value, "Failed to create folder: " + loop);
    EXPECT_FALSE(fs::exists(outside / "b" / "Photos"));
    EXPECT_EQ(tree_snapshot(outside), outside_before);
    // Finishing measures the item that was made, not what the link names now.
    const Answer done = finish(token);
    ASSERT_TRUE(done.ok) << done.value.dump();
    // The item was found where it had been moved, and it is empty because both refused requests
    // left nothing in it.
    EXPECT_EQ(done.value["files"], 0);
    EXPECT_TRUE(fs::is_directory(workspace / "a-moved" / "b" / "Photos"));
}

// An import belongs to the window that began it: another window's chunk, finish or abandon under
// its token is answered as for a token that does not exist, and changes nothing.
TEST_F(FolderImport, AnImportTokenServesOnlyTheWindowThatBeganIt) {
    // The second window gets the same workspace folder, so the owner of the token is the only
    // thing that can cause the refusals.
    app->windows.lock()->operator[]("second").workspace_folder = workspace;
    const std::string token = begun(workspace / "inbox", "Photos", true);
    // raw() has no window parameter and leaves the default "main", so the sender is changed
    // afterwards.
    Request foreign = raw("x", {{"import-token", token}, {"relative-path", "Photos/a.txt"}});
    foreign.window = "second";
    const Answer chunked = dispatch("append_workspace_import_bytes", std::move(foreign));
    EXPECT_FALSE(chunked.ok);
    EXPECT_EQ(chunked.value, "The import is gone");
    for (const char* command : {"finish_workspace_import", "abandon_workspace_import"}) {
        SCOPED_TRACE(command);
        const Answer a = dispatch(command, with_args(json{{"token", token}}, {}, "second"));
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, "The import is gone");
    }
    EXPECT_FALSE(fs::exists(workspace / "inbox" / "Photos" / "a.txt"));
    // The answer is 4, not 5, so the other window's byte was not appended, and its finish and
    // abandon attempts did not end the import.
    EXPECT_EQ(chunk(token, "Photos/a.txt", "mine").value, 4);
    EXPECT_EQ(finish(token).value["files"], 1);
}

TEST_F(FolderImport, ALinkPlacedInsideTheItemFailsTheChunk) {
    write_file(outside / "target.txt", "theirs");
    const std::string token = begun(workspace, "Photos", true);
    // Both links are put on disk behind the import's back, after the item exists; a check made
    // only at begin could not notice them.
    fs::create_directory_symlink(outside, workspace / "Photos" / "dir-link");
    fs::create_symlink(outside / "target.txt", workspace / "Photos" / "file-link.txt");
    const TreeSnapshot outside_before = tree_snapshot(outside);
    const std::string loop = platform::os_error_text(ELOOP);

    struct LinkCase {
        std::string what;
        bool entry;
        std::string relative;
        std::string answer;
    };
    // The message shows which step met the link. A link among the folders fails the folder step,
    // however deep the path goes on below it, while a link in the final position fails when the
    // file is opened.
    const std::vector<LinkCase> cases = {
        {"a chunk below a folder link", false, "Photos/dir-link/new.txt", "Failed to create folder: " + loop},
        {"a chunk two folders below it", false, "Photos/dir-link/a/new.txt", "Failed to create folder: " + loop},
        {"a folder entry through it", true, "Photos/dir-link/sub", "Failed to create folder: " + loop},
        {"a chunk onto a file link", false, "Photos/file-link.txt", "Failed to open file: " + loop},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer a = c.entry ? folder_entry(token, c.relative) : chunk(token, c.relative, "evil");
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, c.answer);
        // Compared inside the loop, so a write that went through a link is reported under the case
        // that caused it.
        EXPECT_EQ(tree_snapshot(outside), outside_before);
    }
    // The item itself swapped for a link: nothing goes through it either.
    fs::rename(workspace / "Photos", workspace / "Photos-moved");
    // The link now stands in the item's own place, so the item's top folder has to be opened
    // without following links, just like the folders beneath it.
    fs::create_directory_symlink(outside, workspace / "Photos");
    EXPECT_EQ(chunk(token, "Photos/new.txt", "evil").value, "Failed to create folder: " + loop);
    EXPECT_EQ(folder_entry(token, "Photos/sub").value, "Failed to create folder: " + loop);
    EXPECT_EQ(tree_snapshot(outside), outside_before);
    // The link must go before the rename, because a directory cannot be renamed over an existing
    // link. Removing it leaves the outside folder untouched.
    fs::remove(workspace / "Photos");
    fs::rename(workspace / "Photos-moved", workspace / "Photos");

    // The import goes on for paths without links.
    EXPECT_EQ(chunk(token, "Photos/fine.txt", "ok").value, 2);
    // The item still holds both links, but only fine.txt counts: the link to a file is not a
    // regular file, and the folder link is not entered to count what lies outside.
    EXPECT_EQ(finish(token).value["files"], 1);
}

// The mapping is checked by itself with invented roots, with no import begun. Its result is
// relative to the item's parent, so it starts with the item's final name, such as "Photos copy",
// and not with the name the UI sent.
TEST(ImportStreamPath, MapsTheUisPathsOntoTheItem) {
    const workspace_import::ImportRoot folder{.path = "/w/Photos copy", .is_folder = true, .parent = "/w",
                                              .name = "Photos copy", .workspace = "/w", .window = "main"};
    const workspace_import::ImportRoot file{.path = "/w/a copy.txt", .is_folder = false, .parent = "/w",
                                            .name = "a copy.txt", .workspace = "/w", .window = "main"};
    // The byte 0xff cannot occur in UTF-8, so this item's name cannot form a text path. The
    // mapping is refused although the relative path itself would be accepted.
    const workspace_import::ImportRoot bad_name{.path = "/w/\xff", .is_folder = false, .parent = "/w", .name = "\xff",
                                                .workspace = "/w", .window = "main"};
    struct MapCase {
        // A pointer lets the rows share the three roots above, which outlive the table.
        const workspace_import::ImportRoot* root;
        std::string relative;
        bool entry;
        std::string expected;  // the stream path, or the refusal
    };
    // "Other/trip//./a.jpg/" loses its first component, and the empty and "." parts drop out,
    // leaving "Photos copy/trip/a.jpg". "Photos/./" has nothing left after that and is refused. A
    // file import ignores the name, even an empty one, but refuses a slash or a folder entry.
    const std::vector<MapCase> cases = {
        {&folder, "Photos/trip/a.jpg", false, "Photos copy/trip/a.jpg"},
        {&folder, "Photos/trip", true, "Photos copy/trip"},
        {&folder, "Other/trip//./a.jpg/", false, "Photos copy/trip/a.jpg"},
        {&folder, "Photos/", false, "Invalid file name"},
        {&folder, "Photos/..", true, "Invalid file name"},
        {&folder, "Photos/./", false, "Invalid file name"},
        {&folder, "Photos", false, "The file is not part of this item"},
        {&file, "a.txt", false, "a copy.txt"},
        {&file, "", false, "a copy.txt"},
        {&file, "a.txt", true, "The file is not part of this item"},
        {&file, "x/a.txt", false, "The file is not part of this item"},
        {&bad_name, "a.txt", false, "The file is not part of this item"},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.relative);
        const auto mapped = workspace_import::stream_path(*c.root, c.relative, c.entry);
        // Success and refusal are both strings, so one column can hold either; a wrong outcome
        // shows up as a text mismatch.
        EXPECT_EQ(mapped ? *mapped : mapped.error(), c.expected);
    }
}

TEST(ImportBlocking, ATaskThatEndsWithoutAResultIsAnswered) {
    // An exception thrown in the task must come back as an error result with a fixed prefix rather
    // than leave blocking().
    const auto thrown = workspace_import::blocking([]() -> tolvane::Result<ordered_json> {
        throw std::runtime_error("disk on fire");
    });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "Import task failed: disk on fire");
    // A task that returns normally has its result passed on unchanged, without the failure prefix.
    const auto answered = workspace_import::blocking([]() -> tolvane::Result<ordered_json> { return ordered_json(7); });
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, 7);
}

TEST(ImportTokens, AreFreshLowerCaseHex) {
    const std::string a = workspace_import::make_token();
    // The lengths add up as 12 + 1 + 3 + 1 + 15 = 32 characters. The fixed "4" and the [89ab]
    // digit are the version and variant marks of a random UUID written without hyphens.
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << a;
    EXPECT_NE(a, workspace_import::make_token());
}

}  // namespace import_test
}  // namespace
