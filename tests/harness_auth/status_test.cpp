// The agent CLIs' sign-in status: the table's misses, Claude Code and Codex through their fake
// CLIs (standard input is /dev/null, the answers' fields and errors), Gemini's key lookup, and
// Mistral's cheap sources before the fake sidecar is asked.
#include <gtest/gtest.h>

#include <memory>

#include "harness_fixture.h"
#include "search_path/search_path.h"
#include "support/fifo_writer.h"
#include "support/forged_value.h"
#include "support/log_capture.h"

namespace {
namespace status_test {

using harness_testing::HarnessAuthTest;
using harness_testing::token_with;
using harness_testing::write_file;
using nlohmann::json;
using testing_support::ScopedEnv;

// Pins down what the status check answers for each agent CLI and what it does when a source is
// missing, malformed or slow. The fixture tests arrange one outside condition, such as an
// environment variable, a file in a CLI's home folder, a replaced resolver or a fake's scripted
// answer, and then mostly compare the complete text from check(), so an extra field fails too.
// Plain TEST cases call the parsers and the default resolvers without the fixture's hooks.
// Overrides last for their scope, and an inner one hides an outer one for the same variable or
// hook.
TEST_F(HarnessAuthTest, AnIdWithoutARowIsRefusedWithItsExactText) {
    // The near misses show that the lookup is exact: capitals are not folded, the trailing space
    // of "codex " is not trimmed, and both come back unchanged in the error text.
    for (const std::string id : {"mastra", "", "CLAUDE-CODE", "codex "}) {
        const auto status = call("check_harness_auth", {{"harness", id}});
        EXPECT_FALSE(status.ok);
        EXPECT_EQ(status.value, "No auth implementation registered for harness: " + id);
        const auto login = call("start_harness_login", {{"harness", id}, {"attemptId", "a1"}});
        EXPECT_FALSE(login.ok);
        EXPECT_EQ(login.value, "No auth implementation registered for harness: " + id);
    }
    EXPECT_TRUE(events->events().empty());
}

// A plain TEST, so the fixture's hooks are not installed and the default resolvers answer.
TEST(HarnessPaths, DefaultsFailHonestly) {
    EXPECT_EQ(sidecar::resolve_harness("codex").error(), "codex CLI not found. Download it in Settings to use it.");
    EXPECT_EQ(sidecar::resolve_harness_off_runtime("mistral").error(),
              "mistral CLI not found. Download it in Settings to use it.");
    // An empty path is a success here: the id is known to this resolver although it has no sign-in
    // row, while "nope" is an error.
    EXPECT_EQ(sidecar::resolve_harness("mastra").value(), std::filesystem::path());
    EXPECT_EQ(sidecar::resolve_harness("nope").error(), "unknown harness: nope");
    EXPECT_FALSE(sidecar::resolve_node_and_sidecar());
    // The sign-in checks' children get the expanded search path, the process's own PATH last.
    ScopedEnv path("PATH", "/x/bin:/y/bin");
    const std::string expanded = search_path::expanded_path_off_runtime().value();
    // The leading colon in the expected ending shows that the process's own two folders keep their
    // order and come after something else.
    EXPECT_TRUE(expanded.ends_with(":/x/bin:/y/bin")) << expanded;
    EXPECT_NE(expanded.find("/usr/local/bin:"), std::string::npos) << expanded;
}

TEST_F(HarnessAuthTest, AMissingCliAnswersTheResolverText) {
    // This override hides the fixture's resolver until the test ends. The resolver's text must
    // come back unchanged, without the "Failed to run" frame that a program which cannot start
    // gets.
    testing_support::HookOverride<tolvane::Result<std::filesystem::path>(const std::string&)> none{
        sidecar::resolve_harness, [](const std::string& harness) -> tolvane::Result<std::filesystem::path> {
            return tolvane::fail(harness + " CLI not found. Download it in Settings to use it.");
        }};
    EXPECT_EQ(check("codex"), "codex CLI not found. Download it in Settings to use it.");
    EXPECT_EQ(check("claude-code"), "claude-code CLI not found. Download it in Settings to use it.");
}

// The exit code of the status command decides `loggedIn`; the token in auth.json only adds
// details. A missing or unreadable token with exit code 0 therefore still answers signed in, and a
// good token with exit code 1 answers signed out with no email or plan.
TEST_F(HarnessAuthTest, CodexTakesEmailAndPlanFromItsIdToken) {
    // The two plans differ on purpose: "plus" in the answer proves that the namespaced claim wins
    // over the top-level "free".
    const json namespaced_plan = {{"email", "ada@example.com"},
                                  {"chatgpt_plan_type", "free"},
                                  {"https://api.openai.com/auth", {{"chatgpt_plan_type", "plus"}}}};
    struct Case {
        const char* name;
        std::optional<std::string> auth_json;  // none: no file
        int exit_code;
        std::string expected;
    };
    // The fallback to the top-level plan depends on the namespaced field being absent, not on its
    // being null. An empty namespaced object lets "pro" through, while an explicit null gives an
    // answer without `planType`.
    const std::vector<Case> cases = {
        {"namespaced plan", json{{"tokens", {{"id_token", token_with(namespaced_plan)}}}}.dump(), 0,
         R"({"loggedIn":true,"email":"ada@example.com","planType":"plus"})"},
        {"top-level plan when the namespaced object lacks it",
         json{{"tokens",
               {{"id_token", token_with({{"chatgpt_plan_type", "pro"},
                                         {"https://api.openai.com/auth", json::object()}})}}}}
             .dump(),
         0, R"({"loggedIn":true,"planType":"pro"})"},
        {"namespaced null does not fall back",
         json{{"tokens",
               {{"id_token", token_with({{"chatgpt_plan_type", "pro"},
                                         {"https://api.openai.com/auth", {{"chatgpt_plan_type", nullptr}}}})}}}}
             .dump(),
         0, R"({"loggedIn":true})"},
        {"no auth.json", std::nullopt, 0, R"({"loggedIn":true})"},
        {"not JSON", "{oops", 0, R"({"loggedIn":true})"},
        {"a token that does not decode", R"({"tokens":{"id_token":"not-a-jwt"}})", 0, R"({"loggedIn":true})"},
        {"signed out", json{{"tokens", {{"id_token", token_with(namespaced_plan)}}}}.dump(), 1,
         R"({"loggedIn":false})"},
    };
    {
        // Through the command, as the UI calls it.
        const auto codex_home = home.root() / "codex-home" / "command";
        // This block relies on the first row having a file and exit code 0: `value()` throws on a
        // row without a file, and the fake's exit code is not set here.
        write_file(codex_home / "auth.json", cases.front().auth_json.value());
        ScopedEnv where("CODEX_HOME", codex_home.string());
        const auto answer = call("check_harness_auth", {{"harness", "codex"}});
        ASSERT_TRUE(answer.ok) << answer.value;
        // Compared as parsed JSON, so key order does not matter here; the loop below compares the
        // serialised text, where it does.
        EXPECT_EQ(answer.value, json::parse(cases.front().expected));
    }
    for (const auto& c : cases) {
        const auto codex_home = home.root() / "codex-home" / c.name;
        // The folder is made even for the row without a file, so that row tests a missing
        // auth.json and not a missing folder. A folder per row also keeps an earlier row's file
        // from being found.
        std::filesystem::create_directories(codex_home);
        if (c.auth_json) write_file(codex_home / "auth.json", *c.auth_json);
        ScopedEnv where("CODEX_HOME", codex_home.string());
        ScopedEnv exit_code("FAKE_CODEX_STATUS_EXIT", std::to_string(c.exit_code));
        EXPECT_EQ(check("codex"), c.expected) << c.name;
    }
}

TEST_F(HarnessAuthTest, CodexHomeDefaultsToHomeAndAnEmptyValueIsRelative) {
    ScopedEnv unset("CODEX_HOME", std::nullopt);
    EXPECT_EQ(auth::codex_home_dir(), home.home() / ".codex");
    ScopedEnv vibe("VIBE_HOME", std::nullopt);
    EXPECT_EQ(auth::vibe_home_dir(), home.home() / ".vibe");
    // An empty value counts as set and does not fall back to the home folder: an empty path joined
    // with "auth.json" is the relative path "auth.json".
    ScopedEnv empty("CODEX_HOME", "");
    EXPECT_EQ(auth::codex_home_dir() / "auth.json", std::filesystem::path("auth.json"));
}

TEST_F(HarnessAuthTest, ClaudeRunsWithDevNullAsStdinAndReadsItsJsonAnswer) {
    struct Case {
        const char* name;
        std::string status;
        int exit_code;
        std::string stderr_text;
        std::string expected;
    };
    // Fields of the wrong type are treated as absent, so "yes" gives false and the number 5 gives
    // no email, and the unknown field `x` is dropped. Valid JSON that is not an object means
    // signed out, while text that is not JSON is an error. In the failed row the error text is
    // escaped but counted raw: " token expired " is 15 bytes and its newline makes 16.
    const std::vector<Case> cases = {
        {"signed in",
         R"({"loggedIn":true,"email":"ada@example.com","authMethod":"claude.ai","subscriptionType":"max","x":1})", 0,
         "", R"({"loggedIn":true,"email":"ada@example.com","authMethod":"claude.ai","subscriptionType":"max"})"},
        {"wrong types", R"({"loggedIn":"yes","email":5})", 0, "", R"({"loggedIn":false})"},
        {"empty email is kept", R"({"loggedIn":true,"email":""})", 0, "", R"({"loggedIn":true,"email":""})"},
        {"not an object", "[true]", 0, "", R"({"loggedIn":false})"},
        {"not JSON", "not json", 0, "", ""},
        {"failed", "{}", 1, " token expired \n", "claude auth status failed:  token expired \\n [16 bytes]"},
    };
    for (const auto& c : cases) {
        ScopedEnv status("FAKE_CLAUDE_STATUS", c.status);
        ScopedEnv exit_code("FAKE_CLAUDE_EXIT", std::to_string(c.exit_code));
        ScopedEnv err("FAKE_CLAUDE_STDERR", c.stderr_text);
        const std::string got = check("claude-code");
        // The `expected` of this row is not used; the branch checks the two ends of the message
        // instead.
        if (std::string(c.name) == "not JSON") {
            // The parser's own wording is its own; the frame around it is ours.
            EXPECT_TRUE(got.starts_with("Failed to parse auth status: ")) << got;
            // "not json" is 8 bytes; the ninth is the newline that ends the fake's output, shown
            // escaped.
            EXPECT_TRUE(got.ends_with(" (output: not json\\n [9 bytes])")) << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.name;
        }
    }
}

// The resolver succeeds with a path where nothing exists, so the failure comes from starting the
// program. The hook ignores the harness id and so serves both checks; only the prefix is compared
// because the rest is the reason for the failed start.
TEST_F(HarnessAuthTest, ClaudeThatCannotStartSaysSo) {
    testing_support::HookOverride<tolvane::Result<std::filesystem::path>(const std::string&)> missing{
        sidecar::resolve_harness, [this](const std::string&) -> tolvane::Result<std::filesystem::path> {
            return home.root() / "no-such-claude";
        }};
    EXPECT_TRUE(check("claude-code").starts_with("Failed to run claude auth status: "));
    EXPECT_TRUE(check("codex").starts_with("Failed to run codex login status: "));
}

TEST_F(HarnessAuthTest, GeminiCountsANonBlankKeyFromTheEnvironmentOrTheAccount) {
    // Stays in force while the account's key is tested, so the blank variable must neither count
    // as a key nor stop the lookup from going on to the account.
    ScopedEnv blank("GEMINI_API_KEY", "  \t ");
    EXPECT_EQ(check("gemini"), R"({"loggedIn":false})");
    ASSERT_TRUE(credentials::set_provider_credential("google-api-key", {{"GEMINI_API_KEY", " k "}}));
    EXPECT_EQ(check("gemini"), R"({"loggedIn":true})");
    // With the account's key gone, the last check can succeed only through the environment.
    ASSERT_TRUE(credentials::clear_provider_credential("google-api-key"));
    ScopedEnv key("GEMINI_API_KEY", "AIza-secret");
    EXPECT_EQ(check("gemini"), R"({"loggedIn":true})");
}

// Blanks before the name and a CR at the line's end are tolerated, but a blank between the name
// and "=" makes it another name, as does an `export` prefix. Quotes do not make a value: a single
// space wrapped in both kinds of quotes still counts as blank.
TEST(DotEnv, OnlyAnExactNameWithANonBlankValueCounts) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"MISTRAL_API_KEY=abc\n", true},
        {"OTHER=1\r\n  MISTRAL_API_KEY=\"abc\"\r\n", true},
        {"MISTRAL_API_KEY='x'", true},
        {"MISTRAL_API_KEY = abc\n", false},
        {"MISTRAL_API_KEY=\"' '\"\n", false},
        {"MISTRAL_API_KEY=   \n", false},
        {"export MISTRAL_API_KEY=abc\n", false},
        {"mistral_api_key=abc\n", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(auth::dotenv_has_mistral_key(text), expected) << text;
}

// Earlier lines are ignored whatever they hold, and trailing lines of nothing but spaces are
// skipped. The field must be a boolean: the string "true" is reported like a missing field, not
// converted.
TEST(MistralAnswer, TheLastNonBlankLineDecides) {
    EXPECT_EQ(auth::parse_mistral_auth_status("progress\n{\"authenticated\":true}\n\n  \n").value(), true);
    EXPECT_EQ(auth::parse_mistral_auth_status("{\"authenticated\":false,\"authState\":null}").value(), false);
    EXPECT_EQ(auth::parse_mistral_auth_status(" \n\n").error(), "mistral sign-in check produced no output");
    EXPECT_EQ(auth::parse_mistral_auth_status("{\"authenticated\":\"true\"}").error(),
              "mistral sign-in check returned no `authenticated` field");
    // A good answer further up does not rescue a last line that cannot be parsed.
    EXPECT_TRUE(auth::parse_mistral_auth_status("{\"authenticated\":true}\nnope")
                    .error()
                    .starts_with("mistral sign-in check returned unparseable output: "));
}

// Walks down the order of sources: the environment, `.env` in the Vibe home, the keychain, then
// the sidecar. Each step takes away the source that answered before, since an earlier one would
// hide those after it.
TEST_F(HarnessAuthTest, MistralTriesItsCheapSourcesBeforeAskingVibe) {
    ScopedEnv no_key("MISTRAL_API_KEY", std::nullopt);
    const auto vibe_home = home.root() / "vibe";
    ScopedEnv where("VIBE_HOME", vibe_home.string());
    const auto config = home.root() / "sidecar.json";
    ScopedEnv sidecar_config("FAKE_SIDECAR_CONFIG", config.string());
    // The sidecar says signed out during the first steps, so a true answer there must come from a
    // cheaper source.
    write_file(config, R"({"mistral":"signed-out"})");

    {
        ScopedEnv key("MISTRAL_API_KEY", "sk-secret");
        EXPECT_EQ(check("mistral"), R"({"loggedIn":true})");
        EXPECT_EQ(keychain_probes, 0) << "a key in the environment makes the keychain probe needless";
    }
    write_file(vibe_home / ".env", "MISTRAL_API_KEY=\"sk\"\n");
    EXPECT_EQ(check("mistral"), R"({"loggedIn":true})");
    EXPECT_EQ(keychain_probes, 0);

    // Left in place, this file would answer first and the probe count below would stay at 0.
    std::filesystem::remove(vibe_home / ".env");
    keychain_holds_key = true;
    EXPECT_EQ(check("mistral"), R"({"loggedIn":true})");
    EXPECT_EQ(keychain_probes, 1);

    keychain_holds_key = false;
    EXPECT_EQ(check("mistral"), R"({"loggedIn":false})") << "the fake sidecar says signed-out";
    // Only the fake's scripted answer changes between these two checks, so the flip from false to
    // true also shows that the earlier false was not kept.
    write_file(config, R"({"mistral":"signed-in"})");
    EXPECT_EQ(check("mistral"), R"({"loggedIn":true})");

    // A sidecar that fails counts as signed out and not as an error of the check; the reason
    // appears only in the log.
    write_file(config, R"({"mistral":"fail"})");
    testing_support::LogCapture logs;
    EXPECT_EQ(check("mistral"), R"({"loggedIn":false})");
    EXPECT_TRUE(logs.contains("[tol-2136] no cheap Mistral credential and vibe could not be asked: "
                              "mistral sign-in check exited exit code 1: Mistral sign-in check failed: fake failure"));
}

// For Codex and Claude Code the resolver's text is the answer, but here a missing program only
// means that the last source cannot be asked, so the answer is signed out and the text goes to the
// log.
TEST_F(HarnessAuthTest, MistralWithoutTheVibeProgramIsSignedOut) {
    testing_support::HookOverride<tolvane::Result<std::filesystem::path>(const std::string&)> none{
        sidecar::resolve_harness, [](const std::string& harness) -> tolvane::Result<std::filesystem::path> {
            return tolvane::fail(harness + " CLI not found. Download it in Settings to use it.");
        }};
    ScopedEnv no_key("MISTRAL_API_KEY", std::nullopt);
    // This folder is not created, so there is no `.env` to answer before the program is looked up.
    ScopedEnv where("VIBE_HOME", (home.root() / "vibe").string());
    testing_support::LogCapture logs;
    EXPECT_EQ(check("mistral"), R"({"loggedIn":false})");
    EXPECT_TRUE(logs.contains("vibe could not be asked: mistral CLI not found. Download it in Settings to use it."));
}

// What the check program writes to standard error reaches the log as a safe value: its line
// breaks cannot start lines of their own, and a long text is cut.
TEST_F(HarnessAuthTest, AFailedMistralCheckShowsItsOutputAsASafeValue) {
    using testing_support::FORGED;
    ScopedEnv no_key("MISTRAL_API_KEY", std::nullopt);
    ScopedEnv where("VIBE_HOME", (home.root() / "vibe").string());
    const auto said = home.root() / "stderr.txt";
    const auto script = home.root() / "check.sh";
    // The text goes through a file that the script prints with `cat`, so its line breaks and
    // special characters need no shell quoting.
    write_file(said, FORGED);
    write_file(script, "cat '" + said.string() + "' >&2\nexit 1\n");
    testing_support::HookOverride<tolvane::Result<sidecar::NodeAndSidecar>()> failing{
        sidecar::resolve_node_and_sidecar, [&]() -> tolvane::Result<sidecar::NodeAndSidecar> {
            // The shell takes the place of Node and runs the script above, which writes to
            // standard error and exits with 1.
            return sidecar::NodeAndSidecar{"/bin/sh", script};
        }};
    testing_support::LogCapture logs;
    EXPECT_EQ(check("mistral"), R"({"loggedIn":false})");
    const std::string start = "[tol-2136] no cheap Mistral credential and vibe could not be asked: ";
    const auto lines = testing_support::messages_starting(logs, start);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(logs.messages());
    // The whole reason is escaped as one value, the "exited" frame together with the program's
    // text, so the expected line is built with the same call.
    EXPECT_EQ(lines[0], start + logging::outside_value("mistral sign-in check exited exit code 1: " + FORGED));
    EXPECT_TRUE(testing_support::shows_forged_safely(lines[0]));
}

// Files other programs left in the CLIs' folders: a pipe (its writer waits to hand over a valid
// file), a link to an endless device and a huge sparse file count as absent, answer at once and are
// never read whole; a normal file still reads. A key in the environment leaves `.env` unopened.
TEST_F(HarnessAuthTest, SignInFilesThatAreNotSmallRegularFilesCountAsAbsent) {
    enum class Kind { fifo, dev_zero_link, sparse_2_gib, normal };
    struct Case {
        const char* name;
        Kind kind;
        std::string codex;
        std::string mistral;
    };
    // For Codex an unusable file costs only the email, since the fake's exit code still says
    // signed in. For Mistral it costs the sign-in itself, because the sidecar says signed out. The
    // normal row is the control that shows the same contents are found when the file is an
    // ordinary one.
    const std::vector<Case> cases = {
        {"fifo", Kind::fifo, R"({"loggedIn":true})", R"({"loggedIn":false})"},
        {"link to dev zero", Kind::dev_zero_link, R"({"loggedIn":true})", R"({"loggedIn":false})"},
        {"2 GiB sparse file", Kind::sparse_2_gib, R"({"loggedIn":true})", R"({"loggedIn":false})"},
        {"normal file", Kind::normal, R"({"loggedIn":true,"email":"ada@example.com"})", R"({"loggedIn":true})"},
    };
    const std::string auth_json = json{{"tokens", {{"id_token", token_with({{"email", "ada@example.com"}})}}}}.dump();
    // Puts `text` at `file` in the shape the row asks for. The returned writer belongs to the
    // caller and must be kept until the check is over; it is null for the kinds other than the
    // pipe.
    const auto place = [](Kind kind, const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::unique_ptr<testing_support::FifoWriter> writer;
        switch (kind) {
            case Kind::fifo: writer = std::make_unique<testing_support::FifoWriter>(file, text); break;
            case Kind::dev_zero_link: std::filesystem::create_symlink("/dev/zero", file); break;
            case Kind::sparse_2_gib:
                // The valid text stays at the start and the file is then extended to 2,147,483,648
                // bytes, which a sparse file needs no disk space for. A reader that took just the
                // beginning of `.env` would find the key and answer true, so the expected false
                // shows that the size rules the file out.
                write_file(file, text);
                std::filesystem::resize_file(file, std::uint64_t{2} << 30);
                break;
            case Kind::normal: write_file(file, text); break;
        }
        return writer;
    };
    ScopedEnv no_key("MISTRAL_API_KEY", std::nullopt);
    const auto config = home.root() / "sidecar.json";
    write_file(config, R"({"mistral":"signed-out"})");
    ScopedEnv sidecar_config("FAKE_SIDECAR_CONFIG", config.string());
    for (const auto& c : cases) {
        const auto codex_home = home.root() / "hostile-codex" / c.name;
        const auto vibe_home = home.root() / "hostile-vibe" / c.name;
        // Both writers are named so that they live to the end of the iteration, past the two
        // checks that may meet their pipes.
        const auto codex_writer = place(c.kind, codex_home / "auth.json", auth_json);
        const auto vibe_writer = place(c.kind, vibe_home / ".env", "MISTRAL_API_KEY=sk\n");
        ScopedEnv codex_where("CODEX_HOME", codex_home.string());
        ScopedEnv vibe_where("VIBE_HOME", vibe_home.string());
        EXPECT_EQ(check("codex"), c.codex) << c.name;
        EXPECT_EQ(check("mistral"), c.mistral) << c.name;
    }

    // The same kind of pipe again, now with a key in the environment, whose override hides the
    // unset variable from above. The log is captured to show that the file was not even tried,
    // which the answer alone could not tell.
    const auto vibe_home = home.root() / "hostile-vibe" / "key set";
    const auto writer = place(Kind::fifo, vibe_home / ".env", "MISTRAL_API_KEY=sk\n");
    ScopedEnv vibe_where("VIBE_HOME", vibe_home.string());
    ScopedEnv key("MISTRAL_API_KEY", "sk-secret");
    testing_support::LogCapture logs;
    EXPECT_EQ(check("mistral"), R"({"loggedIn":true})");
    EXPECT_FALSE(logs.contains("taken as absent")) << "the key in the environment leaves .env unread";
}

// A stand-in CLI that prints megabytes that are not JSON: the error text stays short and names the
// size (over the child output cap the run itself fails; under it the text shows an escaped start).
TEST_F(HarnessAuthTest, ClaudeWithHugeOutputGivesAShortErrorThatNamesTheSize) {
    const auto script = home.root() / "huge-claude";
    testing_support::HookOverride<tolvane::Result<std::filesystem::path>(const std::string&)> huge{
        sidecar::resolve_harness,
        [&](const std::string&) -> tolvane::Result<std::filesystem::path> { return script; }};
    // The larger size goes over the output cap and gets only the general checks on length and the
    // word "bytes"; the smaller fits, so its parse error can be compared in detail.
    for (const std::uint64_t size : {std::uint64_t{100'000'000}, std::uint64_t{10'000'000}}) {
        // The `printf` writes 4 bytes (a, escape, b, newline), so `size - 4` letters after it make
        // the total exactly `size`.
        write_file(script, "#!/bin/sh\nprintf 'a\\033b\\n'\nhead -c " + std::to_string(size - 4) +
                               " /dev/zero | tr '\\0' x\n");
        // The script is started as a program itself, so it needs the execute permission, which a
        // newly written file lacks.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        const std::string got = check("claude-code");
        EXPECT_LT(got.size(), 1024u) << size;
        EXPECT_NE(got.find(" bytes"), std::string::npos) << got;
        if (size == 10'000'000) {
            EXPECT_TRUE(got.starts_with("Failed to parse auth status: ")) << got;
            // The escape byte shows as \x1b, followed by the letter b, and the newline as \n, so
            // control characters from the output do not reach the message raw.
            EXPECT_NE(got.find(" (output: a\\x1bb\\nxxx"), std::string::npos) << got;
            EXPECT_TRUE(got.ends_with("x… [10000000 bytes])")) << got;
        }
    }
}

TEST_F(HarnessAuthTest, AStatusCheckThatNeverEndsTimesOut) {
    const auto script = home.root() / "stuck-claude";
    // With `exec` the shell becomes the sleeping process, so ending the child leaves no separate
    // `sleep` behind that could hold its output open.
    write_file(script, "#!/bin/sh\nexec sleep 60\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    testing_support::HookOverride<tolvane::Result<std::filesystem::path>(const std::string&)> stuck{
        sidecar::resolve_harness,
        [&](const std::string&) -> tolvane::Result<std::filesystem::path> { return script; }};
    // Cuts the limit to 300 ms so that the test need not wait for the normal one; the error text
    // must name the limit in force, and the 60 seconds of sleep are far beyond it.
    testing_support::HookOverride<std::chrono::milliseconds()> short_limit{
        auth::status_check_limit, [] { return std::chrono::milliseconds(300); }};
    EXPECT_EQ(check("claude-code"), "Failed to run claude auth status: timed out after 300 ms");
}

}  // namespace status_test
}  // namespace
