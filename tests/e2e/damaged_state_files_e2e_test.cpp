// Every state file the app reads at start-up, the pins file it reads for the UI, the log file it
// writes from the start and a chat's transcript files, damaged as a careless sync tool, a full disk
// or a hostile folder leaves them (a pipe, a link to /dev/zero, a folder, a link to a folder, a
// 2 GiB sparse file, a file cut short, a file of a newer build): the built program starts within a
// few seconds, answers `get_install_state`, the pins file and the chat's transcript, saves, ends on
// SIGTERM, and keeps every other file. The damaged file itself is left as it was, set aside whole,
// or (a newer build's) kept byte for byte; a file the app only appends to keeps what it held.
//
// Each file is one test; its harms run one after the other, each on a fresh home.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/conversation.h"
#include "private_folders/project_hash.h"
#include "support/app_process.h"
#include "support/damaged_file.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "transcript/logfile.h"
#include "transcript/record.h"

namespace {
namespace damaged_state_files_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::Damage;
using testing_support::TempHome;

constexpr const char* ACCOUNT = "acct1";
// Start-up that takes longer than this counts as hung.
constexpr auto START_LIMIT = 10s;

// A harm: one of the special files of `put_damage`, or a file cut short, or a newer build's file.
struct Harm {
    std::string name;
    std::optional<Damage> damage;  // none: `truncated` or `newer`
    bool truncated = false;
};

std::vector<Harm> harms(bool has_version) {
    std::vector<Harm> all;
    for (const Damage damage : testing_support::every_damage()) all.push_back({testing_support::damage_name(damage), damage});
    all.push_back({"cut short", std::nullopt, true});
    if (has_version) all.push_back({"a newer build's", std::nullopt, false});
    return all;
}

json parsed(const fs::path& file) { return json::parse(testing_support::read_file(file), nullptr, false); }

// The value at `pointer` in the file's JSON, null when the file does not parse or has none there.
json at(const fs::path& file, const std::string& pointer) {
    const json value = parsed(file);
    const json::json_pointer where(pointer);
    return value.is_discarded() || !value.contains(where) ? json() : value.at(where);
}

// One state file of the fixture: where it is, what it holds, what a newer build would have
// written, and whether it still holds what the fixture put there (an app may rewrite it, but
// keeps its content). `harmed_kept`, when given, judges the harmed file itself instead of the
// rules for a state file (a file the app appends to, or one it rebuilds from another).
struct StateFile {
    fs::path path;
    std::string text;
    std::optional<std::string> newer;
    std::function<bool()> kept;
    std::function<bool(const Harm&, const std::string& left)> harmed_kept;
};

// Whether `file` begins with `start`.
bool begins_with(const fs::path& file, const std::string& start) {
    return testing_support::read_file(file).rfind(start, 0) == 0;
}

// The complete lines of a cut-short text: what a file of lines keeps of it.
std::string complete_lines(const std::string& text) {
    const std::size_t last = text.rfind('\n');
    return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

// A compact log line of the transcript, numbered `n`.
std::string log_line(std::uint64_t n, const transcript::Record& record) {
    auto line = transcript::write_line(n, record);
    if (!line) throw std::runtime_error(line.error());
    return *line + "\n";
}

// A signed-in account with a window on a folder that has a session-free chat, its preferences,
// its workspace list, the window geometry and a pins file in the folder.
class Fixture {
public:
    Fixture() {
        testing_support::write_file(home.root() / "project" / "README.md", "# Project\n");
        folder = fs::canonical(home.root() / "project");
        const fs::path account = home.app_data() / "accounts" / ACCOUNT;
        const fs::path workspace =
            account / "data" / "workspaces" / private_folders::project_hash_str(folder.string());
        tolvane::Conversation chat = tolvane::Conversation::create();
        chat.id = "chat-1";
        chat.title = "Kept chat";

        add("install.json", home.install_json(),
            json{{"version", 1},
                 {"account", ACCOUNT},
                 {"windows", json::array({{{"label", "main"}, {"folder", folder.string()}, {"account", ACCOUNT}}})},
                 {"update", {{"lastCheckAt", 42}}}}
                .dump(2),
            R"({"version":2,"account":"acct1"})", [this] {
                return at(home.install_json(), "/account") == ACCOUNT && at(home.install_json(), "/update/lastCheckAt") == 42;
            });
        add("window-geometry.json", home.app_data() / "machine" / "window-geometry.json",
            json{{"version", 1},
                 {"windows",
                  {{"main",
                    {{"size", {{"width", 900}, {"height", 700}}},
                     {"position", {{"x", 77}, {"y", 5}}},
                     {"maximized", false},
                     {"visible", true},
                     {"decorations", true},
                     {"fullscreen", false}}}}}}
                .dump(2),
            R"({"version":2,"windows":{}})", [this] {
                return at(files["window-geometry.json"].path, "/windows/main/position/x") == 77;
            });
        add("preferences.json", account / "preferences.json", R"({"version":1,"app":{"theme":"dark"}})",
            R"({"version":2,"app":{"theme":"dark"}})", [this] {
                return at(files["preferences.json"].path, "/app/theme") == "dark";
            });
        add("workspace-list.json", account / "data" / "workspace-list.json",
            json::array({{{"name", "project"}, {"path", folder.string()}, {"last_opened_at", 5}}}).dump(2),
            std::nullopt, [this] {
                const json list = parsed(files["workspace-list.json"].path);
                if (!list.is_array()) return false;
                for (const json& entry : list)
                    if (entry.is_object() && entry.value("path", "") == folder.string()) return true;
                return false;
            });
        add("workspace.json", workspace / "workspace.json",
            json{{"version", 3},
                 {"path", folder.string()},
                 {"ids", {"chat-1"}},
                 {"open", {"chat-1"}},
                 {"active_id", "chat-1"},
                 {"storage", {{"marker", "kept"}}}}
                .dump(2),
            R"({"version":4,"path":"x"})", [this] {
                return at(files["workspace.json"].path, "/storage/marker") == "kept" &&
                       at(files["workspace.json"].path, "/ids") == json::array({"chat-1"});
            });
        add("conversation.json", workspace / "conversations" / "chat-1" / "conversation.json",
            tolvane::conversation_pretty(chat), std::nullopt, [this] {
                return at(files["conversation.json"].path, "/title") == "Kept chat";
            });
        add("pins.yaml", folder / ".tolvane" / "pins.yaml", "pins: []\n", std::nullopt, [this] {
            return testing_support::read_file(files["pins.yaml"].path) == "pins: []\n";
        });

        // The log: appended to from the start. Something that is no regular file is set aside
        // (to "<name>.unreadable"; a huge file is rotated away under a dated name) and a new file
        // begun.
        const fs::path logs = home.app_data() / "logs";
        const std::string earlier_lines = "[2026-12-01][10:00:00][tolvane_desktop_lib][INFO] an earlier run\n";
        add("tolvane.log", logs / "tolvane.log", earlier_lines, std::nullopt,
            [this, earlier_lines] { return begins_with(files["tolvane.log"].path, earlier_lines); });
        files["tolvane.log"].harmed_kept = [logs](const Harm& harm, const std::string& left) {
            const fs::path file = logs / "tolvane.log";
            if (!harm.damage) return begins_with(file, left);
            if (testing_support::damage_still_there(file.string() + ".unreadable", *harm.damage)) return true;
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(logs, ec))
                if (testing_support::damage_still_there(entry.path(), *harm.damage)) return true;
            return false;
        };

        // The chat's transcript: its log (a header and one request) and the turn index. A log of a
        // newer build's records is never written to; a cut-short log keeps its complete lines; the
        // index is the log's to rebuild.
        const fs::path transcript = workspace / "conversations" / "chat-1" / "transcript";
        const std::string header = log_line(0, transcript::SessionRecord{"chat-1", 5, "0.1.0"});
        transcript::RequestRecord request;
        request.s = 1;
        request.id = "request-1";
        request.at = 6;
        request.txt = "Hello";
        const std::string log_text = header + log_line(1, request);
        const std::string index_text =
            transcript::write_index_entry({transcript::TurnKind::req, 1, 1, header.size()}) + "\n";
        add("log.jsonl", transcript / "log.jsonl", log_text, header + R"({"v":2,"n":1,"t":"req","s":1})" "\n",
            [this, log_text] { return begins_with(files["log.jsonl"].path, log_text); });
        files["log.jsonl"].harmed_kept = [this](const Harm& harm, const std::string& left) {
            const fs::path file = files["log.jsonl"].path;
            if (harm.damage) return testing_support::damage_still_there(file, *harm.damage);
            if (harm.truncated) return begins_with(file, complete_lines(left));
            return testing_support::read_file(file) == left;
        };
        // The index follows its log: when the log was harmed it may be emptied and rebuilt.
        add("log.idx", transcript / "log.idx", index_text, std::nullopt, [this, index_text, log_text] {
            return begins_with(files["log.idx"].path, index_text) || !begins_with(files["log.jsonl"].path, log_text);
        });
        files["log.idx"].harmed_kept = [this](const Harm& harm, const std::string&) {
            return !harm.damage || testing_support::damage_still_there(files["log.idx"].path, *harm.damage);
        };
    }

    TempHome home;
    fs::path folder;
    std::map<std::string, StateFile> files;

private:
    void add(const std::string& name, const fs::path& path, const std::string& text, std::optional<std::string> newer,
             std::function<bool()> kept) {
        testing_support::write_file(path, text);
        files[name] = StateFile{path, text, std::move(newer), std::move(kept), nullptr};
    }
};

// Harms one file, runs the app through a start, the install state, the pins file, a save and a
// SIGTERM, and checks what it left.
void run_harmed(const std::string& name, const Harm& harm) {
    SCOPED_TRACE(name + ", " + harm.name);
    Fixture fixture;
    StateFile& harmed = fixture.files.at(name);
    std::unique_ptr<testing_support::FifoWriter> writer;
    std::string left;  // the bytes a cut-short or newer file holds
    if (harm.damage) {
        writer = testing_support::put_damage(harmed.path, *harm.damage, harmed.text);
    } else {
        left = harm.truncated ? harmed.text.substr(0, harmed.text.size() / 2) : *harmed.newer;
        testing_support::write_file(harmed.path, left);
    }

    std::unique_ptr<AppProcess> app;
    try {
        app = std::make_unique<AppProcess>(fixture.home, std::map<std::string, std::string>{{"GIT_CONFIG_NOSYSTEM", "1"}},
                                           START_LIMIT);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the app did not start: " << e.what();
        return;
    }
    const auto state = app->run_cli({"call", "get_install_state", "{}"}, START_LIMIT);
    EXPECT_EQ(state.code, 0) << state.out << state.err;
    const auto pins =
        app->run_cli({"call", "read_pins_file", json{{"folder", fixture.folder.string()}}.dump()}, START_LIMIT);
    EXPECT_TRUE(pins.code == 0 || pins.code == 1) << "no answer: " << pins.out << pins.err;
    const auto slice = app->run_cli({"call", "read_slice", R"({"conversationId":"chat-1"})"}, START_LIMIT);
    EXPECT_TRUE(slice.code == 0 || slice.code == 1) << "no answer: " << slice.out << slice.err;
    // A save: what the app keeps of every record is on disk before it ends.
    const auto saved = app->run_cli({"call", "create_window", "{}"}, START_LIMIT);
    EXPECT_EQ(saved.code, 0) << saved.out << saved.err;
    EXPECT_EQ(app->terminate(START_LIMIT).code, 0);
    app.reset();
    writer.reset();

    for (const auto& [other, file] : fixture.files) {
        if (other == name) continue;
        EXPECT_TRUE(file.kept()) << other << " lost its content: " << testing_support::read_file(file.path);
    }
    if (harmed.harmed_kept) {
        EXPECT_TRUE(harmed.harmed_kept(harm, left)) << "the harmed file lost what it held";
    } else if (harm.damage) {
        EXPECT_TRUE(testing_support::damage_still_there(harmed.path, *harm.damage));
    } else if (harm.truncated) {
        const std::string aside = testing_support::read_file(harmed.path.string() + ".unreadable");
        EXPECT_TRUE(testing_support::read_file(harmed.path) == left || aside == left) << "the cut-short bytes are gone";
    } else {
        EXPECT_EQ(testing_support::read_file(harmed.path), left) << "a newer build's file was written over";
    }
}

class DamagedStateFile : public ::testing::TestWithParam<std::string> {};

TEST_P(DamagedStateFile, TheAppStartsAnswersAndKeepsEveryOtherFile) {
    const std::string name = GetParam();
    bool has_version = false;
    {
        Fixture probe;
        has_version = probe.files.at(name).newer.has_value();
    }
    for (const Harm& harm : harms(has_version)) run_harmed(name, harm);
}

INSTANTIATE_TEST_SUITE_P(EveryStateFile, DamagedStateFile,
                         ::testing::Values("install.json", "window-geometry.json", "preferences.json",
                                           "workspace-list.json", "workspace.json", "conversation.json", "pins.yaml",
                                           "tolvane.log", "log.jsonl", "log.idx"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name;
                             for (const char c : info.param)
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name;
                         });

// A window list naming one folder many times (and one label twice) opens one window per folder
// and per label, as opening a folder does.
TEST(RestoredWindowList, OneWindowPerFolderAndPerLabel) {
    TempHome home;
    testing_support::TempDir folders;
    const fs::path many = folders.path() / "many", first = folders.path() / "first", second = folders.path() / "second";
    for (const fs::path& made : {many, first, second}) fs::create_directories(made);
    json windows = json::array();
    for (int i = 0; i < 3000; ++i)
        windows.push_back({{"label", "window-" + std::to_string(i)}, {"folder", many.string()}, {"account", ACCOUNT}});
    windows.push_back({{"label", "window-x"}, {"folder", first.string()}, {"account", ACCOUNT}});
    windows.push_back({{"label", "window-x"}, {"folder", second.string()}, {"account", ACCOUNT}});
    testing_support::write_file(home.install_json(),
                                json{{"version", 1}, {"account", ACCOUNT}, {"windows", windows}, {"update", json::object()}}
                                    .dump());
    AppProcess app(home, {}, START_LIMIT);
    const auto dump = app.run_cli({"ui", "windows"});
    ASSERT_EQ(dump.code, 0) << dump.out << dump.err;
    std::vector<std::string> titles;
    for (const json& window : json::parse(dump.out)) titles.push_back(window.value("title", ""));
    EXPECT_EQ(titles, (std::vector<std::string>{"many — Tolvane Desktop", "first — Tolvane Desktop"}));
}

}  // namespace damaged_state_files_e2e_test
}  // namespace
