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

#include "accounts/accounts.h"
#include "lib/commands.h"
#include "lib/utf8.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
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
// Per `conversations` folder too, what its last complete prune left: the folder's stamp then (a
// folder made or removed in it changes it) and the names it kept. A prune that finds the same
// stamp and keeps at least those names has nothing to remove (only this component writes
// `conversation.json`, and only in the folders of the conversations it keeps), so it lists nothing.
// Only a stamp that was settled (`workspaces::stamp_settled`) before its listing is remembered.
struct FolderStamp {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FolderStamp&) const = default;
};

struct Pruned {
    FolderStamp stamp;
    std::set<std::string> kept;
};

struct Written {
    std::mutex lock;
    std::map<fs::path, std::map<std::string, tolvane::Conversation, std::less<>>> records;
    std::map<fs::path, Pruned> pruned;
};

std::optional<FolderStamp> stamp_of(const fs::path& dir) {
    struct stat found {};
    if (::stat(dir.c_str(), &found) != 0 || !S_ISDIR(found.st_mode)) return std::nullopt;
    const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    return FolderStamp{found.st_dev, found.st_ino, ns(found.st_mtim), ns(found.st_ctim)};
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

// Writes one conversation's file unless the same text was written last; the caller holds the
// WRITTEN lock. Answers the error of a write that failed.
std::optional<std::string> write_if_changed(std::map<std::string, tolvane::Conversation, std::less<>>& written,
                                            const fs::path& dir, const tolvane::Conversation& conversation) {
    if (!is_folder_name(conversation.id)) return std::nullopt;
    const auto last = written.find(conversation.id);
    if (last != written.end() && last->second == conversation) return std::nullopt;
    auto file = file_in(dir, conversation.id);
    if (!file) return std::nullopt;
    std::string text;
    try {
        text = tolvane::conversation_pretty(conversation);
    } catch (const std::exception&) {
        // Only a title or setup value holding bytes that are not UTF-8 gets here; such a record
        // has no faithful file form.
        return std::nullopt;
    }
    std::error_code ignored;
    fs::create_directories(file->parent_path(), ignored);
    if (auto saved = tolvane::write_atomic(*file, text); !saved) {
        // Forgotten, so that the next save writes it again.
        if (last != written.end()) written.erase(last);
        logging::error(TARGET, "Failed to persist the conversation: " + saved.error());
        return saved.error();
    }
    written.insert_or_assign(conversation.id, conversation);
    return std::nullopt;
}

// Removes the `conversation.json` of every conversation folder whose name is not kept; folders
// and their other files stay. Every failure is left for the next save.
void prune(std::map<std::string, tolvane::Conversation, std::less<>>& written, std::map<fs::path, Pruned>& pruned,
           const fs::path& dir, std::set<std::string> keep) {
    const auto last = pruned.find(dir);
    const std::optional<FolderStamp> before = stamp_of(dir);
    // Taken before the listing: what changes after it changes the stamp.
    const bool lasting = before && workspaces::stamp_settled(before->modified_ns, before->changed_ns);
    if (last != pruned.end()) {
        if (before && *before == last->second.stamp &&
            std::includes(keep.begin(), keep.end(), last->second.kept.begin(), last->second.kept.end()))
            return;
        pruned.erase(last);
    }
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
        if (utf8::valid(name) ? keep.count(name) > 0 : keep.count(utf8::lossy(name)) > 0) continue;
        const fs::path folder = dir / name;
        // Not followed through links: a linked folder may lie outside this workspace.
        std::error_code status_ec;
        if (!fs::is_directory(fs::symlink_status(folder, status_ec))) continue;
        const fs::path file = folder / FILE_NAME;
        if (!fs::is_regular_file(fs::symlink_status(file, status_ec))) continue;
        std::error_code removed;
        if (!fs::remove(file, removed) || removed) complete = false;
        written.erase(name);
    }
    ::closedir(listing);
    // Removing a file inside a conversation's folder leaves this folder's stamp as it was.
    const std::optional<FolderStamp> after = stamp_of(dir);
    if (complete && lasting && after && *before == *after) pruned.insert_or_assign(dir, Pruned{*after, std::move(keep)});
}

}  // namespace

tolvane::Result<fs::path> conversations_dir(std::string_view workspace_folder, const fs::path* workspaces_root) {
    auto workspace = workspaces_root ? workspaces::workspace_dir_in(*workspaces_root, workspace_folder)
                                     : workspaces::workspace_dir(workspace_folder);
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
    std::map<std::string, std::string> failed;
    auto dir = conversations_dir(workspace_folder, workspaces_root);
    if (!dir) {
        logging::error(TARGET, "Failed to persist the conversations of " + std::string(workspace_folder) + ": " +
                                   dir.error());
        if (conversations)
            for (const auto& conversation : *conversations) failed.emplace(conversation.id, dir.error());
        if (save_state) (void)save_state();
        return failed;
    }
    Written& record = written();
    // Held across the project-state save and the removals, so that two saves never interleave.
    std::lock_guard<std::mutex> hold(record.lock);
    auto& written_here = record.records[*dir];
    if (conversations) {
        for (const auto& conversation : *conversations) {
            if (auto error = write_if_changed(written_here, *dir, conversation)) failed.emplace(conversation.id, *error);
        }
    }
    std::optional<std::set<std::string>> referred = save_state ? save_state() : std::nullopt;
    if (!referred) return failed;
    // The saved state names most of the given conversations: only those it lacks are added.
    std::set<std::string> keep = std::move(*referred);
    if (conversations) {
        // Kept even when the id names no file: a same-named folder is not pruned.
        for (const auto& conversation : *conversations) keep.insert(conversation.id);
    }
    prune(written_here, record.pruned, *dir, std::move(keep));
    return failed;
}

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
