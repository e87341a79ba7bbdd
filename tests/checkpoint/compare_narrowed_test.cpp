// The comparison that first looks at every file's status itself and hands libgit2 only the paths
// that may differ answers, record for record, what one libgit2 comparison of the whole tree
// answers, and hashes the same files. The folders are aged before the snapshot that records
// them, so that their files are older than the index and the look settles most of them itself;
// each case checks that it did (no file of the quiet folder goes to libgit2).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_compare.h"
#include "checkpoint/snapshot_helpers.h"
#include "support/few_descriptors.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/odd_folder.h"
#include "support/temp_home.h"

namespace {
namespace compare_narrowed_test {

namespace fs = std::filesystem;
using namespace checkpoint;
using namespace snapshot_helpers;
using testing_support::write_file;

// `git` on the folder's repository, with the given arguments; what it printed.
using OuterGit = std::function<std::string(const std::vector<std::string>& args)>;
using Step = std::function<void(const fs::path& folder)>;

constexpr std::time_t AN_HOUR = 3600;

struct Case {
    const char* name;
    Step before;  // the folder as the last snapshot saw it (beside the quiet folder)
    Step change;  // what happened since
    // What git did to the repository after that snapshot (settings, flagged entries).
    std::function<void(const OuterGit& git, const fs::path& folder)> staged = {};
    // Whether the look settles files itself (a change under a name libgit2 would read as a
    // pattern at the top leaves the whole tree to libgit2).
    bool settles = true;
};

void nothing(const fs::path&) {}

void link(const fs::path& target, const fs::path& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at; }

void set_times(const fs::path& at, std::time_t seconds, long nanoseconds = 0) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << at;
}

struct stat status_of(const fs::path& at) {
    struct stat st {};
    EXPECT_EQ(::lstat(at.c_str(), &st), 0) << at;
    return st;
}

// Every file, link and folder below `folder` (the repository's own `.git` left alone) an hour old.
void age(const fs::path& folder) {
    const std::time_t then = std::time(nullptr) - AN_HOUR;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git" && it->path().parent_path() == folder) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        set_times(it->path(), then);
    }
}

// Same size, other bytes, and the file's time put back where it was: only the time of the status
// change tells.
void same_size_and_time(const fs::path& at) {
    const struct stat st = status_of(at);
    std::string bytes = testing_support::read_file(at);
    ASSERT_FALSE(bytes.empty());
    bytes[0] = bytes[0] == 'x' ? 'y' : 'x';
    write_file(at, bytes);
    set_times(at, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

void quiet(const fs::path& f) {
    for (int i = 0; i < 12; ++i) write_file(f / "quiet" / ("q" + std::to_string(i) + ".c"), "quiet " + std::to_string(i) + "\n");
    write_file(f / "quiet" / "deeper" / "d.c", "deeper\n");
}

void tracked(const fs::path& f) {
    write_file(f / "a.txt", "alpha\n");
    write_file(f / "src" / "main.c", "int main;\n");
    write_file(f / "src" / "lib" / "util.c", "int util;\n");
    write_file(f / "src" / "lib" / "deep" / "x.c", "int x;\n");
    write_file(f / "docs" / "readme.md", "read me\n");
    write_file(f / "run.sh", "#!/bin/sh\n");
}

// One line per record, or the failure.
std::vector<std::string> lines(const tolvane::Result<std::vector<WorkTreeDelta>>& deltas) {
    if (!deltas.ok()) return {"failed: " + deltas.error()};
    std::vector<std::string> out;
    for (const WorkTreeDelta& d : *deltas)
        out.push_back(std::string(1, git_diff_status_char(static_cast<git_delta_t>(d.status))) + " " + std::to_string(d.index_mode) +
                      " " + std::to_string(d.worktree_mode) + " " + d.path);
    return out;
}

const Case CASES[] = {
    {"nothing changed", tracked, nothing},
    {"an edit of the same size", tracked, [](const fs::path& f) { write_file(f / "src" / "lib" / "util.c", "int UTIL;\n"); }},
    {"an edit of the same size with the file's time put back", tracked,
     [](const fs::path& f) {
         same_size_and_time(f / "src" / "lib" / "deep" / "x.c");
         same_size_and_time(f / "a.txt");
     }},
    {"an edit of the same size with the file's time put back, status change times not trusted", tracked,
     [](const fs::path& f) { same_size_and_time(f / "src" / "main.c"); },
     [](const OuterGit& git, const fs::path&) { git({"config", "core.trustctime", "false"}); }},
    {"a file's time alone changed", tracked, [](const fs::path& f) { set_times(f / "docs" / "readme.md", std::time(nullptr) - 60); }},
    {"a mode change alone", tracked,
     [](const fs::path& f) {
         fs::permissions(f / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
         fs::permissions(f / "src" / "main.c", fs::perms::owner_exec, fs::perm_options::add);
     }},
    {"a mode change alone on an index that distrusts modes", tracked,
     [](const fs::path& f) {
         fs::permissions(f / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
         fs::permissions(f / "src" / "lib" / "util.c", fs::perms::owner_exec, fs::perm_options::add);
     },
     [](const OuterGit& git, const fs::path&) { git({"config", "core.filemode", "false"}); }},
    {"files and folders deleted", tracked,
     [](const fs::path& f) {
         fs::remove(f / "src" / "lib" / "util.c");
         fs::remove_all(f / "docs");
         fs::remove(f / "a.txt");
     }},
    {"a folder replaced by a file, a file by a folder", tracked,
     [](const fs::path& f) {
         fs::remove_all(f / "src" / "lib" / "deep");
         write_file(f / "src" / "lib" / "deep", "now a file\n");
         fs::remove(f / "a.txt");
         write_file(f / "a.txt" / "inside.txt", "now a folder\n");
     }},
    {"new empty folders at the top and deep down", tracked,
     [](const fs::path& f) {
         fs::create_directories(f / "empty");
         fs::create_directories(f / "src" / "lib" / "deep" / "empty" / "emptier");
     }},
    {"new ignored folders and files, at the top and in tracked folders",
     [](const fs::path& f) {
         tracked(f);
         write_file(f / ".gitignore", "build/\n*.o\n");
     },
     [](const fs::path& f) {
         write_file(f / "build" / "out.bin", "o\n");
         write_file(f / "src" / "lib" / "build" / "b.bin", "b\n");
         write_file(f / "src" / "lib" / "deep" / "x.o", "o\n");
         write_file(f / "x.o", "o\n");
     }},
    {"an untracked file in a new folder three levels down", tracked,
     [](const fs::path& f) {
         write_file(f / "src" / "lib" / "n1" / "n2" / "n3" / "new.c", "new\n");
         write_file(f / "n1" / "n2" / "n3" / "new.c", "new\n");
     }},
    {"a tracked folder the ignore rules now take in, new files deep in it", tracked,
     [](const fs::path& f) {
         write_file(f / ".gitignore", "src/\n");
         write_file(f / "src" / "lib" / "deep" / "new.c", "new\n");
         write_file(f / "src" / "lib" / "n" / "new.c", "new\n");
         write_file(f / "src" / "lib" / "util.c", "changed\n");
         // A new folder where nothing tracked changed: libgit2 answers it as an ignored folder.
         write_file(f / "src" / "lib" / "deep" / "newdir" / "n.c", "new\n");
         write_file(f / "docs" / "newdir" / "n.c", "new\n");
     }},
    {"a folder-only ignore pattern inside a tracked folder",
     [](const fs::path& f) {
         tracked(f);
         write_file(f / "src" / ".gitignore", "/*/\n!lib/\n");
     },
     [](const fs::path& f) {
         write_file(f / "src" / "gen" / "g.c", "g\n");
         write_file(f / "src" / "lib" / "deep" / "y.c", "y\n");
     }},
    {"files swapped for a link, a folder and a FIFO", tracked,
     [](const fs::path& f) {
         fs::remove(f / "a.txt");
         link("docs/readme.md", f / "a.txt");
         fs::remove(f / "src" / "lib" / "util.c");
         fs::create_directories(f / "src" / "lib" / "util.c");
         fs::remove(f / "docs" / "readme.md");
         ASSERT_EQ(::mkfifo((f / "docs" / "readme.md").c_str(), 0644), 0);
         ASSERT_EQ(::mkfifo((f / "src" / "new-fifo").c_str(), 0644), 0);
     }},
    {"links retargeted, to the same length and to a folder",
     [](const fs::path& f) {
         tracked(f);
         link("a.txt", f / "src" / "to-a");
         link("docs", f / "to-docs");
     },
     [](const fs::path& f) {
         fs::remove(f / "src" / "to-a");
         link("b.txt", f / "src" / "to-a");
         fs::remove(f / "to-docs");
         link("src/", f / "to-docs");
     }},
    {"a repository of its own and a .git file inside tracked folders", tracked,
     [](const fs::path& f) {
         fs::create_directories(f / "src" / "lib" / ".git");
         write_file(f / "src" / "lib" / "new.c", "n\n");
         write_file(f / "docs" / ".git", "gitdir: /nowhere\n");
         write_file(f / "docs" / "readme.md", "changed\n");
         fs::create_directories(f / "src" / "inner" / ".GIT");
         write_file(f / "src" / "inner" / "i.c", "i\n");
     }},
    {"names with odd bytes, pattern marks and spaces, tracked and new",
     [](const fs::path& f) {
         tracked(f);
         for (const std::string name : {"#hash", "!bang", "st*r", "q?", "[ab]", "back\\slash", "trailing ", "caf\xe9", "line\nbreak"})
             write_file(f / "src" / "lib" / name, "odd\n");
     },
     [](const fs::path& f) {
         write_file(f / "src" / "lib" / "#hash", "ODD\n");
         write_file(f / "src" / "lib" / "st*r", "changed\n");
         fs::remove(f / "src" / "lib" / "q?");
         for (const std::string name : {"#new", "!new", "new*", "new ", "n\xff", "tab\there"}) {
             write_file(f / "src" / "lib" / "deep" / name, "new\n");
             write_file(f / "docs" / name / "in.txt", "new\n");
         }
     }},
    {"odd names at the top, tracked and new",
     [](const fs::path& f) {
         tracked(f);
         write_file(f / "#top" / "t.c", "t\n");
     },
     [](const fs::path& f) {
         write_file(f / "#top" / "t.c", "changed\n");
         write_file(f / "!new" / "n.c", "n\n");
         write_file(f / "src" / "lib" / "util.c", "changed\n");
     },
     {},
     false},
    {"names that differ in case only, and a name renamed by its case",
     [](const fs::path& f) {
         tracked(f);
         write_file(f / "src" / "Case.c", "case\n");
     },
     [](const fs::path& f) {
         fs::rename(f / "src" / "Case.c", f / "src" / "case.c");
         fs::rename(f / "docs" / "readme.md", f / "docs" / "README.md");
         write_file(f / "Src" / "new.c", "n\n");
     }},
    {"a huge sparse file in place of a tracked one", tracked,
     [](const fs::path& f) {
         fs::remove(f / "src" / "main.c");
         const int fd = ::open((f / "src" / "main.c").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, (off_t{1} << 32) + 10), 0);
         ::close(fd);
     }},
    {"entries flagged skip-worktree, intent-to-add and assume-unchanged", tracked,
     [](const fs::path& f) {
         write_file(f / "src" / "lib" / "util.c", "changed\n");
         write_file(f / "docs" / "readme.md", "changed\n");
         write_file(f / "src" / "lib" / "deep" / "ita.c", "ita\n");
         fs::remove(f / "a.txt");
     },
     [](const OuterGit& git, const fs::path& f) {
         git({"update-index", "--skip-worktree", "src/lib/util.c", "a.txt"});
         git({"update-index", "--assume-unchanged", "docs/readme.md"});
         write_file(f / "src" / "lib" / "deep" / "ita.c", "ita\n");
         git({"add", "-N", "src/lib/deep/ita.c"});
     }},
    {"a submodule link in a tracked folder", tracked,
     [](const fs::path& f) { write_file(f / "src" / "lib" / "mod" / "changed.txt", "c\n"); },
     [](const OuterGit& git, const fs::path& f) {
         fs::create_directories(f / "src" / "lib" / "mod");
         checkpoint_fixture::must_git({"init", "-q"}, f / "src" / "lib" / "mod");
         write_file(f / "src" / "lib" / "mod" / "m.txt", "m\n");
         checkpoint_fixture::must_git({"add", "-A"}, f / "src" / "lib" / "mod");
         checkpoint_fixture::must_git({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "m"},
                                      f / "src" / "lib" / "mod");
         std::string head = checkpoint_fixture::must_git({"rev-parse", "HEAD"}, f / "src" / "lib" / "mod");
         head.erase(head.find_last_not_of('\n') + 1);
         git({"update-index", "--add", "--cacheinfo", "160000," + head + ",src/lib/mod"});
     }},
    {"attribute files read for hashing, one only changed on disk", [](const fs::path& f) {
         tracked(f);
         write_file(f / "src" / ".gitattributes", "*.c text eol=crlf\n");
     },
     [](const fs::path& f) {
         write_file(f / "src" / ".gitattributes", "*.c -text\n");
         same_size_and_time(f / "src" / "lib" / "util.c");
     }},
};

// The folders a case is run in: the user's folder or a session worktree, on the temporary
// folder's file system or on a case-insensitive one.
enum class Where { folder, session, case_folding_folder };

void run_case(const Case& c, Where where, const fs::path& odd_root) {
    std::optional<checkpoint_fixture::Workspace> made;
    if (where == Where::case_folding_folder)
        made.emplace(odd_root / "folder");
    else
        made.emplace();
    checkpoint_fixture::Workspace& ws = *made;
    const fs::path folder = where == Where::session ? ws.add_session("narrow-x") : ws.folder();
    const auto open = [&] { return where == Where::session ? open_worktree(folder) : open_folder(ws.gitdir(), folder); };
    quiet(folder);
    c.before(folder);
    age(folder);
    {
        auto repo = open();
        tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, SnapshotScope{}));
    }
    if (c.staged) {
        const OuterGit git = [&](const std::vector<std::string>& args) {
            std::vector<std::string> all;
            if (where != Where::session) all = {"--git-dir", ws.gitdir().string(), "--work-tree", folder.string()};
            all.insert(all.end(), args.begin(), args.end());
            return checkpoint_fixture::must_git(all, folder);
        };
        c.staged(git, folder);
    }
    c.change(folder);

    auto repo = open();
    ASSERT_TRUE(repo);
    git_index* raw = nullptr;
    ASSERT_EQ(read_index_stamped(&raw, repo.get()), 0);
    const libgit::Index index(raw);
    // As the snapshot reads a folder that keeps no permission bits: by the index's modes.
    if (where == Where::case_folding_folder) {
        ASSERT_EQ(git_index_set_caps(index.get(), git_index_caps(index.get()) | GIT_INDEX_CAPABILITY_NO_FILEMODE), 0);
    }
    std::size_t whole_hashed = 0;
    const auto whole = lines(compare_in_one_piece(repo.get(), index.get(), nullptr, &whole_hashed));
    for (const std::size_t threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " thread(s)");
        std::optional<std::vector<std::string>> given;
        testing_support::HookOverride<void(const std::vector<std::string>&)> seen(
            on_narrowed_compare, [&](const std::vector<std::string>& paths) { given = paths; });
        const CompareSplit split{.min_entries = 0, .entries_per_part = 1, .max_parts = threads, .narrow = true};
        std::size_t hashed = 0;
        EXPECT_EQ(lines(compare_index_to_workdir(repo.get(), index.get(), {}, split, nullptr, &hashed)), whole);
        EXPECT_EQ(hashed, whole_hashed);
        if (!c.settles) {
            EXPECT_FALSE(given);
            continue;
        }
        ASSERT_TRUE(given) << "the look settled nothing itself";
        for (const std::string& path : *given) EXPECT_FALSE(path.starts_with("quiet")) << path;
    }
}

TEST(CompareNarrowed, TheLookAndLibgit2OnWhatItLeavesAreTheWholeComparison) {
    for (const Where where : {Where::folder, Where::session}) {
        for (const Case& c : CASES) {
            // Hashing 4 GiB once is enough.
            if (where == Where::session && std::string_view(c.name).find("huge") != std::string_view::npos) continue;
            SCOPED_TRACE(std::string(c.name) + (where == Where::session ? " (session worktree)" : " (the user's folder)"));
            run_case(c, where, {});
        }
    }
}

TEST(CompareNarrowed, OnACaseInsensitiveFolderTooTheAnswerIsTheWholeComparisons) {
    testing_support::TempDir parent;
    std::string why;
    auto odd = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    ASSERT_TRUE(odd) << why;
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name).find("FIFO") != std::string_view::npos) continue;  // exFAT keeps none
        if (std::string_view(c.name).find("link") != std::string_view::npos) continue;  // nor links
        if (std::string_view(c.name).find("odd bytes") != std::string_view::npos) continue;  // nor these names
        if (std::string_view(c.name).find("huge") != std::string_view::npos) continue;  // nor sparse files
        run_case(c, Where::case_folding_folder, odd->root());
        fs::remove_all(odd->root() / "folder");
    }
}

// A file whose recorded status still fits while its content is not the recorded one: libgit2 reads
// it only when the file is not older than the index file (it may have been written in the same
// tick as the index), and so must the look hand it over.
TEST(CompareNarrowed, AFileNotOlderThanTheIndexGoesToLibgit2) {
    struct Offset {
        const char* name;
        std::time_t seconds;
        long nanoseconds;
    };
    const Offset offsets[] = {{"the index's own time", 0, 0},       {"a nanosecond before it", 0, -1},
                              {"a second after it", 1, 0},          {"a nanosecond after it", 0, 1},
                              {"a second before it", -1, 0},        {"an hour before it", -AN_HOUR, 0}};
    for (const Offset& offset : offsets) {
        SCOPED_TRACE(offset.name);
        checkpoint_fixture::Workspace ws;
        const fs::path f = ws.folder();
        quiet(f);
        tracked(f);
        age(f);
        auto repo = open_folder(ws.gitdir(), f);
        tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, SnapshotScope{}));
        git_index* raw = nullptr;
        ASSERT_EQ(read_index_stamped(&raw, repo.get()), 0);
        const libgit::Index index(raw);
        // The file's time set beside the index file's, then its status recorded as it is now under
        // the id of other content.
        const struct stat of_index = status_of(git_index_path(index.get()));
        timespec at = of_index.st_mtim;
        at.tv_sec += offset.seconds;
        at.tv_nsec += offset.nanoseconds;
        if (at.tv_nsec < 0) {
            at.tv_nsec += 1000000000;
            --at.tv_sec;
        } else if (at.tv_nsec >= 1000000000) {
            at.tv_nsec -= 1000000000;
            ++at.tv_sec;
        }
        set_times(f / "src" / "lib" / "util.c", at.tv_sec, at.tv_nsec);
        ASSERT_EQ(git_index_add_bypath(index.get(), "src/lib/util.c"), 0);
        git_index_entry entry = *git_index_get_bypath(index.get(), "src/lib/util.c", 0);
        const std::string path = entry.path;
        entry.path = path.c_str();
        git_oid other;
        ASSERT_EQ(git_blob_create_from_buffer(&other, repo.get(), "other\n", 6), 0);
        entry.id = other;
        ASSERT_EQ(git_index_add(index.get(), &entry), 0);

        std::size_t whole_hashed = 0;
        const auto whole = lines(compare_in_one_piece(repo.get(), index.get(), nullptr, &whole_hashed));
        // Without nanoseconds libgit2 takes the whole second the index was written in for racy.
        const bool nanoseconds = (git_libgit2_features() & GIT_FEATURE_NSEC) != 0;
        const bool not_older = offset.seconds > 0 || (offset.seconds == 0 && (offset.nanoseconds >= 0 || !nanoseconds));
        EXPECT_EQ(whole.size(), not_older ? 1u : 0u) << "libgit2 reads a file not older than the index, and only that";
        std::optional<std::vector<std::string>> given;
        testing_support::HookOverride<void(const std::vector<std::string>&)> seen(
            on_narrowed_compare, [&](const std::vector<std::string>& paths) { given = paths; });
        const CompareSplit split{.min_entries = 0, .entries_per_part = 1, .max_parts = 2, .narrow = true};
        std::size_t hashed = 0;
        EXPECT_EQ(lines(compare_index_to_workdir(repo.get(), index.get(), {}, split, nullptr, &hashed)), whole);
        EXPECT_EQ(hashed, whole_hashed);
        EXPECT_TRUE(given);
    }
}

// The index file given a later time after libgit2 read it (a copy that kept its bytes, a touch):
// libgit2 still takes a file of the index's old time for one that may have changed and reads it,
// and so must the look, though the file on disk now looks older than the index. Nor can the look
// know that time for an index it did not see read.
TEST(CompareNarrowed, AnIndexFileTouchedAfterItWasReadLeavesItsRacyFilesToLibgit2) {
    struct Touch {
        const char* name;
        bool stamped;            // read through `read_index_stamped`, else the handle's own first use
        // What happens to the index file after the read.
        std::function<void(const fs::path& index_file, const struct stat& as_read)> after;
        bool narrowed;  // whether the look may still narrow the comparison
    };
    const auto untouched = [](const fs::path&, const struct stat&) {};
    const auto ten_seconds_on = [](const fs::path& file, const struct stat& as_read) {
        set_times(file, as_read.st_mtim.tv_sec + 10);
    };
    // Another file of the same bytes and times put in its place: the same time, another file.
    const auto a_copy_in_its_place = [](const fs::path& file, const struct stat& as_read) {
        const fs::path copy = file.string() + ".copy";
        fs::copy_file(file, copy);
        set_times(copy, as_read.st_mtim.tv_sec, as_read.st_mtim.tv_nsec);
        fs::rename(copy, file);
    };
    const Touch touches[] = {
        {"stamped, untouched", true, untouched, true},
        {"stamped, touched ten seconds on", true, ten_seconds_on, false},
        {"stamped, a copy with its times put in its place", true, a_copy_in_its_place, false},
        {"read by the handle itself, untouched", false, untouched, false},
        {"read by the handle itself, touched ten seconds on", false, ten_seconds_on, false},
    };
    for (const Touch& touch : touches) {
        SCOPED_TRACE(touch.name);
        checkpoint_fixture::Workspace ws;
        const fs::path f = ws.folder();
        quiet(f);
        tracked(f);
        age(f);
        {
            auto repo = open_folder(ws.gitdir(), f);
            tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, SnapshotScope{}));
        }
        auto repo = open_folder(ws.gitdir(), f);
        git_index* raw = nullptr;
        ASSERT_EQ(touch.stamped ? read_index_stamped(&raw, repo.get()) : git_repository_index(&raw, repo.get()), 0);
        const libgit::Index index(raw);
        const fs::path index_file = git_index_path(index.get());
        const struct stat of_index = status_of(index_file);
        // A file at the index's own time whose recorded status still fits, under another content's id.
        set_times(f / "src" / "lib" / "util.c", of_index.st_mtim.tv_sec, of_index.st_mtim.tv_nsec);
        ASSERT_EQ(git_index_add_bypath(index.get(), "src/lib/util.c"), 0);
        git_index_entry entry = *git_index_get_bypath(index.get(), "src/lib/util.c", 0);
        const std::string path = entry.path;
        entry.path = path.c_str();
        ASSERT_EQ(git_blob_create_from_buffer(&entry.id, repo.get(), "other\n", 6), 0);
        ASSERT_EQ(git_index_add(index.get(), &entry), 0);
        const auto whole = lines(compare_in_one_piece(repo.get(), index.get()));
        ASSERT_EQ(whole.size(), 1u) << "libgit2 reads a file of the index's time";
        touch.after(index_file, of_index);
        std::optional<std::vector<std::string>> given;
        testing_support::HookOverride<void(const std::vector<std::string>&)> seen(
            on_narrowed_compare, [&](const std::vector<std::string>& paths) { given = paths; });
        for (const std::size_t threads : {1u, 4u}) {
            const CompareSplit split{.min_entries = 0, .entries_per_part = 1, .max_parts = threads, .narrow = true};
            EXPECT_EQ(lines(compare_index_to_workdir(repo.get(), index.get(), {}, split)), whole);
        }
        EXPECT_EQ(lines(compare_in_one_piece(repo.get(), index.get())), whole);
        EXPECT_EQ(given.has_value(), touch.narrowed);
    }
}

// Descriptors running out while the look opens folders: libgit2 is given those folders whole, or
// the whole tree, and the answer stays the whole comparison's.
TEST(CompareNarrowed, DescriptorsRunningOutLeaveTheFoldersToLibgit2) {
    checkpoint_fixture::Workspace ws;
    const fs::path f = ws.folder();
    quiet(f);
    tracked(f);
    age(f);
    auto repo = open_folder(ws.gitdir(), f);
    tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, SnapshotScope{}));
    write_file(f / "src" / "lib" / "deep" / "x.c", "changed\n");
    write_file(f / "src" / "lib" / "deep" / "new.c", "new\n");
    git_index* raw = nullptr;
    ASSERT_EQ(read_index_stamped(&raw, repo.get()), 0);
    const libgit::Index index(raw);
    const auto whole = lines(compare_in_one_piece(repo.get(), index.get()));
    ASSERT_EQ(whole.size(), 2u);
    for (const std::size_t left : {0u, 1u, 2u, 3u, 4u, 6u, 10u}) {
        SCOPED_TRACE(std::to_string(left) + " descriptor(s) left");
        tolvane::Result<std::vector<WorkTreeDelta>> narrowed = tolvane::fail("not run");
        {
            testing_support::FewDescriptors few(left);
            ASSERT_TRUE(few.ok());
            const CompareSplit split{.min_entries = 0, .entries_per_part = 1, .max_parts = 1, .narrow = true};
            narrowed = compare_index_to_workdir(repo.get(), index.get(), {}, split);
        }
        // libgit2 itself may fail for want of a descriptor; then so does the whole comparison.
        if (narrowed.ok()) {
            EXPECT_EQ(lines(narrowed), whole);
        }
    }
}

}  // namespace compare_narrowed_test
}  // namespace
