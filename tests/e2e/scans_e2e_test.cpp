// The agent configuration scans and the document headers through the built executable's bridge:
// each answer printed by `tolvane call` exactly, keys in the order the commands write them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/app_process.h"
#include "support/fifo_writer.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace scans_e2e_test {

namespace fs = std::filesystem;
using testing_support::AppProcess;
using testing_support::FifoWriter;
using testing_support::TempHome;
using testing_support::write_file;

// Builds the one-key JSON object that a command takes as its arguments, so key "path" with value
// "/a" becomes {"path":"/a"}. Dumping through the JSON library escapes quotes or backslashes in a
// temporary path; a braced list of strings as the value becomes an array.
std::string args_with(const std::string& key, const nlohmann::json& value) {
    return nlohmann::json{{key, value}}.dump();
}

TEST(ScansE2E, SkillsServersAndHeadersPrintExactly) {
    TempHome home;
    const fs::path ws = home.root() / "ws";
    write_file(ws / ".claude/skills/deploy/SKILL.md", "Deploy it\n");
    // Same skill name as in the workspace but different text, so the exact comparison below fails
    // if the home copy is listed as well or wins.
    write_file(home.home() / ".claude/skills/deploy/SKILL.md", "hidden by the workspace\n");
    write_file(home.home() / ".claude/commands/ship.md", "Ship\n");
    // "web" is written before "local", yet the answer is expected with "local" first, so file
    // order must not leak through. "local" has no url and must print null.
    write_file(ws / ".mcp.json", R"({"mcpServers":{"web":{"url":"http://127.0.0.1:9/mcp"},"local":{"command":"x"}}})");
    write_file(home.home() / ".claude.json", R"({"mcpServers":{"mine":{}}})");
    // The quotes around draft must be gone from the answer, and status is expected ahead of title
    // despite the order here.
    write_file(ws / "notes.md", "---\ntitle: Notes\nstatus: 'draft'\n---\nbody\n");
    // A named pipe with an .md name and valid front matter: its title must not reach the headers
    // answer.
    FifoWriter fifo(ws / "x.md", "---\ntitle: pipe\n---\n");
    ASSERT_TRUE(fifo.made());
    AppProcess app(home);

    const auto skills = app.run_cli({"call", "--window", "main", "scan_skills", args_with("path", ws.string())});
    EXPECT_EQ(skills.code, 0) << skills.err;
    // Inside the raw strings \n stays a backslash and an n, as JSON escapes a line break; only the
    // final "\n" is a real newline, ending the printed line.
    EXPECT_EQ(skills.out, R"([{"name":"deploy","path":")" + (ws / ".claude/skills/deploy/SKILL.md").string() +
                              R"(","content":"Deploy it\n","kind":"skill","scope":"project","origin":"claude"},)" +
                              R"({"name":"ship","path":")" + (home.home() / ".claude/commands/ship.md").string() +
                              R"(","content":"Ship\n","kind":"command","scope":"user","origin":"claude"}])" + "\n");

    const auto servers = app.run_cli({"call", "--window", "main", "scan_mcp_scopes", args_with("path", ws.string())});
    EXPECT_EQ(servers.code, 0) << servers.err;
    EXPECT_EQ(servers.out,
              R"({"project":[{"name":"local","url":null},{"name":"web","url":"http://127.0.0.1:9/mcp"}],)"
              R"("user":[{"name":"mine","url":null}]})"
              "\n");

    const auto headers =
        app.run_cli({"call", "--window", "main", "read_file_headers",
                     args_with("paths", {(ws / "x.md").string(), (ws / "notes.md").string(), "missing.txt"})});
    EXPECT_EQ(headers.code, 0) << headers.err;
    // The two unreadable paths differ: the pipe x.md gets no entry at all, while missing.txt keeps
    // one with empty fields.
    EXPECT_EQ(headers.out, R"([{"path":")" + (ws / "notes.md").string() +
                               R"(","fields":{"status":"draft","title":"Notes"}},{"path":"missing.txt","fields":{}}])" +
                               "\n");

    // A regular file given as the folder fails the call: exit code 1 and plain text on the error
    // stream.
    const auto refused = app.run_cli({"call", "scan_skills", args_with("path", (ws / "notes.md").string())});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "Path is not a directory\n");
}

// A SKILL.md of 20 MB (of NUL bytes, each written as six characters in JSON) is passed over as
// unreadable: the answer holds the small skill beside it and stays small.
TEST(ScansE2E, ASkillLargerThanTheReadLimitIsLeftOutOfTheAnswer) {
    TempHome home;
    const fs::path ws = home.root() / "ws";
    write_file(ws / ".claude/skills/small/SKILL.md", "Small\n");
    write_file(ws / ".claude/skills/huge/SKILL.md", "");
    // The file must exist before it can be resized. Growing it to 20 << 20 = 20,971,520 bytes
    // fills it with NULs without the test writing them; escaped, they would take about 126 million
    // characters.
    fs::resize_file(ws / ".claude/skills/huge/SKILL.md", std::uintmax_t{20} << 20);
    AppProcess app(home);
    const auto skills = app.run_cli({"call", "--window", "main", "scan_skills", args_with("path", ws.string())},
                                    std::chrono::seconds(60));
    EXPECT_EQ(skills.code, 0) << skills.err;
    // Comparing the whole text also rules out an entry for "huge" with empty content.
    EXPECT_EQ(skills.out, R"([{"name":"small","path":")" + (ws / ".claude/skills/small/SKILL.md").string() +
                              R"(","content":"Small\n","kind":"skill","scope":"project","origin":"claude"}])" + "\n");
}

}  // namespace scans_e2e_test
}  // namespace
