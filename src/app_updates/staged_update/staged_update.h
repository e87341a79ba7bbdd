// Staged app updates: the one build of this run that was downloaded, verified and written to the
// `staged-update` folder, and how it is installed (on demand, or at quit), discarded or cleared.
//
// A staged build lives for one run: the slot starts empty in every process and the folder is
// deleted at every start, so only the run that downloaded a build can install it.
//
// Thread-safety: `Staged` guards its slot with its mutex, held only to move the build in or out
// (and by `discard` while it deletes the archive); `apply` takes the install lock first and never
// waits for it. The hooks may be called and set from any thread.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_updates/app_updates.h"
#include "app_updates/install_lock.h"
#include "ground/result.h"
#include "lib/hook.h"
#include "platform/updater.h"

namespace tolvane {
class Commands;
}

namespace app_updates::staged_update {

using Digest = std::array<unsigned char, 32>;

// The staged build: the release it came from, its version text (which names the archive), the
// archive's path and the SHA-256 of the bytes written there.
struct StagedBuild {
    platform::updater::Update update;
    std::string version;
    std::filesystem::path archive;
    Digest digest{};
};

// The managed state of the staged slot.
struct Staged {
    std::mutex mutex;
    std::optional<StagedBuild> build;
};

Digest sha256(std::string_view bytes);

// `staged-update` in the app data folder. Creates nothing. Error: `not_kept` with "resolve the
// app data dir: <why>".
tolvane::Result<std::filesystem::path, app_updates::Error> staging_dir();

// Deletes one archive file; a file already gone is ignored, another failure only logged ("[update]
// could not delete the staged archive <path>: <why>").
void remove_archive(const std::filesystem::path& path);

// The install step `apply` runs on the archive's bytes once they match the staged digest.
using InstallStep =
    std::function<tolvane::Result<void, platform::updater::Error>(const platform::updater::Update&, std::string_view)>;

// The updater's install: signature check, then the swap of the program folder.
tolvane::Result<void, platform::updater::Error> install_with_plugin(const platform::updater::Update& update,
                                                                    std::string_view archive);

// Installs the staged build under the install lock: true when one was installed, false when none
// was staged. Errors: `busy`; `not_kept` ("read the staged archive <path>: <why>", the slot then
// empty; "the staged archive <path> changed since it was verified", the archive deleted too);
// `updater` with the install's message, the build back in the slot with its archive.
tolvane::Result<bool, app_updates::Error> apply(app_updates::InstallLock& lock, Staged& staged,
                                                const InstallStep& install);

// Empties the slot and deletes its archive, logging "[update] discarded the staged <version>".
void discard(Staged& staged);

// The staged version, or none.
std::optional<std::string> staged_version(Staged& staged);

// Registers `apply_staged_update` (asynchronous), `discard_staged_update` and
// `staged_update_version` (synchronous).
void register_commands(tolvane::Commands& commands);

// Remembers the installed program folder and removes what an interrupted install left beside it
// (`platform::updater::clear_install_leftovers`), then deletes the staging folder left by an
// earlier launch ("[update] dropped a staged build left by a previous launch"; a missing folder
// logs nothing, another failure a warning). Called once at start, before the windows are restored.
extern tolvane::Hook<void()> clear_leftovers;

// Installs the staged build, if one is ready, under the install lock; logs the outcome ("[update]
// installed the staged build at quit", or "[update] could not install the staged build at quit:
// <error>"). Never restarts. Called on the exit event after the analytics flush.
extern tolvane::Hook<void()> apply_on_exit;

}  // namespace app_updates::staged_update
