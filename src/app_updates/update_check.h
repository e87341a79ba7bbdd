// The update check and the download that follows it: `fetch_update` keeps the release a channel
// offers as the pending update behind a fresh token; `stage_update` with that token downloads,
// verifies and stages exactly that release, telling its progress over the call's channel.
//
// Thread-safety: `PendingUpdate` guards its slot with its mutex, held only to swap or compare,
// never across a wait. `stage_update` takes the install lock before the pending-update mutex and
// never waits for the lock. The functions block on the network (pool threads).
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app_updates/app_updates.h"
#include "app_updates/install_lock.h"
#include "app_updates/staged_update/stage.h"
#include "ground/result.h"
#include "lib/hook.h"
#include "platform/updater.h"

namespace tolvane {
class Commands;
}

namespace app_updates {

// The pending update: the offered release and the token handed to the UI with it.
struct BoundUpdate {
    platform::updater::Update update;
    std::string token;
};

// The managed state of the pending update; empty at start, never on disk.
struct PendingUpdate {
    std::mutex mutex;
    std::optional<BoundUpdate> bound;
};

// What `fetch_update` answers when a release is offered.
struct UpdateMetadata {
    std::string version;
    std::string current_version;
    std::string update_token;
};

// {"version": …, "currentVersion": …, "updateToken": …}.
nlohmann::json to_json(const UpdateMetadata& metadata);

// The running version as the updater compares it. Default: the program's own version. Tests
// replace it (a development build's "0.0.0-dev", say).
extern tolvane::Hook<std::string()> running_version;

// Given an update: replaces whatever was pending. Given nothing: changes nothing.
void store_fetched_update(PendingUpdate& pending, std::optional<BoundUpdate> update);

// The body of `fetch_update`: channel, then intent (a bad channel is reported first, and nothing
// is sent for either); the check of the channel's manifest; on an offered release that runs here
// a new token, stored with the release. Nothing offered: none, the pending update unchanged.
// Errors: `unknown_channel`, `invalid_intent`, `no_feed` (the manifest answered outside 2xx),
// `updater` (the updater's message).
tolvane::Result<std::optional<UpdateMetadata>, Error> fetch_update(PendingUpdate& pending, std::string_view channel,
                                                                   std::string_view intent);

// Told one download event, as the JSON object the UI reads: {"event":"Started","data":
// {"contentLength":N|null}}, {"event":"Progress","data":{"chunkLength":N}}, {"event":"Finished"}.
using DownloadEventSink = std::function<void(const nlohmann::json& event)>;

// The body of `stage_update`: a development build refuses (`dev_build`, nothing told); the install
// lock or `busy`; the pending update whose token matches (`no_pending_update`; `token_mismatch`,
// the pending update kept); then the download (events to `on_event`), the signature check and
// the staging under `staging_dir`. The lock is free again when this returns.
staged_update::Done stage_update(PendingUpdate& pending, staged_update::Staged& staged, InstallLock& lock,
                                          std::string_view expected_token, const DownloadEventSink& on_event);

// The steps of `stage_update` after the lock is taken (the caller releases it): takes the matching
// pending update, downloads, verifies and stages it in `staging_dir`.
staged_update::Done install_matching_update(PendingUpdate& pending, staged_update::Staged& staged,
                                                     const std::filesystem::path& staging_dir, std::string_view expected_token,
                                                     const DownloadEventSink& on_event);

// Registers `fetch_update` (asynchronous: `channel`, `intent`) and `stage_update` (asynchronous:
// `expectedToken`, the channel `onEvent`).
void register_update_commands(tolvane::Commands& commands);

}  // namespace app_updates
