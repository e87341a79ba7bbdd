// The model-source selection on real preferences files: both stored forms and the default by
// memory, the on-device table and its completeness check, usability and the fallback order, the
// context windows, the self-hosted configuration, and the four selection commands with their
// texts, stored results, events and lock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/accounts.h"
#include "auth/session.h"
#include "fakes/fake_idp.h"
#include "commands/commands.h"
#include "lib/managed.h"
#include "process/process.h"
#include "platform/calls.h"
#include "platform/system_info.h"
#include "preferences/preferences.h"
#include "support/command_call.h"
#include "support/event_recorder.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/poll.h"
#include "support/process_scan.h"
#include "support/temp_home.h"
#include "tolvane_model/commands.h"
#include "tolvane_model/models.h"
#include "tolvane_model/selection.h"
#include "tolvane_model/slot.h"
#include "tolvane_model/tolvane_model.h"

namespace {
namespace selection_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::HookOverride;
using tolvane_model::Selection;
using tolvane_model::Source;

// The ULL keeps the product in 64 bits, so multiples such as 32 * GIB don't overflow.
constexpr std::uint64_t GIB = 1024ULL * 1024 * 1024;
// The exact sizes the table gives for its two files. `place_model` is called with them, and one
// byte more or less makes a file count as not downloaded.
constexpr std::uint64_t SMALL_FILE = 3013027808ULL;
constexpr std::uint64_t LARGE_FILE = 6169341984ULL;

// Seconds since the Unix epoch, the unit of a token's `exp`.
std::int64_t selection_unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A temporary home with account "u1" current and its `preferences.json` written by hand, the
// machine's memory injected, the sign-in cache set directly (signed out unless `sign_in`), the
// selection commands, and a recorder of the events to the windows.
class ModelSelection : public ::testing::Test {
protected:
    void SetUp() override {
        // Preferences loaded by an earlier test are dropped before the account is chosen, so
        // nothing of them is carried into this one.
        preferences::unload();
        ASSERT_TRUE(accounts::set_current(std::string("u1")));
        // Has to be the place where the preferences look for account "u1", since the tests write
        // and read this file directly.
        file = home.data_home() / "com.tolvane.desktop" / "accounts" / "u1" / "preferences.json";
        *auth::SESSION_CACHE.lock() = auth::SessionCache{true, std::nullopt};
        tolvane_model::register_selection_commands(commands);
        // The sink is handed over as a shared pointer, and TearDown passes the same pointer to
        // have it removed.
        platform::add_event_sink(events);
    }
    // The sink, the sign-in cache, the current account and the loaded preferences outlive the
    // fixture object, so each is put back here; the next test in the same process would otherwise
    // start with them.
    void TearDown() override {
        platform::remove_event_sink(events);
        *auth::SESSION_CACHE.lock() = {};
        accounts::set_current(std::nullopt);
        preferences::unload();
    }

    // The preferences file with this `mastra` entry (none: no entry), loaded afresh.
    void write_mastra(const std::optional<json>& mastra) {
        json file_value = {{"version", 1}, {"agents", json::object()}};
        if (mastra) file_value["agents"]["mastra"] = *mastra;
        // Makes the next read go to the file; a copy still in memory would answer with the values
        // of the row before.
        preferences::unload();
        testing_support::write_file(file, file_value.dump());
    }
    // No value and a JSON null are two different cases: the first writes an empty `mastra` object,
    // the second writes "selection": null.
    void write_selection_value(const std::optional<json>& selection) {
        write_mastra(selection ? json{{"selection", *selection}} : json::object());
    }
    // The `mastra` entry as the file holds it now.
    json stored_mastra() const {
        // Goes to the file, not to the loaded preferences, so it shows what was really saved. at()
        // throws when a key is missing, which fails the test.
        return json::parse(testing_support::read_file(file)).at("agents").at("mastra");
    }

    // Puts a session straight into the cache, without a sign-in flow. Its token names "u1", the
    // current account, and expires in an hour, well after the test has ended.
    void sign_in() {
        auth::StoredSession session{
            testing_support::FakeIdp::make_token({{"userId", "u1"}, {"exp", selection_unix_now() + 3600}}), "rt-1",
            std::nullopt};
        *auth::SESSION_CACHE.lock() = auth::SessionCache{true, session};
    }
    // A sparse file of `size` bytes under the entry's name in the models folder.
    void place_model(std::string_view file_name, std::uint64_t size) {
        auto folder = tolvane_model::models_dir();
        // In a helper a failed ASSERT returns from the helper alone; the test that called it goes
        // on with the failure recorded.
        ASSERT_TRUE(folder.ok()) << folder.error();
        const fs::path path = *folder / std::string(file_name);
        // Creates the file, or empties the one already there. The stream is a temporary and closes
        // at the end of this statement, before resize_file, which needs an existing file, sets the
        // length.
        std::ofstream(path, std::ios::binary).flush();
        fs::resize_file(path, size);
    }
    // The model sources' events in order (the preferences' own announcements left out).
    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const auto& e : events->events()) {
            // The preferences announce each change themselves; leaving those out lets a test
            // compare the exact order of the others.
            if (e.event != "preferences-changed") names.push_back(e.event);
        }
        return names;
    }

    // Declared first and so destroyed last, after the members that were set up while it was in
    // place.
    testing_support::TempHome home;
    fs::path file;
    tolvane::Commands commands;
    std::shared_ptr<testing_support::RecordingEventSink> events =
        std::make_shared<testing_support::RecordingEventSink>();
    testing_support::LogCapture logs;
    // 16 GiB is below the 20 GiB at which the default model changes, so unless a test assigns
    // another value the default is the smaller model.
    std::optional<std::uint64_t> memory = 16 * GIB;
    // The function reads `memory` each time it is called, so a test changes the machine's memory
    // by assigning the field, even between two reads.
    HookOverride<std::optional<std::uint64_t>()> ram{tolvane_model::total_ram_bytes, [this] { return memory; }};
};

// The three model names come in the order local, self-hosted, cloud. All are plain strings, so a
// swapped pair would still compile.
Selection selection_of(Source active, std::string local, std::string self_hosted, std::string cloud,
                       std::optional<std::uint32_t> window = std::nullopt) {
    return Selection{active, {std::move(local), std::move(self_hosted), std::move(cloud)}, window};
}

TEST_F(ModelSelection, ReadsBothStoredFormsAndFallsBackToTheDefaultForTheMachinesMemory) {
    struct Case {
        const char* name;
        // No value leaves the key out; a JSON null is stored as such. Both are expected to give
        // the default for the machine's memory.
        std::optional<json> stored;  // none: no `selection` key at all
        std::optional<std::uint64_t> memory;
        Selection expected;
        const char* selected;  // the id of `selected_model`
    };
    const std::optional<std::uint64_t> unknown;
    const auto small_default = selection_of(Source::on_device, "qwen3.5-4b", "", "");
    const auto large_default = selection_of(Source::on_device, "qwen3.5-9b", "", "");
    // A part that is missing leaves blanks, while a part of the wrong type discards the whole
    // selection. {"cloudContextWindow": 4294967295} is kept with empty model names; 4294967296 no
    // longer fits 32 bits, and the cloud source stored beside it is lost as well. The older form
    // with a source or model it can't use is read as a current form with nothing in it: on-device
    // and three blanks.
    const std::vector<Case> cases = {
        {"nothing stored, 16 GiB", std::nullopt, 16 * GIB, small_default, "qwen3.5-4b"},
        {"nothing stored, 32 GiB", std::nullopt, 32 * GIB, large_default, "qwen3.5-9b"},
        {"nothing stored, exactly 20 GiB", std::nullopt, 20 * GIB, large_default, "qwen3.5-9b"},
        {"nothing stored, one byte below 20 GiB", std::nullopt, 20 * GIB - 1, small_default, "qwen3.5-4b"},
        {"nothing stored, memory unknown", std::nullopt, unknown, small_default, "qwen3.5-4b"},
        {"a stored null", json(nullptr), 32 * GIB, large_default, "qwen3.5-9b"},
        {"the older form, self-hosted", json{{"source", "self-hosted"}, {"modelId", "m"}}, 32 * GIB,
         selection_of(Source::self_hosted, "", "m", ""), "qwen3.5-9b"},
        {"the older form, local, kept untrimmed", json{{"source", "local"}, {"modelId", " qwen3.5-9b "}}, unknown,
         selection_of(Source::on_device, " qwen3.5-9b ", "", ""), "qwen3.5-9b"},
        {"the older form with a picker value reads as a current selection",
         json{{"source", "on-device"}, {"modelId", "x"}}, 32 * GIB, selection_of(Source::on_device, "", "", ""),
         "qwen3.5-9b"},
        {"the older form with a model that is not text", json{{"source", "cloud"}, {"modelId", 4}}, unknown,
         selection_of(Source::on_device, "", "", ""), "qwen3.5-4b"},
        {"an empty object", json::object(), 32 * GIB, selection_of(Source::on_device, "", "", ""), "qwen3.5-9b"},
        {"the current form whole",
         json{{"activeSource", "cloud"},
              {"models", {{"local", "qwen3.5-9b"}, {"selfHosted", "s"}, {"cloud", "c"}}},
              {"cloudContextWindow", 128000},
              {"other", true}},
         unknown, selection_of(Source::cloud, "qwen3.5-9b", "s", "c", 128000), "qwen3.5-9b"},
        {"the largest window", json{{"cloudContextWindow", 4294967295ULL}}, unknown,
         selection_of(Source::on_device, "", "", "", 4294967295U), "qwen3.5-4b"},
        {"a null window", json{{"activeSource", "self-hosted"}, {"cloudContextWindow", nullptr}}, unknown,
         selection_of(Source::self_hosted, "", "", ""), "qwen3.5-4b"},
        {"a local id of another case", json{{"models", {{"local", "Qwen3.5-9b"}}}}, unknown,
         selection_of(Source::on_device, "Qwen3.5-9b", "", ""), "qwen3.5-4b"},
        {"a numeric cloud model", json{{"activeSource", "cloud"}, {"models", {{"cloud", 7}}}}, unknown, small_default,
         "qwen3.5-4b"},
        {"models not an object", json{{"models", "qwen3.5-9b"}}, 32 * GIB, large_default, "qwen3.5-9b"},
        {"a picker value as active source", json{{"activeSource", "on-device"}}, unknown, small_default, "qwen3.5-4b"},
        {"a negative window", json{{"activeSource", "cloud"}, {"cloudContextWindow", -1}}, unknown, small_default,
         "qwen3.5-4b"},
        {"a fractional window", json{{"activeSource", "cloud"}, {"cloudContextWindow", 1.5}}, unknown, small_default,
         "qwen3.5-4b"},
        {"a window above 32 bits", json{{"activeSource", "cloud"}, {"cloudContextWindow", 4294967296ULL}}, unknown,
         small_default, "qwen3.5-4b"},
        {"a window as text", json{{"activeSource", "cloud"}, {"cloudContextWindow", "8192"}}, unknown, small_default,
         "qwen3.5-4b"},
        {"not an object", json("cloud"), unknown, small_default, "qwen3.5-4b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the reads below, which get their default from it. The rows for a 9B id use
        // unknown memory, whose default is the 4B, so a 9B result there must come from the stored
        // id.
        memory = c.memory;
        if (c.stored) {
            write_selection_value(*c.stored);
        } else {
            write_mastra(json::object());
        }
        EXPECT_EQ(tolvane_model::read_selection(), c.expected);
        // An id the table doesn't hold falls back to the default for the memory. " qwen3.5-9b " is
        // still found, so the blanks around it are ignored for this lookup, though
        // `read_selection` returns them untouched.
        EXPECT_EQ(tolvane_model::selected_model().id, c.selected);
    }
    // No `mastra` entry at all reads like nothing stored, and reading writes nothing.
    write_mastra(std::nullopt);
    memory = 32 * GIB;
    EXPECT_EQ(tolvane_model::read_selection(), large_default);
    // Checks the file itself: the default that was just answered has not been written back into
    // it.
    EXPECT_FALSE(json::parse(testing_support::read_file(file))["agents"].contains("mastra"));
    // The capture is a member and covers every row above, so falling back to a default is expected
    // to leave no such log line.
    EXPECT_FALSE(logs.contains("tolvane model: "));
}

TEST_F(ModelSelection, TheTableHoldsTheTwoModelsAndFindsOnlyTheirExactIds) {
    const auto table = tolvane_model::catalog();
    // An ASSERT, since the entries are indexed next. Their order matters beyond this test: others
    // take [0] as the small model and [1] as the large one.
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].id, "qwen3.5-4b");
    EXPECT_EQ(table[0].label, "Qwen3.5 4B");
    EXPECT_EQ(table[0].maker, "Alibaba");
    EXPECT_EQ(table[0].file, "Qwen_Qwen3.5-4B-Q4_K_M.gguf");
    EXPECT_EQ(table[0].size_bytes, SMALL_FILE);
    // The recommended memory is a separate figure from the 20 GiB that decides the default. At 16
    // GiB, the amount recommended for the 9B model, the default is still the 4B.
    EXPECT_EQ(table[0].recommended_ram_bytes, 8 * GIB);
    EXPECT_EQ(tolvane_model::model_url(table[0]),
              "https://huggingface.co/bartowski/Qwen_Qwen3.5-4B-GGUF/resolve/main/Qwen_Qwen3.5-4B-Q4_K_M.gguf");
    EXPECT_EQ(table[1].id, "qwen3.5-9b");
    EXPECT_EQ(table[1].label, "Qwen3.5 9B");
    EXPECT_EQ(table[1].maker, "Alibaba");
    EXPECT_EQ(table[1].file, "Qwen_Qwen3.5-9B-Q4_K_M.gguf");
    EXPECT_EQ(table[1].size_bytes, LARGE_FILE);
    EXPECT_EQ(table[1].recommended_ram_bytes, 16 * GIB);
    EXPECT_EQ(tolvane_model::model_url(table[1]),
              "https://huggingface.co/bartowski/Qwen_Qwen3.5-9B-GGUF/resolve/main/Qwen_Qwen3.5-9B-Q4_K_M.gguf");

    // Addresses are compared, so a lookup has to return the table's own entry and not a copy. The
    // last id is the ten characters of a real one plus a NUL, with the length given so that the
    // NUL is kept; a comparison that stops at the NUL would wrongly match it.
    const std::vector<std::pair<std::string, const tolvane_model::ModelEntry*>> lookups = {
        {"qwen3.5-4b", &table[0]}, {"qwen3.5-9b", &table[1]}, {"Qwen3.5-4b", nullptr},
        {" qwen3.5-4b", nullptr},  {"qwen3.5-4b ", nullptr},  {"", nullptr},
        {std::string("qwen3.5-4b\0", 11), nullptr},
    };
    for (const auto& [id, expected] : lookups) {
        EXPECT_EQ(tolvane_model::find_model(id), expected) << '"' << id << '"';
    }
}

TEST_F(ModelSelection, AModelIsDownloadedOnlyWhenItsFileHasExactlyTheSize) {
    const auto& small = tolvane_model::catalog()[0];
    auto path = tolvane_model::model_path(small);
    ASSERT_TRUE(path.ok()) << path.error();
    // The models lie under the machine's folder and not under an account's, unlike the preferences
    // file.
    EXPECT_EQ(path->parent_path(), home.app_data() / "machine" / "agents" / "mastra");
    EXPECT_FALSE(tolvane_model::is_downloaded(small)) << "no file";

    place_model(small.file, SMALL_FILE - 1);
    EXPECT_FALSE(tolvane_model::is_downloaded(small)) << "one byte short";
    // Each call replaces the file, so this one is one byte too long whatever the previous size
    // was.
    place_model(small.file, SMALL_FILE + 1);
    EXPECT_FALSE(tolvane_model::is_downloaded(small)) << "one byte long";
    place_model(small.file, SMALL_FILE);
    EXPECT_TRUE(tolvane_model::is_downloaded(small)) << "exact size, any content";

    // A link is followed: the larger model's name pointing at a file of its size counts.
    const auto& large = tolvane_model::catalog()[1];
    const fs::path elsewhere = home.root() / "elsewhere.gguf";
    // The target lies outside the models folder and has the right length but no content, so a link
    // counts by the size of what it points to.
    std::ofstream(elsewhere).flush();
    fs::resize_file(elsewhere, LARGE_FILE);
    fs::create_symlink(elsewhere, path->parent_path() / std::string(large.file));
    EXPECT_TRUE(tolvane_model::is_downloaded(large));
    // Removes the link and not its target, which frees the name for the folder made next.
    fs::remove(path->parent_path() / std::string(large.file));
    // A folder or a FIFO under the name is not a model (and the FIFO is never opened).
    fs::create_directory(path->parent_path() / std::string(large.file));
    EXPECT_FALSE(tolvane_model::is_downloaded(large));
    // mkfifo fails when the name is taken, so the small model's regular file has to be removed
    // first.
    fs::remove(*path);
    ASSERT_EQ(::mkfifo(path->c_str(), 0600), 0);
    EXPECT_FALSE(tolvane_model::is_downloaded(small));
}

TEST_F(ModelSelection, TheMachinesFiguresComeFromTheSystem) {
    auto total = platform::read_total_memory();
    ASSERT_TRUE(total.ok()) << total.error();
    EXPECT_GT(*total, 0u);

    struct statvfs figures {};
    ASSERT_EQ(::statvfs(home.root().c_str(), &figures), 0);
    auto free = platform::free_disk_bytes(home.root());
    ASSERT_TRUE(free.has_value());
    EXPECT_GT(*free, 0u);
    // Free space can change between the two calls, so the figure isn't compared with statvfs
    // directly. Blocks are counted in units of f_frsize, so a byte count made from them must be a
    // multiple of it; a raw block count most likely would not be.
    EXPECT_EQ(*free % figures.f_frsize, 0u);

    // A path that doesn't exist gives no figure, not 0, and leaves a log line with the system's
    // error text, which the next check looks for.
    EXPECT_FALSE(platform::free_disk_bytes(home.root() / "missing" / "folder").has_value());
    EXPECT_TRUE(logs.contains("tolvane model: cannot list disks: No such file or directory"));
}

// Which source is really used: the chosen one when it can serve, else local, self-hosted, cloud.
TEST_F(ModelSelection, TheEffectiveSourceFallsBackLocalSelfHostedCloudElseStaysTheChosenOne) {
    struct Case {
        const char* name;
        // The stored spelling, where the on-device source is "local"; the expected column uses the
        // enum.
        const char* chosen;
        bool signed_in;
        bool downloaded;
        std::optional<json> self_hosted;
        Source expected;
    };
    const json endpoint = {{"baseUrl", "http://127.0.0.1:9/v1"}};
    // Spaces and a tab count as no endpoint. That is why the row with this value and a sign-in
    // goes past self-hosted and ends at cloud.
    const json blank = {{"baseUrl", "  \t"}};
    // Where the chosen source can't serve and several others can, the order decides: with local
    // chosen but not downloaded, both the endpoint and the sign-in would do, and self-hosted wins.
    // With nothing usable the answer is the chosen source, not the first in the order.
    const std::vector<Case> cases = {
        {"cloud chosen and signed in", "cloud", true, true, endpoint, Source::cloud},
        {"cloud chosen, signed out, model downloaded", "cloud", false, true, endpoint, Source::on_device},
        {"cloud chosen, signed out, only an endpoint", "cloud", false, false, endpoint, Source::self_hosted},
        {"cloud chosen, nothing usable", "cloud", false, false, std::nullopt, Source::cloud},
        {"local chosen, not downloaded, an endpoint and a sign-in", "local", true, false, endpoint,
         Source::self_hosted},
        {"local chosen, not downloaded, a blank endpoint and a sign-in", "local", true, false, blank, Source::cloud},
        {"local chosen, nothing usable", "local", false, false, blank, Source::on_device},
        {"self-hosted chosen and configured", "self-hosted", true, true, endpoint, Source::self_hosted},
        {"self-hosted chosen, unreadable config, model downloaded", "self-hosted", true, true,
         json{{"baseUrl", 5}}, Source::on_device},
        {"self-hosted chosen, nothing usable", "self-hosted", false, false, std::nullopt, Source::self_hosted},
    };
    const auto& small = tolvane_model::catalog()[0];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The local model is the 4B in every row, so the one file placed below decides whether
        // local can serve.
        json mastra = {{"selection", {{"activeSource", c.chosen}, {"models", {{"local", "qwen3.5-4b"}}}}}};
        if (c.self_hosted) mastra["selfHosted"] = *c.self_hosted;
        write_mastra(mastra);
        *auth::SESSION_CACHE.lock() = auth::SessionCache{true, std::nullopt};
        // The cache was set to signed out just before, so a sign-in from an earlier row doesn't
        // carry over.
        if (c.signed_in) sign_in();
        // Not downloaded is played by a file one byte short, which also replaces the full-size
        // file an earlier row may have left.
        place_model(small.file, c.downloaded ? SMALL_FILE : SMALL_FILE - 1);
        EXPECT_EQ(tolvane_model::effective_source(), c.expected);
    }
}

TEST_F(ModelSelection, ContextWindowsAndTheStoredEndpointFollowTheirTables) {
    struct Case {
        const char* name;
        json mastra;
        // The windows expected for each source, declared in the order of the three checks below.
        // The local one is 8192 in every row, since none of the stored values is meant to change
        // it.
        std::uint32_t cloud, local, self_hosted;
        std::optional<std::string> read_error;  // none: the configuration reads
    };
    // A configuration that can't be read loses its window too: without its URL, the stored 4096 is
    // ignored and the self-hosted window is the default 8192. A null window is no error and gives
    // the same 8192.
    const std::vector<Case> cases = {
        {"nothing stored", json::object(), 200000, 8192, 8192, "No self-hosted endpoint is configured."},
        {"both windows stored",
         json{{"selection", {{"cloudContextWindow", 128000}}},
              {"selfHosted", {{"baseUrl", "http://h/v1"}, {"contextWindow", 32768}}}},
         128000, 8192, 32768, std::nullopt},
        {"an endpoint without a window", json{{"selfHosted", {{"baseUrl", "http://h/v1"}, {"contextWindow", nullptr}}}},
         200000, 8192, 8192, std::nullopt},
        {"an endpoint without its URL", json{{"selfHosted", {{"contextWindow", 4096}}}}, 200000, 8192, 8192,
         "parse self-hosted config: missing field `baseUrl`"},
        {"a URL that is not text", json{{"selfHosted", {{"baseUrl", 5}}}}, 200000, 8192, 8192,
         "parse self-hosted config: invalid type: integer `5`, expected a string"},
        {"a negative window", json{{"selfHosted", {{"baseUrl", "http://h/v1"}, {"contextWindow", -1}}}}, 200000, 8192,
         8192, "parse self-hosted config: invalid value: integer `-1`, expected u32"},
        {"not an object", json{{"selfHosted", "http://h/v1"}}, 200000, 8192, 8192,
         "parse self-hosted config: invalid type: string \"http://h/v1\", expected struct SelfHosted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_mastra(c.mastra);
        EXPECT_EQ(tolvane_model::context_window_for(Source::cloud), c.cloud);
        EXPECT_EQ(tolvane_model::context_window_for(Source::on_device), c.local);
        EXPECT_EQ(tolvane_model::context_window_for(Source::self_hosted), c.self_hosted);
        auto config = tolvane_model::read_self_hosted();
        if (c.read_error) {
            ASSERT_FALSE(config.ok());
            EXPECT_EQ(config.error(), *c.read_error);
        } else {
            ASSERT_TRUE(config.ok()) << config.error();
            // All rows that can be read use this one URL; a row with another would need its own
            // expected value.
            EXPECT_EQ(config->base_url, "http://h/v1");
        }
    }
}

TEST_F(ModelSelection, TheSourcesAnswerNamesTheEffectiveSourceAndWhatEachCanDo) {
    // The blanks around " s " and " c " must come back unchanged in the answer. Those around the
    // local id don't stop the 9B file placed below from counting as available.
    write_mastra(json{{"selection",
                       {{"activeSource", "cloud"},
                        {"models", {{"local", " qwen3.5-9b "}, {"selfHosted", " s "}, {"cloud", " c "}}},
                        {"cloudContextWindow", 64000}}},
                      {"selfHosted", {{"baseUrl", "http://127.0.0.1:9/v1"}}}});
    place_model(tolvane_model::catalog()[1].file, LARGE_FILE);
    auto answer = testing_support::call_command(commands, "tolvane_sources");
    ASSERT_TRUE(answer.ok) << answer.value;
    // Signed out: the chosen cloud cannot serve, the downloaded local model is used.
    // (The test's dispatcher hands the answer back with its keys sorted.)
    EXPECT_EQ(answer.value,
              json::parse(R"({"activeSource":"local","cloudAvailable":false,"localAvailable":true,"selfHostedAvailable":true,)"
              R"("selfHostedModel":" s ","cloudModel":" c ","cloudContextWindow":64000})"));

    sign_in();
    // With nothing stored the choice is the default for 16 GiB, the 4B on the device. Its file
    // isn't there, since just the 9B was placed, and no endpoint is left, so the sign-in makes
    // cloud the effective source.
    write_mastra(json::object());
    answer = testing_support::call_command(commands, "tolvane_sources");
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value,
              json::parse(R"({"activeSource":"cloud","cloudAvailable":true,"localAvailable":false,"selfHostedAvailable":false,)"
              R"("selfHostedModel":"","cloudModel":"","cloudContextWindow":null})"));
    // Covers both calls, and the preferences' own announcements too: asking for the sources
    // changes nothing.
    EXPECT_TRUE(events->events().empty());

    // The handler itself writes the keys in the documented order.
    platform::Call call;
    // Calls the handler without `call_command`, whose answer has sorted keys. The text of the
    // handler's own result is what shows the order it writes.
    call.name = "tolvane_sources";
    call.args = json::object();
    tolvane::Invocation invocation(std::move(call));
    const auto direct = (*commands.find("tolvane_sources"))(invocation);
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(direct.value().dump(),
              R"({"activeSource":"cloud","cloudAvailable":true,"localAvailable":false,"selfHostedAvailable":false,)"
              R"("selfHostedModel":"","cloudModel":"","cloudContextWindow":null})");
}

// Every change answers null, stores the current form exactly and tells the windows once; every
// refusal leaves the file as it was and tells nobody.
TEST_F(ModelSelection, TheChangingCommandsStoreTheCurrentFormOrRefuseWithTheirTexts) {
    // For a refused change `after` isn't looked at: the loop compares the whole file with its
    // earlier bytes instead.
    struct Case {
        const char* name;
        json before;  // the stored selection
        const char* command;
        json args;
        std::optional<std::string> error;  // none: the change succeeds
        json after;                        // the stored selection afterwards
    };
    // The key "extra" belongs to neither form. It must be gone after a change, because the result
    // is compared as a whole.
    const json older = {{"source", "self-hosted"}, {"modelId", "m"}, {"extra", 1}};
    const json current = {{"activeSource", "self-hosted"},
                          {"models", {{"local", "qwen3.5-9b"}, {"selfHosted", "m"}, {"cloud", "c"}}},
                          {"cloudContextWindow", 64000}};
    // Builds the expected stored value. Without a window the key is absent, not null, which is
    // also how a cleared window is stored.
    auto stored = [](const char* active, const char* local, const char* self_hosted, const char* cloud,
                     std::optional<std::uint32_t> window = std::nullopt) {
        json value = {{"activeSource", active},
                      {"models", {{"local", local}, {"selfHosted", self_hosted}, {"cloud", cloud}}}};
        if (window) value["cloudContextWindow"] = *window;
        return value;
    };
    // In the first row the older form's "m" becomes the self-hosted model, the other two are blank
    // and just the source changes. Blanks are treated differently by command: " on-device\n" is
    // trimmed and stored as "local", and a cloud model is trimmed as well, but " qwen3.5-4b" is
    // refused as unknown. Case has to match for both sources and model ids.
    const std::vector<Case> cases = {
        {"set source replaces the older form", older, "tolvane_set_source", {{"source", "cloud"}}, std::nullopt,
         stored("cloud", "", "m", "")},
        {"set source with a picker value and blanks", current, "tolvane_set_source", {{"source", " on-device\n"}},
         std::nullopt, stored("local", "qwen3.5-9b", "m", "c", 64000)},
        {"set source of another case", current, "tolvane_set_source", {{"source", "Cloud"}}, "unknown source: Cloud",
         current},
        {"set source empty", current, "tolvane_set_source", {{"source", ""}}, "unknown source: ", current},
        {"set source not text", current, "tolvane_set_source", {{"source", 1}},
         "invalid args `source` for command `tolvane_set_source`: invalid type: integer `1`, expected a string",
         current},
        {"select a model into the default selection", json(nullptr), "tolvane_model_select",
         {{"modelId", "qwen3.5-9b"}}, std::nullopt, stored("local", "qwen3.5-9b", "", "")},
        {"select a model keeps the active source", current, "tolvane_model_select", {{"modelId", "qwen3.5-4b"}},
         std::nullopt, stored("self-hosted", "qwen3.5-4b", "m", "c", 64000)},
        {"select a model with a blank before it", current, "tolvane_model_select", {{"modelId", " qwen3.5-4b"}},
         "unknown model:  qwen3.5-4b", current},
        {"select a model of another case", current, "tolvane_model_select", {{"modelId", "Qwen3.5-4b"}},
         "unknown model: Qwen3.5-4b", current},
        {"select a model without an id", current, "tolvane_model_select", json::object(),
         "command tolvane_model_select missing required key modelId", current},
        {"select a model by number", current, "tolvane_model_select", {{"modelId", 7}},
         "invalid args `modelId` for command `tolvane_model_select`: invalid type: integer `7`, expected a string",
         current},
        {"cloud select trims and stores the window", older, "tolvane_cloud_select",
         {{"modelId", "  gpt-x \t"}, {"contextWindow", 128000}}, std::nullopt,
         stored("self-hosted", "", "m", "gpt-x", 128000)},
        {"cloud select with window 0 clears it", current, "tolvane_cloud_select",
         {{"modelId", "c2"}, {"contextWindow", 0}}, std::nullopt, stored("self-hosted", "qwen3.5-9b", "m", "c2")},
        {"cloud select without a window clears it", current, "tolvane_cloud_select", {{"modelId", "   "}},
         std::nullopt, stored("self-hosted", "qwen3.5-9b", "m", "")},
        {"cloud select with a negative window", current, "tolvane_cloud_select",
         {{"modelId", "c2"}, {"contextWindow", -1}},
         "invalid args `contextWindow` for command `tolvane_cloud_select`: invalid value: integer `-1`, expected u32",
         current},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_selection_value(c.before);
        const auto before = testing_support::read_file(file);
        // The recorder keeps the events of all earlier rows, so each row compares with the count
        // from before its own call.
        const auto changed_before = events->named("tolvane-model-changed").size();
        auto answer = testing_support::call_command(commands, c.command, c.args);
        if (c.error) {
            ASSERT_FALSE(answer.ok);
            EXPECT_EQ(answer.value, json(*c.error));
            // Compared byte for byte, so even rewriting the same selection in another layout would
            // be noticed.
            EXPECT_EQ(testing_support::read_file(file), before);
            EXPECT_EQ(events->named("tolvane-model-changed").size(), changed_before);
            continue;
        }
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, json(nullptr));
        const json mastra = stored_mastra();
        if (c.after.is_null()) {
            EXPECT_FALSE(mastra.contains("selection"));
        } else {
            EXPECT_EQ(mastra.at("selection"), c.after);
        }
        const auto changed = events->named("tolvane-model-changed");
        // Exactly one more than before. It is an ASSERT because back() below needs at least one
        // event.
        ASSERT_EQ(changed.size(), changed_before + 1);
        EXPECT_EQ(changed.back().payload, json(nullptr));
        // No single window is named as the receiver of the event.
        EXPECT_FALSE(changed.back().window.has_value());
    }
    // The cleared cloud window is the service's default again.
    write_selection_value(current);
    ASSERT_TRUE(testing_support::call_command(commands, "tolvane_cloud_select", {{"modelId", "c"}, {"contextWindow", 0}})
                    .ok);
    EXPECT_EQ(tolvane_model::context_window_for(Source::cloud), 200000u);
}

TEST_F(ModelSelection, AFailedWriteAnswersThePreferencesTextAndTellsNobody) {
    write_selection_value(json{{"activeSource", "cloud"}});
    // Confirms that the selection could be read while the account was there; the failures below
    // are then due to its absence.
    ASSERT_EQ(tolvane_model::read_selection().active_source, Source::cloud);
    // With no account there is no preferences file to write to, and unloading drops the copy
    // already in memory. The arguments that follow are all valid, so the refusal comes from the
    // preferences.
    accounts::set_current(std::nullopt);
    preferences::unload();
    for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
             {"tolvane_set_source", {{"source", "local"}}},
             {"tolvane_model_select", {{"modelId", "qwen3.5-4b"}}},
             {"tolvane_cloud_select", {{"modelId", "c"}}}}) {
        SCOPED_TRACE(command);
        auto answer = testing_support::call_command(commands, command, args);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, json("no account has signed in"));
    }
    // Not even a preferences announcement is expected, as no change was saved.
    EXPECT_TRUE(events->events().empty());
}

// A change reads the selection only once it holds the lock, so a write made meanwhile (here by
// the test, as the self-hosted commands would) is kept rather than overwritten.
TEST_F(ModelSelection, AChangeReadsTheSelectionOnlyUnderTheLock) {
    write_selection_value(json{{"activeSource", "local"}});
    // Filled by the thread and read after join(), which is what makes the unguarded access
    // correct. It stays empty if the call never returned an answer.
    std::optional<testing_support::CommandAnswer> answer;
    // Declared outside the block so that it can be joined after the lock is released. Joining
    // while the test still held the lock would wait for good, as the change needs it to finish.
    std::thread change;
    {
        std::unique_lock<tasks::FairMutex> held(tolvane_model::selection_lock());
        change = std::thread([&] {
            answer = testing_support::call_command(commands, "tolvane_cloud_select", {{"modelId", "c"}});
        });
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The count includes the holder: 1 while the test alone has the lock, 2 once the change is
        // waiting behind it. The 30 seconds bound the wait if the change never asks.
        while (tolvane_model::selection_lock().queued() < 2 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();
        }
        EXPECT_EQ(tolvane_model::selection_lock().queued(), 2u) << "the change never asked for the lock";
        // Written while the test holds the lock and the change waits for it, so this comes after
        // the change was requested but before it may read.
        ASSERT_TRUE(tolvane_model::set_source_model(Source::self_hosted, "written meanwhile").ok());
    }
    change.join();
    ASSERT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : "no answer");
    // Both edits are there. Had the change read the selection before it waited, it would have
    // written back an empty self-hosted model over this one.
    EXPECT_EQ(stored_mastra().at("selection"),
              (json{{"activeSource", "local"},
                    {"models", {{"local", ""}, {"selfHosted", "written meanwhile"}, {"cloud", "c"}}}}));
}

// Choosing another on-device model stops the running server (its next use loads the new model);
// choosing a source or a cloud model leaves it running.
TEST_F(ModelSelection, ChoosingAnOnDeviceModelStopsTheRunningServerFirst) {
    auto state = std::make_shared<tolvane_model::LocalServerState>();
    tolvane::managed::manage(state);
    // A destructor clears the managed state on every way out of the test, including the early
    // return of a failed ASSERT.
    struct ClearManaged {
        ~ClearManaged() { tolvane::managed::clear(); }
    } clear_managed;
    // A plain sleep stands in for the server: the test needs a live process that doesn't end by
    // itself, not one that answers requests.
    auto started = process::start({.argv = {"sleep", "600"}, .stdout_mode = process::Stdio::null,
                                   .stderr_mode = process::Stdio::null});
    ASSERT_TRUE(started.ok()) << started.error();
    auto child = std::make_shared<process::Child>(std::move(*started));
    // Taken now because `child` is moved into the state below and can't be used afterwards.
    const pid_t pid = child->pid();
    // Watches the child without keeping it alive. After the move the state holds the one owning
    // pointer, so this expires as soon as the state lets go of it.
    std::weak_ptr<process::Child> watched = child;
    *state->server.lock() = tolvane_model::LocalServer{std::move(child), "http://127.0.0.1:1/v1", {}};
    write_selection_value(json{{"activeSource", "local"}});

    for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
             {"tolvane_set_source", {{"source", "cloud"}}}, {"tolvane_cloud_select", {{"modelId", "c"}}}}) {
        SCOPED_TRACE(command);
        ASSERT_TRUE(testing_support::call_command(commands, command, args).ok);
        EXPECT_TRUE(state->server.lock()->has_value());
        // The state may still hold a record of a process that has ended, so the process itself is
        // looked up as well.
        EXPECT_TRUE(testing_support::command_line(pid).has_value());
    }
    // Two changes and no server status between them: neither command reported a stop.
    EXPECT_EQ(event_names(), (std::vector<std::string>{"tolvane-model-changed", "tolvane-model-changed"}));

    ASSERT_TRUE(testing_support::call_command(commands, "tolvane_model_select", {{"modelId", "qwen3.5-9b"}}).ok);
    EXPECT_FALSE(state->server.lock()->has_value());
    EXPECT_TRUE(watched.expired()) << "the record of the server is dropped, which kills it";
    // Polled, because a killed process can take a moment to disappear after the record has been
    // dropped.
    EXPECT_TRUE(testing_support::poll_until([&] { return !testing_support::command_line(pid); }))
        << "the process is gone";
    // The order is part of the check: the stop is announced before the changed model, so a window
    // that reacts to the change finds the old server already reported as stopped.
    EXPECT_EQ(event_names(), (std::vector<std::string>{"tolvane-model-changed", "tolvane-model-changed",
                                                       "tolvane-server-status", "tolvane-model-changed"}));
    EXPECT_EQ(events->named("tolvane-server-status").at(0).payload, json("stopped"));
    EXPECT_EQ(stored_mastra().at("selection").at("models").at("local"), "qwen3.5-9b");
    // Nothing held: a second choice stops nothing and only tells the windows.
    ASSERT_TRUE(testing_support::call_command(commands, "tolvane_model_select", {{"modelId", "qwen3.5-4b"}}).ok);
    // Still the one event from the first choice. With no server in the state there is nothing to
    // stop, and so no further "stopped" is sent.
    EXPECT_EQ(events->named("tolvane-server-status").size(), 1u);
}

}  // namespace selection_test
}  // namespace
