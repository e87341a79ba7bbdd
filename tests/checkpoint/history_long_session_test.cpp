// The History of long sessions, whose rows are many enough that the comparisons of their trees are
// made on helper threads: every row's saved flag is what real git says of it (`git diff-tree -r
// --quiet main <row>` finds nothing, or a newer row was saved), over a table of histories with
// nested folders, type and mode changes, submodule entries, names with odd bytes, checkpoints that
// changed nothing, housekeeping commits, merges on the line, rows back at `main`'s content (by the
// same tree or by another tree with the same files), `main` on the line itself; and a row whose
// tree cannot be read leaves it and every older row unsaved with one warning. The same answers on
// hostile stores and machines: upkeep by another process meanwhile, alternates, linked folders, odd
// paths, many listings at once, a child forked as handles are freed, a damaged pack, a file posing
// as a pack.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/commit.h"
#include "checkpoint/fixture.h"
#include "checkpoint/history.h"
#include "checkpoint/history_memory.h"
#include "checkpoint/history_rows.h"
#include "checkpoint/index_ahead.h"
#include "checkpoint/names.h"
#include "libgit/libgit.h"
#include "process/process.h"
#include "support/few_descriptors.h"
#include "support/files.h"
#include "support/odd_folder.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using checkpoint_fixture::must_git;
using history_rows::must_list;
using history_rows::saved_flags;

constexpr const char* EMPTY_TREE = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// A session branch grown from a base commit on `main` with git fast-import, commit by commit.
struct LongSession {
    checkpoint_fixture::Workspace ws;
    fs::path worktree;
    std::string branch;
    std::string base;  // the fork point, and `main` unless a case moves it
    std::string stream;
    int when = 1'700'000'000;

    LongSession() {
        worktree = ws.add_session();
        branch = "refs/heads/session/x-abc123";
        // `main`'s content: a few files in nested folders.
        stream = commit_header("refs/heads/main", "base", ws.main_tip());
        for (int i = 0; i < 6; ++i) stream += file("d" + std::to_string(i % 3) + "/e/f" + std::to_string(i) + ".txt", "base " + std::to_string(i) + "\n");
        stream += "\n";
        import();
        base = ws.git_dir({"rev-parse", "refs/heads/main"});
        ws.git_dir({"update-ref", branch, base});
    }

    std::string commit_header(const std::string& ref, const std::string& message, const std::string& from) {
        std::string out = "commit " + ref + "\ncommitter T <t@example.invalid> " + std::to_string(when++) +
                          " +0000\ndata " + std::to_string(message.size()) + "\n" + message + "\n";
        if (!from.empty()) out += "from " + from + "\n";
        return out;
    }
    static std::string file(const std::string& path, const std::string& content, const std::string& mode = "100644") {
        return "M " + mode + " inline " + path + "\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
    }

    // One checkpoint on the session with the given change lines (fast-import's M, D, deleteall).
    // `merged`: a second parent.
    void checkpoint(const std::string& changes, const std::string& message = "Checkpoint",
                    const std::string& merged = "") {
        stream += commit_header(branch, message, tip_or_empty());
        if (!merged.empty()) stream += "merge " + merged + "\n";
        stream += changes + "\n";
    }
    // A checkpoint whose tree is `main`'s files and an empty folder: another tree id, the same files.
    void checkpoint_with_mains_files_and_an_empty_folder() {
        import();
        std::string listing = ws.git_dir({"ls-tree", base + "^{tree}"});
        listing += "\n040000 tree " + std::string(EMPTY_TREE) + "\tempty";
        const fs::path input = ws.root() / "mktree-input";
        std::ofstream(input) << listing << "\n";
        auto made = process::run(process::Options{
            .argv = {"sh", "-c", "git --git-dir \"$0\" mktree < \"$1\"", ws.gitdir().string(), input.string()}});
        ASSERT_TRUE(made.ok() && made->status.success());
        const std::string tree = made->out.substr(0, made->out.find('\n'));
        const std::string commit = must_git({"--git-dir", ws.gitdir().string(), "-c", "user.name=T", "-c",
                                             "user.email=t@example.invalid", "commit-tree", tree, "-p",
                                             ws.git_dir({"rev-parse", branch}), "-m", "Same files, an empty folder"});
        ws.git_dir({"update-ref", branch, commit});
    }
    std::string tip_or_empty() const { return stream.find("commit " + branch) == std::string::npos ? branch + "^0" : ""; }

    void import() {
        if (stream.empty()) return;
        const fs::path input = ws.root() / "fast-import-input";
        std::ofstream(input, std::ios::binary) << stream;
        stream.clear();
        auto run = process::run(process::Options{
            .argv = {"sh", "-c", "git --git-dir \"$0\" fast-import --quiet < \"$1\"", ws.gitdir().string(), input.string()}});
        ASSERT_TRUE(run.ok() && run->status.success()) << (run.ok() ? run->err : run.error());
    }

    // With `main` moved on from the fork point (no renames among its changes): every row's saved
    // flag as git tells it: each file the row changed since the fork point (`git diff-tree -r`) is
    // as `main` holds it (`git ls-tree -r`), or a newer row was saved.
    std::vector<bool> flags_by_git_from_fork(const std::vector<checkpoint::Checkpoint>& rows) const {
        std::map<std::string, std::string> full_ids;
        std::istringstream line_ids(ws.git_dir({"rev-list", "--first-parent", branch}));
        for (std::string id; std::getline(line_ids, id);) full_ids[id.substr(0, 8)] = id;
        std::map<std::string, std::string> in_main;  // path: "mode id"
        std::istringstream listing(ws.git_dir({"ls-tree", "-r", "refs/heads/main"}));
        for (std::string line; std::getline(listing, line);) {
            const auto tab = line.find('\t');
            in_main[line.substr(tab + 1)] = line.substr(0, 6) + " " + line.substr(line.rfind(' ', tab) + 1, 40);
        }
        std::string input;
        for (std::size_t i = 0; i + 1 < rows.size(); ++i) input += full_ids[rows[i].id] + " " + base + "\n";
        auto diff = process::run(process::Options{.argv = {"git", "--git-dir", ws.gitdir().string(), "diff-tree", "-r",
                                                           "--stdin"},
                                                  .stdin_mode = process::Stdio::pipe},
                                 std::nullopt, input);
        EXPECT_TRUE(diff.ok() && diff->status.success());
        std::set<std::string> unlike_main;
        std::istringstream out(diff.ok() ? diff->out : "");
        std::string row;
        for (std::string line; std::getline(out, line);) {
            if (line.empty()) continue;
            if (line[0] != ':') {
                row = line.substr(0, 40);
                continue;
            }
            // ":<old mode> <new mode> <old id> <new id> <status>\t<path>"
            const std::string path = line.substr(line.find('\t') + 1);
            const std::string new_mode = line.substr(8, 6);
            const std::string new_id = line.substr(56, 40);
            const std::string entry = line[97] == 'D' ? "" : new_mode + " " + new_id;
            const auto held = in_main.find(path);
            if (entry != (held == in_main.end() ? "" : held->second)) unlike_main.insert(row);
        }
        std::vector<bool> flags;
        bool saved = false;
        for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
            saved = saved || !unlike_main.count(full_ids[rows[i].id]);
            flags.push_back(saved);
        }
        flags.push_back(true);
        return flags;
    }

    // Every row's saved flag as real git judges it (the "Session created" row last, always saved):
    // `git diff-tree -r --stdin` is given each row against `main` and names the rows that differ.
    std::vector<bool> flags_by_git(const std::vector<checkpoint::Checkpoint>& rows) const {
        std::map<std::string, std::string> full_ids;
        std::istringstream line_ids(ws.git_dir({"rev-list", "--first-parent", branch}));
        for (std::string id; std::getline(line_ids, id);) full_ids[id.substr(0, 8)] = id;
        const std::string main = ws.git_dir({"rev-parse", "refs/heads/main"});
        std::string input;
        for (std::size_t i = 0; i + 1 < rows.size(); ++i) input += full_ids[rows[i].id] + " " + main + "\n";
        auto diff = process::run(process::Options{.argv = {"git", "--git-dir", ws.gitdir().string(), "diff-tree", "-r",
                                                           "--stdin"},
                                                  .stdin_mode = process::Stdio::pipe},
                                 std::nullopt, input);
        EXPECT_TRUE(diff.ok() && diff->status.success());
        std::set<std::string> differing;
        std::istringstream out(diff.ok() ? diff->out : "");
        for (std::string line; std::getline(out, line);)
            if (!line.empty() && line[0] != ':') differing.insert(line.substr(0, 40));
        std::vector<bool> flags;
        bool saved = false;
        for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
            saved = saved || !differing.count(full_ids[rows[i].id]);
            flags.push_back(saved);
        }
        flags.push_back(true);
        return flags;
    }
};

// The objects of the packs in `packs` that `take` chooses (all when none is given) made loose in the
// store at `into`: each pack moved aside into `aside` and its index removed, then unpacked by git.
bool unpack(const fs::path& packs, const fs::path& into, const fs::path& aside,
            const std::function<bool(const fs::path&)>& take = {}) {
    std::vector<fs::path> chosen;
    for (const auto& entry : fs::directory_iterator(packs))
        if (entry.path().extension() == ".pack" && (!take || take(entry.path()))) chosen.push_back(entry.path());
    for (const fs::path& pack : chosen) {
        const fs::path moved = aside / pack.filename();
        fs::rename(pack, moved);
        fs::remove(fs::path(pack).replace_extension(".idx"));
        auto run = process::run(process::Options{
            .argv = {"sh", "-c", "git --git-dir \"$0\" unpack-objects -q < \"$1\"", into.string(), moved.string()}});
        if (!run.ok() || !run->status.success()) return false;
    }
    return true;
}

// A change to one of `main`'s files, or a new file, by turn.
std::string ordinary_change(int i) {
    return LongSession::file("d" + std::to_string(i % 3) + "/e/f" + std::to_string(i % 9) + ".txt",
                             "turn " + std::to_string(i) + "\n");
}

// `main`'s content again, by the same tree.
std::string back_to_main() {
    std::string out = "deleteall\n";
    for (int i = 0; i < 6; ++i)
        out += LongSession::file("d" + std::to_string(i % 3) + "/e/f" + std::to_string(i) + ".txt",
                                 "base " + std::to_string(i) + "\n");
    return out;
}

// 60 checkpoints, one back at `main`'s content, and more up to `rows` in all, imported.
void grow_past_a_row_back_at_main(LongSession& s, int rows = 200) {
    for (int i = 0; i < 60; ++i) s.checkpoint(ordinary_change(i));
    s.checkpoint(back_to_main(), "Back");
    for (int i = 60; i < rows; ++i) s.checkpoint(ordinary_change(i));
    s.import();
}

struct HistoryCase {
    const char* name;
    // Grows the session, oldest commit first; `main` may be moved after.
    std::function<void(LongSession&)> grow;
};

const std::vector<HistoryCase>& history_cases() {
    static const std::vector<HistoryCase> cases = {
        {"every row changes a file",
         [](LongSession& s) {
             for (int i = 0; i < 150; ++i) s.checkpoint(ordinary_change(i));
         }},
        {"a row back at main's content, newer rows changing it again",
         [](LongSession& s) {
             for (int i = 0; i < 60; ++i) s.checkpoint(ordinary_change(i));
             s.checkpoint(back_to_main(), "Back");
             for (int i = 60; i < 160; ++i) s.checkpoint(ordinary_change(i));
         }},
        {"a row with main's files and an empty folder",
         [](LongSession& s) {
             for (int i = 0; i < 50; ++i) s.checkpoint(ordinary_change(i));
             s.checkpoint(back_to_main(), "Back");
             s.checkpoint_with_mains_files_and_an_empty_folder();
             for (int i = 50; i < 150; ++i) s.checkpoint(ordinary_change(i));
         }},
        {"type, mode and submodule changes, odd names, empty checkpoints",
         [](LongSession& s) {
             for (int i = 0; i < 150; ++i) {
                 switch (i % 10) {
                     case 0: s.checkpoint("D d0/e/f0.txt\n" + LongSession::file("d0/e/f0.txt", "to", "120000")); break;
                     case 1: s.checkpoint(LongSession::file("d0/e/f0.txt", "back\n")); break;
                     case 2: s.checkpoint(LongSession::file("d1/e/f1.txt", "base 1\n", "100755")); break;
                     case 3: s.checkpoint("M 160000 " + std::string(40, 'a' + i % 6) + " d2/sub\n"); break;
                     case 4: s.checkpoint("D d2/sub\n"); break;
                     case 5: s.checkpoint(""); break;  // nothing changed: the neighbour's tree
                     case 6: s.checkpoint(LongSession::file("\"odd\\377\\001name.txt\"", std::to_string(i) + "\n")); break;
                     case 7: s.checkpoint("D d1/e/f4.txt\n" + LongSession::file("d1/e/f4.txt/inner.txt", "folder now\n")); break;
                     case 8: s.checkpoint("D d1/e/f4.txt\n" + LongSession::file("d1/e/f4.txt", "base 4\n")); break;
                     default: s.checkpoint(LongSession::file("d1/e/f1.txt", "base 1\n")); break;
                 }
             }
             s.checkpoint(back_to_main(), "Back");
             for (int i = 0; i < 20; ++i) s.checkpoint(ordinary_change(i));
         }},
        {"housekeeping commits and merges on the line",
         [](LongSession& s) {
             for (int i = 0; i < 150; ++i) {
                 if (i % 17 == 3) {
                     s.checkpoint(ordinary_change(i), "Sync folder state");
                 } else if (i % 23 == 5) {
                     s.checkpoint(ordinary_change(i), "Updated from Published Workspace", s.base);
                 } else if (i == 100) {
                     s.checkpoint(back_to_main(), "Back");
                 } else {
                     s.checkpoint(ordinary_change(i));
                 }
             }
         }},
        {"main on the line, below many rows",
         [](LongSession& s) {
             for (int i = 0; i < 30; ++i) s.checkpoint(ordinary_change(i));
             s.import();
             history_rows::set_main(s.ws, s.ws.git_dir({"rev-parse", s.branch}));
             for (int i = 30; i < 150; ++i) s.checkpoint(ordinary_change(i));
         }},
    };
    return cases;
}

TEST(HistoryLongSessions, EveryRowIsSavedExactlyWhenGitFindsItsContentInMain) {
    for (const HistoryCase& c : history_cases()) {
        SCOPED_TRACE(c.name);
        checkpoint::forget_history_memory();
        LongSession s;
        c.grow(s);
        s.import();
        const auto rows = must_list(s.ws, s.worktree, s.base);
        ASSERT_GT(rows.size(), 100u);
        EXPECT_EQ(saved_flags(rows), s.flags_by_git(rows));
        // Listed again, every judgement remembered: the same answers.
        EXPECT_EQ(saved_flags(must_list(s.ws, s.worktree, s.base)), saved_flags(rows));
    }
}

// `main` moved on from the fork point with a change of its own: the rows are judged against the
// fork point, the merge base, and each is saved exactly when every file it changed since then is as
// `main` holds it.
TEST(HistoryLongSessions, WithMainMovedOnEveryRowIsSavedExactlyWhenItsChangesAreInMain) {
    const std::vector<std::pair<const char*, std::function<void(LongSession&)>>> cases = {
        {"a row whose one change main made too",
         [](LongSession& s) {
             for (int i = 0; i < 40; ++i) s.checkpoint(ordinary_change(i));
             s.checkpoint(back_to_main(), "Back");
             s.checkpoint(LongSession::file("d0/e/f0.txt", "main's edit\n"), "Like main");
             for (int i = 40; i < 140; ++i) s.checkpoint(ordinary_change(i));
         }},
        {"no row like main",
         [](LongSession& s) {
             for (int i = 0; i < 140; ++i) s.checkpoint(ordinary_change(i));
         }},
        {"type, mode and submodule changes, checkpoints that changed nothing, housekeeping",
         [](LongSession& s) {
             s.checkpoint(LongSession::file("d0/e/f0.txt", "main's edit\n"), "Like main");
             for (int i = 0; i < 140; ++i) {
                 switch (i % 6) {
                     case 0: s.checkpoint("D d1/e/f1.txt\n" + LongSession::file("d1/e/f1.txt", "to", "120000")); break;
                     case 1: s.checkpoint(LongSession::file("d1/e/f1.txt", "base 1\n", "100755")); break;
                     case 2: s.checkpoint("M 160000 " + std::string(40, 'b') + " d2/sub\n"); break;
                     case 3: s.checkpoint(""); break;
                     case 4: s.checkpoint("D d2/sub\n", "Sync folder state"); break;
                     default: s.checkpoint(LongSession::file("d1/e/f1.txt", "base 1\n")); break;
                 }
             }
         }},
    };
    for (const auto& [name, grow] : cases) {
        SCOPED_TRACE(name);
        checkpoint::forget_history_memory();
        LongSession s;
        s.stream = s.commit_header("refs/heads/main", "Folder moved on", "refs/heads/main^0") +
                   LongSession::file("d0/e/f0.txt", "main's edit\n") + LongSession::file("main-only.txt", "m\n") + "\n";
        grow(s);
        s.import();
        const auto rows = must_list(s.ws, s.worktree, s.base);
        ASSERT_GT(rows.size(), 100u);
        EXPECT_EQ(saved_flags(rows), s.flags_by_git_from_fork(rows));
        EXPECT_EQ(saved_flags(must_list(s.ws, s.worktree, s.base)), saved_flags(rows));
    }
}

// `main` renamed a file since the fork point. An old row that renamed it the same way holds
// `main`'s content; one that only deleted it does not, since the file lives on in `main` under its
// new name; many newer rows change another file.
TEST(HistoryLongSessions, AFileMainRenamedIsComparedUnderItsNewNameInALongSession) {
    for (const bool renamed_too : {true, false}) {
        SCOPED_TRACE(renamed_too ? "renamed the same way" : "only deleted");
        checkpoint::forget_history_memory();
        LongSession s;
        s.stream = s.commit_header("refs/heads/main", "Folder renamed a file", "refs/heads/main^0") +
                   "D d0/e/f0.txt\n" + LongSession::file("moved/f0.txt", "base 0\n") + "\n";
        s.checkpoint("D d0/e/f0.txt\n" + (renamed_too ? LongSession::file("moved/f0.txt", "base 0\n") : std::string()),
                     "Rename");
        for (int i = 0; i < 120; ++i) s.checkpoint(LongSession::file("z.txt", "turn " + std::to_string(i) + "\n"));
        s.import();
        const auto rows = must_list(s.ws, s.worktree, s.base);
        ASSERT_EQ(rows.size(), 122u);
        std::vector<bool> expected(rows.size(), false);
        expected[rows.size() - 2] = renamed_too;  // the "Rename" row
        expected.back() = true;
        EXPECT_EQ(saved_flags(rows), expected);
    }
}

// The loose file of object `id` in `gitdir`.
fs::path loose_file_of(const fs::path& gitdir, const std::string& id) {
    return gitdir / "objects" / id.substr(0, 2) / id.substr(2);
}

// How many times the listing warned that it could not tell which rows `main` holds.
int cannot_tell_warnings(const testing_support::LogCapture& log) {
    int warnings = 0;
    for (const auto& line : log.lines())
        if (line.message.rfind("Couldn't tell which History rows the workspace holds: ", 0) == 0) ++warnings;
    return warnings;
}

// A row whose tree is gone from the store: it and every older row are unsaved, the newer rows are
// judged as ever, and the listing itself succeeds with one warning.
TEST(HistoryLongSessions, ARowWhoseTreeCannotBeReadLeavesItAndOlderRowsUnsaved) {
    checkpoint::forget_history_memory();
    LongSession s;
    for (int i = 0; i < 60; ++i) s.checkpoint(ordinary_change(i));
    s.checkpoint(back_to_main(), "Back");
    for (int i = 60; i < 160; ++i) s.checkpoint(ordinary_change(i));
    s.import();
    // Loose objects, so that one tree can be taken away.
    ASSERT_TRUE(unpack(s.ws.gitdir() / "objects" / "pack", s.ws.gitdir(), s.ws.root()));
    const std::string lost_row = s.ws.git_dir({"rev-parse", s.branch + "~40"});
    const std::string lost_tree = s.ws.git_dir({"rev-parse", lost_row + "^{tree}"});
    const fs::path lost_file = loose_file_of(s.ws.gitdir(), lost_tree);
    const fs::path kept_file = s.ws.root() / "lost-tree";
    fs::rename(lost_file, kept_file);

    testing_support::LogCapture log;
    const auto rows = must_list(s.ws, s.worktree, s.base);
    ASSERT_EQ(rows.size(), 162u);
    std::vector<bool> expected(rows.size(), false);
    expected.back() = true;  // "Session created"
    EXPECT_EQ(saved_flags(rows), expected);
    EXPECT_EQ(cannot_tell_warnings(log), 1);

    // With the tree back, the rows follow git again.
    fs::rename(kept_file, lost_file);
    const auto again = must_list(s.ws, s.worktree, s.base);
    EXPECT_EQ(saved_flags(again), s.flags_by_git(again));
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

std::vector<std::string> row_ids(const std::vector<checkpoint::Checkpoint>& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    return ids;
}

// A folder that only one row holds is gone from the store, and the row already differs from
// `main` at a file that comes before that folder: the row cannot be told from `main` in full, so
// it and every older row (the one back at `main`'s content among them) are unsaved, with one
// warning, however early the first differing file settles that the row is not `main`'s.
TEST(HistoryLongSessions, AFolderLostAfterTheFirstFileThatDiffersLeavesItsRowAndOlderRowsUnsaved) {
    struct Case {
        const char* name;
        std::string folder;  // the lost folder, only the one row holds it
    };
    const std::vector<Case> cases = {
        {"a folder at the top, after the folders that differ", "zz"},
        {"a folder deep in a folder that differs", "d2/e/zz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        checkpoint::forget_history_memory();
        LongSession s;
        for (int i = 0; i < 60; ++i) s.checkpoint(ordinary_change(i));
        s.checkpoint(back_to_main(), "Back");
        for (int i = 60; i < 120; ++i) s.checkpoint(ordinary_change(i));
        s.checkpoint(LongSession::file(c.folder + "/lost.txt", "only here\n"), "Lost folder");
        s.checkpoint("D " + c.folder + "\n");
        for (int i = 120; i < 160; ++i) s.checkpoint(ordinary_change(i));
        s.import();
        const auto whole = must_list(s.ws, s.worktree, s.base);
        const std::vector<bool> by_git = s.flags_by_git(whole);
        std::size_t lost_at = 0;
        while (lost_at < whole.size() && whole[lost_at].message != "Lost folder") ++lost_at;
        ASSERT_LT(lost_at, whole.size());
        ASSERT_FALSE(by_git[lost_at]);
        ASSERT_TRUE(by_git[whole.size() - 2]);  // from the row back at `main`'s content down
        ASSERT_TRUE(unpack(s.ws.gitdir() / "objects" / "pack", s.ws.gitdir(), s.ws.root()));
        const std::string lost_tree = s.ws.git_dir({"rev-parse", s.branch + "~" + std::to_string(lost_at) + ":" + c.folder});
        const fs::path lost_file = loose_file_of(s.ws.gitdir(), lost_tree);
        const fs::path kept_file = s.ws.root() / "lost-folder";
        fs::rename(lost_file, kept_file);

        checkpoint::forget_history_memory();
        testing_support::LogCapture log;
        const auto rows = must_list(s.ws, s.worktree, s.base);
        ASSERT_EQ(row_ids(rows), row_ids(whole));
        std::vector<bool> expected = by_git;
        for (std::size_t i = lost_at; i + 1 < expected.size(); ++i) expected[i] = false;
        EXPECT_EQ(saved_flags(rows), expected);
        EXPECT_EQ(cannot_tell_warnings(log), 1);

        // With the folder back, the rows follow git again.
        fs::rename(kept_file, lost_file);
        checkpoint::forget_history_memory();
        EXPECT_EQ(saved_flags(must_list(s.ws, s.worktree, s.base)), by_git);
    }
}

// Each row's id and the message it shows (its name, when it has one).
std::vector<std::string> ids_and_messages(const std::vector<checkpoint::Checkpoint>& rows) {
    std::vector<std::string> shown;
    for (const auto& row : rows) shown.push_back(row.id + " " + row.message);
    return shown;
}

// Gives the row three below the tip a name of its own, so that a listing reads the names file.
void name_a_row(const LongSession& s) {
    const std::string row = s.ws.git_dir({"rev-parse", "--short=8", s.branch + "~3"});
    ASSERT_TRUE(checkpoint::rename_checkpoint(s.ws.gitdir(), row, "Named by hand").ok());
}

// A first listing of `s` (from `fork`, the session's base unless given) with `left` descriptors to
// spare gives the rows, messages and saved flags of `plenty`, or fails with the system's text for
// the shortage.
void expect_as_with_plenty(const LongSession& s, std::size_t left, const std::vector<checkpoint::Checkpoint>& plenty,
                           const std::optional<std::optional<std::string>>& fork = std::nullopt) {
    SCOPED_TRACE("descriptors left: " + std::to_string(left));
    checkpoint::forget_history_memory();
    checkpoint::settle_index_helper();
    std::optional<tolvane::Result<std::vector<checkpoint::Checkpoint>>> listed;
    {
        testing_support::FewDescriptors shortage(left);
        ASSERT_TRUE(shortage.ok());
        listed.emplace(checkpoint::list_checkpoints(s.ws.gitdir(), s.worktree.string(), fork ? *fork : s.base));
        checkpoint::settle_index_helper();
    }
    if (!listed->ok()) {
        EXPECT_TRUE(testing_support::names_the_shortage(listed->error())) << listed->error();
        return;
    }
    EXPECT_EQ(ids_and_messages(**listed), ids_and_messages(plenty));
    EXPECT_EQ(saved_flags(**listed), saved_flags(plenty));
}

// The helpers read the packs through packs of their own, and the listing's handles are freed on
// another thread after it: with any number of descriptors left a listing gives the rows it gives
// with plenty, or fails with a text; and once the freeing thread is done, no descriptor of a
// listing is left open.
TEST(HistoryLongSessions, AListingWithFewDescriptorsLeftAnswersAsWithPlentyAndLeavesNoneOpen) {
    LongSession s;
    grow_past_a_row_back_at_main(s);
    name_a_row(s);
    checkpoint::settle_index_helper();
    const std::size_t before = open_descriptors();
    checkpoint::forget_history_memory();
    const auto plenty = must_list(s.ws, s.worktree, s.base);
    ASSERT_EQ(plenty.size(), 202u);
    ASSERT_EQ(plenty[3].message, "Named by hand");
    ASSERT_EQ(saved_flags(plenty), s.flags_by_git(plenty));

    for (int round = 0; round < 3; ++round) {
        checkpoint::forget_history_memory();
        EXPECT_EQ(saved_flags(must_list(s.ws, s.worktree, s.base)), saved_flags(plenty));
    }
    checkpoint::settle_index_helper();
    EXPECT_EQ(open_descriptors(), before);

    for (const std::size_t left : {0, 1, 2, 3, 4, 5, 6, 8, 12, 16}) expect_as_with_plenty(s, left, plenty);
}

}  // namespace

namespace {

// The descriptors this process holds on files in `folder` (a pack folder: its packs and indexes).
std::size_t descriptors_into(const fs::path& folder) {
    const std::string prefix = fs::canonical(folder).string() + "/";
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code failed;
        const fs::path target = fs::read_symlink(entry.path(), failed);
        if (!failed && target.string().rfind(prefix, 0) == 0) ++count;
    }
    return count;
}

// The index helper thread held in libgit2's opening of an index file, for as long as the test
// likes: the file is under a write lease (the kernel holds every other open of it until the lease
// is let go, or for the system's break time, 45 seconds by default), as a FIFO swapped in for the
// file between the helper's look at it and libgit2's open would hold it for good. The lease's
// break, begun by that open, tells that the helper is held.
class StuckIndexHelper {
public:
    explicit StuckIndexHelper(const fs::path& folder) {
        fs::create_directories(folder);
        const fs::path file = folder / "index";
        git_index* raw = nullptr;
        if (git_index_open(&raw, file.c_str()) != 0) return;
        const libgit::Index index(raw);
        if (git_index_write(raw) != 0) return;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGIO, &ignore, &saved_);
        lease_ = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        if (lease_ < 0 || ::fcntl(lease_, F_SETLEASE, F_WRLCK) != 0) return;
        checkpoint::parse_index_ahead(index.get());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stuck_ && std::chrono::steady_clock::now() < until) {
            stuck_ = ::fcntl(lease_, F_GETLEASE) != F_WRLCK;
            if (!stuck_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~StuckIndexHelper() {
        release();
        ::sigaction(SIGIO, &saved_, nullptr);
    }
    StuckIndexHelper(const StuckIndexHelper&) = delete;
    StuckIndexHelper& operator=(const StuckIndexHelper&) = delete;

    bool stuck() const { return stuck_; }
    // The lease let go: libgit2's open returns, the helper goes on.
    void release() {
        if (lease_ >= 0) ::close(lease_);
        lease_ = -1;
    }

private:
    struct sigaction saved_ {};
    int lease_ = -1;
    bool stuck_ = false;
};

}  // namespace

// A listing's handles are left to the index helper thread to free; while that thread is held (by
// libgit2 reading a FIFO that was an index file a moment before, for as long as the FIFO does not
// end), no handle of a listing waits for it: once the listing is done, none of its store's packs is
// held open (a pack a repack removed would keep its disk space, and the descriptors would run out).
TEST(HistoryLongSessions, AListingLeavesNoPackOpenWhileTheIndexHelperIsHeld) {
    LongSession s;
    for (int i = 0; i < 200; ++i) s.checkpoint(ordinary_change(i));
    s.import();
    const fs::path packs = s.ws.gitdir() / "objects" / "pack";
    checkpoint::settle_index_helper();
    checkpoint::forget_history_memory();
    const auto plenty = must_list(s.ws, s.worktree, s.base);
    ASSERT_EQ(plenty.size(), 201u);
    checkpoint::settle_index_helper();
    ASSERT_EQ(descriptors_into(packs), 0u);

    StuckIndexHelper held(s.ws.root() / "held-index");
    ASSERT_TRUE(held.stuck());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("listing " + std::to_string(round));
        checkpoint::forget_history_memory();
        const auto rows = must_list(s.ws, s.worktree, s.base);
        EXPECT_EQ(saved_flags(rows), saved_flags(plenty));
        EXPECT_EQ(descriptors_into(packs), 0u);
        // A repack between listings: the next listing reads the new pack; the old one is gone.
        s.ws.git_dir({"repack", "-a", "-d", "-q"});
    }
    held.release();
    checkpoint::settle_index_helper();
    EXPECT_EQ(descriptors_into(packs), 0u);
}

// The newest checkpoints loose in the store, the older ones packed: the helpers read the packs
// through packs of their own, a descriptor each for as long as they run, and read loose trees
// themselves, while the listing reads loose objects too. With any number of descriptors left, a
// listing gives the rows and saved flags it gives with plenty (or fails with a text): a read of
// its own that failed for want of a descriptor the helpers held is made again once they are gone.
TEST(HistoryLongSessions, AListingOfLooseAndPackedCheckpointsWithFewDescriptorsAnswersAsWithPlenty) {
    LongSession s;
    grow_past_a_row_back_at_main(s);
    const fs::path packs = s.ws.gitdir() / "objects" / "pack";
    std::set<fs::path> packed_before;
    for (const auto& entry : fs::directory_iterator(packs)) packed_before.insert(entry.path());
    for (int i = 200; i < 300; ++i) s.checkpoint(ordinary_change(i));
    s.import();
    // The newest pack's objects made loose.
    ASSERT_TRUE(unpack(packs, s.ws.gitdir(), s.ws.root(), [&](const fs::path& pack) { return !packed_before.count(pack); }));
    name_a_row(s);
    checkpoint::settle_index_helper();
    checkpoint::forget_history_memory();
    const auto plenty = must_list(s.ws, s.worktree, s.base);
    ASSERT_EQ(plenty.size(), 302u);
    ASSERT_EQ(plenty[3].message, "Named by hand");
    ASSERT_EQ(saved_flags(plenty), s.flags_by_git(plenty));
    for (std::size_t left = 0; left <= 16; ++left) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            expect_as_with_plenty(s, left, plenty);
        }
    }
}

namespace {

// A long session of 200 rows with one row back at `main`'s content, packed, and its rows as plenty
// of everything gives them.
struct PackedSession {
    LongSession s;
    std::vector<checkpoint::Checkpoint> plenty;
    PackedSession() {
        grow_past_a_row_back_at_main(s);
        s.ws.git_dir({"repack", "-a", "-d", "-q"});
        checkpoint::forget_history_memory();
        plenty = must_list(s.ws, s.worktree, s.base);
    }
};

}  // namespace

// A child forked just after a listing, while the index helper thread frees the listing's handles
// (its packs among them), lists the same store itself: it neither hangs nor crashes, and gives the
// rows its parent gave.
TEST(HistoryLongSessions, AChildForkedAsAListingsHandlesAreFreedListsAsItsParent) {
    // Many packs, each one the handles' frees let go of under libgit2's lock of all packs.
    LongSession s;
    for (int i = 0; i < 200; ++i) {
        s.checkpoint(ordinary_change(i));
        if (i % 2 == 1) s.import();
    }
    checkpoint::forget_history_memory();
    const auto plenty = must_list(s.ws, s.worktree, s.base);
    ASSERT_EQ(plenty.size(), 201u);
    ASSERT_EQ(saved_flags(plenty), s.flags_by_git(plenty));
    const std::string gitdir = s.ws.gitdir().string();
    const std::string worktree = s.worktree.string();
    int hung = 0, wrong = 0;
    for (int round = 0; round < 160; ++round) {
        checkpoint::forget_history_memory();
        auto rows = checkpoint::list_checkpoints(gitdir, worktree, s.base);
        ASSERT_TRUE(rows.ok());
        // At a different moment of the frees each round.
        const auto fork_at = std::chrono::steady_clock::now() + std::chrono::microseconds((round % 40) * 5);
        while (std::chrono::steady_clock::now() < fork_at) {
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(30);
            auto again = checkpoint::list_checkpoints(gitdir, worktree, s.base);
            const bool same = again.ok() && row_ids(*again) == row_ids(plenty) && saved_flags(*again) == saved_flags(plenty);
            // Half the children exit at once, as a process does with the listing's frees still
            // queued: the helper's end at exit waits for them; the others leave by `_exit`.
            if (round % 2 == 0) std::exit(same ? 0 : 1);
            ::_exit(same ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (WIFSIGNALED(status)) ++hung;
        else if (WEXITSTATUS(status) != 0) ++wrong;
    }
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(wrong, 0);
    checkpoint::settle_index_helper();
}

// Another process keeps the store tidy while listings run one after another: every listing gives
// the rows and saved flags of a listing of the untouched store, or fails with a text.
TEST(HistoryLongSessions, ListingsWhileAnotherProcessRepacksAndPrunesAnswerAsOnAStillStore) {
    const std::vector<std::pair<const char*, std::vector<std::string>>> upkeeps = {
        {"gc --prune=now", {"gc", "--prune=now", "-q"}},
        {"repack -a -d", {"repack", "-a", "-d", "-q"}},
        {"repack -a -d -f", {"repack", "-a", "-d", "-f", "-q"}},
        {"prune", {"prune"}},
    };
    PackedSession p;
    ASSERT_EQ(p.plenty.size(), 202u);
    // Some objects loose too, for prune and gc to pack or drop.
    for (int i = 200; i < 260; ++i) p.s.checkpoint(ordinary_change(i));
    p.s.import();
    checkpoint::forget_history_memory();
    const auto plenty = must_list(p.s.ws, p.s.worktree, p.s.base);
    ASSERT_EQ(plenty.size(), 262u);
    ASSERT_EQ(saved_flags(plenty), p.s.flags_by_git(plenty));
    for (const auto& [name, args] : upkeeps) {
        SCOPED_TRACE(name);
        std::atomic<bool> done{false};
        std::thread upkeep([&, args = args] {
            std::vector<std::string> argv = {"git", "--git-dir", p.s.ws.gitdir().string()};
            argv.insert(argv.end(), args.begin(), args.end());
            for (int i = 0; i < 6; ++i) (void)process::run(process::Options{.argv = argv});
            done = true;
        });
        int listings = 0, failed = 0;
        while (!done || listings < 3) {
            checkpoint::forget_history_memory();
            auto rows = checkpoint::list_checkpoints(p.s.ws.gitdir(), p.s.worktree.string(), p.s.base);
            ++listings;
            if (!rows.ok()) {
                ++failed;
                EXPECT_FALSE(rows.error().empty());
                continue;
            }
            EXPECT_EQ(row_ids(*rows), row_ids(plenty));
            EXPECT_EQ(saved_flags(*rows), saved_flags(plenty));
        }
        upkeep.join();
        EXPECT_LT(failed, listings);
        checkpoint::settle_index_helper();
    }
}

// Two first listings of `s` through the store at `gitdir`: `rows` rows each, saved as git judges.
void expect_first_listings_as_git_judges(const LongSession& s, const fs::path& gitdir, std::size_t rows) {
    for (int round = 0; round < 2; ++round) {
        checkpoint::forget_history_memory();
        auto listed = checkpoint::list_checkpoints(gitdir, s.worktree.string(), s.base);
        ASSERT_TRUE(listed.ok()) << listed.error();
        ASSERT_EQ(listed->size(), rows);
        EXPECT_EQ(saved_flags(*listed), s.flags_by_git(*listed));
    }
}

// A new store that the session's store names as its alternate.
fs::path alternate_store(const LongSession& s) {
    const fs::path other = s.ws.root() / "other store";
    must_git({"init", "-q", "--bare", other.string()});
    fs::create_directories(s.ws.gitdir() / "objects" / "info");
    std::ofstream(s.ws.gitdir() / "objects" / "info" / "alternates") << (other / "objects").string() << "\n";
    return other;
}

// Stores laid out as users and tools leave them: the session's objects in an alternate store, the
// objects or pack folder a link to a folder elsewhere, the repository reached by a path with spaces,
// odd bytes or a trailing slash. Each lists as git judges it.
TEST(HistoryLongSessions, StoresLaidOutOddlyListAsGitJudges) {
    const std::vector<std::pair<const char*, std::function<fs::path(LongSession&)>>> layouts = {
        {"the session's packs in an alternate store",
         [](LongSession& s) {
             const fs::path other = alternate_store(s);
             const fs::path packs = s.ws.gitdir() / "objects" / "pack";
             for (const auto& entry : fs::directory_iterator(packs))
                 fs::rename(entry.path(), other / "objects" / "pack" / entry.path().filename());
             return s.ws.gitdir();
         }},
        {"the session's objects loose in an alternate store",
         [](LongSession& s) {
             EXPECT_TRUE(unpack(s.ws.gitdir() / "objects" / "pack", alternate_store(s), s.ws.root()));
             return s.ws.gitdir();
         }},
        {"the objects folder a link",
         [](LongSession& s) {
             const fs::path moved = s.ws.root() / "objects elsewhere";
             fs::rename(s.ws.gitdir() / "objects", moved);
             fs::create_directory_symlink(moved, s.ws.gitdir() / "objects");
             return s.ws.gitdir();
         }},
        {"the pack folder a link",
         [](LongSession& s) {
             const fs::path moved = s.ws.root() / "packs elsewhere";
             fs::rename(s.ws.gitdir() / "objects" / "pack", moved);
             fs::create_directory_symlink(moved, s.ws.gitdir() / "objects" / "pack");
             return s.ws.gitdir();
         }},
        {"a path with spaces and odd bytes",
         [](LongSession& s) {
             const fs::path odd = s.ws.root() / "a store \x01\xff .git";
             fs::create_directory_symlink(s.ws.gitdir(), odd);
             return odd;
         }},
        {"a trailing slash", [](LongSession& s) { return fs::path(s.ws.gitdir().string() + "/"); }},
        {"a path through ./ and ..",
         [](LongSession& s) { return s.ws.gitdir().parent_path() / "." / ".." / s.ws.gitdir().parent_path().filename() / s.ws.gitdir().filename() / "."; }},
    };
    for (const auto& [name, lay_out] : layouts) {
        SCOPED_TRACE(name);
        LongSession s;
        grow_past_a_row_back_at_main(s);
        s.ws.git_dir({"repack", "-a", "-d", "-q"});
        const fs::path gitdir = lay_out(s);
        expect_first_listings_as_git_judges(s, gitdir, 202);
        checkpoint::settle_index_helper();
    }
}

// Listings at once on several threads, of one store and of several: each gives its store's rows.
TEST(HistoryLongSessions, ManyListingsAtOnceEachAnswerAsAlone) {
    std::vector<std::unique_ptr<PackedSession>> stores;
    for (int i = 0; i < 3; ++i) {
        stores.push_back(std::make_unique<PackedSession>());
        ASSERT_EQ(stores.back()->plenty.size(), 202u);
        ASSERT_EQ(saved_flags(stores.back()->plenty), stores.back()->s.flags_by_git(stores.back()->plenty));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> listers;
    for (int t = 0; t < 8; ++t) {
        listers.emplace_back([&, t] {
            for (int round = 0; round < 6; ++round) {
                PackedSession& p = *stores[t < 4 ? 0 : static_cast<std::size_t>(t % 3)];
                if (round % 2 == 0) checkpoint::forget_history_memory();
                auto rows = checkpoint::list_checkpoints(p.s.ws.gitdir(), p.s.worktree.string(), p.s.base);
                if (!rows.ok() || row_ids(*rows) != row_ids(p.plenty) || saved_flags(*rows) != saved_flags(p.plenty)) ++wrong;
            }
        });
    }
    for (auto& t : listers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    checkpoint::settle_index_helper();
}

// One tree's compressed bytes in the pack are damaged: the helpers, reading through packs of their
// own, give way, and the listing answers as libgit2 lets it: that row and every older row unsaved,
// the newer rows as git judges them, one warning.
TEST(HistoryLongSessions, ADamagedTreeInAPackLeavesItsRowAndOlderOnesUnsavedWithOneWarning) {
    PackedSession p;
    LongSession& s = p.s;
    ASSERT_EQ(p.plenty.size(), 202u);
    const std::string lost_row = s.ws.git_dir({"rev-parse", s.branch + "~40"});
    const std::string lost_tree = s.ws.git_dir({"rev-parse", lost_row + "^{tree}"});
    fs::path pack;
    for (const auto& entry : fs::directory_iterator(s.ws.gitdir() / "objects" / "pack"))
        if (entry.path().extension() == ".pack") pack = entry.path();
    ASSERT_FALSE(pack.empty());
    // "<id> <type> <size> <size in pack> <offset> [...]"
    std::istringstream listing(must_git({"verify-pack", "-v", fs::path(pack).replace_extension(".idx").string()}));
    std::uintmax_t offset = 0, in_pack = 0;
    for (std::string line; std::getline(listing, line);) {
        if (line.rfind(lost_tree, 0) != 0) continue;
        std::istringstream fields(line);
        std::string id, type, size;
        fields >> id >> type >> size >> in_pack >> offset;
    }
    ASSERT_GT(in_pack, 8u);
    fs::permissions(pack, fs::perms::owner_write, fs::perm_options::add);
    const auto flip = [&] {
        std::fstream bytes(pack, std::ios::in | std::ios::out | std::ios::binary);
        bytes.seekg(static_cast<std::streamoff>(offset + in_pack / 2));
        char c = 0;
        bytes.get(c);
        bytes.seekp(static_cast<std::streamoff>(offset + in_pack / 2));
        bytes.put(static_cast<char>(c ^ 0x5a));
    };
    flip();
    std::vector<bool> expected = saved_flags(p.plenty);
    for (std::size_t i = 40; i + 1 < expected.size(); ++i) expected[i] = false;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("listing " + std::to_string(round));
        checkpoint::forget_history_memory();
        testing_support::LogCapture log;
        const auto rows = must_list(s.ws, s.worktree, s.base);
        ASSERT_EQ(rows.size(), 202u);
        EXPECT_EQ(row_ids(rows), row_ids(p.plenty));
        EXPECT_EQ(saved_flags(rows), expected);
        EXPECT_EQ(cannot_tell_warnings(log), 1);
    }
    checkpoint::settle_index_helper();
    flip();  // whole again
    checkpoint::forget_history_memory();
    EXPECT_EQ(saved_flags(must_list(s.ws, s.worktree, s.base)), saved_flags(p.plenty));
}

// A file that is no pack put in the pack folder with a matching index before a listing begins (a
// huge sparse file, a FIFO): the listing neither hangs nor answers otherwise than libgit2 lets it.
TEST(HistoryLongSessions, ASparseFileOrFifoPosingAsAPackLeavesTheListingAsLibgit2Answers) {
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a huge sparse file");
        PackedSession p;
        ASSERT_EQ(p.plenty.size(), 202u);
        const fs::path folder = p.s.ws.gitdir() / "objects" / "pack";
        fs::path idx;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().extension() == ".idx") idx = entry.path();
        ASSERT_FALSE(idx.empty());
        const fs::path posing = folder / "pack-0000000000000000000000000000000000000000.pack";
        fs::copy_file(idx, fs::path(posing).replace_extension(".idx"));
        if (fifo) {
            ASSERT_EQ(::mkfifo(posing.c_str(), 0644), 0);
        } else {
            checkpoint_fixture::sparse_file(posing, std::uintmax_t{1} << 40);
        }
        std::atomic<bool> finished{false};
        std::optional<tolvane::Result<std::vector<checkpoint::Checkpoint>>> listed;
        std::thread lister([&] {
            checkpoint::forget_history_memory();
            listed.emplace(checkpoint::list_checkpoints(p.s.ws.gitdir(), p.s.worktree.string(), p.s.base));
            finished = true;
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!finished && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!finished) {
            // Let a FIFO's open return, so the thread can be joined.
            const int writer = ::open(posing.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        lister.join();
        EXPECT_TRUE(finished.load());
        ASSERT_TRUE(listed.has_value());
        // libgit2 finds every object in the real pack first: the posing one is never read.
        ASSERT_TRUE(listed->ok()) << listed->error();
        EXPECT_EQ(row_ids(**listed), row_ids(p.plenty));
        EXPECT_EQ(saved_flags(**listed), saved_flags(p.plenty));
        checkpoint::settle_index_helper();
        fs::remove(posing);
        fs::remove(fs::path(posing).replace_extension(".idx"));
    }
}

namespace {

// A change to a file that lies `depth` folders deep (the folders named by turn), or a new one.
std::string deep_change(int i, int depth) {
    std::string path;
    for (int level = 0; level < depth; ++level) path += "l" + std::to_string(level % 7) + "/";
    return LongSession::file(path + "f" + std::to_string(i % 5) + ".txt", "deep turn " + std::to_string(i) + "\n");
}

// The files in `folder` and below it whose names hold `part`, as paths below it.
std::vector<std::string> names_holding(const fs::path& folder, const std::string& part) {
    std::vector<std::string> found;
    std::error_code failed;
    for (auto entry = fs::recursive_directory_iterator(folder, failed); !failed && entry != fs::recursive_directory_iterator();
         entry.increment(failed))
        if (entry->path().filename().string().find(part) != std::string::npos)
            found.push_back(fs::relative(entry->path(), folder).string());
    return found;
}

}  // namespace

// More stores laid out as users leave them, each listed twice (the helpers making the comparisons):
// the repository reached by a path one of whose folders begins with "-" or holds a newline, the
// store copied onto an exFAT stick (a FUSE file system that folds case: the helpers' packs named
// through "./" there), and a session whose files lie 120 folders deep. Each lists as git judges it.
TEST(HistoryLongSessions, StoresOnOddPathsFileSystemsAndDepthsListAsGitJudges) {
    struct Layout {
        const char* name;
        int depth;  // of the files the checkpoints change (0: the usual ones)
        std::function<fs::path(LongSession&, std::string& skip)> lay_out;
    };
    std::unique_ptr<testing_support::CaseFoldingFolder> stick;
    const std::vector<Layout> layouts = {
        {"a folder beginning with a dash", 0,
         [](LongSession& s, std::string&) {
             const fs::path odd = s.ws.root() / "-store" / "--git-dir=x";
             fs::create_directories(odd.parent_path());
             fs::create_directory_symlink(s.ws.gitdir(), odd);
             return odd;
         }},
        {"a folder holding a newline", 0,
         [](LongSession& s, std::string&) {
             const fs::path odd = s.ws.root() / "a\nstore" / "b\n.git";
             fs::create_directories(odd.parent_path());
             fs::create_directory_symlink(s.ws.gitdir(), odd);
             return odd;
         }},
        {"the store copied onto exFAT", 0,
         [&stick](LongSession& s, std::string& skip) {
             stick = testing_support::CaseFoldingFolder::mount(s.ws.root(), skip);
             if (!stick) return fs::path();
             const fs::path copy = stick->root() / "Store.git";
             const auto copied = process::run(process::Options{.argv = {"cp", "-r", s.ws.gitdir().string(), copy.string()}});
             EXPECT_TRUE(copied.ok() && copied->status.success()) << (copied.ok() ? copied->err : copied.error());
             return copy;
         }},
        {"files 120 folders deep", 120, [](LongSession& s, std::string&) { return s.ws.gitdir(); }},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        LongSession s;
        const auto change = [&](int i) { return layout.depth ? deep_change(i, layout.depth) : ordinary_change(i); };
        for (int i = 0; i < 60; ++i) s.checkpoint(change(i));
        s.checkpoint(back_to_main(), "Back");
        for (int i = 60; i < 200; ++i) s.checkpoint(change(i));
        s.import();
        s.ws.git_dir({"repack", "-a", "-d", "-q"});
        // Some rows loose too, so the helpers read loose trees as well as their own packs.
        const fs::path packs = s.ws.gitdir() / "objects" / "pack";
        std::set<fs::path> packed_before;
        for (const auto& entry : fs::directory_iterator(packs)) packed_before.insert(entry.path());
        for (int i = 200; i < 240; ++i) s.checkpoint(change(i));
        s.checkpoint(back_to_main(), "Back again");
        for (int i = 240; i < 250; ++i) s.checkpoint(change(i));
        s.import();
        ASSERT_TRUE(unpack(packs, s.ws.gitdir(), s.ws.root(), [&](const fs::path& pack) { return !packed_before.count(pack); }));
        std::string skip;
        const fs::path gitdir = layout.lay_out(s, skip);
        if (gitdir.empty()) {
            std::cerr << "skipped: " << skip << "\n";
            continue;
        }
        expect_first_listings_as_git_judges(s, gitdir, 253);
        checkpoint::settle_index_helper();
        stick.reset();
    }
}

// A listing's process killed (SIGKILL) at any moment of the listing, its helpers mid-read, its
// handles' frees queued: nothing is left behind in the store (no lock, no temporary file, git finds
// it whole), and a checkpoint made after it, and a listing after that, answer as git judges.
TEST(HistoryLongSessions, AListingKilledMidwayLeavesNothingBehindForTheNextCheckpointAndListing) {
    PackedSession p;
    LongSession& s = p.s;
    ASSERT_EQ(p.plenty.size(), 202u);
    for (int i = 200; i < 260; ++i) s.checkpoint(ordinary_change(i));
    s.import();
    checkpoint::forget_history_memory();
    const auto plenty = must_list(s.ws, s.worktree, s.base);
    ASSERT_EQ(plenty.size(), 262u);
    // How long one listing takes here: the kills land across it.
    const auto began = std::chrono::steady_clock::now();
    checkpoint::forget_history_memory();
    (void)must_list(s.ws, s.worktree, s.base);
    const auto one = std::chrono::steady_clock::now() - began;
    checkpoint::settle_index_helper();
    const std::string gitdir = s.ws.gitdir().string(), worktree = s.worktree.string();
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                checkpoint::forget_history_memory();
                (void)checkpoint::list_checkpoints(gitdir, worktree, s.base);
            }
        }
        std::this_thread::sleep_for(one + one * round / 6);
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(names_holding(s.ws.gitdir(), ".lock"), std::vector<std::string>{});
        EXPECT_EQ(names_holding(s.ws.gitdir(), "tmp"), std::vector<std::string>{});
    }
    s.ws.expect_fsck_clean();
    testing_support::write_file(s.worktree / "after-the-kills.txt", "made after\n");
    auto made = checkpoint::create_checkpoint(worktree, s.ws.gitdir(), {}, "After the kills");
    ASSERT_TRUE(made.ok()) << made.error();
    checkpoint::forget_history_memory();
    const auto rows = must_list(s.ws, s.worktree, s.base);
    ASSERT_EQ(rows.size(), 263u);
    EXPECT_EQ(saved_flags(rows), s.flags_by_git(rows));
    EXPECT_EQ(names_holding(s.ws.gitdir(), ".lock"), std::vector<std::string>{});
    checkpoint::settle_index_helper();
}

// A burst of 32 listings at once, of one store of loose and packed checkpoints, while the process
// has few descriptors left: each gives the rows, names and saved flags a listing with plenty gives,
// or fails with the system's text; none hangs; and once they and the freeing thread are done, no
// descriptor of theirs is left open. A read that lacked a descriptor (the names file, `main`, a
// row's tree) once answered the names as none or the rows as unsaved.
TEST(HistoryLongSessions, ABurstOf32ListingsWithFewDescriptorsLeftEachAnswerAsWithPlentyOrFailWithTheSystemsText) {
    PackedSession p;
    LongSession& s = p.s;
    for (int i = 200; i < 260; ++i) s.checkpoint(ordinary_change(i));
    s.import();
    checkpoint::forget_history_memory();
    name_a_row(s);
    const auto plenty = must_list(s.ws, s.worktree, s.base);
    ASSERT_EQ(plenty.size(), 262u);
    ASSERT_EQ(plenty[3].message, "Named by hand");
    ASSERT_EQ(saved_flags(plenty), s.flags_by_git(plenty));
    checkpoint::settle_index_helper();
    const std::size_t before = open_descriptors();
    for (const std::size_t left : {0, 2, 6, 16, 40}) {
        SCOPED_TRACE("descriptors left: " + std::to_string(left));
        std::atomic<int> wrong{0}, failed{0};
        {
            testing_support::FewDescriptors shortage(left);
            ASSERT_TRUE(shortage.ok());
            std::vector<std::thread> listers;
            for (int t = 0; t < 32; ++t)
                listers.emplace_back([&, t] {
                    if (t % 2 == 0) checkpoint::forget_history_memory();
                    auto rows = checkpoint::list_checkpoints(s.ws.gitdir(), s.worktree.string(), s.base);
                    if (!rows.ok()) {
                        ++failed;
                        if (!testing_support::names_the_shortage(rows.error())) {
                            ++wrong;
                            ADD_FAILURE() << rows.error();
                        }
                    } else if (ids_and_messages(*rows) != ids_and_messages(plenty) ||
                               saved_flags(*rows) != saved_flags(plenty)) {
                        ++wrong;
                    }
                });
            for (auto& t : listers) t.join();
            checkpoint::settle_index_helper();
        }
        EXPECT_EQ(wrong.load(), 0) << failed.load() << " failed";
        EXPECT_EQ(open_descriptors(), before);
    }
}

// A session whose fork point is not on its tip's first-parent line (none recorded, one that is no
// commit id, one merged in from the side) is listed by the full walk, reading its commits from many
// packs: with any number of descriptors left, the listing gives the rows of a listing with plenty,
// or fails with the system's text. A commit the walk could not read for want of a descriptor once
// failed it as an object the store lacks.
TEST(HistoryLongSessions, AFullWalkOfManyPacksWithFewDescriptorsLeftAnswersAsWithPlentyOrNamesTheShortage) {
    LongSession s;
    // Every import its own pack, however small.
    s.ws.git_dir({"config", "fastimport.unpackLimit", "0"});
    s.stream = s.commit_header("refs/heads/side", "Side", s.base) + LongSession::file("side.txt", "s\n") + "\n";
    s.import();
    const std::string side = s.ws.git_dir({"rev-parse", "refs/heads/side"});
    s.checkpoint(ordinary_change(0), "Merged the side", side);
    for (int i = 1; i < 140; ++i) {
        s.checkpoint(i == 60 ? back_to_main() : ordinary_change(i));
        if (i % 10 == 9) s.import();
    }
    s.import();
    name_a_row(s);
    const struct {
        const char* name;
        std::optional<std::string> fork;
    } cases[] = {
        {"no fork point", std::nullopt},
        {"a fork point that is no commit id", std::string("not-a-commit")},
        {"a fork point merged in from the side", side},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        checkpoint::forget_history_memory();
        const auto plenty = must_list(s.ws, s.worktree, c.fork);
        ASSERT_GT(plenty.size(), 140u);
        ASSERT_EQ(plenty[3].message, "Named by hand");
        for (std::size_t left = 0; left <= 24; ++left) expect_as_with_plenty(s, left, plenty, c.fork);
    }
}

// Every object of the store at `ws` moved into packs by kind: commits spread over `packs` packs of
// their own, trees and blobs over as many others, so that a commit and its tree come from
// different packs and every pack is opened by a read of its own.
bool split_into_packs(const checkpoint_fixture::Workspace& ws, int packs) {
    const std::string script = R"(set -e
cd "$0"
old=$(ls objects/pack/ 2>/dev/null | grep '\.pack$' || true)
git --git-dir . cat-file --batch-all-objects --batch-check='%(objectname) %(objecttype)' > all-objects
k=0
while [ $k -lt "$1" ]; do
  awk -v k=$k -v n="$1" '$2 == "commit" && NR % n == k { print $1 }' all-objects | git --git-dir . pack-objects -q objects/pack/pack > /dev/null
  awk -v k=$k -v n="$1" '$2 != "commit" && NR % n == k { print $1 }' all-objects | git --git-dir . pack-objects -q objects/pack/pack > /dev/null
  k=$((k + 1))
done
for p in $old; do rm -f "objects/pack/$p" "objects/pack/${p%.pack}.idx"; done
rm -f all-objects
git --git-dir . prune-packed
)";
    auto run = process::run(process::Options{.argv = {"sh", "-c", script, ws.gitdir().string(), std::to_string(packs)}});
    return run.ok() && run->status.success();
}

// Another thread of the process opens a file and closes it again, over and over, holding it a
// moment each time (as a log or a file watcher does), while a listing reads commits and trees from
// many packs with few descriptors left: the listing gives the rows, names and saved flags of a
// listing with plenty, or fails with the system's text. Whether a read lacked a descriptor was
// once asked after the read, when the other thread may have let its file go.
TEST(HistoryLongSessions, AListingWhileAnotherThreadOpensAndClosesFilesAnswersAsWithPlentyOrNamesTheShortage) {
    LongSession s;
    for (int i = 0; i < 150; ++i) {
        s.checkpoint(i == 60 ? back_to_main() : ordinary_change(i));
        if (i % 10 == 9) s.import();
    }
    s.import();
    name_a_row(s);
    ASSERT_TRUE(split_into_packs(s.ws, 16));
    const struct {
        const char* name;
        std::optional<std::string> fork;
    } cases[] = {{"the fork point on the line", s.base}, {"no fork point", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        checkpoint::forget_history_memory();
        const auto plenty = must_list(s.ws, s.worktree, c.fork);
        ASSERT_GT(plenty.size(), 150u);
        ASSERT_EQ(plenty[3].message, "Named by hand");
        int wrong = 0, unnamed = 0;
        std::string wrong_at, unnamed_text;
        for (std::size_t left = 1; left <= 30; ++left) {
            for (int round = 0; round < 10; ++round) {
                checkpoint::forget_history_memory();
                checkpoint::settle_index_helper();
                std::optional<tolvane::Result<std::vector<checkpoint::Checkpoint>>> listed;
                {
                    testing_support::FewDescriptors shortage(left);
                    ASSERT_TRUE(shortage.ok());
                    {
                        const testing_support::DescriptorsComeAndGo other;
                        listed.emplace(checkpoint::list_checkpoints(s.ws.gitdir(), s.worktree.string(), c.fork));
                    }
                    checkpoint::settle_index_helper();
                }
                const std::string at = "descriptors left " + std::to_string(left) + ": ";
                if (!listed->ok()) {
                    if (!testing_support::names_the_shortage(listed->error())) {
                        ++unnamed;
                        unnamed_text = at + listed->error();
                    }
                } else if (ids_and_messages(**listed) != ids_and_messages(plenty) ||
                           saved_flags(**listed) != saved_flags(plenty)) {
                    ++wrong;
                    wrong_at = at + "other rows, names or saved flags";
                }
            }
        }
        EXPECT_EQ(wrong, 0) << wrong_at;
        EXPECT_EQ(unnamed, 0) << unnamed_text;
    }
}

// A store whose own path holds the system's words for a want of descriptors ("…: Too many open
// files; …") fails a listing whose HEAD names a branch the file system cannot hold (a name too
// long) as any store does, as HEAD on no branch: libgit2's text, which quotes the path, is no
// shortage. Through the session's worktree and through the user's folder.
TEST(HistoryLongSessions, AStoreOnAPathHoldingTheShortagesWordsFailsAnUnreadableHeadAsOnAnyPath) {
    const std::string words = std::strerror(EMFILE);
    const fs::path odd = fs::temp_directory_path() / ("tolvane-odd-" + std::to_string(::getpid()) + ": " + words + "; here");
    fs::create_directories(odd);
    const struct {
        const char* name;
        bool odd_path;
        bool through_session;
    } cases[] = {
        {"a plain path, the session's HEAD", false, true},
        {"a plain path, the folder's HEAD", false, false},
        {"a path holding the words, the session's HEAD", true, true},
        {"a path holding the words, the folder's HEAD", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<testing_support::ScopedEnv> in_odd;
        if (c.odd_path) in_odd.emplace("TMPDIR", odd.string());
        LongSession s;
        for (int i = 0; i < 5; ++i) s.checkpoint(ordinary_change(i));
        s.import();
        ASSERT_EQ(s.ws.gitdir().string().find(words) != std::string::npos, c.odd_path);
        fs::path head = s.ws.gitdir() / "HEAD";
        if (c.through_session)
            for (const auto& entry : fs::directory_iterator(s.ws.gitdir() / "worktrees")) head = entry.path() / "HEAD";
        std::ofstream(head) << "ref: refs/heads/" << std::string(300, 'a') << "\n";
        checkpoint::forget_history_memory();
        const fs::path listed = c.through_session ? s.worktree : s.ws.folder();
        auto rows = checkpoint::list_checkpoints(s.ws.gitdir(), listed.string(),
                                                 c.through_session ? std::optional<std::string>(s.base) : std::nullopt);
        ASSERT_FALSE(rows.ok());
        EXPECT_EQ(rows.error(), "Repository HEAD is not on a branch");
        std::ofstream(head) << "ref: " << (c.through_session ? s.branch : "refs/heads/main") << "\n";
    }
    fs::remove_all(odd);
}
