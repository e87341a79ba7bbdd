#include "runtime/publish.h"

#include <unistd.h>

#include <system_error>

namespace runtime {
namespace {

std::filesystem::path publish_sibling(const std::filesystem::path& install_dir, const char* kind) {
    std::string name = install_dir.filename().string();
    if (name.empty()) name = "tool";
    return install_dir.parent_path() / ("." + name + "." + kind + "." + std::to_string(::getpid()));
}

}  // namespace

std::filesystem::path backup_dir_for(const std::filesystem::path& install_dir) {
    return publish_sibling(install_dir, "old");
}

tolvane::Status publish_dir(const std::filesystem::path& staging, const std::filesystem::path& install_dir) {
    namespace fs = std::filesystem;
    if (install_dir.parent_path().empty()) return tolvane::fail("invalid runtime dir");
    const fs::path backup = backup_dir_for(install_dir);
    std::error_code ignored;
    fs::remove_all(backup, ignored);

    std::error_code ec;
    const bool existed = fs::symlink_status(install_dir, ec).type() != fs::file_type::not_found && !ec;
    if (!existed) {
        fs::rename(staging, install_dir, ec);
        if (ec) {
            fs::remove_all(staging, ignored);
            return tolvane::fail("publish runtime: " + ec.message());
        }
        return {};
    }
    fs::rename(install_dir, backup, ec);
    if (ec) {
        fs::remove_all(staging, ignored);
        return tolvane::fail("stage old runtime: " + ec.message());
    }
    fs::rename(staging, install_dir, ec);
    if (ec) {
        fs::rename(backup, install_dir, ignored);
        fs::remove_all(staging, ignored);
        return tolvane::fail("publish runtime: " + ec.message());
    }
    fs::remove_all(backup, ignored);
    return {};
}

void strip_quarantine(const std::filesystem::path&) {}

}  // namespace runtime
