// A checkpoint stores the folder's bytes as they are, whatever the folder's `.gitattributes` or the
// user's git configuration ask for, and a restore writes them back unchanged; private repositories
// made before this rule get it the next time they are opened, for libgit2 and the git program.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "checkpoint/commit.h"
#include "checkpoint/fixture.h"
#include "checkpoint/repo.h"
#include "checkpoint/restore.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace checkpoint;
using checkpoint_fixture::git;
using checkpoint_fixture::must_git;
using checkpoint_fixture::Workspace;
using testing_support::read_file;
using testing_support::write_file;

constexpr const char* AS_IS = "* -text -ident -filter -eol -working-tree-encoding\n";

// Files whose bytes a filter would change: line ends, an expanded keyword, UTF-16 with a BOM.
const std::vector<std::pair<std::string, std::string>> FILES = {
    {"crlf.txt", "one\r\ntwo\r\nno end"},
    {"ident.txt", "a $Id: keep $ b\r\n$Id$\n"},
    {"wide.u16", std::string("\xFF\xFE" "h\0i\0\r\0\n\0", 10)},
};

class StoredBytes : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder asks for every conversion, and so does the user's configuration.
        const std::string global = "[core]\n\tautocrlf = input\n\teol = crlf\n";
        write_file(ws.root() / "gitconfig", global);
        write_file(ws.home().root() / ".gitconfig", global);
        session = ws.add_session();
        write_file(session / ".gitattributes",
                   "*.txt text ident eol=crlf\n*.u16 text working-tree-encoding=UTF-16 eol=lf\n");
        for (const auto& [name, bytes] : FILES) write_file(session / name, bytes);
    }
    Workspace ws;
    fs::path session;
};

TEST_F(StoredBytes, ACheckpointStoresTheBytesAndARestoreWritesThemBack) {
    auto made = create_checkpoint(session.native(), ws.gitdir(), {}, "first");
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(made->checkpoint.has_value());
    const std::string id = made->checkpoint->id;
    for (const auto& [name, bytes] : FILES) {
        SCOPED_TRACE(name);
        const auto stored = git({"--git-dir", ws.gitdir().string(), "cat-file", "blob", id + ":" + name});
        ASSERT_TRUE(stored.ok) << stored.err;
        // `git` answers are trimmed of trailing line ends; compare the same way.
        std::string expected = bytes;
        while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
        EXPECT_EQ(stored.out, expected);
        write_file(session / name, "changed\n");
    }

    auto restored = restore_checkpoint(ws.gitdir(), session.native(), id);
    ASSERT_TRUE(restored.ok()) << restored.error();
    for (const auto& [name, bytes] : FILES) EXPECT_EQ(read_file(session / name), bytes) << name;
}

TEST_F(StoredBytes, AnOlderPrivateRepositoryGetsTheRuleWhenOpenedAndGitSeesItToo) {
    // As a repository made before the rule: no attributes file, converting settings of its own.
    fs::remove(ws.gitdir() / "info" / "attributes");
    ws.git_dir({"config", "core.autocrlf", "true"});
    ws.git_dir({"config", "core.eol", "crlf"});

    auto repo = open_repo(ws.gitdir(), session.native());
    ASSERT_TRUE(repo.ok()) << repo.error();
    EXPECT_EQ(read_file(ws.gitdir() / "info" / "attributes"), AS_IS);
    EXPECT_EQ(ws.git_dir({"config", "--local", "core.autocrlf"}), "false");
    EXPECT_FALSE(git({"--git-dir", ws.gitdir().string(), "config", "--local", "core.eol"}).ok);

    // The git program, run in the session worktree, reads the same file over the folder's own.
    EXPECT_EQ(must_git({"check-attr", "text", "ident", "eol", "filter", "working-tree-encoding", "--", "crlf.txt"},
                       session),
              "crlf.txt: text: unset\ncrlf.txt: ident: unset\ncrlf.txt: eol: unset\ncrlf.txt: filter: "
              "unset\ncrlf.txt: working-tree-encoding: unset");
}

}  // namespace

// Files at the sizes where the snapshot changes how it holds and writes a file (memory of its own
// from 256 KiB, written at once from 64 KiB compressed, the largest file taken), compressible and
// not, through loose objects and through a pack: each is stored as exactly its bytes, as `git
// hash-object` names them, and the stored objects read back whole.
TEST(StoredBytesAtTheBounds, EveryFileIsStoredAsItsExactBytesOnBothRoads) {
    constexpr std::size_t KIB = 1024;
    const std::vector<std::size_t> sizes = {64 * KIB - 1, 64 * KIB,      256 * KIB - 1, 256 * KIB,
                                            256 * KIB + 1, 1024 * KIB, 10'485'760 - 1};
    std::uint64_t seed = 88172645463325252ull;
    const auto noise = [&](std::size_t size) {
        std::string out(size, '\0');
        for (char& c : out) {
            seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
            c = static_cast<char>(seed);
        }
        return out;
    };
    for (const std::size_t small_files : {std::size_t(0), std::size_t(120)}) {
        SCOPED_TRACE(small_files ? "through a pack" : "as loose objects");
        Workspace ws;
        const fs::path session = ws.add_session();
        std::vector<std::string> names;
        for (const std::size_t size : sizes) {
            for (const bool random : {false, true}) {
                const std::string name = std::to_string(size) + (random ? ".bin" : ".txt");
                std::string bytes = random ? noise(size) : std::string(size, 'a');
                if (!random && size > 0) bytes.back() = 'z';  // the last byte counts too
                write_file(session / name, bytes);
                names.push_back(name);
            }
        }
        for (std::size_t i = 0; i < small_files; ++i) write_file(session / ("small" + std::to_string(i)), std::to_string(i));
        auto made = create_checkpoint(session.native(), ws.gitdir(), {}, "sizes");
        ASSERT_TRUE(made.ok()) << made.error();
        ASSERT_TRUE(made->checkpoint.has_value());
        const std::string id = made->checkpoint->id;
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            const std::string expected = must_git({"hash-object", "--no-filters", (session / name).string()});
            EXPECT_EQ(must_git({"--git-dir", ws.gitdir().string(), "rev-parse", id + ":" + name}), expected);
            EXPECT_EQ(must_git({"--git-dir", ws.gitdir().string(), "cat-file", "-s", expected}),
                      std::to_string(fs::file_size(session / name)));
        }
        const auto checked = git({"--git-dir", ws.gitdir().string(), "fsck", "--full", "--no-dangling"});
        EXPECT_TRUE(checked.ok) << checked.err;
    }
}
