// The first-run migration as account preparation runs it: the empty case, the recents, the known
// spellings, and a whole older folder built with real git, run twice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "store_fixture.h"
#include "workspace_list/workspace_list.h"
#include "workspaces/first_run.h"
#include "private_folders/private_folders.h"
#include "workspaces/record.h"

namespace {
namespace first_run_prepare_test {

namespace fs = std::filesystem;
namespace first_run = workspaces::first_run;
using first_run::Spellings;

class PrepareTest : public workspace_tests::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        base = fs::canonical(home.root());
        legacy = base / "legacy";
        data = accounts::data_dir().value();
        fs::create_directories(legacy);
    }
    std::vector<std::string> data_entries() const { return testing_support::relative_entries(data); }
    first_run::Outcome prepare(bool records_copied = false) const {
        return first_run::prepare_in(legacy, data, records_copied);
    }

    fs::path base;
    fs::path legacy;
    fs::path data;
};

TEST_F(PrepareTest, WithNothingOlderOnlyTheWorkspaceRootIsMade) {
    const auto before = data_entries();
    const auto outcome = prepare();
    EXPECT_TRUE(outcome.records);
    EXPECT_TRUE(outcome.folders);
    auto expected = before;
    expected.push_back("workspaces");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(data_entries(), expected);
    EXPECT_TRUE(fs::is_empty(data / "workspaces"));
}

// The recents become `recents.json`, which the workspace list reads until it has a list of its
// own. A file that list would refuse (not JSON, not a list of recents, not UTF-8, larger than it
// reads) is passed over with a warning: copied, it would fail every later read and write of the
// list. Each case ends with a list that reads.
TEST_F(PrepareTest, RecentsAreCopiedOncePerFolder) {
    fs::create_directories(base / "p");
    fs::create_directory_symlink(base / "p", base / "l");
    const std::string p = (base / "p").string();
    const std::string l = (base / "l").string();
    const std::string source = (legacy / "recent-projects.json").string();
    struct Case {
        const char* name;
        std::string source;
        std::optional<std::string> existing;
        std::optional<std::string> expected;  // none: no recents.json
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"not JSON is passed over", "not json\n\x01", std::nullopt, std::nullopt,
         "workspaces: the recents are passed over: " + source + ": syntax error while parsing value - invalid literal; last read: 'no' at line 1, column 2"},
        {"two spellings of one folder give the first entry",
         nlohmann::json::array({{{"name", "link"}, {"path", l}}, {{"name", "real"}, {"path", p}},
                                {{"name", "gone"}, {"path", "/no/such"}}})
             .dump(),
         std::nullopt,
         "[\n  {\n    \"name\": \"link\",\n    \"path\": \"" + p +
             "\"\n  },\n  {\n    \"name\": \"gone\",\n    \"path\": \"/no/such\"\n  }\n]",
         ""},
        {"records as arrays", "[[\"a\", \"/x\"]]", std::nullopt, "[\n  {\n    \"name\": \"a\",\n    \"path\": \"/x\"\n  }\n]",
         ""},
        {"a list of something else is passed over", "[1]", std::nullopt, std::nullopt,
         "workspaces: the recents are passed over: " + source +
             ": invalid type: integer `1`, expected struct RecentProject"},
        {"not UTF-8 is passed over", "[\"\xff\"]", std::nullopt, std::nullopt,
         "workspaces: the recents are passed over: " + source + ": stream did not contain valid UTF-8"},
        {"an existing list stays", "[]", std::string("[]"), "[]", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(data / "recents.json");
        fs::remove(data / "workspace-list.json");
        if (c.existing) testing_support::write_file(data / "recents.json", *c.existing);
        testing_support::write_file(legacy / "recent-projects.json", c.source);
        testing_support::LogCapture logs;
        EXPECT_TRUE(first_run::adopt_recents(legacy, data));
        if (c.expected) {
            EXPECT_EQ(testing_support::read_file(data / "recents.json"), *c.expected);
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(data / "recents.json")));
        }
        if (!c.warning.empty()) {
            EXPECT_TRUE(logs.contains(c.warning)) << c.warning << "\n" << testing::PrintToString(logs.messages());
        }
        EXPECT_EQ(testing_support::read_file(legacy / "recent-projects.json"), c.source);
        const auto list = workspace_list::read_entries();
        EXPECT_TRUE(list.ok()) << list.error();
    }
}

// A file far larger than the earlier build ever wrote (sparse here: 64 MiB and one byte that cost
// no disk) is not read at all: it is passed over with a warning, stays in the earlier folder, and
// neither the recents nor a state record come from it.
TEST_F(PrepareTest, EarlierFilesLargerThan64MiBArePassedOver) {
    const std::uint64_t over = (std::uint64_t{64} << 20) + 1;
    for (const char* name : {"recent-projects.json", "project-state.json", "project-storage.json"}) {
        testing_support::write_file(legacy / name, "[]");
        ASSERT_EQ(::truncate((legacy / name).c_str(), static_cast<off_t>(over)), 0);
    }
    testing_support::LogCapture logs;

    const auto outcome = prepare();

    EXPECT_TRUE(outcome.records);
    EXPECT_FALSE(fs::exists(data / "recents.json"));
    EXPECT_TRUE(logs.contains("workspaces: the recents are passed over: " + (legacy / "recent-projects.json").string() +
                              ": larger than 64 MiB"));
    for (const char* name : {"project-state.json", "project-storage.json"}) {
        EXPECT_TRUE(logs.contains((legacy / name).string() + ": larger than 64 MiB; it is passed over")) << name;
        EXPECT_EQ(fs::file_size(legacy / name), over) << name << " stays where it is";
    }
    EXPECT_TRUE(fs::is_empty(data / "workspaces"));
    EXPECT_TRUE(workspace_list::read_entries().ok());
}

// The workspace list makes its own list file of the recents, each entry with a time added: recents
// within 64 MiB whose list would not be would have it write a file it refuses to read from then on.
// Here 4,181 entries with names of 16,000 characters: 67,100,871 bytes of recents, 64 MiB less
// 7,993, and the list about 150 KB more. They are passed over, and the list keeps reading.
TEST_F(PrepareTest, RecentsWhoseWorkspaceListWouldOutgrowItsReadArePassedOver) {
    const std::string name(16'000, 'a');
    std::string source = "[";
    for (int i = 0; i < 4'181; ++i) {
        char path[16];
        std::snprintf(path, sizeof path, "/n/%06d", i);
        source += std::string(i ? "," : "") + "[\"" + name + "\",\"" + path + "\"]";
    }
    source += "]";
    testing_support::write_file(legacy / "recent-projects.json", source);
    testing_support::LogCapture logs;

    EXPECT_TRUE(first_run::adopt_recents(legacy, data));
    for (int read = 0; read < 2; ++read) {
        const auto list = workspace_list::read_entries();
        EXPECT_TRUE(list.ok()) << "read " << read << ": " << list.error();
    }
    EXPECT_FALSE(fs::exists(data / "recents.json"));
    EXPECT_TRUE(logs.contains("workspaces: the recents are passed over: " + (legacy / "recent-projects.json").string() +
                              ": the workspace list made of them would be larger than 64 MiB"));
}

TEST_F(PrepareTest, KnownSpellingsAreLongestFirstAndSkipSessionCopies) {
    const fs::path root = private_folders::root_in(data).value();
    ASSERT_TRUE(workspaces::update_in(root, "/a", [](workspaces::WorkspaceFile& r) { r.saved_as = {"/bb"}; }).ok());
    const std::string session = (legacy / "worktrees" / "k1" / "session-1" / "x").string();
    ASSERT_TRUE(workspaces::update_in(root, session, [](workspaces::WorkspaceFile&) {}).ok());
    const Spellings copied = {{"/cc", "/a"}, {"/dd", "/elsewhere"}, {"/a", "/a"}};
    EXPECT_EQ(first_run::known_spellings(root, copied, legacy), (Spellings{{"/bb", "/a"}, {"/cc", "/a"}, {"/a", "/a"}}));
}

TEST_F(PrepareTest, RecordsAlreadyCopiedRunOnlyTheFolders) {
    testing_support::write_file(legacy / "project-state.json", nlohmann::json{{"/w", nlohmann::json::object()}}.dump());
    testing_support::write_file(legacy / "recent-projects.json", "[]");
    const auto outcome = prepare(true);
    EXPECT_TRUE(outcome.records);
    EXPECT_TRUE(outcome.folders);
    EXPECT_TRUE(fs::is_empty(data / "workspaces"));
    EXPECT_FALSE(fs::exists(data / "recents.json"));
}

TEST_F(PrepareTest, AnUnreadableStateFileStopsTheRun) {
    fs::create_directories(legacy / "project-state.json" / "inside");
    testing_support::write_file(legacy / "recent-projects.json", "[]");
    testing_support::LogCapture logs;
    const auto outcome = prepare();
    EXPECT_FALSE(outcome.records);
    EXPECT_FALSE(outcome.folders);
    EXPECT_TRUE(logs.contains("workspaces: " + (legacy / "project-state.json").string() +
                              " is not read; the copy runs again on the next start"));
    EXPECT_FALSE(fs::exists(data / "recents.json"));
}

// The older folder of the fixture script, migrated twice with the records stage left unmarked:
// the second run changes no record and says once per stored share that its page has one.
TEST_F(PrepareTest, TheWholeOlderFolderTwiceAddsNothingTheSecondTime) {
    const fs::path script = testing_support::tests_dir() / "fixtures" / "legacy_layout" / "make_legacy.sh";
    const fs::path folder = base / "project";
    const fs::path link = base / "project-link";
    const std::string command = "bash '" + script.string() + "' '" + legacy.string() + "' '" + folder.string() +
                                "' '" + link.string() + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);

    const auto first = prepare();
    EXPECT_TRUE(first.records);
    const auto record = workspaces::load_in(data / "workspaces", folder.string());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->saved_as, std::vector<std::string>{link.string()});
    EXPECT_EQ(record->state.lists.conversations.conversations.size(), 2u);
    EXPECT_EQ(record->artifacts.size(), 2u);
    std::map<std::string, std::string> before;
    for (const auto& file : workspaces::all_files_in(data / "workspaces").records) {
        before[file.path] = workspaces::to_bytes(file).value();
    }

    testing_support::LogCapture logs;
    const auto second = prepare();
    EXPECT_TRUE(second.records);
    std::map<std::string, std::string> after;
    for (const auto& file : workspaces::all_files_in(data / "workspaces").records) {
        after[file.path] = workspaces::to_bytes(file).value();
    }
    EXPECT_EQ(after, before);
    std::size_t another = 0;
    for (const auto& message : logs.messages()) {
        if (message.find(" has another share; share ") != std::string::npos) ++another;
    }
    EXPECT_EQ(another, record->artifacts.size());
}

}  // namespace first_run_prepare_test
}  // namespace
