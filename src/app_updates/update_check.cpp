// The update check (`fetch_update`) and the download and staging of the release it offered
// (`stage_update`).
#include "app_updates/update_check.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "app_updates/policy.h"
#include "app_updates/staged_update/stage.h"
#include "app_updates/staged_update/staged_update.h"
#include "app_updates/versions.h"
#include "commands/commands.h"
#include "config/config.h"
#include "config/settings.h"
#include "json/json.h"
#include "lib/uuid.h"
#include "logging/logging.h"

namespace app_updates {
namespace {

// Turns a channel's offer into a staged build in two calls joined by a token. `fetch_update`
// checks the channel's manifest, drops a build that cannot run on this macOS, and stores the
// release in `PendingUpdate` with a fresh token that also goes to the UI. `stage_update` takes the
// install lock, and `install_matching_update` removes the release from the slot only if the token
// matches, then downloads, verifies and stages it. The commands at the end translate these results
// to JSON, with errors sent as text.
constexpr std::string_view CHECK_TARGET = "tolvane_desktop_lib::app_updates";
// Compared as a whole string in `stage_update` only; `fetch_update` still answers a build with
// this version.
constexpr std::string_view DEV_VERSION = "0.0.0-dev";

nlohmann::json started_event(std::optional<std::uint64_t> content_length) {
    nlohmann::json data = nlohmann::json::object();
    // An unknown length is sent as an explicit null, so the key is present in both cases.
    data["contentLength"] = content_length ? nlohmann::json(*content_length) : nlohmann::json(nullptr);
    return {{"event", "Started"}, {"data", std::move(data)}};
}

nlohmann::json progress_event(std::uint64_t chunk_length) {
    // The nested braces become JSON objects because each inner list is a pair that starts with a
    // string. The length is that of one chunk, passed on as received; nothing here adds up a
    // total.
    return {{"event", "Progress"}, {"data", {{"chunkLength", chunk_length}}}};
}

}  // namespace

tolvane::Hook<std::string()> running_version{[] { return std::string(config::VERSION); }};

nlohmann::json to_json(const UpdateMetadata& metadata) {
    return {{"version", metadata.version},
            {"currentVersion", metadata.current_version},
            {"updateToken", metadata.update_token}};
}

void store_fetched_update(PendingUpdate& pending, std::optional<BoundUpdate> update) {
    if (!update) return;
    // Declared outside the locked block so that the replaced release is destroyed after the mutex
    // is free.
    std::optional<BoundUpdate> previous;
    {
        std::lock_guard<std::mutex> lock(pending.mutex);
        previous = std::exchange(pending.bound, std::move(update));
    }
}

tolvane::Result<std::optional<UpdateMetadata>, Error> fetch_update(PendingUpdate& pending, std::string_view channel_text,
                                                                   std::string_view intent_text) {
    auto parsed = parse_request(channel_text, intent_text);
    if (!parsed) return tolvane::Err{parsed.error()};
    const UpdateChannel channel = parsed->channel;

    platform::updater::CheckRequest request;
    request.endpoint = manifest_url(channel);
    request.current_version = running_version();
    request.pubkey = config::updater_pubkey();
    const UpdateIntent chosen = parsed->intent;
    // The intent is captured by value, so the comparator does not depend on `parsed`. The running
    // version comes first and the offered one second, and swapping them would reverse the
    // comparison.
    request.comparator = [chosen](const config::Semver& running, const config::Semver& offered) {
        return accepts_release(running, offered, chosen);
    };
    auto checked = platform::updater::check(request);
    if (!checked) {
        // Only this kind becomes `no_feed`, which names the channel; other failures keep the
        // updater's own message.
        if (checked.error().kind == platform::updater::Error::Kind::no_release_found)
            return tolvane::Err{Error::no_feed(std::string(channel.name()))};
        return tolvane::Err{Error::updater(checked.error().message)};
    }

    // No macOS on this platform: the check goes by the app version alone, and says so.
    const std::optional<std::string> macos = running_macos_version();
    // This only warns. `update_runs_on` answers true for a missing or unparsable running version,
    // so the offer is still made unless the manifest itself is unreadable or its minimum does not
    // parse.
    if (!macos || !parse_macos_version(*macos))
        logging::warn(CHECK_TARGET, "[updater] cannot read the macOS version (" +
                                        (macos ? "Some(\"" + *macos + "\")" : std::string("None")) +
                                        "); checking the app version only");

    if (!*checked) return std::optional<UpdateMetadata>{};
    // The outer `*` opens the result and the inner one the optional; both were tested above.
    platform::updater::Update update = std::move(**checked);

    const auto manifest = json::parse(update.manifest);
    // The view points into `macos`, which must stay alive and unchanged until `update_runs_on`
    // returns.
    const std::optional<std::string_view> macos_view =
        macos ? std::optional<std::string_view>(*macos) : std::optional<std::string_view>();
    // A manifest that does not parse counts as a build that does not run here. For example, with a
    // minimum of 15.0 on macOS 14.5 the release is skipped, the answer is none, and a release
    // pending from an earlier check stays in place.
    if (!manifest || !update_runs_on(*manifest, macos_view)) {
        logging::info(CHECK_TARGET, "[updater] skipping " + update.version + ": it does not run on macOS " +
                                        (macos ? *macos : std::string("unknown")));
        return std::optional<UpdateMetadata>{};
    }

    // Copies the version texts before `update` is moved away on the next line.
    UpdateMetadata metadata{update.version, update.current_version, tolvane::uuid_v4()};
    // A second successful check makes the first token useless: after tokens A and then B, staging
    // with A gives `token_mismatch` and B's release stays pending.
    store_fetched_update(pending, BoundUpdate{std::move(update), metadata.update_token});
    return std::optional<UpdateMetadata>{std::move(metadata)};
}

staged_update::Done install_matching_update(PendingUpdate& pending, staged_update::Staged& staged,
                                                     const std::filesystem::path& staging_dir,
                                                     std::string_view expected_token,
                                                     const DownloadEventSink& on_event) {
    std::optional<BoundUpdate> bound;
    {
        std::lock_guard<std::mutex> lock(pending.mutex);
        if (!pending.bound) return tolvane::Err{Error::no_pending_update()};
        if (pending.bound->token != expected_token) return tolvane::Err{Error::token_mismatch()};
        // A matching token is used up here, before the download. If the download, the check or the
        // staging then fails, the slot is empty and a new `fetch_update` is needed.
        bound = std::exchange(pending.bound, std::nullopt);
    }
    platform::updater::Update update = std::move(bound->update);

    // A channel message that cannot be delivered never changes the outcome.
    const auto tell = [&](const nlohmann::json& event) {
        if (on_event) on_event(event);
    };
    // Makes "Started" go out once, just ahead of the first "Progress". Chunks of 4096 and 1000
    // bytes with a known length of 5096 give Started 5096, Progress 4096, Progress 1000.
    bool started = false;
    auto bytes = platform::updater::download(
        update,
        [&](std::size_t chunk_length, std::optional<std::uint64_t> content_length) {
            if (!started) {
                started = true;
                tell(started_event(content_length));
            }
            tell(progress_event(chunk_length));
        },
        [&] { tell(nlohmann::json{{"event", "Finished"}}); });
    if (!bytes) return tolvane::Err{Error::updater(bytes.error().message)};
    // Must come before `stage`, which writes whatever bytes it is given and records their digest
    // as the reference for `apply`. "Finished" speaks of the download alone, so an error can still
    // follow it.
    if (auto verified = platform::updater::verify(update, *bytes); !verified)
        return tolvane::Err{Error::updater(verified.error().message)};
    // A separate copy is needed because `stage` takes the version by reference while `update` is
    // moved in the same call.
    const std::string version = update.version;
    return staged_update::stage(staged, staging_dir, version, std::move(update), *bytes);
}

staged_update::Done stage_update(PendingUpdate& pending, staged_update::Staged& staged, InstallLock& lock,
                                          std::string_view expected_token, const DownloadEventSink& on_event) {
    if (running_version() == DEV_VERSION) return tolvane::Err{Error::dev_build()};
    auto dir = staged_update::staging_dir();
    if (!dir) return tolvane::Err{dir.error()};
    // This is the lock `apply` takes, held through download and staging, so an install asked for
    // meanwhile is answered `busy`.
    if (!lock.try_take()) return tolvane::Err{Error::busy()};
    InstallLock::Held held(lock);
    return install_matching_update(pending, staged, *dir, expected_token, on_event);
}

void register_update_commands(tolvane::Commands& commands) {
    commands.add("fetch_update", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto channel = inv.required<std::string>("channel");
        const auto intent = inv.required<std::string>("intent");
        auto& pending = inv.state<PendingUpdate>();
        auto offered = fetch_update(pending, channel, intent);
        if (!offered) return tolvane::Err{nlohmann::json(offered.error().text())};
        // No offer is a null answer, distinct from the error above it.
        if (!*offered) return nlohmann::json(nullptr);
        return to_json(**offered);
    });
    commands.add("stage_update", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto token = inv.required<std::string>("expectedToken");
        const platform::Channel channel = inv.channel("onEvent");
        auto& pending = inv.state<PendingUpdate>();
        auto& staged = inv.state<staged_update::Staged>();
        auto& lock = inv.state<InstallLock>();
        // The sink holds `channel` by reference, which is sound because `stage_update` runs the
        // download to its end before returning.
        auto staged_ok = stage_update(pending, staged, lock, token,
                                      [&channel](const nlohmann::json& event) {
                                          // A window that went away never changes the outcome.
                                          try {
                                              (void)channel.send(event);
                                          } catch (const std::exception&) {
                                          }
                                      });
        if (!staged_ok) return tolvane::Err{nlohmann::json(staged_ok.error().text())};
        return nlohmann::json(nullptr);
    });
}

}  // namespace app_updates
