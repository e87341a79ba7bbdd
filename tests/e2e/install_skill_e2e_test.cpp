// Skill installation through the built executable: `tolvane call install_skill` with a small
// base64 zip prints the skill's folder and the files are there; a refused archive prints the
// error and leaves nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "../skills/zip_fixture.h"
#include "support/app_process.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace install_skill_e2e_test {

namespace fs = std::filesystem;
namespace zf = skills_fixture;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::TempHome;

// Runs one app process through two command-line calls on the same workspace, first with a
// well-formed archive built in memory, then with one whose entry name contains a parent step. Both
// answers are compared as exact text, after this helper drops the newlines that end the printed
// output.
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

TEST(InstallSkillE2E, CallPrintsTheSkillFolderAndTheFilesAreThere) {
    TempHome home;
    TempDir workspace;
    // Declared after both temporary folders, so it is destroyed before them.
    AppProcess app(home);
    const std::string base64 =
        zf::zip_base64({zf::folder("demo/"), zf::file("demo/SKILL.md", "# Demo skill\n"),
                        zf::file("demo/scripts/run.sh", "echo hi\n")});

    const auto result = app.run_cli(
        {"call", "install_skill", json{{"dir", workspace.path().string()}, {"slug", "demo"}, {"zipBase64", base64}}.dump()});
    ASSERT_EQ(result.code, 0) << result.out << result.err;
    // The archive's own top folder is not nested under the slug: demo/SKILL.md lands at
    // .claude/skills/demo/SKILL.md.
    const fs::path dest = workspace.path() / ".claude" / "skills" / "demo";
    EXPECT_EQ(trimmed(result.out), dest.string());
    EXPECT_EQ(read_file(dest / "SKILL.md"), "# Demo skill\n");
    EXPECT_EQ(read_file(dest / "scripts" / "run.sh"), "echo hi\n");

    // A new slug keeps the first install's folder from affecting the absence check below.
    const auto refused = app.run_cli(
        {"call", "install_skill",
         json{{"dir", workspace.path().string()}, {"slug", "other"}, {"zipBase64", zf::zip_base64({zf::file("a/../b", "x")})}}
             .dump()});
    EXPECT_NE(refused.code, 0);
    // Joining both streams accepts the message on either one, but fails if anything else is
    // printed.
    EXPECT_EQ(trimmed(refused.out + refused.err), R"(unsafe path component in "a/../b")");
    EXPECT_FALSE(fs::exists(workspace.path() / ".claude" / "skills" / "other"));
}

}  // namespace install_skill_e2e_test
}  // namespace
