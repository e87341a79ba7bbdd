// Bad input through the bridge, to every command of the command table, from a window with a folder
// open: an empty argument object, arguments that are not an object, each required argument with a
// value of every wrong kind, and in each text a 10 MB text, bytes that are not UTF-8 and a path
// that climbs out of HOME with `..` and is cut by a NUL byte; in each number the extremes; in each
// argument the deepest value the bridge lets through, and one level deeper. Every call must be
// answered within five seconds (a failure with a text), the app must keep running, still answer
// `claim_app_launch` and start again on what the calls left behind, and nothing beside the
// temporary HOME may change: the recording opener stands first on PATH, every web service is a
// loopback fake that knows no route, and the app's temporary folder is one the test watches.
//
// The probe starts a sign-in, whose listener holds the product's fixed port 127.0.0.1:8920 for as
// long as the flow waits: each test runs itself again in a network namespace of its own (`unshare
// -n`), where that port and the loopback fakes are its alone, so no other test run on the machine
// finds the port taken by this test's app. Where no namespace can be made (it needs CAP_SYS_ADMIN)
// the test runs here, under the group's CTest lock of the port.
//
// The argument names are not copied here: each command says them itself. A call without a required
// argument answers "command <name> missing required key <key>", a value of the wrong kind
// "invalid args `<key>` for command `<name>`: ...", a raw-body call without a header "Missing
// header: <name>"; the probe fills each named argument with the first value of its kind the command
// takes and asks again, until the command stops naming arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "process/process.h"
#include "support/app_process.h"
#include "support/fake_opener.h"
#include "support/files.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace {
namespace bad_input_e2e_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing_support::AppProcess;
using testing_support::FakeOpener;
using testing_support::LoopbackServer;
using testing_support::TempHome;

// Five seconds on the product build; a sanitized build (scripts/sanitize.sh) runs several times
// slower and says by how much in TOLVANE_TEST_TIME_SCALE.
std::chrono::seconds answer_limit() {
    const char* scale = std::getenv("TOLVANE_TEST_TIME_SCALE");
    const long factor = scale ? std::strtol(scale, nullptr, 10) : 1;
    return 5s * std::max(factor, 1L);
}
// Set in the test run again inside a network namespace of its own.
constexpr const char* INSIDE = "TOLVANE_BAD_INPUT_OWN_NETWORK";

bool own_network_namespace_works() {
    const auto tried = process::run({.argv = {"unshare", "-n", "true"}}, std::chrono::milliseconds(30s));
    return tried && tried->status.code == 0;
}

constexpr std::size_t BIG_TEXT = 10 * 1024 * 1024;
// Stands in the JSON line for bytes that are not UTF-8; swapped for them before the line is sent.
constexpr std::string_view NOT_UTF8_MARK = "@@not-utf8@@";
const std::string NOT_UTF8 = "\xff\xfe\xc3(";

// What one call came back with.
struct Reply {
    enum class Kind { answered, no_answer, connection_lost };
    Kind kind = Kind::answered;
    bool ok = false;
    json value;
    std::string problem;  // for no_answer and connection_lost
};

// One bridge connection attached to a window. A dialog question that a command raises is cancelled
// at once, as a person closing the dialog would; events and channel messages are passed over.
class Caller {
public:
    Caller(const AppProcess& app, std::string window) : app_(app), window_(std::move(window)), client_(app.client(window_)) {}

    // `unreadable`: the line is one the bridge cannot read, so its refusal carries no id.
    Reply call(std::string_view command, const json& args, bool unreadable = false) {
        json frame = {{"id", client_.next_id()}, {"key", client_.key()}, {"cmd", std::string(command)}, {"args", args}};
        return send(frame, {}, unreadable);
    }
    Reply call_raw(std::string_view command, const std::map<std::string, std::string>& headers,
                   const std::string& body) {
        json frame = {{"id", client_.next_id()},
                      {"key", client_.key()},
                      {"cmd", std::string(command)},
                      {"bodyBytes", body.size()},
                      {"headers", headers}};
        return send(frame, body, false);
    }

private:
    Reply send(const json& frame, const std::string& body, bool unreadable) {
        const std::uint64_t id = frame["id"].get<std::uint64_t>();
        std::string line = frame.dump() + "\n";
        for (auto at = line.find(NOT_UTF8_MARK); at != std::string::npos; at = line.find(NOT_UTF8_MARK)) {
            line.replace(at, NOT_UTF8_MARK.size(), NOT_UTF8);
            unreadable = true;
        }
        // A line the bridge cannot read tells it no body size, so a body would be read as the next line.
        if (auto sent = client_.send_raw(unreadable ? line : line + body); !sent) return lost("send: " + sent.error());
        const auto deadline = std::chrono::steady_clock::now() + answer_limit();
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return stuck();
            auto got = client_.read_frame(left);
            if (!got) return std::chrono::steady_clock::now() >= deadline ? stuck() : lost(got.error());
            const json& f = *got;
            if (!f.is_object()) continue;
            if (f.contains("dialog") && f.contains("kind")) {
                json cancel = {{"key", client_.key()}, {"dialog", f["dialog"]}, {"cancel", true}};
                if (auto sent = client_.send_raw(cancel.dump() + "\n"); !sent) return lost("cancel: " + sent.error());
                continue;
            }
            // A line the reader refuses is refused before its id is read: its answer has none.
            const bool ours = f.contains("id") ? f["id"] == id : unreadable && f.contains("err");
            if (!ours || (!f.contains("ok") && !f.contains("err"))) continue;
            Reply r;
            r.ok = f.contains("ok");
            r.value = r.ok ? f["ok"] : f["err"];
            return r;
        }
    }
    Reply stuck() {
        reconnect();
        return {Reply::Kind::no_answer, false, {}, "no answer within " + std::to_string(answer_limit().count()) + " s"};
    }
    Reply lost(std::string why) {
        reconnect();
        return {Reply::Kind::connection_lost, false, {}, std::move(why)};
    }
    // A late answer must not be taken for the next call's, so the next call uses a new connection.
    void reconnect() {
        try {
            client_ = app_.client(window_);
        } catch (const std::exception&) {
            // The app is gone; the caller sees it in `running()`.
        }
    }

    const AppProcess& app_;
    std::string window_;
    bridge::Client client_;
};

std::string starts_text(const Reply& r) {
    if (r.kind != Reply::Kind::answered) return r.problem;
    std::string text = (r.ok ? "ok " : "err ") + r.value.dump(-1, ' ', false, json::error_handler_t::replace);
    return text.size() > 300 ? text.substr(0, 300) + "..." : text;
}

// Values of every kind an argument can have. The first one a command takes becomes the argument's
// value for the rest of the probe; the others must be refused or handled.
std::vector<json> kinds_of_value(const std::string& text) {
    return {text, true, 7, -1, 1.5, json::array(), json::object(), json::array({text}), json{{"k", text}}};
}

// A value the command's own refusal names: "expected one of `a`, `b`" gives "a"; a channel
// reference gives one.
std::optional<json> value_named_in(const std::string& refusal) {
    static const std::regex one_of("expected one of `([^`]*)`");
    std::smatch m;
    if (std::regex_search(refusal, m, one_of)) return json(m[1].str());
    if (refusal.find("`__CHANNEL__:ID` format") != std::string::npos) return json("__CHANNEL__:1");
    return std::nullopt;
}

bool names_argument(const Reply& r, const std::string& command, const std::string& key) {
    return r.kind == Reply::Kind::answered && !r.ok && r.value.is_string() &&
           r.value.get<std::string>().rfind("invalid args `" + key + "` for command `" + command + "`: ", 0) == 0;
}

std::optional<std::string> missing_key(const Reply& r, const std::string& command) {
    if (r.kind != Reply::Kind::answered || r.ok || !r.value.is_string()) return std::nullopt;
    const std::string prefix = "command " + command + " missing required key ";
    const std::string text = r.value.get<std::string>();
    if (text.rfind(prefix, 0) != 0) return std::nullopt;
    return text.substr(prefix.size());
}

std::optional<std::string> missing_header(const Reply& r) {
    if (r.kind != Reply::Kind::answered || r.ok || !r.value.is_string()) return std::nullopt;
    const std::string prefix = "Missing header: ";
    const std::string text = r.value.get<std::string>();
    if (text.rfind(prefix, 0) != 0) return std::nullopt;
    return text.substr(prefix.size());
}

// The app with its world: a HOME of its own, a sentinel folder beside it that no call may touch,
// a temporary folder that must be left empty, the recording opener and a web that answers 404.
class BadInput : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv(INSIDE) && own_network_namespace_works()) {
            run_in_own_network();
            return;
        }
        if (std::getenv(INSIDE)) {
            ASSERT_EQ(std::system("ip link set lo up"), 0);
        }
        testing_support::record_current_account(home_, "acct-bad-input");
        testing_support::write_file(workspace() / "notes.md", "# notes\n");
        testing_support::write_file(probe_folder() / "page.html", "<p>probe</p>\n");
        testing_support::write_file(sentinel() / "keep.txt", "sentinel\n");
        testing_support::write_file(sentinel() / "escape", "sentinel too\n");
        fs::create_directories(temp_dir());
        sentinel_before_ = testing_support::tree_snapshot(sentinel());
        web_.start();
        std::map<std::string, std::string> env = {{"TMPDIR", temp_dir().string()}};
        for (const char* base : {"TOLVANE_API_BASE", "TOLVANE_IDP_BASE", "TOLVANE_MODEL_HUB_BASE",
                                 "TOLVANE_GITHUB_API_BASE", "TOLVANE_GITHUB_RAW_BASE", "TOLVANE_DOWNLOAD_BASE",
                                 "TOLVANE_ANALYTICS_HOST"})
            env[base] = web_.base();
        env["PATH"] = ::getenv("PATH");
        env_ = env;
        app_.emplace(home_, env_);
    }

    // This test case again, in a network namespace of its own; its outcome is this one's.
    void run_in_own_network() {
        ran_elsewhere_ = true;
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
        const auto ran = process::run({.argv = {"unshare", "-n", self, "--gtest_filter=" + filter},
                                       .env_set = {{INSIDE, "1"}}},
                                      std::chrono::milliseconds(answer_limit() * 108));
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(ran->status.code, 0) << ran->out << ran->err;
        EXPECT_NE(ran->out.find("[  PASSED  ] 1 test"), std::string::npos) << ran->out << ran->err;
        for (std::size_t at = ran->out.find("[ bad input ]"); at != std::string::npos;
             at = ran->out.find("[ bad input ]", at + 1))
            std::cout << ran->out.substr(at, ran->out.find('\n', at) + 1 - at);
    }

    // The folder of the window the calls come from: with a folder open, a command gets past "no
    // folder is open" to the files its arguments name.
    fs::path workspace() const { return home_.home() / "work"; }
    // A folder inside it with a file: a command given this path finds something there.
    fs::path probe_folder() const { return workspace() / "bad-input-probe"; }
    fs::path sentinel() const { return home_.root() / "sentinel"; }
    fs::path temp_dir() const { return home_.root() / "tmp"; }

    // Every case for every command of `kind`, then the checks that concern the whole run.
    // `text`: the text each argument that takes one is given while the next argument is looked for.
    void probe_every(tolvane::CommandKind kind, const fs::path& text) {
        if (ran_elsewhere_) return;
        probe_text_ = text.string();
        Caller main(*app_, "main");
        const Reply window = main.call("create_window", json{{"folder", workspace().string()}});
        ASSERT_TRUE(window.ok && window.value.is_string()) << starts_text(window);
        Caller caller(*app_, window.value.get<std::string>());
        std::size_t commands = 0;
        for (const tolvane::CommandName& entry : tolvane::command_table()) {
            if (entry.kind != kind) continue;
            ++commands;
            probe(caller, std::string(entry.name));
            if (!app_->running()) {
                ADD_FAILURE() << "the app ended while probing " << entry.name;
                return;
            }
        }
        EXPECT_GT(commands, 0u);
        const Reply launch = caller.call("claim_app_launch", json::object());
        EXPECT_EQ(launch.kind, Reply::Kind::answered) << launch.problem;
        EXPECT_TRUE(launch.ok) << starts_text(launch);
        EXPECT_TRUE(launch.value.is_boolean()) << starts_text(launch);
        EXPECT_EQ(testing_support::tree_differences(sentinel_before_, testing_support::tree_snapshot(sentinel())),
                  std::vector<std::string>{});
        EXPECT_EQ(testing_support::tree_snapshot(temp_dir()), testing_support::TreeSnapshot{});
        // What the calls left in the app's files must not stop it from starting again.
        app_->terminate();
        app_.reset();
        app_.emplace(home_, env_);
        Caller again(*app_, "main");
        const Reply restarted = again.call("claim_app_launch", json::object());
        EXPECT_TRUE(restarted.ok) << starts_text(restarted);
        std::cout << "[ bad input ] " << commands << " commands, " << calls_ << " calls\n";
    }

    // Answered, and a refusal is a text.
    void expect_answer(const std::string& command, const std::string& what, const Reply& r) {
        ++calls_;
        SCOPED_TRACE(command + " with " + what);
        ASSERT_EQ(r.kind, Reply::Kind::answered) << r.problem;
        if (!r.ok) {
            ASSERT_TRUE(r.value.is_string()) << starts_text(r);
            EXPECT_FALSE(r.value.get<std::string>().empty());
        }
    }

    // One command's probe: the arguments that fit so far, the top-level key being fitted, and the
    // places that take a text.
    struct Probe {
        Caller& caller;
        std::string command;
        json args;
        std::string key;
        Reply last;
        std::vector<json::json_pointer> spots;
        std::vector<json::json_pointer> text_spots;
        std::vector<json::json_pointer> number_spots;
    };

    Reply try_value(Probe& p, const json::json_pointer& spot, const json& value) {
        json with = p.args;
        with[spot] = value;
        Reply r = p.caller.call(p.command, with);
        expect_answer(p.command, spot.to_string() + "=" + value.dump(), r);
        return r;
    }

    // The refusal's text after "invalid args `<key>` for command `<name>`: ", when the call was
    // refused for the key being fitted.
    std::optional<std::string> refusal(const Probe& p, const Reply& r) const {
        if (!names_argument(r, p.command, p.key)) return std::nullopt;
        const std::string text = r.value.get<std::string>();
        return text.substr(("invalid args `" + p.key + "` for command `" + p.command + "`: ").size());
    }

    static std::optional<std::string> missing_field(const std::string& refused) {
        static const std::regex field("^missing field `([^`]*)`");
        std::smatch m;
        if (!std::regex_search(refused, m, field)) return std::nullopt;
        return m[1].str();
    }

    // Sends every kind of value at `spot`, keeps the first one the command takes in `p.args` and
    // answers whether one did. A field refused as missing names the record's next field: a value
    // at a record's field that leaves only another field missing fits, and a record that is refused
    // for a missing field of its own is built field by field.
    bool fit(Probe& p, const json::json_pointer& spot, int depth) {
        std::vector<json> tries = kinds_of_value(probe_text_);
        std::optional<json> taken;
        bool record_wanted = false;
        for (std::size_t i = 0; i < tries.size(); ++i) {
            Reply r = try_value(p, spot, tries[i]);
            const auto refused = refusal(p, r);
            const auto field = refused ? missing_field(*refused) : std::nullopt;
            if (field && tries[i].is_object() && depth < 3) record_wanted = true;
            const bool fits = !refused || (depth > 0 && field && !tries[i].is_object());
            if (fits) {
                if (!taken) {
                    taken = tries[i];
                    p.last = r;
                }
                continue;
            }
            if (auto named = value_named_in(*refused);
                named && !taken && std::find(tries.begin(), tries.end(), *named) == tries.end())
                tries.push_back(*named);
        }
        if (!taken && record_wanted) return fit_record(p, spot, depth);
        if (!taken) return false;
        p.args[spot] = *taken;
        p.spots.push_back(spot);
        if (taken->is_string()) p.text_spots.push_back(spot);
        if (taken->is_number()) p.number_spots.push_back(spot);
        return true;
    }

    bool fit_record(Probe& p, const json::json_pointer& spot, int depth) {
        p.args[spot] = json::object();
        for (;;) {
            Reply r = try_value(p, spot, p.args[spot]);
            const auto refused = refusal(p, r);
            if (!refused) {
                p.last = r;
                return true;
            }
            const auto field = missing_field(*refused);
            if (!field || p.args[spot].contains(*field)) return false;
            // A missing field of this record, or of one around it that this record now satisfies.
            if (!fit(p, spot / *field, depth + 1)) return false;
            const auto after = refusal(p, p.last);
            if (!after || !missing_field(*after)) return true;
        }
    }

    void probe(Caller& caller, const std::string& command) {
        SCOPED_TRACE(command);
        for (const json& not_object : {json::array(), json("text"), json(nullptr)})
            expect_answer(command, "arguments " + not_object.dump(), caller.call(command, not_object));

        Probe p{caller, command, json::object(), {}, {}, {}, {}, {}};
        p.last = caller.call(command, p.args);
        expect_answer(command, "{}", p.last);
        // A JSON call: each key the command asks for in turn.
        while (auto key = missing_key(p.last, command)) {
            if (p.args.contains(*key)) {
                ADD_FAILURE() << command << " asks again for " << *key << " it was given";
                return;
            }
            p.key = *key;
            if (!fit(p, json::json_pointer("/" + *key), 0)) {
                std::cout << "[ bad input ] " << command << ": no value of the probe fits `" << *key << "`\n";
                break;
            }
        }
        for (const json::json_pointer& spot : p.text_spots) text_cases(caller, command, p.args, spot);
        for (const json::json_pointer& spot : p.number_spots) number_cases(caller, command, p.args, spot);
        for (const json::json_pointer& spot : p.spots) deep_cases(caller, command, p.args, spot);

        // A raw-body call: the headers it asks for in turn, then the same texts in each.
        std::map<std::string, std::string> headers;
        Reply raw = caller.call_raw(command, headers, NOT_UTF8);
        expect_answer(command, "a raw body", raw);
        while (auto header = missing_header(raw)) {
            if (headers.count(*header)) break;  // a value the probe text does not fit
            headers[*header] = "bad-input-probe";
            raw = caller.call_raw(command, headers, NOT_UTF8);
            expect_answer(command, "header " + *header, raw);
        }
        for (auto& [name, value] : headers) {
            const std::string kept = value;
            for (const auto& [what, text] : bad_texts()) {
                value = text;
                const Reply r = caller.call_raw(command, headers, NOT_UTF8);
                expect_answer(command, "header " + name + " as " + what, r);
                if (text == NOT_UTF8_MARK) expect_frame_refused(command, "header " + name, r);
            }
            value = kept;
        }
    }

    std::vector<std::pair<std::string, std::string>> bad_texts() const {
        return {{"a 10 MB text", std::string(BIG_TEXT, 'a')},
                {"text that is not UTF-8", std::string(NOT_UTF8_MARK)},
                {"a path out of HOME cut by NUL",
                 (workspace() / ".." / ".." / "sentinel" / "escape").string() + std::string(1, '\0') + "/../keep.txt"},
                // Relative to the app's working folder, which is HOME.
                {"a relative path out of HOME", "../sentinel/escape"},
                {"an empty text", ""}};
    }

    void text_cases(Caller& caller, const std::string& command, const json& args, const json::json_pointer& spot) {
        for (const auto& [what, text] : bad_texts()) {
            json with = args;
            with[spot] = text;
            const Reply r = caller.call(command, with);
            expect_answer(command, spot.to_string() + " as " + what, r);
            if (text == NOT_UTF8_MARK) expect_frame_refused(command, spot.to_string(), r);
        }
    }

    void number_cases(Caller& caller, const std::string& command, const json& args, const json::json_pointer& spot) {
        for (const json& n : {json(std::numeric_limits<std::uint64_t>::max()), json(std::numeric_limits<std::int64_t>::min()),
                              json(1e308), json(0)}) {
            json with = args;
            with[spot] = n;
            expect_answer(command, spot.to_string() + " as " + n.dump(), caller.call(command, with));
        }
    }

    // The deepest value the bridge lets through at `spot` (a line nests at most 128 levels: the
    // frame, its arguments, the keys down to the spot, then the value), and one level more, which
    // the bridge refuses.
    void deep_cases(Caller& caller, const std::string& command, const json& args, const json::json_pointer& spot) {
        std::size_t levels_above = 2;
        for (json::json_pointer up = spot; !up.empty(); up = up.parent_pointer()) ++levels_above;
        const std::size_t deepest = 128 - levels_above;
        for (const std::size_t depth : {deepest, deepest + 1}) {
            json value = json::array();
            for (std::size_t i = 1; i < depth; ++i) value = json::array({std::move(value)});
            json with = args;
            with[spot] = std::move(value);
            const std::string what = spot.to_string() + " nested " + std::to_string(depth) + " deep";
            const Reply r = caller.call(command, with, depth > deepest);
            expect_answer(command, what, r);
            const bool refused_as_frame =
                !r.ok && r.value.is_string() && r.value.get<std::string>().rfind("invalid frame: nesting too deep", 0) == 0;
            EXPECT_EQ(refused_as_frame, depth > deepest) << command << " with " << what << ": " << starts_text(r);
        }
    }

    // A line that is not UTF-8 never reaches a command: the bridge refuses the frame.
    void expect_frame_refused(const std::string& command, const std::string& where, const Reply& r) {
        SCOPED_TRACE(command + " with text that is not UTF-8 in " + where);
        ASSERT_FALSE(r.ok);
        ASSERT_TRUE(r.value.is_string());
        EXPECT_EQ(r.value.get<std::string>().rfind("invalid frame: ", 0), 0u) << r.value.get<std::string>();
    }

    TempHome home_;
    FakeOpener opener_;
    LoopbackServer web_;
    std::optional<AppProcess> app_;
    testing_support::TreeSnapshot sentinel_before_;
    std::map<std::string, std::string> env_;
    std::string probe_text_;
    std::size_t calls_ = 0;
    bool ran_elsewhere_ = false;
};

// Each table runs twice: with texts naming a folder inside the window's folder, and naming the
// window's folder itself (which the git, checkpoint and session commands ask for).
TEST_F(BadInput, EverySynchronousCommandAnswersGivenAFolderInside) {
    probe_every(tolvane::CommandKind::sync, probe_folder());
}

TEST_F(BadInput, EverySynchronousCommandAnswersGivenTheWindowsFolder) {
    probe_every(tolvane::CommandKind::sync, workspace());
}

TEST_F(BadInput, EveryAsynchronousCommandAnswersGivenAFolderInside) {
    probe_every(tolvane::CommandKind::async, probe_folder());
}

TEST_F(BadInput, EveryAsynchronousCommandAnswersGivenTheWindowsFolder) {
    probe_every(tolvane::CommandKind::async, workspace());
}

}  // namespace bad_input_e2e_test
}  // namespace
