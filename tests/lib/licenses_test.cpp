// Licence notices: which file answers, in which order the candidates are tried, and the fallback.
#include "licenses/licenses.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "ground/utf8.h"
#include "support/build_paths.h"
#include "support/command_call.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Replaces a file that is already there. Binary mode and the string's own length keep line ends
// and zero bytes exactly as given.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Notices, CandidatesComeInOrderAndUnknownFoldersAreLeftOut) {
    const fs::path res = "/opt/res", cwd = "/work/tree";
    // The resource folder gives one candidate and the working folder two, so leaving out the first
    // gives 2 and leaving out the second gives 1.
    EXPECT_EQ(
        licenses::notice_candidates(res, cwd),
        (std::vector<fs::path>{"/opt/res/THIRD-PARTY-NOTICES.txt", "/work/tree/src/bundled/THIRD-PARTY-NOTICES.txt",
                               "/work/tree/bundled/THIRD-PARTY-NOTICES.txt"}));
    EXPECT_EQ(licenses::notice_candidates(std::nullopt, cwd).size(), 2u);
    EXPECT_EQ(licenses::notice_candidates(res, std::nullopt),
              (std::vector<fs::path>{"/opt/res/THIRD-PARTY-NOTICES.txt"}));
}

TEST(Notices, FirstReadableUtf8CandidateAnswers) {
    TempDir dir;
    const fs::path a = dir.path() / "a.txt", b = dir.path() / "b.txt", c = dir.path() / "c.txt";
    const struct {
        const char* name;
        std::optional<std::string> a, b, c;  // absent: no file
        std::string expected;
    } cases[] = {
        {"first wins", "A text", "B text", "C text", "A text"},
        {"an empty file is read, not skipped", "", "B text", std::nullopt, ""},
        {"invalid UTF-8 is skipped", std::string("bad \xff\xfe"), "B text", std::nullopt, "B text"},
        {"missing files are skipped", std::nullopt, std::nullopt, "C text", "C text"},
        {"answered unchanged", std::string("\xc3\xa9\r\n\0kept\n", 9), std::nullopt, std::nullopt,
         std::string("\xc3\xa9\r\n\0kept\n", 9)},
        {"none reads: the fallback", std::nullopt, std::string("\xc3"), std::nullopt,
         std::string(licenses::FALLBACK_TEXT)},
    };
    for (const auto& cs : cases) {
        for (const auto& [path, content] : {std::pair{a, cs.a}, std::pair{b, cs.b}, std::pair{c, cs.c}}) {
            // All rows share the same three paths, so a file from the row before has to go first;
            // removing a missing one is no error.
            fs::remove(path);
            if (content) write_file(path, *content);
        }
        EXPECT_EQ(licenses::read_first_notices({a, b, c}), cs.expected) << cs.name;
    }
    // A folder in the way is skipped too.
    write_file(c, "C text");
    // `create_directory` would fail if a file still held this name.
    fs::remove(a);
    fs::create_directory(a);
    EXPECT_EQ(licenses::read_first_notices({a, c}), "C text");
}

TEST(Notices, FallbackTextIsTheFixed168Bytes) {
    EXPECT_EQ(licenses::FALLBACK_TEXT.size(), 168u);
    EXPECT_TRUE(licenses::FALLBACK_TEXT.starts_with("Open-source license notices are generated at build time"));
    EXPECT_TRUE(licenses::FALLBACK_TEXT.ends_with("docs/license-compliance.md."));
    EXPECT_EQ(licenses::read_first_notices({}), licenses::FALLBACK_TEXT);
}

// The command, with the resource folder setting and the working folder under the test's control.
class NoticesCommand : public testing::Test {
protected:
    void SetUp() override {
        licenses::register_commands(commands);
        // Saved before the switch, since the working folder belongs to the whole process and later
        // tests depend on it.
        saved_cwd = fs::current_path();
        fs::current_path(cwd.path());
    }
    // Runs before the fixture's members are destroyed, so the process has left `cwd` by the time
    // that object goes.
    void TearDown() override { fs::current_path(saved_cwd); }
    // Uses `EXPECT_TRUE` because the `ASSERT_` macros work only in functions that return void.
    std::string answer() {
        auto a = testing_support::call_command(commands, "read_third_party_notices");
        EXPECT_TRUE(a.ok) << a.value.dump();
        return a.value.get<std::string>();
    }

    // Must stay declared before `resource_setting`, whose initializer reads this path. Destruction
    // runs in reverse, so the setting ends before the folder object does.
    TempDir resources;
    TempDir cwd;
    testing_support::ScopedEnv resource_setting{"TOLVANE_RESOURCE_DIR", resources.path().string()};
    fs::path saved_cwd;
    tolvane::Commands commands;
};

// Files are added from the lowest priority up and none is removed, so each new one must win over
// those already there. The command is registered once while its answers change, which shows that
// the files are looked up at each call. At the end a resource file that is not UTF-8 gives way to
// the next candidate.
TEST_F(NoticesCommand, ResourceFolderThenSourceTreeThenBundled) {
    EXPECT_EQ(answer(), licenses::FALLBACK_TEXT);

    write_file(cwd.path() / "bundled" / "THIRD-PARTY-NOTICES.txt", "from bundled");
    EXPECT_EQ(answer(), "from bundled");

    write_file(cwd.path() / "src" / "bundled" / "THIRD-PARTY-NOTICES.txt", "from src/bundled");
    EXPECT_EQ(answer(), "from src/bundled");

    write_file(resources.path() / "THIRD-PARTY-NOTICES.txt", "from resources");
    EXPECT_EQ(answer(), "from resources");

    write_file(resources.path() / "THIRD-PARTY-NOTICES.txt", "not \x80 UTF-8");
    EXPECT_EQ(answer(), "from src/bundled");
}

// The file the build writes where the built executable looks for it first.
TEST(Notices, BuildWritesReadableNoticesIntoTheResourceFolder) {
    const fs::path file = testing_support::tolvane_binary().parent_path() / "resources" / "THIRD-PARTY-NOTICES.txt";
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(utf8::valid(text));
    // Equality with the raw bytes means the built file itself answered, not the fallback.
    EXPECT_EQ(licenses::read_first_notices({file}), text);
    // The leading newline ties each name to the start of a line. Names that also end in a newline
    // must fill the line; the others may go on, for instance with a version.
    for (const char* package : {"\nnlohmann-json3-dev\n", "\nlibspdlog1", "\nlibfmt", "\nlibuuid1\n", "\nlibcurl4\n",
                                "\nlibssl3", "\nlibbrotli1\n", "\nlibpcre2-8-"})
        EXPECT_NE(text.find(package), std::string::npos) << package;
    EXPECT_EQ(text.find("was not found"), std::string::npos);
}

}  // namespace
