/*
 * Builds the core's shared state in the test process, lets a test send work into it, and watches
 * what comes out. Work enters either as sidecar command lines through `send()` or as named
 * commands through `call()`. Results are read back from three places: the recorded window events,
 * the captured log, and the transcript files on disk. The wait methods poll those records from
 * their beginning, so something that happened before the wait began still counts. Set-up and
 * teardown follow a strict order because the hooks, accounts, preferences and managed states are
 * global to the process.
 */
#include "support/sidecar_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <shared_mutex>
#include <thread>

#include "accounts/accounts.h"
#include "app/register_commands.h"
#include "json/json.h"
#include "lib/managed.h"
#include "platform/calls.h"
#include "preferences/preferences.h"
#include "sidecar/send.h"
#include "support/files.h"
#include "support/poll.h"
#include "tasks/tasks.h"
#include "tolvane_model/slot.h"
#include "private_folders/project_hash.h"
#include "turn_hooks/turn_hooks.h"
#include "open_transcripts/open_transcripts.h"
#include "workspaces/workspaces.h"

namespace testing_support {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Fragments of log messages by which `spawned()` and `finished()` count. They must stay equal to
// the text that is logged: if the first no longer matched, `spawned()` would be 0 and teardown
// would stop waiting for the readers.
constexpr const char* SPAWNED = "Spawning sidecar: ";
constexpr const char* ENDED_AFTER_STOP = "Sidecar process exited after a stop";
constexpr const char* ENDED_UNEXPECTEDLY = "Sidecar process exited unexpectedly: ";


// Lenient, because a file may be read while it is still being written: empty lines and lines that
// do not parse are left out. With `{"a":1}`, an empty line and a half-written `{"b"`, the result
// holds one value.
std::vector<json> read_json_lines(const fs::path& file) {
    std::vector<json> out;
    const std::string bytes = read_file(file);
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        // A last line without a line end is still tried; `start` then passes the size and the loop
        // ends.
        if (end == std::string::npos) end = bytes.size();
        const std::string_view line(bytes.data() + start, end - start);
        if (!line.empty()) {
            auto value = ::json::parse(line, {.duplicates = ::json::Duplicates::keep_last});
            if (value) out.push_back(std::move(*value));
        }
        start = end + 1;
    }
    return out;
}

tolvane::Conversation conversation_named(const std::string& id) {
    tolvane::Conversation c;
    c.id = id;
    c.title = "New chat";
    c.setup.provider = "claude";
    return c;
}

// The conversation's id goes into the list, the open ones and the active one, and the three have
// to agree.
tolvane::WindowState window_with(const fs::path& folder, const std::string& conversation) {
    tolvane::WindowState w;
    w.workspace_folder = folder;
    w.conversations.conversations.push_back(conversation_named(conversation));
    w.conversations.open.push_back(conversation);
    w.conversations.active_id = conversation;
    return w;
}

}  // namespace

// The held-text flush timers run through here, so none fires once the harness is going away.
struct SidecarHarness::Timers {
    // Timer callbacks hold the gate shared while they run and teardown takes it exclusively to
    // clear `alive`. Teardown therefore waits for a flush in progress, and a later one sees false
    // and does nothing.
    std::shared_mutex gate;
    bool alive = true;
};

SidecarHarness::SidecarHarness()
    : events_(std::make_shared<RecordingEventSink>()),
      commands_(std::make_shared<tolvane::Commands>()),
      app_(std::make_shared<tolvane::AppState>()),
      sidecar_(std::make_shared<sidecar::SidecarState>()),
      transcript_(std::make_shared<open_transcripts::TranscriptState>()),
      timers_(std::make_shared<Timers>()) {
    // As `run` does first: a write to a sidecar that is gone fails with EPIPE instead of ending us.
    tasks::ignore_sigpipe();
    fake_.use_in_this_process();
    // The sink is attached before the loop starts, so events are recorded from the loop's first
    // moment on.
    platform::add_event_sink(events_);
    loop_ = std::make_unique<LoopThread>(
        std::vector<platform::WindowConfig>{LoopThread::window_config(W1), LoopThread::window_config(W2)});
    if (!loop_->ready()) throw std::runtime_error("the platform loop did not start");

    // The loaded preferences remember their file; an earlier test's home is gone by now.
    preferences::unload();
    if (!accounts::set_current(std::string(ACCOUNT))) throw std::runtime_error("the test account was refused");
    // As start-up registers them: the application state first, then the sidecar's and the transcript's, and
    // the local model server's slot (an on-device send and the server status need it).
    tolvane::managed::manage(app_);
    tolvane::managed::manage(sidecar_);
    tolvane::managed::manage(transcript_);
    tolvane::managed::manage(std::make_shared<tolvane_model::LocalServerState>());
    tolvane::register_all(*commands_);

    // The hook and its pending callbacks keep only a weak reference, as a delayed one may fire
    // after the harness is destroyed; `lock()` then gives null and the flush is dropped.
    std::weak_ptr<Timers> timers = timers_;
    turn_hooks::start_flush_timer.set([timers](std::uint64_t delay_ms, tasks::Task fn) {
        tasks::after(std::chrono::milliseconds(delay_ms), [timers, fn = std::move(fn)] {
            auto t = timers.lock();
            if (!t) return;
            std::shared_lock<std::shared_mutex> l(t->gate);
            if (t->alive) fn();
        });
    });

    // The folder has to exist and its path be set before the windows are seeded, since each window
    // state stores it.
    workspace_ = home_.root() / "workspace";
    fs::create_directories(workspace_);
    seed_windows();
}

void SidecarHarness::seed_windows() {
    auto windows = app_->windows.lock();
    windows->emplace(W1, window_with(workspace_, C));
    windows->emplace(W2, window_with(workspace_, D));
}

// Takes the handle out under the lock, but kills and waits after releasing it, so that other
// threads needing the slot are not held up for as long as five seconds. Does nothing when no
// sidecar runs.
void SidecarHarness::stop_sidecar() {
    std::optional<sidecar::SidecarHandle> handle;
    {
        auto slot = sidecar_->slot.lock();
        if (slot->handle) {
            // Noted before the handle leaves the slot, so that the end of this generation can be
            // told from an unexpected one.
            slot->stop_requested = slot->handle->generation;
            handle = std::move(slot->handle);
            // Moving from an optional leaves it engaged with a moved-from value, so the slot must
            // be emptied explicitly.
            slot->handle.reset();
        }
    }
    if (handle) {
        (void)handle->child.kill(9);
        (void)handle->child.wait(std::chrono::seconds(5));
    }
}

// What a failed test saw, so a failure on CI explains itself: the last log lines and the events.
void SidecarHarness::describe() const {
    const auto lines = logs_.lines();
    std::string text = "--- the harness's last log lines ---\n";
    // Starts at the last 200 lines: of 250 lines the first printed is index 50. With 200 or fewer
    // it starts at 0, which also keeps the unsigned subtraction from wrapping.
    for (std::size_t i = lines.size() > 200 ? lines.size() - 200 : 0; i < lines.size(); ++i)
        text.append(lines[i].message.substr(0, 300)).push_back('\n');
    text.append("--- events ---\n");
    for (const auto& e : events_->events()) {
        // An event without a window went to every window and is printed as `*`.
        text.append(e.window.value_or("*")).append(" ").append(e.event).append(" ");
        text.append(e.payload.dump().substr(0, 300)).push_back('\n');
    }
    std::fputs(text.c_str(), stderr);
}

// Reports a failure first, while the recordings show the test and not the teardown. The sidecar
// must end before its readers can finish, and the readers before the pool can go idle; after that
// the timers are shut off and the global states are taken down.
SidecarHarness::~SidecarHarness() {
    if (::testing::Test::HasFailure()) describe();
    try {
        stop_sidecar();
        if (!wait_all_finished()) ADD_FAILURE() << "a sidecar's output readers did not finish";
        // The readers' last steps (the exit report) and checkpoint tasks run on the pool.
        wait_for_idle_pool(harness_timeout);
        {
            std::unique_lock<std::shared_mutex> l(timers_->gate);
            timers_->alive = false;
        }
    } catch (const std::exception& e) {
        // An exception leaving a destructor would end the whole test program, so it becomes a test
        // failure and the clean-up below still runs.
        ADD_FAILURE() << "harness teardown: " << e.what();
    }
    turn_hooks::start_flush_timer.reset();
    // The loop goes before the sink and the managed states, as its thread may still use both.
    loop_.reset();
    platform::remove_event_sink(events_);
    tolvane::managed::clear();
    preferences::unload();
    accounts::set_current(std::nullopt);
}

// One counter serves all conversations, so ids do not repeat within a harness: a first call for C
// ends in `q_1` and a following one for D in `q_2`.
std::string SidecarHarness::next_query_id(const std::string& label, const std::string& conversation) {
    return label + "__" + conversation + "__q_" + std::to_string(++sends_);
}

json SidecarHarness::query(const std::string& query_id, const std::string& prompt, const std::string& provider) const {
    return json{{"cmd", "query"},
                {"id", query_id},
                {"prompt", prompt},
                {"provider", provider},
                {"cwd", workspace_.string()},
                {"permissionMode", "default"}};
}

tolvane::Status SidecarHarness::send(const std::vector<json>& commands) { return sidecar::send_commands(commands); }

// The hook takes the window label and conversation first and the query id third, unlike this
// method; all four are strings, so a mix-up would compile.
std::optional<std::uint64_t> SidecarHarness::record_request(const std::string& query_id, const std::string& text,
                                                            const std::string& label,
                                                            const std::string& conversation) {
    return turn_hooks::record_request(label, conversation, query_id, text, std::nullopt, {});
}

// Blocks the test's thread until the responder is called. A command that is not handled or does
// not answer in time is a test failure, and the caller also gets an answer with `ok` false.
CommandAnswer SidecarHarness::call(const std::string& window, const std::string& name, json args) {
    // Shared with the responder, because an answer may come after the wait below has given up; the
    // promise must still exist then. It takes one value, so a second answer would throw.
    auto answer = std::make_shared<std::promise<CommandAnswer>>();
    auto got = answer->get_future();
    platform::Call call;
    call.name = name;
    call.args = std::move(args);
    call.window = window;
    call.origin = platform::APP_ORIGIN;
    call.responder = platform::Responder([answer](bool ok, const platform::Answer& value) {
        // Written out as text and parsed again, which gives the test a `json` value of its own.
        answer->set_value(CommandAnswer{ok, json::parse(value.dump())});
    });
    if (!tolvane::dispatch_command(*commands_, call)) {
        ADD_FAILURE() << "command " << name << " was not handled";
        return {false, "not handled"};
    }
    if (got.wait_for(harness_timeout) != std::future_status::ready) {
        ADD_FAILURE() << "command " << name << " did not answer in time";
        return {false, "no answer"};
    }
    return got.get();
}

std::vector<WindowEvent> SidecarHarness::window_events(const std::string& window) const {
    std::vector<WindowEvent> out;
    for (const auto& e : events_->named("session-event")) {
        // Events sent to every window have no window name and are left out here too.
        if (e.window != window || !e.payload.is_string()) continue;
        WindowEvent w;
        w.text = e.payload.get<std::string>();
        auto value = ::json::parse(w.text, {.duplicates = ::json::Duplicates::keep_last});
        // Text that does not parse keeps its place in the list with a null value, so a test can
        // still see it.
        w.value = value ? std::move(*value) : json();
        out.push_back(std::move(w));
    }
    return out;
}

// Searches from the first event at each poll, so calling it twice with the same arguments answers
// the same event. To tell turns apart, pass the query's id.
std::optional<WindowEvent> SidecarHarness::wait_window_event(const std::string& window, const std::string& event,
                                                             const std::optional<std::string>& id,
                                                             std::chrono::milliseconds timeout) const {
    std::optional<WindowEvent> found;
    poll_until(
        [&] {
            for (auto& e : window_events(window)) {
                // The null default makes a missing key compare as unequal instead of throwing, and
                // a value of another type is unequal too.
                if (!e.value.is_object() || e.value.value("event", json()) != event) continue;
                if (id && e.value.value("id", json()) != *id) continue;
                found = std::move(e);
                return true;
            }
            return false;
        },
        timeout);
    return found;
}

// The time-out is not reported: the list may then hold fewer than `count` events, and it may also
// hold more, so the caller checks the size.
std::vector<RecordedEvent> SidecarHarness::wait_events(const std::string& name, std::size_t count,
                                                       std::chrono::milliseconds timeout) const {
    poll_until([&] { return events_->named(name).size() >= count; }, timeout);
    return events_->named(name);
}

bool SidecarHarness::wait_log(const std::string& fragment, std::chrono::milliseconds timeout) const {
    return poll_until([&] { return logs_.contains(fragment); }, timeout);
}

std::vector<LogLine> SidecarHarness::log_lines_with(const std::string& fragment) const {
    std::vector<LogLine> out;
    for (auto& line : logs_.lines())
        if (line.message.find(fragment) != std::string::npos) out.push_back(std::move(line));
    return out;
}

// Keeps the last reading, so after a time-out the answer holds whatever had arrived, possibly
// fewer than `count`.
std::vector<RecordedCrashEvent> SidecarHarness::wait_crash_reports(std::size_t count,
                                                                  std::chrono::milliseconds timeout) {
    std::vector<RecordedCrashEvent> events;
    poll_until(
        [&] {
            events = crashes_.events();
            return events.size() >= count;
        },
        timeout);
    return events;
}

// The folder name is a hash of the workspace path, taken from the same path that the windows and
// the `cwd` of `query()` carry.
fs::path SidecarHarness::transcript_dir(const std::string& conversation) const {
    const fs::path root = accounts::data_dir().value() / "workspaces";
    return root / private_folders::project_hash_str(workspace_.string()) / "conversations" / conversation / "transcript";
}

std::vector<json> SidecarHarness::log_records(const std::string& conversation) const {
    return read_json_lines(transcript_dir(conversation) / "log.jsonl");
}

std::vector<json> SidecarHarness::diagnostic_records(const std::string& conversation) const {
    return read_json_lines(transcript_dir(conversation) / "diagnostic.jsonl");
}

std::optional<json> SidecarHarness::wait_log_record(const std::string& t, std::size_t skip,
                                                    const std::string& conversation,
                                                    std::chrono::milliseconds timeout) const {
    std::optional<json> found;
    poll_until(
        [&] {
            // Counted afresh at each poll, since the file is read again from the start. With kinds
            // a, b, a and `skip` 1, the first a raises `seen` to 1 and the second is answered.
            std::size_t seen = 0;
            for (auto& r : log_records(conversation)) {
                if (r.value("t", "") != t) continue;
                if (seen++ < skip) continue;
                found = std::move(r);
                return true;
            }
            return false;
        },
        timeout);
    return found;
}

std::optional<int> SidecarHarness::fake_pid(std::size_t index) const {
    // `index` counts from 0, so the first start needs one line and index 2 needs three.
    if (!fake_.wait_for_start_lines(index + 1, harness_timeout)) return std::nullopt;
    const auto lines = fake_.start_lines();
    auto value = ::json::parse(lines.at(index));
    if (!value || !value->contains("pid") || !(*value)["pid"].is_number_integer()) return std::nullopt;
    return (*value)["pid"].get<int>();
}

std::size_t SidecarHarness::spawned() const { return log_lines_with(SPAWNED).size(); }

// A sidecar's end is logged as one of two messages, depending on whether a stop was requested, so
// the sum counts both kinds.
std::size_t SidecarHarness::finished() const {
    return log_lines_with(ENDED_AFTER_STOP).size() + log_lines_with(ENDED_UNEXPECTEDLY).size();
}

// Both counts are taken anew at each poll, so a sidecar spawned during the wait is waited for as
// well. With none spawned, 0 >= 0 holds.
bool SidecarHarness::wait_all_finished(std::chrono::milliseconds timeout) const {
    return poll_until([&] { return finished() >= spawned(); }, timeout);
}

}  // namespace testing_support
