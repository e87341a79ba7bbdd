#include "runtime/uv_install.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "ground/utf8.h"
#include "logging/logging.h"
#include "machine/machine.h"
#include "platform/held_folder.h"
#include "process/process.h"
#include "runtime/install_event.h"
#include "runtime/publish.h"
#include "runtime/runtime.h"
#include "runtime/shipped.h"
#include "runtime/unpack.h"
#include "search_path/search_path.h"

namespace runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view UV_INSTALL_LOG_TARGET = "tolvane::runtime::uv";

// The previous install, moved aside while uv fills a fresh install folder, and held there so that a
// repair of interrupted installs (in another process) leaves it alone. Beside it, for as long as the
// install folder is uv's half-made one, stands the held empty ".<name>.tmp.<pid>": a kill leaves
// both, and the repair then takes that name for half-made and puts the previous install back.
// `restore` removes uv's folder and moves the previous install back; `drop` removes it once the new
// one is complete.
class UvPreviousInstall {
public:
    UvPreviousInstall(fs::path install_folder, fs::path backup, bool present, platform::HeldFolder held,
                      platform::HeldFolder filling)
        : install_folder_(std::move(install_folder)), backup_(std::move(backup)), present_(present),
          held_(std::move(held)), filling_(std::move(filling)) {}

    void restore() const {
        std::error_code ec;
        fs::remove_all(install_folder_, ec);
        if (present_) fs::rename(backup_, install_folder_, ec);
        if (present_) fs::remove(staging_dir_for(install_folder_), ec);
    }
    // The mark goes first: from then on the install folder's name holds the whole new install.
    void drop() const {
        std::error_code ec;
        if (present_) fs::remove(staging_dir_for(install_folder_), ec);
        if (present_) fs::remove_all(backup_, ec);
    }

private:
    fs::path install_folder_;
    fs::path backup_;
    bool present_;
    platform::HeldFolder held_;
    platform::HeldFolder filling_;
};

tolvane::Result<UvPreviousInstall> uv_move_previous_aside(const fs::path& install_folder) {
    // A previous install a killed publish left aside comes back first, so that it is the one kept.
    put_back_interrupted_install(install_folder);
    const fs::path backup = backup_dir_for(install_folder);
    const fs::path filling = staging_dir_for(install_folder);
    std::error_code ec;
    fs::remove_all(backup, ec);
    fs::remove_all(filling, ec);
    const bool present = fs::symlink_status(install_folder, ec).type() != fs::file_type::not_found && !ec;
    platform::HeldFolder held;
    platform::HeldFolder marked;
    if (present) {
        auto holding = platform::hold_folder(install_folder);
        if (!holding && holding.error() == EWOULDBLOCK)
            return tolvane::fail("stage old runtime: " + install_folder.string() + " is held by another install");
        if (holding) held = std::move(holding).value();
        fs::rename(install_folder, backup, ec);
        if (ec) return tolvane::fail("stage old runtime: " + ec.message());
        // Made before uv makes the install folder again (a kill in between leaves the name missing
        // beside the previous install, which the repair puts back).
        auto mark = platform::make_held_folder(filling);
        if (!mark) {
            fs::rename(backup, install_folder, ec);
            return tolvane::fail("stage old runtime: " + std::error_code(mark.error(), std::system_category()).message());
        }
        marked = std::move(mark).value();
    }
    return UvPreviousInstall(install_folder, backup, present, std::move(held), std::move(marked));
}

}  // namespace

tolvane::Status install_uv(const UpstreamPackage& package, const EventSink& events) {
    const std::string& tool = package.tool;
    // 1. What to install.
    if (!package.package) return tolvane::fail(tool + ": upstream tool missing source.package");
    if (!package.bin) return tolvane::fail(tool + ": upstream tool missing source.bin");
    const std::string& bin = *package.bin;

    // 2. uv.
    auto uv = install_runtime_binary("uv");
    if (!uv) return tolvane::fail(tool + ": " + uv.error());

    // 3. An empty install folder, the previous install kept aside until uv has succeeded.
    auto install = machine::install_dir(tool);
    if (!install) return tolvane::fail(install.error());
    const fs::path install_folder = install.value();
    auto previous = uv_move_previous_aside(install_folder);
    if (!previous) return tolvane::fail(previous.error());
    auto fail_restoring = [&](std::string text) -> tolvane::Status {
        previous.value().restore();
        return tolvane::fail(std::move(text));
    };
    std::error_code ec;
    fs::create_directories(install_folder, ec);
    if (ec) return fail_restoring("create " + tool + " dir: " + ec.message());

    // 4, 5. Announce and log the package.
    events.send(InstallEvent::downloading(0, std::nullopt));
    const std::string spec = *package.package + "==" + package.version;
    // The package and version come from the manifest: logged as outside values.
    logging::info(UV_INSTALL_LOG_TARGET, tool + ": uv tool install " + logging::outside_value(spec));

    // 6. The search path, unchanged.
    auto expanded = search_path::expanded_path_off_runtime();
    if (!expanded) return fail_restoring(expanded.error());

    // 7, 8. uv fills the install folder.
    process::Options options{.argv = {uv.value().string(), "tool", "install", "--force", spec}};
    options.env_set = {
        {"UV_TOOL_DIR", (install_folder / "tools").string()},
        {"UV_TOOL_BIN_DIR", (install_folder / "bin").string()},
        {"UV_PYTHON_INSTALL_DIR", (install_folder / "python").string()},
        {"UV_CACHE_DIR", (install_folder / ".cache").string()},
        {"UV_PYTHON_PREFERENCE", "only-managed"},
        {"PATH", expanded.value()},
    };
    const std::chrono::milliseconds limit = upstream_install_limit();
    auto ran = process::run(options, limit);
    if (!ran) return fail_restoring(tool + ": spawn uv: " + ran.error());
    if (ran.value().timed_out)
        return fail_restoring(tool + ": uv tool install " + spec + " timed out after " + std::to_string(limit.count()) +
                              " ms");
    if (!ran.value().status.success())
        return fail_restoring(tool + ": uv tool install " + spec + " failed: " +
                              std::string(utf8::trim_white_space(utf8::lossy(ran.value().err))));

    // 9. The command must be there.
    if (!fs::is_regular_file(install_folder / "bin" / bin, ec))
        return fail_restoring(tool + ": " + bin + " not found after uv install");

    // 10. Tidy up: uv's cache and the previous install go.
    fs::remove_all(install_folder / ".cache", ec);
    strip_quarantine(install_folder);
    previous.value().drop();

    // 11. The stamp: the command, no args, no env.
    auto stamp = stamp_path(tool);
    if (!stamp) return tolvane::fail(stamp.error());
    return write_stamp(stamp.value(), Stamp{package.version, (install_folder / "bin" / bin).string(), {}, {}});
}

}  // namespace runtime
