/*
 * Sets up a temporary folder with a copied script and a JSON config, runs the script as a child
 * process, and reads back what it leaves in files or sends through its pipes. `FakeSidecar` owns
 * the folder and names the log files in the config; its readers later split those files into
 * lines. `FakeSidecarChild` takes the script path and environment from it, so the folder has to
 * exist while the child starts. Stdout goes from `fill` into `out_` and out through `read_line`,
 * on which `read_until` and `read_to_end` are built.
 */
#include "support/fake_sidecar.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>
#include <thread>

#include "json/json.h"
#include "support/build_paths.h"
#include "support/command_call.h"
#include "support/files.h"
#include "tasks/tasks.h"

namespace testing_support {
namespace fs = std::filesystem;

namespace {

fs::path make_temp() {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-fake-sidecar-XXXXXX").string();
    // `mkdtemp` replaces the X's in place, so it needs the string's own writable buffer;
    // afterwards `tmpl` holds the name of the folder it made.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return fs::path(tmpl);
}

fs::path fake_script_source() { return testing_support::tests_dir() / "fakes" / "fake_sidecar.mjs"; }

std::vector<std::string> lines_of(const fs::path& file) {
    const std::string bytes = read_file(file);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const auto lf = bytes.find('\n', start);
        if (lf == std::string::npos) break;  // a line still being written
        lines.push_back(bytes.substr(start, lf - start));
        start = lf + 1;
    }
    return lines;
}

// Polls by reading the whole file again every 10 ms. The count is checked before the deadline, so
// lines already there succeed even with a zero time-out.
bool wait_for_lines(const fs::path& file, std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (lines_of(file).size() >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

// `root_` is declared before `resource_dir_` in the class and is therefore initialised first;
// swapping the two members would build the resource path from an unset root.
FakeSidecar::FakeSidecar() : root_(make_temp()), resource_dir_(root_ / "resources") {
    fs::create_directories(resource_dir_);
    fs::copy_file(fake_script_source(), script(), fs::copy_options::overwrite_existing);
    config_ = nlohmann::json::object();
    config_["record"] = record_path().string();
    config_["starts"] = starts_path().string();
    config_["holders"] = holders_path().string();
    write_config();
}

FakeSidecar::~FakeSidecar() {
    // The holders' pids are read from a file under `root_`, so this has to come before the folder
    // is removed. The environment overrides are dropped before the removal too, while the paths
    // they name still exist.
    kill_holders();
    env_.clear();
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::map<std::string, std::string> FakeSidecar::env() const {
    return {{"FAKE_SIDECAR_CONFIG", config_path().string()}, {"TOLVANE_RESOURCE_DIR", resource_dir_.string()}};
}

void FakeSidecar::use_in_this_process() {
    for (const auto& [name, value] : env()) env_.push_back(std::make_unique<ScopedEnv>(name, value));
}

// Replaces the key's earlier value and rewrites the whole file. Setting `record`, `starts` or
// `holders` here would send the fake's output elsewhere, while the readers keep looking at the
// paths fixed by this class.
void FakeSidecar::set(const std::string& key, const nlohmann::json& value) {
    config_[key] = value;
    write_config();
}

void FakeSidecar::write_config() const { write_file(config_path(), ::json::pretty(config_)); }

std::vector<std::string> FakeSidecar::record_lines() const { return lines_of(record_path()); }

std::vector<std::string> FakeSidecar::start_lines() const { return lines_of(starts_path()); }

bool FakeSidecar::wait_for_record_lines(std::size_t count, std::chrono::milliseconds timeout) const {
    return wait_for_lines(record_path(), count, timeout);
}

bool FakeSidecar::wait_for_start_lines(std::size_t count, std::chrono::milliseconds timeout) const {
    return wait_for_lines(starts_path(), count, timeout);
}

std::vector<int> FakeSidecar::holder_pids() const {
    std::vector<int> pids;
    // `std::stoi` throws on a line that does not begin with a number, so the holders file has to
    // contain one pid per line.
    for (const std::string& line : lines_of(holders_path())) pids.push_back(std::stoi(line));
    return pids;
}

// A holder's pid is checked through a pidfd and its command line before the kill, so a pid that
// was reused after the holder ended is left alone.
void FakeSidecar::kill_holders() const {
    for (const int pid : holder_pids()) {
        // The pidfd is opened before the command line is read. It stays tied to one process, so if
        // that process ends between the check and the kill, the signal fails instead of reaching a
        // new owner of the number.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) continue;
        const std::string cmdline = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
        if (cmdline.find("fake-stdout-holder") != std::string::npos)
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        ::close(pidfd);
    }
}

FakeSidecarChild::FakeSidecarChild(const FakeSidecar& fake, std::vector<std::string> args) {
    tasks::ignore_sigpipe();  // a write to a fake that closed its stdin must fail, not kill the test
    process::Options options;
    options.argv = {"node", fake.script().string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env_set = fake.env();
    options.stdin_mode = process::Stdio::pipe;
    options.stdout_mode = process::Stdio::pipe;
    options.stderr_mode = process::Stdio::pipe;
    auto started = process::start(options);
    // A failed start throws, so a constructed object has a started child behind it.
    if (!started) throw std::runtime_error("cannot start the fake sidecar: " + started.error());
    child_ = std::move(*started);
}

bool FakeSidecarChild::write(const std::string& bytes) {
    std::size_t done = 0;
    // A pipe may take just part of the bytes, so the loop goes on from `done`: if 4096 of 10000
    // bytes went through, the next call offers the remaining 5904. A signal that interrupts the
    // call loses nothing.
    while (done < bytes.size()) {
        const ssize_t n = ::write(child_.stdin_fd(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Compact JSON has no raw line feed inside it, so the one added here marks the end of the command.
bool FakeSidecarChild::send(const nlohmann::json& command) { return write(::json::compact(command) + "\n"); }

// Reads what is there (waiting until the deadline for something); false at end of stream or time-out.
bool FakeSidecarChild::fill(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Worked out again on every pass, so a retry after an interrupting signal gets the time
        // that is left and not the full time-out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char chunk[65536];
        // `poll` also reports a pipe whose other end was closed; `read` then returns 0, which is
        // how the end of the stream shows up here.
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

std::optional<std::string> FakeSidecarChild::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // One read can bring several lines or part of one. With `a\nb` in `out_`, this call
        // returns `a` and leaves `b`, which waits for its own line feed. Buffered lines are served
        // before the descriptor or the time is looked at.
        if (const auto lf = out_.find('\n'); lf != std::string::npos) {
            std::string line = out_.substr(0, lf);
            out_.erase(0, lf + 1);
            return line;
        }
        if (out_ended_ || child_.stdout_fd() < 0) return std::nullopt;
        const auto before = out_.size();
        if (!fill(child_.stdout_fd(), out_, deadline)) {
            if (out_.size() == before && std::chrono::steady_clock::now() < deadline) out_ended_ = true;
            return std::nullopt;
        }
    }
}

std::vector<nlohmann::json> FakeSidecarChild::read_until(const std::string& event, const std::optional<std::string>& id,
                                                         std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<nlohmann::json> seen;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto line = read_line(std::max(left, std::chrono::milliseconds(1)));
        if (!line) {
            // `ADD_FAILURE` marks the test as failed without ending it, so the caller still
            // receives the values seen so far and must cope with the event being absent.
            ADD_FAILURE() << "no `" << event << "` event from the fake (" << seen.size() << " lines before)";
            return seen;
        }
        auto value = ::json::parse(*line, {.duplicates = ::json::Duplicates::keep_last});
        if (!value) continue;  // raw bytes a scenario wrote on purpose
        seen.push_back(*value);
        const auto& v = seen.back();
        // `value` throws on JSON that is not an object, hence the `is_object` test first: a bare
        // number or array is kept in `seen` but cannot match. Without an `id`, the event name
        // alone decides.
        if (v.is_object() && v.value("event", "") == event && (!id || v.value("id", "") == *id)) return seen;
    }
}

std::vector<std::string> FakeSidecarChild::read_to_end(std::chrono::milliseconds timeout) {
    // One deadline covers the whole output, so a steady trickle of lines does not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> lines;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "the fake's stdout did not end in time";
            return lines;
        }
        auto line = read_line(left);
        if (!line) {
            if (!out_ended_) ADD_FAILURE() << "the fake's stdout did not end in time";
            // Text left without a final line feed becomes the last entry, so output `a\nb` gives
            // `a` and `b`. The `clear` is needed because a moved-from string has no specified
            // content.
            if (!out_.empty()) lines.push_back(std::move(out_));
            out_.clear();
            return lines;
        }
        lines.push_back(std::move(*line));
    }
}

std::string FakeSidecarChild::read_stderr_to_end(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string err;
    // Without a stderr pipe there is nothing to read, and the result is empty with no test
    // failure.
    if (child_.stderr_fd() < 0) return err;
    for (;;) {
        const auto before = err.size();
        if (fill(child_.stderr_fd(), err, deadline)) continue;
        if (err.size() == before && std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "the fake's stderr did not end in time";
        }
        return err;
    }
}

std::optional<process::ExitStatus> FakeSidecarChild::wait(std::chrono::milliseconds timeout) {
    auto status = child_.wait(timeout);
    if (!status) return std::nullopt;
    return *status;
}

}  // namespace testing_support
