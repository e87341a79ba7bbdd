// Conversation files: the per-conversation `conversation.json`, written only when its text
// changed, loaded by id, pruned after a saved project state, and read for the titles of harness
// sessions.
#include "conversation_files/conversation_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_set>

#include "accounts/accounts.h"
#include "commands/commands.h"
#include "ground/utf8.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "private_folders/private_folders.h"
#include "resume_titles/resume_titles.h"
#include "workspaces/record.h"
#include "workspaces/workspaces.h"

namespace conversation_files {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view TARGET = "tolvane_desktop_lib::conversation_files";

// Per `conversations` folder, conversation id to the record this process last wrote to its file.
// Only lets a save skip a file whose record has not changed, by comparing the record's fields
// instead of writing its text anew for every conversation of every save; never consulted by reads,
// never persisted.
//
// Per folder too, the record lists of its last save that wrote every file it had to: a list of a
// later save that still shares a record in the same place holds what that record's file holds, so
// neither the record nor its file is looked at.
//
// Per `conversations` folder too, what its last complete prune left: the folder's stamp then (a
// folder made or removed in it changes it) and the names it kept (the lists and the saved state's
// ids). A prune that finds the same stamp and keeps at least those names has nothing to remove
// (only this component writes `conversation.json`, and only in the folders of the conversations it
// keeps), so it lists nothing. Only a stamp that was settled (`workspaces::stamp_settled`) before
// its listing is remembered; a folder a save made for a conversation it keeps moves the stamp on
// when the folder's link count tells that nothing else came or went meanwhile, and its name joins
// the remembered ones, so the save that stops keeping it looks again.
struct FolderStamp {
    dev_t device = 0;
    ino_t inode = 0;
    nlink_t links = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FolderStamp&) const = default;
};

struct Pruned {
    FolderStamp stamp;
    RecordLists lists;
    // The saved state's ids, and the folders a save made since for the conversations it kept.
    std::set<std::string> referred;
};

using WrittenRecords = std::map<std::string, tolvane::Conversation, std::less<>>;

struct Written {
    std::mutex lock;
    // Keyed by the folder's path as text: compared as text, not part by part.
    std::map<std::string, WrittenRecords, std::less<>> records;
    std::map<std::string, RecordLists, std::less<>> lists;
    std::map<std::string, Pruned, std::less<>> pruned;
    // A workspaces root and a workspace folder in it to its `conversations` folder, once made.
    std::map<std::string, fs::path, std::less<>> dirs;
};

std::optional<FolderStamp> stamp_of(const fs::path& dir) {
    struct stat found {};
    if (::stat(dir.c_str(), &found) != 0 || !S_ISDIR(found.st_mode)) return std::nullopt;
    const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    return FolderStamp{found.st_dev, found.st_ino, found.st_nlink, ns(found.st_mtim), ns(found.st_ctim)};
}

Written& written() {
    static Written record;
    return record;
}

bool is_folder_name(std::string_view id) {
    if (id.empty()) return false;
    for (const char c : id) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-' && c != '_') return false;
    }
    return true;
}

// The file's text when it exists, can be read and is UTF-8.
std::optional<std::string> read_text(const fs::path& file) {
    auto text = tolvane::read_or_none(file);
    if (!text || !utf8::valid(*text)) return std::nullopt;
    return text;
}

// One save of a folder's files, with the WRITTEN lock held.
struct FolderSave {
    const fs::path& dir;
    WrittenRecords& written;
    std::map<std::string, Pruned, std::less<>>& pruned;
    std::map<std::string, std::string> failed;
    bool made_folder = false;
};

// Makes the conversation's folder when it is missing. A folder made while the `conversations`
// folder is as the last prune left it, and that alone changed it (one more link), moves the
// remembered stamp on: the new folder is a kept conversation's.
void make_conversation_folder(FolderSave& save, const fs::path& folder) {
    const auto last = save.pruned.find(save.dir.native());
    const FolderStamp before = last != save.pruned.end() ? stamp_of(save.dir).value_or(FolderStamp{}) : FolderStamp{};
    std::error_code ec;
    const bool made = fs::create_directory(folder, ec);
    if (ec) {
        fs::create_directories(folder, ec);
        return;
    }
    if (made) save.made_folder = true;
    if (!made || last == save.pruned.end()) return;
    const FolderStamp after = stamp_of(save.dir).value_or(FolderStamp{});
    const bool only_this = before == last->second.stamp && before.links != 0 && after.links == before.links + 1 &&
                           after.device == before.device && after.inode == before.inode;
    if (only_this) {
        // The new folder is now among the names a later prune must look at again once they are
        // no longer kept.
        last->second.stamp = after;
        last->second.referred.insert(folder.filename().string());
    } else {
        save.pruned.erase(last);
    }
}

// Writes one conversation's file unless the same record was written last. Answers the error of a
// write that failed.
std::optional<std::string> write_if_changed(FolderSave& save, const tolvane::Conversation& conversation) {
    if (!is_folder_name(conversation.id)) return std::nullopt;
    const auto last = save.written.find(conversation.id);
    if (last != save.written.end() && last->second == conversation) return std::nullopt;
    auto file = file_in(save.dir, conversation.id);
    if (!file) return std::nullopt;
    std::string text;
    try {
        text = tolvane::conversation_pretty(conversation);
    } catch (const std::exception&) {
        // Only a title or setup value holding bytes that are not UTF-8 gets here; such a record
        // has no faithful file form.
        return std::nullopt;
    }
    make_conversation_folder(save, file->parent_path());
    if (auto saved = tolvane::write_atomic(*file, text); !saved) {
        // Forgotten, so that the next save writes it again.
        if (last != save.written.end()) save.written.erase(last);
        logging::error(TARGET, "Failed to persist the conversation: " + saved.error());
        return saved.error();
    }
    save.written.insert_or_assign(conversation.id, conversation);
    return std::nullopt;
}

void write_record(FolderSave& save, const tolvane::Conversation& conversation) {
    if (auto error = write_if_changed(save, conversation)) save.failed.emplace(conversation.id, *error);
}

// Every record, each compared with the one last written to its file.
void write_all(FolderSave& save, const RecordLists& lists) {
    for (const auto& list : lists)
        for (const auto& conversation : list) write_record(save, conversation);
}

// How many records of `list` one id takes, at most `enough`.
std::size_t count_of(const RecordLists& lists, std::string_view id, std::size_t enough) {
    std::size_t found = 0;
    for (const auto& list : lists)
        for (const auto& conversation : list)
            if (conversation.id == id && ++found >= enough) return found;
    return found;
}

// At most this many records changed since the last save are looked at one by one; more, and every
// record is compared with its file's.
constexpr std::size_t FEW_CHANGES = 16;

// Writes what changed since `last` (the lists of the folder's last save that wrote every file),
// comparing only the records in places where the lists no longer share one. False when it cannot
// tell that way: a list more or fewer, a record gone or moved, many changes, or a changed record
// whose id is held twice (the later record is the file's). Nothing is written then.
bool write_changes(FolderSave& save, const RecordLists& lists, const RecordLists& last) {
    if (lists.size() != last.size()) return false;
    std::vector<const tolvane::Conversation*> changed;
    for (std::size_t k = 0; k < lists.size(); ++k) {
        const auto& now = lists[k];
        const auto& was = last[k];
        if (now.same_list(was)) continue;
        if (now.size() < was.size()) return false;
        for (std::size_t i = 0; i < now.size(); ++i) {
            if (i < was.size() && now.same_record(i, was, i)) continue;
            if (i < was.size() && now[i].id != was[i].id) return false;
            if (changed.size() == FEW_CHANGES) return false;
            changed.push_back(&now[i]);
        }
    }
    for (const auto* conversation : changed)
        if (count_of(lists, conversation->id, 2) > 1) return false;
    for (const auto* conversation : changed) write_record(save, *conversation);
    return true;
}

// The names a prune keeps: the ids of the given records and of the saved state.
struct Keep {
    const RecordLists& lists;
    const std::set<std::string>& referred;
};

// Whether `outer` holds every id of `inner` in the same order.
bool holds_in_order(const tolvane::ConversationRecords& outer, const tolvane::ConversationRecords& inner) {
    if (outer.same_list(inner)) return true;
    std::size_t next = 0;
    for (const auto& conversation : inner) {
        while (next < outer.size() && outer[next].id != conversation.id) ++next;
        if (next == outer.size()) return false;
        ++next;
    }
    return true;
}

std::set<std::string> all_names(const Keep& keep) {
    std::set<std::string> names = keep.referred;
    for (const auto& list : keep.lists)
        for (const auto& conversation : list) names.insert(conversation.id);
    return names;
}

enum class Kept { not_all, in_order, by_name };

// Whether `keep` keeps every name the last prune kept: list by list in order, and the saved
// state's ids, else name by name.
Kept keeps_all_of(const Keep& keep, const Pruned& last) {
    bool in_order = keep.lists.size() == last.lists.size() &&
                    std::includes(keep.referred.begin(), keep.referred.end(), last.referred.begin(), last.referred.end());
    for (std::size_t k = 0; in_order && k < keep.lists.size(); ++k) in_order = holds_in_order(keep.lists[k], last.lists[k]);
    if (in_order) return Kept::in_order;
    const std::set<std::string> now = all_names(keep);
    const std::set<std::string> then = all_names(Keep{last.lists, last.referred});
    return std::includes(now.begin(), now.end(), then.begin(), then.end()) ? Kept::by_name : Kept::not_all;
}

// Removes the `conversation.json` of every conversation folder whose name is not kept; folders
// and their other files stay. Every failure is left for the next save.
void prune(FolderSave& save, const Keep& keep, const std::optional<FolderStamp>& before) {
    const fs::path& dir = save.dir;
    const auto last = save.pruned.find(dir.native());
    // Taken before the listing: what changes after it changes the stamp.
    const bool lasting = before && workspaces::stamp_settled(before->modified_ns, before->changed_ns);
    if (last != save.pruned.end()) {
        const Kept kept = before && *before == last->second.stamp ? keeps_all_of(keep, last->second) : Kept::not_all;
        if (kept == Kept::in_order) return;
        if (kept == Kept::by_name) {
            // Nothing to remove, and what is kept now holds every name the folder may have: the
            // next save finds them in order again.
            last->second.lists = keep.lists;
            last->second.referred = keep.referred;
            return;
        }
        save.pruned.erase(last);
    }
    std::unordered_set<std::string_view> kept(keep.referred.begin(), keep.referred.end());
    for (const auto& list : keep.lists)
        for (const auto& conversation : list) kept.insert(conversation.id);
    // Names only: most entries are kept conversations, passed over without a path or a status.
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return;
    bool complete = true;
    std::string name;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            // A listing cut short by an error is not complete.
            if (errno != 0) complete = false;
            break;
        }
        name.assign(entry->d_name);
        if (name == "." || name == "..") continue;
        if (utf8::valid(name) ? kept.count(name) > 0 : kept.count(utf8::lossy(name)) > 0) continue;
        const fs::path folder = dir / name;
        // Not followed through links: a linked folder may lie outside this workspace.
        std::error_code status_ec;
        if (!fs::is_directory(fs::symlink_status(folder, status_ec))) continue;
        const fs::path file = folder / FILE_NAME;
        if (!fs::is_regular_file(fs::symlink_status(file, status_ec))) continue;
        std::error_code removed;
        if (!fs::remove(file, removed) || removed) complete = false;
        save.written.erase(name);
    }
    ::closedir(listing);
    // Removing a file inside a conversation's folder leaves this folder's stamp as it was.
    const std::optional<FolderStamp> after = stamp_of(dir);
    if (complete && lasting && after && *before == *after)
        save.pruned.insert_or_assign(dir.native(), Pruned{*after, keep.lists, keep.referred});
}

// The body of `save_all` and `save_lists`; `lists` null when no records are given.
std::map<std::string, std::string> save_folder(std::string_view workspace_folder, const RecordLists* lists,
                                               const SaveState& save_state, const fs::path* workspaces_root);

}  // namespace

tolvane::Result<fs::path> conversations_dir(std::string_view workspace_folder, const fs::path* workspaces_root) {
    auto workspace = workspaces_root ? private_folders::workspace_dir_in(*workspaces_root, workspace_folder)
                                     : private_folders::workspace_dir(workspace_folder);
    if (!workspace) return tolvane::fail(workspace.error());
    const fs::path dir = *workspace / "conversations";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec && !fs::is_directory(dir)) return tolvane::fail("create " + accounts::log_path(dir) + ": " + ec.message());
    return dir;
}

tolvane::Result<fs::path> file_in(const fs::path& dir, std::string_view id) {
    if (!is_folder_name(id))
        return tolvane::fail("conversation id " + utf8::debug_quoted(id) + " is not a folder name");
    return dir / std::string(id) / FILE_NAME;
}

std::optional<tolvane::Conversation> load(std::string_view workspace_folder, std::string_view id) {
    auto dir = conversations_dir(workspace_folder);
    if (!dir) return std::nullopt;
    auto file = file_in(*dir, id);
    if (!file) return std::nullopt;
    const auto text = read_text(*file);
    if (!text) return std::nullopt;
    auto conversation = tolvane::conversation_from_text(*text);
    if (!conversation) {
        logging::error(TARGET, "Failed to parse " + accounts::log_path(*file) + " (" + conversation.error() +
                                   "); the conversation is dropped");
        return std::nullopt;
    }
    return std::move(*conversation);
}

std::map<std::string, std::string> save_all(std::string_view workspace_folder,
                                            const std::optional<std::vector<tolvane::Conversation>>& conversations,
                                            const SaveState& save_state, const fs::path* workspaces_root) {
    if (!conversations) return save_folder(workspace_folder, nullptr, save_state, workspaces_root);
    const RecordLists lists{tolvane::ConversationRecords(*conversations)};
    return save_folder(workspace_folder, &lists, save_state, workspaces_root);
}

std::map<std::string, std::string> save_lists(std::string_view workspace_folder, const RecordLists& lists,
                                              const SaveState& save_state, const fs::path* workspaces_root) {
    return save_folder(workspace_folder, &lists, save_state, workspaces_root);
}

namespace {

std::map<std::string, std::string> save_folder(std::string_view workspace_folder, const RecordLists* lists,
                                               const SaveState& save_state, const fs::path* workspaces_root) {
    Written& record = written();
    // Held across the project-state save and the removals, so that two saves never interleave.
    std::unique_lock<std::mutex> hold(record.lock);
    // The folder found before is taken while it is there: its stamp, needed by the prune, tells.
    std::optional<fs::path> dir;
    std::optional<FolderStamp> stamp;
    // Known per root: the current account's root is given by a save of every window.
    const std::string known_as =
        workspaces_root ? workspaces_root->string() + '\0' + std::string(workspace_folder) : std::string();
    if (const auto known = record.dirs.find(known_as); workspaces_root && known != record.dirs.end()) {
        stamp = stamp_of(known->second);
        if (stamp) dir = known->second;
    }
    if (!dir) {
        auto made = conversations_dir(workspace_folder, workspaces_root);
        if (!made) {
            hold.unlock();
            std::map<std::string, std::string> failed;
            logging::error(TARGET, "Failed to persist the conversations of " + std::string(workspace_folder) + ": " +
                                       made.error());
            if (lists)
                for (const auto& list : *lists)
                    for (const auto& conversation : list) failed.emplace(conversation.id, made.error());
            if (save_state) (void)save_state();
            return failed;
        }
        dir = std::move(*made);
        stamp = stamp_of(*dir);
        if (workspaces_root) record.dirs.insert_or_assign(known_as, *dir);
    }
    FolderSave save{*dir, record.records[dir->native()], record.pruned, {}};
    if (lists) {
        const auto last = record.lists.find(dir->native());
        if (last == record.lists.end() || !write_changes(save, *lists, last->second)) write_all(save, *lists);
        if (save.failed.empty())
            record.lists.insert_or_assign(dir->native(), *lists);
        else
            record.lists.erase(dir->native());
    }
    std::optional<std::set<std::string>> referred = save_state ? save_state() : std::nullopt;
    if (!referred) return std::move(save.failed);
    // A folder this save made changed the stamp taken before it.
    if (save.made_folder) stamp = stamp_of(*dir);
    // Without records the prune may remove files of records the last lists hold: the next save
    // compares its records with the files' again.
    if (!lists) record.lists.erase(dir->native());
    static const RecordLists none;
    prune(save, Keep{lists ? *lists : none, *referred}, stamp);
    return std::move(save.failed);
}

}  // namespace

Titles session_titles_in(const std::optional<fs::path>& dir, const std::set<std::string>& wanted,
                         const ReadMissing& read_missing) {
    Titles found;
    if (wanted.empty()) return found;
    std::error_code ec;
    fs::directory_iterator entries;
    if (dir) entries = fs::directory_iterator(*dir, ec);
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        const auto text = read_text(entries->path() / FILE_NAME);
        if (!text) continue;
        auto conversation = tolvane::conversation_from_text(*text);
        if (!conversation || conversation->title.empty()) continue;
        for (const auto& [provider, session_id] : conversation->provider_sessions) {
            if (wanted.count(session_id)) found[session_id] = conversation->title;
        }
    }
    std::set<std::string> missing;
    for (const auto& id : wanted) {
        if (!found.count(id)) missing.insert(id);
    }
    if (missing.empty() || !read_missing) return found;
    // Titles from conversation files win over remembered ones.
    for (auto& [id, title] : read_missing(missing)) {
        if (missing.count(id)) found.emplace(id, std::move(title));
    }
    return found;
}

nlohmann::json session_titles(tolvane::AppState& state, const std::string& window,
                              const std::vector<std::string>& session_ids) {
    const std::set<std::string> wanted(session_ids.begin(), session_ids.end());
    std::optional<fs::path> dir;
    if (!wanted.empty()) {
        // The window map's lock is released before any file is touched.
        if (const auto folder = workspaces::folder_of(state.windows, window)) {
            if (auto found = conversations_dir(*folder)) dir = std::move(*found);
        }
    }
    const Titles titles = session_titles_in(dir, wanted, resume_titles::read_for);
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [id, title] : titles) out[id] = title;
    return out;
}

void register_commands(tolvane::Commands& commands) {
    commands.add("session_titles", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto ids = inv.required<std::vector<std::string>>("sessionIds");
        return session_titles(inv.state<tolvane::AppState>(), inv.window(), ids);
    });
}

}  // namespace conversation_files
