// A source folder seen through the tests' FUSE passthrough, mounted for a test.
#include "support/passthrough_folder.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/uuid.h"
#include "support/build_paths.h"
#include "support/mount_table.h"
#include "support/not_reaping.h"

extern char** environ;

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The descriptor the program watches the test's pipe on (its --until-closed).
constexpr int UNTIL_CLOSED_FD = 3;
// How long the program may take to mount and go into the background before it counts as failed.
constexpr auto MOUNT_LIMIT = std::chrono::seconds(60);

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Two ends of a pipe, close-on-exec; the read end above the program's descriptor, so that the
// spawn's dup2 onto it always makes a new descriptor (a dup2 onto itself would keep close-on-exec).
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    bool make(std::string& why) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            why = "couldn't make a pipe: " + system_text(errno);
            return false;
        }
        read = ::fcntl(ends[0], F_DUPFD_CLOEXEC, UNTIL_CLOSED_FD + 1);
        const int moved_errno = errno;
        ::close(ends[0]);
        write = ends[1];
        if (read < 0) {
            why = "couldn't move a pipe: " + system_text(moved_errno);
            return false;
        }
        return true;
    }
    int take_write() {
        const int fd = write;
        write = -1;
        return fd;
    }
};

std::vector<std::string> program_line(const PassthroughFolder::Options& options, const fs::path& source,
                                      const fs::path& root) {
    std::vector<std::string> argv{passthrough_binary().string()};
    if (options.write_delay_ms > 0) {
        argv.push_back("--write-delay-ms");
        argv.push_back(std::to_string(options.write_delay_ms));
    }
    if (options.no_exchange) argv.push_back("--no-exchange");
    if (options.no_noreplace) argv.push_back("--no-noreplace");
    if (options.no_tmpfile) argv.push_back("--no-tmpfile");
    if (options.fold_case) argv.push_back("--fold-case");
    if (!options.read_gate.empty()) {
        argv.push_back("--read-gate");
        argv.push_back(options.read_gate);
    }
    argv.push_back("--until-closed");
    argv.push_back(std::to_string(UNTIL_CLOSED_FD));
    argv.push_back(source.string());
    argv.push_back(root.string());
    return argv;
}

// Runs the program until it has mounted and gone into the background (its own process then ends),
// in a session of its own, its standard error read into `err`; `watched` becomes its descriptor 3.
// The daemon it leaves holds no descriptor of this process but that one.
bool run_until_mounted(const std::vector<std::string>& argv, int watched, std::string& why) {
    Pipe err;
    if (!err.make(why)) return false;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    posix_spawn_file_actions_adddup2(&actions, watched, UNTIL_CLOSED_FD);
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<char*> pointers;
    for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        why = "couldn't start " + argv[0] + ": " + system_text(rc);
        return false;
    }
    ::close(err.take_write());
    // Its standard error until it closes: the program's end, or the daemon's turning to /dev/null.
    std::string text;
    const auto limit = steady_clock::now() + MOUNT_LIMIT;
    bool late = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(limit - steady_clock::now()).count();
        if (left <= 0) {
            late = true;
            break;
        }
        pollfd end{err.read, POLLIN, 0};
        const int ready = ::poll(&end, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(err.read, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (late) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (late) {
        why = "tolvane_passthrough did not mount within a minute" + (text.empty() ? "" : ": " + text);
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = "tolvane_passthrough failed (" +
              (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                 : "signal " + std::to_string(WTERMSIG(status))) +
              ")" + (text.empty() ? "" : ": " + text);
        return false;
    }
    return true;
}

}  // namespace

std::string passthrough_unavailable() {
    if (::geteuid() != 0) return "mounting a passthrough folder needs root (a FUSE mount)";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "this machine has no /dev/fuse";
    if (::access(passthrough_binary().c_str(), X_OK) != 0)
        return passthrough_binary().string() + " is not built (it is built with the tests)";
    return {};
}

std::unique_ptr<PassthroughFolder> PassthroughFolder::mount(const fs::path& parent, const Options& options,
                                                            std::string& why) {
    return mount_over({}, parent, options, why);
}

std::unique_ptr<PassthroughFolder> PassthroughFolder::mount_over(const fs::path& source, const fs::path& parent,
                                                                 const Options& options, std::string& why) {
    why = passthrough_unavailable();
    if (!why.empty()) return nullptr;
    std::error_code ec;
    // The mount table names the mount point without links.
    const fs::path place = fs::canonical(parent, ec);
    if (ec) {
        why = "couldn't find " + parent.string() + ": " + ec.message();
        return nullptr;
    }
    std::unique_ptr<PassthroughFolder> folder(new PassthroughFolder());
    const std::string tag = tolvane::uuid_v4().substr(0, 8);
    folder->made_source_ = source.empty();
    if (!folder->made_source_) {
        folder->source_ = fs::canonical(source, ec);
        if (ec) {
            why = "couldn't find " + source.string() + ": " + ec.message();
            return nullptr;
        }
    }
    for (fs::path* made : {&folder->source_, &folder->root_}) {
        if (made == &folder->source_ && !folder->made_source_) continue;
        *made = place / ("passthrough-" + tag + (made == &folder->source_ ? "-source" : ""));
        if (!fs::create_directory(*made, ec)) {
            why = "couldn't make " + made->string() + (ec ? ": " + ec.message() : std::string(": it exists"));
            made->clear();  // not ours: left alone by the destructor
            return nullptr;
        }
    }
    Pipe until_closed;
    if (!until_closed.make(why)) return nullptr;
    {
        NotReaping not_reaping;
        if (!run_until_mounted(program_line(options, folder->source_, folder->root_), until_closed.read, why))
            return nullptr;
    }
    folder->until_closed_ = until_closed.take_write();
    if (!is_mount_point(folder->root_)) {
        why = "tolvane_passthrough left " + folder->root_.string() + " unmounted";
        return nullptr;
    }
    return folder;
}

PassthroughFolder::~PassthroughFolder() {
    if (!root_.empty() && is_mount_point(root_)) {
        if (::umount2(root_.c_str(), 0) != 0) (void)::umount2(root_.c_str(), MNT_DETACH);
        for (int i = 0; i < 100 && is_mount_point(root_); ++i) std::this_thread::sleep_for(milliseconds(20));
    }
    // The program ends with the mount; should the mount still stand, it takes it away itself now.
    if (until_closed_ >= 0) ::close(until_closed_);
    std::error_code ec;
    if (!root_.empty() && !is_mount_point(root_)) fs::remove(root_, ec);
    if (made_source_ && !source_.empty()) fs::remove_all(source_, ec);
}

}  // namespace testing_support
