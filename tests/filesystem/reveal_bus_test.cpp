// reveal_in_finder over a real session bus: a private dbus-daemon, and a file manager played by
// this test on its own connection that records every ShowItems call. Without the file manager, or
// with a bus that never answers, the parent folder goes to the recording opener instead, the
// latter within the one-second deadline.
#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "filesystem/register.h"
#include "process/process.h"
#include "support/command_call.h"
#include "support/fake_opener.h"
#include "support/files.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace {
namespace reveal_bus_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Exercises the reveal_in_finder command against Unix-socket buses and checks which side receives
// the item, the file manager on the bus or the opener. The fixture asks for one file through a
// linked folder, and the expected values are built from the canonical folder. RecordingFileManager
// answers on its own thread and main context, adding ShowItems calls to a list under a mutex, and
// the test thread reads a copy. It needs a bus at its address when it is built, so the daemon is
// started and its socket awaited first.
constexpr const char* FILE_MANAGER_XML = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)";

// A file manager on the bus: owns org.freedesktop.FileManager1 and records the URIs it is shown,
// serving calls on a thread of its own.
class RecordingFileManager {
public:
    // Returns once the thread has connected, exported the object and asked for the name, or has
    // failed to connect. Both ways set started, so a failure shows in connected() and not as a
    // hang.
    explicit RecordingFileManager(const std::string& address) {
        std::mutex ready_mutex;
        std::unique_lock<std::mutex> ready(ready_mutex);
        bool started = false;
        std::condition_variable ready_signal;
        thread_ = std::thread([&] {
            context_ = g_main_context_new();
            // GDBus delivers an exported object's method calls to the context that was the
            // thread's default at registration. Without this push they would go to the global
            // default context, which this thread's loop does not run.
            g_main_context_push_thread_default(context_);
            loop_ = g_main_loop_new(context_, FALSE);
            // A connection of its own, not GLib's shared session bus. The message-bus flag makes
            // GLib send the opening Hello, without which the daemon would refuse the name request
            // below.
            connection_ = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            if (connection_) {
                GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(FILE_MANAGER_XML, nullptr);
                static const GDBusInterfaceVTable vtable = {&RecordingFileManager::on_call, nullptr, nullptr, {}};
                // Exported before the name is requested, so a caller that finds the name owned
                // also finds the object. The this pointer comes back to on_call as self.
                g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1", node->interfaces[0],
                                                  &vtable, this, nullptr, nullptr);
                g_dbus_node_info_unref(node);
                GVariant* owned = g_dbus_connection_call_sync(
                    connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"),
                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
                if (owned) g_variant_unref(owned);
            }
            {
                // The constructor holds this mutex until its wait begins, so started cannot change
                // between its check and its sleep.
                std::lock_guard<std::mutex> lock(ready_mutex);
                started = true;
            }
            ready_signal.notify_one();
            g_main_loop_run(loop_);
            if (connection_) {
                g_dbus_connection_close_sync(connection_, nullptr, nullptr);
                g_object_unref(connection_);
            }
            g_main_context_pop_thread_default(context_);
        });
        ready_signal.wait(ready, [&] { return started; });
    }
    // Stops the loop, waits for the thread to close the connection, and only then frees what both
    // threads used.
    ~RecordingFileManager() {
        // The quit is queued as a source on the loop's context instead of being called from here.
        // Readiness is signalled before g_main_loop_run, and a direct quit in that gap would be
        // lost, as run marks the loop running again; a queued one waits for the loop.
        g_main_context_invoke(
            context_, [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        // The thread still uses the loop, the context and the members until it ends, so the join
        // comes before the unrefs.
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    // Tells only that the bus connection was made, not that the name was granted.
    bool connected() const { return connection_ != nullptr; }
    // A copy taken under the lock, since on_call may append from the other thread.
    std::vector<std::vector<std::string>> shown() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return shown_;
    }

private:
    // Runs on the manager's thread, inside its loop. As a plain function for the C vtable it
    // reaches the object through self.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto* manager = static_cast<RecordingFileManager*>(self);
        if (std::string(method) == "ShowItems") {
            GVariantIter* uris = nullptr;
            const gchar* startup = nullptr;
            // The iterator is allocated here and must be freed; the "&s" strings are borrowed from
            // parameters, so each URI is copied into call.
            g_variant_get(parameters, "(as&s)", &uris, &startup);
            std::vector<std::string> call;
            const gchar* uri = nullptr;
            while (g_variant_iter_next(uris, "&s", &uri)) call.emplace_back(uri);
            g_variant_iter_free(uris);
            // Recorded before the reply is sent, so a caller that has its reply can count on
            // shown() holding the call.
            std::lock_guard<std::mutex> lock(manager->mutex_);
            manager->shown_.push_back(std::move(call));
        }
        // A null value answers with the empty tuple, which fits a method declared without out
        // arguments.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    std::thread thread_;
    // The thread sets these three pointers before it reports ready, and the test thread reads them
    // only after that, so they need no lock.
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> shown_;
};

class RevealOverTheBus : public ::testing::Test {
protected:
    // The link and the space in the name each leave a mark on the result: "alias/a b.txt" has to
    // come out as "docs/a%20b.txt" in a URI.
    void SetUp() override {
        filesystem::detail::register_file_commands(commands);
        testing_support::write_file(dir.path() / "docs" / "a b.txt", "x");
        fs::create_directory_symlink(dir.path() / "docs", dir.path() / "alias");
    }
    testing_support::CommandAnswer reveal() {
        return testing_support::call_command(commands, "reveal_in_finder", {{"path", (dir.path() / "alias" / "a b.txt").string()}});
    }
    // Resolved as a whole, because the temporary folder may itself lie below a link.
    fs::path canonical_docs() const { return fs::canonical(dir.path() / "docs"); }

    testing_support::TempHome home;
    testing_support::TempDir dir;
    testing_support::FakeOpener opener;
    tolvane::Commands commands;
};

TEST_F(RevealOverTheBus, TheFileManagerShowsTheCanonicalItemElseTheParentOpens) {
    const std::string socket = (home.runtime_dir() / "bus").string();
    // With --nofork the daemon stays the very process started here instead of leaving a detached
    // child behind.
    auto daemon = process::start({.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                           "--address=unix:path=" + socket},
                                  .stdout_mode = process::Stdio::null,
                                  .stderr_mode = process::Stdio::null});
    ASSERT_TRUE(daemon) << daemon.error();
    ASSERT_TRUE(testing_support::poll_until([&] { return fs::exists(socket); }, 10s));
    // Found through the runtime folder's bus socket, as a desktop session provides it.
    testing_support::ScopedEnv no_address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);

    // A bus without a file manager: the parent folder opens.
    const auto fallback = reveal();
    ASSERT_TRUE(fallback.ok) << fallback.value;
    ASSERT_TRUE(opener.wait_for_calls(1));
    EXPECT_EQ(opener.calls()[0], std::vector<std::string>{canonical_docs().string()});

    // Joins the same bus only after the first reveal, which needed the name to be without an
    // owner.
    RecordingFileManager manager("unix:path=" + socket);
    ASSERT_TRUE(manager.connected());
    const auto shown = reveal();
    ASSERT_TRUE(shown.ok) << shown.value;
    ASSERT_EQ(manager.shown().size(), 1u);
    // The link is resolved and the space escaped, while the slashes stay as they are.
    EXPECT_EQ(manager.shown()[0], std::vector<std::string>{"file://" + canonical_docs().string() + "/a%20b.txt"});
    // The one call counted is the fallback's from before the manager came.
    EXPECT_EQ(opener.calls().size(), 1u) << "nothing more was opened";
}

// A bus that accepts the connection and never says a word: after one second the parent opens.
TEST_F(RevealOverTheBus, ABusThatNeverAnswersGivesWayAfterOneSecond) {
    const std::string socket = (home.runtime_dir() / "silent-bus").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nothing ever calls accept: the kernel completes connections into the backlog by itself, so
    // the client connects and then waits for an authentication reply that never comes.
    ASSERT_EQ(::listen(listener, 8), 0);
    testing_support::ScopedEnv silent("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket);

    const auto started = std::chrono::steady_clock::now();
    const auto answer = reveal();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answer.ok) << answer.value;
    // The lower bound shows that the silent bus was really waited for and did not simply fail to
    // connect; the upper one leaves 1.5 seconds for a slow machine.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2500ms);
    ASSERT_TRUE(opener.wait_for_calls(1));
    EXPECT_EQ(opener.calls()[0], std::vector<std::string>{canonical_docs().string()});
    ::close(listener);
}

}  // namespace reveal_bus_test
}  // namespace
