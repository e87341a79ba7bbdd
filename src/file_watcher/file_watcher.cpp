// The single-file watcher: one watcher on the watched file's parent folder, replaced by each
// successful `watch_file`.
#include "file_watcher/file_watcher.h"
#include "lib/path_components.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "commands/commands.h"
#include "ground/utf8.h"
#include "platform/calls.h"

namespace file_watcher {
namespace {

namespace fs = std::filesystem;

// The folder that holds `file`, or none for a root or an empty path. A trailing '/' does not
// count as a last component.
std::optional<fs::path> parent_folder(const std::string& file) {
    std::string trimmed = file;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const fs::path path(trimmed);
    if (!path.has_relative_path()) return std::nullopt;
    return path.parent_path();
}

// The handler of one watcher, run on its delivery thread; it never takes the state's lock.
struct ChangeAnnouncer {
    std::string watched_path;

    void operator()(platform::fs_watch::Batch batch) const {
        // Errors of a running watcher are dropped without a word.
        const fs::path watched(watched_path);
        for (const auto& event : batch.events)
            for (const auto& path : event.paths)
                if (same_path(path, watched)) {
                    try {
                        platform::emit("file-changed-on-disk", nlohmann::json(utf8::lossy(watched_path)));
                    } catch (const std::exception&) {
                        // An event that cannot be emitted is dropped; the watcher goes on.
                    }
                    return;
                }
    }
};

}  // namespace

void WatcherState::replace(Active next) {
    std::lock_guard<std::mutex> lock(mutex_);
    active_.reset();
    active_ = std::move(next);
}

void WatcherState::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    active_.reset();
}

std::optional<std::string> WatcherState::watched_path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) return std::nullopt;
    return active_->watched_path;
}

bool same_path(const fs::path& a, const fs::path& b) { return tolvane::compare_path_components(a, b) == 0; }

tolvane::Status watch_file(WatcherState& state, const std::string& path) {
    const auto parent = parent_folder(path);
    if (!parent) return tolvane::fail(std::string(NO_PARENT_TEXT));
    auto created = platform::fs_watch::Watcher::create(DEBOUNCE_INTERVAL, ChangeAnnouncer{path});
    if (!created) return tolvane::fail(created.error());
    std::unique_ptr<platform::fs_watch::Watcher> watcher = std::move(created).value();
    if (tolvane::Status watching = watcher->watch(*parent, platform::fs_watch::Mode::non_recursive); !watching)
        return tolvane::fail(watching.error());
    state.replace(Active{std::move(watcher), path});
    return {};
}

void unwatch_file(WatcherState& state) { state.clear(); }

std::optional<std::string> watched_file(const WatcherState& state) {
    auto path = state.watched_path();
    if (!path) return std::nullopt;
    return utf8::lossy(*path);
}

void register_commands(tolvane::Commands& commands) {
    commands.add("watch_file", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto path = inv.required<std::string>("path");
        if (tolvane::Status watching = watch_file(inv.state<WatcherState>(), path); !watching)
            return tolvane::Err{nlohmann::json(watching.error())};
        return nlohmann::json(nullptr);
    });
    commands.add("unwatch_file", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        unwatch_file(inv.state<WatcherState>());
        return nlohmann::json(nullptr);
    });
    commands.add("watched_file", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        auto path = watched_file(inv.state<WatcherState>());
        return path ? nlohmann::json(*path) : nlohmann::json(nullptr);
    });
}

}  // namespace file_watcher
