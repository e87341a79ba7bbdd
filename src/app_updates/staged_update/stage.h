// Writing a downloaded, verified build into the staging folder and recording it as the one
// staged build of this run.
//
// Thread-safety: `stage` holds the `Staged` mutex only to swap the slot; the replaced archive is
// deleted after it is released.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "app_updates/app_updates.h"
#include "ground/result.h"
#include "platform/updater.h"

namespace app_updates::staged_update {

struct Staged;

// Success (an empty value) or the update error. (The update error has no empty form, so it cannot
// sit in a `Result<void, …>`.)
using Done = tolvane::Result<std::monostate, app_updates::Error>;

// Creates `dir` (and its parents), writes `bytes` atomically to "<dir>/<version>.tar.gz", records
// the build (replacing any other; an earlier archive of another name is then deleted) and logs
// "[update] staged <version> at <path>". A version holding "/", "\", NUL or ".." names no file
// here. Errors (`not_kept`): "the version '<version>' cannot name a staged archive",
// "create <dir>: <why>", or the write's message.
Done stage(Staged& staged, const std::filesystem::path& dir, const std::string& version,
           platform::updater::Update update, std::string_view bytes);

}  // namespace app_updates::staged_update
