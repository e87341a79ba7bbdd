// Taking back one checkpoint's change to one file. Every check comes before the file is touched,
// and the present state is committed as "Before discard" before it is; the file is put back the
// way a checkout would have made it (content, and for a file that was gone the mode a new file of
// that kind gets), then recorded as a checkpoint.
#include "checkpoint/discard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "checkpoint/commit.h"
#include "checkpoint/files.h"
#include "checkpoint/own_branch.h"
#include "checkpoint/repo.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/whole_index.h"
#include "checkpoint/staging_journals.h"
#include "checkpoint/trees.h"
#include "checkpoint/unfinished_writes.h"
#include "platform/dirfd.h"
#include "platform/open_for_writing.h"
#include "private_folders/private_folders.h"
#include "platform/write_beside.h"
#include "tolvane_git/runner.h"

namespace checkpoint {
namespace {

namespace fs = std::filesystem;


constexpr const char* SAFETY_COMMIT_MESSAGE = "Before discard";

// Whether a name is ".git" in any letter case: the work tree's own repository (and on a
// case-insensitive disk ".GIT" is the same folder) is never a checkpoint's file.
bool is_git_name(const std::string& name) {
    return name.size() == 4 && name[0] == '.' && (name[1] | 0x20) == 'g' && (name[2] | 0x20) == 'i' &&
           (name[3] | 0x20) == 't';
}

// The name components of a work-tree-relative path ("." and empty components dropped); none when
// the path is absolute, holds a ".." or ".git" component, or names no file at all.
std::optional<std::vector<std::string>> name_components(const std::string& file_path) {
    const fs::path path(file_path);
    if (path.has_root_path()) return std::nullopt;
    std::vector<std::string> names;
    for (const fs::path& part : path) {
        const std::string& text = part.native();
        if (text == ".." || is_git_name(text)) return std::nullopt;
        if (text.empty() || text == ".") continue;
        names.push_back(text);
    }
    if (names.empty()) return std::nullopt;
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : "/") + name;
    return out;
}

// Whether `inner` is `outer` or lies inside it, compared component by component.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// The target's folder must not lead out of the work tree through a link; a folder that does not
// exist holds nothing to discard and fails the write later.
tolvane::Status check_folder_inside(const fs::path& worktree, const fs::path& target, const std::string& file_path) {
    std::error_code ec;
    const fs::path root = fs::canonical(worktree, ec);
    if (ec) return tolvane::fail("Failed to resolve the workspace folder: " + ec.message());
    const fs::path parent = fs::canonical(target.parent_path(), ec);
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (ec) return tolvane::fail("Failed to resolve " + file_path + ": " + ec.message());
    if (!lies_within(parent, root))
        return tolvane::fail("Can't discard " + file_path + " \u2014 its folder resolves outside the workspace.");
    return {};
}

// What stood at the target before anything was written: none when absent, else its permission bits,
// and whether the file the look found was gone from the path (moved, renamed, replaced) by the time
// it was opened, so that nothing about it holds and the caller looks again. A link or a folder is
// refused, and so is a regular file too large for any snapshot, or unreadable: the discard could
// not record it first.
struct Present {
    std::optional<mode_t> mode;
    bool moved = false;
};

tolvane::Result<Present> present_mode(const fs::path& target, const std::string& file_path) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno == ENOENT) return Present{};
        return tolvane::fail("Failed to inspect " + file_path + ": " + files::os_text(errno));
    }
    if (S_ISLNK(st.st_mode))
        return tolvane::fail("Can't discard " + file_path + " \u2014 it is a symbolic link, not a file Tolvane snapshotted.");
    // A folder made there later holds work of its own: neither written over nor removed.
    if (S_ISDIR(st.st_mode))
        return tolvane::fail("Can't discard " + file_path +
                             " \u2014 it is a folder now, not a file Tolvane snapshotted. Nothing was changed.");
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= MAX_SNAPSHOT_FILE_BYTES)
        return tolvane::fail("Can't discard " + file_path +
                             ": its current content is too large to keep a copy of (10 MB or more). Nothing was "
                             "changed.");
    // Nor can a file that cannot be read enter one; it is overwritten or deleted all the same, so
    // it is refused before anything is recorded. Only the file the look found is judged so: one the
    // user moved, renamed or replaced since (the open then meets nothing, a link or another entry)
    // says nothing about what stands there now.
    if (S_ISREG(st.st_mode)) {
        on_discard_look(file_path);
        const auto same_entry = [&](const struct stat& now) {
            return S_ISREG(now.st_mode) && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
        };
        const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            struct stat now {};
            if (::lstat(target.c_str(), &now) != 0 || !same_entry(now)) return Present{{}, true};
            return tolvane::fail("Can't discard " + file_path + ": its current content can't be read to keep a copy "
                                 "of it (" + files::os_text(error) + "). Nothing was changed.");
        }
        struct stat opened {};
        const bool same = ::fstat(fd, &opened) == 0 && same_entry(opened);
        ::close(fd);
        if (!same) return Present{{}, true};
    }
    return Present{std::optional<mode_t>(st.st_mode & 07777)};
}

// The first of the folders on the way to the file (`names` less the last) that a regular file stands
// in place of now; none when each is a folder, a link (judged by where it leads) or missing.
std::optional<std::string> file_in_place_of_a_folder(const fs::path& worktree, const std::vector<std::string>& names) {
    fs::path at = worktree;
    std::string shown;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        at /= names[i];
        shown += (i ? "/" : "") + names[i];
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
        if (!S_ISDIR(st.st_mode)) return shown;
    }
    return std::nullopt;
}

// The target's folder lies inside the work tree and the target is no link: what stands there now.
tolvane::Result<Present> checked_target(const fs::path& worktree, const fs::path& target,
                                                      const std::string& file_path, const std::vector<std::string>& names) {
    // A file made there later holds work of its own, and the file's folder can't be made there
    // without removing it.
    if (const auto file = file_in_place_of_a_folder(worktree, names))
        return tolvane::fail("Can't discard " + file_path + " \u2014 " + *file +
                             " is a file now, not the folder that held it. Nothing was changed.");
    if (auto inside = check_folder_inside(worktree, target, file_path); !inside) return tolvane::fail(inside.error());
    return present_mode(target, file_path);
}

// What stands at the target now, looked at again from the work tree down each time the file a look
// found was moved away before it could be opened: the discard goes on with what stands there then.
// A path that keeps changing under every look is refused rather than judged by a look that no
// longer holds.
tolvane::Result<std::optional<mode_t>> settled_target(const fs::path& worktree, const fs::path& target,
                                                      const std::string& file_path, const std::vector<std::string>& names) {
    constexpr int LOOKS = 3;
    for (int look = 0; look < LOOKS; ++look) {
        auto present = checked_target(worktree, target, file_path, names);
        if (!present) return tolvane::fail(present.error());
        if (!present->moved) return present->mode;
    }
    return tolvane::fail("Can't discard " + file_path +
                         " \u2014 it kept being moved or replaced while Tolvane looked at it. Nothing was changed \u2014 "
                         "try again once it stays put.");
}

// Only a file the checkpoint changed against its first parent (or, without one, created) can be
// taken back: any other path would be written or deleted although the checkpoint never touched it.
tolvane::Status check_changed_by(git_repository* repo, const git_commit* commit, const std::string& tree_path,
                                 const std::string& file_path) {
    auto tree = tree_of(commit);
    if (!tree) return tolvane::fail(tree.error());
    libgit::Tree parent_tree;
    git_commit* parent_raw = nullptr;
    if (git_commit_parent(&parent_raw, commit, 0) == 0) {
        libgit::Commit parent(parent_raw);
        if (auto loaded = tree_of(parent.get()); loaded) parent_tree = std::move(loaded).value();
    }
    auto changes = diff_trees(repo, parent_tree.get(), tree->get());
    if (!changes) return tolvane::fail(changes.error());
    for (const CheckpointFile& file : *changes)
        if (file.path == tree_path) return {};
    return tolvane::fail(file_path + " is not a file this checkpoint changed");
}

// Whether `tree_path` lies outside the work tree's sparse checkout (one the agent's git made in
// its session): its index entry flagged skip-worktree while sparse checkout is on. Such a file is
// not in the work tree, and each checkpoint keeps it as the index holds it, so nothing written or
// removed there would take back the checkpoint's change. An index that cannot be read tells
// nothing here; the recording after this check says what is wrong with it.
bool outside_sparse_checkout(git_repository* repo, const fs::path& worktree, const std::string& tree_path) {
    git_index* raw = nullptr;
    if (git_repository_index(&raw, repo) < 0) {
        git_error_clear();
        return false;
    }
    const libgit::Index index(raw);
    if (git_index_read(index.get(), false) < 0) {
        git_error_clear();
        return false;
    }
    const git_index_entry* entry = git_index_get_bypath(index.get(), tree_path.c_str(), 0);
    if (!entry || !(entry->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE)) return false;
    const char* common = git_repository_commondir(repo);
    const tolvane_git::ProjectGit git{fs::path(common ? common : ""), worktree};
    auto sparse = git.run_in_worktree(worktree, {"config", "--bool", "core.sparseCheckout"});
    return sparse && *sparse == "true";
}

// The file at `path` in the tree of the commit's first parent; none without one, and none where a
// folder (or another repository) stood there: the checkpoint made a file where no file stood, and
// taking that back removes it, as for any file it created.
libgit::TreeEntry base_entry(const git_commit* commit, const std::string& path) {
    git_commit* parent_raw = nullptr;
    if (git_commit_parent(&parent_raw, commit, 0) != 0) return {};
    libgit::Commit parent(parent_raw);
    git_tree* tree_raw = nullptr;
    if (git_commit_tree(&tree_raw, parent.get()) != 0) return {};
    libgit::Tree tree(tree_raw);
    git_tree_entry* entry = nullptr;
    if (git_tree_entry_bypath(&entry, tree.get(), path.c_str()) != 0) return {};
    libgit::TreeEntry found(entry);
    if (git_tree_entry_type(found.get()) != GIT_OBJECT_BLOB) return {};
    return found;
}

// Whether the target still holds what HEAD's tree holds at `tree_path` (nothing where it holds
// nothing): what the "Before discard" recording, or the branch's last checkpoint when nothing
// differed, took in (the executable bit too, where the work tree keeps it). A file is hashed
// through the descriptor it was opened by. Where HEAD or the
// file could not be read (descriptors run out, say), `unreadable` (when given) gets the reason:
// that tells nothing about what the file holds.
bool still_recorded(git_repository* repo, const fs::path& target, const std::string& tree_path,
                    std::string* unreadable = nullptr) {
    const auto not_read = [&](std::string why) {
        if (unreadable) *unreadable = std::move(why);
        return false;
    };
    auto head = revparse_tree(repo, "HEAD");
    if (!head) return not_read(head.error());
    git_tree_entry* raw = nullptr;
    const bool held = git_tree_entry_bypath(&raw, head->get(), tree_path.c_str()) == 0;
    const libgit::TreeEntry entry(raw);
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno == ENOENT) return !held;
        return not_read(files::os_text(errno));
    }
    if (!held || !S_ISREG(st.st_mode) || git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return false;
    const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return not_read(files::os_text(errno));
    git_oid hashed{};
    const std::string through = "/proc/self/fd/" + std::to_string(fd);
    const int rc = git_odb_hashfile(&hashed, through.c_str(), GIT_OBJECT_BLOB);
    ::close(fd);
    if (rc != 0) return not_read(libgit::error_text(rc));
    if (!git_oid_equal(&hashed, git_tree_entry_id(entry.get()))) return false;
    // The executable bit is part of what the recording took in where the work tree keeps it.
    return !keeps_executable_bits(repo) ||
           ((st.st_mode & S_IXUSR) != 0) == (git_tree_entry_filemode(entry.get()) == GIT_FILEMODE_BLOB_EXECUTABLE);
}

// Whether the folder lists `target`'s name under another spelling only: on a folder that folds case
// the user renamed it in case only since the recording took it in, and the write by its old name
// would undo that rename, which no commit holds.
bool respelled(const fs::path& target) {
    return files::respelled_in_listing(target.parent_path(), target.filename().native()).has_value();
}

// The base entry's bytes put at `target` (beneath the work tree `workdir`) whole, through the
// restore's stage: written in its spare folder in the repository's own files (or, on another file
// system, under a name its journal lists first) and renamed over the file. The plain atomic write
// named its temporary beside the file for the instant between its link and its rename (and for the
// whole write where unnamed files cannot be made): a process killed there left that copy in the
// work tree, and the next checkpoint took it for a file of the user's.
tolvane::Status write_base(git_repository* repo, const git_tree_entry* entry, const fs::path& workdir,
                           const fs::path& target, const std::string& tree_path, const std::string& file_path,
                           std::optional<mode_t> was) {
    const auto failed = [&](const std::string& why) { return tolvane::fail("Failed to write " + file_path + ": " + why); };
    // An edit made after the last check, up to the step that replaces or removes the file, is met
    // there: the file is taken out of its place and looked at where it then stands, and goes back
    // when it no longer holds what the recording took in.
    bool changed = false;
    bool held_for_writing = false;
    const auto changed_text = [&] {
        if (held_for_writing)
            return tolvane::fail("Couldn't discard " + file_path +
                                 ": a program has it open for writing, so Tolvane left it as it is. Nothing was "
                                 "changed \u2014 close it there and try again.");
        return tolvane::fail("Couldn't discard " + file_path +
                             ": it changed while Tolvane was saving the current state, so Tolvane left it as it is. "
                             "Nothing was changed.");
    };
    const auto holds_record = [&](const fs::path& at) -> tolvane::Status {
        std::string unreadable;
        if (still_recorded(repo, at, tree_path, &unreadable)) return {};
        if (!unreadable.empty()) return tolvane::fail(unreadable);
        changed = true;
        return changed_text();
    };
    const auto last_check = [&]() -> tolvane::Status {
        if (respelled(target)) {
            changed = true;
            return changed_text();
        }
        return holds_record(target);
    };
    // A program holding the file open for writing (an agent's server appending to its log) writes
    // its next lines into whatever it opened: taken away or replaced, those lines would be in no
    // file, however still it stood when it was checked. Asked where it was taken out to, which no
    // program opens by name.
    // Its folder is reached from the top once more, too: one renamed away since the last check took
    // the file along (the agent's `mv docs docs-moved`), and a removal through the folder held open
    // would take it from the folder's new place.
    std::function<bool()> folder_still_in_place = [] { return true; };
    // Where the file was out of its place found as recorded, and its folder moved on: it cannot go
    // back when the folder is removed meanwhile (emptied by the file's absence), and then the last
    // checkpoint (the "Before discard" recording, or the one it matched) is where it is.
    bool out_as_recorded = false;
    const platform::EntryCheck taken_out = [&](const platform::Fd& dir, const std::string& name) -> tolvane::Status {
        if (auto held = holds_record(fs::path("/proc/self/fd/" + std::to_string(dir.get())) / name); !held) return held;
        out_as_recorded = true;
        if (!folder_still_in_place()) {
            changed = true;
            return changed_text();
        }
        if (!platform::held_open_for_writing(dir.get(), name)) return {};
        changed = held_for_writing = true;
        return changed_text();
    };
    std::string bytes;
    if (entry) {
        git_blob* raw = nullptr;
        if (int rc = git_blob_lookup(&raw, repo, git_tree_entry_id(entry)); rc < 0)
            return tolvane::fail(libgit::error_text(rc));
        libgit::Blob blob(raw);
        bytes.assign(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                     static_cast<std::size_t>(git_blob_rawsize(blob.get())));
    }
    // A file that was there keeps its own read, write and executable bits (set-user-ID, set-group-ID
    // and sticky bits belong to the content they were set on, as for a restored file); one that was
    // gone gets what a new file of the base entry's kind gets.
    const mode_t mode = was                                                      ? *was & 0777
                        : entry && git_tree_entry_filemode(entry) == GIT_FILEMODE_BLOB_EXECUTABLE ? 0777 & ~files::current_umask()
                                                                                                  : 0666 & ~files::current_umask();
    on_discard_write(file_path);
    // The folder was judged by its path; it is opened beneath the work tree, where the check found
    // it (a link on the way that stays inside resolved), following no link, so that one swapped for
    // a link since is not written through (the rename below goes through this handle).
    std::error_code ec;
    const fs::path root_path = fs::canonical(workdir, ec);
    if (ec) return failed(ec.message());
    fs::path folder_path = fs::canonical(target.parent_path(), ec);
    // The text the plain atomic write gave for a folder gone, which callers know.
    if (ec) return failed("open tmp: " + ec.message());
    auto root = platform::open_folder(root_path);
    if (!root) return failed(root.error().text());
    auto parent = platform::open_folder_beneath(*root, folder_path.lexically_relative(root_path));
    if (!parent && (parent.error().code == EXDEV || parent.error().code == ELOOP))
        return tolvane::fail("Can't discard " + file_path + " \u2014 its folder resolves outside the workspace.");
    if (!parent) return failed("open tmp: " + parent.error().text());
    const fs::path folder_below = folder_path.lexically_relative(root_path);
    folder_still_in_place = [&] {
        auto now = platform::open_folder_beneath(*root, folder_below);
        struct stat here {}, held {};
        return now && ::fstat(now->get(), &here) == 0 && ::fstat(parent->get(), &held) == 0 &&
               here.st_dev == held.st_dev && here.st_ino == held.st_ino;
    };
    const auto kept_only_in_the_recording = [&]() -> std::optional<tolvane::Status> {
        struct stat folder {};
        if (!out_as_recorded || ::fstat(parent->get(), &folder) != 0 || folder.st_nlink != 0) return std::nullopt;
        return tolvane::fail("Couldn't discard " + file_path +
                             ": its folder was removed while Tolvane had the file out of its place, so Tolvane "
                             "couldn't put it back. It is kept as it was in the last checkpoint.");
    };
    platform::WriteStage stage(restore_staging_folder(repo), workdir);
    if (!entry) {
        if (respelled(target)) return changed_text();
        const platform::TakenAway out =
            platform::take_away(stage, *parent, target.filename().native(), taken_out, last_check);
        if (changed) return kept_only_in_the_recording().value_or(changed_text());
        if (out.outcome == platform::TakenAway::Outcome::changed) return out.check;  // unreadable
        if (out.outcome == platform::TakenAway::Outcome::failed)
            return tolvane::fail("Failed to remove " + file_path + ": " + files::os_text(out.error));
        return {};
    }
    auto staged = platform::stage_file(stage, *parent, target.filename().native(), bytes, mode);
    if (!staged) return failed(staged.error().text());
    // On the disk before it takes the file's place, as the user's own discard asks.
    if (auto flushed = platform::flush_staged({&*staged}); !flushed) return failed(flushed.error().text());
    if (auto placed = staged->put_in_place(last_check, taken_out); !placed)
        return changed ? kept_only_in_the_recording().value_or(placed) : failed(placed.error());
    return {};
}

}  // namespace

tolvane::Hook<void(const std::string& path)> on_discard_write([](const std::string&) {});
tolvane::Hook<void(const std::string& path)> on_discard_look([](const std::string&) {});

tolvane::Result<std::optional<Checkpoint>> discard_file(const fs::path& gitdir, const std::string& worktree,
                                                        const std::string& checkpoint_id, const std::string& file_path) {
    if (auto back = put_back_unfinished_writes(gitdir, worktree); !back) return tolvane::fail(back.error());
    auto repo = open_repo(gitdir, worktree);
    if (!repo) return tolvane::fail(repo.error());
    auto found = checkpoint_commit(repo->get(), checkpoint_id);
    if (!found) return tolvane::fail(found.error());
    libgit::Commit commit = std::move(found).value();
    const char* workdir = git_repository_workdir(repo->get());
    if (!workdir) return tolvane::fail("Bare repository not supported");
    const auto names = name_components(file_path);
    if (!names) return tolvane::fail("Invalid file path: " + file_path);
    const std::string tree_path = joined(*names);
    const fs::path target = fs::path(workdir) / tree_path;

    auto was = settled_target(workdir, target, file_path, *names);
    if (!was) return tolvane::fail(was.error());
    if (auto changed = check_changed_by(repo->get(), commit.get(), tree_path, file_path); !changed)
        return tolvane::fail(changed.error());
    // A split or sparse index the agent's git wrote is made whole before the sparse checkout is read
    // from it and the present state recorded; one its live git holds locked stops the discard here,
    // never with libgit2's "unsupported mandatory extension".
    if (auto whole = make_index_whole(repo->get()); !whole)
        return tolvane::fail("Couldn't discard " + file_path + ": Tolvane couldn't save the current state first: " +
                             whole.error() + ". Nothing was changed.");
    if (outside_sparse_checkout(repo->get(), workdir, tree_path))
        return tolvane::fail("Can't discard " + file_path +
                             " \u2014 it lies outside the session's sparse checkout. Nothing was changed \u2014 add its "
                             "folder to the sparse checkout and try again.");
    const libgit::TreeEntry base = base_entry(commit.get(), tree_path);
    if (base && git_tree_entry_filemode(base.get()) == GIT_FILEMODE_LINK)
        return tolvane::fail("Can't discard " + file_path +
                             " \u2014 before this checkpoint it was a symbolic link, which Tolvane doesn't put back.");

    // A session worktree the agent's own git put on another branch (`main`, whose commits are the
    // folder's) is left alone: the discard's "Reverted" would land on that branch, and it would write
    // the file before that refusal.
    if (private_folders::is_session_path(worktree)) {
        auto ref = checkpoint_ref(repo->get());
        if (!ref) return tolvane::fail(ref.error());
        if (auto own = onto_own_history(repo->get(), *ref); !own)
            return tolvane::fail("Couldn't discard " + file_path + ": Tolvane couldn't save the current state first: " +
                                 own.error() + ". Nothing was changed.");
    }
    // The file is overwritten or deleted whatever it holds now; the present state is recorded first
    // (the index made whole again there, should the agent's git have split it since).
    if (auto recorded = commit_present_state(repo->get(), SAFETY_COMMIT_MESSAGE); !recorded)
        return tolvane::fail("Couldn't discard " + file_path + ": Tolvane couldn't save the current state first: " +
                             recorded.error() + ". Nothing was changed.");
    // The folder was judged before the recording walk; it is judged again right before the write,
    // so that a folder swapped for a link meanwhile is not written through.
    was = settled_target(workdir, target, file_path, *names);
    if (!was) return tolvane::fail(was.error());
    // An edit that came after the recording walk had taken the file in is in no commit: it is left
    // as it is rather than written over or removed.
    if (!still_recorded(repo->get(), target, tree_path) || respelled(target))
        return tolvane::fail("Couldn't discard " + file_path +
                             ": it changed while Tolvane was saving the current state, so Tolvane left it as it is. "
                             "Nothing was changed.");

    if (base || *was)
        if (auto written = write_base(repo->get(), base.get(), workdir, target, tree_path, file_path, *was); !written)
            return tolvane::fail(written.error());

    const std::string message = "Reverted " + libgit::path_text(names->back());
    auto made = create_checkpoint(worktree, gitdir, {file_path}, message);
    if (!made) return tolvane::fail(made.error());
    return std::move(made->checkpoint);
}

}  // namespace checkpoint
