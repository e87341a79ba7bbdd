/*
 * Answers questions about addresses, keys, folders and limits, mostly by reading an environment
 * variable at each call and falling back to a built-in value. Service addresses taken through
 * base_setting must also pass is_allowed_base, or the built-in one is used. The feed, update and
 * sign-in limits live in process-wide atomics instead, which start from their structs' defaults
 * and change through the setters, so a change reaches later reads but not a struct already handed
 * out. Because getenv is called so often, the environment must not be modified while other threads
 * run.
 */
#include "config/settings.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <system_error>

#include "config/config.h"
#include "logging/logging.h"

namespace config {
namespace {

// A variable that is set but empty yields the empty string, not the fallback; base_setting and
// updater_pubkey treat that case as unset.
std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string(fallback);
}

// Durations are held as plain millisecond counts, and the starting values come from
// default-constructed structs, so the defaults are written in one place only.
std::atomic<std::chrono::milliseconds::rep> whats_new_stall_ms{FeedLimits{}.stall.count()};
std::atomic<std::size_t> whats_new_max_bytes{FeedLimits{}.max_bytes};
std::atomic<std::chrono::milliseconds::rep> update_connect_ms{UpdateTransferLimits{}.connect.count()};
std::atomic<std::chrono::milliseconds::rep> update_stall_ms{UpdateTransferLimits{}.stall.count()};
std::atomic<std::uint64_t> update_max_archive_bytes{UpdateTransferLimits{}.max_archive_bytes};
std::atomic<std::chrono::milliseconds::rep> update_check_total_ms{UpdateTransferLimits{}.check_total.count()};
std::atomic<std::chrono::milliseconds::rep> sign_in_read_wait_ms{SignInLimits{}.read_wait.count()};

std::string without_trailing_slash(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// An address override, kept only when it is safe to send tokens to.
std::string base_setting(const char* name, const char* builtin) {
    const char* v = std::getenv(name);
    if (!v || !*v) return builtin;
    std::string base = without_trailing_slash(v);
    if (is_allowed_base(base)) return base;
    // The message names the variable but leaves out its value, which could contain credentials.
    logging::warn("tolvane_desktop_lib::config",
                  std::string(name) + " is neither https nor http to this machine; the built-in address is used");
    return builtin;
}

std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // The error code keeps a failed link read from throwing; the working directory then stands in.
    return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

}  // namespace

std::string dsn() { return env_or("TOLVANE_DSN", ""); }

std::string download_base() {
    std::string base = env_or("TOLVANE_DOWNLOAD_BASE", "https://download.tolvane.invalid");
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string updater_pubkey() {
    const char* v = std::getenv("TOLVANE_UPDATER_PUBKEY");
    if (v && *v) return v;
    return std::string(UPDATER_PUBKEY);
}

bool is_allowed_base(const std::string& base) {
    auto starts = [&](std::string_view prefix) { return base.rfind(prefix, 0) == 0; };
    // The prefix is 8 characters long, so at least one more must follow.
    if (starts("https://")) return base.size() > 8;
    if (!starts("http://")) return false;
    // The host ends at the port, the path, or the end; userinfo is refused outright.
    std::string rest = base.substr(7);
    rest = rest.substr(0, rest.find('/'));
    // Without this, "localhost:1@other" would be cut at the colon and pass as "localhost",
    // although the real host is "other".
    if (rest.find('@') != std::string::npos) return false;
    std::string host = rest;
    if (!host.empty() && host.front() == '[') {
        // An IPv6 host has colons of its own, so it ends at the bracket: "[::1]:8080" gives
        // "[::1]". With no closing bracket, npos + 1 wraps to 0 and the empty host is refused.
        host = host.substr(0, host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::string api_base() { return base_setting("TOLVANE_API_BASE", "https://api.tolvane.invalid"); }

std::string idp_base() { return base_setting("TOLVANE_IDP_BASE", IDP_PLACEHOLDER_BASE.data()); }

// Also true when an override was set but refused, since idp_base then returns the placeholder.
bool idp_is_placeholder() { return idp_base() == IDP_PLACEHOLDER_BASE; }

std::string model_hub_base() {
    return base_setting("TOLVANE_MODEL_HUB_BASE", "https://huggingface.co/bartowski");
}

std::string github_api_base() { return base_setting("TOLVANE_GITHUB_API_BASE", "https://api.github.com"); }

std::string github_raw_base() {
    return base_setting("TOLVANE_GITHUB_RAW_BASE", "https://raw.githubusercontent.com");
}

std::string idp_client_id() { return env_or("TOLVANE_IDP_CLIENT_ID", "client_tolvane_desktop"); }

std::string analytics_key(const std::string& given) {
    // An empty key is the user's switch turned off; the setting never turns it back on.
    if (given.empty()) return given;
    // A variable that is set but empty also produces an empty key.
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
    // For a program in /usr/bin this is /usr/share/tolvane once normalised; if that is no
    // directory, "resources" beside the program is used.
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

SignInLimits sign_in_limits() { return {std::chrono::milliseconds(sign_in_read_wait_ms.load())}; }

void set_sign_in_limits(SignInLimits limits) { sign_in_read_wait_ms.store(limits.read_wait.count()); }

namespace {

// A whole number of milliseconds from 1 up in the variable `name`, else `built_in`.
std::chrono::milliseconds milliseconds_from_env(const char* name, std::chrono::milliseconds built_in) {
    const std::string value = env_or(name, "");
    // Nine digits at most keeps stoll from overflowing, and digits alone rule out signs, spaces
    // and units: "250" gives 250 ms, while "5s" and "-1" give the built-in value, as does "0"
    // below.
    if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
        return built_in;
    const long long ms = std::stoll(value);
    return ms > 0 ? std::chrono::milliseconds(ms) : built_in;
}

}  // namespace

std::chrono::milliseconds git_time_limit() {
    return milliseconds_from_env("TOLVANE_GIT_TIME_LIMIT_MS", std::chrono::milliseconds{30'000});
}

std::chrono::milliseconds sidecar_write_limit() {
    return milliseconds_from_env("TOLVANE_SIDECAR_WRITE_LIMIT_MS", std::chrono::milliseconds{30'000});
}

std::chrono::milliseconds upkeep_quiet_time() {
    return milliseconds_from_env("TOLVANE_UPKEEP_QUIET_MS", std::chrono::milliseconds{10'000});
}

std::string image_cache_ca_file() { return env_or("TOLVANE_IMAGE_CACHE_CA_FILE", ""); }

// Only the exact text "1" turns this on; "true" leaves it off.
bool image_cache_allow_loopback() { return env_or("TOLVANE_IMAGE_CACHE_ALLOW_LOOPBACK", "") == "1"; }

UpdateTransferLimits update_transfer_limits() {
    // Values are matched to members by position, and swapping two durations would still compile,
    // so keep the struct's order.
    return {std::chrono::milliseconds(update_connect_ms.load()), std::chrono::milliseconds(update_stall_ms.load()),
            update_max_archive_bytes.load(), std::chrono::milliseconds(update_check_total_ms.load())};
}

void set_update_transfer_limits(UpdateTransferLimits limits) {
    // Each field is stored separately, so the four do not change as one unit.
    update_connect_ms.store(limits.connect.count());
    update_stall_ms.store(limits.stall.count());
    update_max_archive_bytes.store(limits.max_archive_bytes);
    update_check_total_ms.store(limits.check_total.count());
}

}  // namespace config
