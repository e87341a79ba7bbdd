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

// Everything after the slot's lock is taken: a start when none runs, the provider paths, then
// the lines queued for the writer. Answers a failure before the lines were queued; none once they
// were (their answer is `done`'s).
tolvane::Status hand_over(const SidecarState& state, Sidecar& slot,
                          const std::vector<std::pair<std::string, std::string>>& provider_paths) {
    drop_if_failed(slot);
    if (!slot.handle && state.quitting) return tolvane::fail(QUITTING_TEXT);
    if (auto started = start_into_slot(slot); !started) return started;
    for (const auto& [provider, bin] : provider_paths) {
        if (auto told = set_provider_bin(slot, provider, bin); !told) return told;
    }
    return {};
}

}  // namespace

void send_with_provider_bins_then(const std::vector<std::pair<std::string, std::string>>& provider_paths,
                                  const std::vector<nlohmann::json>& commands, std::function<tolvane::Status()> proceed,
                                  Written done, std::function<void(std::uint64_t generation)> queued) {
    // Lines are made before the lock: a value that cannot be written starts and writes nothing.
    auto lines = command_lines(commands);
    if (!lines) return done(tolvane::fail(lines.error()));
    // Held, not borrowed: the end of the process forgets the states, and this may wait for the
    // slot's lock (a start under way) for a while.
    const auto state = tolvane::managed::try_hold<SidecarState>();
    if (!state) return done(tolvane::fail(QUITTING_TEXT));
    auto slot = state->slot.lock();
    if (proceed) {
        if (auto go_on = proceed(); !go_on) return done(go_on);
    }
    if (auto handed = hand_over(*state, *slot, provider_paths); !handed) return done(handed);
    if (queued && slot->handle) queued(slot->handle->generation);
    queue_lines(*slot, std::move(lines).value(), std::move(done), std::move(proceed));
}

tolvane::Status send_with_provider_bins(const std::vector<std::pair<std::string, std::string>>& provider_paths,
                                        const std::vector<nlohmann::json>& commands) {
    const auto state = tolvane::managed::try_hold<SidecarState>();
    if (!state) return tolvane::fail(QUITTING_TEXT);
    WrittenWait written;
    send_with_provider_bins_then(provider_paths, commands, {}, written.answer());
    return written.wait(state->slot);
}

tolvane::Status send_commands(const std::vector<nlohmann::json>& commands) {
    return send_with_provider_bins({}, commands);
}

tolvane::Result<std::string> resolve_provider_bin(const std::string& provider) {
    return resolve_harness_off_runtime(std::string(bindings::harness_for(provider)));
}

}  // namespace sidecar
