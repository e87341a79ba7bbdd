// The logging facade: the rotating file target and the level filter.
#include "logging/logging.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace fs = std::filesystem;
using logging::Level;
using testing_support::TempDir;

constexpr std::string_view TARGET = "tolvane_desktop_lib::logging_test";

// Drops the file target at the end of each test, so the next one starts from nothing.
class FileLog : public ::testing::Test {
protected:
    void start(std::size_t max_bytes = 1'048'576) {
        logging::Settings settings;
        settings.to_stdout = false;
        settings.log_folder = folder();
        settings.max_file_bytes = max_bytes;
        logging::init(settings);
    }
    void TearDown() override { logging::shutdown(); }

    fs::path folder() const { return dir_.path() / "logs"; }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::vector<std::string> lines_of(const std::string& name) const {
        std::ifstream in(folder() / name);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    TempDir dir_;
};

// The sequence number that ends a "line N" message.
long number_of(const std::string& line) { return std::stol(line.substr(line.rfind(' ') + 1)); }

TEST_F(FileLog, ThreeMegabytesLeaveTheCurrentFileAndTwoDatedFiles) {
    start();
    const std::string padding(90, 'x');
    std::size_t written = 0;
    for (long n = 0; written < 3 * 1'048'576; ++n) {
        const std::string message = padding + " line " + std::to_string(n);
        logging::info(TARGET, message);
        written += message.size();
    }
    logging::shutdown();

    const auto files = names();
    ASSERT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
    const std::regex dated(R"(tolvane_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}-\d{3}(_\d{3})?\.log)");
    int dated_count = 0;
    for (const auto& name : files) {
        const auto size = fs::file_size(folder() / name);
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
    start(400);
    const long total = 2000;
    for (long n = 0; n < total; ++n) logging::info(TARGET, "line " + std::to_string(n));
    logging::shutdown();

    const auto files = names();
    ASSERT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
    std::vector<long> seen;
    for (const auto& name : files)
        for (const auto& line : lines_of(name)) seen.push_back(number_of(line));
    std::sort(seen.begin(), seen.end());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), total - 1);
    for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], seen[i - 1] + 1) << "gap after line " << seen[i - 1];
}

TEST_F(FileLog, AnExistingFullFileIsRotatedBeforeTheFirstLine) {
    fs::create_directories(folder());
    std::ofstream(folder() / "tolvane.log") << std::string(1000, 'o') << '\n';
    start(1000);
    logging::info(TARGET, "fresh");
    logging::shutdown();
    ASSERT_EQ(names().size(), 2u);
    const auto current = lines_of("tolvane.log");
    ASSERT_EQ(current.size(), 1u);
    EXPECT_TRUE(current[0].ends_with("fresh"));
}

// Line times are UTC, as the dated file names are, whatever the local time zone.
TEST_F(FileLog, LineTimesAreUtc) {
    const char* saved = std::getenv("TZ");
    const std::string saved_tz = saved ? saved : "";
    ::setenv("TZ", "ZZZ-14", 1);  // fourteen hours east of UTC
    ::tzset();
    const auto before = std::chrono::system_clock::now();
    start();
    logging::info(TARGET, "when");
    logging::shutdown();
    const auto after = std::chrono::system_clock::now();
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
    const auto stamped = std::chrono::system_clock::from_time_t(::timegm(&tm));
    EXPECT_GE(stamped, std::chrono::floor<std::chrono::seconds>(before)) << line;
    EXPECT_LE(stamped, after) << line;
}

struct LevelCase {
    Level max;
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
        for (Level level : all) logging::write(level, TARGET, std::string(logging::display(level)));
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
    logging::set_max_level(Level::warn);
    logging::info(TARGET, "not shown");
    logging::warn(TARGET, "shown");
    logging::error(TARGET, "also shown");
    logging::shutdown();
    logging::set_max_level(Level::info);
    const auto lines = lines_of("tolvane.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("[WARN] shown")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("[ERROR] also shown")) << lines[1];
}

}  // namespace
