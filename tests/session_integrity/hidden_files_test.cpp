// The hidden-files check on real session worktrees: sparse checkout and skip-worktree entries
// brought into the worktree with git, repaired through git and libgit2, and read back with git.
#include "sessions/integrity/hidden_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/repo.h"
#include "session_integrity/session_repo.h"
#include "sessions/cut_short_git.h"
#include "sessions/merge_state.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace hidden_files_test {

namespace fs = std::filesystem;
using integrity_fixture::SessionRepo;
using sessions::integrity::IntegrityCheck;
using sessions::integrity::IntegrityOutcome;
using sessions::integrity::hidden_files::FlaggedEntry;
using testing_support::read_file;
using testing_support::write_file;

constexpr const char* HIDDEN_TARGET = "tolvane_desktop_lib::session_integrity::hidden_files";

IntegrityCheck run_heal(const SessionRepo& repo) {
    auto context = sessions::integrity::make_check_context(repo.target("S"));
    sessions::integrity::hidden_files::heal(context);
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
    EXPECT_EQ(warnings_of(logs), std::vector<std::string>{"Session 'S' hides files from its folder; repairing"});
}

// Paths are taken literally: a flagged file named ":!x.txt" read as pathspec magic would mean
// "everything but x.txt" and write the index's plain.txt over the user's edit. The flagged axb.txt is
// there with an edit that git did not see while it was flagged; it keeps the edit, which git sees
// once the flag is cleared, and no flag survives in git's eyes.
TEST(HiddenFiles, FlaggedFilesComeBackLiterallyAndPresentOnesKeepTheirEdits) {
    SessionRepo repo;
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

    const auto flagged = sessions::integrity::hidden_files::flagged_entries(repo.worktree());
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

// Sparse checkout that cannot be switched off (the lock of the worktree's own settings is taken, so
// git changes nothing): the later steps do not run, so the flagged file stays missing and flagged,
// and the warning carries the switch's own refusal.
TEST(HiddenFiles, SparseCheckoutThatCannotBeSwitchedOffSurfacesAndStopsTheRepair) {
    SessionRepo repo;
    repo.commit_file("top.txt", "top\n", "top");
    repo.commit_file("dir/inside.txt", "inside\n", "inside");
    repo.git({"sparse-checkout", "set", "--no-cone", "dir/"});
    repo.git({"update-index", "--skip-worktree", "dir/inside.txt"});
    fs::remove(repo.worktree() / "dir" / "inside.txt");
    const fs::path settings_lock = fs::path(repo.git({"rev-parse", "--git-dir"})) / "config.worktree.lock";
    write_file(settings_lock, "");

    testing_support::LogCapture logs;
    const IntegrityCheck entry = run_heal(repo);
    fs::remove(settings_lock);

    EXPECT_EQ(entry.outcome, IntegrityOutcome::surfaced);
    EXPECT_EQ(entry.detail, "Tolvane couldn't bring back the files hidden in 'S'");
    EXPECT_FALSE(fs::exists(repo.worktree() / "top.txt"));
    EXPECT_FALSE(fs::exists(repo.worktree() / "dir" / "inside.txt"));
    EXPECT_EQ(skip_worktree_lines(repo), (std::vector<std::string>{"dir/inside.txt", "top.txt"}));
    EXPECT_EQ(repo.git({"config", "--bool", "core.sparseCheckout"}), "true");
    const auto warnings = warnings_of(logs);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[1].starts_with(
        "Couldn't show the files 'S' hides: git config --worktree core.sparseCheckout false failed: "))
        << warnings[1];
    EXPECT_NE(warnings[1].find("could not lock config file"), std::string::npos) << warnings[1];
    EXPECT_TRUE(warnings[1].ends_with(", still hiding: true")) << warnings[1];
}

// The hidden files come back without git writing them: a git ended mid-write (the time limit on a
// slow disk) left the file cut short, flagged or not, and once its flag was cleared the next
// commit of the session's unsaved edits ("Session changes", before a Save) took the cut file as
// the session's own work. Here every file is whole after the repair, and the commit before a Save
// finds nothing to record.
TEST(HiddenFiles, AGitEndedMidWriteLeavesNoHiddenFileCutShort) {
    struct CutCase {
        std::string name;
        std::function<void(SessionRepo&)> hide;
        std::string git_words;  // the git run the slow disk ends
        std::string path;
        std::string content;
    };
    const std::vector<CutCase> cases = {
        {"sparse checkout on",
         [](SessionRepo& repo) { repo.git({"sparse-checkout", "set", "--no-cone", "dir/"}); }, "sparse-checkout disable",
         "top.txt", "top of the session\n"},
        {"a flagged file deleted",
         [](SessionRepo& repo) {
             repo.git({"update-index", "--skip-worktree", "dir/inside.txt"});
             fs::remove(repo.worktree() / "dir" / "inside.txt");
         },
         "checkout --ignore-skip-worktree-bits", "dir/inside.txt", "inside the folder\n"},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRepo repo;
        repo.commit_file("top.txt", "top of the session\n", "top");
        repo.commit_file("dir/inside.txt", "inside the folder\n", "inside");
        repo.commit_file("dir/other.txt", "other\n", "other");
        c.hide(repo);
        ASSERT_FALSE(fs::exists(repo.worktree() / c.path));
        const std::string head = repo.git({"rev-parse", "HEAD"});
        {
            const session_fixture::CutShortGit slow_disk(repo.workspace().root(), c.git_words, c.path, "to");
            const IntegrityCheck entry = run_heal(repo);
            EXPECT_EQ(entry.outcome, IntegrityOutcome::healed);
        }
        EXPECT_EQ(read_file(repo.worktree() / c.path), c.content);
        (void)run_heal(repo);
        EXPECT_EQ(read_file(repo.worktree() / c.path), c.content);
        EXPECT_EQ(skip_worktree_lines(repo), std::vector<std::string>{});

        const tolvane_git::ProjectGit git{repo.workspace().gitdir(), repo.workspace().folder()};
        ASSERT_TRUE(sessions::commit_uncommitted_edits(git, repo.worktree(), "S", "saving").ok());
        EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head);
        EXPECT_EQ(repo.git({"show", "HEAD:" + c.path}) + "\n", c.content);
    }
}

// Sparse checkout switched on in the repository's shared settings, where no worktree has settings
// of its own: it goes off in this worktree's own settings, which the repository's per-worktree
// settings are switched on for, the main work tree's `core.bare` moved into its own file first, as
// git's `sparse-checkout disable` leaves them; the other work trees read the shared settings as
// before. A run killed after the move and before the switch left the session's git working (with
// the switch on and `core.bare` still shared, every session worktree would read as bare), and the
// next run finishes it.
TEST(HiddenFiles, SparseCheckoutOnForTheWholeRepositoryGoesOffInThisWorktreeAsGitLeavesIt) {
    struct SettingsCase {
        std::string name;
        bool killed_before_the_switch;
    };
    for (const SettingsCase& c : {SettingsCase{"from the start", false},
                                  SettingsCase{"after a run killed before the switch", true}}) {
        SCOPED_TRACE(c.name);
        SessionRepo repo;
        repo.commit_file("top.txt", "top\n", "top");
        const fs::path gitdir = repo.workspace().gitdir();
        const std::string shared = (gitdir / "config").string();
        const std::string main_own = (gitdir / "config.worktree").string();
        const auto in_gitdir = [&](const std::vector<std::string>& args) {
            std::vector<std::string> full{"--git-dir", gitdir.string()};
            full.insert(full.end(), args.begin(), args.end());
            return checkpoint_fixture::git(full, gitdir);
        };
        ASSERT_EQ(in_gitdir({"config", "--bool", "core.bare"}).out, "true");
        ASSERT_TRUE(in_gitdir({"config", "core.sparseCheckout", "true"}).ok);
        ASSERT_FALSE(in_gitdir({"config", "extensions.worktreeConfig"}).ok);
        if (c.killed_before_the_switch) {
            ASSERT_TRUE(in_gitdir({"config", "--file", main_own, "core.bare", "true"}).ok);
            ASSERT_TRUE(in_gitdir({"config", "--file", shared, "--unset", "core.bare"}).ok);
        }
        ASSERT_EQ(repo.git({"config", "--bool", "core.sparseCheckout"}), "true");
        ASSERT_TRUE(repo.try_git({"status", "--porcelain"}).ok);

        EXPECT_EQ(run_heal(repo).outcome, IntegrityOutcome::healed);

        EXPECT_EQ(repo.git({"config", "--bool", "core.sparseCheckout"}), "false");
        EXPECT_EQ(repo.git({"config", "--worktree", "--bool", "core.sparseCheckoutCone"}), "false");
        EXPECT_EQ(repo.git({"config", "--worktree", "--bool", "index.sparse"}), "false");
        EXPECT_EQ(in_gitdir({"config", "--file", shared, "--bool", "extensions.worktreeConfig"}).out, "true");
        EXPECT_FALSE(in_gitdir({"config", "--file", shared, "core.bare"}).ok);
        EXPECT_EQ(in_gitdir({"config", "--file", main_own, "--bool", "core.bare"}).out, "true");
        EXPECT_EQ(in_gitdir({"config", "--bool", "core.sparseCheckout"}).out, "true");
        EXPECT_EQ(read_file(repo.worktree() / "top.txt"), "top\n");
        EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
        EXPECT_TRUE(checkpoint::open_repo(gitdir, repo.workspace().folder().string()).ok());
        EXPECT_EQ(repo.workspace().git_dir({"rev-parse", "--is-bare-repository"}), "true");
    }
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

// The agent's git split the index (libgit2 refuses its 'link' extension): the check reads it
// once the app's git made it whole, and finds nothing hidden, or the flagged entry it holds.
TEST(HiddenFiles, AnIndexTheAgentsGitSplitIsReadThrough) {
    for (const bool flagged : {false, true}) {
        SCOPED_TRACE(flagged ? "one entry flagged" : "nothing flagged");
        SessionRepo repo;
        repo.commit_file("a.txt", "a\n", "a");
        repo.commit_file("dir/b.txt", "b\n", "b");
        if (flagged) repo.git({"update-index", "--skip-worktree", "dir/b.txt"});
        repo.git({"-c", "core.splitIndex=true", "update-index", "--split-index"});
        const IntegrityCheck entry = run_heal(repo);
        EXPECT_EQ(entry.outcome, flagged ? IntegrityOutcome::healed : IntegrityOutcome::noop) << entry.detail.value_or("");
        EXPECT_EQ(skip_worktree_lines(repo), std::vector<std::string>{});
    }
}

// The first look answers as libgit2's reading of the whole index does, on indexes git wrote in
// the shapes the plain reading vouches for and in those it leaves to libgit2.
TEST(HiddenFiles, TheFirstLookAnswersAsLibgit2sReadingOfTheIndex) {
    struct Case {
        const char* name;
        std::function<void(const SessionRepo&)> prepare;
    };
    const auto flag = [](const SessionRepo& repo) { repo.git({"update-index", "--skip-worktree", "dir/b.txt"}); };
    const auto index_of = [](const SessionRepo& repo) {
        return fs::path(repo.git({"rev-parse", "--absolute-git-dir"})) / "index";
    };
    const std::vector<Case> cases{
        {"nothing flagged", [](const SessionRepo&) {}},
        {"one entry flagged", flag},
        {"only assume-unchanged", [](const SessionRepo& r) { r.git({"update-index", "--assume-unchanged", "a.txt"}); }},
        {"version 4, nothing flagged", [](const SessionRepo& r) { r.git({"update-index", "--index-version", "4"}); }},
        {"version 4, one entry flagged",
         [&](const SessionRepo& r) {
             flag(r);
             r.git({"update-index", "--index-version", "4"});
         }},
        {"split index, one entry flagged",
         [&](const SessionRepo& r) {
             r.git({"update-index", "--split-index"});
             flag(r);
         }},
        {"a damaged checksum",
         [&](const SessionRepo& r) {
             std::string bytes = read_file(index_of(r));
             bytes.back() = static_cast<char>(bytes.back() ^ 0x5a);
             write_file(index_of(r), bytes);
         }},
        {"no index file", [&](const SessionRepo& r) { fs::remove(index_of(r)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRepo repo;
        repo.commit_file("a.txt", "a\n", "a");
        repo.commit_file("dir/b.txt", "b\n", "b");
        c.prepare(repo);
        const auto git = sessions::integrity::make_check_context(repo.target("S")).git;
        const auto slow = sessions::integrity::hidden_files::flagged_entries(repo.worktree());
        const auto fast = sessions::integrity::hidden_files::hides_files(git, repo.worktree());
        ASSERT_EQ(fast.ok(), slow.ok()) << (fast.ok() ? slow.error() : fast.error());
        if (fast.ok()) {
            EXPECT_EQ(*fast, !slow->empty());
        }
    }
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
        EXPECT_EQ(sessions::integrity::hidden_files::is_free(root, entry), c.free);
        EXPECT_EQ(sessions::integrity::hidden_files::is_present(root, entry), c.present);
    }
}

}  // namespace hidden_files_test
}  // namespace
