// Staged updates: the slot, the install on demand and at quit, discarding, and clearing what an
// earlier launch left.
#include "app_updates/staged_update/staged_update.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>

#include "commands/commands.h"
#include "config/settings.h"
#include "lib/managed.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "platform/folders.h"
#include "platform/updater_install.h"

namespace app_updates::staged_update {
namespace fs = std::filesystem;
namespace {

// Holds the one staged build between its download and its install. A build enters the slot through
// `stage`, and `apply` takes it out, checks the archive on disk against the digest kept with it
// and hands the bytes to the install step. The command and the quit hook both run that same
// `apply`, so the install lock keeps them from overlapping. `discard` and `staged_version` work on
// the slot under its mutex alone. The start hook deletes the staging folder, because the slot that
// described its contents ended with the earlier process.
constexpr std::string_view TARGET = "tolvane_desktop_lib::staged_update";

// The staged archive, read only when it is still a regular file no larger than any download may
// be: a pipe put in its place would hold the install lock (and the quit) for good, and a link to a
// device would fill memory. None of those is the verified file: `changed` says so.
tolvane::Result<std::string, std::string> read_whole(const fs::path& path, bool& changed) {
    // `changed` separates two kinds of failure for `apply`: set, the path no longer holds an
    // acceptable file and the archive is deleted; clear, as when the file is missing (ENOENT), the
    // read error itself is reported and the path is left alone.
    std::string bytes;
    const int err =
        tolvane::read_regular_file(path, bytes, config::update_transfer_limits().max_archive_bytes, false);
    changed = err == EINVAL || err == EISDIR || err == ELOOP || err == EFBIG;
    if (err != 0) return tolvane::Err{std::string(std::strerror(err))};
    return bytes;
}

}  // namespace

// `stage` runs this over the bytes in memory and `apply` over the bytes read back, so both digests
// must come from this one function. SHA-256 yields 32 bytes, exactly the size of `Digest`, which
// `EVP_Digest` fills without a bounds check.
Digest sha256(std::string_view bytes) {
    Digest digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

tolvane::Result<fs::path, app_updates::Error> staging_dir() {
    try {
        const fs::path data = platform::app_data_dir();
        // Joined to an empty path, "staged-update" would be relative to the working directory, and
        // `clear_leftovers` would then delete a folder of that name there.
        if (data.empty()) return tolvane::Err{app_updates::Error::not_kept("resolve the app data dir: no home folder")};
        return data / "staged-update";
    } catch (const std::exception& e) {
        return tolvane::Err{app_updates::Error::not_kept(std::string("resolve the app data dir: ") + e.what())};
    }
}

void remove_archive(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        logging::warn(TARGET, "[update] could not delete the staged archive " + path.string() + ": " + ec.message());
}

// Has the shape of `InstallStep`, so `apply` can take it as an argument.
tolvane::Result<void, platform::updater::Error> install_with_plugin(const platform::updater::Update& update,
                                                                    std::string_view archive) {
    return platform::updater::install(update, archive);
}

tolvane::Result<bool, app_updates::Error> apply(app_updates::InstallLock& lock, Staged& staged,
                                                const InstallStep& install) {
    if (!lock.try_take()) return tolvane::Err{app_updates::Error::busy()};
    // Releases the lock on every way out, including an exception from the install step.
    app_updates::InstallLock::Held held(lock);

    std::optional<StagedBuild> build;
    {
        std::lock_guard<std::mutex> slot(staged.mutex);
        // Swapping with the empty local moves the build out in one step. From here
        // `staged_version` reports none, and the slot mutex is not held during the slow read and
        // install.
        build.swap(staged.build);
    }
    if (!build) return false;

    // The slot stays empty on a read failure: the file, if any, goes with the next start's cleanup.
    bool changed = false;
    auto bytes = read_whole(build->archive, changed);
    if (!bytes && !changed)
        return tolvane::Err{app_updates::Error::not_kept("read the staged archive " + build->archive.string() + ": " +
                                                         bytes.error())};
    // The order matters: when `changed` is set `bytes` may hold an error, and the short circuit
    // keeps it from being dereferenced. Any other read failure has already returned above.
    if (changed || sha256(*bytes) != build->digest) {
        remove_archive(build->archive);
        return tolvane::Err{app_updates::Error::not_kept("the staged archive " + build->archive.string() +
                                                         " changed since it was verified")};
    }
    if (auto installed = install(build->update, *bytes); !installed) {
        // The same build can be tried again, on demand or at quit.
        std::lock_guard<std::mutex> slot(staged.mutex);
        // `stage_update` needs the install lock held here, so it cannot have put a newer build in
        // the slot that this would overwrite. The archive stays on disk for the next try.
        staged.build = std::move(build);
        return tolvane::Err{app_updates::Error::updater(installed.error().message)};
    }
    logging::info(TARGET, "[update] installed the staged " + build->version);
    remove_archive(build->archive);
    return true;
}

void discard(Staged& staged) {
    std::lock_guard<std::mutex> slot(staged.mutex);
    if (!staged.build) return;
    logging::info(TARGET, "[update] discarded the staged " + staged.build->version);
    // A failed deletion is only logged, so the slot is emptied either way.
    remove_archive(staged.build->archive);
    staged.build.reset();
}

std::optional<std::string> staged_version(Staged& staged) {
    std::lock_guard<std::mutex> slot(staged.mutex);
    if (!staged.build) return std::nullopt;
    // Returns a copy made under the mutex, so the caller holds nothing that a later swap could
    // invalidate.
    return staged.build->version;
}

void register_commands(tolvane::Commands& commands) {
    commands.add("apply_staged_update", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        auto& lock = inv.state<app_updates::InstallLock>();
        auto& staged = inv.state<Staged>();
        // The initial `false` is only a placeholder; it is overwritten by the answer of `apply` or
        // by the caught exception.
        tolvane::Result<bool, app_updates::Error> applied = false;
        try {
            applied = apply(lock, staged, install_with_plugin);
        } catch (const std::exception& e) {
            applied = tolvane::Err{app_updates::Error::not_kept(std::string("the install task did not finish: ") + e.what())};
        }
        if (!applied) return tolvane::Err{nlohmann::json(applied.error().text())};
        // The UI gets `true` after an install and `false` when nothing was staged, so an empty
        // slot is not an error.
        return nlohmann::ordered_json(*applied);
    });
    commands.add("discard_staged_update", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        discard(inv.state<Staged>());
        return nlohmann::ordered_json(nullptr);
    });
    commands.add("staged_update_version", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        auto version = staged_version(inv.state<Staged>());
        if (!version) return nlohmann::ordered_json(nullptr);
        return nlohmann::ordered_json(*version);
    });
}

tolvane::Hook<void()> clear_leftovers{[] {
    platform::updater::remember_install_dir();
    // An install killed part-way left its unpacked or replaced build beside the program folder.
    platform::updater::clear_install_leftovers();
    auto dir = staging_dir();
    if (!dir) return;
    std::error_code ec;
    // `symlink_status` looks at the entry itself, so a dangling link also counts as present and
    // `remove_all` deletes the link, not its target.
    const bool present = fs::exists(fs::symlink_status(*dir, ec));
    if (ec || !present) {
        // A missing folder can also set `ec`, so that one code is filtered out before warning.
        if (ec && ec != std::errc::no_such_file_or_directory)
            logging::warn(TARGET, "[update] could not clear the staging dir " + dir->string() + ": " + ec.message());
        return;
    }
    fs::remove_all(*dir, ec);
    if (ec) {
        logging::warn(TARGET, "[update] could not clear the staging dir " + dir->string() + ": " + ec.message());
        return;
    }
    logging::info(TARGET, "[update] dropped a staged build left by a previous launch");
}};

tolvane::Hook<void()> apply_on_exit{[] {
    auto* lock = tolvane::managed::try_get<app_updates::InstallLock>();
    auto* staged = tolvane::managed::try_get<Staged>();
    if (!lock || !staged) return;  // the app never got as far as its states
    // Takes the same path as the command. If a download or another install holds the lock, this
    // gets `busy` at once and the quit goes on without installing.
    auto applied = apply(*lock, *staged, install_with_plugin);
    if (!applied) {
        logging::error(TARGET, "[update] could not install the staged build at quit: " + applied.error().text());
        return;
    }
    // `false` means nothing was staged, and such a quit logs nothing.
    if (*applied) logging::info(TARGET, "[update] installed the staged build at quit");
}};

}  // namespace app_updates::staged_update
