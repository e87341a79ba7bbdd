// The memory owner and the conversation cursor: which sign-ins turn memory on, how a send binds
// `memory.json` to its sender, the file's exact bytes and what counts as corrupt.
#include "memory/owner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "memory/memory_fixture.h"
#include "memory/write.h"
#include "private_folders/private_folders.h"
#include "support/log_capture.h"

namespace {
namespace owner_test {

namespace fs = std::filesystem;
using memory::Owner;
using memory::cursor::Cursor;

constexpr const char* KEY = "0a1b2c3d";
constexpr const char* CONVERSATION = "4f1c2e9a-0000-4000-8000-000000000001";
const std::string U1_O1 = R"({"userId":"u1","organizationId":"o1"})";

std::string cursor_text(std::uint64_t seq, const std::string& owner = U1_O1) {
    return "{\"seq\":" + std::to_string(seq) + ",\"owner\":" + owner + "}";
}

std::optional<std::string> file_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class MemoryCursor : public memory_testing::MemoryTest {
protected:
    // The conversation's cursor file in account u1's workspaces folder, its folder made as a
    // recorded transcript would have made it.
    fs::path cursor_file() {
        EXPECT_TRUE(accounts::set_current(std::string("u1")));
        auto root = private_folders::root_in(accounts::data_dir().value()).value();
        fs::path file = memory::cursor::path(root, KEY, CONVERSATION).value();
        fs::create_directories(file.parent_path() / "transcript");
        return file;
    }
};

TEST_F(MemoryCursor, ASendBindsTheCursorToItsSender) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // the file's bytes before the send, none: no file
        std::string user;
        std::optional<std::string> organization;
        std::vector<std::string> flags;
        std::uint64_t request_seq;
        std::optional<std::string> after;  // none: no file
        std::string logged;                // a fragment of the one warning, or empty for none
    };
    const std::vector<std::string> on = {"other", "desktop-memory"};
    const Case cases[] = {
        {"first send", std::nullopt, "u1", "o1", on, 5, cursor_text(4), ""},
        {"request seq 0", std::nullopt, "u1", "o1", on, 0, cursor_text(0), ""},
        {"same owner, turns pending", cursor_text(2), "u1", "o1", on, 7, cursor_text(2), ""},
        {"same owner, pending, unknown key kept as is", R"({"seq":2,"extra":[1],"owner":{"organizationId":"o1","userId":"u1"}})",
         "u1", "o1", on, 7, R"({"seq":2,"extra":[1],"owner":{"organizationId":"o1","userId":"u1"}})", ""},
        {"another user", cursor_text(2, R"({"userId":"u2","organizationId":"o1"})"), "u1", "o1", on, 7, cursor_text(6), ""},
        {"another organization", cursor_text(2, R"({"userId":"u1","organizationId":"o2"})"), "u1", "o1", on, 7,
         cursor_text(6), ""},
        {"stored seq equal to the request's", cursor_text(7), "u1", "o1", on, 7, cursor_text(6), ""},
        {"stored seq past the request's", cursor_text(30), "u1", "o1", on, 7, cursor_text(6), ""},
        {"truncated file", R"({"seq":3,"owner":{"userId":"u1")", "u1", "o1", on, 7, cursor_text(6),
         " is corrupt; the write starts over ("},
        {"seq repeated", R"({"seq":3,"seq":3,"owner":{"userId":"u1","organizationId":"o1"}})", "u1", "o1", on, 7,
         cursor_text(6), " is corrupt; the write starts over (duplicate key \"seq\""},
        {"seq as a text", R"({"seq":"3","owner":{"userId":"u1","organizationId":"o1"}})", "u1", "o1", on, 7,
         cursor_text(6), " is corrupt; the write starts over (invalid type: string \"3\", expected u64)"},
        {"owner without organization", R"({"seq":3,"owner":{"userId":"u1"}})", "u1", "o1", on, 7, cursor_text(6),
         " is corrupt; the write starts over (missing field `organizationId`)"},
        {"a flag that only begins with the name", std::nullopt, "u1", "o1", {"desktop-memory-x"}, 5, std::nullopt, ""},
        {"no organization", std::nullopt, "u1", std::nullopt, on, 5, std::nullopt, ""},
        {"memory off leaves a foreign cursor alone", cursor_text(30, R"({"userId":"u2","organizationId":"o1"})"), "u1",
         "o1", {}, 5, cursor_text(30, R"({"userId":"u2","organizationId":"o1"})"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = cursor_file();
        fs::remove(file);
        if (c.before) std::ofstream(file, std::ios::binary) << *c.before;
        sign_in_with("u1", memory_testing::access_token(c.user, c.organization, c.flags));
        testing_support::LogCapture logs;

        memory::write::bind_to_sender(KEY, CONVERSATION, c.request_seq);

        EXPECT_EQ(file_text(file), c.after);
        std::vector<std::string> warnings;
        for (const auto& line : logs.lines())
            if (line.message.rfind("[memory] ", 0) == 0) warnings.push_back(line.message);
        if (c.logged.empty()) {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].rfind("[memory] the cursor " + file.string() + c.logged, 0), 0u) << warnings[0];
        }
    }
}

TEST_F(MemoryCursor, AFailedBindIsLoggedAndTheSendGoesOn) {
    const fs::path file = cursor_file();
    fs::remove_all(file.parent_path());
    fs::create_directories(file);  // a folder where the file belongs: the atomic rename fails
    sign_in("u1", "o1");
    testing_support::LogCapture logs;

    memory::write::bind_to_sender(KEY, CONVERSATION, 3);
    memory::write::bind_to_sender(KEY, "../escape", 3);

    std::vector<std::string> warnings;
    for (const auto& line : logs.lines())
        if (line.message.rfind("[memory] ", 0) == 0) warnings.push_back(line.message);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], "[memory] the cursor " + file.string() + " is not readable; the write starts over (Is a directory)");
    EXPECT_EQ(warnings[1].rfind(std::string("[memory] ") + CONVERSATION + ": not bound to the sender (rename: ", 0), 0u)
        << warnings[1];
    EXPECT_EQ(warnings[2], "[memory] ../escape: not bound to the sender (invalid conversation id or project hash)");
    EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(MemoryCursor, TheCursorWarningsShowThePathWholeOnOneLine) {
    // A folder name with a line feed cannot start a line of its own; a path past the cap of one
    // outside value is still shown whole.
    const fs::path base = cursor_file().parent_path();
    const std::string long_name(120, 'n');
    struct Case {
        fs::path folder;
        std::string shown;  // the folder as the warning shows it
    };
    const Case cases[] = {
        {base / "a\nWARN forged", base.string() + "/a\\nWARN forged"},
        {base / long_name / long_name, base.string() + "/" + long_name + "/" + long_name},
        {base / "tab\there é", base.string() + "/tab\\there é"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        fs::create_directories(c.folder / "memory.json");  // a folder: not readable
        fs::create_directories(c.folder / "corrupt");
        std::ofstream(c.folder / "corrupt" / "memory.json", std::ios::binary) << R"({"seq":3)";
        testing_support::LogCapture logs;

        EXPECT_EQ(memory::cursor::read(c.folder / "memory.json"), std::nullopt);
        EXPECT_EQ(memory::cursor::read(c.folder / "corrupt" / "memory.json"), std::nullopt);

        std::vector<std::string> warnings;
        for (const auto& line : logs.lines())
            if (line.message.rfind("[memory] ", 0) == 0) warnings.push_back(line.message);
        ASSERT_EQ(warnings.size(), 2u);
        EXPECT_EQ(warnings[0], "[memory] the cursor " + c.shown +
                                   "/memory.json is not readable; the write starts over (Is a directory)");
        EXPECT_EQ(warnings[1].rfind("[memory] the cursor " + c.shown +
                                        "/corrupt/memory.json is corrupt; the write starts over (",
                                    0),
                  0u)
            << warnings[1];
    }
}

TEST_F(MemoryCursor, AnAdvanceWritesOnlyOverTheCursorItWasReadFrom) {
    const fs::path file = cursor_file();
    const Owner u1{"u1", "o1"};
    ASSERT_TRUE(memory::cursor::write(file, Cursor{4, u1}));
    auto advance = [&](std::uint64_t expected) {
        return memory::cursor::update(file, [&](const std::optional<Cursor>& current) {
            return memory::cursor::advance_change(current, u1, expected, 9);
        });
    };
    ASSERT_TRUE(advance(3));  // a bind moved it in between: nothing written, still a success
    EXPECT_EQ(file_text(file), cursor_text(4));
    ASSERT_TRUE(advance(4));
    EXPECT_EQ(file_text(file), cursor_text(9));
    EXPECT_EQ(memory::cursor::read(file), (Cursor{9, u1}));
    EXPECT_EQ(memory::cursor::advance_change(std::nullopt, u1, 9, 12), std::nullopt);
    EXPECT_EQ(memory::cursor::advance_change(Cursor{9, {"u1", "o2"}}, u1, 9, 12), std::nullopt);
}

TEST_F(MemoryCursor, TheSessionNeedsAUserAndAnOrganization) {
    EXPECT_EQ(memory::current_session(), std::nullopt) << "nobody signed in";
    sign_in("u1", "o1", {"desktop-memory"});
    EXPECT_EQ(memory::current_session(), (memory::Session{{"u1", "o1"}, true}));
    sign_in("u1", "o1", {"Desktop-Memory"});
    EXPECT_EQ(memory::current_session(), (memory::Session{{"u1", "o1"}, false}));
    sign_in("u1", std::nullopt);
    EXPECT_EQ(memory::current_session(), std::nullopt);
    sign_in_with("u1", "not a token");
    EXPECT_EQ(memory::current_session(), std::nullopt);
}

}  // namespace owner_test
}  // namespace
