// The account switch on the headless platform's loop, with the shell's own window and run
// handlers, an in-memory keychain and recording doubles in the seams it calls: windows close
// through the close guard, the account is applied once the last one is gone, and a window that
// stays open drops the switch and signs the user out.
#include "account_switch/account_switch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "account_switch/prepare_data.h"
#include "accounts/accounts.h"
#include "app/window_events.h"
#include "auth/session.h"
#include "close_guard/close_guard.h"
#include "fakes/fake_idp.h"
#include "fakes/memory_secret_store.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "machine/machine.h"
#include "open_transcripts/open_transcripts.h"
#include "persistence/persistence.h"
#include "platform/calls.h"
#include "platform/write_beside.h"
#include "platform/windows.h"
#include "preferences/preferences.h"
#include "private_folders/private_folders.h"
#include "private_folders/project_hash.h"
#include "sidecar/sidecar.h"
#include "support/event_recorder.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/killed_save.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"
#include "transcript/writer.h"
#include "workspace_list/workspace_list.h"
#include "workspace_windows/workspace_windows.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HookOverride;
using testing_support::LoopThread;
using Calls = std::vector<std::string>;

constexpr const char* USER_A = "user_A";
constexpr const char* USER_B = "user_B";
constexpr const char* LOGIN_DONE = "tolvane-login-done";

std::string item_of(const std::string& account) { return account + ":workos-session"; }

// One expiry for the whole run: a session made again later must encode as the first did, even
// when a second has ticked between the two.
auth::StoredSession session_of(const std::string& user) {
    static const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         (std::chrono::system_clock::now() + 1h).time_since_epoch())
                         .count();
    return {testing_support::FakeIdp::make_token({{"userId", user}, {"exp", exp}}), "refresh-" + user,
            user + "@example.com"};
}

// Calls in the order they happened, from any thread; waits for one to arrive.
class Recorder {
public:
    void add(std::string call) {
        {
            std::lock_guard<std::mutex> l(m_);
            calls_.push_back(std::move(call));
        }
        cv_.notify_all();
    }
    Calls calls() const {
        std::lock_guard<std::mutex> l(m_);
        return calls_;
    }
    int count(const std::string& call) const {
        const Calls all = calls();
        return static_cast<int>(std::count(all.begin(), all.end(), call));
    }
    // The position of the first (or last) such call; -1 when there is none.
    long first(const std::string& call) const {
        const Calls all = calls();
        auto it = std::find(all.begin(), all.end(), call);
        return it == all.end() ? -1 : it - all.begin();
    }
    long last(const std::string& call) const {
        const Calls all = calls();
        auto it = std::find(all.rbegin(), all.rend(), call);
        return it == all.rend() ? -1 : static_cast<long>(all.size()) - 1 - (it - all.rbegin());
    }
    bool wait_for(const std::string& call) const {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, 30s, [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
    }

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    Calls calls_;
};

// user_A is current with its session stored; the windows given to `start` are open and
// registered. The close guard lets every close go ahead except for the labels in `refused`, where
// it keeps the window open and tells the switch, as the real guard does when the user cancels.
class AccountSwitch : public testing::Test {
protected:
    AccountSwitch()
        : save_(persistence::save_windows, [this] { rec.add("save windows"); }),
          restore_(tolvane::restore_windows,
                   [this] { rec.add(platform::on_main_thread() ? "restore on main" : "restore elsewhere"); }),
          guard_(close_guard::on_close_requested,
                 [this](platform::WindowEvent& request) {
                     rec.add("close requested " + request.label());
                     if (!refused.count(request.label())) return;
                     request.prevent_close();
                     account_switch::close_refused();
                 }),
          preferences_(preferences::on_account_changed, [this] { rec.add("preferences of " + now_current()); }),
          sidecar_(sidecar::stop_in_background, [this] { rec.add("stop sidecar"); }),
          prepare_data_(account_switch::prepare_data, [this] { rec.add("prepare data of " + now_current()); }),
          menus_(workspace_list::refresh_menus,
                 [this](const auto&, const auto&) { rec.add("refresh menus"); }) {
        *auth::SESSION_CACHE.lock() = {};
        tolvane::managed::clear();
        tolvane::managed::manage(std::make_shared<tolvane::AppState>());
        platform::add_event_sink(events);
        platform::set_window_event_hook([this](platform::WindowEvent& e) {
            tolvane::on_window_event(e);
            if (e.kind() == platform::WindowEventKind::destroyed) rec.add("destroyed " + e.label());
        });
    }
    ~AccountSwitch() override {
        loop_.reset();
        accounts::SWITCH.with([](accounts::Switch& s) { s = {}; });
        platform::set_window_event_hook(nullptr);
        platform::remove_event_sink(events);
        tolvane::managed::clear();
        accounts::set_current(std::nullopt);
        *auth::SESSION_CACHE.lock() = {};
    }

    void SetUp() override {
        ASSERT_TRUE(machine::update([](machine::Install& install) { install.account = USER_A; }));
        ASSERT_TRUE(accounts::set_current(std::string(USER_A)));
        store->put(item_of(USER_A), auth::encode_session(session_of(USER_A)).value());
    }

    void start(const std::vector<std::string>& labels) {
        std::vector<platform::WindowConfig> configs;
        for (const auto& label : labels) {
            auto config = LoopThread::window_config(label);
            config.focused = false;
            configs.push_back(config);
        }
        platform::LoopHooks hooks;
        hooks.on_run_event = [this](platform::RunEvent& e) {
            tolvane::on_run_event(e);
            if (e.kind() == platform::RunEventKind::exit_requested)
                rec.add(e.prevented() ? "exit prevented" : "exit not prevented");
        };
        loop_ = std::make_unique<LoopThread>(configs, std::move(hooks));
        ASSERT_TRUE(loop_->ready());
        for (const auto& label : labels)
            app().windows.with([&](auto& w) { w[label] = tolvane::WindowState{"/work/" + label}; });
    }

    // What the browser sign-in leaves before it calls the switch: user_B's session, in memory only
    // while user_A is current.
    void browser_signs_in_as_b() { ASSERT_TRUE(auth::save_session(session_of(USER_B))); }

    // Runs everything queued on the main thread so far.
    void settle() {
        loop_->post_and_wait([] {});
    }
    static accounts::Switch switch_record() {
        return accounts::SWITCH.with([](const accounts::Switch& s) { return s; });
    }
    static std::string now_current() { return accounts::current().value_or("nobody"); }
    tolvane::AppState& app() { return tolvane::managed::get<tolvane::AppState>(); }

    testing_support::TempHome home;
    testing_support::ScopedMemoryStore store;
    std::shared_ptr<testing_support::RecordingEventSink> events =
        std::make_shared<testing_support::RecordingEventSink>();
    testing_support::LogCapture logs;
    Recorder rec;
    std::set<std::string> refused;

private:
    HookOverride<void()> save_;
    HookOverride<void()> restore_;
    HookOverride<void(platform::WindowEvent&)> guard_;
    HookOverride<void()> preferences_;
    HookOverride<void()> sidecar_;
    HookOverride<void()> prepare_data_;
    HookOverride<void(const std::vector<workspace_list::RecentProject>&,
                      const std::vector<workspace_list::RecentProject>&)>
        menus_;
    std::unique_ptr<LoopThread> loop_;
};

TEST_F(AccountSwitch, AnotherAccountClosesTheWindowsThenAppliesItAndRestoresItsWindows) {
    start({"w1", "w2"});
    browser_signs_in_as_b();
    account_switch::sign_in(USER_B, true);
    ASSERT_TRUE(rec.wait_for("restore on main")) << testing::PrintToString(rec.calls());
    settle();

    EXPECT_FALSE(platform::window_exists("w1"));
    EXPECT_FALSE(platform::window_exists("w2"));
    EXPECT_TRUE(platform::loop_running());
    EXPECT_EQ(rec.count("exit prevented"), 1) << "the last window's closing must not end the process";
    EXPECT_EQ(rec.count("exit not prevented"), 0);

    EXPECT_EQ(accounts::current(), std::optional<std::string>(USER_B));
    EXPECT_EQ(machine::get().account, std::optional<std::string>(USER_B));
    EXPECT_EQ(store->item(item_of(USER_B)), auth::encode_session(session_of(USER_B)).value());
    EXPECT_EQ(store->item(item_of(USER_A)), std::nullopt);

    EXPECT_EQ(rec.count("restore on main"), 1);
    EXPECT_EQ(rec.count("restore elsewhere"), 0);
    const accounts::Switch idle = switch_record();
    EXPECT_FALSE(idle.switching);
    EXPECT_EQ(idle.pending, std::nullopt);

    // The list is saved while the old account's windows are still open; the account is applied
    // only after the last of them is gone, and its data is not prepared: another was current.
    EXPECT_LT(rec.first("save windows"), rec.first("close requested w1"));
    EXPECT_LT(rec.last("destroyed w1"), rec.first("preferences of user_B"));
    EXPECT_LT(rec.last("destroyed w2"), rec.first("preferences of user_B"));
    EXPECT_EQ(rec.count("stop sidecar"), 1);
    EXPECT_EQ(rec.count("refresh menus"), 1);
    EXPECT_LT(rec.first("refresh menus"), rec.first("restore on main"));
    EXPECT_EQ(rec.count("prepare data of user_B"), 0);
    EXPECT_TRUE(events->named(LOGIN_DONE).empty());
}

// The previous account's transcript writers go with it: none stays registered, and its log is
// free for another writer to open.
TEST_F(AccountSwitch, ThePreviousAccountsTranscriptWritersAreRetiredAndTheirLogsUnlocked) {
    tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>());
    const std::string cid = "0b6f1c4e-2a53-4c1e-9a55-3b1f1e3e7c45";
    const std::string key = private_folders::project_hash_str("/work/w1");
    auto data = accounts::data_dir();
    ASSERT_TRUE(data.ok()) << data.error();
    auto root = private_folders::root_in(*data);
    ASSERT_TRUE(root.ok()) << root.error();
    auto writer = transcript::Writer::open(*root, key, cid, "test", 1);
    ASSERT_TRUE(writer.ok()) << writer.error().text();
    open_transcripts::state().writers.with([&](open_transcripts::Writers& writers) {
        writers.emplace(cid, open_transcripts::OpenWriter{.writer = std::move(writer).value(),
                                                           .workspace_key = key,
                                                           .window_label = "w1",
                                                           .conversation_id = cid});
    });

    start({"w1"});
    browser_signs_in_as_b();
    account_switch::sign_in(USER_B, true);
    ASSERT_TRUE(rec.wait_for("restore on main")) << testing::PrintToString(rec.calls());
    settle();

    EXPECT_EQ(accounts::current(), std::optional<std::string>(USER_B));
    EXPECT_TRUE(open_transcripts::state().writers.with(
        [](const open_transcripts::Writers& writers) { return writers.empty(); }));
    auto again = transcript::Writer::open(*root, key, cid, "test", 2);
    EXPECT_TRUE(again.ok()) << (again ? std::string() : again.error().text());
}

TEST_F(AccountSwitch, AWindowThatStaysOpenDropsTheSwitchAndSignsTheUserOut) {
    const auto install_before = machine::get();
    refused = {"w2"};
    start({"w1", "w2"});
    browser_signs_in_as_b();
    account_switch::sign_in(USER_B, true);
    auto done = events->wait_for(LOGIN_DONE);
    ASSERT_TRUE(done);
    settle();

    EXPECT_EQ(done->payload, false);
    EXPECT_EQ(accounts::current(), std::optional<std::string>(USER_A));
    EXPECT_EQ(machine::get().account, install_before.account);
    EXPECT_EQ(auth::load_session(), std::nullopt);
    EXPECT_EQ(store->item(item_of(USER_A)), std::nullopt);
    EXPECT_EQ(store->item(item_of(USER_B)), std::nullopt);
    EXPECT_TRUE(logs.contains("accounts: a window stays open, so the account does not change"));

    // Saved before the windows were asked to close, and again once the refusal ended the switch,
    // so the list now holds the window that stayed.
    ASSERT_GE(rec.first("save windows"), 0);
    EXPECT_LT(rec.first("save windows"), rec.first("close requested w1"));
    EXPECT_GT(rec.last("save windows"), rec.first("close requested w2"));

    EXPECT_FALSE(platform::window_exists("w1"));
    EXPECT_TRUE(platform::window_exists("w2"));
    EXPECT_EQ(rec.count("restore on main"), 0);
    EXPECT_EQ(rec.count("preferences of user_B"), 0);
    const accounts::Switch idle = switch_record();
    EXPECT_FALSE(idle.switching);
    EXPECT_EQ(idle.pending, std::nullopt);
}

TEST_F(AccountSwitch, SigningInAsTheCurrentAccountChangesNothing) {
    start({"w1", "w2"});
    const auto file = machine::install_file().value();
    const std::string before = testing_support::read_file(file);
    const auto items = store->items();
    account_switch::sign_in(USER_A, true);
    settle();

    EXPECT_TRUE(rec.calls().empty()) << rec.calls().front();
    EXPECT_TRUE(platform::window_exists("w1"));
    EXPECT_TRUE(platform::window_exists("w2"));
    EXPECT_EQ(testing_support::read_file(file), before);
    EXPECT_EQ(store->items(), items);
    EXPECT_FALSE(switch_record().switching);
}

TEST_F(AccountSwitch, AFirstSignInWithNoWindowOpenClaimsTheRecordsPreparesTheDataAndRestores) {
    accounts::set_current(std::nullopt);
    ASSERT_TRUE(machine::update([](machine::Install& install) {
        install.account.reset();
        install.windows = {{"main", "/work/a", std::nullopt}, {"w9", "/work/b", std::string("someone_else")}};
    }));
    start({});
    account_switch::sign_in(USER_B, true);
    ASSERT_TRUE(rec.wait_for("restore on main"));
    settle();

    EXPECT_EQ(accounts::current(), std::optional<std::string>(USER_B));
    const machine::Install install = machine::get();
    EXPECT_EQ(install.account, std::optional<std::string>(USER_B));
    const std::vector<machine::WindowRef> claimed = {{"main", "/work/a", std::string(USER_B)},
                                                     {"w9", "/work/b", std::string("someone_else")}};
    EXPECT_EQ(install.windows, claimed);
    EXPECT_EQ(rec.count("prepare data of user_B"), 1);
    EXPECT_EQ(rec.count("restore on main"), 1);
    EXPECT_FALSE(switch_record().switching);
}

TEST_F(AccountSwitch, TheSessionChangesAnEarlierRunLeftInTheAccountAreFinishedBeforeItsWindowsComeBack) {
    // A discard of user_B's, killed once git had taken the worktree's `.git` file: at start-up
    // user_A was current, so only the switch can finish it before user_B's windows are restored.
    ASSERT_TRUE(accounts::set_current(std::string(USER_B)));
    const std::filesystem::path workspace =
        private_folders::root_in(accounts::data_dir().value()).value() / private_folders::project_hash_str("/work/b");
    ASSERT_TRUE(accounts::set_current(std::string(USER_A)));
    const std::string id = "session-0d0d0d0d-0000-4000-8000-000000000000";
    const std::filesystem::path worktree = workspace / "sessions" / id;
    testing_support::write_file(worktree / "a.txt", "one\n");
    testing_support::write_file(workspace / "git" / "session-changes" / id,
                                "remove\n/work/b\n\n" + worktree.string() + "\n");
    start({});
    account_switch::sign_in(USER_B, true);
    ASSERT_TRUE(rec.wait_for("restore on main"));
    settle();
    EXPECT_FALSE(std::filesystem::exists(worktree));
    EXPECT_FALSE(std::filesystem::exists(workspace / "git" / "session-changes" / id));
}

// A Save into user_B's folder, killed with the user's file taken out of its place: at start-up
// user_A was current, so only the switch can put it back before any window of user_B's (or a
// snapshot it takes) looks at the folder.
TEST_F(AccountSwitch, AFileAKilledSaveOfTheAccountsWasReplacingStandsAsItWasWhenItsWindowsComeBack) {
    namespace fs = std::filesystem;
    const fs::path folder = home.home() / "b-project";
    testing_support::write_file(folder / "notes.txt", "the user's notes\n");
    ASSERT_TRUE(accounts::set_current(std::string(USER_B)));
    const fs::path gitdir = private_folders::root_in(accounts::data_dir().value()).value() /
                            private_folders::project_hash_str(folder.string()) / "git";
    ASSERT_TRUE(accounts::set_current(std::string(USER_A)));
    fs::create_directories(gitdir);
    ASSERT_TRUE(testing_support::kill_a_save_at(platform::taken_out_of_place, gitdir, folder, "notes.txt",
                                                "the session's notes\n"));
    std::set<std::string> names;
    std::string notes;
    HookOverride<void()> restore(tolvane::restore_windows, [&] {
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        notes = testing_support::read_file(folder / "notes.txt");
        rec.add("restore on main");
    });
    start({});
    account_switch::sign_in(USER_B, true);
    ASSERT_TRUE(rec.wait_for("restore on main"));
    settle();
    EXPECT_EQ(names, std::set<std::string>{"notes.txt"});
    EXPECT_EQ(notes, "the user's notes\n");
}

TEST_F(AccountSwitch, AnIdThatIsNotAFolderNameChangesNothing) {
    start({"w1"});
    for (const char* id : {"", "..", "a/b", "/x"}) {
        account_switch::sign_in(id, true);
        EXPECT_EQ(accounts::current(), std::optional<std::string>(USER_A)) << id;
    }
    settle();
    EXPECT_TRUE(rec.calls().empty());
    EXPECT_EQ(machine::get().account, std::optional<std::string>(USER_A));
    EXPECT_TRUE(logs.contains("accounts: the sign-in names an account that is not a folder name"));
}

TEST(CloseRefused, WithNoSwitchUnderWayDoesNothing) {
    testing_support::TempHome home;
    testing_support::ScopedMemoryStore store;
    int saves = 0;
    HookOverride<void()> save(persistence::save_windows, [&] { ++saves; });
    auto events = std::make_shared<testing_support::RecordingEventSink>();
    platform::add_event_sink(events);
    account_switch::close_refused();
    platform::remove_event_sink(events);
    EXPECT_EQ(saves, 0);
    EXPECT_TRUE(events->events().empty());
    EXPECT_EQ(store->removes, 0);
}

}  // namespace
