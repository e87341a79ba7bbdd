// Staging a verified build: the archive file, the slot, and the replaced build's archive.
#include "app_updates/staged_update/stage.h"

#include <system_error>
#include <utility>

#include "app_updates/staged_update/staged_update.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"

namespace app_updates::staged_update {
namespace {
constexpr std::string_view STAGE_TARGET = "tolvane_desktop_lib::staged_update";

// The version names a file inside the staging folder: nothing that could climb out of it or cut
// the name short.
bool names_a_file(std::string_view version) {
    return !version.empty() && version.find('/') == std::string_view::npos &&
           version.find('\\') == std::string_view::npos && version.find('\0') == std::string_view::npos &&
           version.find("..") == std::string_view::npos;
}
}  // namespace

Done stage(Staged& staged, const std::filesystem::path& dir, const std::string& version,
           platform::updater::Update update, std::string_view bytes) {
    if (!names_a_file(version))
        return tolvane::Err{app_updates::Error::not_kept("the version '" + version + "' cannot name a staged archive")};
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return tolvane::Err{app_updates::Error::not_kept("create " + dir.string() + ": " + ec.message())};
    const std::filesystem::path archive = dir / (version + ".tar.gz");
    if (auto written = tolvane::write_atomic(archive, bytes); !written)
        return tolvane::Err{app_updates::Error::not_kept(written.error())};

    std::optional<StagedBuild> replaced;
    {
        std::lock_guard<std::mutex> lock(staged.mutex);
        replaced = std::exchange(staged.build, StagedBuild{std::move(update), version, archive, sha256(bytes)});
    }
    // The same version staged again took the old file's place already.
    if (replaced && replaced->archive != archive) remove_archive(replaced->archive);
    logging::info(STAGE_TARGET, "[update] staged " + version + " at " + archive.string());
    return std::monostate{};
}

}  // namespace app_updates::staged_update
