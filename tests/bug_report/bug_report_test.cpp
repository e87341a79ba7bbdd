// The bug-report form's reads: which log is the newest, how much of it comes back and how bad
// UTF-8 reads, and which picked files are sent, refused, and with which media type.
#include "bug_report/bug_report.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/commands.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace bug_report_test {

namespace fs = std::filesystem;
using testing_support::write_file;

// The file's modification time set `age` before now, so "newer" does not depend on write order.
void age_file(const fs::path& path, std::chrono::hours age) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// Decoding is strict: with no characters to ignore and no end pointer, sodium fails on a line
// break or on text left over, and the caller gets a marker text. A buffer as long as the text
// suffices, because four base64 characters hold at most three bytes.
std::string decode_base64(const std::string& text) {
    std::string out(text.size(), '\0');
    size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return "<not base64>";
    out.resize(length);
    return out;
}

// A text of `size` bytes whose every position can be told apart from its neighbours.
std::string numbered_bytes(std::size_t size) {
    std::string out;
    for (std::size_t i = 0; out.size() < size; ++i) out += std::to_string(i) + "\n";
    out.resize(size);
    return out;
}

// Each test gets its own temporary home and command table, and calls the commands by name with
// JSON arguments.
class BugReport : public ::testing::Test {
protected:
    void SetUp() override { bug_report::register_commands(commands); }
    fs::path log_dir() const { return home.app_data() / "logs"; }
    testing_support::CommandAnswer logs() { return testing_support::call_command(commands, "read_bug_report_logs"); }
    testing_support::CommandAnswer attach(const fs::path& path) {
        return testing_support::call_command(commands, "read_bug_report_attachment", {{"path", path.string()}});
    }

    testing_support::TempHome home;
    tolvane::Commands commands;
};

TEST_F(BugReport, NoLogFolderOrNoLogFileGivesTheEmptyText) {
    ASSERT_FALSE(fs::exists(log_dir()));
    auto answer = logs();
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, "");

    // Each name misses the .log extension in its own way: .log alone is a hidden name with no
    // extension, .LOG differs in case, and app.log.1 ends in .1. A folder without a match answers
    // like a missing one, with success and an empty text.
    write_file(log_dir() / "app.txt", "text");
    write_file(log_dir() / ".log", "hidden, no extension");
    write_file(log_dir() / "app.LOG", "upper case");
    write_file(log_dir() / "app.log.1", "rotated");
    answer = logs();
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, "");
}

TEST_F(BugReport, TheNewestLogByModificationTimeIsRead) {
    write_file(log_dir() / "app_2025-01-01.log", "newer\n");
    write_file(log_dir() / "app.log", "older\n");
    // This file and app.txt keep their fresh times, so either would win if the extension were not
    // judged.
    write_file(log_dir() / "app.LOG", "newest but upper case\n");
    write_file(log_dir() / "app.txt", "newest but text\n");
    fs::create_directories(log_dir() / "nested");
    write_file(log_dir() / "nested" / "deep.log", "in a sub-folder\n");
    age_file(log_dir() / "app.log", std::chrono::hours(48));
    age_file(log_dir() / "app_2025-01-01.log", std::chrono::hours(24));
    // Creating deep.log refreshes the folder's own time, so the folder is aged after it. deep.log
    // itself stays fresh and would win if sub-folders were searched.
    age_file(log_dir() / "nested", std::chrono::hours(72));

    auto answer = logs();
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, "newer\n");
}

TEST_F(BugReport, OnlyTheTailComesBackWithBadUtf8Replaced) {
    const std::string big = numbered_bytes(300'000);
    const std::string exact = numbered_bytes(262'144);
    // "é" is C3 A9: a cut right after C3 leaves A9 at the start of the tail.
    const std::string cut_char = std::string("\xC3\xA9") + std::string(262'143, 'x');
    // The cut comes before the replacement, so an answer can be longer than 262,144 bytes: the cut
    // character's text has 262,145, its tail starts with A9, and that one byte becomes the three
    // of U+FFFD, giving 262,146.
    const struct {
        const char* name;
        std::string content;
        std::string expected;
    } cases[] = {
        {"300,000 bytes: the last 262,144", big, big.substr(300'000 - 262'144)},
        {"exactly 262,144 bytes: whole", exact, exact},
        {"invalid UTF-8 replaced", "ok \xFF\xFE end \xC3(\n", "ok \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD(\n"},
        {"a character cut at the start", cut_char, "\xEF\xBF\xBD" + std::string(262'143, 'x')},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(log_dir() / "app.log", c.content);
        auto answer = logs();
        ASSERT_TRUE(answer.ok) << answer.value;
        ASSERT_TRUE(answer.value.is_string());
        EXPECT_EQ(answer.value.get<std::string>().size(), c.expected.size());
        // Compared inside EXPECT_TRUE, a mismatch does not print both texts in full.
        EXPECT_TRUE(answer.value.get<std::string>() == c.expected);
    }
}

TEST_F(BugReport, ANewestLogThatCannotBeOpenedSaysSo) {
    // A link whose target is gone is listed with its own time, and opening it fails.
    write_file(log_dir() / "old.log", "older\n");
    // Makes the link the newer of the two. The expected answer is the failure to open it, not the
    // text of the older log.
    age_file(log_dir() / "old.log", std::chrono::hours(24));
    fs::create_symlink(log_dir() / "gone.log", log_dir() / "app.log");
    auto answer = logs();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Failed to open log: No such file or directory (os error 2)");
}

TEST_F(BugReport, APipeNamedLikeALogDoesNotHoldTheCall) {
    fs::create_directories(log_dir());
    // Opening a pipe for reading normally blocks until a writer opens it, and none does here, so a
    // plain blocking open would hang the test. The pipe is expected to give the empty text, not an
    // error.
    ASSERT_EQ(::mkfifo((log_dir() / "app.log").c_str(), 0600), 0);
    auto answer = logs();
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, "");
}

TEST_F(BugReport, AttachmentUpToTheLimitIsSentWhole) {
    testing_support::TempDir dir;
    std::string bytes(8'388'608, '\0');
    // Keeps the low eight bits of each result, so the content is binary, with zero and non-ASCII
    // bytes: i = 1 gives 7919 >> 3 = 989, stored as 0xDD.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    write_file(dir.path() / "photo.JPG", bytes);

    auto answer = testing_support::dispatch_call(commands, [&] {
        platform::Call call;
        call.name = "read_bug_report_attachment";
        call.args = nlohmann::json{{"path", (dir.path() / "photo.JPG").string()}};
        return call;
    }());
    ASSERT_TRUE(answer.ok);
    // ordered_json keeps the keys in the order of the text, so the key list below checks the order
    // as dumped; a plain json would sort them itself.
    const nlohmann::ordered_json value = nlohmann::ordered_json::parse(answer.value.dump());
    std::vector<std::string> keys;
    for (const auto& [key, _] : value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"data_base64", "mime", "name", "size"}));
    EXPECT_EQ(value["mime"], "image/jpeg");
    EXPECT_EQ(value["name"], "photo.JPG");
    EXPECT_EQ(value["size"], 8'388'608u);
    const std::string data = value["data_base64"];
    EXPECT_EQ(data.find('\n'), std::string::npos);
    // Padded base64 rounds up to whole groups of three bytes: 8,388,610 / 3 is 2,796,203 groups of
    // four characters, or 11,184,812 in all.
    EXPECT_EQ(data.size(), (8'388'608u + 2) / 3 * 4);
    EXPECT_TRUE(decode_base64(data) == bytes);
}

TEST_F(BugReport, AttachmentsThatAreRefused) {
    testing_support::TempDir dir;
    write_file(dir.path() / "big.bin", std::string(8'388'609, 'b'));
    fs::create_directories(dir.path() / "folder");

    // Capturing starts before the call so that the refusal's log line is caught; the size is
    // expected there, while the caller gets only a fixed code.
    testing_support::LogCapture log;
    auto too_large = attach(dir.path() / "big.bin");
    EXPECT_FALSE(too_large.ok);
    EXPECT_EQ(too_large.value, "attachment_too_large");
    EXPECT_TRUE(log.contains("bug report attachment refused: 8388609 bytes")) << ::testing::PrintToString(log.messages());

    auto folder = attach(dir.path() / "folder");
    EXPECT_FALSE(folder.ok);
    EXPECT_EQ(folder.value, "Not a file");

    auto missing = attach(dir.path() / "missing.png");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "Cannot read file: No such file or directory (os error 2)");

    auto no_path = testing_support::call_command(commands, "read_bug_report_attachment", nlohmann::json::object());
    EXPECT_FALSE(no_path.ok);
    EXPECT_EQ(no_path.value, "command read_bug_report_attachment missing required key path");
}

TEST_F(BugReport, AnEmptyFileAndAnOddNameAreSent) {
    testing_support::TempDir dir;
    // The byte 0xFF never occurs in UTF-8, though a Linux file name may hold it. The file must
    // still be found by its raw name; only the name in the answer has the byte replaced.
    const fs::path odd = dir.path() / std::string("bad\xFFname.txt");
    write_file(odd, "");
    auto answer = attach(odd);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["data_base64"], "");
    EXPECT_EQ(answer.value["size"], 0u);
    EXPECT_EQ(answer.value["mime"], "text/plain");
    EXPECT_EQ(answer.value["name"], "bad\xEF\xBF\xBDname.txt");
}

TEST(BugReportMime, ByTheExtensionCaseFolded) {
    // The last extension alone decides: archive.tar.gz counts as .gz, and .png alone is a hidden
    // name without an extension. A missing, empty or unknown extension falls back to
    // application/octet-stream.
    const struct {
        const char* name;
        const char* mime;
    } cases[] = {
        {"photo.JPG", "image/jpeg"},     {"a.jpeg", "image/jpeg"},        {"a.png", "image/png"},
        {"a.gif", "image/gif"},          {"a.WebP", "image/webp"},        {"a.svg", "image/svg+xml"},
        {"notes.LOG", "text/plain"},     {"a.txt", "text/plain"},         {"a.pdf", "application/pdf"},
        {"a.json", "application/json"},  {"archive.tar.gz", "application/octet-stream"},
        {"README", "application/octet-stream"}, {".png", "application/octet-stream"},
        {"trailing.", "application/octet-stream"}, {"a.p\xFFng", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(bug_report::mime_for_name(c.name), c.mime) << c.name;
}

}  // namespace bug_report_test
}  // namespace
