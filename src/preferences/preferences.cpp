// The preferences store: the loaded record behind one lock, its load, write, update and
// announcement, and the two commands of the UI.
#include "preferences/preferences.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <mutex>
#include <utility>

#include "accounts/accounts.h"
#include "commands/commands.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "platform/calls.h"
#include "preferences/first_run.h"
#include "saved_version/saved_version.h"

namespace preferences {
namespace {

constexpr const char* TARGET = "tolvane_desktop_lib::preferences";
constexpr const char* FILE_NAME = "preferences.json";
constexpr std::uint32_t SUPPORTED_VERSION = 1;
// The record is a few kilobytes; a longer file is one this build cannot read (saves kept off).
constexpr std::uint64_t FILE_LIMIT = 1ull << 20;
constexpr const char* NEWER_REASON = "preferences.json is from a newer build; this build keeps it as it is";

// The managed preferences state: the loaded record, and the number of the last announcement.
struct State {
    std::mutex mutex;
    std::optional<Loaded> loaded;
    std::uint64_t sequence = 0;
};

State& state() {
    static State s;
    return s;
}

Loaded& ensure_loaded(State& s) {
    if (!s.loaded) s.loaded = load();
    return *s.loaded;
}

Loaded saves_off(const std::filesystem::path& path, std::string reason) {
    return Loaded{Preferences{}, path, std::move(reason)};
}

// The first run: the account's first record, written at once. The record builder never fails by
// design; should it throw all the same, the defaults are held with saves off, so that no half-built
// record pre-empts the earlier settings and the next start tries again.
Loaded first_run_at(const std::filesystem::path& path) {
    Preferences record;
    try {
        record = first_run::from_legacy_files();
    } catch (const std::exception& e) {
        logging::error(TARGET, std::string("preferences: the first record failed: ") + e.what());
        return saves_off(path, std::string("the first preferences record failed (") + e.what() +
                                   "); preferences.json is not written");
    }
    if (tolvane::Status written = write_at(path, record); !written) {
        logging::warn(TARGET, "preferences: first write failed: " + written.error());
    } else {
        first_run::drop_legacy_model_files(record);
    }
    return Loaded{std::move(record), path, std::nullopt};
}

// A file that does not parse makes way for a first run, but only once it is safe under its
// `.unreadable` name: writing over the only copy would lose it.
Loaded set_aside_then_first_run(const std::filesystem::path& path, const std::string& message) {
    const std::string shown = accounts::log_path(path);
    logging::warn(TARGET, shown + ": unreadable (" + message + ")");
    const tolvane::SetAside aside = tolvane::set_aside_unreadable(path);
    if (!aside.moved) return saves_off(path, shown + " could not be set aside (" + aside.error + "); it is not written");
    return first_run_at(path);
}

std::string quoted(const std::string& text) {
    return json::Value(text).dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// The shortest decimal form that reads back as the same number: 0, -1.5, 1e+300.
std::string shortest(double n) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
    return std::string(buffer, end);
}

tolvane::Status check_values(const Preferences& record) {
    const std::string& theme = record.app.theme;
    if (theme != "auto" && theme != "dark" && theme != "light") return tolvane::fail("unknown theme " + quoted(theme));
    const double zoom = record.app.zoom;
    if (!std::isfinite(zoom) || !(zoom > 0)) return tolvane::fail("zoom " + shortest(zoom) + " is not a scale");
    return {};
}

void reload_for_new_account() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Loaded fresh = load();
    announce(fresh.preferences);
    s.loaded = std::move(fresh);
}

}  // namespace

tolvane::Hook<void()> on_account_changed{reload_for_new_account};

Preferences get() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return ensure_loaded(s).preferences;
}

Snapshot snapshot() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return Snapshot{ensure_loaded(s).preferences, s.sequence};
}

Loaded load() {
    auto dir = accounts::account_dir();
    if (!dir) {
        logging::warn(TARGET, "preferences: no account folder (" + dir.error() + "); the defaults apply");
        return Loaded{};
    }
    const std::filesystem::path path = *dir / FILE_NAME;
    const std::string shown = accounts::log_path(path);

    auto read = tolvane::read_regular_if_exists(path, FILE_LIMIT);
    if (!read) {
        logging::warn(TARGET, shown + ": not read (" + read.error() + "); the defaults apply and saves are kept off");
        return saves_off(path, shown + " could not be read (" + read.error() + "); it is not written");
    }
    if (!*read) return first_run_at(path);
    const std::string& bytes = **read;

    auto probed = saved_version::probe(bytes);
    if (!probed) return set_aside_then_first_run(path, probed.error());
    if (probed->version > SUPPORTED_VERSION) {
        logging::warn(TARGET, shown + ": version " + std::to_string(probed->version) + " is newer than supported " +
                                  std::to_string(SUPPORTED_VERSION) +
                                  "; the defaults apply and saves are kept off");
        return saves_off(path, NEWER_REASON);
    }
    auto record = from_text(bytes);
    if (!record) return set_aside_then_first_run(path, record.error());
    return Loaded{std::move(record).value(), path, std::nullopt};
}

tolvane::Status write_at(const std::filesystem::path& path, const Preferences& record) {
    std::string text;
    try {
        text = to_pretty(record);
    } catch (const std::exception& e) {
        return tolvane::fail(e.what());
    }
    return tolvane::write_atomic(path, text);
}

tolvane::Result<bool> with_state(
    const std::function<tolvane::Result<bool>(Loaded& loaded, const std::filesystem::path& path)>& operation) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Loaded& held = ensure_loaded(s);
    if (!held.path) return tolvane::fail("no account has signed in");
    const std::filesystem::path path = *held.path;
    auto changed = operation(held, path);
    if (changed && *changed) announce(held.preferences);
    return changed;
}

tolvane::Result<Preferences> update(const json::Value& patch) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Loaded& held = ensure_loaded(s);

    json::Value merged = to_value(held.preferences);
    json::merge_patch(merged, patch);
    auto read = from_value(merged);
    if (!read) return tolvane::fail("preferences patch refused: " + read.error());
    Preferences next = std::move(read).value();
    // The file is read back with the reader's depth cap; a deeper record would be set aside at
    // the next start.
    if (const std::size_t cap = json::ReadOptions{}.max_depth; json::depth(to_value(next), cap) >= cap)
        return tolvane::fail("value nested too deeply to be stored");
    next.version = SUPPORTED_VERSION;
    if (tolvane::Status valid = check_values(next); !valid) return tolvane::fail(valid.error());

    if (held.saves_off) return tolvane::fail(*held.saves_off);
    if (next == held.preferences) return held.preferences;
    if (!held.path) return tolvane::fail("no account has signed in");
    if (tolvane::Status written = write_at(*held.path, next); !written) return tolvane::fail(written.error());

    held.preferences = std::move(next);
    announce(held.preferences);
    return held.preferences;
}

void announce(const Preferences& record) {
    try {
        platform::emit("preferences-changed", to_value(record));
    } catch (const std::exception& e) {
        logging::warn(TARGET, std::string("preferences: the windows were not told: ") + e.what());
    }
    try {
        // Numbered under the preferences lock, so the sidecar's writer can keep the newest.
        const std::uint64_t sequence = ++state().sequence;
        std::optional<std::filesystem::path> data;
        if (auto dir = accounts::data_dir()) data = *dir;
        offer_to_sidecar(sequence, record, data);
    } catch (const std::exception& e) {
        logging::warn(TARGET, std::string("preferences: the sidecar was not told: ") + e.what());
    }
}

void unload() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.loaded.reset();
}

void register_commands(tolvane::Commands& commands) {
    commands.add("get_preferences", [](tolvane::Invocation&) -> tolvane::CommandResult { return to_ordered(get()); });
    commands.add("update_preferences", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        const auto patch = call.required<nlohmann::json>("patch");
        auto updated = update(patch);
        if (!updated) return tolvane::fail(updated.error());
        return to_ordered(*updated);
    });
    first_run::register_commands(commands);
}

}  // namespace preferences
