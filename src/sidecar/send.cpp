// Sending command lines to the sidecar, starting one when none runs.
#include "sidecar/send.h"

#include <nlohmann/json.hpp>

#include "bindings/bindings.h"
#include "lib/managed.h"
#include "sidecar/harness_paths.h"
#include "sidecar/preferences_notice.h"
#include "sidecar/process.h"
#include "sidecar/sidecar.h"

namespace sidecar {
namespace {

// Tells the held sidecar one provider's CLI path unless it was told that provider already; the
// provider counts as told only once its line went through.
tolvane::Status set_provider_bin(Sidecar& slot, const std::string& provider, const std::string& bin) {
    if (!slot.handle) return tolvane::fail("The sidecar is not running");
    if (slot.handle->bins_told.count(provider) != 0) return {};
    nlohmann::json command = nlohmann::json::object();
    command["cmd"] = "set_bin";
    command["provider"] = provider;
    command["bin"] = bin;
    auto line = command_line(command);
    if (!line) return tolvane::fail(line.error());
    if (auto written = write_lines(slot, {*line}); !written) return written;
    slot.handle->bins_told.insert(provider);
    return {};
}

// Everything after the slot's lock is taken: a start when none runs, the provider paths, the lines.
tolvane::Status hand_over_and_write(const SidecarState& state, Sidecar& slot,
                                    const std::vector<std::pair<std::string, std::string>>& provider_paths,
                                    const std::vector<std::string>& lines) {
    if (!slot.handle && state.quitting) return tolvane::fail(QUITTING_TEXT);
    if (auto started = start_into_slot(slot); !started) return started;
    for (const auto& [provider, bin] : provider_paths) {
        if (auto told = set_provider_bin(slot, provider, bin); !told) return told;
    }
    return write_lines(slot, lines);
}

}  // namespace

tolvane::Status send_with_provider_bins(const std::vector<std::pair<std::string, std::string>>& provider_paths,
                                        const std::vector<nlohmann::json>& commands) {
    return send_with_provider_bins_if(provider_paths, commands, [] { return tolvane::Status{}; });
}

tolvane::Status send_with_provider_bins_if(const std::vector<std::pair<std::string, std::string>>& provider_paths,
                                           const std::vector<nlohmann::json>& commands,
                                           const std::function<tolvane::Status()>& proceed) {
    // Lines are made before the lock: a value that cannot be written starts and writes nothing.
    auto lines = command_lines(commands);
    if (!lines) return tolvane::fail(lines.error());
    // Held, not borrowed: the end of the process forgets the states, and this may wait for the
    // slot's lock (a sidecar that reads slowly) for a long while.
    const auto state = tolvane::managed::try_hold<SidecarState>();
    if (!state) return tolvane::fail(QUITTING_TEXT);
    auto slot = state->slot.lock();
    if (auto go_on = proceed(); !go_on) return go_on;
    return hand_over_and_write(*state, *slot, provider_paths, *lines);
}

tolvane::Status send_commands(const std::vector<nlohmann::json>& commands) {
    return send_with_provider_bins({}, commands);
}

tolvane::Result<std::string> resolve_provider_bin(const std::string& provider) {
    return resolve_harness_off_runtime(std::string(bindings::harness_for(provider)));
}

}  // namespace sidecar
