// Project storage and the pins file through their commands, on real files: stored values and
// their order, removal, values too deep to keep, the signed-out answers, and pins files that are
// missing, empty, unreadable or reached through a link out of the folder.
#include "workspaces/storage.h"

#include <gtest/gtest.h>

#include "private_folders/project_hash.h"
#include "store_fixture.h"
#include "support/damaged_file.h"
#include "support/hook_override.h"

namespace {
namespace storage_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::TempDir;
using workspace_tests::nested;
using workspace_tests::StoreTest;

using StorageTest = StoreTest;

TEST_F(StorageTest, ValuesComeBackAsStoredAndOnlyNullRemovesOne) {
    EXPECT_EQ(get("absent"), nullptr);
    EXPECT_TRUE(fs::is_directory(root / "6cc129dd")) << "a get makes the private folder";
    EXPECT_FALSE(fs::exists(record_of())) << "but writes no record";

    const json values[] = {false, 0, "", json::array(), json::object(), -3, 1.5, json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}};
    int i = 0;
    for (const json& value : values) {
        const std::string key = "k" + std::to_string(i++);
        ASSERT_TRUE(set(key, value).ok) << value;
        EXPECT_EQ(get(key), value);
    }
    // Object keys come back in byte order at every depth; keys are written in byte order.
    const std::string written = bytes_of(record_of());
    EXPECT_NE(written.find("\"k7\": {\n      \"a\": {\n        \"b\": 3,\n        \"y\": 2\n      },\n      \"z\": 1"),
              std::string::npos)
        << written;
    EXPECT_LT(written.find("\"k0\""), written.find("\"k1\""));

    ASSERT_TRUE(set("k0", nullptr).ok);
    EXPECT_EQ(get("k0"), nullptr);
    ASSERT_TRUE(set("never", nullptr).ok);
    for (int k = 1; k < i; ++k) ASSERT_TRUE(set("k" + std::to_string(k), nullptr).ok);
    EXPECT_NE(bytes_of(record_of()).find("\"storage\": {}\n}"), std::string::npos);

    // A null for an absent key still writes (and here makes) the record.
    ASSERT_TRUE(set("", nullptr, "/fresh").ok);
    EXPECT_TRUE(fs::exists(root / private_folders::project_hash_str("/fresh") / "workspace.json"));
}

TEST_F(StorageTest, AValueTooDeepForTheRecordIsRefused) {
    for (const bool objects : {false, true}) {
        auto refused = set("deep", nested(126, objects));
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, "value nested too deeply to be stored");
        EXPECT_FALSE(fs::exists(record_of()));

        ASSERT_TRUE(set("deep", nested(125, objects)).ok);
        EXPECT_EQ(get("deep"), nested(125, objects)) << "the record still reads";
        fs::remove(record_of());
    }
}

// The record's reader takes at most 64 MiB: a value that would make it longer is refused rather
// than written into a record no later read would take.
TEST_F(StorageTest, AValueTooLargeForTheRecordIsRefused) {
    ASSERT_TRUE(set("small", 1).ok);
    const std::string before = bytes_of(record_of());
    auto refused = set("huge", std::string(std::size_t{64} << 20, 'x'));
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "the record would be larger than 67108864 bytes; it is not written");
    EXPECT_EQ(bytes_of(record_of()), before);
    EXPECT_EQ(get("small"), 1);
}

TEST_F(StorageTest, WithoutAnAccountASetFailsAndAGetIsNull) {
    accounts::set_current(std::nullopt);
    auto refused = set("k", 1);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "no account has signed in");
    EXPECT_EQ(get("k"), nullptr);
}

TEST_F(StorageTest, AMissingValueIsRefusedByTheDispatcher) {
    auto refused = testing_support::call_command(commands, "set_project_storage", {{"folder", "/tmp/w"}, {"key", "k"}});
    ASSERT_FALSE(refused.ok);
    EXPECT_NE(refused.value.get<std::string>().find("value"), std::string::npos) << refused.value;
    EXPECT_FALSE(fs::exists(record_of()));
}

class PinsTest : public StoreTest {
protected:
    testing_support::CommandAnswer read(const fs::path& folder) {
        return testing_support::call_command(commands, "read_pins_file", {{"folder", folder.string()}});
    }
    testing_support::CommandAnswer write(const fs::path& folder, const std::string& contents) {
        return testing_support::call_command(commands, "write_pins_file",
                                             {{"folder", folder.string()}, {"contents", contents}});
    }
    TempDir dir;
};

TEST_F(PinsTest, APinsFileIsWrittenAndReadWhole) {
    const fs::path folder = dir.path() / "project";
    fs::create_directories(folder);
    auto none = read(folder);
    ASSERT_TRUE(none.ok) << none.value;
    EXPECT_EQ(none.value, nullptr);

    ASSERT_TRUE(write(folder, "").ok);
    EXPECT_EQ(read(folder).value, "");
    const std::string yaml = "# pinned\npins:\n  - path: src/\n    label: Sources";
    ASSERT_TRUE(write(folder, yaml).ok);
    EXPECT_EQ(testing_support::read_file(folder / ".tolvane" / "pins.yaml"), yaml);
    EXPECT_EQ(read(folder).value, yaml);

    // A folder reached through a link counts as a folder.
    fs::create_directory_symlink(folder, dir.path() / "linked");
    EXPECT_EQ(read(dir.path() / "linked").value, yaml);
}

TEST_F(PinsTest, PathsThatAreNoFolderAndFilesThatCannotBeRead) {
    std::ofstream(dir.path() / "file") << "x";
    for (const fs::path& bad : {dir.path() / "file", dir.path() / "missing"}) {
        auto r = read(bad);
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.value, "Path is not a directory");
        auto w = write(bad, "x");
        ASSERT_FALSE(w.ok);
        EXPECT_EQ(w.value, "Path is not a directory");
    }

    const fs::path folder = dir.path() / "p";
    const fs::path pins = folder / ".tolvane" / "pins.yaml";
    put(pins, "caf\xe9");
    auto latin1 = read(folder);
    ASSERT_FALSE(latin1.ok);
    EXPECT_EQ(latin1.value, "read " + pins.string() + ": stream did not contain valid UTF-8");

    fs::remove(pins);
    fs::create_directories(pins / "x");
    auto folder_there = read(folder);
    ASSERT_FALSE(folder_there.ok);
    EXPECT_EQ(folder_there.value.get<std::string>().rfind("read " + pins.string() + ": ", 0), 0u);
    EXPECT_FALSE(write(folder, "x").ok) << "a folder that is not empty blocks the rename";

    // A plain file where `.tolvane` belongs.
    const fs::path other = dir.path() / "q";
    put(other / ".tolvane", "x");
    auto blocked = write(other, "x");
    ASSERT_FALSE(blocked.ok);
    EXPECT_EQ(blocked.value.get<std::string>().rfind("create " + (other / ".tolvane").string() + ": ", 0), 0u)
        << blocked.value;
}

TEST_F(PinsTest, LinksLeadingOutOfTheFolderAreRefused) {
    const fs::path folder = dir.path() / "clone";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(folder);
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, folder / ".tolvane");
    auto refused = write(folder, "pins: []");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, (folder / ".tolvane").string() + ": it leads outside the workspace folder");
    EXPECT_TRUE(fs::is_empty(outside));

    // A link to a folder that does not exist yet would otherwise be made outside.
    fs::remove(folder / ".tolvane");
    fs::create_directory_symlink(outside / "made", folder / ".tolvane");
    EXPECT_FALSE(write(folder, "pins: []").ok);
    EXPECT_FALSE(fs::exists(outside / "made"));

    // `pins.yaml` itself as a link.
    fs::remove(folder / ".tolvane");
    fs::create_directories(folder / ".tolvane");
    std::ofstream(outside / "target.yaml") << "theirs";
    fs::create_symlink(outside / "target.yaml", folder / ".tolvane" / "pins.yaml");
    auto linked = write(folder, "mine");
    ASSERT_FALSE(linked.ok);
    EXPECT_EQ(linked.value, (folder / ".tolvane" / "pins.yaml").string() + ": it leads outside the workspace folder");
    EXPECT_EQ(testing_support::read_file(outside / "target.yaml"), "theirs");

    // A link that stays inside the folder is fine.
    fs::remove_all(folder / ".tolvane");
    fs::create_directories(folder / "meta");
    fs::create_directory_symlink(folder / "meta", folder / ".tolvane");
    ASSERT_TRUE(write(folder, "ok").ok);
    EXPECT_EQ(testing_support::read_file(folder / "meta" / "pins.yaml"), "ok");
}

// A cloned repository can ship any of these as its pins file: each is refused at once, unread,
// and left as it is.
TEST_F(PinsTest, APinsFileThatIsNoPlainFileIsRefusedUnread) {
    const fs::path folder = dir.path() / "clone";
    const fs::path pins = folder / ".tolvane" / "pins.yaml";
    for (const testing_support::Damage damage : testing_support::every_damage()) {
        SCOPED_TRACE(testing_support::damage_name(damage));
        auto writer = testing_support::put_damage(pins, damage, "pins: []");
        auto refused = read(folder);
        // Asserted: a reader that waits for a pipe's writer gets its text, and would wait for good
        // at the next read.
        ASSERT_FALSE(refused.ok) << refused.value;
        const std::string text = refused.value.get<std::string>();
        EXPECT_EQ(text.rfind("read " + pins.string() + ": ", 0), 0u) << text;
        if (damage == testing_support::Damage::fifo) {
            EXPECT_EQ(text, "read " + pins.string() + ": not a regular file");
        }
        EXPECT_TRUE(testing_support::damage_still_there(pins, damage));
        writer.reset();
        fs::remove_all(pins);
        fs::remove_all(pins.string() + ".target");
    }
}

// The read goes no further than the write: a `.tolvane` link out of the folder, or a link in the
// pins file's place, is refused.
TEST_F(PinsTest, AReadNeverFollowsALinkOutOfTheFolder) {
    const fs::path folder = dir.path() / "clone";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(folder);
    put(outside / "pins.yaml", "theirs");
    fs::create_directory_symlink(outside, folder / ".tolvane");
    auto refused = read(folder);
    ASSERT_FALSE(refused.ok) << refused.value;
    EXPECT_EQ(refused.value, "read " + (folder / ".tolvane" / "pins.yaml").string() +
                                 ": it leads outside the workspace folder");

    fs::remove(folder / ".tolvane");
    fs::create_directories(folder / ".tolvane");
    fs::create_symlink(outside / "pins.yaml", folder / ".tolvane" / "pins.yaml");
    auto linked = read(folder);
    ASSERT_FALSE(linked.ok) << linked.value;
    EXPECT_EQ(linked.value, "read " + (folder / ".tolvane" / "pins.yaml").string() + ": a symbolic link");

    // A `.tolvane` link that stays inside the folder reads, as it writes.
    fs::remove_all(folder / ".tolvane");
    put(folder / "meta" / "pins.yaml", "ours");
    fs::create_directory_symlink(folder / "meta", folder / ".tolvane");
    EXPECT_EQ(read(folder).value, "ours");
}

// A `.tolvane` swapped for a link out of the folder after it was checked, as a racing process
// could: the pins file is written into the folder that was checked, never through the link.
TEST_F(PinsTest, ADotFolderSwappedForALinkAfterTheCheckTakesNoWriteOut) {
    const fs::path folder = dir.path() / "clone";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(folder / ".tolvane");
    fs::create_directories(outside);
    testing_support::HookOverride swap(workspaces::detail::before_pins_write, [&](const fs::path& dot) {
        fs::rename(dot, folder / "moved");
        fs::create_directory_symlink(outside, dot);
    });
    (void)write(folder, "pins: []");
    EXPECT_FALSE(fs::exists(outside / "pins.yaml")) << "the pins file was written outside the folder";
    EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace storage_test
}  // namespace
