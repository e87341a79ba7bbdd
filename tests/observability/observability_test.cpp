// The crash-report client as `run` starts it (from the DSN setting) against a loopback ingest:
// release, environment and tags, the user, traces, a fatal report from a dying process, and the
// launch attributes and log folder commands.
#include "observability/observability.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "fakes/crash_ingest.h"
#include "observability/system_info.h"
#include "platform/folders.h"
#include "support/fake_opener.h"
#include "support/temp_home.h"
#include "trace/trace.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CrashIngest;

namespace stack_probe {
// Written by report_here just before it reports and read by the stack test, so the expected line
// number follows the code when lines above it move.
int report_line = 0;
// A caller of its own, not inlined, that does something after the report, so it keeps its frame.
__attribute__((noinline)) void report_here(std::string& id) {
    // The capture call must stay on the very next line: a blank line or a comment between the two
    // would make the stack test compare against the wrong line.
    report_line = __LINE__ + 1;
    id = observability::capture_message("reported with a stack", observability::Level::error);
}
}  // namespace stack_probe

// Sets TOLVANE_DSN for one test and restores it afterwards.
class DsnSetting {
public:
    // The old value is copied into a string before setenv runs, since the pointer from getenv may
    // no longer be valid after the environment changes.
    explicit DsnSetting(const std::string& value) {
        if (const char* old = std::getenv("TOLVANE_DSN")) saved_ = old;
        ::setenv("TOLVANE_DSN", value.c_str(), 1);
    }
    ~DsnSetting() {
        if (saved_)
            ::setenv("TOLVANE_DSN", saved_->c_str(), 1);
        else
            ::unsetenv("TOLVANE_DSN");
    }

private:
    // Empty when the variable was not set at all, which differs from being set to an empty string:
    // the destructor then unsets it instead of writing "".
    std::optional<std::string> saved_;
};

// A client started by `init` against a fresh ingest.
class AgainstIngest : public testing::Test {
protected:
    // The members are built before this runs, so init already sees the DSN of the ingest. A failed
    // ASSERT here keeps the test body from running without a client.
    void SetUp() override {
        auto g = observability::init();
        ASSERT_TRUE(g.ok()) << g.error();
        guard = std::move(g).value();
        ASSERT_TRUE(guard.active());
    }
    // The events that arrived, once `count` have.
    std::vector<testing_support::RecordedCrashEvent> events(std::size_t count) {
        // Flushing pushes out what the client still holds, then the ingest is given time to record
        // it. The checks are EXPECTs because ASSERT cannot be used in a function that returns a
        // value, so on failure the list may be short and callers check its size before indexing.
        EXPECT_TRUE(observability::flush(30s));
        EXPECT_TRUE(ingest.wait_for(count));
        EXPECT_TRUE(ingest.problems().empty()) << ingest.problems().front();
        return ingest.events();
    }

    // The order of these members matters. The DSN comes from the ingest, so the ingest is built
    // first; destruction runs backwards, so the guard goes while the ingest still stands, and the
    // variable is restored after that.
    testing_support::TempHome home;
    CrashIngest ingest;
    DsnSetting dsn{ingest.dsn()};
    observability::Guard guard;
};

TEST_F(AgainstIngest, CapturedMessageCarriesReleaseEnvironmentAndScopeTags) {
    const std::string id = observability::capture_message("hello from the core", observability::Level::error);
    // Without a bound client capture_message returns an empty id, so the length also shows that
    // the message was accepted.
    ASSERT_EQ(id.size(), 32u);
    auto got = events(1);
    ASSERT_EQ(got.size(), 1u);
    const auto& e = got[0];
    EXPECT_EQ(e.event_id, id);
    EXPECT_EQ(e.message, "hello from the core");
    EXPECT_EQ(e.level, "error");
    EXPECT_EQ(e.payload["release"], "v0.69.0");
    EXPECT_EQ(e.payload["environment"], "production");
    EXPECT_EQ(e.payload["platform"], "native");
    // The whole map is compared, so an extra tag fails the test as much as a missing one.
    EXPECT_EQ(e.tags, (std::map<std::string, std::string>{{"app", "tolvane-desktop"},
                                                          {"backend", "production"},
                                                          {"session_id", observability::session_id()}}));
    // The tag and the attribute the UI reads are one and the same id.
    EXPECT_EQ(e.tags.at("session_id"), observability::launch_attributes().at("session_id"));
    EXPECT_EQ(e.tags.at("session_id"), observability::attributes_json()["session_id"]);
    EXPECT_EQ(e.payload["contexts"]["os"]["name"], "Linux");
    EXPECT_EQ(e.payload["contexts"]["device"]["arch"], observability::machine_arch());
    EXPECT_FALSE(e.user.has_value());
    EXPECT_FALSE(e.payload.contains("exception"));
    const auto header = ingest.envelopes().at(0).header;
    EXPECT_EQ(header["dsn"], ingest.dsn());
    EXPECT_TRUE(header.contains("sent_at"));
}

// A report carries no stack of its own, so it gets the reporting thread's: the current thread,
// oldest frame first, the reporting function last with its file and line, the client's own
// frames left out.
TEST_F(AgainstIngest, AReportCarriesTheStackOfTheThreadThatReportedIt) {
    std::string id;
    stack_probe::report_here(id);
    auto got = events(1);
    ASSERT_EQ(got.size(), 1u);
    const nlohmann::json& threads = got[0].payload["threads"]["values"];
    // One entry means that other threads of the process, if there are any, are left out of the
    // report.
    ASSERT_EQ(threads.size(), 1u) << got[0].payload.dump();
    EXPECT_EQ(threads[0]["current"], true);
    EXPECT_EQ(threads[0]["crashed"], false);
    const nlohmann::json& frames = threads[0]["stacktrace"]["frames"];
    ASSERT_GE(frames.size(), 2u);
    const nlohmann::json& reporter = frames.back();
    // Searched for as a part, because the full name may also carry the enclosing namespace and the
    // parameters.
    EXPECT_NE(reporter.value("function", "").find("stack_probe::report_here"), std::string::npos) << reporter.dump();
    EXPECT_TRUE(reporter.value("filename", "").ends_with("tests/observability/observability_test.cpp"))
        << reporter.dump();
    EXPECT_EQ(reporter.value("lineno", 0), stack_probe::report_line);
    EXPECT_TRUE(reporter["instruction_addr"].get<std::string>().starts_with("0x"));
    // The test macro builds a class name from the test's name, so the frame of this body can be
    // recognised by it. Finding it shows that the stack goes on past the reporting function to its
    // caller.
    bool test_body_below = false;
    for (const auto& frame : frames) {
        const std::string function = frame.value("function", "");
        EXPECT_FALSE(function.starts_with("observability::")) << function;
        test_body_below = test_body_below || function.find("AReportCarriesTheStackOfTheThreadThatReportedIt") !=
                                                 std::string::npos;
    }
    EXPECT_TRUE(test_body_below) << frames.dump();
}

TEST_F(AgainstIngest, UserFollowsEachSetUserCall) {
    observability::sentry_set_user(std::nullopt, "a@b.c");
    observability::capture_message("email only");
    observability::sentry_set_user("user-1", "");
    observability::capture_message("id and empty email");
    observability::sentry_set_user(std::nullopt, std::nullopt);
    observability::capture_message("signed out");
    // The flush comes after the last change of user, so the three different results show that an
    // event takes the user as it was at capture, not at sending.
    auto got = events(3);
    ASSERT_EQ(got.size(), 3u);
    ASSERT_TRUE(got[0].user.has_value());
    EXPECT_EQ(got[0].payload["user"], (nlohmann::json{{"email", "a@b.c"}}));
    EXPECT_EQ(got[1].payload["user"], (nlohmann::json{{"email", ""}, {"id", "user-1"}}));
    EXPECT_FALSE(got[2].user.has_value());
}

TEST_F(AgainstIngest, SampledIncomingTraceSendsACommandTransaction) {
    // The value reads trace id, parent span id, sampled flag. The flag 1 wins over the sample rate
    // of 0 in the baggage, as the transaction is sent. The capital letters, against the lower case
    // in the next test, show that the header name is matched without regard to case.
    const trace::Headers headers = {
        {"Sentry-Trace", "0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-1"},
        {"baggage", "sentry-trace_id=0af7651916cd43dd8448eb211c80319c,sentry-sample_rate=0"}};
    // As in report_here, the traced call has to stay on the next line, since its position is sent
    // as code.line.number.
    const auto line = __LINE__ + 1;
    auto t = trace::Trace::continue_from(headers, "read_directory_tree");
    ASSERT_TRUE(t.active());
    {
        // The inner scope ends the child span before its parent is finished below.
        auto walk = t.child("walk");
        walk.set_outcome(false);
    }
    t.set_count("entry_count", 12);
    // False gives the status "ok" checked below, so the argument says whether the command failed,
    // not whether it succeeded.
    t.set_outcome(false);
    t.finish();
    ASSERT_TRUE(observability::flush(30s));
    // The events() helper does not fit here: it waits for and returns events, and this envelope
    // item is a transaction.
    ASSERT_TRUE(ingest.wait_for(1, "transaction"));
    const auto tx = ingest.transactions().at(0);
    EXPECT_EQ(tx["transaction"], "read_directory_tree");
    EXPECT_EQ(tx["release"], "v0.69.0");
    const auto& ctx = tx["contexts"]["trace"];
    EXPECT_EQ(ctx["op"], "command");
    EXPECT_EQ(ctx["status"], "ok");
    EXPECT_EQ(ctx["trace_id"], "0af7651916cd43dd8448eb211c80319c");
    EXPECT_EQ(ctx["parent_span_id"], "b7ad6b7169203331");
    for (const auto& [key, value] : observability::launch_attributes()) EXPECT_EQ(ctx["data"][key], value) << key;
    EXPECT_EQ(ctx["data"]["code.file.path"], "tests/observability/observability_test.cpp");
    EXPECT_EQ(ctx["data"]["code.line.number"], line);
    EXPECT_EQ(ctx["data"]["entry_count"], 12);
    ASSERT_EQ(tx["spans"].size(), 1u);
    EXPECT_EQ(tx["spans"][0]["op"], "walk");
    // The two levels link differently: the transaction's parent is the caller's span from the
    // header, while the step's parent is the transaction's own span.
    EXPECT_EQ(tx["spans"][0]["parent_span_id"], ctx["span_id"]);
    EXPECT_TRUE(ingest.problems().empty());
}

TEST_F(AgainstIngest, UnsampledIncomingTraceSendsNothing) {
    {
        auto t = trace::Trace::continue_from(
            {{"sentry-trace", "0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-0"}}, "install_template");
        EXPECT_TRUE(t.active());  // a transaction exists, so its steps can be traced...
        auto list = t.child("list");
        EXPECT_TRUE(list.active());
    }  // ...but it is never sent
    // An absence cannot be waited for. The marker is captured after the trace has ended, so once
    // it has been flushed and received, a transaction queued before it would have shown up too.
    observability::capture_message("marker");
    auto got = events(1);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_TRUE(ingest.transactions().empty());
}

TEST_F(AgainstIngest, FlushReturnsWithinItsLimitWhenTheServiceStalls) {
    ingest.stall(true);
    observability::capture_message("held");
    // The held report cannot be delivered, so the limit runs out and flush answers false. After
    // the stall ends a second flush succeeds, which shows that a timed-out one leaves the client
    // usable.
    EXPECT_FALSE(observability::flush(500ms));
    ingest.stall(false);
    EXPECT_TRUE(observability::flush(30s));
}

// The child process starts the client against the ingest and dies of an uncaught exception; the
// fatal report must be at the ingest by the time the child has aborted.
TEST(Terminate, UncaughtExceptionInAChildSendsAFatalEventBeforeTheAbort) {
    testing_support::TempHome home;
    CrashIngest ingest;
    // Taken before the fork, so the child needs just this string to reach the ingest that the
    // parent keeps running.
    const std::string dsn = ingest.dsn();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("TOLVANE_DSN", dsn.c_str(), 1);
        auto guard = observability::init();
        // The child leaves through _exit so that it runs neither destructors nor the rest of the
        // test program, which belong to the parent. Code 3 means the client did not start, 4 that
        // the exception did not end the process; the check on WIFSIGNALED prints the code.
        if (!guard) ::_exit(3);
        // An exception leaving a thread's function is never caught: terminate runs.
        std::thread([] {
            throw std::filesystem::filesystem_error("cannot open",
                                                    std::filesystem::path("/home/alice/Documents/plan.txt"),
                                                    std::make_error_code(std::errc::permission_denied));
        }).join();
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    // No waiting: the report arrived before the process ended.
    auto events = ingest.events();
    // If no report came there may be no recorded problem either, so front() is guarded against an
    // empty list.
    ASSERT_EQ(events.size(), 1u) << (ingest.problems().empty() ? "" : ingest.problems().front());
    EXPECT_EQ(events[0].level, "fatal");
    EXPECT_NE(events[0].exception_type.value_or("").find("filesystem_error"), std::string::npos);
    // The user's path is not sent.
    EXPECT_EQ(events[0].exception_value, "filesystem error: cannot open: Permission denied [~/Documents/plan.txt]");
    EXPECT_EQ(events[0].tags.at("app"), "tolvane-desktop");
    // The dying thread's stack, marked as the one that crashed, its frames named from the symbol
    // table alone so that the report leaves in time.
    const nlohmann::json::json_pointer thread("/threads/values/0");
    // A lookup by pointer answers false when a step of the path is missing, so the whole payload
    // can be printed instead of an exception ending the test.
    ASSERT_TRUE(events[0].payload.contains(thread)) << events[0].payload.dump();
    EXPECT_EQ(events[0].payload[thread]["crashed"], true);
    const nlohmann::json& frames = events[0].payload[thread]["stacktrace"]["frames"];
    ASSERT_FALSE(frames.empty());
    // One named frame is enough, as a symbol table need not cover each address. The missing
    // filename is checked on every frame, because it shows that no source lookup was done.
    bool named = false;
    for (const auto& frame : frames) {
        named = named || frame.contains("function");
        EXPECT_FALSE(frame.contains("filename")) << frame.dump();
    }
    EXPECT_TRUE(named) << frames.dump();
}

TEST(Terminate, CurrentExceptionIsNamedByItsTypeAndWhat) {
    // Not derived from std::exception, so it has no what() and the value has to be built from the
    // type name.
    struct Custom {};
    try {
        throw std::out_of_range("index 9 past 3");
    } catch (...) {
        // Must be called inside the handler: once the catch block ends there is no current
        // exception, which is the case tested last.
        auto info = observability::current_exception_info();
        EXPECT_EQ(info.type, "std::out_of_range");
        EXPECT_EQ(info.value, "index 9 past 3");
    }
    try {
        throw Custom{};
    } catch (...) {
        auto info = observability::current_exception_info();
        // A local type's name may include the function around it, so just a part is compared.
        EXPECT_NE(info.type.find("Custom"), std::string::npos) << info.type;
        EXPECT_EQ(info.value, "uncaught exception of type " + info.type);
    }
    // A fatal report carries no path of the user's own files.
    try {
        throw std::filesystem::filesystem_error(
            "cannot open", std::filesystem::path("/home/alice/Documents/plan.txt"),
            std::make_error_code(std::errc::permission_denied));
    } catch (...) {
        auto info = observability::current_exception_info();
        // The home part of the path is shortened: /home/alice/Documents/plan.txt becomes
        // ~/Documents/plan.txt, and the rest of the message stays.
        EXPECT_EQ(info.value, "filesystem error: cannot open: Permission denied [~/Documents/plan.txt]");
    }
    auto none = observability::current_exception_info();
    EXPECT_EQ(none.type, "std::terminate");
    EXPECT_EQ(none.value, "terminate called without an active exception");
}

TEST(Init, EmptyDsnRunsDisabled) {
    testing_support::TempHome home;
    DsnSetting dsn("");
    auto guard = observability::init();
    // An empty setting is a valid choice to run without reports: init succeeds, and it is the
    // guard inside the result that is inactive.
    ASSERT_TRUE(guard.ok());
    EXPECT_FALSE(guard->active());
    EXPECT_EQ(observability::bound_client(), nullptr);
    EXPECT_EQ(observability::capture_message("nowhere"), "");
    observability::sentry_set_user("id", "e@x");  // does nothing, fails nothing
    EXPECT_TRUE(observability::flush(1s));
    // The sampled flag is 1 here, so it is the missing client that keeps the trace inactive.
    EXPECT_FALSE(trace::Trace::continue_from(
                     {{"sentry-trace", "0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-1"}}, "x")
                     .active());
    // The UI still gets the whole map.
    EXPECT_EQ(observability::attributes_json().size(), observability::launch_attributes().size());
    EXPECT_TRUE(observability::launch_attributes().contains("session_id"));
}

TEST(Init, InvalidDsnStopsTheStart) {
    // A DSN ends in a project id after the host, and this one has no path. Unlike an empty value,
    // a malformed one is an error and does not fall back to running disabled.
    DsnSetting dsn("https://no-project@example.invalid");
    auto guard = observability::init();
    ASSERT_FALSE(guard.ok());
    EXPECT_EQ(guard.error(), "invalid value for DSN");
}

TEST(Init, DroppingTheGuardUnbindsTheClient) {
    testing_support::TempHome home;
    CrashIngest ingest;
    DsnSetting dsn(ingest.dsn());
    std::shared_ptr<observability::Client> kept;
    {
        auto guard = observability::init();
        ASSERT_TRUE(guard.ok());
        // This shared pointer keeps the client object alive past the guard, so the test can tell a
        // closed client from a destroyed one.
        kept = observability::bound_client();
        ASSERT_NE(kept, nullptr);
    }
    EXPECT_EQ(observability::bound_client(), nullptr);
    EXPECT_EQ(observability::capture_message("after close"), "");
    // A holder of the closed client (a trace still running) sends nothing either.
    EXPECT_EQ(kept->capture({.message = "late"}), "");
    EXPECT_TRUE(ingest.envelopes().empty());
}

TEST(LaunchAttributes, AreTheLinuxValuesInByteOrderAndStable) {
    const auto first = observability::attributes_json();
    const auto second = observability::attributes_json();
    EXPECT_EQ(first, second);
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.items()) keys.push_back(k);
    std::vector<std::string> expected = {"app", "backend", "browser.name", "commit", "device.arch", "os.name"};
    // The version is optional, as the system may not state one. It is added here, before
    // session_id, because the list must follow the sorted order of the keys.
    if (observability::os_release_version()) expected.push_back("os.version");
    expected.push_back("session_id");
    EXPECT_EQ(keys, expected);  // no browser.version: there is no web view engine here
    EXPECT_EQ(first["app"], "tolvane-desktop");
    EXPECT_EQ(first["backend"], "production");
    EXPECT_EQ(first["browser.name"], "headless");
    EXPECT_EQ(first["os.name"], "Linux");
    EXPECT_EQ(first["device.arch"], observability::machine_arch());
    if (auto v = observability::os_release_version()) {
        EXPECT_EQ(first["os.version"], *v);
    }
    const std::string commit = first["commit"];
    EXPECT_EQ(commit.size(), 8u);
    EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string sid = first["session_id"];
    ASSERT_EQ(sid.size(), 36u);
    // The groups have 8, 4, 4, 4 and 12 digits, so the dashes fall at 8, 13, 18 and 23 and the
    // total is 36. The version digit opens the third group at 14, the variant digit the fourth at
    // 19.
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(sid[i], '-');
    EXPECT_EQ(sid[14], '4');  // version 4
    // The variant fixes the top two bits of this digit to 10, which leaves 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(sid[19]), std::string::npos);  // RFC 4122 variant
    EXPECT_EQ(sid.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_EQ(sid, observability::session_id());
}

TEST(ShowLogs, CreatesTheMissingLogFolderAndOpensItEachTime) {
    testing_support::TempHome home;
    testing_support::FakeOpener opener;
    const auto dir = platform::log_dir();
    // Checked first, since the test proves nothing about creating the folder if it is already
    // there.
    ASSERT_FALSE(std::filesystem::exists(dir));
    observability::show_logs();
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    struct stat st{};
    ASSERT_EQ(::stat(platform::app_data_dir().c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: the owner may do everything,
    // group and others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    observability::show_logs();
    // Waits for both launches to be recorded before reading them, so the test does not depend on
    // how fast the opener runs.
    ASSERT_TRUE(opener.wait_for_calls(2));
    const auto calls = opener.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], std::vector<std::string>{dir.string()});
    EXPECT_EQ(calls[1], std::vector<std::string>{dir.string()});
}

TEST(ShowLogs, NeverFailsWhenNoOpenerCanStart) {
    testing_support::TempHome home;
    testing_support::TempDir empty;
    // Copied for the same reason as in DsnSetting: PATH is about to be replaced by a folder with
    // no programs in it, so no opener can be found.
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", empty.path().c_str(), 1);
    observability::show_logs();  // returns; nothing thrown
    ::setenv("PATH", saved.c_str(), 1);
    // The folder is created even though opening it could not work.
    EXPECT_TRUE(std::filesystem::is_directory(platform::log_dir()));
}

}  // namespace
