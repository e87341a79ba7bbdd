// The app's folders on Linux, from the XDG variables.
#include "platform/folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform {
namespace fs = std::filesystem;
namespace {

std::string folder_os_text(int err) { return std::system_category().message(err); }

// An XDG variable counts only when it holds an absolute path; relative ones are ignored.
std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

fs::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return fs::path(home);
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return fs::path(found->pw_dir);
    return fs::path("/");
}

fs::path xdg_dir(const char* variable, const char* fallback_below_home) {
    if (auto dir = absolute_env(variable)) return *dir;
    return home_dir() / fallback_below_home;
}

// Creates each missing folder of `dir` with mode 0700 (the XDG rule for folders it creates).
tolvane::Status create_missing(const fs::path& dir) {
    fs::path so_far;
    for (const auto& part : dir) {
        so_far /= part;
        if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST)
            return tolvane::fail("create " + so_far.string() + ": " + folder_os_text(errno));
    }
    return {};
}

}  // namespace

fs::path app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share") / IDENTIFIER; }
fs::path config_dir() { return app_data_dir(); }
fs::path log_dir() { return app_data_dir() / "logs"; }
fs::path cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache") / IDENTIFIER; }

fs::path runtime_dir() {
    if (auto dir = absolute_env("XDG_RUNTIME_DIR")) return *dir / "tolvane";
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return tmp / ("tolvane-" + std::to_string(::getuid()));
}


tolvane::Status ensure_private_dir(const fs::path& dir) {
    if (dir.empty()) return tolvane::fail("create: empty folder path");
    if (auto made = create_missing(dir); !made) return made;
    // Judge and change the folder through one descriptor, so a swap of the entry between the
    // check and the change cannot redirect the chmod.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return tolvane::fail("open " + dir.string() + ": " + folder_os_text(errno));
    struct stat st {};
    tolvane::Status result;
    if (::fstat(fd, &st) != 0) {
        result = tolvane::fail("stat " + dir.string() + ": " + folder_os_text(errno));
    } else if (st.st_uid != ::geteuid()) {
        result = tolvane::fail(dir.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        result = tolvane::fail("chmod " + dir.string() + ": " + folder_os_text(errno));
    }
    ::close(fd);
    return result;
}

}  // namespace platform
