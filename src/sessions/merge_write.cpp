// A merge into a session worktree computed in the repository and written file by file.
#include "sessions/merge_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "checkpoint/index_refresh.h"
#include "checkpoint/repo.h"
#include "checkpoint/trees.h"
#include "checkpoint/unfinished_writes.h"
#include "checkpoint/whole_index.h"
#include "libgit/libgit.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "platform/dirfd.h"
#include "platform/file_system_kind.h"
#include "private_folders/private_folders.h"
#include "sessions/conflicts.h"
#include "sessions/folder_write.h"
#include "sessions/index_file.h"
#include "sessions/publish_merge.h"

namespace sessions {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view MERGE_WRITE_LOG_TARGET = "tolvane_desktop_lib::sessions";
// In the worktree's own repository folder: "<head before>\n<merge commit>\n" while a merge is
// written into the worktree.
constexpr const char* MERGE_NOTE = "tolvane-merge-write";
// The most of a note read: its two ids and a line for each entry the write made.
constexpr std::uint64_t MERGE_NOTE_LIMIT = 256ull << 20;
// The stage of the worktree's copies, beside the note (the sweep at every snapshot knows it by
// this name).
using private_folders::MERGE_STAGING;

using Failure = SessionMergeFailure;
using tolvane::Err;

Err<Failure> failed(std::string error, bool undone = true) {
    return Err(Failure{Failure::Kind::failed, std::move(error), {}, undone, {}});
}

fs::path own_folder(git_repository* repo) {
    const char* own = git_repository_path(repo);
    return own ? fs::path(own) : fs::path();
}

tolvane::Result<git_oid> oid_of(const std::string& hex) {
    git_oid id{};
    if (int rc = git_oid_fromstr(&id, hex.c_str()); rc < 0) return tolvane::fail(libgit::error_text(rc));
    return id;
}

// The paths that differ between two commits, as `tree_delta_paths` lists them (a type change is a
// change; no renames), read from the object store: no git child, so no time limit cuts the undo.
// Only the folders whose trees differ are walked (`entries_that_differ`): libgit2's diff of the two
// trees read every folder of both, for a Save of two files in a folder of 100,000 a fifth of the
// fold-back's time.
tolvane::Result<TreeDelta> tree_delta_between(git_repository* repo, const std::string& from, const std::string& to) {
    auto from_tree = checkpoint::revparse_tree(repo, from);
    if (!from_tree) return tolvane::fail(from_tree.error());
    auto to_tree = checkpoint::revparse_tree(repo, to);
    if (!to_tree) return tolvane::fail(to_tree.error());
    auto differing = checkpoint::entries_that_differ(repo, from_tree->get(), to_tree->get());
    if (!differing) return tolvane::fail(differing.error());
    TreeDelta delta;
    for (auto& [path, entry] : *differing) (entry ? delta.changed : delta.deleted).push_back(std::move(path));
    return delta;
}

// ---- the merge, in the repository -------------------------------------------------------------

// The tree of the merge of `target` into the session: the merged tree, its unmergeable conflicts
// settled with the session's version; or the text conflicts.
using MergedTree = std::variant<std::string, session_merge::Conflicts>;

}  // namespace

std::vector<RenamedAndDeleted> renamed_and_deleted(const PublishMerge& merge, SessionSide session) {
    // The folder's side of the merge: "ours" when the session is merged into `main`.
    const int folder_stage = session == SessionSide::Theirs ? 2 : 3;
    std::vector<RenamedAndDeleted> found;
    std::set<std::string_view> recorded;
    for (const UnmergedEntry& entry : merge.records) recorded.insert(entry.path);
    for (const MessageConflict& message : merge.message_conflicts) {
        if (!message.description.starts_with("CONFLICT")) continue;
        if (message.description == "CONFLICT (rename/delete)" && message.paths.size() == 2) {
            // git names the new name first, then the old one; the new one holds the entries.
            const std::string& to = message.paths[0];
            const std::string& from = message.paths[1];
            if (recorded.count(to) && !recorded.count(from)) {
                const bool in_folder = std::any_of(merge.records.begin(), merge.records.end(), [&](const auto& entry) {
                    return entry.path == to && entry.stage == folder_stage;
                });
                found.push_back({from, to, in_folder});
                continue;
            }
        }
        if (message.paths.empty()) return {};
        for (const std::string& path : message.paths)
            if (!recorded.count(path)) return {};
    }
    return found;
}

std::string listed_renames(const std::vector<RenamedAndDeleted>& pairs, bool in_folder, RenameShown shown) {
    std::vector<std::string> parts;
    for (const RenamedAndDeleted& pair : pairs) {
        if (pair.in_folder != in_folder) continue;
        const std::string from = libgit::path_text(pair.from);
        const std::string to = libgit::path_text(pair.to);
        parts.push_back(shown == RenameShown::old_name   ? from
                        : shown == RenameShown::new_name ? to
                                                         : from + " to " + to);
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i)
        out += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return out;
}

std::string renamed_and_deleted_what(const std::vector<RenamedAndDeleted>& pairs) {
    std::size_t in_folder = 0;
    for (const RenamedAndDeleted& pair : pairs) in_folder += pair.in_folder ? 1 : 0;
    const std::size_t in_session = pairs.size() - in_folder;
    std::string what;
    if (in_folder)
        what = "you renamed " + listed_renames(pairs, true) + " in your folder, and the session deleted " +
               (in_folder > 1 ? "them" : "it");
    if (in_session)
        what += std::string(what.empty() ? "" : "; ") + "the session renamed " + listed_renames(pairs, false) +
                ", and you deleted " + (in_session > 1 ? "them" : "it") + " in your folder";
    return what;
}

namespace {

// The answer to a merge into the session whose only conflicts no entry shows are files renamed on
// one side and deleted on the other: both names, and the ways out, each taken in the session (the
// next Update commits what the session then holds; the folder's state is its last snapshot's).
std::string renamed_and_deleted_in_session(const std::vector<RenamedAndDeleted>& pairs) {
    std::size_t in_folder = 0;
    for (const RenamedAndDeleted& pair : pairs) in_folder += pair.in_folder ? 1 : 0;
    const std::size_t in_session = pairs.size() - in_folder;
    std::string ways;
    if (in_folder) {
        const std::string it = in_folder > 1 ? "them" : "it";
        ways = std::string(in_folder > 1 ? "to take your renames" : "to take your rename") + ", put " + listed_renames(pairs, true, RenameShown::old_name) +
               " back in the session and Update again (then delete " +
               listed_renames(pairs, true, RenameShown::new_name) + " from the session if you don't want " + it + ")";
    }
    if (in_session) {
        const std::string it = in_session > 1 ? "them" : "it";
        ways += std::string(ways.empty() ? "" : "; ") + "to keep the session's " +
                listed_renames(pairs, false, RenameShown::new_name) + ", move " + it +
                " out of the session, Update, then put " + it + " back; to let your " +
                (in_session > 1 ? "deletions stand" : "deletion stand") + ", delete " + it +
                " from the session and Update again";
    }
    return renamed_and_deleted_what(pairs) + "; git can't bring the two together. Nothing was changed \u2014 " +
           ways + ".";
}

}  // namespace

// The answer to a merge whose conflicts are neither settled nor shown as text: a file on one side
// standing where the other side has a folder, or a conflict git reports without an entry (the
// contents of a folder renamed on one side that git cannot place). The paths are those git's
// conflict messages name (only its file-against-folder ones when there are such), less the names
// it moved a file aside to ("<path>~<side>"); git's own report goes to the log.
std::string unshown_conflict(const PublishMerge& merge) {
    logging::warn(MERGE_WRITE_LOG_TARGET,
                  "Update merge conflicted in a way Tolvane can't show: " + logging::outside_value(merge.messages));
    const bool file_and_folder = merge.has_file_against_folder();
    if (!file_and_folder)
        if (const std::vector<RenamedAndDeleted> pairs = renamed_and_deleted(merge, SessionSide::Ours); !pairs.empty())
            return renamed_and_deleted_in_session(pairs);
    std::vector<std::string> named;
    for (const MessageConflict& message : merge.message_conflicts) {
        if (!message.description.starts_with("CONFLICT")) continue;
        // A text conflict beside the file and the folder is not what stops the merge.
        if (file_and_folder && message.description != "CONFLICT (file/directory)") continue;
        for (const std::string& path : message.paths)
            if (std::find(named.begin(), named.end(), path) == named.end()) named.push_back(path);
    }
    std::vector<std::string> paths;
    for (const std::string& path : named) {
        const bool moved_aside = std::any_of(named.begin(), named.end(), [&](const std::string& other) {
            return path.size() > other.size() + 1 && path.starts_with(other + "~");
        });
        if (!moved_aside) paths.push_back(path);
    }
    std::sort(paths.begin(), paths.end());
    return "the merge has a conflict Tolvane can't show you" +
           (paths.empty() ? std::string() : " in " + merge_listed_paths(paths)) + " \u2014 " +
           (file_and_folder ? "a file on one side stands where the other side has a folder. Nothing was changed "
                              "\u2014 rename the file or the folder, in the session or in your folder, and try again."
                            : "git couldn't work out where a renamed folder's contents belong. Nothing was changed "
                              "\u2014 rename the folder in one step, in the session or in your folder, and try "
                              "again.");
}

namespace {

tolvane::Result<MergedTree, Failure> merged_tree(const tolvane_git::ProjectGit& git, const fs::path& worktree,
                                                 const std::string& target) {
    auto computed = compute_session_merge(git, worktree, target);
    if (!computed) return failed(computed.error());
    const PublishMerge& merge = computed->merge;
    if (merge.clean) return MergedTree{merge.tree};
    // git's moved-aside name would be written or asked for as if someone had made it.
    if (merge.has_file_against_folder()) return failed(unshown_conflict(merge));
    const SettlingOutcome& outcome = computed->settling;
    if (!outcome.unsettled.empty()) {
        auto files = collect_conflict_files_from(outcome.unsettled, computed->blobs, one_sided_paths(computed->masks),
                                                 SessionSide::Ours, target);
        if (!files) return failed(files.error());
        if (files->empty()) return failed(unshown_conflict(merge));
        return MergedTree{session_merge::Conflicts{std::move(*files)}};
    }
    if (outcome.settled.empty() || merge.has_conflict_without_records()) return failed(unshown_conflict(merge));
    auto settled = write_settled_tree(git.gitdir, merge.tree, outcome.settled);
    if (!settled) return failed(settled.error());
    return MergedTree{*settled};
}

// ---- the index and HEAD -------------------------------------------------------------------------

// The worktree's index made `commit`'s tree: entries that stay keep their cached file status, and
// every path the write put in place gets the status of the file now there (once it is checked to
// hold the merge's content), so nothing has to be hashed again by the next snapshot.
tolvane::Status index_to(git_repository* repo, const std::string& commit, const fs::path& worktree,
                         const std::vector<std::string>& written) {
    return checkpoint::refresh_index_to(repo, commit, worktree, written);
}

// Whether the index of `repo` already is `commit`'s tree entry for entry, so that making it that
// tree with nothing written (`index_to`) would change no entry and only write the file again: the
// plain reading vouches for the file (`index_file::read`), no entry is unmerged, flagged
// skip-worktree or added with intent to add, its cache of trees names `commit`'s tree for the
// whole index, and names do not ignore case (there `index_to` reads the whole tree in). Reading
// and writing a 100,000-entry index for nothing was most of a kept session's fold-back when the
// folder had not changed since the session last took it.
bool index_already_is(git_repository* repo, const std::string& commit) {
    git_config* raw_config = nullptr;
    if (git_repository_config_snapshot(&raw_config, repo) < 0) return false;
    const libgit::Config config(raw_config);
    int ignore_case = 0;
    if (int rc = git_config_get_bool(&ignore_case, config.get(), "core.ignorecase"); rc < 0 && rc != GIT_ENOTFOUND)
        return false;
    if (ignore_case) return false;
    auto tree = checkpoint::revparse_tree(repo, commit);
    if (!tree) return false;
    const auto facts = index_file::read(own_folder(repo) / "index");
    return facts && !facts->unmerged && !facts->skip_worktree && !facts->intent_to_add && facts->tree &&
           std::memcmp(facts->tree->data(), git_tree_id(tree->get())->id, facts->tree->size()) == 0;
}

// The index after a put-back while HEAD names another commit than the earlier head: each path the
// put-back wrote gets the earlier head's entry with the status of the file now there, each path it
// removed leaves the index; every other entry stays as it was. No entry then claims that a file
// holds HEAD's version when it holds the earlier head's.
tolvane::Status index_put_back(git_repository* repo, git_tree* before, const fs::path& worktree,
                               const std::vector<std::string>& written, const std::vector<std::string>& removed) {
    // The agent's git may have split the index (or made it sparse) while the update wrote.
    if (auto whole = checkpoint::make_index_whole(repo); !whole) return tolvane::fail(whole.error());
    checkpoint::IndexWriteGuard locked = checkpoint::lock_index();
    git_index* raw = nullptr;
    if (int rc = git_repository_index(&raw, repo); rc < 0) return tolvane::fail(libgit::error_text(rc));
    const libgit::Index index(raw);
    if (int rc = git_index_read(index.get(), 1); rc < 0) return tolvane::fail(libgit::error_text(rc));
    for (const std::string& path : removed) (void)git_index_remove_bypath(index.get(), path.c_str());
    for (const std::string& path : written) {
        git_tree_entry* found = nullptr;
        if (git_tree_entry_bypath(&found, before, path.c_str()) != 0) continue;
        const libgit::TreeEntry held(found);
        struct stat st {};
        const git_filemode_t mode = git_tree_entry_filemode(held.get());
        if (mode == GIT_FILEMODE_COMMIT || mode == GIT_FILEMODE_TREE || ::lstat((worktree / path).c_str(), &st) != 0)
            continue;
        git_index_entry entry{};
        entry.mode = mode;
        entry.id = *git_tree_entry_id(held.get());
        entry.path = path.c_str();
        checkpoint::with_file_status(entry, st);
        if (int rc = git_index_add(index.get(), &entry); rc < 0) return tolvane::fail(libgit::error_text(rc));
    }
    if (int rc = checkpoint::write_index(index.get()); rc < 0) return tolvane::fail(libgit::error_text(rc));
    checkpoint::date_index_back(index.get(), worktree, platform::file_system_kind(worktree).time_step);
    return {};
}

// The branch HEAD names moved from `from` to `to`, only while it still names `from`.
tolvane::Status move_head(git_repository* repo, const std::string& to, const std::string& from,
                          const std::string& message) {
    git_reference* head_raw = nullptr;
    if (int rc = git_reference_lookup(&head_raw, repo, "HEAD"); rc < 0) return tolvane::fail(libgit::error_text(rc));
    const libgit::Reference head(head_raw);
    const char* branch = git_reference_symbolic_target(head.get());
    if (!branch) return tolvane::fail("Repository HEAD is not on a branch");
    auto to_id = oid_of(to);
    auto from_id = oid_of(from);
    if (!to_id || !from_id) return tolvane::fail(!to_id ? to_id.error() : from_id.error());
    git_reference* moved = nullptr;
    const auto move = [&] {
        return git_reference_create_matching(&moved, repo, branch, &*to_id, 1, &*from_id, message.c_str());
    };
    if (int rc = checkpoint::write_past_orphaned_locks(repo, move); rc < 0)
        return tolvane::fail(libgit::error_text(rc));
    git_reference_free(moved);
    return {};
}

std::optional<std::string> head_of(git_repository* repo) {
    git_oid id{};
    if (git_reference_name_to_id(&id, repo, "HEAD") != 0) return std::nullopt;
    return libgit::hex(id);
}

// ---- writing and putting back -------------------------------------------------------------------

TreeWriteTarget worktree_target(const fs::path& own, const fs::path& worktree) {
    return TreeWriteTarget{worktree, own / MERGE_STAGING, "Update", false};
}

// Takes away the folders above `path` that the merge made and that are empty now; `kept` holds
// the folders the earlier head has.
void remove_emptied_folders(const fs::path& worktree, const std::string& path, git_tree* kept) {
    for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
        const std::string folder = path.substr(0, slash);
        git_tree_entry* raw = nullptr;
        if (git_tree_entry_bypath(&raw, kept, folder.c_str()) == 0) {
            git_tree_entry_free(raw);
            return;
        }
        if (::rmdir((worktree / folder).c_str()) != 0) return;
    }
}

// ---- the entries the write made -------------------------------------------------------------
//
// After the note's two ids, "entries\n" says that the write lists each entry before it puts it in
// place (a copy, or an entry renamed to its path's spelling), one line each, flushed before the
// group's first rename: "entry\t<device>\t<inode>\t<size>\t<mtime seconds>\t<mtime nanoseconds>\t
// <path>\n", or "entry\t-\t<path>\n" for a link made only as it goes in place (its bytes and its
// spelling judge it); and right after each removal "gone\t<path>\n" (not flushed: a kill ends
// the process, not its writes); the path's bytes with "%", tab and line break %-escaped. The put-back then undoes only entries that are still the
// ones the write made, under the very spelling it gave them, and brings back only what the write
// took away: a file the agent renamed onto a written path (whatever its bytes), a written file it
// renamed in letter case only, or a file it removed or renamed away that the write had not come to
// remove yet, is the agent's edit and stays. A note without the line (written by an earlier
// version) leaves the files to be judged by their bytes alone.
constexpr std::string_view ENTRIES_LINE = "entries";

std::string escaped_path(std::string_view path) {
    std::string out;
    for (const char c : path) {
        if (c == '%') out += "%25";
        else if (c == '\t') out += "%09";
        else if (c == '\n') out += "%0A";
        else out += c;
    }
    return out;
}

std::optional<std::string> unescaped_path(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const std::string_view code = text.substr(i + 1, 2);
        if (code == "25") out += '%';
        else if (code == "09") out += '\t';
        else if (code == "0A") out += '\n';
        else return std::nullopt;
        i += 2;
    }
    return out;
}

std::string entry_line(const PlacedEntry& entry) {
    if (entry.removal) return "gone\t" + escaped_path(entry.path) + "\n";
    std::string line = "entry\t";
    if (entry.known)
        line += std::to_string(entry.device) + "\t" + std::to_string(entry.inode) + "\t" + std::to_string(entry.size) +
                "\t" + std::to_string(entry.modified_s) + "\t" + std::to_string(entry.modified_ns) + "\t";
    else
        line += "-\t";
    return line + escaped_path(entry.path) + "\n";
}

std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t at = 0;;) {
        const std::size_t tab = line.find('\t', at);
        fields.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
        if (tab == std::string_view::npos) return fields;
        at = tab + 1;
    }
}

std::optional<std::int64_t> number_of(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The entries the note lists (the last line for each path standing) and the paths whose removal it
// lists; none when the note does not say its write lists them. A line cut short (the end of a write
// a power cut stopped, never flushed, so nothing it names was done) is passed over, and so is a
// line that does not read.
using MadeEntries = std::map<std::string, PlacedEntry, std::less<>>;
struct NoteEntries {
    MadeEntries made;
    std::set<std::string, std::less<>> removed;  // the paths whose entries the write removed
};
std::optional<NoteEntries> entries_of_note(std::string_view note) {
    std::optional<NoteEntries> made;
    std::size_t at = 0;
    for (int line_number = 0; at < note.size(); ++line_number) {
        const std::size_t end = note.find('\n', at);
        if (end == std::string_view::npos) break;
        const std::string_view line = note.substr(at, end - at);
        at = end + 1;
        if (line_number < 2) continue;
        if (line == ENTRIES_LINE) {
            if (!made) made.emplace();
            continue;
        }
        if (!made) continue;
        const std::vector<std::string_view> fields = split_tabs(line);
        if (fields.size() == 2 && fields[0] == "gone") {
            if (auto path = unescaped_path(fields[1]); path && !path->empty()) made->removed.insert(std::move(*path));
            continue;
        }
        if (fields.empty() || fields[0] != "entry") continue;
        PlacedEntry entry;
        std::optional<std::string> path;
        if (fields.size() == 3 && fields[1] == "-") {
            path = unescaped_path(fields[2]);
        } else if (fields.size() == 7) {
            const auto device = number_of(fields[1]), inode = number_of(fields[2]), size = number_of(fields[3]),
                       seconds = number_of(fields[4]), nanoseconds = number_of(fields[5]);
            if (!device || !inode || !size || !seconds || !nanoseconds) continue;
            entry.known = true;
            entry.device = std::uint64_t(*device);
            entry.inode = std::uint64_t(*inode);
            entry.size = std::uint64_t(*size);
            entry.modified_s = *seconds;
            entry.modified_ns = *nanoseconds;
            path = unescaped_path(fields[6]);
        }
        if (!path || path->empty()) continue;
        entry.path = *path;
        made->made[entry.path] = std::move(entry);
    }
    return made;
}

// Appends the write's entries to its note: flushed before the group they name goes in place; a
// removal's line once it is made.
class EntryJournal {
public:
    explicit EntryJournal(const fs::path& note) : note_(note) {}

    tolvane::Status list(const std::vector<PlacedEntry>& entries) {
        if (file_.get() < 0) {
            auto folder = platform::open_folder(note_.parent_path());
            if (!folder) return tolvane::fail("its note can't be opened: " + folder.error().text());
            auto opened = platform::open_append_at(*folder, note_.filename().string());
            if (!opened) return tolvane::fail("its note can't be opened: " + opened.error().text());
            file_ = std::move(*opened);
        }
        std::string lines;
        bool removals = true;
        for (const PlacedEntry& entry : entries) {
            lines += entry_line(entry);
            removals = removals && entry.removal;
        }
        if (auto written = platform::write_all(file_, lines); !written)
            return tolvane::fail("its note can't be written: " + written.error().text());
        // What goes in place is listed on the disk first; a removal is listed once made.
        if (!removals && ::fdatasync(file_.get()) != 0)
            return tolvane::fail("its note can't be written: " + platform::SysError{errno}.text());
        return {};
    }

private:
    fs::path note_;
    platform::Fd file_;
};

// Whether `now` is the entry `made` names (one a killed write put in place): on a FUSE file system a renamed name is numbered afresh, keeping its size and time, and one over exFAT
// hands back the time the disk kept (10 ms steps) once it forgot the file.
bool is_made_entry(const PlacedEntry& made, const SeenEntry& now) {
    if (!made.known) return true;
    if (now.size != made.size) return false;
    if (now.device == made.device && now.inode == made.inode) return true;
    if (now.modified_s == made.modified_s && now.modified_ns == made.modified_ns) return true;
    constexpr std::int64_t DISK_STEP_NS = 10'000'000;
    const std::int64_t now_ns = now.modified_s * 1'000'000'000 + now.modified_ns;
    const std::int64_t made_ns = made.modified_s * 1'000'000'000 + made.modified_ns;
    return now_ns % DISK_STEP_NS == 0 && now_ns <= made_ns && made_ns - now_ns < DISK_STEP_NS;
}

// Whether every component of `path` is listed under its very spelling beneath `worktree` (on a
// folder that does not tell upper from lower case, a lookup answers one spelling for another).
// A folder that cannot be listed answers no.
class Spellings {
public:
    explicit Spellings(fs::path worktree) : worktree_(std::move(worktree)) {}

    bool listed_as_spelled(const std::string& path) {
        std::string folder;
        for (std::size_t at = 0; at <= path.size();) {
            const std::size_t slash = std::min(path.find('/', at), path.size());
            const std::string name = path.substr(at, slash - at);
            if (!names_in(folder).count(name)) return false;
            folder += (folder.empty() ? "" : "/") + name;
            at = slash + 1;
        }
        return true;
    }

private:
    const std::set<std::string>& names_in(const std::string& folder) {
        const auto known = listed_.find(folder);
        if (known != listed_.end()) return known->second;
        std::set<std::string>& names = listed_[folder];
        std::error_code ec;
        for (fs::directory_iterator it(folder.empty() ? worktree_ : worktree_ / folder, ec), end; !ec && it != end;
             it.increment(ec))
            names.insert(it->path().filename().string());
        return names;
    }

    fs::path worktree_;
    std::map<std::string, std::set<std::string>> listed_;
};

// Whether `seen` (a file or a link at `path`) holds `before`'s entry there as it is: nothing for
// the put-back to undo, whoever made it.
bool holds_before(git_tree* before, const std::string& path, const SeenEntry& seen) {
    git_tree_entry* raw = nullptr;
    if (git_tree_entry_bypath(&raw, before, path.c_str()) != 0) return false;
    const libgit::TreeEntry held(raw);
    const git_filemode_t mode = git_tree_entry_filemode(held.get());
    if (seen.content != libgit::hex(*git_tree_entry_id(held.get()))) return false;
    if (mode == GIT_FILEMODE_LINK) return seen.kind == SeenEntry::Kind::link;
    if (seen.kind != SeenEntry::Kind::file) return false;
    return ((seen.mode & S_IXUSR) != 0) == (mode == GIT_FILEMODE_BLOB_EXECUTABLE);
}

// Of the back delta's paths, those someone else changed since the write (per the note's `entries`),
// which the put-back leaves: an entry that is a file or a link, differs from `before`'s and is not
// the one the write made at that path under that spelling; nothing where `before` holds a file
// that the write neither removed nor made (removed, or renamed away, by someone else). A path
// reaching such an entry under another spelling goes with it.
std::set<std::string> not_made_by_the_write(git_tree* before, const TreeDelta& back, const FolderSeen& seen,
                                            const NoteEntries& entries, const fs::path& worktree) {
    const MadeEntries& made = entries.made;
    std::set<std::string> theirs;
    Spellings spellings(worktree);
    for (const std::string& path : back.changed) {
        const auto at = seen.find(path);
        if (at != seen.end() && at->second.alias.empty() && at->second.kind == SeenEntry::Kind::missing &&
            !made.count(path) && !entries.removed.count(path))
            theirs.insert(path);
    }
    for (const std::string_view view : back.paths()) {
        const auto at = seen.find(view);
        if (at == seen.end() || !at->second.alias.empty()) continue;
        const SeenEntry& now = at->second;
        if (now.kind != SeenEntry::Kind::file && now.kind != SeenEntry::Kind::link) continue;
        const std::string path(view);
        if (holds_before(before, path, now)) continue;
        const auto entry = made.find(path);
        if (entry == made.end() || !is_made_entry(entry->second, now) || !spellings.listed_as_spelled(path))
            theirs.insert(path);
    }
    for (const std::string_view view : back.paths()) {
        const auto at = seen.find(view);
        if (at != seen.end() && !at->second.alias.empty() && theirs.count(at->second.alias))
            theirs.insert(std::string(view));
    }
    return theirs;
}

// Puts every path of the merge's delta that holds the merge's version back to `before`'s, then the
// index (`before`'s tree when HEAD still names `before`, else only the put-back paths); paths
// changed since are left and listed in `left`. HEAD is not touched. With `index_moved` false (the
// update stopped before it wrote the index, which still names `before`'s tree), the index's refresh
// only brings the put-back files' status up to date: one that fails (a lock the agent's own git
// holds while its commit's hook runs) is a warning, not a failed put-back. The paths the write
// stopped at (`stopped_at`) are left too: the write never put anything there, so what stands
// there is an edit made meanwhile, even one holding the merge's very version.
tolvane::Status put_back(git_repository* repo, const fs::path& worktree, const std::string& before,
                         const std::string& merge, bool head_is_before, std::vector<std::string>& left,
                         bool index_moved = true, const std::vector<std::string>& stopped_at = {},
                         std::vector<std::string>* held = nullptr) {
    auto forward = tree_delta_between(repo, before, merge);
    if (!forward) return tolvane::fail(forward.error());
    auto before_tree = checkpoint::revparse_tree(repo, before);
    if (!before_tree) return tolvane::fail(before_tree.error());
    // Backwards: what the earlier head holds is written again, what only the merge added goes. A
    // folder the earlier head holds where the merge made a file is no file to write back: the
    // merge's file goes, and the folder's files, each a path of the delta, are written back by
    // their own paths (the folder made again on the way).
    TreeDelta back;
    for (const std::string_view view : forward->paths()) {
        const std::string path(view);
        if (std::find(stopped_at.begin(), stopped_at.end(), path) != stopped_at.end()) continue;
        git_tree_entry* raw = nullptr;
        const bool held_before = git_tree_entry_bypath(&raw, before_tree->get(), path.c_str()) == 0 &&
                                 git_tree_entry_type(raw) != GIT_OBJECT_TREE;
        if (raw) git_tree_entry_free(raw);
        (held_before ? back.changed : back.deleted).push_back(path);
    }
    auto scan = scan_against_trees(repo, worktree, merge, before, back);
    if (!scan) return tolvane::fail(scan.error());
    left = scan->differing;
    left.insert(left.end(), stopped_at.begin(), stopped_at.end());
    // Only what the write made goes back, where its note lists the entries it made.
    std::set<std::string> theirs;
    if (const auto note = tolvane::read_or_none(own_folder(repo) / MERGE_NOTE, MERGE_NOTE_LIMIT))
        if (const auto made = entries_of_note(*note))
            theirs = not_made_by_the_write(before_tree->get(), back, scan->seen, *made, worktree);
    for (const std::string& path : theirs)
        if (const auto seen = scan->seen.find(path); seen != scan->seen.end() && seen->second.alias.empty() &&
                                                     std::find(left.begin(), left.end(), path) == left.end())
            left.push_back(path);
    auto merge_tree = checkpoint::revparse_tree(repo, merge);
    if (!merge_tree) return tolvane::fail(merge_tree.error());
    TreeDelta reached;
    for (const std::string& path : back.changed) {
        const auto seen = scan->seen.find(path);
        if (seen == scan->seen.end() || theirs.count(path)) continue;
        // Nothing where the merge holds a file: not the merge's version, but an edit made since
        // (a removal, a folder renamed away), which the earlier version written there would undo.
        if (seen->second.kind == SeenEntry::Kind::missing && seen->second.alias.empty()) {
            git_tree_entry* merged = nullptr;
            const bool held_by_merge = git_tree_entry_bypath(&merged, merge_tree->get(), path.c_str()) == 0;
            if (merged) git_tree_entry_free(merged);
            if (held_by_merge) {
                left.push_back(path);
                continue;
            }
        }
        reached.changed.push_back(path);
    }
    for (const std::string& path : back.deleted)
        if (scan->seen.count(path) && !theirs.count(path)) reached.deleted.push_back(path);
    // The write stops at the first path it finds changed, or held open for writing by a program
    // (which no look before it tells); every other path is still the put-back's, so it goes on
    // with the rest, leaving those.
    FolderWriteOutcome outcome;
    while (!reached.changed.empty() || !reached.deleted.empty()) {
        FolderWriteOutcome round =
            write_tree_delta(repo, before, reached, scan->seen, worktree_target(own_folder(repo), worktree));
        for (const std::string& path : round.removed) remove_emptied_folders(worktree, path, before_tree->get());
        outcome.written.insert(outcome.written.end(), round.written.begin(), round.written.end());
        outcome.removed.insert(outcome.removed.end(), round.removed.begin(), round.removed.end());
        if (!round.result) return tolvane::fail(round.result.error());
        left.insert(left.end(), round.changed_meanwhile.begin(), round.changed_meanwhile.end());
        if (held) held->insert(held->end(), round.held_for_writing.begin(), round.held_for_writing.end());
        if (round.changed_meanwhile.empty()) break;
        std::set<std::string> done(round.written.begin(), round.written.end());
        done.insert(round.removed.begin(), round.removed.end());
        done.insert(round.changed_meanwhile.begin(), round.changed_meanwhile.end());
        TreeDelta rest;
        for (const std::string& path : reached.changed)
            if (!done.count(path)) rest.changed.push_back(path);
        for (const std::string& path : reached.deleted)
            if (!done.count(path)) rest.deleted.push_back(path);
        if (rest.changed.size() + rest.deleted.size() == reached.changed.size() + reached.deleted.size()) break;
        reached = std::move(rest);
    }
    if (head_is_before) {
        tolvane::Status indexed = index_to(repo, before, worktree, outcome.written);
        if (!indexed && !index_moved) {
            logging::warn(MERGE_WRITE_LOG_TARGET, "The files of a failed update are put back; the index's status of "
                                                  "them was not brought up to date: " +
                                                      logging::outside_value(indexed.error()));
            return {};
        }
        return indexed;
    }
    return index_put_back(repo, before_tree->get(), worktree, outcome.written, outcome.removed);
}

// The changed paths that `before` holds a file or a link at and the worktree holds nothing at: the
// agent removed or renamed them since `before` took its edits (while the operation ran). Writing
// the merge's version there would undo that removal, or turn the rename into a copy.
tolvane::Result<std::vector<std::string>> removed_since(git_repository* repo, const std::string& before,
                                                         const TreeDelta& delta, const FolderSeen& seen) {
    std::vector<std::string> gone;
    std::optional<libgit::Tree> before_tree;
    for (const std::string& path : delta.changed) {
        const auto entry = seen.find(path);
        if (entry == seen.end() || entry->second.kind != SeenEntry::Kind::missing || !entry->second.alias.empty())
            continue;
        if (!before_tree) {
            auto tree = checkpoint::revparse_tree(repo, before);
            if (!tree) return tolvane::fail(tree.error());
            before_tree.emplace(std::move(*tree));
        }
        git_tree_entry* raw = nullptr;
        if (git_tree_entry_bypath(&raw, before_tree->get(), path.c_str()) != 0) continue;
        const git_filemode_t mode = git_tree_entry_filemode(raw);
        git_tree_entry_free(raw);
        if (mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE || mode == GIT_FILEMODE_LINK)
            gone.push_back(path);
    }
    return gone;
}

void remove_note(git_repository* repo) {
    std::error_code ec;
    fs::remove(own_folder(repo) / MERGE_NOTE, ec);
}

// Writes the commit `to` into the worktree, then the index, then `head_moved` points HEAD at it; on
// any failure the session is put back as it was. A HEAD step that failed although HEAD names `to`
// afterwards (a git ended after it wrote the ref) counts as done: the files and the index are
// `to`'s already, and putting them back would leave them older than HEAD.
tolvane::Result<void, Failure> write_commit(git_repository* repo, const fs::path& worktree, const std::string& before,
                                            const std::string& to, const std::function<tolvane::Status()>& head_moved) {
    auto delta = tree_delta_between(repo, before, to);
    if (!delta) return failed(delta.error());
    auto scan = scan_against_trees(repo, worktree, before, to, *delta);
    if (!scan) return failed(scan.error());
    if (!scan->differing.empty())
        return Err(Failure{Failure::Kind::would_replace, {}, std::move(scan->differing), true, {}});
    auto gone = removed_since(repo, before, *delta, scan->seen);
    if (!gone) return failed(gone.error());
    if (!gone->empty()) return Err(Failure{Failure::Kind::changed_meanwhile, {}, std::move(*gone), true, {}});
    if (auto noted = tolvane::write_atomic(own_folder(repo) / MERGE_NOTE,
                                           before + "\n" + to + "\n" + std::string(ENTRIES_LINE) + "\n");
        !noted)
        return failed("Couldn't note the update before writing it: " + noted.error());

    EntryJournal journal(own_folder(repo) / MERGE_NOTE);
    TreeWriteTarget target = worktree_target(own_folder(repo), worktree);
    target.before_placing = [&](const std::vector<PlacedEntry>& entries) { return journal.list(entries); };
    const FolderWriteOutcome written = write_tree_delta(repo, to, *delta, scan->seen, target);
    Failure failure;
    // Whether the index was written to `to`'s tree: only then has the put-back an index to undo.
    bool index_moved = false;
    if (!written.complete()) {
        failure = written.result ? Failure{Failure::Kind::changed_meanwhile, {}, written.changed_meanwhile, true,
                                           written.held_for_writing}
                                 : Failure{Failure::Kind::failed, written.result.error(), {}, true, {}};
    } else if (auto indexed = delta->changed.empty() && delta->deleted.empty() && index_already_is(repo, to)
                                  ? tolvane::Status{}
                                  : index_to(repo, to, worktree, written.written);
               !indexed) {
        failure.error = indexed.error();
    } else {
        index_moved = true;
        auto moved = head_moved();
        if (moved || head_of(repo) == to) {
            remove_note(repo);
            return {};
        }
        failure.error = moved.error();
    }
    std::vector<std::string> left;
    std::vector<std::string> held;
    if (auto back = put_back(repo, worktree, before, to, true, left, index_moved, written.changed_meanwhile, &held);
        !back) {
        failure.undone = false;
        logging::warn(MERGE_WRITE_LOG_TARGET,
                      "Couldn't put back the files of a failed update: " + logging::outside_value(back.error()));
        return Err(std::move(failure));
    }
    remove_note(repo);
    // What the put-back left as someone else made it changed while the update wrote, too; and what
    // it left because a program holds it open for writing, held too.
    if (failure.kind == Failure::Kind::changed_meanwhile) {
        for (const std::string& path : left)
            if (std::find(failure.paths.begin(), failure.paths.end(), path) == failure.paths.end())
                failure.paths.push_back(path);
        for (const std::string& path : held)
            if (std::find(failure.held_for_writing.begin(), failure.held_for_writing.end(), path) ==
                failure.held_for_writing.end())
                failure.held_for_writing.push_back(path);
    }
    return Err(std::move(failure));
}

// The worktree's own repository folder, read from its `.git` file without opening the repository.
std::optional<fs::path> worktree_own_folder(const fs::path& worktree) {
    const auto text = tolvane::read_or_none(worktree / ".git", 4096);
    if (!text || text->rfind("gitdir:", 0) != 0) return std::nullopt;
    std::string path = text->substr(7);
    while (!path.empty() && (path.front() == ' ' || path.front() == '\t')) path.erase(path.begin());
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r' || path.back() == ' ')) path.pop_back();
    if (path.empty()) return std::nullopt;
    const fs::path own(path);
    return own.is_absolute() ? own : worktree / own;
}

// Whether `own` is the folder of one of `gitdir`'s linked worktrees: the note is only ever written
// there, and another folder's `.git` (the user's own repository) is never acted on.
bool is_worktree_folder_of(const fs::path& own, const fs::path& gitdir) {
    std::error_code ec;
    return own.parent_path().filename() == "worktrees" && fs::equivalent(own.parent_path().parent_path(), gitdir, ec);
}

// HEAD holds `merge`: it is that commit or a descendant of it.
bool head_holds(git_repository* repo, const std::string& head, const std::string& merge) {
    if (head == merge) return true;
    auto head_id = oid_of(head);
    auto merge_id = oid_of(merge);
    return head_id && merge_id && git_graph_descendant_of(repo, &*head_id, &*merge_id) == 1;
}

}  // namespace

tolvane::Result<SessionMergeTree> compute_session_merge(const tolvane_git::ProjectGit& git, const fs::path& worktree,
                                                        const std::string& target) {
    auto repo = checkpoint::open_repo(git.gitdir, worktree.string());
    if (!repo) return tolvane::fail(repo.error());
    // Run with the worktree's own folder as the repository, HEAD is the session's: the conflict
    // markers read "HEAD" and the target, as git's merge writes them.
    auto merge = compute_publish_merge(tolvane_git::ProjectGit{own_folder(repo->get()), worktree}, "HEAD", target);
    if (!merge) return tolvane::fail(merge.error());
    SessionMergeTree computed;
    computed.merge = std::move(*merge);
    if (computed.merge.clean) return computed;
    computed.masks = fold_unmerged_stages(computed.merge.records);
    const std::vector<std::string> paths = computed.merge.conflicted_paths();
    auto blobs = read_tree_blobs(git.gitdir, computed.merge.tree, paths);
    if (!blobs) return tolvane::fail(blobs.error());
    computed.blobs = std::move(*blobs);
    auto sides = read_unmergeable_sides(git.gitdir, computed.merge.records, paths);
    if (!sides) return tolvane::fail(sides.error());
    computed.settling =
        settle_publish_conflicts(computed.merge, computed.masks, computed.blobs, *sides, SessionSide::Ours);
    return computed;
}

tolvane::Result<void, SessionMergeFailure> write_merge_into_session(const tolvane_git::ProjectGit& git,
                                                                    const fs::path& worktree,
                                                                    const std::string& head_before,
                                                                    const std::string& merge,
                                                                    const std::string& message) {
    auto repo = checkpoint::open_repo(git.gitdir, worktree.string());
    if (!repo) return failed(repo.error());
    git_repository* opened = repo->get();
    return write_commit(opened, worktree, head_before, merge,
                        [&] { return move_head(opened, merge, head_before, message); });
}

tolvane::Result<void, SessionMergeFailure> write_commit_into_session(const tolvane_git::ProjectGit& git,
                                                                     const fs::path& worktree,
                                                                     const std::string& before, const std::string& to,
                                                                     const std::function<tolvane::Status()>& head_moved) {
    auto repo = checkpoint::open_repo(git.gitdir, worktree.string());
    if (!repo) return failed(repo.error());
    return write_commit(repo->get(), worktree, before, to, head_moved);
}

std::string held_for_writing_text(const std::vector<std::string>& paths, std::string_view again) {
    const bool one = paths.size() == 1;
    return "a program has " + merge_listed_paths(paths) + " open for writing in the session, so Tolvane left " +
           (one ? "it as it is" : "them as they are") + " and put the update back. Close " + (one ? "it" : "them") +
           " there and " + std::string(again) + " to bring in the folder's changes.";
}

bool SessionMergeFailure::only_held_for_writing() const {
    if (kind != Kind::changed_meanwhile || paths.empty()) return false;
    return std::all_of(paths.begin(), paths.end(), [&](const std::string& path) {
        return std::find(held_for_writing.begin(), held_for_writing.end(), path) != held_for_writing.end();
    });
}

std::string merge_listed_paths(const std::vector<std::string>& paths) {
    constexpr std::size_t NAMED = 20;
    std::string out;
    for (std::size_t i = 0; i < paths.size() && i < NAMED; ++i) out += (i ? ", " : "") + libgit::path_text(paths[i]);
    if (paths.size() > NAMED) out += ", and " + std::to_string(paths.size() - NAMED) + " more";
    return out;
}

tolvane::Result<SessionMerge, SessionMergeFailure> merge_into_session(const tolvane_git::ProjectGit& git,
                                                                      const fs::path& worktree,
                                                                      const std::string& target,
                                                                      const std::string& head_before,
                                                                      const std::string& message) {
    auto tree = merged_tree(git, worktree, target);
    if (!tree) return Err(std::move(tree).error());
    if (auto* conflicts = std::get_if<session_merge::Conflicts>(&*tree)) return SessionMerge{std::move(*conflicts)};
    auto commit = git.run_in_gitdir(
        {"commit-tree", std::get<std::string>(*tree), "-p", head_before, "-p", target, "-m", message});
    if (!commit) return failed(commit.error());
    if (auto written = write_merge_into_session(git, worktree, head_before, *commit, message); !written)
        return Err(std::move(written).error());
    return SessionMerge{session_merge::Merged{*commit}};
}

tolvane::Status undo_interrupted_merge_write(const tolvane_git::ProjectGit& git, const fs::path& worktree,
                                             const std::string& name) {
    const auto own = worktree_own_folder(worktree);
    if (!own || !is_worktree_folder_of(*own, git.gitdir)) return {};
    // Whatever stops the put-back stops the caller too: the merge's files left in place would be
    // committed as the session's own work, and the next Save would publish them.
    const auto cannot = [&](const std::string& why) -> tolvane::Status {
        logging::warn(MERGE_WRITE_LOG_TARGET, "Couldn't put back the files an interrupted update of '" +
                                                  logging::outside_value(name) +
                                                  "' wrote: " + logging::outside_value(why));
        return tolvane::fail("Couldn't put back the files an interrupted update of '" + name + "' wrote: " + why +
                             ". Nothing was committed — try again once the session's files can be written.");
    };
    const fs::path note_file = *own / MERGE_NOTE;
    std::error_code missing;
    if (!fs::exists(note_file, missing)) {
        if (!missing) return {};
        return cannot("its note can't be looked at: " + missing.message());
    }
    const auto note = tolvane::read_or_none(note_file, MERGE_NOTE_LIMIT);
    if (!note) return cannot("its note can't be read");
    auto repo = checkpoint::open_repo(git.gitdir, worktree.string());
    if (!repo) return cannot(repo.error());
    const std::size_t line = note->find('\n');
    const std::string before = note->substr(0, line);
    const std::string merge =
        line == std::string::npos ? std::string() : note->substr(line + 1, note->find('\n', line + 1) - line - 1);
    if (!is_object_id(before) || !is_object_id(merge)) {
        remove_note(repo->get());
        return {};
    }
    // Finished: HEAD holds the merge, so its files are the session's own now.
    const std::optional<std::string> head = head_of(repo->get());
    if (head && head_holds(repo->get(), *head, merge)) {
        remove_note(repo->get());
        return {};
    }
    // Otherwise whatever moved HEAD since (a checkpoint, the agent's own commit) may have taken the
    // merge's files as the session's work: every file still holding the merge's version goes back.
    std::vector<std::string> left;
    if (auto back = put_back(repo->get(), worktree, before, merge, head == before, left); !back)
        return cannot(back.error());
    remove_note(repo->get());
    std::string kept;
    for (const std::string& path : left) kept += " " + logging::outside_value(path);
    logging::warn(MERGE_WRITE_LOG_TARGET, "Put back the files an interrupted update of '" +
                                              logging::outside_value(name) + "' had written" +
                                              (left.empty() ? std::string() : "; left as they are:" + kept));
    return {};
}

void put_back_before_checkpoints() {
    checkpoint::put_back_unfinished_writes.set([](const fs::path& gitdir, const std::string& worktree) {
        const fs::path folder(worktree);
        return undo_interrupted_merge_write(tolvane_git::ProjectGit{gitdir, folder}, folder,
                                            folder.filename().string());
    });
    checkpoint::unfinished_write_noted.set(
        [](const std::string& worktree) { return merge_write_noted(fs::path(worktree)); });
}

bool merge_write_noted(const fs::path& worktree) {
    const auto own = worktree_own_folder(worktree);
    std::error_code ec;
    return own && fs::exists(*own / MERGE_NOTE, ec);
}

}  // namespace sessions
