// Calls and their answers, channels, events to the UI, URL-scheme fetches and dialogs.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/calls.h"
#include "platform/windows.h"
#include "platform_fixture.h"
#include "support/event_recorder.h"
#include "support/loop_thread.h"

namespace {

using platform::Call;
using platform::Json;
using platform::Responder;
using testing_support::LoopThread;

// Bounds the waits below, so a lost answer ends in an exception, not a hung test; a run that gets
// its answer goes on at once.
constexpr auto CALL_WAIT = std::chrono::seconds(30);

// Every answer a responder delivered, for checking there was exactly one.
struct Answers {
    struct Answer {
        bool ok;
        Json value;
    };
    // Guards `all`, since an answer may come from the loop's main thread, a racing thread or the
    // test's own.
    std::mutex m;
    std::condition_variable cv;
    std::vector<Answer> all;

    // The callback holds a bare pointer to this object, so the Answers must outlive every copy of
    // the responder. Even dropping an unanswered responder calls it.
    Responder responder() {
        return Responder([this](bool ok, const Json& value) {
            {
                std::lock_guard<std::mutex> l(m);
                all.push_back({ok, value});
            }
            cv.notify_all();
        });
    }
    // The first answer, waiting for it.
    Answer first() {
        std::unique_lock<std::mutex> l(m);
        // The predicate also covers an answer that came before the wait began, as with a call
        // handled inline, where no later notification would come.
        if (!cv.wait_for(l, CALL_WAIT, [&] { return !all.empty(); })) throw std::runtime_error("no answer");
        // A copy taken under the lock. The entry stays in the list, so a further first() gives the
        // same answer and count() still includes it.
        return all.front();
    }
    std::size_t count() {
        std::lock_guard<std::mutex> l(m);
        return all.size();
    }
};

// Leaves the origin and the channels as Call sets them by default. A test that needs arguments
// replaces the empty object before it delivers the call.
Call make_call(std::string name, std::string window, Responder responder) {
    Call call;
    call.name = std::move(name);
    call.window = std::move(window);
    call.args = Json::object();
    call.responder = std::move(responder);
    return call;
}

class CallsTest : public testing_support::PlatformTest {};

TEST_F(CallsTest, DeliverCallRunsTheHandlerOnTheMainThread) {
    // Atomic because the handler writes it on the loop's thread while the test reads it from its
    // own.
    std::atomic<std::thread::id> handler_thread;
    platform::set_command_handler([&](Call& call) {
        // Stored before the answer goes out, so once first() has returned, the id read below is
        // the one this call set.
        handler_thread = std::this_thread::get_id();
        // Returning false says the handler does not know the name and leaves the answer to the
        // framework.
        if (call.name != "echo") return false;
        call.responder.ok(Json{{"echo", *call.args}, {"window", call.window}});
        return true;
    });
    // Declared after handler_thread, so it is destroyed before the variable its handler writes to.
    LoopThread loop;

    Answers answers;
    auto call = make_call("echo", "main", answers.responder());
    call.args = Json{{"x", 1}};
    platform::deliver_call(std::move(call));  // from the test's thread: posted
    auto answer = answers.first();
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, (Json{{"echo", {{"x", 1}}}, {"window", "main"}}));
    EXPECT_EQ(handler_thread.load(), loop.main_thread_id());

    // Already on the main thread: handled before deliver_call returns.
    Answers inline_answers;
    // Counting inside the posted function is what proves the point: the main thread is busy with
    // this very function, so a call that was merely queued could not have been answered yet and
    // the count would be 0.
    bool answered_inline = loop.post_and_wait([&] {
        platform::deliver_call(make_call("echo", "main", inline_answers.responder()));
        return inline_answers.count() == 1;
    });
    EXPECT_TRUE(answered_inline);
}

TEST_F(CallsTest, TheFrameworkAnswersWhatNoHandlerDoes) {
    struct Case {
        const char* what;
        std::string name;
        std::string window;
        platform::CommandHandler handler;
        std::string expected;
    };
    // Would answer any call with success, so the error expected for window "ghost" shows that the
    // window is checked before the handler gets a say.
    auto answers_everything = [](Call& call) {
        call.responder.ok(nullptr);
        return true;
    };
    // A handler that returns false and no handler at all must give the same text, and an
    // exception's what() becomes the error value unchanged.
    std::vector<Case> cases = {
        {"missing window", "anything", "ghost", answers_everything, "window ghost not found"},
        {"unhandled name", "nope", "main", [](Call&) { return false; }, "Command nope not found"},
        {"no handler", "nope", "main", nullptr, "Command nope not found"},
        {"handler throws", "boom", "main",
         [](Call&) -> bool { throw std::runtime_error("disk full"); }, "disk full"},
    };
    LoopThread loop;
    for (auto& c : cases) {
        platform::set_command_handler(c.handler);
        Answers answers;
        platform::deliver_call(make_call(c.name, c.window, answers.responder()));
        auto answer = answers.first();
        EXPECT_FALSE(answer.ok) << c.what;
        EXPECT_EQ(answer.value, Json(c.expected)) << c.what;
        // An empty task that waits its turn on the main thread: whatever the call still had to do
        // there gets its chance to run first, so a second answer would show in the count below.
        loop.post_and_wait([] {});
        EXPECT_EQ(answers.count(), 1u) << c.what;
    }
}

TEST_F(CallsTest, AResponderAnswersOnceAndTheFirstAnswerWins) {
    Answers answers;
    {
        // The copies share one answered state: whichever is used first settles it for the others,
        // as answered() on both shows further down.
        Responder r = answers.responder();
        Responder copy = r;
        EXPECT_FALSE(copy.answered());
        std::vector<std::thread> racers;
        for (int i = 0; i < 8; ++i)
            racers.emplace_back([r, i] { i % 2 ? r.ok(i) : r.err(Json("e" + std::to_string(i))); });
        // Joining first makes sure one of the eight has answered before "late" is tried. Odd
        // numbers answer ok and even ones err, and any of them may win, so the checks ask for one
        // answer that is not "late", not for a particular value.
        for (auto& t : racers) t.join();
        copy.ok("late");
        EXPECT_TRUE(r.answered());
        EXPECT_TRUE(copy.answered());
    }
    EXPECT_EQ(answers.count(), 1u);  // and dropping the copies answered nothing more
    EXPECT_NE(answers.first().value, Json("late"));
}

TEST_F(CallsTest, AResponderDroppedUnansweredAnswersAnError) {
    {
        Answers answers;
        { Responder forgotten = answers.responder(); }
        // Nobody answered; the end of the last responder's scope did, so a caller is not left
        // waiting for a forgotten command.
        auto answer = answers.first();
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, Json("the command ended without an answer"));
    }

    // Holding this copy keeps the call open after the handler has returned and the call's own
    // responder is gone.
    Responder kept;
    // Returns true for both names, so the framework takes them as handled and sends no "not
    // found". What becomes of the call then hangs on whether a copy of its responder survives.
    platform::set_command_handler([&](Call& call) {
        if (call.name == "keeps") kept = call.responder;  // answered later, elsewhere
        return true;                                     // "forgets" never answers
    });
    LoopThread loop;

    Answers forgets;
    platform::deliver_call(make_call("forgets", "main", forgets.responder()));
    auto answer = forgets.first();
    EXPECT_FALSE(answer.ok);
    // For a delivered call the error names the command, unlike the text for a bare responder
    // above.
    EXPECT_EQ(answer.value, Json("command forgets ended without an answer"));

    Answers keeps;
    platform::deliver_call(make_call("keeps", "main", keeps.responder()));
    // Waits until the handler has run on the main thread. Without it, `kept` could still be empty
    // when it is moved from below, and a count of 0 would prove nothing.
    loop.post_and_wait([] {});
    EXPECT_EQ(keeps.count(), 0u);
    // Moved, not copied, so the test keeps no responder of its own. The answer then comes from a
    // thread that is neither the test's nor the loop's.
    std::thread([r = std::move(kept)] { r.ok("later"); }).join();
    EXPECT_TRUE(keeps.first().ok);
    EXPECT_EQ(keeps.first().value, Json("later"));
    EXPECT_EQ(keeps.count(), 1u);
}

// Stores the channel id beside the message, so a test can check both the addressing and the order.
struct RecordingChannelSink : platform::ChannelSink {
    std::mutex m;
    std::vector<std::pair<std::uint32_t, Json>> messages;
    void channel_message(std::uint32_t channel, const Json& message) override {
        std::lock_guard<std::mutex> l(m);
        messages.emplace_back(channel, message);
    }
};

TEST_F(CallsTest, ChannelReferencesAreParsedStrictly) {
    Call call;
    // Ids fill an unsigned 32-bit integer, and both ends are tried: 0 and 4294967295.
    for (auto [reference, id] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"__CHANNEL__:0", 0}, {"__CHANNEL__:17", 17}, {"__CHANNEL__:4294967295", 4294967295u}}) {
        auto channel = call.channel(reference);
        ASSERT_TRUE(channel) << reference;
        EXPECT_EQ(channel->id(), id);
    }
    // The second value is how the error shows the reference: a string without its quotes, anything
    // else as JSON, so the number 5 becomes 5 and null becomes null. 4294967296 is one past the
    // largest id and must be refused, not wrapped round to 0. Signs, trailing characters and
    // another letter case are refused too.
    std::vector<std::pair<Json, std::string>> invalid = {
        {"__CHANNEL__:", "__CHANNEL__:"},
        {"__CHANNEL__:4294967296", "__CHANNEL__:4294967296"},
        {"__CHANNEL__:-1", "__CHANNEL__:-1"},
        {"__CHANNEL__:+1", "__CHANNEL__:+1"},
        {"__CHANNEL__:1x", "__CHANNEL__:1x"},
        {"__channel__:1", "__channel__:1"},
        {"1", "1"},
        {5, "5"},
        {nullptr, "null"},
        {Json{{"id", 1}}, R"({"id":1})"},
    };
    for (auto& [reference, shown] : invalid) {
        auto channel = call.channel(reference);
        ASSERT_FALSE(channel) << reference;
        EXPECT_EQ(channel.error(), "invalid channel value `" + shown +
                                       "`, expected a string in the `__CHANNEL__:ID` format");
    }
}

TEST_F(CallsTest, AChannelReachesOnlyItsCallerInOrderUntilTheCallerIsGone) {
    auto caller = std::make_shared<RecordingChannelSink>();
    auto other = std::make_shared<RecordingChannelSink>();
    Call call;
    // Neither the call nor its channel keeps the sink alive; `caller` is the one owner, which is
    // what lets the reset below stand for a caller that has gone.
    call.channels = caller;
    auto channel = call.channel("__CHANNEL__:7");
    ASSERT_TRUE(channel);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(channel->send(i));
    EXPECT_EQ(caller->messages, (std::vector<std::pair<std::uint32_t, Json>>{{7, 0}, {7, 1}, {7, 2}}));
    EXPECT_TRUE(other->messages.empty());

    // Drops the last owner while the call and the channel still exist. A send must then report
    // false and not touch the destroyed sink.
    caller.reset();
    EXPECT_FALSE(channel->send("after"));
    // A channel made by default has no sink at all and reports failure in the same way.
    EXPECT_FALSE(platform::Channel().send("unbound"));
}

TEST_F(CallsTest, EmitReachesEverySinkAndEmitToOnlyExistingWindows) {
    // "second" has to be a real window here, since emit_to drops an event for a label that no
    // window has, as "ghost" shows.
    LoopThread loop({LoopThread::window_config("main"), LoopThread::window_config("second")});
    auto a = std::make_shared<testing_support::RecordingEventSink>();
    auto b = std::make_shared<testing_support::RecordingEventSink>();
    platform::add_event_sink(a);
    platform::add_event_sink(b);

    platform::emit("session-event", Json{{"n", 1}});
    platform::emit_to("second", "window-event", Json{{"n", 2}});
    platform::emit_to("ghost", "lost-event", Json{{"n", 3}});
    // Taken out between two emits: `b` must keep the earlier events and miss the later one, while
    // `a` gets both.
    platform::remove_event_sink(b);
    platform::emit("after-removal", nullptr);

    for (auto& sink : {a, b}) {
        auto session = sink->wait_for("session-event");
        ASSERT_TRUE(session);
        // An event for everyone carries no window label; one sent with emit_to carries its target,
        // and still reaches both sinks.
        EXPECT_FALSE(session->window);
        EXPECT_EQ(session->payload, (Json{{"n", 1}}));
        auto to_window = sink->wait_for("window-event");
        ASSERT_TRUE(to_window);
        EXPECT_EQ(to_window->window, std::optional<std::string>("second"));
        EXPECT_TRUE(sink->named("lost-event").empty());
    }
    EXPECT_EQ(a->named("after-removal").size(), 1u);
    EXPECT_TRUE(b->named("after-removal").empty());
    platform::remove_event_sink(a);
}

// Fetches and waits for the first answer.
platform::SchemeResponse fetch_and_wait(const std::string& url) {
    // Shared with the callback, not kept on the stack, because a responder may outlive this
    // function, for example when the wait times out.
    auto got = std::make_shared<std::promise<platform::SchemeResponse>>();
    auto answers = std::make_shared<std::atomic<int>>(0);
    platform::SchemeRequest request;
    request.url = url;
    platform::fetch(request, platform::SchemeResponder([got, answers](platform::SchemeResponse r) {
                        // A promise takes one value and throws on a second, so later answers are
                        // counted and dropped here.
                        if (answers->fetch_add(1) == 0) got->set_value(std::move(r));
                    }));
    // Taking the future after the fetch loses nothing: a value set before this line waits in the
    // promise.
    auto future = got->get_future();
    if (future.wait_for(CALL_WAIT) != std::future_status::ready) throw std::runtime_error("no response");
    return future.get();
}

std::string body_text(const platform::SchemeResponse& r) {
    return std::string(r.body.begin(), r.body.end());
}

TEST_F(CallsTest, SchemeFetchesAreRoutedByScheme) {
    platform::register_scheme("tolvane", [](platform::SchemeRequest request,
                                            platform::SchemeResponder r) {
        std::string path = request.url;
        // An exception from a scheme handler turns into status 500 with its what() as the body.
        if (path.ends_with("/throws")) throw std::runtime_error("asset index broken");
        // Returning without an answer drops the responder, and that too reaches the fetcher as a
        // 500.
        if (path.ends_with("/forgets")) return;
        // Answered later, from another thread; the second answer is ignored.
        std::thread([request, r] {
            // The status is left alone, so the 200 checked below is the default, just as "GET" is
            // the default method of a request.
            platform::SchemeResponse response;
            response.headers["Content-Type"] = "text/html";
            std::string text = request.method + " " + request.url;
            response.body.assign(text.begin(), text.end());
            r.respond(response);
        }).detach();
    });

    auto page = fetch_and_wait("tolvane://localhost/index.html");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(body_text(page), "GET tolvane://localhost/index.html");
    EXPECT_EQ(page.headers["Content-Type"], "text/html");

    // An unregistered scheme, a text with no scheme and an empty scheme all end in the same 404.
    for (const char* url : {"asset://localhost/x.png", "no scheme at all", "://localhost"})
        EXPECT_EQ(fetch_and_wait(url).status, 404) << url;

    auto thrown = fetch_and_wait("tolvane://localhost/throws");
    EXPECT_EQ(thrown.status, 500);
    EXPECT_EQ(body_text(thrown), "asset index broken");
    EXPECT_EQ(fetch_and_wait("tolvane://localhost/forgets").status, 500);

    // Registering a null handler removes the scheme, so a URL served a moment ago now gives 404.
    platform::register_scheme("tolvane", nullptr);
    EXPECT_EQ(fetch_and_wait("tolvane://localhost/index.html").status, 404);
}

TEST_F(CallsTest, ASchemeResponderAnswersOnce) {
    // Declared outside the block so that it outlives the responders, whose end could itself add a
    // status.
    std::vector<int> statuses;
    {
        platform::SchemeResponder r([&](platform::SchemeResponse response) {
            statuses.push_back(response.status);
        });
        auto copy = r;
        r.respond({200, {}, {}});
        copy.respond({418, {}, {}});
    }
    EXPECT_EQ(statuses, std::vector<int>{200});  // and dropping the answered copies added nothing
}

// A dialog host that records questions and may answer at once.
struct TestDialogHost : platform::DialogHost {
    // Guards `asked` alone. Tests set the two switches below before they ask, so those go without
    // a lock.
    std::mutex m;
    std::vector<std::uint64_t> asked;
    bool accepts = true;
    std::optional<Json> answer_at_once;
    // The result tells the platform whether this host takes the question; false has the dialog
    // cancelled unless an answer is already in.
    bool ask(const std::string&, std::uint64_t id, const std::string&, const Json&) override {
        {
            std::lock_guard<std::mutex> l(m);
            asked.push_back(id);
        }
        // Answers from inside ask(), before the platform has seen the return value, and after the
        // lock is released, so nothing is called with the mutex held.
        if (answer_at_once) platform::answer_dialog(id, answer_at_once);
        return accepts;
    }
    // Needs at least one question asked before it: back() on an empty vector is undefined.
    std::uint64_t last() {
        std::lock_guard<std::mutex> l(m);
        return asked.back();
    }
};

// The answers a dialog's `done` received.
struct DialogResults {
    std::mutex m;
    std::vector<std::optional<Json>> all;
    // The callback points back at this object, which must therefore outlive the dialog. An empty
    // optional stands for a cancelled dialog, so it is recorded like any answer.
    std::function<void(std::optional<Json>)> done() {
        return [this](std::optional<Json> answer) {
            std::lock_guard<std::mutex> l(m);
            all.push_back(std::move(answer));
        };
    }
    std::vector<std::optional<Json>> get() {
        std::lock_guard<std::mutex> l(m);
        return all;
    }
};

using Results = std::vector<std::optional<Json>>;

TEST_F(CallsTest, DialogsWithoutAnAnsweringHostAreCancelledAtOnce) {
    DialogResults no_host;
    // With no host set, the callback runs before ask_dialog returns, so the result can be read
    // without waiting.
    platform::ask_dialog("main", "confirm", Json::object(), no_host.done());
    EXPECT_EQ(no_host.get(), Results{std::nullopt});

    auto host = std::make_shared<TestDialogHost>();
    host->accepts = false;
    platform::set_dialog_host(host);
    DialogResults refused;
    platform::ask_dialog("main", "confirm", Json::object(), refused.done());
    EXPECT_EQ(refused.get(), Results{std::nullopt});
    platform::answer_dialog(host->last(), Json(true));  // too late: ignored
    EXPECT_EQ(refused.get(), Results{std::nullopt});

    // A host that answered before saying it could not is taken at its answer.
    host->answer_at_once = Json("picked");
    // The host still refuses, since `accepts` stays false, but its answer comes first: the result
    // is the single entry "picked", with no cancellation after it.
    DialogResults raced;
    platform::ask_dialog("main", "pick_file", Json::object(), raced.done());
    EXPECT_EQ(raced.get(), Results{Json("picked")});
}

TEST_F(CallsTest, DialogsAreAnsweredOnceOrCancelledPerWindow) {
    auto host = std::make_shared<TestDialogHost>();
    platform::set_dialog_host(host);

    DialogResults answered;
    platform::ask_dialog("main", "ask", Json{{"message", "Sure?"}}, answered.done());
    auto id = host->last();
    EXPECT_TRUE(answered.get().empty());
    // Answers may come from any thread. Joining fixes the order, so true is surely the first
    // answer and the false that follows must be ignored.
    std::thread([id] { platform::answer_dialog(id, Json(true)); }).join();
    platform::answer_dialog(id, Json(false));
    platform::answer_dialog(id + 1000, Json(false));  // unknown: ignored
    EXPECT_EQ(answered.get(), Results{Json(true)});

    DialogResults main_dialog, other_dialog;
    platform::ask_dialog("main", "pick_folder", Json::object(), main_dialog.done());
    platform::ask_dialog("other", "pick_folder", Json::object(), other_dialog.done());
    // The host's latest question is the one for "other", because it was asked second.
    auto other_id = host->last();
    platform::cancel_dialogs("main");
    EXPECT_EQ(main_dialog.get(), Results{std::nullopt});
    EXPECT_TRUE(other_dialog.get().empty());
    // Shows that cancelling the dialogs of "main" left this one open and still answerable, not
    // merely without a result.
    platform::answer_dialog(other_id, Json("/home/me/project"));
    EXPECT_EQ(other_dialog.get(), Results{Json("/home/me/project")});
}

TEST_F(CallsTest, DestroyingAWindowOrEndingTheLoopCancelsItsDialogs) {
    auto host = std::make_shared<TestDialogHost>();
    platform::set_dialog_host(host);
    // Outside the block on purpose: ending the loop calls on_main's callback, so the results must
    // outlive the loop.
    DialogResults on_other, on_main;
    {
        LoopThread loop({LoopThread::window_config("main"), LoopThread::window_config("other")});
        platform::ask_dialog("other", "message", Json::object(), on_other.done());
        platform::ask_dialog("main", "message", Json::object(), on_main.done());
        platform::destroy("other");
        // Lets the main thread work through the destruction before the results are read.
        loop.post_and_wait([] {});
        EXPECT_EQ(on_other.get(), Results{std::nullopt});
        EXPECT_TRUE(on_main.get().empty());
    }
    // Nobody answered or destroyed "main"; the loop's end at the close of the block cancelled its
    // dialog.
    EXPECT_EQ(on_main.get(), Results{std::nullopt});
}

}  // namespace
