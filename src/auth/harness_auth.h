// The agent CLIs' own vendor sign-in (Claude Code, Codex, Gemini CLI, Mistral Vibe), apart from
// the product account: whether each is signed in, with the e-mail and plan where the CLI tells
// them, and starting a CLI's own login program with its output relayed to the UI as events.
//
// The checks try cheap local sources first and write nothing; of an API key they only test that
// it is not blank, and no key ever reaches a log line or an answer. Every child gets /dev/null as
// standard input, so a CLI that would prompt on a terminal sees the end of input instead of
// waiting for ever.
//
// Thread-safety: every function may be called from any thread; the checks and the login start
// block (files, child processes) and run as tasks of the pool. The table is constant. A login
// attempt lives in three pool tasks of its own and shares nothing with other attempts.
//
// The checks read `auth.json` and `.env` as `read_or_none` reads, up to 1 MiB (anything else is
// absent, with a debug line), read `.env` only when `MISTRAL_API_KEY` is not set, and put only the
// first 500 bytes of a CLI's output, escaped, with its size, into an error text.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"
#include "process/process.h"

namespace tolvane {
class Commands;
}

namespace auth {

// The answer of `check_harness_auth`; JSON keys in this order, absent ones left out.
struct AuthStatus {
    bool logged_in = false;                         // `loggedIn`
    std::optional<std::string> email{};             // `email`
    std::optional<std::string> plan_type{};         // `planType`
    std::optional<std::string> auth_method{};       // `authMethod`
    std::optional<std::string> subscription_type{};  // `subscriptionType`
    bool operator==(const AuthStatus&) const = default;
};
nlohmann::ordered_json to_json(const AuthStatus& status);

// What a login builder answers: the program, its arguments and what it adds to the environment.
struct LoginCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};

// One harness with a vendor sign-in: its id, the word naming its login events, its status check
// and its login-command builder.
struct HarnessAuth {
    std::string_view harness;
    std::string_view event_prefix;
    tolvane::Result<AuthStatus> (*check)();
    tolvane::Result<LoginCommand> (*login_command)();
};

// The row of exactly this id (claude-code, codex, gemini, mistral), else "No auth implementation
// registered for harness: " and the id.
tolvane::Result<const HarnessAuth*> auth_for(std::string_view harness);

// The checks. Claude Code and Codex ask their CLI's status subcommand; Gemini looks for an API
// key only; Mistral looks for a key in the environment, `.env` and the keychain before it asks
// the Mistral Vibe program through the sidecar script. Gemini's and Mistral's never fail.
tolvane::Result<AuthStatus> check_claude_auth_status();
tolvane::Result<AuthStatus> check_codex_auth_status();
tolvane::Result<AuthStatus> check_gemini_auth_status();
tolvane::Result<AuthStatus> check_mistral_auth_status();

// `CODEX_HOME` (any value, even empty) as a path, else `HOME` (empty when unset) joined with
// `.codex`; likewise `VIBE_HOME`, else `HOME` joined with `.vibe`.
std::filesystem::path codex_home_dir();
std::filesystem::path vibe_home_dir();

// Whether a `.env` text has a line `MISTRAL_API_KEY=<value>` whose value is not blank once
// trimmed and stripped of surrounding quotes.
bool dotenv_has_mistral_key(std::string_view text);
// Whether the keychain holds a Mistral API key (the secret itself is never read).
// Default: the platform keychain's search; a hook so tests can tell whether it was asked.
extern tolvane::Hook<bool()> keychain_has_mistral_key;
// How long an agent CLI status check may run before it is stopped and fails as timed out.
// Default: 30 s; a hook so tests can shorten it.
extern tolvane::Hook<std::chrono::milliseconds()> status_check_limit;
// Asks the Mistral Vibe program through the sidecar script's `--mistral-auth-status` mode.
tolvane::Result<bool> ask_vibe_auth_status();
// The `authenticated` boolean of the last non-blank line of the sidecar's output.
tolvane::Result<bool> parse_mistral_auth_status(std::string_view output);

// `check_harness_auth`: the row's check.
tolvane::Result<AuthStatus> check_harness_auth(const std::string& harness);

// The login builders. Gemini has no sign-in flow and always answers "Gemini uses an API key —
// add it in Settings → Accounts (no sign-in flow)."
tolvane::Result<LoginCommand> claude_login_command();
tolvane::Result<LoginCommand> codex_login_command();
tolvane::Result<LoginCommand> gemini_login_command();
tolvane::Result<LoginCommand> mistral_login_command();

// `start_harness_login`: starts the harness's login program and answers once it has started; its
// lines arrive as "<prefix>-login-output" {attemptId, line} and its end as "<prefix>-login-done"
// {attemptId, success}. A refused start emits nothing.
tolvane::Status start_harness_login(const std::string& harness, const std::string& attempt_id);

// Relays both output streams of a started login program line by line (invalid UTF-8 replaced by
// U+FFFD, to the end of each stream) and, once the program has ended and both streams have
// closed, emits the end event; returns at once. The program is never killed.
void stream_login(process::Child child, const std::string& event_prefix, const std::string& attempt_id);

// Registers `check_harness_auth` and `start_harness_login`.
void register_harness_commands(tolvane::Commands& commands);

}  // namespace auth
