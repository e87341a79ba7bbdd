// Memory against hostile input: files in the cursor's place that are no file, and fact texts
// built to make the redaction patterns slow.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstddef>
#include <string>

#include "memory/facts.h"
#include "memory/memory_fixture.h"
#include "memory/owner.h"
#include "memory/redact.h"
#include "private_folders/private_folders.h"
#include "support/log_capture.h"

namespace {
namespace hostile_test {

namespace fs = std::filesystem;

class MemoryHostileCursor : public memory_testing::MemoryTest {
protected:
    fs::path cursor_file() {
        EXPECT_TRUE(accounts::set_current(std::string("u1")));
        auto root = private_folders::root_in(accounts::data_dir().value()).value();
        fs::path file = memory::cursor::path(root, "0a1b2c3d", "4f1c2e9a-0000-4000-8000-000000000002").value();
        fs::create_directories(file.parent_path() / "transcript");
        return file;
    }
};

// A pipe, a device or a huge file in the cursor's place would block the send that binds it, or
// fill memory.
TEST_F(MemoryHostileCursor, ACursorThatIsNoRegularFileIsUnreadableAndReplacedAtTheNextSend) {
    struct Case {
        const char* name;
        void (*place)(const fs::path&);
        const char* why;
    };
    const Case cases[] = {
        {"a named pipe", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         "not a regular file"},
        {"a link to an endless device", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); },
         "not a regular file"},
        {"a sparse file of a terabyte",
         [](const fs::path& file) {
             std::ofstream{file};
             fs::resize_file(file, std::uintmax_t{1} << 40);
         },
         "larger than 65536 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = cursor_file();
        fs::remove(file);
        c.place(file);
        sign_in("u1", "o1", {"desktop-memory"});
        testing_support::LogCapture logs;

        EXPECT_EQ(memory::cursor::read(file), std::nullopt);
        memory::cursor::bind_to_sender("0a1b2c3d", "4f1c2e9a-0000-4000-8000-000000000002", 5);

        const auto messages = logs.messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0],
                  "[memory] the cursor " + file.string() + " is not readable; the write starts over (" + c.why + ")");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(memory::cursor::read(file), (memory::cursor::Cursor{4, {"u1", "o1"}}));
    }
}

// A model's fact of a few megabytes: "eyJ" after every '-' of one long base64url run, with a '.'
// and "eyJ" at its end, once made the token search rescan the run from each start. Behind a key
// word the whole run is one value, so the fact is kept, redacted.
TEST(MemoryHostileFacts, AFactOfManyTokenStartsIsRedactedInOnePass) {
    std::string text = "token=";
    while (text.size() < (std::size_t{8} << 20)) text += "eyJaaaaaaaaaaaa-";
    text += ".eyJ";
    const auto kept = memory::extract::keep(memory::extract::RawFact{text, "preference", "user"});
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->text, "token=[REDACTED]");
    EXPECT_EQ(memory::redact::redact("a eyJhbGciOiJI-eyJzdWIiOiIx.eyJzdWIiOiIxMjM0.sig b eyJhbGciOiJIUzI1.eyJ"),
              "a [REDACTED] b eyJhbGciOiJIUzI1.eyJ");
}

// Facts of two megabytes shaped against the sentence test and the base64 rule: one clause of a
// secret word and one word of a million key-value parts, half a million secret words in one
// clause, 400,000 short clauses, and 100,000 base64 credentials. Each is judged in one
// pass (a search that went back over what it had judged would not end in the test's time).
TEST(MemoryHostileFacts, SentencesAndBase64WordsOfMegabytesAreJudgedInOnePass) {
    constexpr std::size_t MB2 = std::size_t{2} << 20;
    std::string parts = "password ";
    while (parts.size() < MB2) parts += "a:";
    EXPECT_FALSE(memory::redact::names_secret_value(parts));
    EXPECT_TRUE(memory::redact::names_secret_value(parts + " Winter2024!"));

    std::string words;
    while (words.size() < MB2) words += "pwd ";
    EXPECT_FALSE(memory::redact::names_secret_value(words));

    std::string clauses;
    while (clauses.size() < MB2) clauses += "PIN. ";
    EXPECT_FALSE(memory::redact::names_secret_value(clauses));
    EXPECT_TRUE(memory::redact::names_secret_value(clauses + "PIN 4821"));

    std::string encoded;
    std::string markers;
    while (encoded.size() < MB2) {
        encoded += "YWRtaW46aHVudGVyMg== ";  // "admin:hunter2"
        markers += "[REDACTED] ";
    }
    EXPECT_EQ(memory::redact::redact(encoded), markers);
}

// Facts of two megabytes against each reading across lines, blocks and tables: a YAML block
// under a secret key, many blocks and name/value pairs, a table with a header of a hundred
// thousand secret columns over short rows, command lines of a million credential flags and one
// unclosed quote, a clause that runs over a million lines, questions that each take the clause
// after them, a key whose value would be on a later line, an unquoted value of closing marks only,
// an unclosed triple-quoted value and a URL whose password part never reaches an '@'. Each is
// read in one pass; a reading that went back over its lines would not end in the test's time.
TEST(MemoryHostileFacts, ReadingsAcrossLinesTablesAndBlocksOfMegabytesAreOnePass) {
    constexpr std::size_t MB2 = std::size_t{2} << 20;
    const auto grown = [&](std::string head, const std::string& unit, std::string tail = "") {
        while (head.size() < MB2) head += unit;
        return head + tail;
    };
    const auto count = [](const std::string& text, std::string_view what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
        return n;
    };
    using memory::redact::redact;

    const auto block = redact(grown("password: |\n", "  Winter2024!\n"));
    ASSERT_TRUE(block.has_value());
    EXPECT_TRUE(*block == "password: [REDACTED]\n  [REDACTED]\n");

    const std::string blocks = grown("", "pass: >-\n  Winter2024!\n- name: API_TOKEN\n  value: Winter2024!\n");
    const auto blocks_redacted = redact(blocks);
    ASSERT_TRUE(blocks_redacted.has_value());
    EXPECT_EQ(count(*blocks_redacted, "Winter2024!"), 0u);

    std::string table = grown("|", " password |", "\n");
    while (table.size() < 2 * MB2) table += "| Winter2024! |\n";
    const auto table_redacted = redact(table);
    ASSERT_TRUE(table_redacted.has_value());
    EXPECT_EQ(count(*table_redacted, "Winter2024!"), 0u);

    const auto flags = redact(grown("mysql", " -pWinter2024! --password Winter2024!"));
    ASSERT_TRUE(flags.has_value());
    EXPECT_EQ(count(*flags, "Winter2024!"), 0u);
    const std::string unclosed = grown("sshpass -p \"", "Winter2024! ");
    EXPECT_TRUE(redact(unclosed) == "sshpass -p [REDACTED]");

    const std::string lines = grown("password\n", "and more\n", "Winter2024!");
    EXPECT_TRUE(memory::redact::names_secret_value(lines));
    EXPECT_FALSE(memory::redact::names_secret_value(grown("", "password\n")));
    const std::string questions = grown("", "Which password? None. ");
    EXPECT_FALSE(memory::redact::names_secret_value(questions));
    EXPECT_TRUE(memory::redact::names_secret_value(questions + "Which password? Winter2024!"));

    // Compared whole, not printed: a failure must not print megabytes.
    EXPECT_TRUE(redact(grown("password:", "\n")) == grown("password:", "\n"));
    EXPECT_TRUE(redact(grown("pwd=", ",")) == grown("pwd=", ","));
    EXPECT_TRUE(redact(grown("password = \"\"\"", "Winter2024! ")) == "password = \"\"\"[REDACTED]");
    EXPECT_TRUE(redact(grown("a://b:", "/")) == grown("a://b:", "/"));
}

// Facts of two megabytes against the readings of a text as it reads and of continued command
// lines: look-alike letters, JSON and percent escapes, words broken at a line's end, compatibility
// forms, one command continued over a million lines, base64 wrapped over as many and a value of a
// million quoted pieces. Each is read in one pass.
TEST(MemoryHostileFacts, LookAlikesEscapesAndContinuedCommandsOfMegabytesAreOnePass) {
    constexpr std::size_t MB2 = std::size_t{2} << 20;
    const auto grown = [&](std::string head, const std::string& unit, std::string tail = "") {
        while (head.size() < MB2) head += unit;
        return head + tail;
    };
    const auto dropped = [](const std::string& text) {
        return !memory::extract::keep(memory::extract::RawFact{text, "learning", "user"}).has_value();
    };
    EXPECT_TRUE(dropped(grown("", "p\u0430ss: Winter2024! ")));
    EXPECT_TRUE(dropped(grown("", "\\u0061%41%4")));
    EXPECT_TRUE(dropped(grown("", "pass-\n  word -   ")));
    EXPECT_TRUE(dropped(grown("", "\U0001D429\u24DFs\u0332 \u0410\u0420\u0406 ")));

    std::string continued = "cqlsh";
    while (continued.size() < MB2) continued += " -u c \\\n -p Winter2024!";
    const auto redacted = memory::redact::redact(continued);
    ASSERT_TRUE(redacted.has_value());
    EXPECT_EQ(redacted->find("Winter2024!"), std::string::npos);

    // Base64 wrapped over half a million lines is joined once, and each line judged once.
    EXPECT_TRUE(memory::redact::redact(grown("", "AAAA\n")) == grown("", "AAAA\n"));
    EXPECT_TRUE(memory::redact::redact(grown("YWRtaW46UW03IXZS\n", "QUFB\n", "MnBMeA==")) == "[REDACTED]");
    EXPECT_TRUE(memory::redact::redact(grown("Authorization: Basic YWRt", "\n  QUFB")) == "Authorization: Basic [REDACTED]");

    // A value concatenated from a million quoted pieces over as many lines goes in one match.
    EXPECT_TRUE(memory::redact::redact(grown("password = \"Qm7!\"", " +\n  \"ab\"")) == "password = \"[REDACTED]\"");
    EXPECT_TRUE(memory::redact::redact(grown("", "[REDACTED]' \"x")) == grown("", "[REDACTED]' \"x"));
}

}  // namespace hostile_test
}  // namespace
