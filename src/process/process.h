// The one way the core starts a child program.
//
// A child gets an argv list (never a shell), an environment, a working folder, standard input
// from /dev/null unless a pipe is asked for, and no descriptor of the core but the pipes it was
// given. Every child is reaped: a handle dropped while its child runs kills the child (unless
// asked not to) and hands it to the one reaper thread, so no zombie is left either way.
//
// Thread-safety: `start` and `run` may be called from any thread. One `Child` is used by one
// thread at a time; `kill` may be called from another thread while one waits.
//
// A reader of a long-lived child's output watches the child's own end (`Child::exit_watch`, a
// pidfd), not only its pipes: a process the child started may hold them open long after the child
// is gone. `process::run` starts its child in a group of its own, reads for `output_grace` (2 s)
// after the child ends and then kills the group and answers the child's own status; a deadline
// kills the group too (and the child itself by its pidfd, should it have moved to another group),
// and a stream past `max_output` (16 MiB by default) kills it and fails the run ("output too
// large"). Every collected run has a deadline fitting its work (a status check 30 s, a package
// install 10 min); a caller whose output legitimately grows with its input passes a larger cap (git
// runs: `runtime::GIT_MAX_OUTPUT`, 1 GiB).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "ground/result.h"

namespace process {

enum class Stdio { null, pipe, inherit };

// Members carry default initializers so callers can name only what they set
// (`{.argv = {...}, .cwd = dir}`) without -Wmissing-field-initializers.
struct Options {
    // argv[0] is the program: a path, or a bare name looked up on the child's PATH.
    std::vector<std::string> argv{};
    // The child's whole environment; absent means the core's own environment.
    std::optional<std::map<std::string, std::string>> env{};
    // Variables set (or replaced) on top of `env` or the core's environment.
    std::map<std::string, std::string> env_set{};
    // Absent: the core's working folder.
    std::optional<std::filesystem::path> cwd{};
    Stdio stdin_mode = Stdio::null;
    Stdio stdout_mode = Stdio::pipe;
    Stdio stderr_mode = Stdio::pipe;
    // Start the child in a process group of its own; kills then reach the whole group.
    bool new_process_group = false;
    // Dropping the handle while the child runs kills it (SIGKILL). When false the child runs on
    // and is still reaped when it ends.
    bool kill_on_drop = true;
    // With `new_process_group`: when the child's end is collected (by `try_wait`, `wait` or the
    // reaper), what is left of its group is killed (SIGKILL) first, while its group id cannot yet
    // belong to anyone else, so nothing it started there outlives it.
    bool end_group_at_exit = false;
    // For `run`: how long output is still read once the child has ended, while a process it left
    // behind holds its pipes. Past it that process's group is killed and the child's own status
    // is the answer.
    std::chrono::milliseconds output_grace = std::chrono::seconds(2);
};

struct ExitStatus {
    int code = -1;    // exit code, or -1 when ended by a signal
    int signal = 0;   // the ending signal, or 0
    bool success() const { return code == 0; }
    std::string text() const;  // "exit code 3" / "signal 9"
};

class Child {
public:
    Child() = default;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // Pipe ends owned by the handle (O_CLOEXEC), or -1. Take them to own them yourself.
    int stdin_fd() const { return stdin_; }
    int stdout_fd() const { return stdout_; }
    int stderr_fd() const { return stderr_; }
    int take_stdin();
    int take_stdout();
    int take_stderr();
    void close_stdin();

    // Waits for the child to end; with a timeout, answers nothing when it has not ended by then.
    // Fails only when the wait itself fails.
    tolvane::Result<std::optional<ExitStatus>> wait(
        std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // Whether the child has ended (reaping it if so), without blocking.
    std::optional<ExitStatus> try_wait();
    // Sends a signal to the child, and to its group too when it was started leading one (the child
    // itself is reached even when it has left that group). No effect once reaped.
    tolvane::Status kill(int sig = 9);
    // A new descriptor (O_CLOEXEC, the caller's to close) that polls readable once the child has
    // ended, whether or not it was reaped yet, and stays valid after the handle is gone. For a
    // reader that must notice the end while a process the child started still holds one of its
    // pipes. Fails with "watch <pid>: <system error text>", or "watch: no child".
    tolvane::Result<int> exit_watch() const;
    bool running() const { return pid_ > 0 && !status_; }

private:
    friend tolvane::Result<Child> start(const Options&);
    void release();
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    bool group_ = false;
    bool kill_on_drop_ = true;
    bool end_group_ = false;
    std::optional<ExitStatus> status_;
};

// Signals the process group that the child `pid` leads (it was started with `new_process_group`)
// and the child itself, for a caller that does not hold the child's handle: `watch` is the child's
// `exit_watch`. Sent only while the child is not yet reaped, when neither its pid nor its group id
// can belong to another process; answers false, sending nothing, once it was reaped (or when it is
// no child of this process). Every reap takes the lock this check holds. Fails with
// "kill <pid>: <system error text>".
tolvane::Result<bool> signal_unreaped_group(pid_t pid, int watch, int sig);

// Starts the program. Fails with "spawn <program>: <system error text>" when it cannot be
// started (not found, not executable, bad working folder).
tolvane::Result<Child> start(const Options& options);

// What `run` keeps of each output stream at most, by default.
inline constexpr std::size_t DEFAULT_MAX_OUTPUT = std::size_t{16} << 20;

// Runs a program to its end, collecting its standard output and error (stdin per options). The
// child always leads a process group of its own, and the whole group is killed when the deadline
// passes (`timed_out`, when the child itself had not ended by then) or when the output grace runs
// out. A stream past `max_output` bytes stops the group and fails the run with
// "run <program>: output too large (over <max_output> bytes)".
struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
    bool timed_out = false;
};
tolvane::Result<Output> run(Options options,
                            std::optional<std::chrono::milliseconds> deadline = std::nullopt,
                            std::string_view input = {}, std::size_t max_output = DEFAULT_MAX_OUTPUT);

// Resolves a bare program name on a PATH value ("a:b:c"); a name with a slash is returned as is.
std::optional<std::filesystem::path> find_program(const std::string& name, const std::string& path);

}  // namespace process
