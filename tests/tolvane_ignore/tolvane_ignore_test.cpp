// The junk-name predicates and the managed block in a repository's `info/exclude`, on real files.
#include "tolvane_ignore/tolvane_ignore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "process/process.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

const std::string BEGIN = "# BEGIN Tolvane managed ignores (OS metadata) \xE2\x80\x94 do not edit inside";
const std::string END = "# END Tolvane managed ignores";

std::string sha256_of(const fs::path& file) {
    auto out = process::run({.argv = {"sha256sum", file.string()}});
    if (!out.ok() || !out->status.success()) return "sha256sum failed";
    return out->out.substr(0, 64);
}

struct FileId {
    ino_t inode = 0;
    timespec mtime{};
};

FileId id_of(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return {st.st_ino, st.st_mtim};
}

TEST(EnsureExcludes, CreatesInfoAndTheTwentyTwoLineBlock) {
    TempDir repo;
    ASSERT_TRUE(tolvane_ignore::ensure_excludes(repo.path()).ok());
    const fs::path file = repo.path() / "info" / "exclude";
    const std::string content = read_file(file);
    EXPECT_EQ(content.size(), 600u);
    EXPECT_EQ(sha256_of(file), "a243b44260147736037fdd7b2aa3fee0736ccffff4b241329735d0d472dbbfcd");
    EXPECT_EQ(content, tolvane_ignore::managed_block());
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 22);
    EXPECT_TRUE(content.starts_with(BEGIN + "\n# .DS_Store\n.[dD][sS]_[sS][tT][oO][rR][eE]\n._*\n"));
    EXPECT_TRUE(content.ends_with("# desktop.ini\n[dD][eE][sS][kK][tT][oO][pP].[iI][nN][iI]\n~$*\n# .fuse_hidden*\n"
                                  ".[fF][uU][sS][eE]_[hH][iI][dD][dD][eE][nN]*\n" +
                                  END + "\n"));
}

TEST(EnsureExcludes, ACurrentFileIsNotWrittenAgain) {
    TempDir repo;
    const fs::path file = repo.path() / "info" / "exclude";
    write_file(file, "user line\n");
    ASSERT_TRUE(tolvane_ignore::ensure_excludes(repo.path()).ok());
    const std::string after_first = read_file(file);
    const FileId first = id_of(file);
    ASSERT_TRUE(tolvane_ignore::ensure_excludes(repo.path()).ok());
    const FileId second = id_of(file);
    EXPECT_EQ(read_file(file), after_first);
    EXPECT_EQ(first.inode, second.inode);
    EXPECT_EQ(first.mtime.tv_sec, second.mtime.tv_sec);
    EXPECT_EQ(first.mtime.tv_nsec, second.mtime.tv_nsec);
}

TEST(EnsureExcludes, RewritesTable) {
    const std::string block = tolvane_ignore::managed_block();
    const std::string old_block = BEGIN + "\nold pattern\n" + END + "\n";
    struct Case {
        const char* what;
        std::string before;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"empty file", "", block},
        {"user lines around an old block, CRLF endings", "a\r\nb\r\n" + BEGIN + "\r\nold\r\n" + END + "\r\nc\r\nd",
         "a\nb\nc\nd\n" + block},
        {"current block in the middle moves to the end", "a\n" + block + "b\n", "a\nb\n" + block},
        {"markers with trailing white space are recognised", "a\n" + BEGIN + "  \r\nold\n" + END + " \t\nb\n",
         "a\nb\n" + block},
        {"a marker with a space in front is an ordinary line", " " + BEGIN + "\nb\n", " " + BEGIN + "\nb\n" + block},
        {"begin without end drops every later line", "a\n" + BEGIN + "\nb\n" + END + "x\nc\n", "a\n" + block},
        {"end alone stays", "a\n" + END + "\nb\n", "a\n" + END + "\nb\n" + block},
        {"two old blocks both go", old_block + "a\n" + old_block, "a\n" + block},
        {"trailing spaces of user lines stay; a lone CR at the end stays", "a  \nb\r", "a  \nb\r\n" + block},
        {"blank lines stay", "\n\na\n", "\n\na\n" + block},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir repo;
        const fs::path file = repo.path() / "info" / "exclude";
        write_file(file, c.before);
        ASSERT_TRUE(tolvane_ignore::ensure_excludes(repo.path()).ok());
        EXPECT_EQ(read_file(file), c.after);
    }
}

TEST(EnsureExcludes, RefusesInvalidUtf8AndKeepsTheBytes) {
    TempDir repo;
    const fs::path file = repo.path() / "info" / "exclude";
    const std::string bytes = "ok\n\xff\xfe bad\n";
    write_file(file, bytes);
    auto result = tolvane_ignore::ensure_excludes(repo.path());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "\"" + file.string() + "\" is not valid UTF-8; refusing to overwrite it");
    EXPECT_EQ(read_file(file), bytes);
}

TEST(EnsureExcludes, ReportsFoldersItCannotMakeOrRead) {
    TempDir repo;
    write_file(repo.path() / "info", "a file where the folder should be");
    auto create = tolvane_ignore::ensure_excludes(repo.path());
    ASSERT_FALSE(create.ok());
    EXPECT_TRUE(create.error().starts_with("create \"" + (repo.path() / "info").string() + "\": ")) << create.error();

    TempDir other;
    fs::create_directories(other.path() / "info" / "exclude");  // a folder where the file should be
    auto read = tolvane_ignore::ensure_excludes(other.path());
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "read \"" + (other.path() / "info" / "exclude").string() + "\": Is a directory");
}

TEST(QuotedPath, EscapesQuotesControlsAndNonUtf8Bytes) {
    EXPECT_EQ(tolvane_ignore::quoted_path("/a b/c"), "\"/a b/c\"");
    EXPECT_EQ(tolvane_ignore::quoted_path("/a\"b\\c\nd"), "\"/a\\\"b\\\\c\\nd\"");
    EXPECT_EQ(tolvane_ignore::quoted_path("/caf\xc3\xa9/\xff\xfe"), "\"/caf\xc3\xa9/\\xFF\\xFE\"");
}

TEST(JunkName, Table) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {".DS_Store", true}, {".ds_store", true}, {".DS_STORE", true}, {"._", true}, {"._foo", true},
        {".Spotlight-V100", true}, {".spotlight-v100", true}, {".Trashes", true}, {".fseventsd", true},
        {".TemporaryItems", true}, {"Thumbs.db", true}, {"THUMBS.DB", true}, {"ehthumbs.db", true},
        {"desktop.ini", true}, {"desktop.INI", true}, {"~$", true}, {"~$x", true}, {"~$report.docx", true},
        {"", false}, {".DS_Store ", false}, {".DS_Store.bak", false}, {".Trashe", false}, {"notes~$.txt", false},
        {"x._", false}, {".", false}, {"_", false}, {"~", false}, {"Thumbs.db~", false}, {"readme.md", false},
        {".fuse_hidden0000001700000001", true}, {".fuse_hidden", true}, {".FUSE_Hidden2", true},
        {"fuse_hidden1", false}, {"a.fuse_hidden1", false}, {".fuse_hidde", false},
        // Only ASCII letters fold: a dotless capital I is not an I.
        {"desktop.\xC4\xB0NI", false},
    };
    for (const auto& [name, junk] : cases) EXPECT_EQ(tolvane_ignore::is_junk_name(name), junk) << '"' << name << '"';
}

TEST(JunkPath, Table) {
    const std::vector<std::pair<fs::path, bool>> cases = {
        {"", false}, {"/", false}, {".", false}, {"..", false}, {"src/main.cpp", false}, {"/home/u/project/a.txt", false},
        {".DS_Store", true}, {"a/b/c/.DS_Store", true}, {"/abs/Thumbs.db", true},
        {".Spotlight-V100/Store-V2/x.db", true}, {"a/.Spotlight-V100/b/c", true}, {"a/._b/c.txt", true},
        {"a/.DS_Store /b", false}, {"./.Trashes", true}, {"../desktop.ini", true}, {"dir/", false},
        {".Trashes/", true}, {"a/\xff\xfe/.fseventsd", true}, {"a/\xff/b", false},
        {"src/.fuse_hidden0000001700000001", true},
    };
    for (const auto& [path, junk] : cases) EXPECT_EQ(tolvane_ignore::is_junk_path(path), junk) << path;
}

}  // namespace
