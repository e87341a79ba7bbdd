// The Codex model list: which cached records are listed and in what order, when the cache counts
// as written by a newer CLI, which cache files read as no cache, and the refresh through a fake
// `codex` (tests/fakes/codex) that rewrites the cache, fails, or hangs until it is killed.
#include "tolvane_model/codex_models.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "search_path/search_path.h"
#include "sidecar/harness_paths.h"
#include "support/build_paths.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "tolvane_model/commands.h"

namespace {
namespace codex_models_test {

namespace fs = std::filesystem;
using nlohmann::json;
using tolvane_model::codex_models::CodexModelEntry;
using tolvane_model::codex_models::CodexModels;

// Keeps the warn lines in the order they were logged. Tests compare the whole vector, so one
// equality checks the text and that no second warning came with it.
std::vector<std::string> warnings(const testing_support::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
        if (line.level == logging::Level::warn) out.push_back(line.message);
    return out;
}

// Writes each record as slug=label, with ", " before every one but the first. A label that is
// empty shows as "c=", which keeps it apart from a label that fell back to the slug, "c=c".
std::string listed(const std::vector<CodexModelEntry>& models) {
    std::string out;
    for (const auto& m : models) out += (out.empty() ? "" : ", ") + m.slug + "=" + m.display_name;
    return out;
}

// In the first row c leads with 1, a and d tie at 5 and stay in file order, and b, which has no
// priority, comes last. Ties must therefore not be reordered by the sort.
TEST(CodexVisibleModels, KeepsListedRecordsInPriorityOrder) {
    struct Case {
        const char* name;
        // Raw JSON text, parsed in the loop. json::parse throws on malformed text, so even the
        // rows with a wrong shape must be valid JSON.
        const char* records;
        const char* expected;
    };
    // In the priorities row 18446744073709551615 is one less than 2^64 and doesn't fit a signed
    // 64-bit integer, so it ranks with the fraction and the text. 9223372036854775807 does fit, as
    // the largest such value, yet must not come before the unusable ones that precede it in the
    // file.
    const Case cases[] = {
        {"priorities 5, missing, 1, 5",
         R"([{"visibility":"list","priority":5,"slug":"a","display_name":"A"},
             {"visibility":"list","slug":"b","display_name":"B"},
             {"visibility":"list","priority":1,"slug":"c","display_name":"C"},
             {"visibility":"list","priority":5,"slug":"d","display_name":"D"}])",
         "c=C, a=A, d=D, b=B"},
        {"only exactly \"list\" is shown",
         R"([{"visibility":"List","slug":"a"},{"slug":"b"},{"visibility":"hide","slug":"c"},
             {"visibility":1,"slug":"d"},{"visibility":"list","slug":"e"}])",
         "e=e"},
        {"label: null and non-text show the slug, an empty text stays",
         R"([{"visibility":"list","priority":1,"slug":"a","display_name":null},
             {"visibility":"list","priority":2,"slug":"b","display_name":7},
             {"visibility":"list","priority":3,"slug":"c","display_name":""}])",
         "a=a, b=b, c="},
        {"a slug that is not text drops the record",
         R"([{"visibility":"list","slug":5},{"visibility":"list"},{"visibility":"list","slug":"ok"}])", "ok=ok"},
        {"non-integer and out-of-range priorities sort last, in file order",
         R"([{"visibility":"list","priority":1.5,"slug":"float"},
             {"visibility":"list","priority":18446744073709551615,"slug":"huge"},
             {"visibility":"list","priority":"1","slug":"text"},
             {"visibility":"list","priority":-3,"slug":"negative"},
             {"visibility":"list","priority":9223372036854775807,"slug":"max"}])",
         "negative=negative, float=float, huge=huge, text=text, max=max"},
        {"records that are not objects are skipped", R"([1,"x",null,[],{"visibility":"list","slug":"s"}])", "s=s"},
        {"not an array", R"({"visibility":"list","slug":"s"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One string comparison covers which records were kept, their labels and their order. A
        // result without records gives the empty string that the "not an array" row expects.
        EXPECT_EQ(listed(tolvane_model::codex_models::visible_models(json::parse(c.records))), c.expected);
    }
}

TEST(CodexFirstLine, FirstNonBlankLineTrimmedAndCut) {
    const std::string long_line(250, 'x');
    // 210 characters of two bytes each make 420 bytes. The cut at 200 characters leaves 400 bytes,
    // hence substr(0, 400) in the table; a cut at 200 bytes would leave just 100 characters.
    std::string accented;
    for (int i = 0; i < 210; ++i) accented += "\xC3\xA9";  // é, two bytes each
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // In the last row the expected bytes EF BF BD are U+FFFD, the Unicode replacement character,
    // in UTF-8. The blank after \xFF has to stay: a hex escape takes in every hex digit that
    // follows, and the b of "byte" is one.
    const Case cases[] = {
        {"nothing", "", "no stderr"},
        {"blank lines only", " \n\t\r\n  ", "no stderr"},
        {"first non-blank, trimmed", "\n   \n  Error: token expired  \r\nsecond line\n", "Error: token expired"},
        {"cut to 200 bytes of ASCII", long_line, std::string(200, 'x')},
        {"cut to 200 characters, not bytes", accented, accented.substr(0, 400)},
        {"bytes that are not UTF-8 are replaced", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tolvane_model::codex_models::first_line(c.bytes), c.expected);
    }
}

// Gives each test a directory of its own to hold the cache file, and reads it through `read`,
// which also records whether the driven version was asked for.
class CodexCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the six X characters, so this must be a writable
        // array and not a pointer to a literal. The path is copied to home_ after the call for the
        // same reason.
        char pattern[] = "/tmp/codex-models-test-XXXXXX";
        // A failed ASSERT leaves SetUp at once and googletest then skips the test body, so no test
        // runs with an empty home_.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
    }
    void TearDown() override {
        // With an error_code the removal reports a problem without throwing, so a leftover
        // directory doesn't turn a passing test into a failing one.
        std::error_code ec;
        fs::remove_all(home_, ec);
    }
    fs::path cache() const { return home_ / "models_cache.json"; }
    // Reads with a driven version, counting how often it was asked.
    CodexModels read(std::optional<std::string> driven) {
        // The version is handed over as a callback, not a value, so a test can tell that a cache
        // was rejected before the version mattered. An empty optional plays the part of a CLI
        // whose version is not known.
        return tolvane_model::codex_models::read_cache_in(home_, [this, driven] {
            ++driven_asked_;
            return driven;
        });
    }

    fs::path home_;
    // Adds up over all reads of one test; a test that checks it per row has to set it back to 0
    // itself.
    int driven_asked_ = 0;
};

TEST_F(CodexCacheTest, FilesThatDoNotReadGiveTheEmptyAnswerWithoutAskingTheDrivenVersion) {
    // Compared as text, so the order of the keys counts too. drivenVersion is null here although
    // `read` is given "0.60.0", because the callback must not have been used.
    const std::string empty = R"({"models":[],"clientVersion":null,"fetchedAt":null,"drivenVersion":null,"stale":false})";
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file at all
    };
    // Each row breaks one thing. The wrongly typed client_version and fetched_at come with a valid
    // models array, so one bad field is enough to reject the whole file, and a repeated key
    // rejects it instead of letting the later value win.
    const Case cases[] = {
        {"no file", std::nullopt},
        {"not JSON", "models: []"},
        {"not an object", R"([{"visibility":"list","slug":"a"}])"},
        {"models null", R"({"client_version":"0.61.0","models":null})"},
        {"models an object", R"({"models":{"visibility":"list","slug":"a"}})"},
        {"client_version a number", R"({"client_version":61,"models":[]})"},
        {"fetched_at an object", R"({"fetched_at":{},"models":[]})"},
        {"a repeated key", R"({"models":[],"models":[{"visibility":"list","slug":"a"}]})"},
    };
    testing_support::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous row wrote, which the row without a file depends on. Removing a
        // file that isn't there is no error, so the first row passes through as well.
        fs::remove(cache());
        if (c.text) testing_support::write_file(cache(), *c.text);
        driven_asked_ = 0;
        EXPECT_EQ(read("0.60.0").to_json().dump(), empty);
        EXPECT_EQ(driven_asked_, 0);
    }
    // The capture began before the loop, so this covers every row: a cache that can't be read is
    // answered quietly, without a log line.
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(CodexCacheTest, AFifoOrAnOversizedFileInPlaceOfTheCacheReadsAsNone) {
    ASSERT_EQ(mkfifo(cache().c_str(), 0600), 0);  // no writer: a plain read would wait for good
    EXPECT_TRUE(read("0.60.0").models.empty());
    // The FIFO has to go before a regular file can take its name; opening it for writing would
    // wait for a reader.
    fs::remove(cache());

    // Valid JSON with one listed model, so nothing but its size can make the answer empty. The
    // padding alone is CACHE_LIMIT bytes, and the text around it takes the file over the limit.
    std::string big = R"({"models":[{"visibility":"list","slug":"a"}],"pad":")";
    big += std::string(tolvane_model::codex_models::CACHE_LIMIT, 'x') + "\"}";
    testing_support::write_file(cache(), big);
    EXPECT_TRUE(read("0.60.0").models.empty());
    // The counter was not reset in between, so 0 covers both the FIFO and the oversized file.
    EXPECT_EQ(driven_asked_, 0);
}

TEST_F(CodexCacheTest, StaleOnlyWhenTheCacheIsNewerThanTheDrivenCli) {
    struct Case {
        std::optional<std::string> cache_version;
        std::optional<std::string> driven;
        bool stale;
    };
    // Stale needs both versions and a strictly newer cache: 0.61.0 against 0.60.2 is the one true
    // row. 1.2 and 1.2.0 count as equal, and a version missing on either side gives false.
    const Case cases[] = {
        {"0.61.0", "0.60.2", true}, {"0.60.2", "0.61.0", false}, {"0.61.0", "0.61.0", false},
        {"1.2", "1.2.0", false},    {std::nullopt, "0.60.2", false}, {"0.61.0", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cache_version.value_or("-") + " against " + c.driven.value_or("-"));
        json file = {{"fetched_at", "2026-12-01T10:00:00Z"},
                     {"models", json::array({{{"visibility", "list"}, {"slug", "gpt-5"}, {"display_name", "GPT-5"}}})}};
        // Without a version in the row the key is left out altogether, not written as null.
        if (c.cache_version) file["client_version"] = *c.cache_version;
        testing_support::write_file(cache(), file.dump());
        // A new capture for each row, so a warning from the stale row can't be counted against the
        // next one.
        testing_support::LogCapture log;
        const CodexModels answer = read(c.driven);
        json expected = {{"models", json::array({{{"slug", "gpt-5"}, {"displayName", "GPT-5"}}})},
                         {"clientVersion", c.cache_version ? json(*c.cache_version) : json(nullptr)},
                         {"fetchedAt", "2026-12-01T10:00:00Z"},
                         {"drivenVersion", c.driven ? json(*c.driven) : json(nullptr)},
                         {"stale", c.stale}};
        // Converted to plain json, whose objects sort their keys, so this compares the values
        // whatever order they were written in. The next check looks at the order of the text:
        // position 1 is directly after the opening brace.
        EXPECT_EQ(json(answer.to_json()), expected);
        EXPECT_EQ(answer.to_json().dump().find("\"models\""), 1u) << "keys in the documented order";
        const auto warned = warnings(log);
        if (c.stale) {
            // The versions are written out because one row alone is stale. A second stale row with
            // other versions would need this text built from the row.
            EXPECT_EQ(warned, std::vector<std::string>{"codex model cache was fetched by 0.61.0 but Tolvane drives "
                                                       "0.60.2; it may list models that copy can't run"});
        } else {
            EXPECT_TRUE(warned.empty());
        }
    }
}

// An absent models key is not the same as "models": null, which reads as no cache. Here the list
// is empty but the rest of the file still counts, so 0.61.0 against 0.60.2 gives stale as true.
TEST_F(CodexCacheTest, AbsentModelsKeyStillPassesTheVersionsOn) {
    testing_support::write_file(cache(), R"({"client_version":"0.61.0","fetched_at":"t"})");
    EXPECT_EQ(read("0.60.2").to_json().dump(),
              R"({"models":[],"clientVersion":"0.61.0","fetchedAt":"t","drivenVersion":"0.60.2","stale":true})");
}

// The refresh runs tests/fakes/codex as the resolved CLI, with a PATH of the test's choosing.
class CodexRefreshTest : public CodexCacheTest {
protected:
    void SetUp() override {
        // The base has to run first, since it creates the directory that CODEX_HOME is pointed at.
        // That is also why codex_home_ is an optional, filled here and not where it is declared.
        CodexCacheTest::SetUp();
        codex_home_.emplace("CODEX_HOME", home_.string());
    }
    // Chooses how the fake behaves in the next run: the tests use rewrite, fail and hang. It has
    // to be written before `refresh`.
    void mode(const std::string& m) { testing_support::write_file(home_ / "fake-codex-mode", m); }
    CodexModels refresh(std::chrono::milliseconds limit = tolvane_model::codex_models::REFRESH_LIMIT) {
        // The answer is read back by the same `read` as in the cache tests, with the driven
        // version fixed at 0.60.2. A cache marked 0.61.0 would therefore be stale and add a
        // warning of its own.
        return tolvane_model::codex_models::refresh_codex_models(limit, [this] { return read("0.60.2"); });
    }
    // The lines the fake left behind: its pid first, then the PATH it was given.
    std::vector<std::string> seen() const {
        std::vector<std::string> lines;
        std::string text = testing_support::read_file(home_ / "fake-codex-seen");
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find('\n', at);
            // Without a final newline `end` is npos, and substr then takes all that is left.
            // "12\n/bin" and "12\n/bin\n" both give two lines, with no empty one at the end.
            lines.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }

    const fs::path codex_ = testing_support::tests_dir() / "fakes" / "codex";
    // The last entry is there to be recognised: it lets a test tell this PATH from the one the
    // test program itself runs with. The usual directories stay in it so that the fake finds
    // commands such as sleep.
    const std::string path_ = "/usr/local/bin:/usr/bin:/bin:/opt/codex-test-marker";
    std::optional<testing_support::ScopedEnv> codex_home_;
    testing_support::HookOverride<tolvane::Result<fs::path>(const std::string&)> resolve_{
        sidecar::resolve_harness, [this](const std::string& id) -> tolvane::Result<fs::path> {
            // A refresh that asked for another harness would get this error, and its text would
            // then appear in the warning.
            if (id != "codex") return tolvane::fail("unexpected harness " + id);
            return codex_;
        }};
    testing_support::HookOverride<tolvane::Result<std::string>()> path_hook_{
        search_path::expanded_path_off_runtime, [this]() -> tolvane::Result<std::string> { return path_; }};
};

TEST_F(CodexRefreshTest, ASuccessfulRunAnswersTheRewrittenCache) {
    // The old cache would answer "old" and be stale, 0.61.0 being newer than 0.60.2. "new" and not
    // stale together show that the cache was read after the run.
    testing_support::write_file(cache(), R"({"client_version":"0.61.0","models":[{"visibility":"list","slug":"old"}]})");
    testing_support::write_file(home_ / "fake-codex-next.json",
                                R"({"client_version":"0.60.2","models":[{"visibility":"list","slug":"new"}]})");
    mode("rewrite");
    testing_support::LogCapture log;
    const CodexModels answer = refresh();
    EXPECT_EQ(listed(answer.models), "new=new");
    EXPECT_FALSE(answer.stale);
    EXPECT_TRUE(warnings(log).empty());
    // The child got the expanded search path as its PATH.
    const auto lines = seen();
    // An ASSERT, because the next line indexes the second entry.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], path_);
}

TEST_F(CodexRefreshTest, AFailedRunIsLoggedAndTheCacheAnsweredUnchanged) {
    // Its version equals the driven one, so no stale warning mixes with the single refresh warning
    // expected below.
    const std::string original = R"({"client_version":"0.60.2","models":[{"visibility":"list","slug":"kept"}]})";
    struct Case {
        const char* name;
        std::optional<std::string> stderr_text;
        std::string reason;
    };
    const Case cases[] = {
        {"empty stderr", std::nullopt, "no stderr"},
        {"first line of stderr", "\n   \n  Error: not logged in  \nsecond\n", "Error: not logged in"},
        {"control characters shown escaped", "bad\x1b[31m red\n", "bad\\u{1b}[31m red"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::write_file(cache(), original);
        // Without this the stderr text of an earlier row would still be there for a later row that
        // has none.
        fs::remove(home_ / "fake-codex-stderr");
        if (c.stderr_text) testing_support::write_file(home_ / "fake-codex-stderr", *c.stderr_text);
        mode("fail");
        testing_support::LogCapture log;
        EXPECT_EQ(listed(refresh().models), "kept=kept");
        EXPECT_EQ(warnings(log), std::vector<std::string>{"codex model cache refresh failed (`" + codex_.string() +
                                                          " debug models` exited exit code 3 (" + c.reason +
                                                          ")); keeping the cached list"});
        // The file is compared as well, since an equal list in the answer would not show that the
        // bytes were left alone.
        EXPECT_EQ(testing_support::read_file(cache()), original);
    }
}

// The limit of 1500 ms must leave the fake time to start and write its two lines, yet stay far
// below the 600 seconds it sleeps.
TEST_F(CodexRefreshTest, AHangingCliIsKilledAtTheLimit) {
    testing_support::write_file(cache(), R"({"models":[{"visibility":"list","slug":"cached"}]})");
    mode("hang");
    testing_support::LogCapture log;
    EXPECT_EQ(listed(refresh(std::chrono::milliseconds(1500)).models), "cached=cached");
    EXPECT_EQ(warnings(log), std::vector<std::string>{"codex model cache refresh failed (`" + codex_.string() +
                                                      " debug models` did not finish within 1.5s); keeping the "
                                                      "cached list"});
    // The fake wrote its pid before it became `sleep 600`: that process is gone.
    const auto lines = seen();
    ASSERT_EQ(lines.size(), 2u) << "the fake never ran within the limit";
    const pid_t pid = std::stoi(lines[0]);
    // Signal 0 delivers nothing and just checks that the pid exists. A killed child that nobody
    // has waited for still exists as a zombie, so ESRCH shows that it was reaped too.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(CodexRefreshTest, ResolveAndStartFailuresAreLoggedNotAnswered) {
    testing_support::write_file(cache(), R"({"models":[{"visibility":"list","slug":"cached"}]})");
    {
        // Takes the place of the fixture's resolver inside this block, so the refresh fails before
        // there is a program to start.
        testing_support::HookOverride<tolvane::Result<fs::path>(const std::string&)> missing{
            sidecar::resolve_harness,
            [](const std::string&) -> tolvane::Result<fs::path> { return tolvane::fail("Codex CLI not found. Install it."); }};
        testing_support::LogCapture log;
        EXPECT_EQ(listed(refresh().models), "cached=cached");
        EXPECT_EQ(warnings(log), std::vector<std::string>{"codex model cache refresh failed (Codex CLI not found. "
                                                          "Install it.); keeping the cached list"});
    }
    {
        // Resolving succeeds this time, with a path where no file exists, so the failure comes
        // from starting the process.
        const fs::path absent = home_ / "no-such-codex";
        testing_support::HookOverride<tolvane::Result<fs::path>(const std::string&)> gone{
            sidecar::resolve_harness, [absent](const std::string&) -> tolvane::Result<fs::path> { return absent; }};
        testing_support::LogCapture log;
        EXPECT_EQ(listed(refresh().models), "cached=cached");
        const auto warned = warnings(log);
        ASSERT_EQ(warned.size(), 1u);
        // rfind with position 0 can match nowhere but at the start, which makes this a prefix
        // check. The system's own error text after the colon is left open.
        EXPECT_EQ(warned[0].rfind("codex model cache refresh failed (spawn `" + absent.string() + " debug models`: ", 0),
                  0u)
            << warned[0];
    }
}

// The two commands as the UI calls them, with the cache in CODEX_HOME and no Codex CLI installed
// under a fresh home (so no driven version).
TEST_F(CodexRefreshTest, TheCommandsAnswerTheCacheInCodexHome) {
    testing_support::TempHome temp;
    // Set after `temp`, so the commands find the fixture's cache, and undone before it, because
    // locals are destroyed in reverse order.
    testing_support::ScopedEnv codex_home("CODEX_HOME", home_.string());
    tolvane::Commands commands;
    tolvane_model::register_codex_commands(commands);
    testing_support::write_file(cache(), R"({"client_version":"0.61.0","fetched_at":"f",
        "models":[{"visibility":"list","slug":"a","display_name":"A"}]})");
    // The keys are in alphabetical order, unlike in the to_json texts above, because the answer
    // passes through plain json. stale is false despite the 0.61.0, as there is no driven version
    // to compare with.
    const std::string expected =
        R"({"clientVersion":"0.61.0","drivenVersion":null,"fetchedAt":"f","models":[{"displayName":"A","slug":"a"}],"stale":false})";
    auto read = testing_support::call_command(commands, "read_codex_models");
    ASSERT_TRUE(read.ok) << read.value.dump();
    EXPECT_EQ(read.value.dump(), expected);

    // The failed run must not show in the answer: the command is still ok and returns the same
    // cached list as the plain read.
    mode("fail");
    auto refreshed = testing_support::call_command(commands, "refresh_codex_models");
    ASSERT_TRUE(refreshed.ok) << refreshed.value.dump();
    EXPECT_EQ(refreshed.value.dump(), expected);
}

}  // namespace codex_models_test
}  // namespace
