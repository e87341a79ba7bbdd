// Resume titles with real files: which titles are worth keeping, adds that never overwrite, files
// that do not parse (set aside, or refused when they cannot be moved), files that cannot be read
// (never replaced, checked with privileges dropped), reads for some ids, and the first-run copy
// of an older layout's meta files.
#include "resume_titles/resume_titles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "accounts/accounts.h"
#include "process/process.h"
#include "support/as_nobody.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace resume_titles_test {

namespace fs = std::filesystem;
using nlohmann::json;
using resume_titles::TitleMap;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::TempHome;
using testing_support::write_file;

// The sessions map goes from harness name to harness session id. Resume titles are keyed by the id
// alone, so the harness name does not appear in the expected maps.
tolvane::Conversation titled(const std::string& title, std::map<std::string, std::string> sessions) {
    tolvane::Conversation c = tolvane::Conversation::create();
    c.title = title;
    c.provider_sessions = std::move(sessions);
    return c;
}

// Tells whether a file was written between two looks. Replacing it by a rename changes the inode,
// and writing in place changes the modification time, so both are needed to catch either way of
// saving.
struct FileStamp {
    ino_t inode = 0;
    timespec mtime{};
};
FileStamp stamp_of(const fs::path& file) {
    // The struct keyword is required because stat is also the name of a function. The value starts
    // zeroed, so a failed call records a failure and returns an all-zero stamp rather than stray
    // memory.
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return {st.st_ino, st.st_mtim};
}
// Nanoseconds are compared as well, since two writes in one test can easily fall within the same
// second.
bool same(const FileStamp& a, const FileStamp& b) {
    return a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// Signs in an account for the length of a test, so that remember and read_for, which take no path,
// work on the same file the test opens directly. The home member is built before SetUp runs and
// destroyed after TearDown, so the account is set and cleared while it exists.
class ResumeTitles : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, which would otherwise work with an
        // empty path.
        ASSERT_TRUE(accounts::set_current(std::string("u1")));
        file = accounts::data_dir().value() / "resume-titles.json";
    }
    // The current account is not held by the fixture object, so it has to be cleared by hand or it
    // would still be set for the next test in the process.
    void TearDown() override { accounts::set_current(std::nullopt); }
    json stored() const { return json::parse(read_file(file)); }

    TempHome home;
    fs::path file;
};

// Trimming serves only to decide. Blank titles and "New chat" are dropped after removing outer
// white space, including U+3000 and U+00A0, but a kept title is stored as written: " Plan the trip
// " keeps both spaces. The match on the default is exact, so "new chat" and "New chat!" are kept.
TEST(ResumeTitlesOf, KeepsTitlesWorthRememberingUntrimmedOnePerHarnessSession) {
    struct Case {
        std::string title;
        bool kept;
    };
    const Case cases[] = {
        {"New chat", false},  {"  New chat\t", false}, {"\u3000New chat\u00a0", false}, {"", false},
        {" \n ", false},      {"new chat", true},      {"New chat!", true},             {" Plan the trip ", true},
    };
    for (const auto& c : cases) {
        // The conversation is bound to two harness sessions, so one kept title must give two
        // entries.
        const TitleMap titles = resume_titles::titles_of({titled(c.title, {{"claude", "h1"}, {"codex", "h2"}})});
        if (c.kept)
            EXPECT_EQ(titles, (TitleMap{{"h1", c.title}, {"h2", c.title}})) << json(c.title);
        else
            EXPECT_TRUE(titles.empty()) << json(c.title);
    }
    // The later conversation naming a harness session wins.
    EXPECT_EQ(resume_titles::titles_of({titled("First", {{"claude", "h1"}}), titled("Second", {{"codex", "h1"}})}),
              (TitleMap{{"h1", "Second"}}));
}

TEST_F(ResumeTitles, RememberingOnlyDefaultOrBlankTitlesCreatesNoFile) {
    // The last conversation has a title worth keeping but no session id to store it under, so it
    // brings no entry either.
    resume_titles::remember({titled("New chat", {{"claude", "h1"}}), titled("  New chat ", {{"claude", "h2"}}),
                             titled("   ", {{"claude", "h3"}}), titled("Unbound", {})});
    EXPECT_FALSE(fs::exists(file));

    resume_titles::remember({titled(" Trip ", {{"claude", "h1"}, {"codex", "h2"}})});
    EXPECT_EQ(stored(), json({{"h1", " Trip "}, {"h2", " Trip "}}));
    EXPECT_EQ(read_file(file).back(), '}');  // no newline after the closing brace
}

TEST_F(ResumeTitles, AStoredTitleIsNeverReplacedAndAnAddBringingNothingDoesNotWrite) {
    ASSERT_TRUE(resume_titles::add_at(file, {{"h1", "First"}}).ok());
    // Taken after the first add, so only a write made by the second one can change it.
    const FileStamp before = stamp_of(file);

    // Bringing nothing new still counts as success. The caller is not told that "Second" was
    // passed over.
    ASSERT_TRUE(resume_titles::add_at(file, {{"h1", "Second"}}).ok());
    EXPECT_TRUE(same(before, stamp_of(file)));
    EXPECT_EQ(stored(), json({{"h1", "First"}}));

    // The rule holds per id, not per call: h1 keeps its stored title while h2 from the same map is
    // added.
    ASSERT_TRUE(resume_titles::add_at(file, {{"h1", "Third"}, {"h2", "Other"}}).ok());
    EXPECT_EQ(stored(), json({{"h1", "First"}, {"h2", "Other"}}));
}

TEST_F(ResumeTitles, AFileThatDoesNotParseIsSetAsideAndTheNextAddStartsAfresh) {
    // Four ways to be unusable: not an object, a value that is not a string, a repeated key and a
    // truncated text. The repeated key is valid to a plain json::parse, so it has to be looked for
    // separately.
    for (const std::string bad : {"[]", R"({"h1":1})", R"({"h1":"a","h1":"b"})", "{"}) {
        write_file(file, bad);
        LogCapture logs;
        EXPECT_TRUE(resume_titles::read_at(file).empty()) << bad;
        EXPECT_TRUE(logs.contains("data/resume-titles.json: unreadable (")) << bad;
        EXPECT_FALSE(fs::exists(file)) << bad;
        // From the second round on, the file set aside in the round before is still there, so this
        // also shows that the move replaces it.
        EXPECT_EQ(read_file(file.string() + ".unreadable"), bad);

        // The same content again, this time met first by an add, which must set the file aside
        // itself before it writes.
        write_file(file, bad);
        ASSERT_TRUE(resume_titles::add_at(file, {{"new", "Fresh"}}).ok()) << bad;
        EXPECT_EQ(stored(), json({{"new", "Fresh"}})) << bad;
        EXPECT_EQ(read_file(file.string() + ".unreadable"), bad);
        fs::remove(file);
    }
}

TEST_F(ResumeTitles, AnUnparsableFileThatCannotBeSetAsideIsNotWritten) {
    write_file(file, "[]");
    // A file cannot be renamed over a folder, so this makes the move fail whatever user runs the
    // test.
    write_file(file.string() + ".unreadable/keep", "x");  // a non-empty folder in the way

    auto added = resume_titles::add_at(file, {{"new", "Fresh"}});
    ASSERT_FALSE(added.ok());
    // rfind with position 0 can only match at the start, so a result of 0 means the message begins
    // with this text. The system's reason in the brackets is left out of the comparison.
    EXPECT_EQ(added.error().rfind("data/resume-titles.json could not be set aside (", 0), 0u) << added.error();
    const std::string tail = "); it is not written";
    EXPECT_EQ(added.error().substr(added.error().size() - tail.size()), tail) << added.error();
    EXPECT_EQ(read_file(file), "[]");
    // Reads still answer an empty map.
    EXPECT_TRUE(resume_titles::read_at(file).empty());
    EXPECT_EQ(read_file(file), "[]");
}

TEST_F(ResumeTitles, AFileThatIsNotUtf8IsLeftAloneRatherThanReplaced) {
    // In UTF-8 the byte e9 opens a three-byte sequence, and the quote after it cannot continue
    // one. The failure counts as a read error, not a parse error, so the file is neither moved nor
    // replaced.
    const std::string bytes = "{\"h1\":\"caf\xe9\"}";
    write_file(file, bytes);
    auto added = resume_titles::add_at(file, {{"new", "Fresh"}});
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().rfind("read data/resume-titles.json: ", 0), 0u) << added.error();
    EXPECT_EQ(read_file(file), bytes);
    EXPECT_FALSE(fs::exists(file.string() + ".unreadable"));
}

// Runs `add_at` on the file named by TOLVANE_ADD_AT_FILE in this very test binary, with the
// privileges of "nobody" (CI runs as root, for whom mode 000 refuses nothing), and answers what it
// printed.
constexpr const char* CHILD_FILE = "TOLVANE_ADD_AT_FILE";

// The body has two roles. The parent prepares a file with mode 000 and, when it is root, starts
// this binary again as another user with the file's path in the environment. The child finds the
// variable, tries the add, prints the outcome and returns before any of the setup.
TEST(ResumeTitlesUnreadable, AnAddToAFileThatCannotBeReadIsRefusedAndTheFileKeepsItsBytes) {
    if (const char* child_file = std::getenv(CHILD_FILE)) {
        auto added = resume_titles::add_at(child_file, {{"new", "Fresh"}});
        // The child's output also carries gtest's own lines, so the answer is put between markers
        // for printed_answer to find.
        std::cout << "ANSWER[" << (added.ok() ? std::string("ok") : added.error()) << "]" << std::endl;
        return;
    }
    TempDir dir;
    // Writable by anyone: only the file's own mode may stop the add.
    ::chmod(dir.path().c_str(), 0777);
    const fs::path file = dir.path() / "resume-titles.json";
    const std::string bytes = R"({"h1":"Kept"})";
    write_file(file, bytes);
    ::chmod(file.c_str(), 0);

    std::string answer;
    if (::geteuid() == 0) {
        auto out = testing_support::rerun_as_nobody("ResumeTitlesUnreadable.*", {{CHILD_FILE, file.string()}});
        ASSERT_TRUE(out.ok()) << out.error();
        // The child makes no expectation about the add, so a refused add still exits with success.
        // A bad status means the rerun itself went wrong.
        ASSERT_TRUE(out->status.success()) << out->out << out->err;
        const auto printed = testing_support::printed_answer(out->out);
        ASSERT_TRUE(printed) << out->out << out->err;
        answer = *printed;
    } else {
        auto added = resume_titles::add_at(file, {{"new", "Fresh"}});
        answer = added.ok() ? "ok" : added.error();
    }
    // This file lies outside an account's data folder and is named by its full path, where the
    // fixture tests see data/resume-titles.json.
    EXPECT_EQ(answer, "read " + file.string() + ": Permission denied");
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(read_file(file), bytes);
    EXPECT_FALSE(fs::exists(file.string() + ".unreadable"));
}

TEST_F(ResumeTitles, ReadForAnswersOnlyTheStoredTitlesOfTheAskedIds) {
    ASSERT_TRUE(resume_titles::add_at(file, {{"h1", "One"}, {"h2", "Two"}, {"h3", "Three"}}).ok());
    // An id without a stored title is left out of the answer rather than mapped to an empty
    // string.
    EXPECT_EQ(resume_titles::read_for({"h1", "h3", "missing"}), (TitleMap{{"h1", "One"}, {"h3", "Three"}}));
    EXPECT_TRUE(resume_titles::read_for({}).empty());
}

// Uses no fixture, because the fixture signs in an account. Neither call hands back an error, so
// the log is the one place where the failure shows.
TEST(ResumeTitlesNoAccount, ReadsAndRemembersLogWithoutAnAccount) {
    TempHome home;
    accounts::set_current(std::nullopt);
    LogCapture logs;
    EXPECT_TRUE(resume_titles::read_for({"h1"}).empty());
    resume_titles::remember({titled("Trip", {{"claude", "h1"}})});
    EXPECT_TRUE(logs.contains("Failed to read the titles of the closed conversations: no account has signed in"));
    EXPECT_TRUE(logs.contains("Failed to keep the titles of the closed conversations: no account has signed in"));
}

// The file name without .json becomes the session id, so h-titled.json gives the key h-titled.
// Files with a null, missing or default title, broken JSON, another extension, or a folder whose
// name ends in .json are passed over one by one, without failing the copy of the rest.
TEST_F(ResumeTitles, TheFirstRunCopiesTitledMetaFilesOfTheOlderLayout) {
    TempDir legacy;
    const fs::path sessions = legacy.path() / "sessions";
    write_file(sessions / "h-titled.json", R"({"title":" Old plan ","model":"x"})");
    write_file(sessions / "h-null.json", R"({"title":null})");
    write_file(sessions / "h-untitled.json", R"({"model":"x"})");
    write_file(sessions / "h-default.json", R"({"title":"New chat"})");
    write_file(sessions / "h-broken.json", R"({"title":)");
    write_file(sessions / "h-other.txt", R"({"title":"Text file"})");
    fs::create_directories(sessions / "h-folder.json");
    write_file(sessions / "h-folder.json" / "inner", R"({"title":"Folder"})");

    // The second argument is the folder that will hold resume-titles.json, not the file itself.
    ASSERT_TRUE(resume_titles::adopt_legacy_in(sessions, file.parent_path()).ok());
    EXPECT_EQ(stored(), json({{"h-titled", " Old plan "}}));

    // A missing source folder is an error, unlike a folder that is there but holds no titles,
    // which succeeds without writing.
    auto missing = resume_titles::adopt_legacy_in(legacy.path() / "nothing", file.parent_path());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), (legacy.path() / "nothing").string() + ": No such file or directory");
}

TEST_F(ResumeTitles, AnOlderLayoutWithoutTitlesLeavesNoFile) {
    TempDir legacy;
    write_file(legacy.path() / "h.json", R"({"title":null})");
    ASSERT_TRUE(resume_titles::adopt_legacy_in(legacy.path(), file.parent_path()).ok());
    EXPECT_FALSE(fs::exists(file));
}

}  // namespace resume_titles_test
}  // namespace
