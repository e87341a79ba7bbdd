// The logging facade: the rotating file target, the level filter, the cap on one message and the
// form outside text takes in a line.
#include "logging/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ground/utf8.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace fs = std::filesystem;
using logging::Level;
using testing_support::TempDir;

// The target given with each line written here. The expected prefix is spelled out again in a
// regex and in the cap test, so a change to this name has to be made there too.
constexpr std::string_view TARGET = "tolvane_desktop_lib::logging_test";

// Drops the file target at the end of each test, so the next one starts from nothing.
class FileLog : public ::testing::Test {
protected:
    // Standard output is switched off so that the file is the target under test. The default limit
    // is 1 MiB; tests about rotation pass a smaller one so that a few lines fill a file. It can be
    // called again within one test, after a shutdown, as the table tests do for each case.
    void start(std::size_t max_bytes = 1'048'576) {
        logging::Settings settings;
        settings.to_stdout = false;
        settings.log_folder = folder();
        settings.max_file_bytes = max_bytes;
        logging::init(settings);
    }
    // Tests that read the files have already called shutdown themselves, so this is a second call
    // and shutdown has to accept being repeated. It matters when a failed assertion leaves a test
    // early, with the log still running.
    void TearDown() override { logging::shutdown(); }

    // Nothing in start() creates this folder, so the log has to do it. Tests that plant something
    // in it first create it themselves.
    fs::path folder() const { return dir_.path() / "logs"; }

    // Sorted because directory iteration has no fixed order. The folder must exist, since the
    // iterator throws when it does not.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // A file that cannot be opened gives an empty list, not an error, so callers check the size
    // before they index. Call it after shutdown, when no more lines are being written.
    std::vector<std::string> lines_of(const std::string& name) const {
        std::ifstream in(folder() / name);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // gtest builds a new fixture object for each test, so each test gets its own directory and no
    // log files carry over.
    TempDir dir_;
};

// The sequence number that ends a "line N" message.
long number_of(const std::string& line) { return std::stol(line.substr(line.rfind(' ') + 1)); }

TEST_F(FileLog, ThreeMegabytesLeaveTheCurrentFileAndTwoDatedFiles) {
    start();
    const std::string padding(90, 'x');
    std::size_t written = 0;
    // Only message bytes count towards the 3 MiB. Each line also carries a prefix of 64 bytes and
    // a newline, so messages of about 100 bytes put roughly 5 MiB on disk. That is nearly five
    // files' worth at 1 MiB each, so older dated files must have been dropped for three files to
    // remain.
    for (long n = 0; written < 3 * 1'048'576; ++n) {
        const std::string message = padding + " line " + std::to_string(n);
        logging::info(TARGET, message);
        written += message.size();
    }
    logging::shutdown();

    const auto files = names();
    ASSERT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
    // The last group is optional: a dated name ends in milliseconds and may carry a further
    // three-digit number.
    const std::regex dated(R"(tolvane_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}-\d{3}(_\d{3})?\.log)");
    int dated_count = 0;
    for (const auto& name : files) {
        const auto size = fs::file_size(folder() / name);
        // The limit covers the whole file, prefixes and newlines included, so a line that would
        // pass it has to go into the next file.
        EXPECT_LE(size, 1'048'576u) << name;
        EXPECT_GT(size, 0u) << name;
        if (std::regex_match(name, dated)) ++dated_count;
    }
    EXPECT_EQ(dated_count, 2);
    ASSERT_TRUE(std::count(files.begin(), files.end(), "tolvane.log"));
    const auto current = lines_of("tolvane.log");
    ASSERT_FALSE(current.empty());
    EXPECT_TRUE(std::regex_match(current.front(),
                                 std::regex(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\])"
                                            R"(\[tolvane_desktop_lib::logging_test\]\[INFO\] x+ line \d+)")))
        << current.front();
}

// Rotations in quick succession (several within one millisecond) must still drop the oldest
// dated files: what remains is an unbroken run of the latest lines.
TEST_F(FileLog, RapidRotationsKeepTheLatestLines) {
    // A line takes 71 to 74 bytes with its prefix and newline, so five fit in 400 bytes and a
    // sixth does not. The 2000 lines therefore cause about 400 rotations, and the three files left
    // hold at most 15 lines.
    start(400);
    const long total = 2000;
    for (long n = 0; n < total; ++n) logging::info(TARGET, "line " + std::to_string(n));
    logging::shutdown();

    const auto files = names();
    ASSERT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
    std::vector<long> seen;
    for (const auto& name : files)
        for (const auto& line : lines_of(name)) seen.push_back(number_of(line));
    // The files are read in name order, in which the current file need not come last, so the
    // numbers are sorted before the run is checked.
    std::sort(seen.begin(), seen.end());
    ASSERT_FALSE(seen.empty());
    // The newest line must be among those kept. Together with the check for gaps below, this
    // proves that the files dropped were the oldest ones.
    EXPECT_EQ(seen.back(), total - 1);
    for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], seen[i - 1] + 1) << "gap after line " << seen[i - 1];
}

TEST_F(FileLog, AnExistingFullFileIsRotatedBeforeTheFirstLine) {
    fs::create_directories(folder());
    // 1000 characters and a newline make 1001 bytes, already past the limit of 1000 set by the
    // next line. The temporary stream closes at the end of the statement, so the file is complete
    // before the log opens it.
    std::ofstream(folder() / "tolvane.log") << std::string(1000, 'o') << '\n';
    start(1000);
    logging::info(TARGET, "fresh");
    logging::shutdown();
    // The old content moved to a file of its own and the new line stands alone in the current one.
    ASSERT_EQ(names().size(), 2u);
    const auto current = lines_of("tolvane.log");
    ASSERT_EQ(current.size(), 1u);
    EXPECT_TRUE(current[0].ends_with("fresh"));
}

// Line times are UTC, as the dated file names are, whatever the local time zone.
TEST_F(FileLog, LineTimesAreUtc) {
    const char* saved = std::getenv("TZ");
    // Copied before setenv runs, because the pointer from getenv may no longer be valid once the
    // environment changes. A null pointer means TZ was unset, and it is unset again below instead
    // of being set to an empty string.
    const std::string saved_tz = saved ? saved : "";
    ::setenv("TZ", "ZZZ-14", 1);  // fourteen hours east of UTC
    ::tzset();
    const auto before = std::chrono::system_clock::now();
    start();
    logging::info(TARGET, "when");
    logging::shutdown();
    const auto after = std::chrono::system_clock::now();
    // The zone is put back before the first check, so a failed assertion cannot leave later tests
    // running in the wrong one.
    if (saved)
        ::setenv("TZ", saved_tz.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();

    const auto line = lines_of("tolvane.log").at(0);
    std::tm tm{};
    std::istringstream in(line);
    in >> std::get_time(&tm, "[%Y-%m-%d][%H:%M:%S]");
    ASSERT_FALSE(in.fail()) << line;
    // timegm reads the fields as UTC. Had the line been stamped in local time, the result would be
    // fourteen hours ahead and fail the upper bound.
    const auto stamped = std::chrono::system_clock::from_time_t(::timegm(&tm));
    // The stamp has whole seconds only, so the lower bound is rounded down: a line written at
    // 12:00:00.7 reads 12:00:00, which is earlier than the exact start.
    EXPECT_GE(stamped, std::chrono::floor<std::chrono::seconds>(before)) << line;
    EXPECT_LE(stamped, after) << line;
}

struct LevelCase {
    Level max;
    // In the order the test writes them, from error down to trace, because the comparison is of
    // whole vectors.
    std::vector<Level> passing;
};

TEST(LogLevel, OnlyLinesAtOrBelowTheMaximumPass) {
    const std::vector<Level> all = {Level::error, Level::warn, Level::info, Level::debug, Level::trace};
    const std::vector<LevelCase> cases = {
        {Level::off, {}},
        {Level::error, {Level::error}},
        {Level::warn, {Level::error, Level::warn}},
        {Level::info, {Level::error, Level::warn, Level::info}},
        {Level::debug, {Level::error, Level::warn, Level::info, Level::debug}},
        {Level::trace, all},
    };
    for (const auto& c : cases) {
        testing_support::LogCapture capture(c.max);
        // Each message is the name of its own level, so the loop below can check that a line's
        // level and text still belong together.
        for (Level level : all) logging::write(level, TARGET, std::string(logging::display(level)));
        // Off is a setting for the maximum, not a level a line can have. This line must be missing
        // from every case, even when the maximum is trace.
        logging::write(Level::off, TARGET, "OFF");
        std::vector<Level> got;
        for (const auto& line : capture.lines()) {
            got.push_back(line.level);
            EXPECT_EQ(line.target, TARGET);
            EXPECT_EQ(line.message, logging::display(line.level));
        }
        EXPECT_EQ(got, c.passing) << "max " << logging::display(c.max);
        EXPECT_FALSE(logging::enabled(Level::off));
    }
}

TEST_F(FileLog, TheFileHonoursTheLevelAndShowsItsName) {
    start();
    // Set after start(), so the new maximum has to take effect on a log that is already running.
    logging::set_max_level(Level::warn);
    logging::info(TARGET, "not shown");
    logging::warn(TARGET, "shown");
    logging::error(TARGET, "also shown");
    logging::shutdown();
    // Put back before the assertions, so that a failed one cannot leave the maximum at warn for
    // later tests, which log at info.
    logging::set_max_level(Level::info);
    const auto lines = lines_of("tolvane.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("[WARN] shown")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("[ERROR] also shown")) << lines[1];
}

// A line a web page could try to forge into the log through a query value.
const std::string FORGED =
    "denied\n[2026-12-16][04:05:03][tolvane_desktop_lib::auth][INFO] [sign-in] 127.0.0.1:8920 released (success=true)";

TEST(OutsideValue, FollowsTheTable) {
    // The length is given because a string built from the bare literal would end at the NUL and
    // hold only "a".
    const std::string nul_inside("a\0b", 3);
    // The limit of 200 bytes includes the marker. For 201 bytes of input, the marker takes 17
    // bytes (three for the ellipsis, 14 for the bracketed text), which leaves room for 183, and
    // 201 - 183 gives the 18 reported as cut.
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain text stays", "access_denied", "access_denied"},
        {"empty stays empty", "", ""},
        {"a forged line stays on this one",
         FORGED,
         "denied\\n[2026-12-16][04:05:03][tolvane_desktop_lib::auth][INFO] [sign-in] 127.0.0.1:8920 released "
         "(success=true)"},
        {"carriage return and line feed", "a\r\nb", "a\\r\\nb"},
        {"escape sequence", "\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
        {"tab", "a\tb", "a\\tb"},
        {"NUL", nul_inside, "a\\0b"},
        {"other C0 and DEL", "\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
        {"C1 controls", "\xc2\x85\xc2\x9b", "\\u{85}\\u{9b}"},
        {"a backslash cannot pass for an escape", "a\\nb", "a\\\\nb"},
        {"bytes that are not UTF-8", "\xff\xfe", "\\xff\\xfe"},
        {"an overlong form", "\xc0\xaf", "\\xc0\\xaf"},
        {"a character cut short", "ab\xe2\x82", "ab\\xe2\\x82"},
        {"other characters stay", "\xc3\x86r\xc3\xb8 \xe2\x80\x93 \xf0\x9f\x94\x91",
         "\xc3\x86r\xc3\xb8 \xe2\x80\x93 \xf0\x9f\x94\x91"},
        {"200 bytes fit", std::string(200, 'a'), std::string(200, 'a')},
        {"201 bytes are cut", std::string(201, 'a'), std::string(183, 'a') + "\xe2\x80\xa6[cut 18 bytes]"},
        {"a cut keeps whole characters", [] {
             std::string e;
             // 300 characters of two bytes each, 600 bytes in all.
             for (int i = 0; i < 300; ++i) e += "\xc3\xa9";
             return e;
         }(),
         [] {
             std::string e;
             // The marker with a three-digit count takes 18 bytes, leaving 182, which is exactly
             // 91 characters. The count is 600 - 182 = 418.
             for (int i = 0; i < 91; ++i) e += "\xc3\xa9";
             return e + "\xe2\x80\xa6[cut 418 bytes]";
         }()},
        {"a cut keeps whole escapes", std::string(150, 'a') + std::string(100, '\n'),
         std::string(150, 'a') + [] {
             std::string e;
             // After 150 letters and 16 escapes of two bytes, 182 bytes are used, and the 17-byte
             // marker brings that to 199. A 17th escape would make 201, so it is left out whole.
             // The count is in bytes of the input, not of the escaped form: 250 - 150 - 16 = 84.
             for (int i = 0; i < 16; ++i) e += "\\n";
             return e;
         }() + "\xe2\x80\xa6[cut 84 bytes]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = logging::outside_value(c.text);
        EXPECT_EQ(shown, c.shown);
        // Checked for each case, since escaping can make a value up to several times longer than
        // its input: a single control byte may become six characters.
        EXPECT_LE(shown.size(), logging::MAX_OUTSIDE_VALUE_BYTES);
        EXPECT_TRUE(utf8::valid(shown));
    }
}

TEST(OutsideValue, AHugeAnswerGivesAShortValue) {
    // One MiB of newlines, each of which doubles in length when escaped, so the limit has to hold
    // on the escaped form.
    const std::string body(std::size_t(1) << 20, '\n');
    const std::string shown = logging::outside_value(body);
    EXPECT_LE(shown.size(), logging::MAX_OUTSIDE_VALUE_BYTES);
    EXPECT_EQ(shown.find('\n'), std::string::npos);
    EXPECT_TRUE(shown.ends_with(" bytes]")) << shown;
}

TEST_F(FileLog, AnOutsideValueCannotStartALineOfItsOwn) {
    start();
    logging::error(TARGET,
                   "tolvane login failed: authorization server returned error: " + logging::outside_value(FORGED));
    logging::shutdown();
    const auto lines = lines_of("tolvane.log");
    // The forged text holds a newline. Written as it is, it would make two lines here, and the
    // second would look like a genuine entry.
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].ends_with("[ERROR] tolvane login failed: authorization server returned error: denied\\n"
                                   "[2026-12-16][04:05:03][tolvane_desktop_lib::auth][INFO] [sign-in] 127.0.0.1:8920 "
                                   "released (success=true)"))
        << lines[0];
}

// One message can never be longer than the cap: the file and every sink get its start, cut at a
// character boundary, and a marker saying how much went.
TEST_F(FileLog, AMessageOverTheCapIsCut) {
    std::string accents;
    for (int i = 0; i < 40'000; ++i) accents += "\xc3\xa9";  // 80,000 bytes
    // The expected counts fit a cap of 65,536 bytes, marker included. One byte over: a 17-byte
    // marker leaves 65,519, and 65,537 - 65,519 = 18. Two megabytes: a 22-byte marker leaves
    // 65,514 of 2,097,152, so 2,031,638 are cut. Accents: a 20-byte marker leaves 65,516, or
    // 32,758 whole characters, and 80,000 - 65,516 = 14,484. If the cap changes, the counts
    // written in the markers must change with it.
    const struct {
        const char* name;
        std::string message;
        std::string kept;  // the message as the line carries it
    } cases[] = {
        {"at the cap", std::string(logging::MAX_MESSAGE_BYTES, 'x'), std::string(logging::MAX_MESSAGE_BYTES, 'x')},
        {"one byte over", std::string(logging::MAX_MESSAGE_BYTES + 1, 'x'),
         std::string(logging::MAX_MESSAGE_BYTES - 17, 'x') + "\xe2\x80\xa6[cut 18 bytes]"},
        {"two megabytes", std::string(std::size_t(2) << 20, 'x'),
         std::string(logging::MAX_MESSAGE_BYTES - 22, 'x') + "\xe2\x80\xa6[cut 2031638 bytes]"},
        {"cut inside a character", accents, accents.substr(0, logging::MAX_MESSAGE_BYTES - 20) +
                                                 "\xe2\x80\xa6[cut 14484 bytes]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // At 16 MiB even the two-megabyte message would fit in one file uncut, so rotation cannot
        // affect the result.
        start(16 * 1'048'576);
        testing_support::LogCapture capture;
        logging::info(TARGET, c.message);
        logging::shutdown();
        const auto lines = lines_of("tolvane.log");
        ASSERT_EQ(lines.size(), 1u);
        const std::string prefix = "[tolvane_desktop_lib::logging_test][INFO] ";
        // Searched for because the date and time come first and differ on each run. What follows
        // the prefix is the message as written.
        const auto at = lines[0].find(prefix);
        ASSERT_NE(at, std::string::npos);
        const std::string carried = lines[0].substr(at + prefix.size());
        EXPECT_EQ(carried.size(), c.kept.size());
        // Compared with == inside EXPECT_TRUE so that a failure does not print two strings of 64
        // KiB. The message shows the last 30 bytes instead, and std::min keeps the start of that
        // piece from falling below zero when the line is shorter.
        EXPECT_TRUE(carried == c.kept) << "the line carries " << carried.size() << " bytes ending in "
                                       << carried.substr(carried.size() - std::min<std::size_t>(carried.size(), 30));
        EXPECT_LE(carried.size(), logging::MAX_MESSAGE_BYTES);
        EXPECT_TRUE(utf8::valid(carried));
        ASSERT_EQ(capture.messages().size(), 1u);
        EXPECT_TRUE(capture.messages()[0] == c.kept) << "a sink sees the same cut message";
        // Clears the line just written, as the next case starts the log in the same folder and
        // expects to find exactly one line.
        fs::remove_all(folder());
    }
}


namespace damaged_log {

// What stands where the log file belongs. `aside`: what it is once renamed beside it.
enum class Thing { pipe, dev_zero_link, folder, folder_link, dangling_link };

// An assertion that fails in here returns from this function only, and the calling test goes on.
// The folder around the file is created first, and nothing may stand at the path itself yet.
void put(const fs::path& file, Thing thing) {
    fs::create_directories(file.parent_path());
    switch (thing) {
        case Thing::pipe: ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); break;
        case Thing::dev_zero_link: fs::create_symlink("/dev/zero", file); break;
        // The entry inside shows later that the folder was moved with its contents and not
        // replaced by an empty one.
        case Thing::folder: fs::create_directories(file / "inside"); break;
        case Thing::folder_link:
            fs::create_directories(file.string() + ".target");
            fs::create_directory_symlink(file.string() + ".target", file);
            break;
        case Thing::dangling_link: fs::create_symlink("nowhere/at/all", file); break;
    }
}

bool is(const fs::path& file, Thing thing) {
    // symlink_status looks at the entry itself. With status, a link would be reported as what it
    // points to, and a dangling one as not found.
    const fs::file_status status = fs::symlink_status(file);
    switch (thing) {
        case Thing::pipe: return fs::is_fifo(status);
        case Thing::dev_zero_link:
        case Thing::folder_link:
        case Thing::dangling_link: return fs::is_symlink(status);
        case Thing::folder: return fs::is_directory(status) && fs::exists(file / "inside");
    }
    return false;
}

}  // namespace damaged_log

// Anything but a regular file where the log belongs is renamed aside whole and a new file takes
// the lines: a pipe is never waited on (an open for writing would wait for a reader for good, and
// the app would never answer), a link is never followed.
TEST_F(FileLog, WhatIsNoRegularFileIsSetAsideAndANewFileBegins) {
    using damaged_log::Thing;
    const struct {
        const char* name;
        Thing thing;
    } cases[] = {{"a pipe", Thing::pipe},
                 {"a link to /dev/zero", Thing::dev_zero_link},
                 {"a folder", Thing::folder},
                 {"a link to a folder", Thing::folder_link},
                 {"a dangling link", Thing::dangling_link}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = folder() / "tolvane.log";
        // Also removes what the case before set aside, so the name for the next one is free and
        // the check at the end cannot pass on a leftover.
        fs::remove_all(folder());
        damaged_log::put(file, c.thing);
        // A reader on the pipe, so that an open that waits for one does not hang the test: it
        // would write into the pipe instead of a file.
        const int reader = c.thing == Thing::pipe ? ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        start();
        logging::info(TARGET, "after the damage");
        logging::shutdown();
        if (reader >= 0) ::close(reader);
        // Again without following links: a link left in place that led to a regular file would
        // otherwise pass.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        const auto lines = lines_of("tolvane.log");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with("[INFO] after the damage")) << lines[0];
        EXPECT_TRUE(damaged_log::is(folder() / "tolvane.log.unreadable", c.thing));
    }
}

// When the damage cannot be moved aside either, the lines still go somewhere: standard error.
TEST_F(FileLog, WithNoFileToBeHadTheLinesGoToStandardError) {
    // Both folders have something in them, and a rename cannot replace a folder that is not empty.
    // So the first cannot move onto the second, and the log file's own name stays taken.
    fs::create_directories(folder() / "tolvane.log" / "inside");
    fs::create_directories(folder() / "tolvane.log.unreadable" / "older");
    const fs::path captured = dir_.path() / "stderr.txt";
    // Text still buffered is sent to the real standard error before the descriptor is pointed
    // elsewhere.
    std::fflush(stderr);
    // Keeps the real standard error open under another number so that it can be put back. The log
    // is shut down before that happens, so its output goes to the capture file.
    const int saved = ::dup(STDERR_FILENO);
    const int into = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(into, 0);
    ::dup2(into, STDERR_FILENO);
    ::close(into);
    start();
    logging::info(TARGET, "nowhere else to go");
    logging::shutdown();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::ifstream in(captured);
    // The extra parentheses around the first argument keep this from being read as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("[INFO] nowhere else to go"), std::string::npos) << text;
    // Falling back to standard error must not cost any data: both folders still have their
    // contents.
    EXPECT_TRUE(fs::exists(folder() / "tolvane.log" / "inside"));
    EXPECT_TRUE(fs::exists(folder() / "tolvane.log.unreadable" / "older"));
}

}  // namespace
