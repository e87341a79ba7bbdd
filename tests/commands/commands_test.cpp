/*
 * Checks the path of a command call from its name to its answer: the fixed name table, the
 * registry that accepts handlers for those names, the typed reading of arguments, and the dispatch
 * over a running main loop. The first tests call these parts directly and need no loop. The
 * Dispatch fixture registers state and handlers, starts a loop with one window, and sends calls in
 * through platform::deliver_call; a promise carries the responder's answer back to the waiting
 * test. Many expected messages are put together from the JSON readers' own errors, so the tests
 * fix which reader is used and which key and command are named, not the reader's wording.
 */
#include "commands/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "json/json.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "platform/calls.h"
#include "platform/loop.h"
#include "platform/windows.h"
#include "support/loop_thread.h"

namespace tolvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// ---- The table ----

TEST(CommandTable, Has235UniqueWellFormedNames) {
    // The totals are fixed numbers: a new command changes the 235 and either the 107 or the 128,
    // which must add up to it.
    const auto table = command_table();
    EXPECT_EQ(table.size(), 235u);
    std::size_t sync = 0, async = 0;
    std::set<std::string_view> names;
    // regex_match has to cover the whole name, so this also limits the length to 6 to 31
    // characters. "answer", with 6, just fits.
    const std::regex shape("[a-z0-9_]{6,31}");
    for (const CommandName& c : table) {
        (c.kind == CommandKind::sync ? sync : async)++;
        // insert reports false in `second` when the name is already in the set, which is how a
        // repeated entry is found.
        EXPECT_TRUE(names.insert(c.name).second) << "twice: " << c.name;
        EXPECT_TRUE(std::regex_match(std::string(c.name), shape)) << c.name;
        // Looks each entry up by its name, so the lookup and the table cannot disagree about the
        // kind.
        EXPECT_EQ(command_kind(c.name), c.kind) << c.name;
    }
    EXPECT_EQ(sync, 107u);
    EXPECT_EQ(async, 128u);
}

// The near misses differ by case, a space at either end, or one letter too few or too many. The
// lookup neither trims, folds case nor matches a prefix; such a name gives an empty result.
TEST(CommandTable, LookupIsExactAndCaseSensitive) {
    EXPECT_EQ(command_kind("mark_read"), CommandKind::sync);
    EXPECT_EQ(command_kind("answer"), CommandKind::async);
    EXPECT_EQ(command_kind("apply_html_comments_sync"), CommandKind::sync);
    for (std::string_view name : {"Mark_read", "mark_read ", " mark_read", "mark_rea", "mark_reads", "", "MARK_READ",
                                  "answe", "clear_downloaded_shared_pagesXX"}) {
        EXPECT_FALSE(command_kind(name)) << "'" << name << "'";
    }
    // The view is 10 long and "mark_read" has 9 characters, so the zero byte belongs to the name.
    // A comparison that stopped at the zero byte would wrongly find the command.
    EXPECT_FALSE(command_kind(std::string_view("mark_read\0", 10)));
}

// A refused add throws std::logic_error and leaves the registry as it was: after three refusals
// and one success the size is 1. "answer" is in the table, but find gives null until a handler is
// added.
TEST(Commands, AddRefusesNamesOutsideTheTableAndRepeats) {
    Commands commands;
    auto noop = [](Invocation&) -> CommandResult { return json(); };
    EXPECT_THROW(commands.add("Mark_read", noop), std::logic_error);
    EXPECT_THROW(commands.add("not_a_command", noop), std::logic_error);
    commands.add("mark_read", noop);
    EXPECT_THROW(commands.add("mark_read", noop), std::logic_error);
    EXPECT_EQ(commands.size(), 1u);
    EXPECT_NE(commands.find("mark_read"), nullptr);
    EXPECT_EQ(commands.find("answer"), nullptr);
}

// Covers a name in the wrong case, an empty one, and one from the table that has no handler.
// dispatch_command returns false and leaves the responder alone, so answering such a call is up to
// its caller.
TEST(Commands, DispatchLeavesUnknownAndUnregisteredNamesUnanswered) {
    Commands commands;
    commands.add("mark_read", [](Invocation&) -> CommandResult { return json(); });
    for (const char* name : {"Mark_read", "", "answer"}) {
        std::atomic<bool> answered = false;
        platform::Call call;
        call.name = name;
        call.args = json::object();
        call.responder = platform::Responder([&](bool, const json&) { answered = true; });
        EXPECT_FALSE(dispatch_command(commands, call)) << name;
        EXPECT_FALSE(answered) << name;
    }
}

// ---- Argument building, without a loop ----

Invocation invocation_of(json args) {
    // The command name is the same for all these calls because the error messages quote it. No
    // window or responder is set, so only arguments, channels, body and headers can be tried this
    // way.
    platform::Call call;
    call.name = "stage_update";
    call.args = std::move(args);
    return Invocation(std::move(call));
}

TEST(Invocation, ReadsEveryArgumentType) {
    // The value of "u" is 2^64 - 1, the largest 64-bit unsigned number. It comes back exact only
    // if it never passes through a double or a signed type.
    auto inv = invocation_of({{"s", "text"},
                              {"b", true},
                              {"u", 18446744073709551615ull},
                              {"u32", 7},
                              {"i", -3},
                              {"f", 1.5},
                              {"j", {{"x", 1}}},
                              {"list", {"a", "b"}},
                              {"map", {{"k", "v"}}}});
    EXPECT_EQ(inv.required<std::string>("s"), "text");
    EXPECT_TRUE(inv.required<bool>("b"));
    EXPECT_EQ(inv.required<std::uint64_t>("u"), 18446744073709551615ull);
    EXPECT_EQ(inv.required<std::uint32_t>("u32"), 7u);
    EXPECT_EQ(inv.required<std::int64_t>("i"), -3);
    EXPECT_EQ(inv.required<double>("f"), 1.5);
    EXPECT_EQ(inv.required<json>("j"), json({{"x", 1}}));
    EXPECT_EQ(inv.required<std::vector<std::string>>("list"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ((inv.required<std::map<std::string, std::string>>("map")),
              (std::map<std::string, std::string>{{"k", "v"}}));
}

// Only ArgumentError is turned into text; another exception leaves the function and fails the
// test. The fixed text for a missing failure makes the mismatch readable in the comparison.
std::string failure_of(const std::function<void()>& build) {
    try {
        build();
    } catch (const ArgumentError& e) {
        return e.what();
    }
    return "(no failure)";
}

TEST(Invocation, WrongKindsNameTheKeyCommandAndReaderMessage) {
    // The value of "u32" is 2^32, one more than 32 bits can hold, so it must be refused and not
    // wrapped to 0.
    auto inv = invocation_of({{"n", "x"}, {"map", {{"k", 1}}}, {"list", "a"}, {"u32", 4294967296ull}});
    // The leading :: reaches the namespace of the JSON readers, since plain `json` means
    // nlohmann's type here.
    EXPECT_EQ(failure_of([&] { inv.required<std::uint64_t>("n"); }),
              "invalid args `n` for command `stage_update`: " + ::json::as_u64(json("x")).error());
    EXPECT_EQ(failure_of([&] { inv.required<std::uint32_t>("u32"); }),
              "invalid args `u32` for command `stage_update`: " + ::json::as_u32(json(4294967296ull)).error());
    EXPECT_EQ(failure_of([&] { inv.required<std::vector<std::string>>("list"); }),
              "invalid args `list` for command `stage_update`: " + ::json::as_string_list(json("a")).error());
    // A bad value inside a map is reported with the string reader's message under the argument's
    // key "map"; the inner key "k" is not named. A value that is no map at all gets the separate
    // "expected a map" text.
    EXPECT_EQ(failure_of([&] { inv.required<std::map<std::string, std::string>>("map"); }),
              "invalid args `map` for command `stage_update`: " + ::json::as_string(json(1)).error());
    EXPECT_EQ(failure_of([&] { inv.required<std::map<std::string, std::string>>("n"); }),
              "invalid args `n` for command `stage_update`: invalid type: " + ::json::describe(json("x")) +
                  ", expected a map");
}

// Null and a missing key read the same through optional, even for optional<json>, where null could
// have been a value of its own. A value of the wrong kind is still an error and does not count as
// absent.
TEST(Invocation, OptionalSentAsNullIsAbsent) {
    auto inv = invocation_of({{"null", nullptr}, {"set", 5}});
    EXPECT_FALSE(inv.optional<std::uint64_t>("null"));
    EXPECT_FALSE(inv.optional<json>("null"));
    EXPECT_FALSE(inv.optional<std::string>("missing"));
    EXPECT_EQ(inv.optional<std::uint64_t>("set"), 5u);
    EXPECT_EQ(failure_of([&] { inv.optional<std::string>("set"); }),
              "invalid args `set` for command `stage_update`: " + ::json::as_string(json(5)).error());
    // A required argument sent as null is present but of the wrong kind.
    EXPECT_EQ(failure_of([&] { inv.required<std::string>("null"); }),
              "invalid args `null` for command `stage_update`: " + ::json::as_string(json(nullptr)).error());
}

TEST(Invocation, ChannelsAndRawBodies) {
    auto inv = invocation_of({{"onEvent", "__CHANNEL__:7"}, {"bad", 7}});
    // A channel travels as a string, and the number after the colon becomes its id. The bare
    // number 7 is refused with the error platform::Call itself gives.
    EXPECT_EQ(inv.channel("onEvent").id(), 7u);
    platform::Call probe;
    EXPECT_EQ(failure_of([&] { inv.channel("bad"); }), probe.channel(json(7)).error());
    EXPECT_EQ(failure_of([&] { inv.channel("missing"); }), "command stage_update missing required key missing");
    EXPECT_TRUE(inv.body().empty());

    // A call with a raw body has no JSON arguments, so its extra data comes in headers. Even an
    // optional argument then fails instead of reading as absent, which tells a handler that the
    // call came in the wrong form.
    platform::Call raw;
    raw.name = "add_attachment_bytes";
    raw.body = platform::Bytes{1, 2, 3};
    raw.headers = {{"conversation-id", "c1"}};
    Invocation upload(std::move(raw));
    EXPECT_EQ(upload.body(), (platform::Bytes{1, 2, 3}));
    EXPECT_EQ(upload.headers().at("conversation-id"), "c1");
    EXPECT_EQ(failure_of([&] { upload.optional<std::string>("conversationId"); }),
              "command add_attachment_bytes expected a value for key conversationId but the IPC call used a bytes "
              "payload");
}

// ---- Dispatching through the main loop ----

struct Answer {
    // False until an answer says otherwise.
    bool ok = false;
    json value;
};

// Never passed to managed::manage, so asking for it as state has to fail.
struct Unregistered {};

// A loop with one window "w", AppState registered, and a few test handlers: `mark_read` with its
// real parameter list (conversationId, seq, calling window, app state), and commands that show
// threads, optional arguments and failures.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        // Managed state outlives a test, so anything left by an earlier one is dropped before
        // AppState is registered.
        managed::clear();
        managed::manage(std::make_shared<AppState>());
        auto commands = std::make_shared<Commands>();
        // The order of the reads decides which error a caller sees when several arguments are bad.
        // The counter is raised only after all of them, so a count of 0 proves that the call
        // failed before the handler's own work.
        commands->add("mark_read", [this](Invocation& inv) -> CommandResult {
            auto conversation = inv.required<std::string>("conversationId");
            auto seq = inv.required<std::uint64_t>("seq");
            const std::string window = inv.window();
            AppState& state = inv.state<AppState>();
            (void)state;
            ++mark_read_runs;
            return json{{"conversationId", conversation}, {"seq", seq}, {"window", window},
                        {"main", platform::on_main_thread()}};
        });
        // Accepts any JSON value as the answer and reports the thread, for comparison with
        // `mark_read`.
        commands->add("answer", [](Invocation& inv) -> CommandResult {
            auto answer = inv.required<json>("answer");
            return json{{"answer", answer}, {"main", platform::on_main_thread()}};
        });
        commands->add("rename_session", [](Invocation& inv) -> CommandResult {
            auto title = inv.optional<std::string>("title");
            return title ? json(*title) : json("absent");
        });
        // This handler and the next throw an ordinary exception, not an ArgumentError, to show
        // that what() still becomes the answer.
        commands->add("rename_checkpoint", [](Invocation&) -> CommandResult {
            throw std::runtime_error("rename exploded");
        });
        commands->add("list_checkpoints", [](Invocation&) -> CommandResult {
            throw std::runtime_error("listing exploded");
        });
        // Returns its error as an object, so a dispatcher that turned errors into text would be
        // noticed.
        commands->add("register_sealed_html", [](Invocation&) -> CommandResult {
            return Err(json{{"kind", "too_large"}, {"message", "document too large"}});
        });
        commands->add("switch_session", [](Invocation& inv) -> CommandResult {
            inv.state<Unregistered>();
            return json();
        });
        // Installed before the loop starts, so no call can arrive while there is nothing to handle
        // it.
        install_dispatcher(commands);
        loop.emplace(std::vector{testing_support::LoopThread::window_config("w")});
        ASSERT_TRUE(loop->ready());
    }
    void TearDown() override {
        // The loop must be gone before the state is cleared, as handlers use both AppState and
        // this fixture.
        loop.reset();
        managed::clear();
    }

    // Sends one call and blocks until its responder runs. It must be called from a thread other
    // than the loop's, since a synchronous command could not run while the loop waits here.
    Answer call(const std::string& name, std::optional<json> args, std::optional<platform::Bytes> body = {},
                const std::string& window = "w") {
        // Shared with the responder, because an answer may still arrive after this function has
        // given up waiting, and the promise has to be alive then.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        platform::Call c;
        c.name = name;
        c.args = std::move(args);
        c.body = std::move(body);
        c.window = window;
        c.responder = platform::Responder([promise](bool ok, const json& value) { promise->set_value({ok, value}); });
        platform::deliver_call(std::move(c));
        // The wait has a limit, so a lost answer fails the test with a readable value instead of
        // hanging it.
        if (future.wait_for(20s) != std::future_status::ready) return {false, "(no answer)"};
        return future.get();
    }
    // Also expects the call to fail. A string error is returned without JSON quotes, so it can be
    // compared with plain text; other values are dumped.
    std::string error_of(const std::string& name, json args) {
        Answer a = call(name, std::move(args));
        EXPECT_FALSE(a.ok) << a.value.dump();
        return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
    }

    std::optional<testing_support::LoopThread> loop;
    // Atomic because the handler raises it on the main loop's thread while the test reads it from
    // its own.
    std::atomic<int> mark_read_runs = 0;
};

// With conversationId 1 and seq "x" both are wrong, and only conversationId is reported, since it
// is read first. For seq, -1, "x" and 1.5 are each refused: a negative number is not wrapped and a
// fraction is not cut off.
TEST_F(Dispatch, BuildsArgumentsInParameterOrder) {
    struct Case {
        json args;
        std::string answer;
    };
    const std::string invalid_seq = "invalid args `seq` for command `mark_read`: ";
    const Case cases[] = {
        {json::object(), "command mark_read missing required key conversationId"},
        {{{"seq", 3}}, "command mark_read missing required key conversationId"},
        {{{"conversationId", "c1"}}, "command mark_read missing required key seq"},
        {{{"conversationId", 1}, {"seq", "x"}},
         "invalid args `conversationId` for command `mark_read`: " + ::json::as_string(json(1)).error()},
        {{{"conversationId", "c1"}, {"seq", -1}}, invalid_seq + ::json::as_u64(json(-1)).error()},
        {{{"conversationId", "c1"}, {"seq", "x"}}, invalid_seq + ::json::as_u64(json("x")).error()},
        {{{"conversationId", "c1"}, {"seq", 1.5}}, invalid_seq + ::json::as_u64(json(1.5)).error()},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of("mark_read", c.args), c.answer) << c.args.dump();
    EXPECT_TRUE(error_of("mark_read", {{"conversationId", "c1"}, {"seq", -1}}).starts_with(invalid_seq));
    // A call without any arguments at all is a call with an empty object of them.
    EXPECT_EQ(error_of("mark_read", json()), "command mark_read missing required key conversationId");
    // None of the refused calls got past its arguments; the good call below then raises the count
    // to exactly 1.
    EXPECT_EQ(mark_read_runs, 0);

    Answer ok = call("mark_read", json{{"conversationId", "c1"}, {"seq", 42}});
    ASSERT_TRUE(ok.ok) << ok.value.dump();
    EXPECT_EQ(ok.value, (json{{"conversationId", "c1"}, {"seq", 42}, {"window", "w"}, {"main", true}}));
    EXPECT_EQ(mark_read_runs, 1);
}

// The error names conversationId because it is the first argument the handler asks for.
TEST_F(Dispatch, RawBytesCallToJsonParameters) {
    Answer a = call("mark_read", std::nullopt, platform::Bytes{'h', 'i'});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "command mark_read expected a value for key conversationId but the IPC call used a bytes "
                       "payload");
    EXPECT_EQ(mark_read_runs, 0);
}

// The handler returns "absent" only when the optional is empty, so a null that slipped through as
// a value would be seen here.
TEST_F(Dispatch, OptionalArgumentSentAsNullIsLeftOut) {
    EXPECT_EQ(call("rename_session", json::object()).value, "absent");
    EXPECT_EQ(call("rename_session", json{{"title", nullptr}}).value, "absent");
    EXPECT_EQ(call("rename_session", json{{"title", "Plans"}}).value, "Plans");
    EXPECT_EQ(error_of("rename_session", {{"title", 5}}),
              "invalid args `title` for command `rename_session`: " + ::json::as_string(json(5)).error());
}

// The handlers do nothing to choose a thread; the kind in the command table decides. `mark_read`
// is sync there and reports the main thread, `answer` is async and reports another one.
TEST_F(Dispatch, SynchronousRunsOnTheMainThreadAsynchronousOnThePool) {
    Answer sync = call("mark_read", json{{"conversationId", "c"}, {"seq", 1}});
    ASSERT_TRUE(sync.ok);
    EXPECT_EQ(sync.value["main"], true);

    Answer async = call("answer", json{{"answer", {{"id", "q1"}}}});
    ASSERT_TRUE(async.ok) << async.value.dump();
    EXPECT_EQ(async.value["main"], false);
    EXPECT_EQ(async.value["answer"], (json{{"id", "q1"}}));

    // An asynchronous argument failure is answered from the task.
    EXPECT_EQ(error_of("answer", json::object()), "command answer missing required key answer");
}

// A misspelt name and a name that merely has no handler in this fixture get the same answer, with
// the name repeated exactly, including its trailing space or its emptiness.
TEST_F(Dispatch, UnknownNamesAndNamesWithoutHandlerAreNotFound) {
    for (const std::string name : {"Mark_read", "mark_read ", "", "get_preferences", "create_session"}) {
        EXPECT_EQ(error_of(name, json::object()), "Command " + name + " not found") << "'" << name << "'";
    }
}

TEST_F(Dispatch, FailuresAreAnsweredAndTheLoopGoesOn) {
    EXPECT_EQ(error_of("rename_checkpoint", json::object()), "rename exploded");
    EXPECT_EQ(error_of("list_checkpoints", json::object()), "listing exploded");
    // The one command whose failure is an object keeps it as it is.
    Answer sealed = call("register_sealed_html", json::object());
    EXPECT_FALSE(sealed.ok);
    EXPECT_EQ(sealed.value, (json{{"kind", "too_large"}, {"message", "document too large"}}));
    // A state that was never registered fails the call instead of the process.
    EXPECT_TRUE(error_of("switch_session", json::object()).starts_with("state not managed for field `"));

    // One more good call after four failed ones shows that none of them ended the loop.
    Answer after = call("mark_read", json{{"conversationId", "c"}, {"seq", 2}});
    EXPECT_TRUE(after.ok) << after.value.dump();
}

// Both arguments are valid, so only the window can make the call fail. The handler asks for the
// window before it raises the counter, which therefore stays at 0.
TEST_F(Dispatch, CallForAMissingWindowNamesIt) {
    Answer a = call("mark_read", json{{"conversationId", "c"}, {"seq", 1}}, std::nullopt, "nowin");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "window nowin not found");
    EXPECT_EQ(mark_read_runs, 0);
}

}  // namespace
}  // namespace tolvane
