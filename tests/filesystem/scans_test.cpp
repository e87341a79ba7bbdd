// The agents' skills, commands and MCP servers of a workspace and of a fixture home folder,
// through the registered commands: which place wins a name, which files count, and that special
// files are passed over without waiting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "filesystem/register.h"
#include "filesystem/scans.h"
#include "support/command_call.h"
#include "support/fifo_writer.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace scans_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::call_command;
using testing_support::FifoWriter;
using testing_support::ScopedEnv;
using testing_support::TempHome;
using testing_support::write_file;

// Lays out small workspaces and home folders on disk, runs the scan_skills and scan_mcp_scopes
// commands on them and compares whole answers, so an entry too many fails as surely as a missing
// one. In the skill table, marked paths stand for real ones: put() writes a file's marked path as
// its text, and the expected rows are turned back into paths and contents from the same marks.
// Table cases each get a fresh TempHome and share one set of commands. HOME and USERPROFILE decide
// where user entries come from, so tests that vary them set both before scanning. The JSON
// comparisons ignore key order, which is checked separately on dumped text.
tolvane::Commands scan_commands() {
    tolvane::Commands commands;
    filesystem::detail::register_scan_commands(commands);
    return commands;
}

// The two roots of a case: "W/..." lies in the workspace, "H/..." in the home folder.
struct Roots {
    fs::path workspace;
    fs::path home;
    // "W/.claude" becomes the workspace's .claude. Any other two-character prefix counts as the
    // home folder, so a mistyped mark lands there silently, and a mark shorter than two characters
    // makes substr throw.
    fs::path at(const std::string& marked) const {
        return (marked.rfind("W/", 0) == 0 ? workspace : home) / marked.substr(2);
    }
};

// A file whose text is its own marked path, so an entry's content names the file it came from.
void put(const Roots& roots, const std::string& marked) { write_file(roots.at(marked), "text of " + marked); }

// One entry the scan should list. Its path and its content are both derived from file.
struct Expected {
    std::string name;
    std::string file;  // marked path
    std::string kind;
    std::string scope;
    std::string origin;
};

// One row of the table: build lays out the files, and listed is the complete answer.
struct SkillCase {
    std::string label;
    // Writers that a case creates are handed to the caller through the vector, so they outlive
    // build and are still there while the scan runs.
    std::function<void(const Roots&, std::vector<std::unique_ptr<FifoWriter>>&)> build;
    // In the order of the answer, since JSON arrays compare element by element.
    std::vector<Expected> listed;
};

TEST(ScanSkills, PlacesFilesAndNamesFollowTheTable) {
    const std::vector<SkillCase> cases = {
        {"a workspace skill hides the home skill of the same name",
         [](const Roots& r, auto&) {
             // Both scopes hold deploy and only the workspace's is listed; lint has no rival, so
             // the home folder is seen to be scanned as well.
             put(r, "W/.claude/skills/deploy/SKILL.md");
             put(r, "H/.claude/skills/deploy/SKILL.md");
             put(r, "H/.claude/skills/lint/SKILL.md");
         },
         {{"deploy", "W/.claude/skills/deploy/SKILL.md", "skill", "project", "claude"},
          {"lint", "H/.claude/skills/lint/SKILL.md", "skill", "user", "claude"}}},
        {"a skill hides a command of the same name",
         [](const Roots& r, auto&) {
             // The command is written first and still loses, so the order of creation does not
             // decide.
             put(r, "W/.claude/commands/review.md");
             put(r, "W/.claude/skills/review/SKILL.md");
         },
         {{"review", "W/.claude/skills/review/SKILL.md", "skill", "project", "claude"}}},
        {"a workspace command comes before home skills and hides one of its name",
         [](const Roots& r, auto&) {
             // Scope outweighs kind here: a skill hides a command within the workspace, but a home
             // skill does not displace a workspace command.
             put(r, "W/.claude/commands/ship.md");
             put(r, "H/.vibe/skills/ship/SKILL.md");
         },
         {{"ship", "W/.claude/commands/ship.md", "command", "project", "claude"}}},
        {".vibe beats .agents, .agents still lists its other names",
         [](const Roots& r, auto&) {
             // Both places are in the workspace, so only the order of the two folders can decide
             // between them.
             put(r, "W/.agents/skills/x/SKILL.md");
             put(r, "W/.vibe/skills/x/SKILL.md");
         },
         {{"x", "W/.vibe/skills/x/SKILL.md", "skill", "project", "vibe"}}},
        {"only files whose extension is exactly md are commands, named without the last extension",
         [](const Roots& r, auto&) {
             // Extensions compare by exact case, so X.MD is no command.
             put(r, "W/.claude/commands/X.MD");
             put(r, "W/.claude/commands/noext");
             // A name that is only a leading dot and letters has an empty extension in
             // std::filesystem, so .md does not count as an md file.
             put(r, "W/.claude/commands/.md");
             // Only the last extension is dropped, which leaves a.b.
             put(r, "W/.claude/commands/a.b.md");
             // The extension fits but this is a folder, and only files count.
             fs::create_directories(r.at("W/.claude/commands/folder.md"));
         },
         {{"a.b", "W/.claude/commands/a.b.md", "command", "project", "claude"}}},
        {"a .claude that is a plain file contributes nothing; .vibe and .agents are still read",
         [](const Roots& r, auto&) {
             // With a plain file here, neither skills nor commands can exist below .claude, and
             // that must not end the scan of the other places.
             put(r, "W/.claude");
             put(r, "W/.vibe/skills/v/SKILL.md");
         },
         {{"v", "W/.vibe/skills/v/SKILL.md", "skill", "project", "vibe"}}},
        {"a non-UTF-8 SKILL.md is skipped, so the home skill of its name shows",
         [](const Roots& r, auto&) {
             // The byte E9 opens a three-byte sequence in UTF-8, and the newline after it cannot
             // continue one, so the text is invalid. The skipped file must not reserve its name,
             // or the home skill would stay hidden.
             write_file(r.at("W/.claude/skills/bad/SKILL.md"), "caf\xE9\n");
             put(r, "H/.claude/skills/bad/SKILL.md");
         },
         {{"bad", "H/.claude/skills/bad/SKILL.md", "skill", "user", "claude"}}},
        {"a FIFO SKILL.md is skipped without waiting for its writer",
         [](const Roots& r, auto& fifos) {
             fs::create_directories(r.at("W/.claude/skills/pipe"));
             // A plain open for reading blocks on a FIFO until a writer comes. Its text differs
             // from the expected content, so an entry read from the pipe would fail the comparison
             // too.
             fifos.push_back(std::make_unique<FifoWriter>(r.at("W/.claude/skills/pipe/SKILL.md"), "from the pipe"));
             // Inside a lambda, ASSERT_TRUE leaves only the lambda; the test body goes on and the
             // scan still runs.
             ASSERT_TRUE(fifos.back()->made());
             put(r, "H/.agents/skills/pipe/SKILL.md");
         },
         {{"pipe", "H/.agents/skills/pipe/SKILL.md", "skill", "user", "agents"}}},
        {"a plain file among the skills and a folder without SKILL.md are passed over; links are followed",
         [](const Roots& r, auto&) {
             // Lies directly in the skills folder, where only folders holding a SKILL.md make an
             // entry.
             put(r, "W/.agents/skills/plain");
             fs::create_directories(r.at("W/.agents/skills/empty"));
             // Read through the link: the text names the path the entry reports.
             write_file(r.at("H/elsewhere/linked/SKILL.md"), "text of W/.vibe/skills/linked/SKILL.md");
             // create_directory_symlink does not make missing parents, so the skills folder has to
             // exist first.
             fs::create_directories(r.at("W/.vibe/skills"));
             fs::create_directory_symlink(r.at("H/elsewhere/linked"), r.at("W/.vibe/skills/linked"));
         },
         {{"linked", "W/.vibe/skills/linked/SKILL.md", "skill", "project", "vibe"}}},
    };
    const auto commands = scan_commands();
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempHome home;
        const Roots roots{home.root() / ("ws" + std::to_string(index++)), home.home()};
        fs::create_directories(roots.workspace);
        // Declared outside build so that the writers live until the end of this case, past the
        // scan.
        std::vector<std::unique_ptr<FifoWriter>> fifos;
        c.build(roots, fifos);

        // Started after build, so the limit covers the command alone and not the laying out of
        // files.
        const auto started = std::chrono::steady_clock::now();
        const auto answer = call_command(commands, "scan_skills", {{"path", roots.workspace.string()}});
        // Applies to every case, though it matters most for the FIFO, where a waiting read would
        // run past it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        json expected = json::array();
        for (const auto& e : c.listed) {
            expected.push_back({{"name", e.name},
                                {"path", roots.at(e.file).string()},
                                {"content", "text of " + e.file},
                                {"kind", e.kind},
                                {"scope", e.scope},
                                {"origin", e.origin}});
        }
        // Array order counts here, but nlohmann::json objects compare without regard to key order.
        EXPECT_EQ(answer.value, expected);
    }
}

// Takes the two variables away one after the other, while the workspace's own skill has to stay
// listed throughout.
TEST(ScanSkills, UserPlacesComeFromUserprofileWhenHomeIsUnsetAndFromNowhereWithoutEither) {
    TempHome home;
    const fs::path workspace = home.root() / "ws";
    const fs::path profile = home.root() / "profile";
    write_file(workspace / ".claude/skills/mine/SKILL.md", "mine");
    write_file(profile / ".claude/skills/theirs/SKILL.md", "theirs");
    const auto commands = scan_commands();
    // Gives "name/scope" for each entry, so one comparison covers both which skills were found and
    // where they were taken from.
    const auto names = [&] {
        const auto answer = call_command(commands, "scan_skills", {{"path", workspace.string()}});
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        std::vector<std::string> out;
        for (const auto& e : answer.value) out.push_back(e["name"].get<std::string>() + "/" + e["scope"].get<std::string>());
        return out;
    };
    // Stays in force to the end of the test, so both scans below run without HOME.
    ScopedEnv no_home("HOME", std::nullopt);
    {
        ScopedEnv profile_env("USERPROFILE", profile.string());
        EXPECT_EQ(names(), (std::vector<std::string>{"mine/project", "theirs/user"}));
    }
    // Cleared explicitly, because the surrounding environment may have a USERPROFILE of its own.
    ScopedEnv no_profile("USERPROFILE", std::nullopt);
    EXPECT_EQ(names(), (std::vector<std::string>{"mine/project"}));
}

TEST(ScanSkills, APathThatIsNotAFolderIsRefused) {
    TempHome home;
    write_file(home.root() / "file.txt", "x");
    const auto commands = scan_commands();
    // A plain file and a path that does not exist get the same refusal.
    for (const fs::path& path : {home.root() / "file.txt", home.root() / "missing"}) {
        SCOPED_TRACE(path.string());
        const auto answer = call_command(commands, "scan_skills", {{"path", path.string()}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, "Path is not a directory");
    }
}

TEST(ScanSkills, AnEntryWritesItsKeysInOrder) {
    const filesystem::SkillEntry entry{"n", "/p/SKILL.md", "c", "skill", "user", "vibe"};
    // Compares the dumped text, because a comparison of parsed objects would not notice a changed
    // key order.
    EXPECT_EQ(filesystem::to_json(entry).dump(),
              R"({"name":"n","path":"/p/SKILL.md","content":"c","kind":"skill","scope":"user","origin":"vibe"})");
}

// Names the pair of HOME and USERPROFILE a case runs with; empty_home_and_userprofile sets HOME to
// an empty string, which is not the same as leaving it unset.
enum class HomeSetting { home, only_userprofile, empty_home_and_userprofile, neither };

// An absent optional means that the file is not written at all. The answer is exact text, with its
// keys in the order the command writes them.
struct McpCase {
    std::string label;
    std::optional<std::string> mcp_json;     // the workspace's .mcp.json
    std::optional<std::string> claude_json;  // .claude.json of the home in use
    HomeSetting setting;
    std::string answer;
};

TEST(ScanMcpScopes, FilesAndHomeFollowTheTable) {
    // Byte order puts capitals first: "B" is 0x42 and "a" is 0x61, so Beta comes before alpha. In
    // the case of text that is not JSON the workspace list lacks its last brace, and the valid
    // user list must still be read.
    const std::vector<McpCase> cases = {
        {"names in byte order, url null where there is none",
         R"({"mcpServers":{"zeta":{"url":"https://z.example/mcp"},"alpha":{"command":"run"},"Beta":{"url":"b"}}})",
         std::nullopt, HomeSetting::home,
         R"({"project":[{"name":"Beta","url":"b"},{"name":"alpha","url":null},{"name":"zeta","url":"https://z.example/mcp"}],"user":[]})"},
        {"a repeated member keeps its last value",
         R"({"mcpServers":{"a":{"url":"first"},"a":{"url":"last"}}})", std::nullopt, HomeSetting::home,
         R"({"project":[{"name":"a","url":"last"}],"user":[]})"},
        {"any value gives an entry; a url that is not a string is null",
         R"({"mcpServers":{"n":5,"o":{"url":7},"s":"text"}})", std::nullopt, HomeSetting::home,
         R"({"project":[{"name":"n","url":null},{"name":"o","url":null},{"name":"s","url":null}],"user":[]})"},
        {"mcpServers as a list gives empty lists", R"({"mcpServers":[{"name":"x"}]})",
         R"({"mcpServers":[{"name":"y"}]})", HomeSetting::home, R"({"project":[],"user":[]})"},
        {"missing files give empty lists", std::nullopt, std::nullopt, HomeSetting::home,
         R"({"project":[],"user":[]})"},
        {"text that is not JSON gives an empty list", R"({"mcpServers":{"a":{}})", R"({"mcpServers":{"u":{}}})",
         HomeSetting::home, R"({"project":[],"user":[{"name":"u","url":null}]})"},
        {"only the top-level mcpServers of .claude.json is read", std::nullopt,
         R"({"projects":{"/w":{"mcpServers":{"nested":{}}}},"mcpServers":{"top":{"url":"u"}}})", HomeSetting::home,
         R"({"project":[],"user":[{"name":"top","url":"u"}]})"},
        {"USERPROFILE stands in for an unset HOME", std::nullopt, R"({"mcpServers":{"p":{}}})",
         HomeSetting::only_userprofile, R"({"project":[],"user":[{"name":"p","url":null}]})"},
        {"an empty HOME reads no user scope", std::nullopt, R"({"mcpServers":{"p":{}}})",
         HomeSetting::empty_home_and_userprofile, R"({"project":[],"user":[]})"},
        {"no home at all reads no user scope", R"({"mcpServers":{"w":{}}})", R"({"mcpServers":{"p":{}}})",
         HomeSetting::neither, R"({"project":[{"name":"w","url":null}],"user":[]})"},
    };
    const auto commands = scan_commands();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempHome home;
        const fs::path workspace = home.root() / "ws";
        const fs::path profile = home.root() / "profile";
        fs::create_directories(workspace);
        fs::create_directories(profile);
        // For the last two settings .claude.json is still written into the profile folder, so an
        // empty user list shows that the file was left unread, not that it was absent.
        const fs::path user = c.setting == HomeSetting::home ? home.home() : profile;
        if (c.mcp_json) write_file(workspace / ".mcp.json", *c.mcp_json);
        if (c.claude_json) write_file(user / ".claude.json", *c.claude_json);
        // A value left empty here means the variable is unset for the case.
        std::optional<std::string> home_value;
        std::optional<std::string> profile_value;
        if (c.setting == HomeSetting::home) home_value = home.home().string();
        if (c.setting == HomeSetting::only_userprofile) profile_value = profile.string();
        // An empty HOME counts as set: USERPROFILE points at a folder with a valid list, and the
        // scan must not fall back to it.
        if (c.setting == HomeSetting::empty_home_and_userprofile) {
            home_value = "";
            profile_value = profile.string();
        }
        // Both variables are overridden in every case, so nothing from the surrounding environment
        // can supply a user scope.
        ScopedEnv home_env("HOME", home_value);
        ScopedEnv profile_env("USERPROFILE", profile_value);

        const auto answer = call_command(commands, "scan_mcp_scopes", {{"path", workspace.string()}});
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        EXPECT_EQ(answer.value, json::parse(c.answer));
        // The command's own key order, as the bridge writes it.
        EXPECT_EQ(filesystem::to_json(filesystem::mcp_scopes(workspace, filesystem::user_home_folder())).dump(),
                  c.answer);
    }
}

TEST(ScanMcpScopes, AFifoInPlaceOfMcpJsonIsPassedOverAtOnce) {
    TempHome home;
    const fs::path workspace = home.root() / "ws";
    fs::create_directories(workspace);
    // The pipe offers a valid list with one server, so a scan that did read it would show "piped"
    // in the project scope.
    FifoWriter fifo(workspace / ".mcp.json", R"({"mcpServers":{"piped":{}}})");
    ASSERT_TRUE(fifo.made());
    const auto started = std::chrono::steady_clock::now();
    const auto answer = call_command(scan_commands(), "scan_mcp_scopes", {{"path", workspace.string()}});
    // A read that waited on the pipe would break this limit even if the answer came out empty.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, json::parse(R"({"project":[],"user":[]})"));
}

}  // namespace scans_test
}  // namespace
