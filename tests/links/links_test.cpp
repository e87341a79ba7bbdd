// Deep links on the headless platform's loop: how a link's text is written out, which links are
// accepted, the window a link goes to, the waiting queues, the listener `start` adds, and passing a
// session's link on to another window or to the folder that saved the session (real workspace
// records of a real account folder).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "links/links.h"
#include "platform/calls.h"
#include "platform/open_urls.h"
#include "platform/volumes.h"
#include "platform/windows.h"
#include "project_records/saved_session.h"
#include "support/event_recorder.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"
#include "workspace_list/workspace_list.h"
#include "workspaces/record.h"
#include "workspaces/workspaces.h"

namespace {
namespace links_test {

namespace fs = std::filesystem;
using testing_support::HookOverride;
using testing_support::LoopThread;
using Strings = std::vector<std::string>;

// The log lines are compared whole, so a change of wording in the code has to be repeated here.
constexpr const char* IGNORED = "[links] ignored a URL that is not a Tolvane link";
constexpr const char* DROPPED = "[links] dropped a link: the window holds 8 already";

// ---- The link text ----

TEST(LinkText, TheParserWritesEachLinkOutAsThisTableSays) {
    // One row gives a text and what the parser must write for it: the folded scheme by itself and
    // the full link.
    struct TextCase {
        const char* name;
        std::string given;
        std::optional<links::Url> written;  // none: the link does not parse
    };
    // Escapes are normalised, not simply decoded: "%41" is the letter A and is written so, while
    // "%2f" stays escaped as "%2F", because a plain slash would split the path anew. In
    // "open/%2F/../x" the ".." removes the segment "%2F", which leaves "open/x". The text with the
    // NUL is built with its length, 18 + 1 + 5 = 24 bytes, since a plain literal would end at the
    // NUL.
    const TextCase cases[] = {
        {"plain", "tolvane-app://open?x=1", links::Url{"tolvane-app", "tolvane-app://open?x=1"}},
        {"upper-case scheme is folded, the rest kept", "TOLVANE-APP://Open/Path",
         links::Url{"tolvane-app", "tolvane-app://Open/Path"}},
        {"development scheme in mixed case", "Tolvane-App-Dev://X",
         links::Url{"tolvane-app-dev", "tolvane-app-dev://X"}},
        {"an escaped letter is written plainly, other escapes stay", "tolvane-app://h/A%41b?q=%2F#Frag%20x",
         links::Url{"tolvane-app", "tolvane-app://h/AAb?q=%2F#Frag%20x"}},
        {"an escaped slash is not decoded, its hex is upper-cased", "tolvane-app://h/a%2fb",
         links::Url{"tolvane-app", "tolvane-app://h/a%2Fb"}},
        {"query and fragments are kept as written", "tolvane-app://x?a=1&b=%C3%A9#a#b",
         links::Url{"tolvane-app", "tolvane-app://x?a=1&b=%C3%A9#a#b"}},
        {"a host with a port keeps its case", "tolvane-app://Host.Example:8080/p?Q=1",
         links::Url{"tolvane-app", "tolvane-app://Host.Example:8080/p?Q=1"}},
        {"an empty port is dropped", "tolvane-app://h:/p", links::Url{"tolvane-app", "tolvane-app://h/p"}},
        {"raw UTF-8 is escaped", "tolvane-app://h/\xC3\xA9", links::Url{"tolvane-app", "tolvane-app://h/%C3%A9"}},
        {"a space is escaped", "tolvane-app:x y", links::Url{"tolvane-app", "tolvane-app:x%20y"}},
        {"dot segments are resolved", "tolvane-app://open/%2F/../x", links::Url{"tolvane-app", "tolvane-app://open/x"}},
        {"a bare scheme", "tolvane-app:", links::Url{"tolvane-app", "tolvane-app:"}},
        {"a web address parses too", "HTTPS://Example.com/a", links::Url{"https", "https://Example.com/a"}},
        {"a broken escape", "tolvane-app://h/p?q=a%zz", std::nullopt},
        {"a port out of range", "tolvane-app://h:99999/", std::nullopt},
        {"no scheme", "open?x=1", std::nullopt},
        {"empty", "", std::nullopt},
        {"a NUL byte inside, which would end the text early", std::string("tolvane-app://open\0/evil", 24),
         std::nullopt},
        // Found by the fuzz target: written out, it would name "evil.com" as its host.
        {"no host and a path that begins with \"//\" once resolved", "tolvane-app:/.//evil.com/p", std::nullopt},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = links::parse_url(c.given);
        // Stops the test when success and expectation differ, so the branches below may read the
        // link or the error.
        ASSERT_EQ(got.ok(), c.written.has_value()) << (got ? got->text : got.error());
        if (got)
            EXPECT_EQ(*got, *c.written);
        else
            EXPECT_FALSE(got.error().empty());
    }
    EXPECT_EQ(links::parse_url(std::string("tolvane-app://open\0/evil", 24)).error(), "the URL holds a NUL byte");
    // A ".." at the root has nothing to remove and disappears, so the path would come out as
    // "//evil.com", which reads as a host.
    EXPECT_EQ(links::parse_url("TOLVANE-APP:/..//evil.com").error(),
              "the URL has no host but its path begins with \"//\"");
}

TEST(LinkText, OnlyTheTwoSchemesUpTo2048BytesAreAccepted) {
    // The scheme with "://" is 14 bytes long, so the filler brings the text to exactly 2048; the
    // development scheme takes 18.
    const std::string at_limit = "tolvane-app://" + std::string(2048 - 14, 'a');
    const std::string dev_at_limit = "tolvane-app-dev://" + std::string(2048 - 18, 'd');
    // An escaped letter is written plainly: 2050 bytes given are 2048 bytes written.
    const std::string shrinks_to_limit = "tolvane-app://%41" + std::string(2048 - 15, 'a');
    struct AcceptCase {
        const char* name;
        std::string given;
        bool accepted;
    };
    const AcceptCase cases[] = {
        {"2048 bytes", at_limit, true},
        {"2049 bytes", at_limit + "b", false},
        {"development scheme at 2048 bytes", dev_at_limit, true},
        {"development scheme at 2049 bytes", dev_at_limit + "b", false},
        {"the written text counts", shrinks_to_limit, true},
        {"upper-case scheme", "TOLVANE-APP://x", true},
        {"a web address", "https://example.com/", false},
        {"a longer scheme", "tolvane-appx://x", false},
        {"a shorter scheme", "tolvane://x", false},
        {"another app's development scheme", "tolvane-app-devx://x", false},
    };
    for (const AcceptCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto url = links::parse_url(c.given);
        // All these texts must parse, even the refused ones, so a refusal below comes from the
        // scheme or length check and not from the parser.
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(links::is_tolvane_link(*url), c.accepted) << url->text.size();
    }
}

// ---- Choosing the window ----

TEST(PickWindow, AFolderBeatsFocusWhichBeatsMainWhichBeatsTheSmallestLabel) {
    using C = links::Candidate;
    // A candidate is written as its label, whether it has the focus, and whether it has a folder.
    struct PickCase {
        const char* name;
        std::vector<C> candidates;
        std::optional<std::string> picked;
    };
    // The rules apply in turn, each to the windows the one before left over. With "main" focused
    // but without a folder and "window-b" with one, the folder rule leaves "window-b" alone and
    // focus is not asked. In the last row "W" (0x57) sorts before "w" (0x77).
    const PickCase cases[] = {
        {"no candidate", {}, std::nullopt},
        {"two with folders, neither focused: main", {{"window-a", false, true}, {"main", false, true}}, "main"},
        {"main focused without a folder loses to a window with one",
         {{"main", true, false}, {"window-b", false, true}},
         "window-b"},
        {"the focused window with a folder beats main", {{"main", false, true}, {"window-z", true, true}}, "window-z"},
        {"without folders the focused one", {{"main", false, false}, {"window-c", true, false}}, "window-c"},
        {"nothing else tells: the smallest label",
         {{"window-c", false, false}, {"window-a", false, false}, {"window-b", false, false}},
         "window-a"},
        {"labels compare byte by byte", {{"window-b", false, true}, {"Window-z", false, true}}, "Window-z"},
    };
    for (const PickCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(links::pick_window(c.candidates), c.picked);
        // The same windows in reverse must give the same answer, so the choice cannot rest on the
        // order in which they are listed.
        std::vector<C> reversed(c.candidates.rbegin(), c.candidates.rend());
        EXPECT_EQ(links::pick_window(reversed), c.picked) << "the order of the windows changed the choice";
    }
}

// ---- The queues ----

TEST(WaitingQueue, KeepsTheFirstEightInArrivalOrderAndATakeEmptiesIt) {
    links::WaitingLinks waiting;
    Strings kept;
    // The ninth push is refused and the first eight stay; the queue does not make room by dropping
    // its oldest link.
    for (int i = 1; i <= 9; ++i) {
        const std::string link = "tolvane-app://l" + std::to_string(i);
        const bool pushed = waiting.push("w", link);
        EXPECT_EQ(pushed, i <= 8) << link;
        if (i <= 8) kept.push_back(link);
    }
    // The limit applies to one label at a time, so another window can still take links while "w"
    // is full.
    EXPECT_TRUE(waiting.push("other", "tolvane-app://o")) << "one window's full queue held up another's";
    EXPECT_EQ(waiting.take("w"), kept);
    EXPECT_EQ(waiting.take("w"), Strings{});
    // A label that never had a link gives an empty list, not a failure.
    EXPECT_EQ(waiting.take("never"), Strings{});
    // A take frees all the places, so the queue accepts links again.
    EXPECT_TRUE(waiting.push("w", "tolvane-app://again"));
    EXPECT_EQ(waiting.take("w"), Strings{"tolvane-app://again"});
}

// ---- On the loop ----

platform::WindowConfig window_named(std::string label, bool focused) {
    // Takes the loop thread's usual configuration and sets the focus, which several tests need to
    // place on a particular window.
    auto config = LoopThread::window_config(std::move(label));
    config.focused = focused;
    return config;
}

// A temporary home with the current account "acct1", the application state registered, an event
// recorder, the log, and the platform loop with the windows a test asks for.
class LinksOnLoop : public testing::Test {
protected:
    // The managed registry is shared by the whole process, so it is cleared before this test's
    // state goes in; `app()` and the commands read the state from there. The members, among them
    // the temporary home, are already built when this body runs.
    LinksOnLoop() {
        tolvane::managed::clear();
        tolvane::managed::manage(std::make_shared<tolvane::AppState>());
        platform::add_event_sink(events);
        links::register_commands(commands);
    }
    // The loop goes first, so its jobs no longer run when the event sink, the current account and
    // the application state they may use are taken away. The launch URLs and the account are
    // process-wide and are reset for the next test.
    ~LinksOnLoop() override {
        loop_.reset();
        platform::remove_event_sink(events);
        platform::set_launch_urls({});
        accounts::set_current(std::nullopt);
        tolvane::managed::clear();
    }
    // The account is set here and not in the constructor because a fatal assertion needs a
    // function it can return from.
    void SetUp() override { ASSERT_TRUE(accounts::set_current(std::string("acct1"))); }

    // Starts the loop with platform windows; `registered` of them also get a WindowState (with
    // their folder, when given).
    void start(std::vector<platform::WindowConfig> windows) {
        // The windows exist on the platform from here on; the application learns of a window only
        // through `add_record`.
        loop_ = std::make_unique<LoopThread>(std::move(windows));
        ASSERT_TRUE(loop_->ready());
    }
    // Adds just the application's record of a window. Tests use it apart from `start` to get a
    // record without a platform window, or a window without a record.
    void add_record(const std::string& label, std::optional<std::string> folder, Strings sessions = {}) {
        tolvane::WindowState state;
        if (folder) state.workspace_folder = *folder;
        for (const auto& id : sessions) {
            tolvane::Session session;
            session.id = id;
            state.sessions.push_back(session);
        }
        // The map is changed inside `with`, and assigning by label replaces a record that is
        // already there.
        app().windows.with([&](auto& windows) { windows[label] = std::move(state); });
    }
    tolvane::AppState& app() { return tolvane::managed::get<tolvane::AppState>(); }
    template <class F>
    auto on_main(F fn) {
        // Runs the function on the main thread, waits for it and passes its result back, so a test
        // can read the effects on the next line.
        return loop_->post_and_wait(std::move(fn));
    }
    // Runs everything queued on the main thread so far.
    void settle() {
        // The empty job queues behind those already waiting, so they have run by the time it is
        // answered.
        on_main([] {});
    }
    // Gives the label once per arrival event sent to that window. The event must carry no payload:
    // it tells the page that links wait, and the page fetches them with `take_waiting_links`.
    Strings arrivals(const std::string& label) const {
        Strings got;
        for (const auto& e : events->named(std::string(links::LINK_ARRIVED))) {
            EXPECT_TRUE(e.payload.is_null()) << e.payload.dump();
            if (e.window == label) got.push_back(label);
        }
        return got;
    }
    // Counts arrivals in all windows, so a test can show that no other window was told.
    std::size_t arrivals_anywhere() const { return events->named(std::string(links::LINK_ARRIVED)).size(); }
    // The command `take_waiting_links` as window `label`'s page calls it.
    nlohmann::json take_waiting_links(const std::string& label) { return call_as(label, "take_waiting_links", {}); }
    // Sends the command through the same dispatch as a page's call, with `label` as the calling
    // window, and turns the answer given to the responder into a return value.
    nlohmann::json call_as(const std::string& label, const std::string& name, nlohmann::json args) {
        // The responder may be called later and from another thread, so the result comes through a
        // promise. It is shared because a promise cannot be copied and the callback needs its own
        // hold on it.
        auto answer = std::make_shared<std::promise<std::pair<bool, nlohmann::json>>>();
        auto got = answer->get_future();
        platform::Call call;
        call.name = name;
        call.args = std::move(args);
        call.window = label;
        call.responder = platform::Responder(
            [answer](bool ok, const nlohmann::json& value) { answer->set_value({ok, value}); });
        EXPECT_TRUE(tolvane::dispatch_command(commands, call)) << name;
        EXPECT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
        auto [ok, value] = got.get();
        // A command that answers with a failure fails the test here and shows its value, so
        // callers look at results alone.
        EXPECT_TRUE(ok) << value.dump();
        return value;
    }
    // Counts messages equal to the whole text; a line that merely contains it does not count.
    int count(const std::string& message) const {
        const auto messages = log.messages();
        return static_cast<int>(std::count(messages.begin(), messages.end(), message));
    }
    bool any_links_line() const {
        const auto messages = log.messages();
        return std::any_of(messages.begin(), messages.end(),
                           [](const std::string& m) { return m.starts_with("[links]"); });
    }
    // A window the platform does not know counts as not focused.
    bool focused(const std::string& label) const { return platform::is_focused(label).value_or(false); }

    // Declared first, so it is built before the other members and destroyed after them.
    testing_support::TempHome home;
    std::shared_ptr<testing_support::RecordingEventSink> events =
        std::make_shared<testing_support::RecordingEventSink>();
    testing_support::LogCapture log;
    tolvane::Commands commands;

private:
    // Empty until `start` is called, because the loop is created with the windows a test chooses.
    std::unique_ptr<LoopThread> loop_;
};

TEST_F(LinksOnLoop, AReceivedLinkGoesToTheWindowWithAFolderWhichComesForwardAndIsTold) {
    // "main" has the focus but no folder, "window-b" has a window and a folder, and "window-gone"
    // has no record. Together with "window-a" below, one property is lacking in all but
    // "window-b".
    start({window_named("main", true), window_named("window-b", false), window_named("window-gone", false)});
    add_record("main", std::nullopt);
    add_record("window-b", "/srv/b");
    // Registered, with a folder and the smallest key, but the platform no longer has it.
    add_record("window-a", "/srv/a");

    // The link is parsed first, so what waits in the queue is its written form: the scheme in
    // lower case and "%41" as "A".
    on_main([&] { links::receive(app(), links::parse_url("TOLVANE-APP://open?x=%41").value()); });

    EXPECT_TRUE(focused("window-b"));
    EXPECT_FALSE(focused("main"));
    EXPECT_EQ(arrivals("window-b"), Strings{"window-b"});
    EXPECT_EQ(arrivals_anywhere(), 1u);
    EXPECT_EQ(take_waiting_links("window-b"), nlohmann::json::parse(R"(["tolvane-app://open?x=A"])"));
    // Taking a link removes it, so a page that asks twice does not handle it twice.
    EXPECT_EQ(take_waiting_links("window-b"), nlohmann::json::array());
    EXPECT_EQ(take_waiting_links("window-a"), nlohmann::json::array());
    EXPECT_EQ(count(IGNORED), 0);
}

TEST_F(LinksOnLoop, ALinkThatIsNotATolvaneLinkIsIgnoredWithOneWarning) {
    start({window_named("main", true)});
    add_record("main", "/srv/main");
    const std::string at_limit = "tolvane-app://" + std::string(2048 - 14, 'a');
    // One text for each reason to be refused: another scheme, 2049 bytes, and a scheme that is
    // only the beginning of the accepted one.
    for (const std::string& text : {std::string("https://example.com/"), at_limit + "b", std::string("tolvane:x")}) {
        SCOPED_TRACE(text.substr(0, 30));
        // A capture of its own for each link, so the comparison shows exactly one line per
        // refusal.
        testing_support::LogCapture one;
        on_main([&] { links::receive(app(), links::parse_url(text).value()); });
        EXPECT_EQ(one.messages(), Strings{IGNORED});
        EXPECT_EQ(one.lines().at(0).level, logging::Level::warn);
    }
    EXPECT_EQ(arrivals_anywhere(), 0u);
    EXPECT_EQ(take_waiting_links("main"), nlohmann::json::array());

    // At the limit itself the link is taken, which also shows that the refusals above left the
    // window able to receive.
    on_main([&] { links::receive(app(), links::parse_url(at_limit).value()); });
    EXPECT_EQ(take_waiting_links("main"), nlohmann::json::array({at_limit}));
}

TEST_F(LinksOnLoop, WithNoWorkspaceWindowAnEmptyOneIsOpenedAndTakesTheLink) {
    // Only a window the window map does not know (as the settings window).
    start({window_named("settings", true)});

    on_main([&] { links::receive(app(), links::parse_url("tolvane-app-dev://x").value()); });

    // The labels are copied out while the map is held, so the checks afterwards need no access to
    // it.
    const auto labels = app().windows.with([](const auto& w) {
        Strings got;
        for (const auto& [label, state] : w) got.push_back(label);
        return got;
    });
    // The settings window has no record and must not be chosen; the new window gets the label
    // "main" and is the only one in the map.
    ASSERT_EQ(labels, Strings{"main"}) << "no empty workspace window was opened";
    EXPECT_TRUE(platform::window_exists("main"));
    EXPECT_EQ(arrivals("main"), Strings{"main"});
    EXPECT_EQ(take_waiting_links("main"), nlohmann::json::array({"tolvane-app-dev://x"}));
    EXPECT_EQ(count("[links] no workspace window can take the link"), 0);
}

TEST_F(LinksOnLoop, TheNinthLinkIsDroppedWithItsWarningButTheWindowStillComesForwardAndIsTold) {
    start({window_named("main", true), window_named("window-b", false)});
    add_record("main", "/srv/main");
    add_record("window-b", "/srv/b");
    Strings sent;
    for (int i = 1; i <= 9; ++i) sent.push_back("tolvane-app://n/" + std::to_string(i));

    // `deliver` is given its window, so no choice takes place even though "main" has a folder and
    // the focus.
    for (int i = 0; i < 8; ++i) on_main([&] { links::deliver(app(), "window-b", sent[i]); });
    EXPECT_EQ(count(DROPPED), 0);
    // The earlier links already brought "window-b" forward. The focus is moved away so that the
    // ninth has to bring it back, or the check below would prove nothing.
    on_main([&] { (void)platform::focus("main"); });
    on_main([&] { links::deliver(app(), "window-b", sent[8]); });

    EXPECT_EQ(count(DROPPED), 1);
    EXPECT_TRUE(focused("window-b")) << "the window did not come forward for the dropped link";
    // Nine events stand against eight kept links: an event asks the page to look and does not
    // promise a new link.
    EXPECT_EQ(arrivals("window-b").size(), 9u);
    EXPECT_EQ(take_waiting_links("window-b"), nlohmann::json(Strings(sent.begin(), sent.begin() + 8)));
    EXPECT_EQ(take_waiting_links("window-b"), nlohmann::json::array());
}

TEST_F(LinksOnLoop, ALinkForAWindowThePlatformDoesNotHaveWaitsUntilForgotten) {
    start({window_named("main", true)});
    // The link is queued under its label although no such window exists yet, so a page that opens
    // later can still take it.
    on_main([&] { links::deliver(app(), "window-later", "tolvane-app://w"); });
    // Nothing to bring forward and nobody to tell, and no warning for either.
    EXPECT_TRUE(focused("main"));
    EXPECT_EQ(arrivals_anywhere(), 0u);
    EXPECT_FALSE(any_links_line()) << testing::PrintToString(log.messages());
    // Forgetting empties the label's queue but does not block the label: the next link is accepted
    // and is the only one found.
    links::forget_window("window-later");
    on_main([&] { links::deliver(app(), "window-later", "tolvane-app://again"); });
    EXPECT_EQ(take_waiting_links("window-later"), nlohmann::json::array({"tolvane-app://again"}))
        << "a forgotten window's links came back";
}

TEST_F(LinksOnLoop, StartTakesTheLaunchLinksInOrderThenEveryLaterListInItsOrder) {
    start({window_named("main", true)});
    add_record("main", "/srv/main");
    // The launch links have to be in place before `start`, which reads them. The second has a
    // broken escape.
    platform::set_launch_urls({"tolvane-app://first", "tolvane-app://h/%zz", "tolvane-app-dev://second"});

    on_main([] { links::start(); });
    // The parser's own words follow; they may be translated.
    const auto messages = log.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) {
                                // The prefix is 54 characters long, so a size above 55 means that
                                // at least two characters of the reason follow it.
                                return m.starts_with("[links] could not read the link that started the app: ") &&
                                       m.size() > 55;
                            }),
              1)
        << testing::PrintToString(messages);
    // The broken launch link costs one warning and is left out, while its neighbours arrive in
    // order.
    EXPECT_EQ(take_waiting_links("main"), nlohmann::json::array({"tolvane-app://first", "tolvane-app-dev://second"}));

    platform::deliver_open_urls({"tolvane-app://a", "tolvane-app://b"});
    // A list holding a URL that does not parse is no list of URLs: nothing of it, and no line.
    const auto lines_before = log.messages().size();
    // Unlike the launch links, a later list is taken or dropped as a whole, so the good link
    // beside the broken one is lost too.
    platform::deliver_open_urls({"tolvane-app://c", "tolvane-app://h/%zz"});
    platform::deliver_open_urls({"tolvane-app://d"});
    // The lists are handled by jobs on the main thread; without waiting for them the take could
    // come too early.
    settle();
    EXPECT_EQ(take_waiting_links("main"),
              nlohmann::json::array({"tolvane-app://a", "tolvane-app://b", "tolvane-app://d"}));
    const auto after = log.messages();
    for (std::size_t i = lines_before; i < after.size(); ++i)
        EXPECT_EQ(after[i].find("tolvane-app://c"), std::string::npos) << after[i];
}

TEST_F(LinksOnLoop, TheListenerIsTheMainThreadsWork) {
    start({window_named("main", true)});
    add_record("main", "/srv/main");
    on_main([] { links::start(); });
    // Delivered from this (non-main) thread: nothing is queued until the main thread runs the job.
    std::promise<void> release;
    // The future is shared through a pointer so that the posted job can be copied and keeps it
    // alive by itself.
    auto hold = std::make_shared<std::shared_future<void>>(release.get_future().share());
    // This job occupies the main thread until `release` is set, so the listener's work has to
    // queue behind it.
    platform::post([hold] { hold->wait(); });
    platform::deliver_open_urls({"tolvane-app://held"});
    // The command is answered while the main thread is held, so the empty list shows that the
    // delivering thread queued nothing itself.
    EXPECT_EQ(take_waiting_links("main"), nlohmann::json::array());
    // The release must come before `settle`, which would otherwise wait for a main thread that
    // never gets free.
    release.set_value();
    settle();
    EXPECT_EQ(take_waiting_links("main"), nlohmann::json::array({"tolvane-app://held"}));
}

// ---- Passing a session's link on ----

project_records::PersistedSession saved_session(const std::string& id, const fs::path& worktree) {
    // The id also serves as name and branch, since these tests tell sessions apart by id alone.
    project_records::PersistedSession session;
    session.id = id;
    session.name = id;
    session.branch = id;
    session.worktree_path = worktree.string();
    return session;
}

// Adds saved sessions to the fixture: `save_sessions` writes real records and appends the folder
// to `listed`, which the hook returns in place of the stored workspace list. The order of the
// calls is therefore the order of the list. Records depend on the current account, so they can be
// written once SetUp has run.
class PassLink : public LinksOnLoop {
protected:
    // Saves the sessions in the folder's `workspace.json` and lists the folder in the workspace list.
    void save_sessions(const fs::path& folder, const Strings& ids) {
        std::vector<project_records::PersistedSession> sessions;
        for (const auto& id : ids) {
            // The worktree of each session is really created on disk before the record names it.
            fs::create_directories(worktrees.path() / id);
            sessions.push_back(saved_session(id, worktrees.path() / id));
        }
        ASSERT_TRUE(workspaces::update(folder.string(), [&](workspaces::WorkspaceFile& file) {
            file.state.sessions = sessions;
        }));
        listed.push_back(workspace_list::Entry{folder.filename().string(), folder, 0});
    }
    // Calls the command as the given window; its answer is whether the link was passed on.
    bool pass(const std::string& calling, const std::string& session, const std::string& link) {
        return call_as(calling, "pass_link_to_session", {{"sessionId", session}, {"link", link}}).get<bool>();
    }

    testing_support::TempDir folders, worktrees;
    std::vector<workspace_list::Entry> listed;
    // The hook reads `listed` at each call, so folders added later in a test count as well. It is
    // declared after the list and thus undone before the list is destroyed.
    HookOverride<std::vector<workspace_list::Entry>()> list_{workspace_list::load, [this] { return listed; }};
};

TEST_F(PassLink, ASessionHeldByAnotherWindowGetsTheLinkAsSent) {
    // "s-2" is held by two windows, neither of them the caller, so the test shows which one is
    // preferred.
    start({window_named("main", true), window_named("window-b", false), window_named("window-c", false)});
    add_record("main", "/srv/main", {"s-main"});
    add_record("window-b", "/srv/b", {"s-1", "s-2"});
    add_record("window-c", "/srv/c", {"s-2"});
    // Upper case and an escaped letter would both change if the parser's written form were queued,
    // as `receive` does.
    const std::string link = "TOLVANE-APP://session/s-2?x=%41";

    EXPECT_TRUE(pass("main", "s-2", link));

    // Sent exactly as the page wrote it, to the first window (label order) that holds the session.
    EXPECT_EQ(take_waiting_links("window-b"), nlohmann::json::array({link}));
    EXPECT_EQ(take_waiting_links("window-c"), nlohmann::json::array());
    EXPECT_TRUE(focused("window-b"));
    EXPECT_EQ(arrivals("window-b"), Strings{"window-b"});
}

TEST_F(PassLink, FalseForALinkThatIsNotAcceptedAndForASessionNobodyHolds) {
    start({window_named("main", true), window_named("window-b", false)});
    add_record("main", "/srv/main", {"s-own"});
    add_record("window-b", "/srv/b", {"s-1"});
    const std::string at_limit = "tolvane-app://" + std::string(2048 - 14, 'a');
    struct FalseCase {
        const char* name;
        std::string session;
        std::string link;
    };
    // The first four links are refused whoever holds the session, here "window-b"; the last two
    // are good links without another window to go to.
    const FalseCase cases[] = {
        {"a web address", "s-1", "https://example.com/s-1"},
        {"no URL at all", "s-1", "session s-1"},
        {"a broken escape", "s-1", "tolvane-app://h/%zz"},
        {"2049 bytes", "s-1", at_limit + "b"},
        {"a session nobody holds", "s-none", "tolvane-app://s"},
        {"the calling window's own session", "s-own", "tolvane-app://s"},
    };
    for (const FalseCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(pass("main", c.session, c.link));
    }
    // Lets work that a wrong answer might have queued run first, so the checks below cannot pass
    // merely because they came early.
    settle();
    EXPECT_EQ(arrivals_anywhere(), 0u);
    EXPECT_EQ(take_waiting_links("window-b"), nlohmann::json::array());
    EXPECT_FALSE(any_links_line()) << testing::PrintToString(log.messages());
}

TEST_F(PassLink, ASessionSavedInAFolderNoWindowShowsOpensItsWindowAfterTheAnswer) {
    start({window_named("main", true)});
    add_record("main", "/srv/main");
    const fs::path saved = folders.path() / "saved";
    fs::create_directories(saved);
    // This folder comes first in the list but did not save "s-9", so the search has to go on past
    // it.
    save_sessions(folders.path() / "other", {"s-other"});
    save_sessions(saved, {"s-9"});

    EXPECT_TRUE(pass("main", "s-9", "tolvane-app://session/s-9"));
    // The answer does not wait for the window; it is opened by work on the main thread, which has
    // to finish before the map is searched.
    settle();

    // A window's record holds the canonical spelling of its folder, so the path is brought into
    // that form before comparing.
    const std::string canonical = workspaces::opened_as(saved.string());
    const auto label = app().windows.with([&](const auto& windows) -> std::optional<std::string> {
        for (const auto& [l, state] : windows)
            if (state.workspace_folder && state.workspace_folder->string() == canonical) return l;
        return std::nullopt;
    });
    ASSERT_TRUE(label.has_value()) << "no window was opened on the folder";
    // The new window must come forward, be told once and hold the link, just like a window that
    // was already open.
    EXPECT_TRUE(focused(*label));
    EXPECT_EQ(arrivals(*label), Strings{*label});
    EXPECT_EQ(take_waiting_links(*label), nlohmann::json::array({"tolvane-app://session/s-9"}));
}

TEST_F(PassLink, FalseForTheCallersOwnFolderAndForAFolderOnADriveThatIsNotConnected) {
    const fs::path own = folders.path() / "own";
    fs::create_directories(own);
    const fs::path volumes = folders.path() / "volumes";
    fs::create_directories(volumes);
    // The temporary "volumes" folder takes the place of the real volume roots, so a path below
    // "volumes/Disk" counts as lying on a drive. The test never creates "Disk", which makes that
    // drive one that is not connected.
    HookOverride<std::vector<fs::path>()> roots(platform::volume_roots, [&] { return std::vector<fs::path>{volumes}; });
    start({window_named("main", true)});
    // The window shows the canonical spelling; the list names the folder through a link to it.
    const fs::path own_link = folders.path() / "own-link";
    fs::create_directory_symlink(own, own_link);
    // The window and the list now name one folder in two spellings, so comparing the texts as they
    // stand would miss that the caller already shows it.
    add_record("main", workspaces::opened_as(own.string()));
    save_sessions(own_link, {"s-own"});
    save_sessions(volumes / "Disk" / "work", {"s-away"});

    EXPECT_FALSE(pass("main", "s-own", "tolvane-app://s"));
    EXPECT_FALSE(pass("main", "s-away", "tolvane-app://s"));
    settle();
    // The map still has just the caller's record, so neither request opened a window.
    EXPECT_EQ(app().windows.with([](const auto& w) { return w.size(); }), 1u) << "a window was opened";
    EXPECT_EQ(arrivals_anywhere(), 0u);
}

TEST_F(PassLink, TheFirstListedFolderThatSavedTheSessionDecidesAndRetiredSessionsAreLeftOut) {
    start({window_named("main", true)});
    add_record("main", std::nullopt);
    const fs::path first = folders.path() / "first", second = folders.path() / "second";
    // "s-b" is saved in both folders and is to appear under both, while the retired id disappears
    // from the first.
    save_sessions(first, {"s-a", "s-retired", "s-b"});
    save_sessions(second, {"s-b", "s-c"});
    // Listed, but without a record: left out.
    listed.push_back(workspace_list::Entry{"none", folders.path() / "no-record", 0});
    // The session stays in its saved record; being in this set is enough to hide it from the
    // lookup.
    app().retired_sessions.with([](auto& ids) { ids.insert("s-retired"); });

    // The pairs follow the order of the list, and the listed folder without a record gives no
    // entry, not an empty one.
    const links::SessionOwners expected = {{first.string(), {"s-a", "s-b"}}, {second.string(), {"s-b", "s-c"}}};
    EXPECT_EQ(links::sessions_by_saved_folder(app()), expected);
    // No window holds the session, and its saved copy does not count because it is retired, so
    // there is nowhere to pass the link.
    EXPECT_FALSE(pass("main", "s-retired", "tolvane-app://s"));

    add_record("window-x", "/srv/x", {"s-x1", "s-x2"});
    // Here a window without sessions does keep its entry, with an empty list.
    const links::SessionOwners windows = {{"main", {}}, {"window-x", {"s-x1", "s-x2"}}};
    EXPECT_EQ(links::sessions_by_window(app()), windows);
}

}  // namespace links_test
}  // namespace
