// The app's folders on Linux, from the XDG variables.
#include "platform/folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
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

fs::path temp_folder() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : tmp;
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
    return temp_folder() / ("tolvane-" + std::to_string(::getuid()));
}

namespace {

// Why a folder, judged by what stands at its name (a link not followed), is not this user's; none
// when it is.
std::optional<std::string> not_ours(const fs::path& dir, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return dir.string() + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return dir.string() + " is not a folder";
    if (st.st_uid != ::geteuid())
        return dir.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    return std::nullopt;
}

// Whether the bridge's socket in `dir` fits a Unix socket address (with its terminating NUL).
bool socket_fits(const fs::path& dir) {
    return (dir / BRIDGE_SOCKET_NAME).native().size() < sizeof(sockaddr_un{}.sun_path);
}

// ensure_runtime_folder; `not_ours_here`, when given, is set when the failure is that something
// other than a folder of this user's stands at the name.
tolvane::Status ensure_runtime_folder_at(const fs::path& given, bool* not_ours_here) {
    fs::path dir = given.lexically_normal();
    if (!dir.has_filename()) dir = dir.parent_path();
    if (dir.empty() || !dir.has_filename()) return tolvane::fail("create " + given.string() + ": not a folder's path");
    const fs::path parent = dir.parent_path().empty() ? fs::path(".") : dir.parent_path();
    if (auto made = create_missing(parent); !made) return made;
    const int parent_fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0) return tolvane::fail("open " + parent.string() + ": " + folder_os_text(errno));
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } parent_closer{parent_fd};
    const std::string name = dir.filename().string();
    const auto taken = [&](std::string why) {
        if (not_ours_here) *not_ours_here = true;
        return tolvane::fail(std::move(why));
    };
    int fd = -1;
    // In a shared folder another user can put an entry at the name and take it away again at any
    // moment: what stood there when the folder was opened decides, and a name found empty once
    // more is made again.
    for (int tries = 0;; ++tries) {
        if (::mkdirat(parent_fd, name.c_str(), 0700) != 0 && errno != EEXIST)
            return tolvane::fail("create " + dir.string() + ": " + folder_os_text(errno));
        // Judged and changed through one descriptor of the folder itself: a link at the name fails
        // the open, and a swap of the entry after it cannot redirect the chmod.
        fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) break;
        const int code = errno;
        struct stat st {};
        if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (auto why = not_ours(dir, st)) return taken(*why);
            return tolvane::fail("open " + dir.string() + ": " + folder_os_text(code));
        }
        const int look = errno;
        // Gone again by the time it was looked at: what the open met is known by its failure.
        if (code == ELOOP) return taken(dir.string() + " is a symbolic link");
        if (code == ENOTDIR) return taken(dir.string() + " is not a folder");
        if (look != ENOENT || tries >= 16) return tolvane::fail("open " + dir.string() + ": " + folder_os_text(code));
    }
    Closer closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return tolvane::fail("stat " + dir.string() + ": " + folder_os_text(errno));
    if (auto why = not_ours(dir, st)) {
        if (not_ours_here) *not_ours_here = true;
        return tolvane::fail(*why);
    }
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        return tolvane::fail("chmod " + dir.string() + ": " + folder_os_text(errno));
    return {};
}

// A folder of this user's, judged without making or changing anything.
bool is_our_folder(const fs::path& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && !not_ours(dir, st);
}

fs::path own_folder_in(const fs::path& data) { return data / "bridge"; }
fs::path folder_record_in(const fs::path& data) { return data / "bridge-folder"; }

// The folder named in the record, when it names one that the bridge's socket fits in.
std::optional<fs::path> recorded_folder(int record_fd) {
    std::string text;
    char chunk[512];
    for (ssize_t got; (got = ::pread(record_fd, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0;) {
        text.append(chunk, static_cast<std::size_t>(got));
        if (text.size() > 4096) return std::nullopt;
    }
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) return std::nullopt;
    const fs::path dir(text);
    if (!socket_fits(dir)) return std::nullopt;
    return dir;
}

// The short folder for a data folder whose own bridge folder is too long for a socket: the one the
// record names while it is still a private folder of ours, else a new one with a random name,
// recorded. The record is read and written under its own lock, so launches at the same moment
// agree on one folder.
tolvane::Result<fs::path> prepare_short_folder(const fs::path& data) {
    const fs::path record_path = folder_record_in(data);
    const int record = ::open(record_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (record < 0) return tolvane::fail("open " + record_path.string() + ": " + folder_os_text(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{record};
    if (::flock(record, LOCK_EX) != 0) return tolvane::fail("lock " + record_path.string() + ": " + folder_os_text(errno));
    if (auto dir = recorded_folder(record); dir && is_our_folder(*dir) && ensure_runtime_folder(*dir)) return *dir;

    std::string name = (temp_folder() / ("tolvane-" + std::to_string(::geteuid()) + "-XXXXXX")).string();
    if (!socket_fits(name))
        return tolvane::fail("the temporary folder's path is too long for the bridge's socket: " + name);
    if (!::mkdtemp(name.data())) return tolvane::fail("create " + name + ": " + folder_os_text(errno));
    if (::ftruncate(record, 0) != 0 || ::pwrite(record, name.data(), name.size(), 0) != static_cast<ssize_t>(name.size()))
        return tolvane::fail("write " + record_path.string() + ": " + folder_os_text(errno));
    return fs::path(name);
}

// The user's own folder for the bridge: `<app data>/bridge`, else (too long for a socket) the
// short folder named in the data folder.
tolvane::Result<fs::path> prepare_own_folder() {
    const fs::path data = app_data_dir();
    if (auto made = ensure_private_dir(data); !made) return tolvane::fail(made.error());
    const fs::path own = own_folder_in(data);
    if (!socket_fits(own)) return prepare_short_folder(data);
    if (auto made = ensure_runtime_folder(own); !made) return tolvane::fail(made.error());
    return own;
}

fs::path find_own_folder() {
    const fs::path data = app_data_dir();
    const fs::path own = own_folder_in(data);
    if (socket_fits(own)) return own;
    const int record = ::open(folder_record_in(data).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (record < 0) return own;
    auto dir = recorded_folder(record);
    ::close(record);
    return dir && is_our_folder(*dir) ? *dir : own;
}

// Whether an instance serves in `dir`: it holds the lock beside its socket for as long as it runs.
bool instance_runs_in(const fs::path& dir) {
    const int fd = ::open((dir / BRIDGE_LOCK_NAME).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

std::string passed_over(const std::string& why, const fs::path& used) {
    return why + "; the command bridge uses " + used.string() + " instead";
}

}  // namespace

tolvane::Status ensure_runtime_folder(const fs::path& dir) { return ensure_runtime_folder_at(dir, nullptr); }

tolvane::Result<RuntimeFolder> prepare_runtime_folder() {
    // An instance that had to use the user's own folder keeps it while it runs, even once the
    // usual folder is free again: a launch finds it there rather than start a second one.
    if (const fs::path own = find_own_folder(); instance_runs_in(own)) return RuntimeFolder{own, ""};
    const fs::path usual = runtime_dir();
    bool taken = false;
    const auto judged = ensure_runtime_folder_at(usual, &taken);
    if (judged) return RuntimeFolder{usual, ""};
    // Only what stands in the way is passed over (as a client judges it too); a folder that cannot
    // be made or narrowed is a failure of the start.
    if (!taken) return tolvane::fail(judged.error());
    auto own = prepare_own_folder();
    if (!own) return tolvane::fail(judged.error() + "; the user's own folder for the command bridge cannot be made either: " + own.error());
    return RuntimeFolder{*own, passed_over(judged.error(), *own)};
}

RuntimeFolder find_runtime_folder() {
    const fs::path usual = runtime_dir();
    const fs::path own = find_own_folder();
    struct stat st {};
    if (::lstat(usual.c_str(), &st) == 0)
        if (const auto why = not_ours(usual, st)) return {own, passed_over(*why, own)};
    // The usual folder is ours or missing (where the app would make it), unless an instance
    // serves in the user's own folder (see prepare_runtime_folder).
    if (instance_runs_in(own)) return {own, ""};
    return {usual, ""};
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
