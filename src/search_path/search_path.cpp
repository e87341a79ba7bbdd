// The login shell's PATH, read once per run, and the expanded search path built from it.
#include "search_path/search_path.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "ground/utf8.h"
#include "logging/logging.h"
#include "process/process.h"
#include "tasks/wait.h"

namespace search_path {
namespace {

namespace fs = std::filesystem;

constexpr const char* SEARCH_PATH_TARGET = "tolvane_desktop_lib::search_path";

std::string shown_shell(const fs::path& shell) { return utf8::lossy(shell.native()); }

// "5s" for five seconds, "0.2s" for 200 ms.
std::string limit_text(std::chrono::milliseconds limit) {
    // The limit is expected to be zero or more. 50 ms gives 0 whole seconds and a rest of 50,
    // padded to "050" and trimmed to "05", so the text is "0.05s"; without the padding it would
    // read as half a second. The rest is not 0 here, so the trimming stops at a digit before the
    // text runs empty.
    const long long ms = limit.count();
    std::string text = std::to_string(ms / 1000);
    if (long long rest = ms % 1000; rest != 0) {
        std::string fraction = std::to_string(rest);
        fraction.insert(0, 3 - fraction.size(), '0');
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text + "s";
}

std::size_t marker_count(std::string_view line) {
    std::size_t count = 0;
    // Continues after the whole marker, so matches do not overlap; two markers on one line count
    // as two and can end the reading by themselves.
    for (std::size_t at = line.find(MARKER); at != std::string_view::npos; at = line.find(MARKER, at + MARKER.size()))
        ++count;
    return count;
}

// What the reader hands over: the collected text, or the read error. Set once; the waiting side
// may have given up by then.
struct ShellAnswer {
    std::mutex mutex;
    std::condition_variable arrived;
    bool sent = false;
    bool failed = false;
    std::string text;

    void send(bool read_failed, std::string value) {
        // The flag and the text change under one lock, so a waiter that sees `sent` also sees the
        // finished text.
        std::lock_guard<std::mutex> hold(mutex);
        sent = true;
        failed = read_failed;
        text = std::move(value);
        arrived.notify_all();
    }
};

// Reads the shell's output line by line until the second marker or the end, then sends it (or the
// read error). Closes `fd` before it returns.
void send_output(int fd, const std::shared_ptr<ShellAnswer>& answer) {
    std::string collected;
    std::string pending;
    std::size_t markers = 0;
    char buffer[4096];
    bool read_failed = false;
    std::string error;
    // Counts markers per complete line. A marker split between two reads is therefore still found,
    // since its first half waits in `pending` until the newline arrives.
    auto take_line = [&](std::string_view raw) {
        const std::string line = utf8::lossy(raw);
        markers += marker_count(line);
        collected += line;
        collected += '\n';
    };
    while (markers < 2) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any data came, which is no failure, so the read is
        // repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            read_failed = true;
            error = std::error_code(errno, std::generic_category()).message();
            break;
        }
        if (n == 0) {
            // The output may end without a newline; the unfinished last line still counts and may
            // hold the second marker.
            if (!pending.empty()) take_line(pending);
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end = pending.find('\n'); end != std::string::npos && markers < 2;
             end = pending.find('\n', start)) {
            take_line(std::string_view(pending).substr(start, end - start));
            start = end + 1;
        }
        // Drops the lines already taken and keeps the unfinished one for the next read. The inner
        // loop leaves `start` just past the last line taken.
        pending.erase(0, start);
    }
    ::close(fd);
    // `collected` is moved out because nothing here reads it again. The shared pointer keeps the
    // answer alive even when the waiting side has already given up and returned.
    answer->send(read_failed, read_failed ? error : std::move(collected));
}

tolvane::Result<std::string> path_between_markers(const std::string& text, const fs::path& shell) {
    const std::size_t first = text.find(MARKER);
    // A missing first marker is carried through as npos, so one test of `second` covers both a
    // missing first and a missing second marker.
    const std::size_t start = first == std::string::npos ? first : first + MARKER.size();
    const std::size_t second = start == std::string::npos ? start : text.find(MARKER, start);
    if (second == std::string::npos) return tolvane::fail(shown_shell(shell) + " printed no PATH");
    // The newlines that `echo` and `printenv` write around the PATH are inside this range and are
    // trimmed off.
    const std::string_view between = utf8::trim_white_space(std::string_view(text).substr(start, second - start));
    if (between.empty()) return tolvane::fail(shown_shell(shell) + " printed no PATH");
    return std::string(between);
}

std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    // A value that is not valid UTF-8 is treated like an unset variable.
    if (value == nullptr || !utf8::valid(value)) return std::nullopt;
    return std::string(value);
}

// A folder's components for the duplicate test: empty and "." parts are not components.
std::vector<std::string_view> components(std::string_view folder) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Runs once more when `start` equals the size, so the piece after the last slash is handled
    // too. "/usr//./bin/" gives "usr" and "bin", the same as "/usr/bin"; ".." stays an ordinary
    // component. The views point into `folder`, whose text must outlive them.
    while (start <= folder.size()) {
        const std::size_t end = std::min(folder.find('/', start), folder.size());
        const std::string_view part = folder.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

LoginShellPath& process_login_path() {
    // Never destroyed: the thread `prepare` starts is not joined and may still read it at exit.
    static LoginShellPath* value = new LoginShellPath(SHELL_LIMIT);
    return *value;
}

}  // namespace

tolvane::Result<std::string> read_login_shell_path(const fs::path& shell, std::chrono::milliseconds limit) {
    const std::string script = "echo " + std::string(MARKER) + "; /usr/bin/printenv PATH; echo " + std::string(MARKER);
    // A group of its own, so the kill also ends what the start-up files started.
    auto child = process::start({.argv = {shell.string(), "-l", "-i", "-c", script},
                                 .env_set = {{"DISABLE_AUTO_UPDATE", "true"}},
                                 .stdin_mode = process::Stdio::null,
                                 .stdout_mode = process::Stdio::pipe,
                                 .stderr_mode = process::Stdio::null,
                                 .new_process_group = true});
    if (!child) {
        const std::string prefix = "spawn " + shell.string() + ": ";
        const std::string& error = child.error();
        // Removes the "spawn <shell>: " prefix when the error has it, since the new message
        // already names the shell.
        const std::string why = error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : error;
        return tolvane::fail("cannot start " + shown_shell(shell) + ": " + why);
    }
    auto answer = std::make_shared<ShellAnswer>();
    // From here the descriptor belongs to the reader thread, which closes it; if that thread
    // cannot start, the handler below closes it instead.
    const int out = child->take_stdout();
    try {
        std::thread([out, answer] { send_output(out, answer); }).detach();
    } catch (const std::system_error& e) {
        ::close(out);
        // Marks the answer as sent, so the wait below ends at once and the shell is still killed
        // and reaped like in every other case.
        answer->send(true, e.what());
    }
    bool arrived = false;
    {
        std::unique_lock<std::mutex> hold(answer->mutex);
        // The predicate is checked before sleeping as well, so an answer sent before this wait
        // begins is not missed. The inner scope releases the mutex before the kill, leaving a late
        // reader free to send.
        arrived = answer->arrived.wait_for(hold, limit, [&] { return answer->sent; });
    }
    (void)child->kill(SIGKILL);
    (void)child->wait();
    // Reported only after the shell is killed and reaped. The detached reader may still be running
    // then, so the answer's text is not touched on this path.
    if (!arrived) return tolvane::fail(shown_shell(shell) + " gave no output in " + limit_text(limit));
    std::lock_guard<std::mutex> hold(answer->mutex);
    if (answer->failed) return tolvane::fail("cannot read the output of " + shown_shell(shell) + ": " + answer->text);
    return path_between_markers(answer->text, shell);
}

std::optional<std::string> read_user_login_shell_path(std::chrono::milliseconds limit) {
    const char* shell = std::getenv("SHELL");
    if (shell == nullptr) {
        logging::warn(SEARCH_PATH_TARGET, "[search-path] SHELL is not set; programs get the default PATH");
        return std::nullopt;
    }
    // A steady clock, so that a change of the system time during the read cannot distort the
    // logged duration.
    const auto started = std::chrono::steady_clock::now();
    auto path = read_login_shell_path(shell, limit);
    if (!path) {
        logging::warn(SEARCH_PATH_TARGET,
                      "[search-path] cannot read the login shell PATH: " + logging::outside_value(path.error()));
        return std::nullopt;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    logging::info(SEARCH_PATH_TARGET,
                  "[search-path] read the login shell PATH in " + std::to_string(elapsed.count()) + " ms");
    return std::move(path).value();
}

std::optional<std::string> LoginShellPath::get() {
    // A failed read returns normally with no value, which completes the flag just as a success
    // does. Callers that wait here also see the finished `value_`, so reading it below needs no
    // lock.
    std::call_once(once_, [this] { value_ = read_user_login_shell_path(limit_); });
    return value_;
}

std::optional<std::string> login_shell_path() { return process_login_path().get(); }

std::vector<std::string> nvm_bin_dirs(const std::string& home) {
    std::vector<std::string> dirs;
    std::error_code ec;
    // The error code form does not throw: a missing nvm folder leaves `ec` set and the loop is
    // skipped.
    fs::directory_iterator it(fs::path(home + "/.nvm/versions/node"), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path bin = it->path() / "bin";
        // Kept apart from `ec`, so that one entry whose type cannot be read is skipped without
        // ending the whole listing.
        std::error_code type_ec;
        if (fs::is_directory(bin, type_ec)) dirs.push_back(utf8::lossy(bin.native()));
    }
    return dirs;
}

std::string expanded_path_from(const std::optional<std::string>& login, const std::string& home,
                               const std::string& own_path) {
    // The order is the search order, so the login shell's folders win over the fixed ones and the
    // process's own PATH comes last. The views collected below point into these strings, so the
    // list must not change once the splitting starts.
    std::vector<std::string> entries;
    if (login) entries.push_back(*login);
    entries.push_back("/usr/local/bin");
    entries.push_back("/opt/homebrew/bin");
    entries.push_back(home + "/.local/bin");
    for (auto& dir : nvm_bin_dirs(home)) entries.push_back(std::move(dir));
    entries.push_back(own_path);

    std::vector<std::string_view> kept;
    std::vector<std::vector<std::string_view>> kept_parts;
    for (const std::string& entry : entries) {
        std::size_t start = 0;
        while (start <= entry.size()) {
            const std::size_t end = std::min(entry.find(':', start), entry.size());
            const std::string_view folder = std::string_view(entry).substr(start, end - start);
            start = end + 1;
            // Drops relative folders and empty pieces, which would otherwise make a program search
            // its current folder.
            if (!folder.starts_with('/')) continue;
            auto parts = components(folder);
            bool seen = false;
            // With "/usr/bin/" kept first, a later "/usr/bin" has the same components and is
            // dropped; the spelling met first is the one that stays.
            for (const auto& earlier : kept_parts) seen = seen || earlier == parts;
            if (seen) continue;
            kept.push_back(folder);
            kept_parts.push_back(std::move(parts));
        }
    }
    std::string joined;
    for (const auto& folder : kept) {
        if (!joined.empty()) joined += ':';
        joined += folder;
    }
    return utf8::lossy(joined);
}

std::string expanded_path(LoginShellPath& login) {
    // With no usable HOME the home folders become "/.local/bin" and "/.nvm/versions/node", which
    // are absolute and so are not filtered out.
    const std::string home = environment_text("HOME").value_or("");
    auto from_shell = login.get();
    return expanded_path_from(from_shell, home, environment_text("PATH").value_or(""));
}

std::string expanded_path() { return expanded_path(process_login_path()); }

tolvane::Hook<void()> prepare{[] {
    try {
        // Shares the once-only read with every later caller: an early `expanded_path` waits for
        // this thread's read instead of starting a second shell.
        std::thread([] { (void)login_shell_path(); }).detach();
    } catch (const std::system_error& e) {
        logging::warn(SEARCH_PATH_TARGET,
                      std::string("[search-path] cannot start the login shell reader: ") + e.what() +
                          "; programs get the default PATH");
    }
}};

tolvane::Hook<tolvane::Result<std::string>()> expanded_path_off_runtime{[]() -> tolvane::Result<std::string> {
    // The error here is the task's own; a login shell that failed still yields a path built from
    // the other folders.
    auto answer = tasks::wait_blocking([] { return expanded_path(); }, "expanded search path");
    if (!answer) return tolvane::fail("read the PATH: " + answer.error());
    return std::move(answer).value();
}};

}  // namespace search_path
