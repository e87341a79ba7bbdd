// The History of long sessions, whose rows are many enough that the comparisons of their trees are
// made on helper threads: every row's saved flag is what real git says of it (`git diff-tree -r
// --quiet main <row>` finds nothing, or a newer row was saved), over a table of histories with
// nested folders, type and mode changes, submodule entries, names with odd bytes, checkpoints that
// changed nothing, housekeeping commits, merges on the line, rows back at `main`'s content (by the
// same tree or by another tree with the same files), `main` on the line itself; and a row whose
// tree cannot be read leaves it and every older row unsaved with one warning.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/history.h"
#include "checkpoint/history_memory.h"
#include "checkpoint/history_rows.h"
#include "checkpoint/index_ahead.h"
#include "libgit/libgit.h"
#include "process/process.h"
#include "support/few_descriptors.h"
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
    std::vector<fs::path> packs;
    for (const auto& entry : fs::directory_iterator(s.ws.gitdir() / "objects" / "pack"))
        if (entry.path().extension() == ".pack") packs.push_back(entry.path());
    for (const fs::path& pack : packs) {
        const fs::path aside = s.ws.root() / pack.filename();
        fs::rename(pack, aside);
        fs::remove(fs::path(pack).replace_extension(".idx"));
        auto run = process::run(process::Options{
            .argv = {"sh", "-c", "git --git-dir \"$0\" unpack-objects -q < \"$1\"", s.ws.gitdir().string(), aside.string()}});
        ASSERT_TRUE(run.ok() && run->status.success());
    }
    const std::string lost_row = s.ws.git_dir({"rev-parse", s.branch + "~40"});
    const std::string lost_tree = s.ws.git_dir({"rev-parse", lost_row + "^{tree}"});
    const fs::path lost_file = s.ws.gitdir() / "objects" / lost_tree.substr(0, 2) / lost_tree.substr(2);
    const fs::path kept_file = s.ws.root() / "lost-tree";
    fs::rename(lost_file, kept_file);

    testing_support::LogCapture log;
    const auto rows = must_list(s.ws, s.worktree, s.base);
    ASSERT_EQ(rows.size(), 162u);
    std::vector<bool> expected(rows.size(), false);
    expected.back() = true;  // "Session created"
    EXPECT_EQ(saved_flags(rows), expected);
    int warnings = 0;
    for (const auto& line : log.lines())
        if (line.message.rfind("Couldn't tell which History rows the workspace holds: ", 0) == 0) ++warnings;
    EXPECT_EQ(warnings, 1);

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

// A first listing of `s` with `left` descriptors to spare gives the rows and saved flags of
// `plenty`, or fails with a text.
void expect_as_with_plenty(const LongSession& s, std::size_t left, const std::vector<checkpoint::Checkpoint>& plenty) {
    SCOPED_TRACE("descriptors left: " + std::to_string(left));
    checkpoint::forget_history_memory();
    checkpoint::settle_index_helper();
    std::optional<tolvane::Result<std::vector<checkpoint::Checkpoint>>> listed;
    {
        testing_support::FewDescriptors shortage(left);
        ASSERT_TRUE(shortage.ok());
        listed.emplace(checkpoint::list_checkpoints(s.ws.gitdir(), s.worktree.string(), s.base));
        checkpoint::settle_index_helper();
    }
    if (!listed->ok()) {
        EXPECT_FALSE(listed->error().empty());
        return;
    }
    EXPECT_EQ(row_ids(**listed), row_ids(plenty));
    EXPECT_EQ(saved_flags(**listed), saved_flags(plenty));
}

// The helpers read the packs through packs of their own, and the listing's handles are freed on
// another thread after it: with any number of descriptors left a listing gives the rows it gives
// with plenty, or fails with a text; and once the freeing thread is done, no descriptor of a
// listing is left open.
TEST(HistoryLongSessions, AListingWithFewDescriptorsLeftAnswersAsWithPlentyAndLeavesNoneOpen) {
    LongSession s;
    for (int i = 0; i < 60; ++i) s.checkpoint(ordinary_change(i));
    s.checkpoint(back_to_main(), "Back");
    for (int i = 60; i < 200; ++i) s.checkpoint(ordinary_change(i));
    s.import();
    checkpoint::settle_index_helper();
    const std::size_t before = open_descriptors();
    checkpoint::forget_history_memory();
    const auto plenty = must_list(s.ws, s.worktree, s.base);
    ASSERT_EQ(plenty.size(), 202u);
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
    for (int i = 0; i < 60; ++i) s.checkpoint(ordinary_change(i));
    s.checkpoint(back_to_main(), "Back");
    for (int i = 60; i < 200; ++i) s.checkpoint(ordinary_change(i));
    s.import();
    const fs::path packs = s.ws.gitdir() / "objects" / "pack";
    std::set<fs::path> packed_before;
    for (const auto& entry : fs::directory_iterator(packs)) packed_before.insert(entry.path());
    for (int i = 200; i < 300; ++i) s.checkpoint(ordinary_change(i));
    s.import();
    // The newest pack's objects made loose.
    for (const auto& entry : fs::directory_iterator(packs)) {
        if (packed_before.count(entry.path()) || entry.path().extension() != ".pack") continue;
        const fs::path moved = s.ws.root() / "newest.pack";
        fs::rename(entry.path(), moved);
        fs::remove(fs::path(entry.path()).replace_extension(".idx"));
        auto unpacked = process::run(process::Options{
            .argv = {"sh", "-c", "git --git-dir \"$0\" unpack-objects -q < \"$1\"", s.ws.gitdir().string(), moved.string()}});
        ASSERT_TRUE(unpacked.ok() && unpacked->status.success());
    }
    checkpoint::settle_index_helper();
    checkpoint::forget_history_memory();
    const auto plenty = must_list(s.ws, s.worktree, s.base);
    ASSERT_EQ(plenty.size(), 302u);
    ASSERT_EQ(saved_flags(plenty), s.flags_by_git(plenty));
    for (std::size_t left = 0; left <= 16; ++left) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            expect_as_with_plenty(s, left, plenty);
        }
    }
}
