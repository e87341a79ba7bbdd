// Lines offered to a running sidecar, and the preferences notice.
#include "sidecar/preferences_notice.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "accounts/accounts.h"
#include "ground/utf8.h"
#include "json/json.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "preferences/preferences.h"
#include "sidecar/process.h"
#include "tasks/tasks.h"

namespace sidecar {

tolvane::Result<std::vector<std::string>> command_lines(const std::vector<nlohmann::json>& values) {
    std::vector<std::string> lines;
    lines.reserve(values.size());
    for (const auto& value : values) {
        auto line = command_line(value);
        if (!line) return tolvane::fail(line.error());
        lines.push_back(std::move(line).value());
    }
    return lines;
}

tolvane::Result<std::string> command_line(const nlohmann::json& value) {
    try {
        return json::compact(value) + "\n";
    } catch (const std::exception& e) {
        return tolvane::fail(e.what());
    }
}

nlohmann::json preferences_command(const preferences::Preferences& record,
                                   const std::optional<std::filesystem::path>& data_dir) {
    nlohmann::json command = nlohmann::json::object();
    command["cmd"] = "set_preferences";
    command["preferences"] = preferences::to_value(record);
    command["dataDir"] = nullptr;
    if (data_dir) {
        const std::string text = (*data_dir / "tolvane-local").string();
        // A path that is not text cannot be told without naming another folder.
        if (utf8::valid(text)) command["dataDir"] = text;
    }
    return command;
}

tolvane::Result<bool> send_if_running(tasks::AsyncGuarded<Sidecar>& slot, const std::vector<nlohmann::json>& values) {
    auto lines = command_lines(values);
    if (!lines) return tolvane::fail(lines.error());
    WrittenWait written;
    {
        auto held = slot.lock();
        drop_if_failed(*held);
        if (!held->handle) return false;
        queue_lines(*held, std::move(lines).value(), written.answer());
    }
    if (tolvane::Status status = written.wait(slot); !status) return tolvane::fail(status.error());
    return true;
}

tolvane::Result<bool> send_preferences_if_newer(tasks::AsyncGuarded<Sidecar>& slot, std::uint64_t sequence,
                                                const nlohmann::json& command) {
    auto line = command_line(command);
    if (!line) return tolvane::fail(line.error());
    WrittenWait written;
    {
        auto held = slot.lock();
        drop_if_failed(*held);
        if (!held->handle) return false;
        if (held->handle->preferences_told >= sequence) return true;
        // Counted as told once queued: a later notice queued behind it goes after it, and a
        // failed write takes the whole handle away.
        held->handle->preferences_told = sequence;
        queue_lines(*held, {*line}, written.answer());
    }
    if (tolvane::Status status = written.wait(slot); !status) return tolvane::fail(status.error());
    return true;
}

tolvane::Status tell_current_preferences(Sidecar& slot) {
    if (!slot.handle) return tolvane::fail("The sidecar is not running");
    // The slot is held; the preferences lock comes after it here, and the store never takes the
    // slot while holding its own lock.
    const preferences::Snapshot now = preferences::snapshot();
    std::optional<std::filesystem::path> data;
    if (auto dir = accounts::data_dir()) data = *dir;
    auto line = command_line(preferences_command(now.preferences, data));
    if (!line) return tolvane::fail(line.error());
    if (tolvane::Status written = write_lines(slot, {*line}); !written) return written;
    slot.handle->preferences_told = now.sequence;
    return {};
}

}  // namespace sidecar

// A preference change is offered to a running sidecar; the slot's writer keeps only the newest
// notice. The log line is the preferences store's.
tolvane::Hook<void(std::uint64_t, const preferences::Preferences&, const std::optional<std::filesystem::path>&)>
    preferences::offer_to_sidecar{[](std::uint64_t sequence, const preferences::Preferences& record,
                                     const std::optional<std::filesystem::path>& data_dir) {
        tasks::spawn(
            [sequence, command = sidecar::preferences_command(record, data_dir)] {
                // Held, not borrowed: the state may be forgotten (the end of `run`) while this runs.
                const std::shared_ptr<sidecar::SidecarState> state =
                    tolvane::managed::try_hold<sidecar::SidecarState>();
                if (!state) return;
                auto sent = sidecar::send_preferences_if_newer(state->slot, sequence, command);
                if (!sent)
                    logging::warn("tolvane_desktop_lib::preferences",
                                  "preferences: the sidecar was not told: " + sent.error());
            },
            "preferences notice");
    }};
