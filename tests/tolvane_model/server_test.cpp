// The local model server against the fake llama-server (tests/fakes/llama-server), run as real
// children: one process for concurrent starts, its exact command line, reuse and restart, the
// failure texts, health probes bounded as a whole, the idle reaper on an injected clock, the exit
// handler, the orphan reaper's limits, and the override.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "accounts/accounts.h"
#include "config/settings.h"
#include "commands/commands.h"
#include "lib/managed.h"
#include "platform/calls.h"
#include "platform/loop.h"
#include "platform/processes.h"
#include "preferences/preferences.h"
#include "process/process.h"
#include "runtime/runtime.h"
#include "machine/machine.h"
#include "support/build_paths.h"
#include "support/command_call.h"
#include "support/event_recorder.h"
#include "support/hook_override.h"
#include "support/loop_thread.h"
#include "support/poll.h"
#include "support/process_scan.h"
#include "support/temp_home.h"
#include "tolvane_model/commands.h"
#include "tolvane_model/models.h"
#include "tolvane_model/selection.h"
#include "tolvane_model/server.h"
#include "tolvane_model/slot.h"
#include "tolvane_model/tolvane_model.h"

namespace {
namespace server_test {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using tolvane_model::LocalServerState;
using tolvane_model::ServerPacing;
using tolvane_model::Source;

// Has to match the catalog's size for this model to the byte, or place_model would produce a file
// that is treated as not downloaded.
constexpr std::uint64_t SMALL_MODEL_BYTES = 3013027808ULL;
constexpr const char* SMALL_MODEL_FILE = "Qwen_Qwen3.5-4B-Q4_K_M.gguf";

std::filesystem::path fake_server() { return testing_support::tests_dir() / "fakes" / "llama-server"; }

// A missing file gives an empty list, because the first getline on an unopened stream fails. That
// lets a poll ask for the record before the fake has written it.
std::vector<std::string> read_lines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Tells only that something listens on the loopback port, not that it answers requests, so it also
// holds for a fake that accepts and stays silent. The text must be a number, since std::stoi
// throws otherwise.
bool accepts_connections(const std::string& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is kept in a variable so the descriptor is closed on success and on failure
    // alike.
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// A clock the test moves by hand.
struct ManualClock {
    // Atomic because the reaper may read the time on its own thread while the test changes it, and
    // shared so that the functions handed out by now() keep the counter alive without this object.
    std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(1000);
    // Builds a time on the same scale as the counter: after seconds is set to 1500, at(1500 + 899)
    // lies 899 seconds later.
    std::chrono::steady_clock::time_point at(std::int64_t s) const {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(s));
    }
    // The function holds the shared counter and not a copy of its value, so a later store() is
    // seen by a state that was built earlier.
    std::function<std::chrono::steady_clock::time_point()> now() const {
        auto s = seconds;
        return [s] { return std::chrono::steady_clock::time_point(std::chrono::seconds(s->load())); };
    }
};

// Each test gets a fresh fixture whose members are already built when SetUp runs: the temporary
// home, the environment variables and the memory hook are therefore in place before the code under
// test is first asked for anything.
class ServerWorld : public ::testing::Test {
protected:
    // The folder is asked for here, after the temporary home exists, so the model path lies where
    // the code under test will look. A fatal failure here keeps the test body from running.
    void SetUp() override {
        auto folder = tolvane_model::models_dir();
        ASSERT_TRUE(folder.ok()) << folder.error();
        models = *folder;
        model_file = models / SMALL_MODEL_FILE;
        platform::add_event_sink(events);
    }
    void TearDown() override {
        platform::remove_event_sink(events);
        // A fault in the code under test must leave no fake behind.
        testing_support::kill_processes_with_argument(model_file.string());
    }

    // A sparse file of the catalog size counts as downloaded.
    void place_model() {
        // Opening for output creates the file or empties an existing one, and resize_file needs a
        // file that is there, so calling this again in a loop is fine.
        std::ofstream(model_file).close();
        std::filesystem::resize_file(model_file, SMALL_MODEL_BYTES);
    }

    // The default pacing is built anew at each call. The state is shared because some tests also
    // hand it to the managed registry, which the commands work through.
    std::shared_ptr<LocalServerState> make_state(ServerPacing pacing = fast_pacing()) {
        return std::make_shared<LocalServerState>(std::move(pacing));
    }

    static ServerPacing fast_pacing() {
        ServerPacing pacing;
        // 120 probes 25 ms apart: three seconds for the fake to start on a loaded machine (at 5 ms
        // apart, 0.6 s was too little when several test programs started at once).
        pacing.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(25ms); };
        // The test moves the reaper by hand; its own timer never comes during a test.
        pacing.reaper_period = std::chrono::hours(24);
        return pacing;
    }

    // Lists the payloads in the order they arrived since SetUp. Nothing clears this sink, so tests
    // that loop over cases add a sink of their own for each case.
    std::vector<std::string> statuses() const {
        std::vector<std::string> seen;
        for (const auto& e : events->named("tolvane-server-status")) seen.push_back(e.payload.get<std::string>());
        return seen;
    }

    // Finds processes by the model path among their arguments, whether or not a state holds them.
    // A fake started with a model in another folder is not counted.
    std::vector<pid_t> fakes() const { return testing_support::processes_with_argument(model_file.string()); }

    // Polls, because a signalled process can stay visible for a moment after the call that killed
    // it has returned.
    bool fakes_gone() const {
        return testing_support::poll_until([&] { return fakes().empty(); });
    }

    // Members are built in the order they are declared, and later ones depend on earlier ones:
    // record needs scratch, and recorder needs record. Moving them apart from that order would
    // read a path that is not built yet.
    testing_support::TempHome home;
    testing_support::TempDir scratch;
    std::shared_ptr<testing_support::RecordingEventSink> events =
        std::make_shared<testing_support::RecordingEventSink>();
    std::filesystem::path models;
    std::filesystem::path model_file;
    std::filesystem::path record = scratch.path() / "starts.jsonl";
    // 16ULL << 30 is 17179869184 bytes, so the answers don't depend on the memory of the machine.
    testing_support::HookOverride<std::optional<std::uint64_t>()> ram{
        tolvane_model::total_ram_bytes, [] { return std::optional<std::uint64_t>(16ULL << 30); }};
    ScopedEnv bin{"TOLVANE_LLAMA_SERVER_BIN", fake_server().string()};
    ScopedEnv libdir{"TOLVANE_LLAMA_SERVER_LIBDIR", std::nullopt};
    ScopedEnv override_url{"TOLVANE_LOCAL_OPENAI_BASE_URL", std::nullopt};
    ScopedEnv recorder{"FAKE_LLAMA_RECORD", record.string()};
    ScopedEnv mode{"FAKE_LLAMA_MODE", std::nullopt};
    ScopedEnv health_after{"FAKE_LLAMA_HEALTH_AFTER", "2"};
};

// Two real threads ask the same state at once. Whichever takes the slot first starts the process;
// the other must wait and then receive the same URL, which the single record line and the single
// "loading" confirm.
TEST_F(ServerWorld, TwoConcurrentStartsShareOneProcessWithTheExactCommandLine) {
    place_model();
    auto state = make_state();
    auto first = std::async(std::launch::async, [&] { return tolvane_model::ensure_local_server_in(*state, Source::on_device); });
    auto second = std::async(std::launch::async, [&] { return tolvane_model::ensure_local_server_in(*state, Source::on_device); });
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(fakes().size(), 1u);

    const auto lines = read_lines(record);
    ASSERT_EQ(lines.size(), 1u);
    const auto started = nlohmann::json::parse(lines[0]);
    // The recorded arguments leave out the program itself: -m is 0, the model 1, --host 2, the
    // address 3, --port 4, and so the port is at 5.
    const std::string port = started["argv"][5].get<std::string>();
    EXPECT_EQ(*a, "http://127.0.0.1:" + port + "/v1");
    // The port differs on each run, so it is taken from the record and put back into the expected
    // list. The check above ties it to the URL that the callers received.
    EXPECT_EQ(started["argv"], nlohmann::json({"-m", model_file.string(), "--host", "127.0.0.1", "--port", port, "-c",
                                               "8192", "--reasoning", "on"}));
    // With the library variable cleared by the fixture, the library path falls back to the folder
    // that holds the program.
    EXPECT_EQ(started["ldLibraryPath"], fake_server().parent_path().string());
    // One "loading" for the one process, but a "ready" for each of the two callers.
    EXPECT_EQ(statuses(), (std::vector<std::string>{"loading", "ready", "ready"}));
    EXPECT_TRUE(tolvane_model::server_running(*state));
}

TEST_F(ServerWorld, TheLibraryFolderVariableReplacesTheProgramsFolder) {
    place_model();
    // The folder name contains a space, so the test also fails if the value is split or quoted on
    // its way to the child.
    ScopedEnv set{"TOLVANE_LLAMA_SERVER_LIBDIR", "/opt/llama libs"};
    auto state = make_state();
    auto url = tolvane_model::ensure_local_server_in(*state, Source::on_device);
    ASSERT_TRUE(url.ok()) << url.error();
    // With at(0), an empty record ends the test with an exception instead of reading past the end
    // of the list.
    const auto started = nlohmann::json::parse(read_lines(record).at(0));
    EXPECT_EQ(started["ldLibraryPath"], "/opt/llama libs");
}

// Without the program variable the managed install runs, from its own folder, whatever the
// library variable says.
TEST_F(ServerWorld, TheInstalledProgramRunsWithItsOwnFolderAsLibraryPath) {
    // Builds a managed install by hand: a copy of the fake in the install folder and a stamp that
    // names it. The library variable is set to another folder, which must not show up in the
    // record.
    place_model();
    ScopedEnv unset{"TOLVANE_LLAMA_SERVER_BIN", std::nullopt};
    ScopedEnv ignored{"TOLVANE_LLAMA_SERVER_LIBDIR", "/opt/ignored"};
    auto install = machine::install_dir("llama-server");
    ASSERT_TRUE(install.ok()) << install.error();
    std::filesystem::create_directories(*install);
    const auto program = *install / "llama-server";
    // copy_file carries the permissions over, so the copy can be executed like the original.
    std::filesystem::copy_file(fake_server(), program);
    auto stamp = runtime::stamp_path("llama-server");
    ASSERT_TRUE(stamp.ok()) << stamp.error();
    ASSERT_TRUE(runtime::write_stamp(*stamp, {.version = "1.0.0", .program = program.string(), .args = {}, .env = {}}).ok());

    auto state = make_state();
    auto url = tolvane_model::ensure_local_server_in(*state, Source::on_device);
    ASSERT_TRUE(url.ok()) << url.error();
    const auto started = nlohmann::json::parse(read_lines(record).at(0));
    EXPECT_EQ(started["ldLibraryPath"], install->string());
    EXPECT_EQ(started["argv"][1], model_file.string());
}

TEST_F(ServerWorld, AServerKilledFromOutsideIsReplacedOnANewPort) {
    place_model();
    auto state = make_state();
    auto before = tolvane_model::ensure_local_server_in(*state, Source::on_device);
    ASSERT_TRUE(before.ok()) << before.error();
    const auto old = fakes();
    ASSERT_EQ(old.size(), 1u);
    ASSERT_EQ(::kill(old[0], SIGKILL), 0);
    // kill() only sends the signal. Asking for a server before the state sees the end could still
    // hand out the old URL.
    ASSERT_TRUE(testing_support::poll_until([&] { return !tolvane_model::server_running(*state); }));

    auto after = tolvane_model::ensure_local_server_in(*state, Source::on_device);
    ASSERT_TRUE(after.ok()) << after.error();
    // A new URL means a new port, since the rest of the address is fixed. The changed pid and the
    // second line in the record show that a second process was really started.
    EXPECT_NE(*after, *before);
    const auto now = fakes();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], old[0]);
    EXPECT_EQ(read_lines(record).size(), 2u);
}

// The exact list at the end is what proves "once": if the second stop announced anything, there
// would be a fourth entry after loading, ready and stopped.
TEST_F(ServerWorld, StoppingDropsTheServerAndSaysStoppedOnce) {
    place_model();
    auto state = make_state();
    ASSERT_TRUE(tolvane_model::ensure_local_server_in(*state, Source::on_device).ok());
    tolvane_model::stop_managed_server(*state);
    EXPECT_TRUE(fakes_gone());
    EXPECT_FALSE(tolvane_model::server_running(*state));
    tolvane_model::stop_managed_server(*state);  // an empty slot says nothing
    EXPECT_EQ(statuses(), (std::vector<std::string>{"loading", "ready", "stopped"}));
}

TEST_F(ServerWorld, SelectingAnotherModelStopsTheServerBeforeTheChangeIsAnnounced) {
    place_model();
    preferences::unload();
    ASSERT_TRUE(accounts::set_current(std::string("u1")));
    auto state = make_state();
    // The selection command is given no state as an argument, so the running server has to be
    // reachable through the managed registry for the command to stop it.
    tolvane::managed::manage(state);
    // A destructor does this cleanup because a failing ASSERT returns from the test at once, and
    // the managed state and the account would otherwise reach the next test.
    struct Forget {
        ~Forget() {
            tolvane::managed::clear();
            accounts::set_current(std::nullopt);
            preferences::unload();
        }
    } forget;
    ASSERT_TRUE(tolvane_model::ensure_local_server_in(*state, Source::on_device).ok());

    tolvane::Commands commands;
    tolvane_model::register_selection_commands(commands);
    // The running server uses the 4B model file, so choosing the 9B model is a real change.
    const auto answer = testing_support::call_command(commands, "tolvane_model_select", {{"modelId", "qwen3.5-9b"}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_TRUE(answer.value.is_null());
    EXPECT_TRUE(fakes_gone());

    // Both kinds of event land in one sink in the order they were sent, so a single filtered list
    // can show that "stopped" came before "changed".
    std::vector<std::string> order;
    for (const auto& e : events->events()) {
        if (e.event == "tolvane-server-status") order.push_back(e.payload.get<std::string>());
        if (e.event == "tolvane-model-changed") order.push_back("changed");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"loading", "ready", "stopped", "changed"}));
}

// The cases follow the order of the checks: first the model file, then the program, then the
// spawn. Only the last gets far enough to announce "loading", and its error carries the system's
// own text.
TEST_F(ServerWorld, WhatIsMissingIsNamedBeforeAnythingStarts) {
    struct Case {
        const char* name;
        bool model;
        // No value clears the variable, while three blanks leave it set; both must lead to the
        // same answer, that the runtime isn't installed.
        std::optional<std::string> bin;
        std::string text;
        std::vector<std::string> statuses;
    };
    const std::string absent = (scratch.path() / "no-such-llama-server").string();
    const std::vector<Case> cases = {
        {"no model file", false, fake_server().string(), "The on-device model isn't downloaded yet.", {}},
        {"no program and no install", true, std::nullopt,
         "The on-device model runtime (llama-server) isn't installed yet.", {}},
        {"blank program variable and no install", true, std::string("   "),
         "The on-device model runtime (llama-server) isn't installed yet.", {}},
        {"a program that cannot start", true, absent, "spawn llama-server: No such file or directory", {"loading"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // On the first pass there is nothing to delete, which remove reports by returning false
        // and not as an error.
        std::filesystem::remove(model_file);
        if (c.model) place_model();
        ScopedEnv set{"TOLVANE_LLAMA_SERVER_BIN", c.bin};
        // The fixture's sink gathers the events of all cases, so this one is added for a single
        // start and its list can be compared exactly.
        auto own = std::make_shared<testing_support::RecordingEventSink>();
        platform::add_event_sink(own);
        auto state = make_state();
        auto answer = tolvane_model::ensure_local_server_in(*state, Source::on_device);
        platform::remove_event_sink(own);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), c.text);
        std::vector<std::string> seen;
        for (const auto& e : own->named("tolvane-server-status")) seen.push_back(e.payload.get<std::string>());
        EXPECT_EQ(seen, c.statuses);
        // The record is shared by all cases and never deleted between them, which is fine as long
        // as none of them starts the fake.
        EXPECT_FALSE(std::filesystem::exists(record));
        EXPECT_FALSE(tolvane_model::server_running(*state));
    }
}

// A server that never answers /health with 2xx, that accepts and never answers at all, or that
// ends at once: the start gives up after its probes, kills the process and leaves the slot empty.
TEST_F(ServerWorld, AServerThatNeverBecomesHealthyIsKilledAfterItsProbes) {
    // The pause between probes is the test's way into a running start: the hook below is called
    // while the start holds the slot, lines the fault up with the probes and asks for the status
    // from another thread.
    for (const char* fault : {"never-healthy", "silent", "exit"}) {
        SCOPED_TRACE(fault);
        place_model();
        std::filesystem::remove(record);
        ScopedEnv set{"FAKE_LLAMA_MODE", fault};
        auto own = std::make_shared<testing_support::RecordingEventSink>();
        platform::add_event_sink(own);

        std::mutex pauses_mutex;
        std::vector<std::chrono::milliseconds> pauses;
        // Declared ahead of the hook, which captures it by reference. It is still empty when the
        // hook is written and is filled before the start that calls the hook.
        std::shared_ptr<LocalServerState> state;
        std::future<bool> status_meanwhile;
        ServerPacing pacing = fast_pacing();
        // Three attempts mean three pauses, and with at most 200 ms for each probe a silent server
        // costs about 600 ms of probing in all.
        pacing.health_attempts = 3;
        // Bounded per probe: a silent server would otherwise hold the lock for good.
        pacing.probe_timeout = 200ms;
        // Records the pause that was asked for but doesn't sleep that long, so the real 500 ms can
        // be checked without being waited for. An ASSERT that fails in here leaves only the hook;
        // the start itself goes on.
        pacing.sleep = [&](std::chrono::milliseconds pause) {
            std::lock_guard<std::mutex> lock(pauses_mutex);
            pauses.push_back(pause);
                // The fault must meet the probes: wait until the fake has started (and, unless it ends
            // at once, listens), so no probe is lost to a process still loading.
            if (pauses.size() == 1) {
                ASSERT_TRUE(testing_support::poll_until([&] { return read_lines(record).size() == 1; }));
                const auto started = nlohmann::json::parse(read_lines(record)[0]);
                const auto port = started["argv"][5].get<std::string>();
                // A fake that ends at once may have no open port left to find, so waiting for one
                // would fail the case for the wrong reason.
                if (std::string(fault) != "exit") {
                    ASSERT_TRUE(testing_support::poll_until([&] { return accepts_connections(port); }));
                }
                // The status question comes while the start holds the slot.
                status_meanwhile = std::async(std::launch::async, [&] { return tolvane_model::server_running(*state); });
            }
        };
        state = make_state(pacing);
        auto answer = tolvane_model::ensure_local_server_in(*state, Source::on_device);
        platform::remove_event_sink(own);

        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), "llama-server did not become healthy in time");
        EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{500ms, 500ms, 500ms}));
        // Calling get() on a future that was never set is undefined, so this first makes sure the
        // hook got as far as asking.
        ASSERT_TRUE(status_meanwhile.valid());
        EXPECT_FALSE(status_meanwhile.get());
        EXPECT_TRUE(fakes_gone());
        EXPECT_EQ(read_lines(record).size(), 1u);
        std::vector<std::string> seen;
        for (const auto& e : own->named("tolvane-server-status")) seen.push_back(e.payload.get<std::string>());
        // A failed start ends after "loading": no "ready", and no "stopped" for a server that was
        // never handed out.
        EXPECT_EQ(seen, (std::vector<std::string>{"loading"}));
    }
}

// The clock starts at 1000 and the server is handed out again at 1500. At 2399 it has been idle
// 899 seconds and stays; at 2400 it reaches 900 and goes. Had the second request not counted as
// use, the limit would have been 1900 and the first pass would already have stopped it.
TEST_F(ServerWorld, TheIdleReaperStopsAServerAtNineHundredSecondsAndAnEndedOneAtOnce) {
    place_model();
    ManualClock clock;
    ServerPacing pacing = fast_pacing();
    pacing.now = clock.now();
    auto state = make_state(pacing);
    ASSERT_TRUE(tolvane_model::ensure_local_server_in(*state, Source::on_device).ok());

    // Handing the server out again counts as use.
    clock.seconds->store(1500);
    ASSERT_TRUE(tolvane_model::ensure_local_server_in(*state, Source::on_device).ok());
    EXPECT_FALSE(tolvane_model::reap_idle_pass(*state, clock.at(1500 + 899)));
    EXPECT_EQ(fakes().size(), 1u);
    EXPECT_TRUE(tolvane_model::reap_idle_pass(*state, clock.at(1500 + 900)));
    EXPECT_TRUE(fakes_gone());
    // The slot is empty by now, so a pass has nothing to stop and says so, however late the time.
    EXPECT_FALSE(tolvane_model::reap_idle_pass(*state, clock.at(1500 + 2000)));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"loading", "ready", "ready", "stopped"}));

    // A process that ended by itself is dropped at the next pass, however recent its use.
    ASSERT_TRUE(tolvane_model::ensure_local_server_in(*state, Source::on_device).ok());
    const auto running = fakes();
    ASSERT_EQ(running.size(), 1u);
    ASSERT_EQ(::kill(running[0], SIGKILL), 0);
    // Its command line empties a moment before it can be reaped: wait for the end itself.
    EXPECT_TRUE(testing_support::poll_until([&] { return !tolvane_model::server_running(*state); }));
    // The clock still stands at 1500, the moment of the last use, so the idle time is zero and
    // only the ended process can make this pass return true.
    EXPECT_TRUE(tolvane_model::reap_idle_pass(*state, clock.at(clock.seconds->load())));
    EXPECT_EQ(statuses().back(), "stopped");
}

// The reaper's own timer, started by the first start that succeeded, does the same unasked.
TEST_F(ServerWorld, TheReaperRunsByItselfOnceAServerStarted) {
    place_model();
    ManualClock clock;
    ServerPacing pacing = fast_pacing();
    pacing.now = clock.now();
    // Short enough to pass many times during the test. Until the clock is moved, each pass sees an
    // idle time of zero and leaves the server alone.
    pacing.reaper_period = 10ms;
    auto state = make_state(pacing);
    ASSERT_TRUE(tolvane_model::ensure_local_server_in(*state, Source::on_device).ok());
    EXPECT_TRUE(state->reaper_started.load());
    // Moves the time from 1000 to 1900, which is exactly the 900 seconds at which an idle server
    // is stopped.
    clock.seconds->fetch_add(900);
    // The check for an empty list comes first because back() on an empty vector is undefined.
    EXPECT_TRUE(testing_support::poll_until([&] { return !statuses().empty() && statuses().back() == "stopped"; }));
    EXPECT_TRUE(fakes_gone());
    EXPECT_EQ(statuses(), (std::vector<std::string>{"loading", "ready", "stopped"}));
}

// The exit handler kills the held server, and one still waiting for its probes, without the
// slot's lock: here it runs while the start holds that lock on another thread.
TEST_F(ServerWorld, TheExitHandlerKillsAHeldServerAndOneStillStarting) {
    place_model();
    {
        auto state = make_state();
        ASSERT_TRUE(tolvane_model::ensure_local_server_in(*state, Source::on_device).ok());
        // The return value counts the processes that were killed: one, the server this state
        // holds.
        EXPECT_EQ(state->kill_children_now(), 1);
        EXPECT_TRUE(fakes_gone());
    }
    ScopedEnv set{"FAKE_LLAMA_MODE", "never-healthy"};
    std::shared_ptr<LocalServerState> state;
    // -1 means the handler hasn't run yet, which keeps it apart from a run that found nothing to
    // kill and returned 0.
    std::atomic<int> killed{-1};
    ServerPacing pacing = fast_pacing();
    pacing.health_attempts = 2;
    pacing.sleep = [&](std::chrono::milliseconds) {
        // The handler runs at the first pause only; a second run would overwrite the count that is
        // checked below.
        if (killed.load() >= 0) return;
        // The start's thread waits here for the handler on another thread. If the handler needed
        // the slot's lock, which this start holds, neither could go on and the test would hang.
        killed = std::async(std::launch::async, [&] { return state->kill_children_now(); }).get();
    };
    state = make_state(pacing);
    auto answer = tolvane_model::ensure_local_server_in(*state, Source::on_device);
    EXPECT_FALSE(answer.ok());
    EXPECT_EQ(killed.load(), 1);
    EXPECT_TRUE(fakes_gone());
}

// Through the platform loop: an exit and a restart both run the handler the first start
// registered, while the state itself stays alive.
TEST_F(ServerWorld, AnExitOrARestartOfTheLoopLeavesNoServer) {
    place_model();
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restart" : "exit");
        auto state = make_state();
        std::atomic<bool> reexecuted{false};
        // Stands in for the real re-execution, which would replace the test program itself. It
        // notes the call and reports success.
        platform::set_reexec([&](const std::vector<std::string>&) {
            reexecuted = true;
            return tolvane::Status{};
        });
        {
            // The loop has its own scope inside that of the state. The state is still alive when
            // the processes are counted, so its destructor can't be what ended the server.
            testing_support::LoopThread loop;
            ASSERT_TRUE(loop.ready());
            ASSERT_TRUE(tolvane_model::ensure_local_server_in(*state, Source::on_device).ok());
            ASSERT_EQ(fakes().size(), 1u);
            if (restart) {
                platform::restart();
            } else {
                platform::exit(0);
            }
        }
        // The hook refers to a local variable of this pass, so it has to be taken out before that
        // variable goes away.
        platform::set_reexec(nullptr);
        // Only a restart may re-execute the process; a plain exit must leave the flag false.
        EXPECT_EQ(reexecuted.load(), restart);
        EXPECT_TRUE(fakes_gone());
    }
}

// Orphans left by an earlier run: only ours (our uid, a model of this machine's folder, bound to
// 127.0.0.1) are killed before the next start.
TEST_F(ServerWorld, OnlyOurOwnOrphansAreKilledBeforeTheNextStart) {
    place_model();
    auto other_folder = scratch.path() / "elsewhere";
    std::filesystem::create_directories(other_folder);
    struct Orphan {
        const char* name;
        std::filesystem::path model;
        std::string host;
        bool killed;
    };
    // Each spared row differs from "ours" in a single point, the model's folder or the address, so
    // each shows that this one condition is enough to save a process. The owner's uid is covered
    // by the next test.
    const std::vector<Orphan> orphans = {
        {"ours", model_file, "127.0.0.1", true},
        {"another model folder", other_folder / SMALL_MODEL_FILE, "127.0.0.1", false},
        {"another address", model_file, "0.0.0.0", false},
    };
    std::vector<process::Child> children;
    for (const auto& o : orphans) {
        auto port = platform::free_port();
        ASSERT_TRUE(port.ok()) << port.error();
        // The arguments have the same layout as those of a real start, because a process is
        // recognized as an orphan by its command line.
        auto child = process::start({.argv = {fake_server().string(), "-m", o.model.string(), "--host", o.host,
                                              "--port", std::to_string(*port), "-c", "8192", "--reasoning", "on"},
                                     .env_set = {{"FAKE_LLAMA_RECORD", ""}},
                                     .stdout_mode = process::Stdio::null,
                                     .stderr_mode = process::Stdio::null});
        ASSERT_TRUE(child.ok()) << child.error();
        children.push_back(std::move(child).value());
    }
    // They are running, each past env's exec of node, before the start looks for them: a process
    // caught in its exec can show the look no command line, and it would be passed over.
    ASSERT_TRUE(testing_support::poll_until([&] { return fakes().size() == 2; }));
    // Linux gives the short program name in /proc/<pid>/comm with a newline after it, and an exec
    // changes it. Reading "node" there shows that the child has left both the fork and env behind.
    ASSERT_TRUE(testing_support::poll_until([&] {
        for (const auto& child : children) {
            const int fd = ::open(("/proc/" + std::to_string(child.pid()) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
            // A name that can't be opened or read counts as "not yet", so the poll tries again
            // instead of failing.
            if (fd < 0) return false;
            char name[16] = {};
            const ssize_t got = ::read(fd, name, sizeof name - 1);
            ::close(fd);
            if (got <= 0 || std::string_view(name, static_cast<std::size_t>(got)) != "node\n") return false;
        }
        return true;
    }));

    auto state = make_state();
    ASSERT_TRUE(tolvane_model::ensure_local_server_in(*state, Source::on_device).ok());
    // The children were added in the order of the table, so one index serves both lists.
    for (std::size_t i = 0; i < orphans.size(); ++i) {
        SCOPED_TRACE(orphans[i].name);
        if (orphans[i].killed) {
            auto status = children[i].wait(30s);
            ASSERT_TRUE(status.ok());
            ASSERT_TRUE(status->has_value());
            // The signal tells a kill from a fake that ended by itself, which would also have made
            // the wait succeed.
            EXPECT_EQ((*status)->signal, SIGKILL);
        } else {
            // No exit status yet means that the process is still running after the start has
            // finished its search.
            EXPECT_FALSE(children[i].try_wait().has_value());
        }
    }
}

TEST_F(ServerWorld, AnotherUsersServerWithOurModelPathSurvives) {
    // Changing to another uid takes root, so without it the test is skipped and not failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    place_model();
    auto port = platform::free_port();
    ASSERT_TRUE(port.ok());
    // Apart from its owner, this process matches what the search looks for: our model's path, the
    // loopback address and the same options. Its survival therefore rests on the uid.
    auto stranger = process::start({.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "node",
                                             fake_server().string(), "-m", model_file.string(), "--host",
                                             "127.0.0.1", "--port", std::to_string(*port), "-c", "8192",
                                             "--reasoning", "on"},
                                    .env_set = {{"FAKE_LLAMA_RECORD", ""}},
                                    .stdout_mode = process::Stdio::null,
                                    .stderr_mode = process::Stdio::null});
    ASSERT_TRUE(stranger.ok()) << stranger.error();
    // Running as the other user, with our model on its command line.
    ASSERT_TRUE(testing_support::poll_until([&] {
        // The child begins as root, which here is our own uid, and changes it inside setpriv. A
        // start before that change would meet a process of ours. The length check passes over a
        // command line that is still empty during an exec.
        auto info = platform::read_process(stranger->pid());
        return info && info->real_uid == 65534 && info->cmdline.size() > 3;
    }));

    auto state = make_state();
    ASSERT_TRUE(tolvane_model::ensure_local_server_in(*state, Source::on_device).ok());
    EXPECT_FALSE(stranger->try_wait().has_value());
}

// The model is in place, so the on-device source could start a server if the override were
// ignored; the missing record shows that it didn't.
TEST_F(ServerWorld, TheOverrideAnswersForEverySourceAndStartsNothing) {
    place_model();
    ScopedEnv set{"TOLVANE_LOCAL_OPENAI_BASE_URL", " http://127.0.0.1:9/v1"};
    auto state = make_state();
    for (const Source source : {Source::on_device, Source::cloud, Source::self_hosted}) {
        SCOPED_TRACE(std::string(tolvane_model::source_text(source)));
        auto answer = tolvane_model::ensure_local_server_in(*state, source);
        ASSERT_TRUE(answer.ok()) << answer.error();
        // The value comes back as it was set, leading blank included: the override is not trimmed.
        EXPECT_EQ(*answer, " http://127.0.0.1:9/v1");
    }
    // One "ready" for each of the three sources and no "loading", since there is nothing to wait
    // for.
    EXPECT_EQ(statuses(), (std::vector<std::string>{"ready", "ready", "ready"}));
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_FALSE(tolvane_model::server_running(*state));
}

// A value made only of blanks and a tab counts as not set, so each source goes its usual way: the
// cloud answers with its own address, and the on-device source fails because this test places no
// model.
TEST_F(ServerWorld, ABlankOverrideIsIgnored) {
    ScopedEnv set{"TOLVANE_LOCAL_OPENAI_BASE_URL", " \t "};
    auto state = make_state();
    auto answer = tolvane_model::ensure_local_server_in(*state, Source::cloud);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, config::api_base() + "/llm/v1");
    auto local = tolvane_model::ensure_local_server_in(*state, Source::on_device);
    ASSERT_FALSE(local.ok());
    EXPECT_EQ(local.error(), "The on-device model isn't downloaded yet.");
}

// The self-hosted source answers its stored endpoint, normalized, and passes its texts on.
TEST_F(ServerWorld, TheSelfHostedSourceAnswersItsStoredEndpoint) {
    preferences::unload();
    ASSERT_TRUE(accounts::set_current(std::string("u1")));
    struct Forget {
        // Runs even when an ASSERT leaves the test early, so neither the account nor its loaded
        // preferences stay behind for the next test.
        ~Forget() {
            accounts::set_current(std::nullopt);
            preferences::unload();
        }
    } forget;
    struct Case {
        const char* name;
        nlohmann::json stored;  // null: nothing stored
        bool ok;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"nothing stored", nullptr, false, "No self-hosted endpoint is configured."},
        {"a bare host", {{"baseUrl", " http://127.0.0.1:5/ "}}, true, "http://127.0.0.1:5/v1"},
        {"an upper-case scheme", {{"baseUrl", "HTTP://x"}}, false, "The URL must start with http:// or https://"},
    };
    // One state serves all the cases, so an endpoint remembered from an earlier call would give
    // the wrong answer in the next.
    auto state = make_state();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(tolvane_model::update_tolvane_preferences({{"selfHosted", c.stored}}).ok());
        auto own = std::make_shared<testing_support::RecordingEventSink>();
        platform::add_event_sink(own);
        auto answer = tolvane_model::ensure_local_server_in(*state, Source::self_hosted);
        platform::remove_event_sink(own);
        ASSERT_EQ(answer.ok(), c.ok);
        // The text column holds the URL for a success and the message for a refusal, so the side
        // to compare depends on the result.
        EXPECT_EQ(answer.ok() ? *answer : answer.error(), c.text);
        // A successful answer announces itself once; a refusal sends no status at all.
        EXPECT_EQ(own->named("tolvane-server-status").size(), c.ok ? 1u : 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(ServerWorld, TheCommandsReportAndWarm) {
    auto state = make_state();
    // The status command and the warm command must work on the same state. This registration and
    // the ensure_local_server hook below both point to it; with two different states, a warmed
    // server would still be reported as not running.
    tolvane::managed::manage(state);
    struct Forget {
        ~Forget() { tolvane::managed::clear(); }
    } forget;
    tolvane::Commands commands;
    tolvane_model::register_server_commands(commands);
    // The source is forced to the cloud first, so warming succeeds with a "ready" but without any
    // process, and needs no model file.
    testing_support::HookOverride<Source()> cloud{tolvane_model::effective_source, [] { return Source::cloud; }};
    // The lambda holds its own share of the state, so the hook stays usable for as long as it is
    // installed.
    testing_support::HookOverride<tolvane::Result<std::string>(Source)> serve{
        tolvane_model::ensure_local_server, [state](Source s) { return tolvane_model::ensure_local_server_in(*state, s); }};

    auto status = testing_support::call_command(commands, "tolvane_server_status");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.value, false);
    auto warm = testing_support::call_command(commands, "tolvane_server_warm");
    ASSERT_TRUE(warm.ok);
    EXPECT_TRUE(warm.value.is_null());
    EXPECT_EQ(statuses(), (std::vector<std::string>{"ready"}));
    EXPECT_TRUE(fakes().empty());

    place_model();
    // Laid over the cloud override above, which is still in force. Locals are destroyed in reverse
    // order, so this one is taken off first.
    testing_support::HookOverride<Source()> local{tolvane_model::effective_source, [] { return Source::on_device; }};
    ASSERT_TRUE(testing_support::call_command(commands, "tolvane_server_warm").ok);
    status = testing_support::call_command(commands, "tolvane_server_status");
    ASSERT_TRUE(status.ok);
    // The same question answered false at the start of the test; now the on-device warm has left a
    // running server in the slot.
    EXPECT_EQ(status.value, true);
}

}  // namespace server_test
}  // namespace
