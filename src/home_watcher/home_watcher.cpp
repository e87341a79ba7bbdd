// Folder watchers: the slots per folder path, the starts on blocking tasks, and the handler that
// filters a delivered batch and announces it.
#include "home_watcher/home_watcher.h"
#include "lib/path_components.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "activity_capture/settle.h"
#include "commands/commands.h"
#include "gitignore/gitignore.h"
#include "ground/utf8.h"
#include "home_writability/scan.h"
#include "lib/managed.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "platform/calls.h"
#include "tasks/tasks.h"
#include "tolvane_ignore/tolvane_ignore.h"

namespace home_watcher {
namespace {

namespace fs = std::filesystem;

// A value from outside the core in the warnings' debug form: double-quoted, with what could
// forge or hide a log line escaped (see `logging::outside_value`) and inner quotes escaped.
std::string home_watcher_debug_form(std::string_view text) {
    const std::string safe = logging::outside_value(text);
    std::string out = "\"";
    for (char c : safe) {
        if (c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string home_watcher_debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += home_watcher_debug_form(items[i]);
    }
    out += ']';
    return out;
}

// Moves `it` past the empty components a trailing or doubled '/' leaves.
void skip_empty_components(fs::path::const_iterator& it, const fs::path::const_iterator& end) {
    while (it != end && it->empty()) ++it;
}

// The components of `path` below `root` (compared component by component, as passed); none when
// `path` does not lie inside `root`. The root itself gives no components.
std::optional<std::vector<std::string>> components_below(const fs::path& root, const fs::path& path) {
    auto ir = root.begin();
    auto ip = path.begin();
    for (;;) {
        skip_empty_components(ir, root.end());
        if (ir == root.end()) break;
        skip_empty_components(ip, path.end());
        if (ip == path.end() || ip->native() != ir->native()) return std::nullopt;
        ++ir;
        ++ip;
    }
    std::vector<std::string> rest;
    for (; ip != path.end(); ++ip)
        if (!ip->empty()) rest.push_back(ip->native());
    return rest;
}

// Whether `path` is a folder on disk now; a link is not followed, and a path that is gone is a file.
bool is_folder_now(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// The rules of the root's own `.gitignore`, read once per start; none when nothing can be read.
std::shared_ptr<const gitignore::Rules> read_top_level_rules(const fs::path& root) {
    std::string text;
    if (tolvane::read_regular_file(root / ".gitignore", text, MAX_GITIGNORE_BYTES, false) != 0) return nullptr;
    try {
        return std::make_shared<const gitignore::Rules>(gitignore::Rules::parse(root, text));
    } catch (const std::exception& e) {
        logging::warn(LOG_TARGET, "home watcher: failed to build gitignore for " +
                                      home_watcher_debug_form(root.native()) + ": " + logging::outside_value(e.what()));
        return nullptr;
    }
}

// The handler of one start, run on its watcher's delivery thread. It never takes the state's lock.
struct BatchAnnouncer {
    HandlerContext context;
    fs::path canonical_root;
    std::shared_ptr<const gitignore::Rules> rules;  // none: nothing is ignored

    void operator()(platform::fs_watch::Batch batch) const {
        if (!batch.errors.empty())
            logging::warn(LOG_TARGET, "home watcher error for " + home_watcher_debug_form(canonical_root.native()) +
                                          ": " + home_watcher_debug_list(batch.errors));
        std::set<std::string> changed;
        for (const auto& event : batch.events)
            for (const auto& path : event.paths)
                if (auto text = reported(path)) changed.insert(std::move(*text));
        if (changed.empty() || !context.announcing.current()) return;
        home_writability::scan::mark_stale(fs::path(context.path));
        try {
            platform::emit("home-changed", nlohmann::json{{"root", context.path}, {"paths", changed}});
        } catch (const std::exception&) {
            // An event that cannot be emitted is dropped; the watcher goes on.
        }
    }

    // The path as the UI gets it, or none when it is filtered out.
    std::optional<std::string> reported(const fs::path& absolute) const {
        auto parts = components_below(canonical_root, absolute);
        if (!parts || parts->empty()) return std::nullopt;
        std::string text;
        for (const auto& part : *parts) {
            if (part == ".git") return std::nullopt;
            if (!text.empty()) text += '/';
            text += utf8::lossy(part);
        }
        for (char& c : text)
            if (c == '\\') c = '/';
        if (is_activity_path(text)) return text;
        if (tolvane_ignore::is_junk_path(fs::path(text))) return std::nullopt;
        if (rules && rules->nearest_match(text, is_folder_now(absolute)) == gitignore::Match::ignore)
            return std::nullopt;
        return text;
    }
};

// Stops a watcher whose folder is still held (replaced by a newer start, or taken out by a failed
// one): what it saw and has not announced yet is announced first, since the watcher that replaces
// it may have reached those folders only after the change.
void stop_held(std::optional<Active> active) {
    if (!active) return;
    active->watcher->flush();
    active.reset();
}

// Stops the watchers on a blocking task, in their order, never on the calling thread.
void stop_on_blocking_task(std::vector<Active> watchers) {
    auto held = std::make_shared<std::vector<Active>>(std::move(watchers));
    tasks::spawn_blocking(
        [held] {
            for (auto& active : *held) active.watcher.reset();
        },
        "home watcher stop");
}

void schedule_retry(const std::shared_ptr<HomeWatcherState>& state, const std::string& path, const Ticket& ticket);

// Makes one start for `ticket`: canonicalises, starts the watcher, and installs it when the ticket
// is still current. A failure for want of resources is tried again later (see the header).
void start_once(const std::shared_ptr<HomeWatcherState>& state, const HomeWatcherState::Request& request) {
    const std::string& path = request.path;
    const Ticket& ticket = request.ticket;
    // A path holding a NUL cannot be made canonical: the system would resolve only the part
    // before it, another folder. Kept as passed, it fails the watch.
    std::error_code ec;
    fs::path root = path.find('\0') == std::string::npos ? fs::canonical(fs::path(path), ec) : fs::path();
    if (ec || root.empty()) root = fs::path(path);
    auto started = start_home_watcher(root, HandlerContext{path, request.announcing});
    if (!started) {
        logging::warn(LOG_TARGET, "home watcher registration failed for " + home_watcher_debug_form(root.native()) +
                                      ": " + logging::outside_value(started.error()));
        // Short of resources, the running watcher (a second window's or a reload's watch of a
        // watched folder) stays and announces until the retry installs its replacement: stopped
        // now, the changes until then would be lost. Any other failure stops it.
        if (platform::fs_watch::is_shortage(started.error())) return schedule_retry(state, path, ticket);
        stop_held(state->take_if_current(path, ticket.value));  // here, after the lock was released
        return;
    }
    auto outcome = state->install_if_current(path, ticket.value, std::move(started).value());
    if (outcome.installed)
        stop_held(std::move(outcome.to_stop));
    else
        outcome.to_stop.reset();
    if (outcome.installed)
        logging::debug(LOG_TARGET, "home watcher: watching " + home_watcher_debug_form(root.native()) + " for " +
                                       home_watcher_debug_form(path));
    else
        logging::debug(LOG_TARGET, "home watcher: a newer request for " + home_watcher_debug_form(path) +
                                       " came first; the watcher started on " +
                                       home_watcher_debug_form(root.native()) + " is stopped");
}

// The path's one start task: starts the newest request until no newer one is left.
void run_starts(const std::weak_ptr<HomeWatcherState>& weak_state, const std::string& path) {
    for (;;) {
        const auto state = weak_state.lock();
        if (!state) return;  // the state is gone: nothing to start
        auto next = state->next_start(path);
        if (!next) return;
        // The loop must reach `next_start` again whatever happens: only it marks the task ended.
        try {
            start_once(state, *next);
        } catch (const std::exception& e) {
            logging::warn(LOG_TARGET, "home watcher registration failed for " + home_watcher_debug_form(next->path) +
                                          ": " + logging::outside_value(e.what()));
        }
    }
}

void spawn_start_task(const std::weak_ptr<HomeWatcherState>& weak_state, const std::string& path) {
    tasks::spawn_blocking([weak_state, path] { run_starts(weak_state, path); }, "home watcher start");
}

void schedule_retry(const std::shared_ptr<HomeWatcherState>& state, const std::string& path, const Ticket& ticket) {
    const auto failures = state->note_shortage(path, ticket.value);
    if (!failures) return;
    const auto delay = retry_delay(*failures);
    logging::info(LOG_TARGET, "home watcher: trying again in " + std::to_string(delay.count()) + " s for " +
                                  home_watcher_debug_form(path));
    tasks::after(
        delay,
        [weak_state = state->weak_from_this(), path, value = ticket.value] {
            const auto state = weak_state.lock();
            if (state && state->retry_if_current(path, value)) spawn_start_task(weak_state, path);
        },
        "home watcher retry");
}

}  // namespace

bool PathComponentsLess::operator()(const fs::path& a, const fs::path& b) const {
    return tolvane::compare_path_components(a, b) < 0;
}

std::chrono::seconds retry_delay(std::uint32_t failures) {
    if (failures == 0) failures = 1;
    if (failures > 5) return std::chrono::seconds(30);
    return std::chrono::seconds(1u << (failures - 1));
}

HomeWatcherState::Held HomeWatcherState::hold(const fs::path& path, const std::string& window) {
    std::lock_guard<std::mutex> lock(mutex_);
    RootSlot& slot = slots_[path];
    slot.windows.insert(window);
    slot.requested = path.native();
    Held held{Ticket{slot.generation, slot.generation->fetch_add(1) + 1}, !slot.starting};
    slot.starting = true;
    return held;
}

std::optional<HomeWatcherState::Request> HomeWatcherState::next_start(const fs::path& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(path);
    if (it == slots_.end()) return std::nullopt;
    RootSlot& slot = it->second;
    const std::uint64_t newest = slot.generation->load();
    // A released path is started by its next watch; a request already started needs no second.
    if (slot.windows.empty() || newest == slot.started) {
        slot.starting = false;
        return std::nullopt;
    }
    slot.started = newest;
    return Request{Ticket{slot.generation, newest}, Ticket{slot.releases, slot.releases->load()}, slot.requested};
}

std::optional<std::uint32_t> HomeWatcherState::note_shortage(const fs::path& path, std::uint64_t ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(path);
    if (it == slots_.end() || it->second.generation->load() != ticket) return std::nullopt;
    RootSlot& slot = it->second;
    if (slot.shortage_ticket != ticket) slot.shortages = 0;
    slot.shortage_ticket = ticket;
    return ++slot.shortages;
}

bool HomeWatcherState::retry_if_current(const fs::path& path, std::uint64_t ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(path);
    if (it == slots_.end() || it->second.generation->load() != ticket) return false;
    RootSlot& slot = it->second;
    slot.started = 0;  // the same request is started again
    if (slot.starting) return false;  // the running task takes it up
    slot.starting = true;
    return true;
}

std::size_t HomeWatcherState::pending_starts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& [path, slot] : slots_)
        if (slot.starting) ++n;
    return n;
}

std::optional<Active> HomeWatcherState::release(const fs::path& path, const std::string& window) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(path);
    if (it == slots_.end()) return std::nullopt;
    RootSlot& slot = it->second;
    if (slot.windows.erase(window) == 0 || !slot.windows.empty()) return std::nullopt;
    slot.generation->fetch_add(1);
    slot.releases->fetch_add(1);
    return std::exchange(slot.active, std::nullopt);
}

HomeWatcherState::Installed HomeWatcherState::install_if_current(const fs::path& path, std::uint64_t ticket,
                                                                 Active started) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(path);
    if (it == slots_.end() || it->second.generation->load() != ticket) return Installed{false, std::move(started)};
    return Installed{true, std::exchange(it->second.active, std::move(started))};
}

std::optional<Active> HomeWatcherState::take_if_current(const fs::path& path, std::uint64_t ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(path);
    if (it == slots_.end() || it->second.generation->load() != ticket) return std::nullopt;
    return std::exchange(it->second.active, std::nullopt);
}

std::vector<fs::path> HomeWatcherState::watched_roots() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<fs::path> roots;
    for (const auto& [path, slot] : slots_)
        if (slot.active) roots.push_back(slot.active->canonical_root);
    return roots;
}

std::vector<Active> HomeWatcherState::release_window(const std::string& label) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Active> taken;
    for (auto& [path, slot] : slots_) {
        if (slot.windows.erase(label) == 0 || !slot.windows.empty()) continue;
        slot.generation->fetch_add(1);
        slot.releases->fetch_add(1);
        if (slot.active) taken.push_back(std::move(*slot.active));
        slot.active.reset();
    }
    return taken;
}

bool is_activity_path(std::string_view relative) {
    bool after_tolvane = false;
    while (!relative.empty()) {
        const std::size_t slash = relative.find('/');
        const std::string_view part = relative.substr(0, slash);
        relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
        if (part.empty()) continue;
        if (after_tolvane && part == "activity") return true;
        after_tolvane = part == ".tolvane";
    }
    return false;
}

tolvane::Result<Active> start_home_watcher(const fs::path& canonical_root, HandlerContext context) {
    BatchAnnouncer announcer{std::move(context), canonical_root, read_top_level_rules(canonical_root)};
    auto created = platform::fs_watch::Watcher::create(DEBOUNCE_INTERVAL, std::move(announcer));
    if (!created) return tolvane::fail(created.error());
    std::unique_ptr<platform::fs_watch::Watcher> watcher = std::move(created).value();
    if (tolvane::Status watching = watcher->watch(canonical_root, platform::fs_watch::Mode::recursive); !watching)
        return tolvane::fail(watching.error());
    return Active{std::move(watcher), canonical_root};
}

void watch_home(HomeWatcherState& state, const std::string& window, const std::string& path) {
    const bool start_task = state.hold(path, window).start_task;
    activity_capture::settle::spawn(path);
    if (start_task) spawn_start_task(state.weak_from_this(), path);
}

void unwatch_home(HomeWatcherState& state, const std::string& window, const std::string& path) {
    if (auto taken = state.release(path, window)) {
        std::vector<Active> watchers;
        watchers.push_back(std::move(*taken));
        stop_on_blocking_task(std::move(watchers));
    }
}

std::vector<std::string> watched_home(const HomeWatcherState& state) {
    std::vector<std::string> roots;
    for (const auto& root : state.watched_roots()) roots.push_back(utf8::lossy(root.native()));
    return roots;
}

tolvane::Hook<void(const std::string&)> release_window_watchers{[](const std::string& label) {
    auto* state = tolvane::managed::try_get<HomeWatcherState>();
    if (!state) return;
    auto taken = state->release_window(label);
    if (!taken.empty()) stop_on_blocking_task(std::move(taken));
}};

void register_commands(tolvane::Commands& commands) {
    commands.add("watch_home", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto path = inv.required<std::string>("path");
        watch_home(inv.state<HomeWatcherState>(), inv.window(), path);
        return nlohmann::json(nullptr);
    });
    commands.add("unwatch_home", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto path = inv.required<std::string>("path");
        unwatch_home(inv.state<HomeWatcherState>(), inv.window(), path);
        return nlohmann::json(nullptr);
    });
    commands.add("watched_home", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        return nlohmann::json(watched_home(inv.state<HomeWatcherState>()));
    });
}

}  // namespace home_watcher
