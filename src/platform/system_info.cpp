// Total memory and free disk space, through sysinfo and statvfs.
#include "platform/system_info.h"

#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "logging/logging.h"

namespace platform {
namespace {

// Both queries multiply a kernel count by its unit through one saturating helper; a failed memory
// query returns the system's text as an error, a failed disk query logs it and answers none.
constexpr std::string_view SYSTEM_INFO_TARGET = "tolvane_desktop_lib::tolvane_model";

// Saturates instead of wrapping: a figure too large for 64 bits still means "plenty".
std::uint64_t system_info_product(std::uint64_t a, std::uint64_t b) {
    // Dividing keeps the test itself from overflowing: with a = 2^33 and b = 2^31 the quotient is
    // 2^31 - 1, so b exceeds it.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

std::optional<std::uint64_t> system_info_free_disk_bytes(const std::filesystem::path& folder) {
    struct statvfs figures {};
    if (::statvfs(folder.c_str(), &figures) != 0) {
        // Saved first, as building the message may change errno.
        const int error = errno;
        logging::warn(SYSTEM_INFO_TARGET, std::string("tolvane model: cannot list disks: ") + std::strerror(error));
        return std::nullopt;
    }
    // Block counts are in units of f_frsize, not f_bsize.
    return system_info_product(figures.f_bavail, figures.f_frsize);
}

}  // namespace

tolvane::Result<std::uint64_t> read_total_memory() {
    struct sysinfo figures {};
    if (::sysinfo(&figures) != 0) return tolvane::fail(std::strerror(errno));
    // A zero unit counts as one byte, or the total would be 0.
    const std::uint64_t unit = figures.mem_unit == 0 ? 1 : figures.mem_unit;
    return system_info_product(figures.totalram, unit);
}

tolvane::Hook<std::optional<std::uint64_t>(const std::filesystem::path&)> free_disk_bytes{system_info_free_disk_bytes};

}  // namespace platform
