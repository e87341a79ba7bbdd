// The workspace list: its file, its one change operation, the recording of opened and closed
// workspaces, removal, the clean-up and the two menu views.
#include "workspace_list/workspace_list.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "accounts/accounts.h"
#include "ground/utf8.h"
#include "json/json.h"
#include "lib/app_state.h"
#include "lib/error_origin.h"
#include "lib/managed.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "platform/calls.h"
#include "platform/dirfd.h"
#include "private_folders/private_folders.h"
#include "shortcuts/shortcuts.h"
#include "tasks/tasks.h"
#include "workspace_list/classify.h"
#include "workspace_list/store.h"

namespace workspace_list {
namespace {

constexpr std::string_view WORKSPACE_LIST_TARGET = "tolvane_desktop_lib::workspace_list";
// Caps the view made by `recent` only; the stored list is not cut to this length.
constexpr std::size_t WORKSPACE_LIST_RECENT_COUNT = 10;
// The list is a few hundred bytes per workspace; anything near this is not our file, and a FIFO
// or a device in its place is refused rather than read for ever.
constexpr std::uint64_t WORKSPACE_LIST_READ_LIMIT = 64ull * 1024 * 1024;
constexpr std::string_view WORKSPACE_LIST_CHANGED_EVENT = "workspace-list-changed";

using WorkspaceListText = tolvane::Result<std::optional<std::string>>;

// A file's text: none when it does not exist; "cannot read" for any other failure, including
// bytes that are not UTF-8.
WorkspaceListText workspace_list_read_text(const std::filesystem::path& file) {
    std::string text;
    const int code = tolvane::read_regular_file(file, text, WORKSPACE_LIST_READ_LIMIT, true);
    // Only a file that does not exist counts as absent. If another failure did too, the caller
    // would start a new list and write it over a file that is merely unreadable for now.
    if (code == ENOENT) return std::optional<std::string>{};
    if (code != 0)
        return tolvane::fail("workspace list: cannot read " + accounts::log_path(file) + ": " +
                             platform::os_error_text(code));
    // Reported as a read failure, not a parse failure, so a list file with such bytes is left
    // where it is and not set aside.
    if (!utf8::valid(text))
        return tolvane::fail("workspace list: cannot read " + accounts::log_path(file) +
                             ": stream did not contain valid UTF-8");
    return std::optional<std::string>{std::move(text)};
}

std::string workspace_list_unparsable(const std::filesystem::path& file, const std::string& why) {
    return "workspace list: " + accounts::log_path(file) + " does not parse: " + why;
}

// One member of an element: a string, required or not.
tolvane::Result<std::optional<std::string>> workspace_list_text_member(const json::Value& element, const char* key,
                                                              std::size_t index) {
    const auto found = element.find(key);
    // An absent member is no error here; the caller decides whether it was required. A member of
    // the wrong type fails with the element's index and the key.
    if (found == element.end()) return std::optional<std::string>{};
    tolvane::Result<std::string> text = json::as_string(*found);
    if (!text) return tolvane::fail("element " + std::to_string(index) + ", " + key + ": " + text.error());
    return std::optional<std::string>{std::move(text).value()};
}

// The elements of a list file ({"name", "path", "last_opened_at"}) or of `recents.json` ({"name",
// "path"}, `with_time` false); other keys are ignored.
tolvane::Result<Entries> workspace_list_parse(const std::string& text, bool with_time) {
    // All or nothing: the first bad element fails the whole text, so a caller never gets a
    // shortened list that a later save would make permanent.
    tolvane::Result<json::Value, json::ReadError> read = json::parse(text);
    if (!read) return tolvane::fail(read.error().text());
    const json::Value& array = *read;
    if (!array.is_array()) return tolvane::fail("invalid type: " + json::describe(array) + ", expected a sequence");
    Entries entries;
    for (std::size_t i = 0; i < array.size(); ++i) {
        const json::Value& element = array[i];
        const std::string at = "element " + std::to_string(i);
        if (!element.is_object())
            return tolvane::fail(at + ": invalid type: " + json::describe(element) + ", expected a map");
        Entry entry;
        for (const char* key : {"name", "path"}) {
            tolvane::Result<std::optional<std::string>> member = workspace_list_text_member(element, key, i);
            if (!member) return tolvane::fail(member.error());
            if (!*member) return tolvane::fail(at + ": missing field `" + std::string(key) + "`");
            if (std::string_view(key) == "name")
                entry.name = std::move(**member);
            else
                entry.path = std::move(**member);
        }
        // Optional: without it the entry keeps the value `Entry` starts with. With `with_time`
        // false the member is ignored even when present, as `adopt_legacy_recents` sets the times
        // itself.
        if (const auto time = element.find("last_opened_at"); with_time && time != element.end()) {
            tolvane::Result<std::uint64_t> value = json::as_u64(*time);
            if (!value) return tolvane::fail(at + ", last_opened_at: " + value.error());
            entry.last_opened_at = *value;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Milliseconds since the epoch of a file's modification time; none when it cannot be read.
std::optional<std::uint64_t> workspace_list_modified_ms(const std::filesystem::path& file) {
    std::error_code error;
    const auto written = std::filesystem::last_write_time(file, error);
    if (error) return std::nullopt;
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before it is read as milliseconds since 1970.
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::file_clock::to_sys(written).time_since_epoch());
    // A time before 1970 is negative and would become a huge number in the unsigned result.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(since.count());
}

// Without a list file: the older `recents.json`, most recent first, becomes the list, written once.
tolvane::Result<Entries> adopt_legacy_recents(const std::filesystem::path& folder) {
    const std::filesystem::path legacy = folder / LEGACY_FILE;
    WorkspaceListText text = workspace_list_read_text(legacy);
    if (!text) return tolvane::fail(text.error());
    // Neither file exists: the list is empty, and nothing is written until a change is saved.
    if (!*text) return Entries{};
    tolvane::Result<Entries> items = workspace_list_parse(**text, false);
    if (!items) return tolvane::fail(workspace_list_unparsable(legacy, items.error()));
    const std::uint64_t base = workspace_list_modified_ms(legacy).value_or(now_ms());
    Entries entries = std::move(items).value();
    // Each entry is dated 1 ms before the one above it, so sorting by time gives back the file's
    // order: with `base` 1000, three entries get 1000, 999 and 998. An index above `base` gives 0,
    // since the unsigned subtraction would wrap.
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].last_opened_at = i > base ? 0 : base - i;
    // A failed write does not lose the list: it is still answered, and as the list file is still
    // absent, the next read adopts `recents.json` again.
    if (tolvane::Status written = write_entries_in(folder, entries); !written)
        logging::warn(WORKSPACE_LIST_TARGET, written.error());
    return entries;
}

// Reading can also write, by adopting the older list or setting a damaged file aside, so `load`
// and `update` call it with `lock::LOCK` held. It takes no lock itself.
tolvane::Result<Entries> workspace_list_read_entries() {
    tolvane::Result<std::filesystem::path> folder = accounts::data_dir();
    if (!folder) return tolvane::fail(folder.error());
    const std::filesystem::path file = *folder / LIST_FILE;
    WorkspaceListText text = workspace_list_read_text(file);
    if (!text) return tolvane::fail(text.error());
    if (!*text) return adopt_legacy_recents(*folder);
    tolvane::Result<Entries> entries = workspace_list_parse(**text, true);
    if (entries) return entries;
    // Set aside once, as the other stores do, and a new list starts (as when there is no file):
    // left in place, a damaged list would keep every later open out of the list for good.
    const std::string unparsable = workspace_list_unparsable(file, entries.error());
    logging::error(WORKSPACE_LIST_TARGET, unparsable);
    // When the damaged file cannot be moved away, the read fails instead of answering an empty
    // list, because the next save would then overwrite that file.
    if (!tolvane::set_aside_unreadable(file).moved) return tolvane::fail(unparsable);
    return adopt_legacy_recents(*folder);
}

// For callers that only show the list: a failed read becomes an empty one. `update` must not go
// through here, or a failed read would be saved as an empty list. The case of no account is known
// by its exact text; any other wording is logged as an error.
Entries workspace_list_logged(const tolvane::Result<Entries>& read) {
    if (read) return *read;
    // Before the first sign-in there is no account and so no list: nothing is wrong.
    if (read.error() == "no account has signed in")
        logging::info(WORKSPACE_LIST_TARGET, read.error());
    else
        logging::error(WORKSPACE_LIST_TARGET, read.error());
    return {};
}

void workspace_list_announce() {
    // The new list is already on disk when this runs, so an exception must not escape: it would
    // make a saved change look failed and skip the menu refresh in `save`.
    try {
        platform::emit(WORKSPACE_LIST_CHANGED_EVENT, nullptr);
    } catch (const std::exception& e) {
        logging::warn(WORKSPACE_LIST_TARGET, std::string("workspace list: cannot announce the change: ") + e.what());
    }
}

// Removing a folder that is not listed succeeds: `removed` gives back an equal list, `save` does
// nothing, and the list is answered as it stands, in list order and not cut to the recent ones.
tolvane::Result<std::vector<RecentProject>> workspace_list_remove_workspace(const std::filesystem::path& folder) {
    tolvane::Result<Entries> left = update([&](const Entries& entries) { return removed(entries, folder); });
    if (!left) return tolvane::fail(error_origin::tag("workspace_list::remove_workspace", left.error()));
    std::vector<RecentProject> projects;
    for (const Entry& entry : *left) projects.push_back(entry.project());
    return projects;
}

// A path with a NUL byte names no folder: the system calls would stop at the NUL and probe another
// path. Nor does a relative path (an edited or damaged list): its status would be read from
// wherever the app runs, where "." is always a folder, and opening refuses it. Such a path is never
// recorded and counts as gone.
bool workspace_list_names_no_folder(const std::filesystem::path& folder) {
    return folder.native().find('\0') != std::string::npos || !folder.is_absolute();
}

std::string workspace_list_last_component(const std::filesystem::path& folder) {
    // "/a/b/" has the empty last component of its trailing separator; the folder's name is "b".
    std::filesystem::path trimmed = folder;
    // The root "/" also has no file name, but it has no relative part either, so it is left alone
    // and its name comes out empty.
    if (!trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
    return trimmed.filename().string();
}

}  // namespace

namespace lock {
// Held over a whole read, change and save, so that no two changes start from the same old list. It
// is not recursive, and `save` calls `refresh_menus` while `update` holds it: neither a change
// function nor a refresh hook may call `load` or `update` on the same thread.
std::mutex LOCK;
}  // namespace lock

std::uint64_t now_ms() {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

tolvane::Result<std::string> serialized(const Entries& entries) {
    // The JSON library throws on text that is not valid UTF-8, which a path on disk may contain;
    // the exception becomes an ordinary failure here.
    try {
        json::Ordered array = json::Ordered::array();
        for (const Entry& entry : entries) {
            json::Ordered element = json::Ordered::object();
            element["name"] = entry.name;
            element["path"] = entry.path.native();
            element["last_opened_at"] = entry.last_opened_at;
            array.push_back(std::move(element));
        }
        return json::pretty(array);
    } catch (const std::exception& e) {
        return tolvane::fail(std::string("workspace list: cannot serialize: ") + e.what());
    }
}

tolvane::Status write_entries_in(const std::filesystem::path& folder, const Entries& entries) {
    // Serialised in full before the file is touched, so an entry that cannot be written leaves the
    // old file as it was.
    tolvane::Result<std::string> bytes = serialized(entries);
    if (!bytes) return tolvane::fail(bytes.error());
    const std::filesystem::path file = folder / LIST_FILE;
    if (tolvane::Status written = tolvane::write_atomic(file, *bytes); !written)
        return tolvane::fail("workspace list: cannot write " + accounts::log_path(file) + ": " + written.error());
    return {};
}

std::vector<RecentProject> places(const std::vector<Entry>& entries) {
    // Taken in list order, not by time, so reordering the list changes this view. The count
    // follows the number of workspace shortcuts, and a shorter list gives fewer places.
    const std::size_t count = std::min(entries.size(), shortcuts::workspace_shortcut_count());
    std::vector<RecentProject> view;
    for (std::size_t i = 0; i < count; ++i) view.push_back(entries[i].project());
    return view;
}

tolvane::Status save(const Entries& previous, const Entries& next) {
    // Keeps a change without effect, such as closing a workspace that is not listed, from writing
    // the file and announcing a change.
    if (previous == next) return {};
    tolvane::Result<std::filesystem::path> folder = accounts::data_dir();
    if (!folder) return tolvane::fail(folder.error());
    if (tolvane::Status written = write_entries_in(*folder, next); !written) return written;
    workspace_list_announce();
    std::vector<RecentProject> recent_view = recent(next);
    std::vector<RecentProject> places_view = places(next);
    // The views hold names and paths but no times. When only the time of the newest workspace
    // grows, both views stay the same and the menus are not rebuilt, although the file was written
    // and the change announced.
    if (recent_view != recent(previous) || places_view != places(previous)) refresh_menus(recent_view, places_view);
    return {};
}

tolvane::Result<Entries> update(const std::function<Entries(const Entries&)>& change) {
    std::lock_guard<std::mutex> held(lock::LOCK);
    // Read afresh under the lock, so `change` works on what is stored now and not on a copy the
    // caller loaded earlier. When the read fails, `change` is not called and nothing is written.
    tolvane::Result<Entries> read = read_entries();
    if (!read) return read;
    Entries next = change(*read);
    if (tolvane::Status saved = save(*read, next); !saved) return tolvane::fail(saved.error());
    return next;
}

Entries closed(const Entries& entries, const std::filesystem::path& folder, std::uint64_t now) {
    Entries next = entries;
    for (Entry& entry : next)
        if (entry.path.native() == folder.native()) entry.last_opened_at = std::max(entry.last_opened_at, now);
    return next;
}

Entries removed(const Entries& entries, const std::filesystem::path& folder) {
    Entries next;
    for (const Entry& entry : entries)
        if (entry.path.native() != folder.native()) next.push_back(entry);
    return next;
}

Entries reordered(const Entries& entries, const std::vector<std::string>& paths) {
    std::map<std::string, std::size_t> position;
    // A later duplicate overwrites an earlier one: for b, a, b the positions are a = 1 and b = 2,
    // so a comes first.
    for (std::size_t i = 0; i < paths.size(); ++i) position[paths[i]] = i;
    const auto key = [&](const Entry& entry) {
        const auto found = position.find(entry.path.native());
        // Unnamed entries share the largest key and the sort is stable, so they keep their order
        // at the end: the list c, a, d, b with the paths b, a becomes b, a, c, d. No entry is
        // added or dropped.
        return found == position.end() ? std::numeric_limits<std::size_t>::max() : found->second;
    };
    Entries next = entries;
    std::stable_sort(next.begin(), next.end(), [&](const Entry& a, const Entry& b) { return key(a) < key(b); });
    return next;
}

Entries gone_entries(const Entries& entries, const std::set<std::string>& open,
                     const std::function<bool(const std::filesystem::path&)>& is_missing) {
    Entries gone;
    for (const Entry& entry : entries) {
        // Asked first: a workspace shown in a window stays listed even when its folder is gone,
        // and its path is not probed.
        if (open.contains(entry.path.native())) continue;
        // The session check looks at the path before `is_missing` is asked, which can block on a
        // slow volume.
        if (private_folders::is_session_path(entry.path) || is_missing(entry.path)) gone.push_back(entry);
    }
    return gone;
}

Entries without(const Entries& entries, const Entries& gone) {
    Entries next;
    for (const Entry& entry : entries)
        if (std::find(gone.begin(), gone.end(), entry) == gone.end()) next.push_back(entry);
    return next;
}

tolvane::Result<Entries> clean_up() {
    // `load` has released the lock by the time the folders are probed, so a hung volume does not
    // hold up other users of the list. If the load fails, the snapshot is empty, and the read
    // inside `update` reports the failure.
    const Entries snapshot = load();
    const Entries gone = gone_entries(snapshot, open_folders(), [](const std::filesystem::path& folder) {
        // Only Missing counts as gone. Unreachable and Inaccessible entries stay, so a workspace
        // on an unmounted disk is still listed when the disk comes back.
        return workspace_list_names_no_folder(folder) || classify_recent_target(folder) == RecentTarget::Missing;
    });
    // Only entries still equal to what was probed go: one changed meanwhile stays.
    return update([&](const Entries& fresh) { return without(fresh, gone); });
}

void record_opened_at(const std::filesystem::path& folder, std::uint64_t now) {
    if (private_folders::is_session_path(folder) || workspace_list_names_no_folder(folder)) return;
    // Probed before `update` takes the lock, as the status read can block. A folder that is
    // Inaccessible or Unreachable is still recorded.
    if (classify_recent_target(folder) == RecentTarget::Missing) return;
    tolvane::Result<Entries> changed = update([&](const Entries& entries) {
        // Opening a listed workspace only raises its time and leaves its place in the list, so the
        // user's own order holds.
        Entries next = closed(entries, folder, now);
        const bool listed = std::any_of(entries.begin(), entries.end(),
                                        [&](const Entry& entry) { return entry.path.native() == folder.native(); });
        // A new entry goes to the end. Opening "/work/site/" adds the name "site", while the path
        // keeps its trailing separator as given.
        if (!listed) next.push_back({workspace_list_last_component(folder), folder, now});
        return next;
    });
    if (!changed) logging::warn(WORKSPACE_LIST_TARGET, changed.error());
}

void record_closed_at(const std::filesystem::path& folder, std::uint64_t now) {
    if (private_folders::is_session_path(folder)) return;
    // Closing never adds an entry: a workspace that is no longer in the list stays out of it.
    tolvane::Result<Entries> changed = update([&](const Entries& entries) { return closed(entries, folder, now); });
    if (!changed) logging::warn(WORKSPACE_LIST_TARGET, changed.error());
}

std::vector<RecentProject> load_recent() { return recent(load()); }

std::set<std::string> open_folders() {
    auto* app = tolvane::managed::try_get<tolvane::AppState>();
    // Without the app state no folder counts as open, so a clean-up at that point spares none for
    // being shown.
    if (!app) return {};
    return app->windows.with([](const auto& windows) {
        std::set<std::string> folders;
        for (const auto& [label, state] : windows)
            if (state.workspace_folder) folders.insert(state.workspace_folder->native());
        return folders;
    });
}

tolvane::Hook<MenuViews()> menu_views{[] {
    // Loaded once for both views, so the two menus always describe the same state of the list.
    const Entries entries = load();
    return MenuViews{recent(entries), places(entries)};
}};

tolvane::Hook<void(const std::filesystem::path&)> record_workspace_opened{[](const std::filesystem::path& folder) {
    // Taken before the task is queued, so a late start does not shift the recorded time. The task
    // gets its own copy of `folder`, since the caller's reference may be gone when it runs.
    const std::uint64_t now = now_ms();
    tasks::spawn_blocking([folder, now] { record_opened_at(folder, now); }, "workspace_list::record_workspace_opened");
}};

tolvane::Hook<void()> clean_up_in_background{[] {
    // Nobody waits for this task, so the log is the only place where its failure shows.
    tasks::spawn_blocking(
        [] {
            if (tolvane::Result<Entries> cleaned = clean_up(); !cleaned)
                logging::warn(WORKSPACE_LIST_TARGET, cleaned.error());
        },
        "workspace_list::clean_up");
}};

tolvane::Hook<std::vector<Entry>()> load{[] {
    std::lock_guard<std::mutex> held(lock::LOCK);
    return logged(read_entries());
}};

tolvane::Hook<tolvane::Result<std::vector<RecentProject>>(const std::filesystem::path&)> remove_workspace{
    workspace_list_remove_workspace};

tolvane::Hook<void(const std::filesystem::path&)> record_workspace_closed{
    [](const std::filesystem::path& folder) { record_closed_at(folder, now_ms()); }};

tolvane::Hook<tolvane::Result<std::vector<Entry>>()> read_entries{workspace_list_read_entries};

tolvane::Hook<std::vector<Entry>(const tolvane::Result<std::vector<Entry>>&)> logged{workspace_list_logged};

tolvane::Hook<std::vector<RecentProject>(const std::vector<Entry>&)> recent{[](const std::vector<Entry>& entries) {
    // Sorts a copy, so the user's order in the list is not touched. Entries with equal times keep
    // their list order.
    std::vector<Entry> sorted = entries;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Entry& a, const Entry& b) { return a.last_opened_at > b.last_opened_at; });
    // Cut only after sorting, so that the oldest fall out: of 12 entries the 10 newest remain,
    // wherever they stand in the list.
    if (sorted.size() > WORKSPACE_LIST_RECENT_COUNT) sorted.resize(WORKSPACE_LIST_RECENT_COUNT);
    std::vector<RecentProject> projects;
    for (Entry& entry : sorted) projects.push_back({std::move(entry.name), std::move(entry.path)});
    return projects;
}};

// No menu bar follows the list until the menu's installation sets its rebuild here.
tolvane::Hook<void(const std::vector<RecentProject>&, const std::vector<RecentProject>&)> refresh_menus{
    [](const std::vector<RecentProject>&, const std::vector<RecentProject>&) {}};

}  // namespace workspace_list
