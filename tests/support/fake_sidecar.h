// The fake sidecar in a test: a temporary resource folder holding tests/fakes/fake_sidecar.mjs as
// `sidecar.mjs`, the fake's config file, and readers for what it records (each command line it
// received, each start, each grandchild that holds its stdout), plus a way to drive the fake
// directly as a child process.
//
// The core finds the script through TOLVANE_RESOURCE_DIR and passes its environment on to the
// sidecar, so FAKE_SIDECAR_CONFIG set in the test process reaches the fake. Config changes
// apply to the next start only: the fake reads its config once.
//
// Thread-safety: one object per test, used from the test's thread; the record and start
// readers may be called from any thread (they only read files).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "process/process.h"

namespace testing_support {

class ScopedEnv;

// Generous: the fake is a Node program on a loaded CI machine.
inline constexpr std::chrono::milliseconds fake_sidecar_timeout{30000};

class FakeSidecar {
public:
    FakeSidecar();
    ~FakeSidecar();
    FakeSidecar(const FakeSidecar&) = delete;
    FakeSidecar& operator=(const FakeSidecar&) = delete;

    // The resource folder (holds `sidecar.mjs`) and the files in the fake's temporary folder.
    const std::filesystem::path& resource_dir() const { return resource_dir_; }
    std::filesystem::path script() const { return resource_dir_ / "sidecar.mjs"; }
    std::filesystem::path config_path() const { return root_ / "fake-config.json"; }
    std::filesystem::path record_path() const { return root_ / "record.jsonl"; }
    std::filesystem::path starts_path() const { return root_ / "starts.jsonl"; }
    std::filesystem::path holders_path() const { return root_ / "holders.txt"; }

    // FAKE_SIDECAR_CONFIG and TOLVANE_RESOURCE_DIR, for a child's environment.
    std::map<std::string, std::string> env() const;
    // Sets both variables in this process until the object goes (for a core run in-process).
    void use_in_this_process();

    // Config keys, written to the file at once. `record`, `starts` and `holders` are always set.
    void set(const std::string& key, const nlohmann::json& value);
    void set_start(const std::string& fault_mode) { set("start", fault_mode); }
    void set_history(const nlohmann::json& sessions) { set("history", sessions); }
    void set_cut_replay_after(int exchanges) { set("cutReplayAfter", exchanges); }
    void set_connectors(const nlohmann::json& by_provider) { set("connectors", by_provider); }
    void set_sandbox(const nlohmann::json& status) { set("sandbox", status); }
    void set_mistral(const std::string& state) { set("mistral", state); }
    // A sidecar only a kill ends: it stays after the end of its input and after the loss of whoever
    // read its output. (One that stops reading is a turn's `{"hang":true}` step, or start "no-read".)
    void set_outlives_the_app() {
        set_start("ignore-eof");
        set("outliveApp", true);
    }
    const nlohmann::json& config() const { return config_; }

    // The command lines the fake received (every start appends), without their line feeds.
    std::vector<std::string> record_lines() const;
    // One line per start: {"argv","cwd","path","pid"}.
    std::vector<std::string> start_lines() const;
    // Wait until the file has at least `count` lines; false when the time-out passes first.
    bool wait_for_record_lines(std::size_t count,
                               std::chrono::milliseconds timeout = fake_sidecar_timeout) const;
    bool wait_for_start_lines(std::size_t count,
                              std::chrono::milliseconds timeout = fake_sidecar_timeout) const;
    // The pids of the grandchildren that `holdStdout` steps started. Each sleeps a bounded time;
    // those still running when the object goes are killed then.
    std::vector<int> holder_pids() const;

private:
    void write_config() const;
    void kill_holders() const;

    std::filesystem::path root_;
    std::filesystem::path resource_dir_;
    nlohmann::json config_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// The fake started directly as `node sidecar.mjs` with all three pipes, for tests of its protocol
// and of code that takes a child's pipes. Killed (SIGKILL) when dropped.
class FakeSidecarChild {
public:
    // Starts the fake with the folder's environment added to this process's; argv after the
    // script, if any, selects a launch mode.
    explicit FakeSidecarChild(const FakeSidecar& fake, std::vector<std::string> args = {});

    process::Child& child() { return child_; }
    // Writes the bytes to the fake's stdin; false when the write fails (EPIPE once it closed it).
    bool write(const std::string& bytes);
    // Writes the value's compact JSON (keys in byte order) and a line feed.
    bool send(const nlohmann::json& command);
    void close_stdin() { child_.close_stdin(); }

    // The next stdout line without its line feed; nothing at end of output or on time-out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = fake_sidecar_timeout);
    // Lines until (and including) the first whose JSON `event` is `event` (and `id` when given);
    // the test fails when it does not come.
    std::vector<nlohmann::json> read_until(const std::string& event, const std::optional<std::string>& id = {},
                                           std::chrono::milliseconds timeout = fake_sidecar_timeout);
    // Every stdout line until end of output (the fake closed stdout or ended).
    std::vector<std::string> read_to_end(std::chrono::milliseconds timeout = fake_sidecar_timeout);
    // Everything on stderr until its end.
    std::string read_stderr_to_end(std::chrono::milliseconds timeout = fake_sidecar_timeout);
    // Waits for the fake to end; nothing when it has not ended within the time-out.
    std::optional<process::ExitStatus> wait(std::chrono::milliseconds timeout = fake_sidecar_timeout);

private:
    bool fill(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline);

    process::Child child_;
    std::string out_;
    bool out_ended_ = false;
};

}  // namespace testing_support
