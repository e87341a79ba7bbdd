#include "support/caseless_mount.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/mount_table.h"
#include "support/not_reaping.h"
#include "support/odd_folder.h"
#include "support/stacked_folder.h"

extern char** environ;

namespace testing_support {
namespace fs = std::filesystem;

namespace {

// The descriptor the keeper reads the driver's pipe on (a background shell's standard input is
// /dev/null, whatever it is given).
constexpr int KEEPER_FD = 3;

// The keeper's script: waits for "done" on the driver's pipe; without it, takes away every mount
// below `parent` (deepest first; of a stacked folder's two, the passthrough's "passthrough-" view
// sorts before the "exfat-" file system it holds open), every loop device whose image lies there,
// and the folder.
std::string keeper_script(const fs::path& parent) {
    const std::string quoted = "'" + parent.string() + "'";
    return "trap '' HUP INT TERM PIPE\n"
           "read -r line <&3\n"
           "exec 3<&-\n"
           "[ \"$line\" = done ] && exit 0\n"
           "awk -v p=" + quoted + " '$5 == p || index($5, p \"/\") == 1 { print $5 }' /proc/self/mountinfo |\n"
           "  sort -r | while read -r m; do umount \"$m\" 2>/dev/null || umount -l \"$m\"; done\n"
           "losetup -n -l -O NAME,BACK-FILE | while read -r dev file rest; do\n"
           "  case \"$file\" in " + quoted + "/*) losetup -d \"$dev\" ;; esac\n"
           "done\n"
           "rm -rf " + quoted + "\n";
}

// Starts the keeper in a session of its own, reading `read_end`; the shell started here leaves
// the keeper running in the background and ends at once, so the keeper is nobody's child.
bool start_keeper(const fs::path& parent, int read_end, std::string& why) {
    const std::string inner = keeper_script(parent);
    const std::string outer = "( " + inner + " ) >/dev/null 2>&1 </dev/null &";
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, read_end, KEEPER_FD);
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    const char* argv[] = {"/bin/sh", "-c", outer.c_str(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        why = "couldn't start the mount's keeper: " + std::error_code(rc, std::generic_category()).message();
        return false;
    }
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace

std::unique_ptr<CaselessMount> CaselessMount::make(const fs::path& parent, unsigned megabytes, std::string& why,
                                                   bool stacked) {
    why = stacked ? stacked_unavailable() : case_folding_unavailable();
    if (!why.empty()) return nullptr;
    std::error_code ec;
    if (!fs::create_directory(parent, ec)) {
        why = "couldn't make " + parent.string() + (ec ? ": " + ec.message() : std::string(": it exists"));
        return nullptr;
    }
    std::unique_ptr<CaselessMount> mount(new CaselessMount());
    mount->parent_ = parent;
    testing_support::NotReaping not_reaping;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        why = "couldn't make the keeper's pipe: " + std::error_code(errno, std::generic_category()).message();
        return nullptr;
    }
    // Above the keeper's own descriptor, so that the spawn's dup2 always makes a new one (a dup2
    // onto itself would keep close-on-exec).
    const int read_end = ::fcntl(ends[0], F_DUPFD_CLOEXEC, KEEPER_FD + 1);
    const int moved_errno = errno;
    ::close(ends[0]);
    if (read_end < 0) {
        why = "couldn't move the keeper's pipe: " + std::error_code(moved_errno, std::generic_category()).message();
        ::close(ends[1]);
        return nullptr;
    }
    const bool started = start_keeper(parent, read_end, why);
    ::close(read_end);
    if (!started) {
        ::close(ends[1]);
        return nullptr;
    }
    mount->keeper_ = ends[1];
    if (stacked) {
        mount->stacked_ = StackedFolder::mount(parent, why, megabytes);
        if (!mount->stacked_) return nullptr;
    } else {
        mount->folder_ = CaseFoldingFolder::mount(parent, why, megabytes);
        if (!mount->folder_) return nullptr;
    }
    return mount;
}

CaselessMount::~CaselessMount() {
    stacked_.reset();
    folder_.reset();
    const bool clear = !testing_support::mounted_below(parent_);
    if (keeper_ >= 0) {
        // A keeper that is gone already (its pipe broken) is not written to: that would raise SIGPIPE.
        pollfd end{keeper_, POLLOUT, 0};
        if (clear && ::poll(&end, 1, 0) == 1 && (end.revents & (POLLERR | POLLHUP)) == 0)
            (void)!::write(keeper_, "done\n", 5);
        ::close(keeper_);
    }
    std::error_code ec;
    if (clear) fs::remove_all(parent_, ec);
}

const fs::path& CaselessMount::root() const { return stacked_ ? stacked_->root() : folder_->root(); }

}  // namespace testing_support
