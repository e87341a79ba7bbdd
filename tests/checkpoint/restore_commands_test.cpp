// The restore commands through the dispatcher: restore and discard only on a folder open in the
// calling window (checked before any repository is made), the names and descriptions commands
// with their arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "checkpoint/checkpoint.h"
#include "checkpoint/fixture.h"
#include "checkpoint/names.h"
#include "commands/commands.h"
#include "private_folders/private_folders.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace restore_commands_test {

namespace fs = std::filesystem;
using checkpoint_fixture::Workspace;
using nlohmann::json;
using testing_support::call_command;
using testing_support::write_file;

// Each test gets a fixture of its own, so a window opened or a name stored in one test never
// reaches the next. The commands are registered in the constructor's body, after both members
// exist, and the tests then reach them by name through `call_command`.
class RestoreCommands : public ::testing::Test {
protected:
    RestoreCommands() { checkpoint::register_commands(commands); }
    Workspace ws;
    tolvane::Commands commands;
};

// Lists direct children only. A missing folder gives an empty list, because `directory_iterator`
// would throw on it.
std::vector<fs::path> entries_of(const fs::path& folder) {
    std::vector<fs::path> out;
    if (fs::exists(folder))
        for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path());
    return out;
}

TEST_F(RestoreCommands, AFolderNotOpenInTheCallingWindowIsRefusedBeforeAnythingIsMade) {
    testing_support::TempDir elsewhere;
    const fs::path session = ws.add_session();
    ws.open_window("other", {session});  // open, but in another window
    const fs::path root = *private_folders::root();
    // Taken after the session and the window are set up, so that a later difference can only come
    // from the commands under test.
    const auto before = entries_of(root);

    // Three ways not to be open here: a folder no window was given, a session open only in
    // "other", and the workspace's own folder, which this test opens nowhere.
    const json calls[] = {
        {{"path", elsewhere.path().string()}, {"checkpointId", "abcd1234"}},
        {{"path", session.string()}, {"checkpointId", "abcd1234"}},
        {{"path", ws.folder().string()}, {"checkpointId", "abcd1234"}},
    };
    for (const json& args : calls) {
        for (const char* command : {"restore_checkpoint", "discard_file"}) {
            // `args` is const and shared by both commands, so each call fills in a copy.
            // `filePath` is set for both so that one set of arguments serves either command.
            json with = args;
            with["filePath"] = "a.txt";
            auto answer = call_command(commands, command, with);
            EXPECT_FALSE(answer.ok) << command << " " << args;
            // The test never makes a checkpoint abcd1234, so this answer also shows that the
            // folder is judged before the id is looked up.
            EXPECT_EQ(answer.value, "Folder not open in this window") << command << " " << args;
        }
    }
    EXPECT_EQ(entries_of(root), before);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(RestoreCommands, RestoreAndDiscardRunOnASessionOfTheCallingWindow) {
    const fs::path session = ws.add_session();
    ws.open_window("main", {session});
    write_file(session / "a.txt", "v1\n");
    const std::string first = ws.commit_all(session, "first");
    write_file(session / "a.txt", "v2\n");
    const std::string second = ws.commit_all(session, "second");

    auto discarded = call_command(commands, "discard_file",
                                  {{"path", session.string()}, {"checkpointId", second}, {"filePath", "a.txt"}});
    // Stops here on a failure: `value` is then a JSON string, and indexing that by key throws.
    ASSERT_TRUE(discarded.ok) << discarded.value;
    EXPECT_EQ(discarded.value["message"], "Reverted a.txt");
    EXPECT_EQ(testing_support::read_file(session / "a.txt"), "v1\n");

    // The discard left "v1" in the file; going back to the second checkpoint brings "v2" again.
    // The id is cut to eight characters here, and the answer carries that short form.
    auto restored =
        call_command(commands, "restore_checkpoint", {{"path", session.string()}, {"checkpointId", second.substr(0, 8)}});
    ASSERT_TRUE(restored.ok) << restored.value;
    EXPECT_EQ(restored.value["id"], second.substr(0, 8));
    EXPECT_EQ(restored.value["message"], "second\n");
    EXPECT_EQ(testing_support::read_file(session / "a.txt"), "v2\n");
    (void)first;
}

// The folder is admitted by what it resolves to; the private repository must then be the one of
// that folder, not one the text of the path names: a path spelled through another workspace with
// ".." resolves to this window's session yet names the other workspace's key.
TEST_F(RestoreCommands, APathSpelledThroughAnotherWorkspaceWorksOnTheAdmittedFolder) {
    const fs::path session = ws.add_session();
    ws.open_window("main", {session});
    write_file(session / "a.txt", "v1\n");
    ws.commit_all(session, "first");
    write_file(session / "a.txt", "v2\n");
    const std::string second = ws.commit_all(session, "second");
    // A session lies at <key folder>/sessions/<name>, so two steps up give the key folder, and its
    // sibling can play another workspace.
    const fs::path key_folder = session.parent_path().parent_path();
    const fs::path other = key_folder.parent_path() / "0000beef";
    // The folder must exist, since the system resolves ".." only through a folder that is there.
    fs::create_directories(other / "sessions");
    // A clone knows the same commits, so a command that picked this repository by mistake would
    // still find `second`. Only the comparison of refs at the end would then tell.
    checkpoint_fixture::must_git({"clone", "-q", "--bare", ws.gitdir().string(), (other / "git").string()});
    const std::string other_refs = checkpoint_fixture::must_git({"--git-dir", (other / "git").string(), "for-each-ref"});
    // Resolves step by step: 0000beef/sessions/.. is 0000beef, the next ".." is the folder above
    // it, and from there the path goes down to this window's session.
    const std::string spelled =
        (other / "sessions" / ".." / ".." / key_folder.filename() / "sessions" / session.filename()).string();

    auto discarded = call_command(commands, "discard_file",
                                  {{"path", spelled}, {"checkpointId", second}, {"filePath", "a.txt"}});
    ASSERT_TRUE(discarded.ok) << discarded.value;
    EXPECT_EQ(testing_support::read_file(session / "a.txt"), "v1\n");
    EXPECT_EQ(ws.git_dir({"log", "-1", "--format=%s", "session/x-abc123"}), "Reverted a.txt");

    auto restored = call_command(commands, "restore_checkpoint", {{"path", spelled}, {"checkpointId", second}});
    ASSERT_TRUE(restored.ok) << restored.value;
    EXPECT_EQ(testing_support::read_file(session / "a.txt"), "v2\n");
    EXPECT_EQ(checkpoint_fixture::must_git({"--git-dir", (other / "git").string(), "for-each-ref"}), other_refs);
}

// No window is opened here, and the commands still answer for the workspace's folder, unlike
// restore and discard.
TEST_F(RestoreCommands, NamesAndDescriptionsGoToThePrivateRepository) {
    const json path = ws.folder().string();
    auto renamed = call_command(commands, "rename_checkpoint", {{"path", path}, {"checkpointId", "abcd1234"}, {"name", "N"}});
    ASSERT_TRUE(renamed.ok) << renamed.value;
    EXPECT_TRUE(renamed.value.is_null());
    // Read from the repository's folder directly, not through a command, to prove where the name
    // was stored.
    EXPECT_EQ(checkpoint::load_name_overrides(ws.gitdir()), (checkpoint::TextMap{{"abcd1234", "N"}}));

    auto none = call_command(commands, "get_checkpoint_descriptions", {{"path", path}});
    ASSERT_TRUE(none.ok) << none.value;
    EXPECT_EQ(none.value, json::object());
    ASSERT_TRUE(call_command(commands, "set_checkpoint_description",
                             {{"path", path}, {"checkpointId", "x"}, {"description", "old"}})
                    .ok);
    ASSERT_TRUE(
        call_command(commands, "import_checkpoint_descriptions", {{"path", path}, {"entries", {{"y", "new"}}}}).ok);
    auto both = call_command(commands, "get_checkpoint_descriptions", {{"path", path}});
    // The import adds to what is stored: "x", set before it, is still there beside "y".
    EXPECT_EQ(both.value, json({{"x", "old"}, {"y", "new"}}));

    auto wrong = call_command(commands, "import_checkpoint_descriptions", {{"path", path}, {"entries", {{"y", 1}}}});
    EXPECT_FALSE(wrong.ok);
    // `rfind` with position 0 can match only at the start, so this checks the prefix and leaves
    // the rest of the message free.
    EXPECT_EQ(wrong.value.get<std::string>().rfind("invalid args `entries` for command `import_checkpoint_descriptions`", 0),
              0u)
        << wrong.value;
}

}  // namespace restore_commands_test
}  // namespace
