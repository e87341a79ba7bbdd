// Referenced folders through the four commands on real folders: every refusal of an add with its
// exact text, in the order the checks run; the saved record in `workspace.json`; listing that
// recomputes kinds without writing them; updating and removing.
#include "references/folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "persistence/persistence.h"
#include "platform/calls.h"
#include "private_folders/project_hash.h"
#include "references/commands.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/temp_home.h"

namespace {
namespace folders_test {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

using Answer = testing_support::OrderedAnswer;

// Dispatches a synchronous command from `window` and keeps the answer's key order.
Answer call(const std::string& name, json args, const std::string& window = "main") {
    // A new registry is built for each call, so nothing carries over from one call to the next
    // through it. What later calls see comes from the managed `AppState` and the saved record.
    tolvane::Commands commands;
    references::register_commands(commands);
    platform::Call c;
    c.name = name;
    c.args = std::move(args);
    c.window = window;
    return testing_support::dispatch_call(commands, std::move(c));
}

// `ordered_json` keeps keys in insertion order, so this shows the order in which the answer was
// written. Plain `json` would sort them and hide a change.
std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// One window, `main`, has the workspace `p/app` open. Around it lie a sub-folder, the sibling
// `p/app2`, a link `p/link` to the workspace, a plain file and a separate `repo`, which starts
// without `.git`.
class ReferencedFolders : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(accounts::set_current(std::string("acct1")));
        app = std::make_shared<tolvane::AppState>();
        tolvane::managed::manage(app);
        // The tests compare whole path texts, and the answers hold resolved paths. If the
        // temporary folder is itself reached through a link, expectations built on the unresolved
        // path would not match.
        root = fs::canonical(dir.path());
        // `app` is a textual prefix of its sibling `app2`, so a containment check that compared
        // bare strings would wrongly take `app2` for a folder inside the workspace.
        workspace = root / "p" / "app";
        // Creating `workspace / "sub"` also creates `p` and `p/app`, which the link and the file
        // below need.
        for (const fs::path& folder : {workspace / "sub", root / "p" / "app2", root / "repo"}) fs::create_directories(folder);
        fs::create_directory_symlink(workspace, root / "p" / "link");
        testing_support::write_file(root / "p" / "file.txt", "x");
        tolvane::WindowState main;
        main.workspace_folder = workspace;
        // The key matches the default window of `call`, so a test that names no window acts on
        // this workspace.
        app->windows.lock()->insert_or_assign("main", std::move(main));
    }
    // The managed state and the current account are set through free functions, not held by the
    // fixture, so they would reach the next test if they were not reset here.
    void TearDown() override {
        tolvane::managed::clear();
        accounts::set_current(std::nullopt);
    }
    // The record's folder is named by a hash of the workspace path's text, so `workspace` must be
    // spelled just as the window holds it.
    fs::path record() const {
        return accounts::data_dir().value() / "workspaces" / private_folders::project_hash_str(workspace.string()) /
               "workspace.json";
    }
    // Reads the file again at each call, so it shows what is on disk at that moment and not what
    // the application holds in memory.
    json saved_folders() const { return json::parse(testing_support::read_file(record()))["referenced_folders"]; }
    // Returns a copy, made while the temporary lock is still alive, so callers can look at the
    // list without holding the lock.
    std::vector<persistence::ReferencedFolder> held() {
        return app->windows.lock()->at("main").referenced_folders;
    }

    testing_support::TempHome home;
    testing_support::TempDir dir;
    std::shared_ptr<tolvane::AppState> app;
    fs::path root, workspace;
};

// The rows share one workspace and build on each other, so their order matters. The first twelve
// are refused with nothing stored; `app2` and `repo` are then accepted, with a duplicate refused
// in between; eight more fill the list to ten; the last three meet the limit.
TEST_F(ReferencedFolders, AddChecksRunInOrderWithTheirExactTexts) {
    struct AddCase {
        std::string name;
        json args;
        // A null stands for a refusal of which just the beginning is compared, used for the path
        // of the wrong type.
        ordered_json expected;  // a text: the refusal; an object: the answer without its id
    };
    const std::string p = (root / "p").string();
    // In the NUL row the byte is built by count, since a literal would end at it. Code that handed
    // this path to the system as a C string would see just the part before the NUL, which is the
    // workspace, and give the wrong refusal.
    std::vector<AddCase> cases = {
        {"a file", {{"path", p + "/file.txt"}}, "That path is not a folder"},
        {"a missing path", {{"path", p + "/gone"}}, "That path is not a folder"},
        {"a relative path", {{"path", "p/app2"}}, "That path is not a folder"},
        {"a NUL cutting the path back to the workspace", {{"path", workspace.string() + std::string(1, '\0') + "x"}},
         "That path is not a folder"},
        {"a symlink to the workspace", {{"path", p + "/link"}}, "That's the workspace folder itself"},
        {"the workspace with a trailing separator", {{"path", workspace.string() + "/"}},
         "That's the workspace folder itself"},
        {"a sub-folder", {{"path", workspace.string() + "/sub"}}, "That folder is already inside the workspace"},
        {"a sub-folder through the link", {{"path", p + "/link/sub"}}, "That folder is already inside the workspace"},
        {"a parent", {{"path", p}}, "That folder contains the workspace"},
        {"mode in capitals", {{"path", p + "/app2"}, {"mode", "READ_ONLY"}},
         "invalid args `mode` for command `add_referenced_folder`: unknown variant `READ_ONLY`, expected `read_only` "
         "or `read_write`"},
        {"a path of the wrong type", {{"path", 7}}, nullptr},
        {"no path", json::object(), "command add_referenced_folder missing required key path"},
        {"a name that only begins like the workspace's, blank label",
         {{"path", p + "/app2"}, {"label", " \t "}},
         ordered_json{{"path", p + "/app2"}, {"mode", "read_only"}, {"kind", "folder"}}},
        {"the same folder again through ..", {{"path", workspace.string() + "/../app2"}},
         "That folder is already referenced"},
        {"a repository with a trimmed label, read-write",
         {{"path", (root / "repo").string()}, {"label", "  Docs  "}, {"mode", "read_write"}},
         ordered_json{{"path", (root / "repo").string()}, {"label", "Docs"}, {"mode", "read_write"}, {"kind", "folder"}}},
    };
    // Two folders are already stored, so numbers 3 to 10 bring the list exactly to its limit. They
    // pass neither label nor mode, and so also check that the mode defaults to `read_only` and
    // that no label key appears.
    for (int i = 3; i <= 10; ++i) {
        const fs::path extra = root / ("extra" + std::to_string(i));
        fs::create_directory(extra);
        cases.push_back({"folder " + std::to_string(i), {{"path", extra.string()}},
                         ordered_json{{"path", extra.string()}, {"mode", "read_only"}, {"kind", "folder"}}});
    }
    // The folder exists and would be accepted on its own, so the full list is the one reason left
    // to refuse it.
    fs::create_directory(root / "eleventh");
    cases.push_back({"an 11th folder", {{"path", (root / "eleventh").string()}},
                     "You can reference at most 10 folders per workspace"});
    // This row and the next fix the order of the checks: with a full list the limit is reported,
    // although the workspace and an already referenced folder each have a refusal text of their
    // own.
    cases.push_back({"the workspace itself once full", {{"path", workspace.string()}},
                     "You can reference at most 10 folders per workspace"});
    cases.push_back({"a referenced folder once full", {{"path", p + "/app2"}},
                     "You can reference at most 10 folders per workspace"});

    // Counts the accepted rows, so that after each row the length of the held list can be compared
    // with it.
    std::size_t stored = 0;
    for (const AddCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = call("add_referenced_folder", c.args);
        if (c.expected.is_object()) {
            ASSERT_TRUE(answer.ok) << answer.value;
            ++stored;
            // The id differs from run to run, so it is taken out of a copy before comparing.
            // `answer.value` stays whole for the key-order check below.
            ordered_json without_id = answer.value;
            ASSERT_TRUE(without_id.contains("id"));
            const std::string id = without_id["id"];
            without_id.erase("id");
            // The id is `ref-` followed by a UUID of version 4: the third group starts with 4 and
            // the fourth with 8, 9, a or b.
            EXPECT_TRUE(std::regex_match(id, std::regex("ref-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
                << id;
            EXPECT_EQ(without_id, c.expected);
            // When there is no label its key is missing altogether, not null or empty, so `label`
            // joins the expected order just for the rows that have one.
            std::vector<std::string> order = {"id", "path"};
            if (c.expected.contains("label")) order.push_back("label");
            order.insert(order.end(), {"mode", "kind"});
            EXPECT_EQ(keys_of(answer.value), order);
            // A new folder goes to the end of the list, and the id in the answer is the one
            // stored. A later update or removal depends on that id.
            EXPECT_EQ(held().back().id, id);
        } else {
            EXPECT_FALSE(answer.ok);
            if (c.expected.is_null())
                EXPECT_TRUE(answer.value.get<std::string>().starts_with(
                    "invalid args `path` for command `add_referenced_folder`: "))
                    << answer.value;
            else
                EXPECT_EQ(answer.value, c.expected);
        }
        // Runs for refused rows too: a refusal must leave the list as it was.
        EXPECT_EQ(held().size(), stored);
    }

    // Saved: the blank label is no key at all; the trimmed one is the word.
    const json saved = saved_folders();
    // The file keeps the order of adding, so entry 0 is `app2` and entry 1 is `repo`.
    ASSERT_EQ(saved.size(), 10u);
    EXPECT_EQ(saved[0]["path"], p + "/app2");
    EXPECT_FALSE(saved[0].contains("label"));
    EXPECT_EQ(saved[1]["label"], "Docs");
    EXPECT_EQ(saved[1]["mode"], "read_write");
}

TEST_F(ReferencedFolders, ListingRecomputesKindsWithoutWritingThem) {
    // At this point `repo` has no `.git`, so it is stored as kind `folder`. Creating `.git`
    // afterwards makes the stored kind differ from the real one.
    ASSERT_TRUE(call("add_referenced_folder", {{"path", (root / "repo").string()}}).ok);
    const std::string saved_before = testing_support::read_file(record());
    fs::create_directory(root / "repo" / ".git");  // a repository now, after it was added

    int saves = 0;
    // Replaces the save with a counter. A listing that called it would then leave the file alone,
    // so the count catches that case, and the byte comparison below catches a write that went
    // round the hook.
    testing_support::HookOverride<void()> counting{persistence::save_windows, [&] { ++saves; }};
    const Answer listed = call("list_referenced_folders", json::object());

    ASSERT_TRUE(listed.ok) << listed.value;
    ASSERT_EQ(listed.value.size(), 1u);
    // The answer says `git_repo`, while memory and disk still say `folder`: the fresh kind goes to
    // the caller and nowhere else.
    EXPECT_EQ(listed.value[0]["kind"], "git_repo");
    EXPECT_EQ(keys_of(listed.value[0]), (std::vector<std::string>{"id", "path", "mode", "kind"}));
    EXPECT_EQ(held()[0].kind, persistence::ReferenceKind::folder);
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(testing_support::read_file(record()), saved_before);
    EXPECT_EQ(saved_folders()[0]["kind"], "folder");
}

// The rows act on one reference in turn, each starting from what the row before left. The
// `read_write` of the first row therefore stays in the later answers, and the removal has to come
// after the updates.
TEST_F(ReferencedFolders, UpdateAndRemoveFollowTheTable) {
    const Answer added = call("add_referenced_folder", {{"path", (root / "repo").string()}, {"label", "Docs"}});
    ASSERT_TRUE(added.ok) << added.value;
    const std::string id = added.value["id"];
    const std::string path = (root / "repo").string();
    // The expected answers keep saying `folder` even though the folder is now a repository, unlike
    // a listing, which looks again.
    fs::create_directory(root / "repo" / ".git");  // an update never recomputes the kind

    // `saves` is how many times the row must save: once for a change that succeeds, even an update
    // that names no new value, and zero for a refusal.
    struct ChangeCase {
        std::string name;
        std::string command;
        json args;
        bool ok;
        ordered_json expected;
        int saves;
    };
    const std::vector<ChangeCase> cases = {
        {"only mode keeps the label", "update_referenced_folder", {{"id", id}, {"mode", "read_write"}}, true,
         {{"id", id}, {"path", path}, {"label", "Docs"}, {"mode", "read_write"}, {"kind", "folder"}}, 1},
        {"neither still saves", "update_referenced_folder", {{"id", id}}, true,
         {{"id", id}, {"path", path}, {"label", "Docs"}, {"mode", "read_write"}, {"kind", "folder"}}, 1},
        {"a label with spaces around", "update_referenced_folder", {{"id", id}, {"label", " New "}}, true,
         {{"id", id}, {"path", path}, {"label", "New"}, {"mode", "read_write"}, {"kind", "folder"}}, 1},
        {"a blank label clears it", "update_referenced_folder", {{"id", id}, {"label", "   "}}, true,
         {{"id", id}, {"path", path}, {"mode", "read_write"}, {"kind", "folder"}}, 1},
        {"a bad mode", "update_referenced_folder", {{"id", id}, {"mode", "rw"}}, false,
         "invalid args `mode` for command `update_referenced_folder`: unknown variant `rw`, expected `read_only` or "
         "`read_write`",
         0},
        {"update an unknown id", "update_referenced_folder", {{"id", "ref-x"}, {"label", "y"}}, false,
         "Reference not found", 0},
        {"remove an unknown id", "remove_referenced_folder", {{"id", "ref-x"}}, false, "Reference not found", 0},
        {"remove", "remove_referenced_folder", {{"id", id}}, true, nullptr, 1},
        {"remove again", "remove_referenced_folder", {{"id", id}}, false, "Reference not found", 0},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        int saves = 0;
        // Installed anew for each row, so the count starts at zero and belongs to that row's
        // command alone.
        testing_support::HookOverride<void()> counting{persistence::save_windows, [&] {
                                                           // The save takes the window lock itself.
                                                           app->windows.lock();
                                                           // The lock above is a temporary, released again
                                                           // before the count goes up, so a counted save is one
                                                           // that was able to take the window lock.
                                                           ++saves;
                                                       }};
        const Answer answer = call(c.command, c.args);
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.value, c.expected);  // ordered: the key order counts
        EXPECT_EQ(saves, c.saves);
    }
    EXPECT_TRUE(held().empty());
}

// The rows run in order on one state: the fifth creates the window `empty` and the sixth uses it
// again. The last deletes the workspace folder and is the one row that acts on `main`.
TEST_F(ReferencedFolders, WindowsThatCannotTakeAFolder) {
    struct WindowCase {
        std::string name;
        std::string window;
        std::function<void()> arrange;
        std::string command;
        json args;
        // The unknown window is reported before the unknown id: removing or updating `ref-x` there
        // answers "Window not found", not "Reference not found".
        ordered_json expected;
        bool ok;
    };
    const std::string folder = (root / "repo").string();
    const std::vector<WindowCase> cases = {
        {"no such window", "other", [] {}, "add_referenced_folder", {{"path", folder}}, "Window not found", false},
        {"no such window, listing", "other", [] {}, "list_referenced_folders", json::object(), "Window not found", false},
        {"no such window, removing", "other", [] {}, "remove_referenced_folder", {{"id", "ref-x"}}, "Window not found",
         false},
        {"no such window, updating", "other", [] {}, "update_referenced_folder", {{"id", "ref-x"}}, "Window not found",
         false},
        {"an empty window", "empty", [this] { app->windows.lock()->insert_or_assign("empty", tolvane::WindowState{}); },
         "add_referenced_folder", {{"path", folder}}, "Open a workspace folder before adding references", false},
        {"an empty window lists its empty list", "empty", [] {}, "list_referenced_folders", json::object(),
         ordered_json::array(), true},
        {"the workspace folder is gone", "main", [this] { fs::remove_all(workspace); }, "add_referenced_folder",
         {{"path", folder}}, "Cannot resolve workspace path: No such file or directory (os error 2)", false},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs just before the call, so a row's change to the windows or the disk is not seen by
        // the rows above it.
        c.arrange();
        const Answer answer = call(c.command, c.args, c.window);
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.value, c.expected);
    }
    // `held` reads the window `main`, whose one attempted add failed because its workspace folder
    // was gone. That failure must not leave a half-added reference.
    EXPECT_TRUE(held().empty());
}

}  // namespace folders_test
}  // namespace
