#include "config/settings.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <system_error>

namespace config {
namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string(fallback);
}

std::atomic<std::chrono::milliseconds::rep> whats_new_stall_ms{FeedLimits{}.stall.count()};
std::atomic<std::size_t> whats_new_max_bytes{FeedLimits{}.max_bytes};

std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

}  // namespace

std::string dsn() { return env_or("TOLVANE_DSN", ""); }

std::string download_base() {
    std::string base = env_or("TOLVANE_DOWNLOAD_BASE", "https://download.tolvane.invalid");
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string analytics_key(const std::string& given) {
    return env_or("TOLVANE_ANALYTICS_KEY", given.c_str());
}

std::string analytics_host(const std::string& given) {
    std::string host = env_or("TOLVANE_ANALYTICS_HOST", given.c_str());
    while (!host.empty() && host.back() == '/') host.pop_back();
    return host;
}

std::filesystem::path resource_dir() {
    if (const char* v = std::getenv("TOLVANE_RESOURCE_DIR"); v && *v) return v;
    const auto dir = executable_dir();
    std::error_code ec;
    auto installed = dir / ".." / "share" / "tolvane";
    if (std::filesystem::is_directory(installed, ec)) return installed.lexically_normal();
    return dir / "resources";
}

FeedLimits whats_new_limits() {
    return {std::chrono::milliseconds(whats_new_stall_ms.load()), whats_new_max_bytes.load()};
}

void set_whats_new_limits(FeedLimits limits) {
    whats_new_stall_ms.store(limits.stall.count());
    whats_new_max_bytes.store(limits.max_bytes);
}

}  // namespace config
