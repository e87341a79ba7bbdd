// The publish merge: git's tree-level merge read into a `PublishMerge`, and the settling of the
// conflicts that cannot be merged as text.
#include "sessions/publish_merge.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "checkpoint/repo.h"
#include "ground/utf8.h"
#include "libgit/libgit.h"
#include "logging/logging.h"
#include "sessions/git_output.h"

namespace sessions {
namespace {

constexpr std::string_view PUBLISH_MERGE_LOG_TARGET = "tolvane_desktop_lib::sessions";

bool is_merge_field_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim_merge_field(std::string_view text) {
    while (!text.empty() && is_merge_field_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_merge_field_space(text.back())) text.remove_suffix(1);
    return text;
}

// A count field: one optional "+", then decimal digits fitting 64 bits.
std::optional<std::uint64_t> merge_message_count(std::string_view field) {
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    if (field.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = std::uint64_t(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The octal mode of a settled entry, or why it is unreadable.
tolvane::Result<std::uint32_t> settled_octal_mode(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return tolvane::fail(std::string("it is empty"));
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '7') return tolvane::fail("'" + std::string(1, c) + "' is not an octal digit");
        value = value * 8 + std::uint64_t(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return tolvane::fail(std::string("it is too large"));
    }
    return std::uint32_t(value);
}

using SettledIndex = libgit::Index;

// ---- The merge's own object folder ----
//
// git's merge writes every tree and merged blob of its result into the object store, and git 2.39
// writes a tree entry of mode 0 and the null id for a file it moved aside from a folder the other
// side renamed ("<path>~<side>"): a tree `git fsck --strict` refuses, which no later step could take
// back out of the store. So git writes into a folder of the merge's own inside the store's objects
// folder (git's own "tmp_objdir-" names, which its prune clears when a kill left one), reading the
// store through it as an alternate; what it wrote is moved into the store only once read: the
// blobs first, then each tree after the trees beneath it, so that a kill part way leaves no tree
// naming an object the store lacks. A tree holding such an entry is written again without it.

constexpr std::string_view MERGE_FOLDER_PREFIX = "tmp_objdir-merge-";
// A folder is made under this name and takes the one above only once its mark is held.
constexpr std::string_view NEW_MERGE_FOLDER_PREFIX = "tmp_objdir-making-";
// Held (`flock`) for as long as the merge's folder is in use; a folder whose mark no process holds
// is a killed merge's leftover.
constexpr std::string_view MERGE_FOLDER_MARK = "in-use";

// `path` as one entry of GIT_ALTERNATE_OBJECT_DIRECTORIES, which git splits at ':' unless the entry
// is quoted as C quotes a string.
std::string quoted_alternate(const std::string& path) {
    std::string out = "\"";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            const char digits[] = {'\\', char('0' + (byte >> 6)), char('0' + ((byte >> 3) & 7)), char('0' + (byte & 7)), 0};
            out += digits;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string errno_text(int error) { return std::strerror(error); }

bool is_hex_name(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The leftovers of merges a kill stopped: every merge folder whose mark no process holds.
void remove_stopped_merge_folders(const std::filesystem::path& objects) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(objects, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        if (!it->path().filename().native().starts_with(MERGE_FOLDER_PREFIX)) continue;
        const std::filesystem::path mark = it->path() / MERGE_FOLDER_MARK;
        const int fd = ::open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;  // not yet marked by the merge that made it, or not one of ours
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code removed;
            std::filesystem::remove_all(it->path(), removed);
        }
        ::close(fd);
    }
}

class MergeFolder {
public:
    // Made in `objects` (the store's objects folder) and marked as in use.
    static tolvane::Result<MergeFolder> make(const std::filesystem::path& objects) {
        remove_stopped_merge_folders(objects);
        std::string made = (objects / NEW_MERGE_FOLDER_PREFIX).string() + "XXXXXX";
        if (::mkdtemp(made.data()) == nullptr)
            return tolvane::fail("Failed to make the merge's object folder: " + errno_text(errno));
        MergeFolder folder(objects, made);
        const std::filesystem::path mark = folder.folder_ / MERGE_FOLDER_MARK;
        folder.mark_ = ::open(mark.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (folder.mark_ < 0 || ::flock(folder.mark_, LOCK_EX) != 0)
            return tolvane::fail("Failed to make the merge's object folder: " + errno_text(errno));
        const std::filesystem::path named =
            objects / (std::string(MERGE_FOLDER_PREFIX) + made.substr(made.size() - 6));
        if (::rename(made.c_str(), named.c_str()) != 0)
            return tolvane::fail("Failed to make the merge's object folder: " + errno_text(errno));
        folder.folder_ = named;
        return folder;
    }
    MergeFolder(MergeFolder&& other) noexcept
        : objects_(std::move(other.objects_)), folder_(std::move(other.folder_)), mark_(std::exchange(other.mark_, -1)) {
        other.folder_.clear();
    }
    MergeFolder& operator=(MergeFolder&&) = delete;
    ~MergeFolder() {
        if (!folder_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(folder_, ec);
        }
        if (mark_ >= 0) ::close(mark_);
    }

    const std::filesystem::path& path() const { return folder_; }
    const std::filesystem::path& objects() const { return objects_; }

    // The ids of the loose objects git wrote here.
    std::vector<git_oid> written() const {
        std::vector<git_oid> ids;
        std::error_code ec;
        for (auto fan = std::filesystem::directory_iterator(folder_, ec);
             !ec && fan != std::filesystem::directory_iterator(); fan.increment(ec)) {
            const std::string prefix = fan->path().filename().string();
            if (prefix.size() != 2 || !is_hex_name(prefix)) continue;
            std::error_code inner;
            for (auto file = std::filesystem::directory_iterator(fan->path(), inner);
                 !inner && file != std::filesystem::directory_iterator(); file.increment(inner)) {
                const std::string hex = prefix + file->path().filename().string();
                git_oid id{};
                if (hex.size() == GIT_OID_HEXSZ && is_hex_name(hex) && git_oid_fromstr(&id, hex.c_str()) == 0)
                    ids.push_back(id);
            }
        }
        return ids;
    }
    bool holds(const git_oid& id) const {
        std::error_code ec;
        return std::filesystem::exists(relative(id), ec);
    }
    // Moves the loose file of `id` into the store (where the store holds it already, it stays so).
    tolvane::Status keep(const git_oid& id) const {
        const std::filesystem::path from = relative(id);
        const std::filesystem::path to = objects_ / from.lexically_relative(folder_);
        if (::mkdir(to.parent_path().c_str(), 0777) != 0 && errno != EEXIST)
            return tolvane::fail("Failed to keep the merged object " + libgit::hex(id) + ": " + errno_text(errno));
        if (::rename(from.c_str(), to.c_str()) == 0) return {};
        if (errno != ENOENT)
            return tolvane::fail("Failed to keep the merged object " + libgit::hex(id) + ": " + errno_text(errno));
        // Gone from here: another program's prune (git's takes every "tmp_" folder at once) took
        // it. Only where the store holds it may a tree name it.
        struct stat st {};
        if (::lstat(to.c_str(), &st) != 0) return removed_meanwhile(id);
        return {};
    }
    static tolvane::Status removed_meanwhile(const git_oid& id) {
        return tolvane::fail("Failed to keep the merged object " + libgit::hex(id) +
                             ": it was removed from the merge's object folder meanwhile");
    }

private:
    MergeFolder(std::filesystem::path objects, std::filesystem::path folder)
        : objects_(std::move(objects)), folder_(std::move(folder)) {}
    std::filesystem::path relative(const git_oid& id) const {
        const std::string hex = libgit::hex(id);
        return folder_ / hex.substr(0, 2) / hex.substr(2);
    }

    std::filesystem::path objects_;
    std::filesystem::path folder_;
    int mark_ = -1;
};

bool is_lost_entry(const git_tree_entry* entry) {
    return git_tree_entry_filemode_raw(entry) == 0 || git_oid_is_zero(git_tree_entry_id(entry));
}

// The tree `id` as the store will hold it: where git wrote it into `folder`, moved into the store
// after the trees beneath it, or, when it or a tree beneath it held an entry with no object (mode 0
// or the null id; its path goes to `lost`), written into the store again without that entry.
// Answers the id that stands for it.
tolvane::Result<git_oid> keep_tree(git_repository* repo, git_odb* store, const MergeFolder& folder, const git_oid& id,
                                   const std::string& prefix, std::vector<std::string>& lost) {
    if (!folder.holds(id)) {
        // The store held it already, unless a prune took it from the folder meanwhile.
        if (git_odb_exists(store, &id) == 1) return id;
        return tolvane::fail(MergeFolder::removed_meanwhile(id).error());
    }
    git_tree* raw = nullptr;
    if (const int rc = git_tree_lookup(&raw, repo, &id); rc < 0)
        return tolvane::fail("Failed to read the merged tree: " + libgit::error_text(rc));
    const libgit::Tree tree(raw);
    struct Kept {
        const git_tree_entry* entry;
        git_oid id;
    };
    std::vector<Kept> kept;
    bool changed = false;
    for (std::size_t i = 0; i < git_tree_entrycount(raw); ++i) {
        const git_tree_entry* entry = git_tree_entry_byindex(raw, i);
        const std::string path = prefix + git_tree_entry_name(entry);
        if (is_lost_entry(entry)) {
            lost.push_back(path);
            changed = true;
            continue;
        }
        git_oid entry_id = *git_tree_entry_id(entry);
        if (git_tree_entry_type(entry) == GIT_OBJECT_TREE) {
            auto sub = keep_tree(repo, store, folder, entry_id, path + "/", lost);
            if (!sub) return tolvane::fail(std::move(sub).error());
            changed = changed || !git_oid_equal(&*sub, &entry_id);
            entry_id = *sub;
        } else if (git_tree_entry_type(entry) == GIT_OBJECT_BLOB && git_odb_exists(store, &entry_id) != 1) {
            // A blob git wrote that a prune took from the folder before it was moved.
            return tolvane::fail(MergeFolder::removed_meanwhile(entry_id).error());
        }
        kept.push_back({entry, entry_id});
    }
    if (!changed) {
        if (auto moved = folder.keep(id); !moved) return tolvane::fail(std::move(moved).error());
        return id;
    }
    git_treebuilder* builder_raw = nullptr;
    if (const int rc = git_treebuilder_new(&builder_raw, repo, nullptr); rc < 0)
        return tolvane::fail("Failed to write the merged tree again: " + libgit::error_text(rc));
    const std::unique_ptr<git_treebuilder, void (*)(git_treebuilder*)> builder(builder_raw, git_treebuilder_free);
    for (const Kept& entry : kept)
        if (const int rc = git_treebuilder_insert(nullptr, builder_raw, git_tree_entry_name(entry.entry), &entry.id,
                                                  git_tree_entry_filemode(entry.entry));
            rc < 0)
            return tolvane::fail("Failed to write the merged tree again: " + libgit::error_text(rc));
    git_oid written{};
    if (const int rc = git_treebuilder_write(&written, builder_raw); rc < 0)
        return tolvane::fail("Failed to write the merged tree again: " + libgit::error_text(rc));
    return written;
}

// Moves what git wrote into `folder` into the store, `merge.tree` read as `keep_tree` reads it: its
// id and `lost` are the store's. Trees git wrote that the merged tree does not hold stay behind.
tolvane::Status keep_merged_objects(git_repository* repo, const MergeFolder& folder, PublishMerge& merge) {
    git_odb* odb = nullptr;
    if (const int rc = git_repository_odb(&odb, repo); rc < 0)
        return tolvane::fail("Failed to read the merged objects: " + libgit::error_text(rc));
    const std::unique_ptr<git_odb, void (*)(git_odb*)> owned(odb, git_odb_free);
    if (const int rc = git_odb_add_disk_alternate(odb, folder.path().c_str()); rc < 0)
        return tolvane::fail("Failed to read the merged objects: " + libgit::error_text(rc));
    // The store alone, its own cache empty: whether it holds what the merged tree names, whatever
    // was read out of the folder since.
    git_odb* store_raw = nullptr;
    if (const int rc = git_odb_open(&store_raw, folder.objects().c_str()); rc < 0)
        return tolvane::fail("Failed to read the merged objects: " + libgit::error_text(rc));
    const std::unique_ptr<git_odb, void (*)(git_odb*)> store(store_raw, git_odb_free);
    for (const git_oid& id : folder.written()) {
        std::size_t size = 0;
        git_object_t type = GIT_OBJECT_INVALID;
        if (const int rc = git_odb_read_header(&size, &type, odb, &id); rc < 0)
            return tolvane::fail("Failed to read the merged objects: " + libgit::error_text(rc));
        if (type == GIT_OBJECT_TREE) continue;
        if (auto moved = folder.keep(id); !moved) return moved;
    }
    git_oid root{};
    if (const int rc = git_oid_fromstrn(&root, merge.tree.data(), merge.tree.size()); rc < 0)
        return tolvane::fail(libgit::error_text(rc));
    auto kept = keep_tree(repo, store_raw, folder, root, "", merge.lost);
    if (!kept) return tolvane::fail(std::move(kept).error());
    if (!merge.lost.empty()) {
        std::string shown;
        for (const std::string& path : merge.lost) shown += (shown.empty() ? "" : ", ") + logging::outside_value(path);
        logging::warn(PUBLISH_MERGE_LOG_TARGET, "git's merge wrote an entry with no object at " + shown +
                                                    "; the merged tree is kept without it: " +
                                                    logging::outside_value(merge.messages));
    }
    merge.tree = libgit::hex(*kept);
    return {};
}

tolvane::Status settle_in_merged_index(git_index* index, const SettledPath& settled) {
    if (const auto* keep = std::get_if<settlement::Keep>(&settled.settlement)) {
        auto mode = settled_octal_mode(keep->mode);
        if (!mode)
            return tolvane::fail("Unreadable file mode " + keep->mode + " for " + settled.path + ": " + mode.error());
        git_index_entry entry{};
        if (const int rc = git_oid_fromstrn(&entry.id, keep->oid.data(), keep->oid.size()); rc < 0)
            return tolvane::fail(libgit::error_text(rc));
        entry.mode = *mode;
        entry.path = settled.path.c_str();
        if (const int rc = git_index_add(index, &entry); rc < 0)
            return tolvane::fail("Failed to settle " + settled.path + ": " + libgit::error_text(rc));
        return {};
    }
    if (git_index_get_bypath(index, settled.path.c_str(), 0) == nullptr) return {};
    if (const int rc = git_index_remove_bypath(index, settled.path.c_str()); rc < 0)
        return tolvane::fail("Failed to settle the deletion of " + settled.path + ": " + libgit::error_text(rc));
    return {};
}

}  // namespace

tolvane::Hook<void(const std::filesystem::path&)> merge_objects_written([](const std::filesystem::path&) {});

std::vector<std::string> PublishMerge::conflicted_paths() const {
    std::vector<std::string> paths;
    paths.reserve(records.size());
    for (const UnmergedEntry& entry : records) paths.push_back(entry.path);
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

bool PublishMerge::has_conflict_without_records() const {
    if (clean) return false;
    if (records.empty()) return true;
    std::set<std::string_view> recorded;
    for (const UnmergedEntry& entry : records) recorded.insert(entry.path);
    for (const MessageConflict& message : message_conflicts) {
        if (message.description.rfind("CONFLICT", 0) != 0) continue;
        if (message.paths.empty()) return true;
        for (const std::string& path : message.paths)
            if (!recorded.count(path)) return true;
    }
    return false;
}

bool PublishMerge::has_file_against_folder() const {
    if (clean) return false;
    if (!lost.empty()) return true;
    if (std::any_of(message_conflicts.begin(), message_conflicts.end(),
                    [](const MessageConflict& message) { return message.description == "CONFLICT (file/directory)"; }))
        return true;
    // A conflicted path beneath another: git carried one side's files into a folder the other side
    // renamed, where a file of the same name as their folder stands, and reports only where they
    // went ("CONFLICT (file location)"), with no entry it could show for the files beneath.
    const std::vector<std::string> paths = conflicted_paths();
    const std::set<std::string_view> all(paths.begin(), paths.end());
    for (const std::string& path : paths)
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            if (all.count(std::string_view(path).substr(0, slash))) return true;
    return false;
}

std::vector<MessageConflict> parse_message_conflicts(const std::vector<std::string>& fields) {
    std::vector<MessageConflict> messages;
    std::size_t at = 0;
    while (at < fields.size()) {
        const std::string_view count_field = trim_merge_field(fields[at]);
        if (count_field.empty()) break;
        const auto count = merge_message_count(count_field);
        if (!count) break;
        if (*count >= fields.size() - at - 1) break;  // the description would lie past the last field
        const std::size_t description = at + 1 + std::size_t(*count);
        MessageConflict message;
        message.paths.assign(fields.begin() + std::ptrdiff_t(at + 1), fields.begin() + std::ptrdiff_t(description));
        message.description = fields[description];
        messages.push_back(std::move(message));
        at = description + 2;
    }
    return messages;
}

tolvane::Result<PublishMerge> compute_publish_merge(const tolvane_git::ProjectGit& git, const std::string& ours,
                                                    const std::string& theirs) {
    libgit::init();
    git_repository* repo_raw = nullptr;
    if (const int rc = git_repository_open_ext(&repo_raw, git.gitdir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
        rc < 0)
        return tolvane::fail("Failed to open the project repository: " + libgit::error_text(rc));
    const libgit::Repository repo(repo_raw);
    const std::string objects = libgit::loose_objects_of(repo_raw);
    if (objects.empty()) return tolvane::fail(std::string("Failed to open the project repository: no object store"));
    auto folder = MergeFolder::make(std::filesystem::path(objects).parent_path());
    if (!folder) return tolvane::fail(std::move(folder).error());
    auto ran = tolvane_git::git_reporting(git.gitdir, git.worktree, {"merge-tree", "--write-tree", "-z", ours, theirs},
                                          {{"GIT_OBJECT_DIRECTORY", folder->path().string()},
                                           {"GIT_ALTERNATE_OBJECT_DIRECTORIES", quoted_alternate(folder->objects().string())}});
    if (!ran) return tolvane::fail(std::move(ran).error());
    const std::vector<std::string_view> pieces = detail::nul_fields(ran->out);
    const std::vector<std::string> fields(pieces.begin(), pieces.end());
    const std::string_view tree = fields.empty() ? std::string_view() : trim_merge_field(fields.front());
    if (!is_object_id(tree)) {
        const std::string detail = !ran->err.empty() ? utf8::lossy(trim_merge_field(ran->err))
                                                     : utf8::lossy(trim_merge_field(ran->out));
        return tolvane::fail("git merge-tree failed: " + detail);
    }
    PublishMerge merge;
    merge.tree = std::string(tree);
    merge.clean = ran->success;
    std::size_t at = 1;
    if (!merge.clean) {
        for (; at < fields.size(); ++at) {
            if (fields[at].empty()) {
                ++at;
                break;
            }
            if (auto entry = parse_unmerged_record(fields[at])) merge.records.push_back(std::move(*entry));
        }
    }
    const std::vector<std::string> informational(fields.begin() + std::ptrdiff_t(std::min(at, fields.size())),
                                                 fields.end());
    merge.message_conflicts = parse_message_conflicts(informational);
    for (const std::string& field : informational) {
        if (field.empty()) continue;
        if (!merge.messages.empty()) merge.messages += " | ";
        merge.messages += field;
    }
    merge_objects_written(folder->path());
    if (auto kept = keep_merged_objects(repo_raw, *folder, merge); !kept) return tolvane::fail(std::move(kept).error());
    return merge;
}

SettlingOutcome settle_publish_conflicts(const PublishMerge& merge, const StageMasks& masks,
                                         const std::map<std::string, ConflictBlob>& blobs,
                                         const std::map<std::string, bool>& side_binaries, SessionSide session) {
    const int session_stage = session == SessionSide::Ours ? 2 : 3;
    // A conflict of two kinds of entry at one path (a file on one side, a link on the other): git
    // records one side at the path and moves the other aside to "<path>~<side>", a name nobody made.
    // Both are settled at the path itself, with the session's version from either name, and the
    // moved-aside name goes; an unmergeable conflict like any other.
    std::map<std::string, std::string> moved_aside;  // the name git moved a side to -> the path
    for (const MessageConflict& message : merge.message_conflicts) {
        if (message.description != "CONFLICT (distinct modes)") continue;  // git's name for the type of "distinct types"
        for (const std::string& path : message.paths)
            for (const std::string& other : message.paths)
                if (other.size() > path.size() + 1 && other.starts_with(path + "~")) moved_aside[other] = path;
    }
    const auto session_record_at = [&](const std::string& path) {
        return std::find_if(merge.records.begin(), merge.records.end(), [&](const UnmergedEntry& entry) {
            if (entry.stage != session_stage) return false;
            if (entry.path == path) return true;
            const auto aside = moved_aside.find(entry.path);
            return aside != moved_aside.end() && aside->second == path;
        });
    };
    const auto of_two_kinds = [&](const std::string& path) {
        return std::any_of(moved_aside.begin(), moved_aside.end(), [&](const auto& pair) { return pair.second == path; });
    };
    SettlingOutcome outcome;
    for (std::string& path : merge.conflicted_paths()) {
        if (moved_aside.count(path)) {
            outcome.settled.push_back(SettledPath{std::move(path), settlement::Remove{}, true});
            continue;
        }
        if (of_two_kinds(path)) {
            const auto record = session_record_at(path);
            Settlement settlement = record != merge.records.end()
                                        ? Settlement(settlement::Keep{record->mode, record->oid})
                                        : Settlement(settlement::Remove{});
            logging::info(PUBLISH_MERGE_LOG_TARGET, "Auto-resolved an unmergeable conflict in " +
                                                        logging::outside_value(path) + " by keeping the session's version");
            outcome.settled.push_back(SettledPath{std::move(path), std::move(settlement)});
            continue;
        }
        const auto shape = conflict_shape(path, masks, blobs, side_binaries);
        if (!shape || *shape == ConflictShape::Text) {
            outcome.unsettled.push_back(std::move(path));
            continue;
        }
        const auto session_record =
            std::find_if(merge.records.begin(), merge.records.end(), [&](const UnmergedEntry& entry) {
                return entry.path == path && entry.stage == session_stage;
            });
        Settlement settlement = session_record != merge.records.end()
                                    ? Settlement(settlement::Keep{session_record->mode, session_record->oid})
                                    : Settlement(settlement::Remove{});
        logging::info(PUBLISH_MERGE_LOG_TARGET, "Auto-resolved an unmergeable conflict in " + logging::outside_value(path) +
                                                    " by keeping the session's version");
        outcome.settled.push_back(SettledPath{std::move(path), std::move(settlement)});
    }
    return outcome;
}

tolvane::Result<std::string> write_settled_tree(const std::filesystem::path& gitdir, const std::string& tree_id,
                                                const std::vector<SettledPath>& settled) {
    libgit::init();
    git_repository* repo_raw = nullptr;
    if (const int rc = git_repository_open_ext(&repo_raw, gitdir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr); rc < 0)
        return tolvane::fail("Failed to open the project repository: " + libgit::error_text(rc));
    libgit::Repository repo(repo_raw);

    git_oid id{};
    if (const int rc = git_oid_fromstrn(&id, tree_id.data(), tree_id.size()); rc < 0)
        return tolvane::fail(libgit::error_text(rc));
    git_tree* tree_raw = nullptr;
    if (const int rc = git_tree_lookup(&tree_raw, repo_raw, &id); rc < 0) return tolvane::fail(libgit::error_text(rc));
    libgit::Tree tree(tree_raw);
    git_index* index_raw = nullptr;
    if (const int rc = git_index_new(&index_raw); rc < 0) return tolvane::fail(libgit::error_text(rc));
    SettledIndex index(index_raw);
    if (const int rc = git_index_read_tree(index_raw, tree_raw); rc < 0)
        return tolvane::fail("Failed to read the merged tree into an index: " + libgit::error_text(rc));

    for (const SettledPath& path : settled)
        if (auto done = settle_in_merged_index(index_raw, path); !done) return tolvane::fail(std::move(done).error());

    git_oid written{};
    if (const int rc = checkpoint::write_past_removed_object_folders(
            [&] { return git_index_write_tree_to(&written, index_raw, repo_raw); });
        rc < 0)
        return tolvane::fail("Failed to write the settled merge tree: " + libgit::error_text(rc));
    return libgit::hex(written);
}

}  // namespace sessions
