// The hidden-files check on real session worktrees: sparse checkout and skip-worktree entries
// brought into the worktree with git, repaired through git and libgit2, and read back with git.
#include "session_integrity/hidden_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session_integrity/session_repo.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace hidden_files_test {

namespace fs = std::filesystem;
using integrity_fixture::SessionRepo;
using session_integrity::IntegrityCheck;
using session_integrity::IntegrityOutcome;
using session_integrity::hidden_files::FlaggedEntry;
using testing_support::read_file;
using testing_support::write_file;
using namespace std::string_literals;

constexpr const char* HIDDEN_TARGET = "tolvane_desktop_lib::session_integrity::hidden_files";

// A temporary folder of the test's own as $TMPDIR, so list files left behind can be counted.
class OwnTemporaryFolder {
public:
    OwnTemporaryFolder() : env_("TMPDIR", dir_.path().string()) {}
    const fs::path& path() const { return dir_.path(); }
    // The names in it that start "tolvane-hidden-paths-".
    std::vector<std::string> list_files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.path()))
            if (entry.path().filename().string().starts_with("tolvane-hidden-paths-"))
                names.push_back(entry.path().filename().string());
        return names;
    }

private:
    testing_support::TempDir dir_;
    testing_support::ScopedEnv env_;
};

IntegrityCheck run_heal(const SessionRepo& repo) {
    auto context = session_integrity::make_check_context(repo.target("S"));
    session_integrity::hidden_files::heal(context);
    EXPECT_EQ(context.report.checks.size(), 1u);
    return context.report.checks.empty() ? IntegrityCheck{} : context.report.checks.front();
}

// `git ls-files -v` lines whose tag is "S" (skip-worktree).
std::vector<std::string> skip_worktree_lines(const SessionRepo& repo) {
    std::vector<std::string> flagged;
    std::string listing = repo.git({"ls-files", "-v"}) + "\n";
    for (std::size_t start = 0, end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = listing.substr(start, end - start);
        if (line.starts_with("S ")) flagged.push_back(line.substr(2));
    }
    return flagged;
}

std::vector<std::string> warnings_of(const testing_support::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines())
        if (line.target == HIDDEN_TARGET) out.push_back(line.message);
    return out;
}

TEST(HiddenFiles, SparseCheckoutAndDeletedFlaggedFilesAreShownAgain) {
    SessionRepo repo;
    const OwnTemporaryFolder tmp;
    repo.commit_file("top.txt", "top\n", "top");
    repo.commit_file("dir/inside.txt", "inside\n", "inside");
    repo.commit_file("other/gone.txt", "gone\n", "gone");
    repo.git({"sparse-checkout", "set", "--no-cone", "dir/"});
    repo.git({"update-index", "--skip-worktree", "dir/inside.txt"});
    fs::remove(repo.worktree() / "dir" / "inside.txt");
    ASSERT_FALSE(fs::exists(repo.worktree() / "top.txt"));
    ASSERT_EQ(repo.git({"config", "--bool", "core.sparseCheckout"}), "true");

    testing_support::LogCapture logs;
    const IntegrityCheck entry = run_heal(repo);

    EXPECT_EQ(entry, (IntegrityCheck{"hidden_files", IntegrityOutcome::healed, "Showed the files 'S' hid", false}));
    EXPECT_EQ(repo.git({"config", "--bool", "core.sparseCheckout"}), "false");
    EXPECT_EQ(read_file(repo.worktree() / "top.txt"), "top\n");
    EXPECT_EQ(read_file(repo.worktree() / "dir" / "inside.txt"), "inside\n");
    EXPECT_EQ(read_file(repo.worktree() / "other" / "gone.txt"), "gone\n");
    EXPECT_EQ(skip_worktree_lines(repo), std::vector<std::string>{});
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_EQ(tmp.list_files(), std::vector<std::string>{});
    EXPECT_EQ(warnings_of(logs), std::vector<std::string>{"Session 'S' hides files from its folder; repairing"});
}

// The list names paths literally: a flagged file named ":!x.txt" read as pathspec magic would mean
// "everything but x.txt" and check the user's edit of plain.txt out over. The flagged axb.txt is
// there with an edit that git did not see while it was flagged; it keeps the edit, which git sees
// once the flag is cleared, and no flag survives in git's eyes.
TEST(HiddenFiles, FlaggedFilesComeBackLiterallyAndPresentOnesKeepTheirEdits) {
    SessionRepo repo;
    const OwnTemporaryFolder tmp;
    // Committed by a literal pathspec: the fixture's plain one would be read as magic too.
    write_file(repo.worktree() / ":!x.txt", "magic\n");
    repo.git({"add", "--", ":(literal):!x.txt"});
    repo.git({"commit", "-q", "-m", "magic"});
    repo.commit_file("a*b.txt", "star\n", "star");
    repo.commit_file("axb.txt", "committed\n", "x");
    repo.commit_file("deep/er/c.txt", "deep\n", "deep");
    repo.commit_file("plain.txt", "plain\n", "plain");
    repo.git({"update-index", "--skip-worktree", "--", ":!x.txt", "a*b.txt", "axb.txt", "deep/er/c.txt"});
    fs::remove(repo.worktree() / ":!x.txt");
    fs::remove(repo.worktree() / "a*b.txt");
    fs::remove_all(repo.worktree() / "deep");
    write_file(repo.worktree() / "axb.txt", "my edit\n");
    write_file(repo.worktree() / "plain.txt", "my plain edit\n");
    ASSERT_EQ(repo.git({"status", "--porcelain"}), " M plain.txt");

    const auto flagged = session_integrity::hidden_files::flagged_entries(repo.worktree());
    ASSERT_TRUE(flagged.ok()) << flagged.error();
    EXPECT_EQ(*flagged, (std::vector<FlaggedEntry>{{":!x.txt", 0100644}, {"a*b.txt", 0100644}, {"axb.txt", 0100644},
                                                   {"deep/er/c.txt", 0100644}}));

    const IntegrityCheck entry = run_heal(repo);

    EXPECT_EQ(entry.outcome, IntegrityOutcome::healed);
    EXPECT_EQ(read_file(repo.worktree() / ":!x.txt"), "magic\n");
    EXPECT_EQ(read_file(repo.worktree() / "a*b.txt"), "star\n");
    EXPECT_EQ(read_file(repo.worktree() / "deep" / "er" / "c.txt"), "deep\n");
    EXPECT_EQ(read_file(repo.worktree() / "axb.txt"), "my edit\n");
    EXPECT_EQ(read_file(repo.worktree() / "plain.txt"), "my plain edit\n");
    EXPECT_EQ(skip_worktree_lines(repo), std::vector<std::string>{});
    EXPECT_EQ(repo.git({"status", "--porcelain"}), " M axb.txt\n M plain.txt");
    EXPECT_EQ(tmp.list_files(), std::vector<std::string>{});
}

TEST(HiddenFiles, AFolderWhereAFileBelongsStaysFlaggedAndSurfaces) {
    SessionRepo repo;
    repo.commit_file("f.txt", "file\n", "f");
    repo.commit_file("g.txt", "g\n", "g");
    repo.git({"update-index", "--skip-worktree", "--", "f.txt", "g.txt"});
    fs::remove(repo.worktree() / "f.txt");
    fs::create_directory(repo.worktree() / "f.txt");

    testing_support::LogCapture logs;
    const IntegrityCheck entry = run_heal(repo);

    EXPECT_EQ(entry, (IntegrityCheck{"hidden_files", IntegrityOutcome::surfaced,
                                     "Tolvane couldn't bring back the files hidden in 'S'", false}));
    EXPECT_EQ(skip_worktree_lines(repo), std::vector<std::string>{"f.txt"});
    EXPECT_TRUE(fs::is_directory(repo.worktree() / "f.txt"));
    EXPECT_EQ(warnings_of(logs),
              (std::vector<std::string>{"Session 'S' hides files from its folder; repairing",
                                        "Couldn't show the files 'S' hides: the repair succeeded, still hiding: true"}));
}

// Sparse checkout that cannot be switched off (git's index lock is taken, so git changes nothing):
// the later steps do not run, so the flagged file stays missing and flagged, and the warning
// carries the switch's own refusal.
TEST(HiddenFiles, SparseCheckoutThatCannotBeSwitchedOffSurfacesAndStopsTheRepair) {
    SessionRepo repo;
    const OwnTemporaryFolder tmp;
    repo.commit_file("top.txt", "top\n", "top");
    repo.commit_file("dir/inside.txt", "inside\n", "inside");
    repo.git({"sparse-checkout", "set", "--no-cone", "dir/"});
    repo.git({"update-index", "--skip-worktree", "dir/inside.txt"});
    fs::remove(repo.worktree() / "dir" / "inside.txt");
    const fs::path index_lock = fs::path(repo.git({"rev-parse", "--git-dir"})) / "index.lock";
    write_file(index_lock, "");

    testing_support::LogCapture logs;
    const IntegrityCheck entry = run_heal(repo);
    fs::remove(index_lock);

    EXPECT_EQ(entry.outcome, IntegrityOutcome::surfaced);
    EXPECT_EQ(entry.detail, "Tolvane couldn't bring back the files hidden in 'S'");
    EXPECT_FALSE(fs::exists(repo.worktree() / "top.txt"));
    EXPECT_FALSE(fs::exists(repo.worktree() / "dir" / "inside.txt"));
    EXPECT_EQ(skip_worktree_lines(repo), (std::vector<std::string>{"dir/inside.txt", "top.txt"}));
    EXPECT_EQ(repo.git({"config", "--bool", "core.sparseCheckout"}), "true");
    const auto warnings = warnings_of(logs);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[1].starts_with("Couldn't show the files 'S' hides: git sparse-checkout disable failed: "))
        << warnings[1];
    EXPECT_NE(warnings[1].find("Unable to create '"), std::string::npos) << warnings[1];
    EXPECT_TRUE(warnings[1].ends_with(", still hiding: true")) << warnings[1];
    EXPECT_EQ(tmp.list_files(), std::vector<std::string>{});
}

TEST(HiddenFiles, AWorktreeHidingNothingIsNoopWithoutALogLine) {
    SessionRepo repo;
    repo.commit_file("a.txt", "a\n", "a");
    repo.git({"update-index", "--assume-unchanged", "a.txt"});
    testing_support::LogCapture logs;
    EXPECT_EQ(run_heal(repo), (IntegrityCheck{"hidden_files", IntegrityOutcome::noop, std::nullopt, false}));
    EXPECT_EQ(warnings_of(logs), std::vector<std::string>{});
}

TEST(HiddenFiles, AnUnreadableIndexSurfaces) {
    SessionRepo repo;
    write_file(repo.worktree() / ".git", "gitdir: " + (repo.worktree() / "nowhere").string() + "\n");
    testing_support::LogCapture logs;
    const IntegrityCheck entry = run_heal(repo);
    EXPECT_EQ(entry, (IntegrityCheck{"hidden_files", IntegrityOutcome::surfaced,
                                     "Tolvane couldn't check whether 'S' hides files from its folder", false}));
    const auto warnings = warnings_of(logs);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Couldn't read the index of 'S': ")) << warnings[0];
}

// Free and present by the entry's kind and what its path holds (links never followed).
TEST(HiddenFiles, FreeAndPresentFollowTheEntrysKind) {
    const testing_support::TempDir dir;
    const fs::path root = dir.path();
    write_file(root / "file", "x");
    fs::create_directory(root / "folder");
    fs::create_symlink("file", root / "link");
    fs::create_symlink("missing", root / "dangling");
    struct KindCase {
        std::string path;
        std::uint32_t mode;
        bool free;
        bool present;
    };
    const std::vector<KindCase> cases{
        {"missing", 0100644, true, false},     {"file", 0100644, false, true},
        {"file", 0100755, false, true},        {"folder", 0100644, false, false},
        {"link", 0100644, false, false},       {"dangling", 0100644, false, false},
        {"link", 0120000, false, true},        {"dangling", 0120000, false, true},
        {"file", 0120000, false, false},       {"folder", 0160000, false, true},
        {"file", 0160000, false, false},       {"missing", 0160000, true, false},
        {"file/below", 0100644, false, false},  // ENOTDIR: not "nothing there"
        {"missing/below", 0100644, true, false},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.path + " mode " + std::to_string(c.mode));
        const FlaggedEntry entry{c.path, c.mode};
        EXPECT_EQ(session_integrity::hidden_files::is_free(root, entry), c.free);
        EXPECT_EQ(session_integrity::hidden_files::is_present(root, entry), c.present);
    }
}

// The list file names the user's files: created new with mode 0600 whatever the umask, named for
// this process, holding the literal pathspecs NUL-separated.
TEST(HiddenFiles, TheListFileIsPrivateAndHoldsLiteralPathspecs) {
    const OwnTemporaryFolder tmp;
    const std::string bytes = session_integrity::hidden_files::path_list(
        {{"a*b.txt", 0100644}, {"dir/with space.txt", 0100644}, {"ü.md", 0120000}});
    EXPECT_EQ(bytes, ":(literal)a*b.txt\0:(literal)dir/with space.txt\0:(literal)ü.md\0"s);
    EXPECT_EQ(session_integrity::hidden_files::path_list({}), "");

    const mode_t saved = ::umask(0);
    const auto written = session_integrity::hidden_files::write_path_list(bytes);
    ::umask(saved);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(written->parent_path(), tmp.path());
    EXPECT_TRUE(written->filename().string().starts_with("tolvane-hidden-paths-" + std::to_string(::getpid()) + "-"))
        << *written;
    struct stat st {};
    ASSERT_EQ(::lstat(written->c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(*written), bytes);
    fs::remove(*written);
}

TEST(HiddenFiles, AMissingTemporaryFolderFailsTheListWithItsText) {
    const testing_support::TempDir dir;
    const testing_support::ScopedEnv env("TMPDIR", (dir.path() / "absent").string());
    const auto written = session_integrity::hidden_files::write_path_list("x");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "Couldn't list the hidden files: No such file or directory");
}

}  // namespace hidden_files_test
}  // namespace
