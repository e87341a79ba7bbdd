// Agent runtime and tool installer: the user's login-shell search path, read once per run in the
// background, and the expanded search path that every child program gets as its PATH.
//
// The login shell (`$SHELL -l -i -c ...`) prints its PATH between two markers, so whatever its
// start-up files print around them is ignored. A shell that gives no answer within the limit is
// killed, and the run goes on without it. No failure of the shell reaches a caller: it is logged
// once, and the expanded path is then built from the fixed folders, nvm's folders and the
// process's own PATH.
//
// Thread-safety: every function may be called from any thread. A login-shell path is a
// once-initialised value: concurrent first callers wait for the one read, later calls answer the
// stored value at once, and a failed read is never retried. `expanded_path` blocks (it may wait
// for that read); asynchronous code calls `expanded_path_off_runtime`. The hooks may be called
// and set from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"

namespace search_path {

// Printed by the shell before and after its PATH.
inline constexpr std::string_view MARKER = "__TOLVANE_LOGIN_PATH__";
// How long the shell may take to answer.
inline constexpr std::chrono::milliseconds SHELL_LIMIT{5000};

// Runs `shell` with "-l", "-i", "-c" and "echo MARKER; /usr/bin/printenv PATH; echo MARKER" (the
// process's environment plus DISABLE_AUTO_UPDATE=true; standard input and error to nothing) and
// answers the text between the first two markers, trimmed. Reading stops at the second marker, so
// a background program the start-up files left holding the output does not hold the reader. The
// shell is killed and reaped in every case once it has started. Errors: "cannot start <shell>:
// <os text>"; "<shell> gave no output in <limit>" (the limit in seconds followed by "s": "5s",
// "0.2s"), also when the output ended before anything was read; "cannot read the output of
// <shell>: <os text>"; "<shell> printed no PATH" (a marker missing, or nothing between them).
tolvane::Result<std::string> read_login_shell_path(const std::filesystem::path& shell,
                                                   std::chrono::milliseconds limit);

// Reads SHELL and runs `read_login_shell_path` with it, logging the outcome: a warning "[search-path]
// SHELL is not set; programs get the default PATH" (no shell started), an info line "[search-path]
// read the login shell PATH in <N> ms", or a warning "[search-path] cannot read the login shell
// PATH: <error>". None when there is no path.
std::optional<std::string> read_user_login_shell_path(std::chrono::milliseconds limit = SHELL_LIMIT);

// A login-shell path read at most once. The process has one (`login_shell_path`); tests make their
// own with a short limit.
class LoginShellPath {
public:
    explicit LoginShellPath(std::chrono::milliseconds limit = SHELL_LIMIT) : limit_(limit) {}
    LoginShellPath(const LoginShellPath&) = delete;
    LoginShellPath& operator=(const LoginShellPath&) = delete;

    // The first caller runs `read_user_login_shell_path`; callers arriving meanwhile wait for it;
    // later callers get the stored value (none included) at once.
    std::optional<std::string> get();

private:
    std::chrono::milliseconds limit_;
    std::once_flag once_;
    std::optional<std::string> value_;
};

// The process's login-shell path, with the 5 s limit.
std::optional<std::string> login_shell_path();

// The `bin` folders of the Node versions nvm installed under `<home>/.nvm/versions/node`, in the
// listing's order, each only when it is a folder (links followed); empty when the folder cannot be
// listed.
std::vector<std::string> nvm_bin_dirs(const std::string& home);

// The expanded search path from its parts: the login-shell path (when there is one),
// "/usr/local/bin", "/opt/homebrew/bin", `<home>/.local/bin`, nvm's folders for `home`, then
// `own_path`; every entry split at ':', and a folder kept only when it is absolute and not equal
// (component by component) to one kept before. Joined with ':'; bytes that are not UTF-8 replaced.
std::string expanded_path_from(const std::optional<std::string>& login, const std::string& home,
                               const std::string& own_path);

// The expanded search path with this process's HOME and PATH (empty when unset) and the given
// login-shell path. Blocks while that path is first read.
std::string expanded_path(LoginShellPath& login);
// The same with the process's login-shell path.
std::string expanded_path();

// Starts one background thread that reads the process's login-shell path, and returns at once.
// The thread is not joined.
extern tolvane::Hook<void()> prepare;

// `expanded_path` run on a blocking task of the task runtime and awaited, so the wait for the
// shell never holds the caller's own work. Fails only when that task fails: "read the PATH: " and
// its error.
extern tolvane::Hook<tolvane::Result<std::string>()> expanded_path_off_runtime;

}  // namespace search_path
