// The agent CLIs' vendor sign-in checks and the per-harness table.
#include "auth/harness_auth.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <system_error>

#include "auth/claims.h"
#include "credentials/credentials.h"
#include "ground/utf8.h"
#include "json/json.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "platform/keychain.h"
#include "search_path/search_path.h"
#include "sidecar/harness_paths.h"

namespace auth {
namespace {

// Answers whether an agent CLI is signed in to its vendor. check_harness_auth finds the harness's
// row in a constant table and calls its check through a function pointer. The Claude and Codex
// checks resolve the program and the search path, then run a status subcommand through run_status.
// The Gemini and Mistral checks begin with environment variables and stored keys, and Mistral's
// starts a child only when those give nothing. Nothing is remembered between calls; the two hooks
// at namespace scope are the only replaceable parts.
constexpr const char* LOG_TARGET = "tolvane_desktop_lib::auth";
// OpenAI's namespaced authorization claim of its ID tokens.
constexpr const char* OPENAI_AUTH_CLAIM = "https://api.openai.com/auth";

// The first column is the id that auth_for matches, the second the prefix of the login events:
// "claude-code" reports as "claude-login-output" and "claude-login-done". The two differ only for
// Claude, so one must not be used in place of the other.
const HarnessAuth TABLE[] = {
    {"claude-code", "claude", check_claude_auth_status, claude_login_command},
    {"codex", "codex", check_codex_auth_status, codex_login_command},
    {"gemini", "gemini", check_gemini_auth_status, gemini_login_command},
    {"mistral", "mistral", check_mistral_auth_status, mistral_login_command},
};

// Keeps unset (nullopt) apart from set but empty (""). home_or accepts an empty value, while the
// key checks reject it through not_blank.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// A value that holds something besides white space (the value itself is never shown).
bool not_blank(std::string_view value) { return !utf8::trim_white_space(utf8::lossy(value)).empty(); }

// These files are other programs': a pipe, a device or a huge file in their place is taken as
// absent, unread (the open never waits, and a link is followed only to a regular file).
constexpr std::uint64_t SIGN_IN_FILE_LIMIT = 1 << 20;

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::string bytes;
    const int err = tolvane::read_regular_file(path, bytes, SIGN_IN_FILE_LIMIT, true);
    if (err == 0) return bytes;
    // A missing file is the ordinary case and stays silent; other errors leave a debug line.
    // Callers get nullopt for both and cannot tell them apart.
    if (err != ENOENT) {
        logging::debug(LOG_TARGET, "sign-in file taken as absent: " + logging::outside_value(path.string()) + " (" +
                                       std::system_category().message(err) + ")");
    }
    return std::nullopt;
}

// At most the first 500 bytes of a program's output, control characters escaped, and its size.
std::string output_excerpt(std::string_view output) {
    constexpr std::size_t SHOWN = 500;
    // The cut counts bytes and may split a multi-byte character; lossy decoding after the cut
    // keeps the broken tail from putting invalid UTF-8 into the error text.
    std::string shown = utf8::lossy(output.substr(0, SHOWN));
    std::string out;
    // Unsigned, so that bytes from 0x80 up, the parts of multi-byte characters, are copied
    // unchanged; as negative values they would pass the c < 0x20 test and be escaped.
    for (const unsigned char c : shown) {
        // Doubled so that a backslash followed by n in the output stays distinct from an escaped
        // newline.
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            // One hex digit for each half of the byte: 0x1b gives 1 and b, written as \x1b.
            constexpr char HEX[] = "0123456789abcdef";
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (output.size() > SHOWN) out += "…";
    return out + " [" + std::to_string(output.size()) + " bytes]";
}

// With CODEX_HOME=/data/cx the result is /data/cx, without the folder added; with it unset and
// HOME=/home/u it is /home/u/.codex.
std::filesystem::path home_or(const char* variable, const char* folder) {
    if (auto value = env(variable)) return std::filesystem::path(*value);
    return std::filesystem::path(env("HOME").value_or("")) / folder;
}

// A value that is no object, a missing key and a member of another type, null included, all give
// nullopt, so get never meets a type it would throw on.
std::optional<std::string> string_member(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The Codex ID token's e-mail and plan; every failure is silent and leaves them absent.
void add_codex_account(AuthStatus& status) {
    const auto text = read_file(codex_home_dir() / "auth.json");
    if (!text) return;
    const auto parsed = json::parse(*text);
    if (!parsed) return;
    const nlohmann::json::json_pointer at("/tokens/id_token");
    // The const operator[] cannot add a missing member, so contains has to be tested first.
    if (!parsed->contains(at) || !(*parsed)[at].is_string()) return;
    const auto claims = decode_jwt_claims((*parsed)[at].get<std::string>());
    if (!claims || !claims->is_object()) return;
    status.email = string_member(*claims, "email");
    const auto namespaced = claims->find(OPENAI_AUTH_CLAIM);
    // The top-level claim is read only when the namespaced one has no plan key. A namespaced plan
    // that is present but not a string leaves the plan absent.
    if (namespaced != claims->end() && namespaced->is_object() && namespaced->contains("chatgpt_plan_type")) {
        status.plan_type = string_member(*namespaced, "chatgpt_plan_type");
    } else {
        status.plan_type = string_member(*claims, "chatgpt_plan_type");
    }
}

tolvane::Result<process::Output> run_status(const std::filesystem::path& program, std::vector<std::string> args,
                                            const std::string& path,
                                            std::map<std::string, std::string> added = {}) {
    process::Options options;
    options.argv.push_back(program.string());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env_set = std::move(added);
    // Set after the caller's additions, so the expanded search path wins over a PATH among them.
    options.env_set["PATH"] = path;
    options.stdin_mode = process::Stdio::null;
    // A status check runs on a pool thread: one that never ends must not keep it.
    const std::chrono::milliseconds limit = status_check_limit();
    auto ran = process::run(std::move(options), limit);
    // A timeout arrives as a successful result with a flag. Turning it into an error here spares
    // each caller the test; with the default limit the text ends in "timed out after 30000 ms".
    if (ran && ran->timed_out) return tolvane::fail("timed out after " + std::to_string(limit.count()) + " ms");
    return ran;
}

}  // namespace

nlohmann::ordered_json to_json(const AuthStatus& status) {
    // ordered_json keeps insertion order, so the order of these statements is the order of the
    // keys in the answer.
    nlohmann::ordered_json out = {{"loggedIn", status.logged_in}};
    if (status.email) out["email"] = *status.email;
    if (status.plan_type) out["planType"] = *status.plan_type;
    if (status.auth_method) out["authMethod"] = *status.auth_method;
    if (status.subscription_type) out["subscriptionType"] = *status.subscription_type;
    return out;
}

// The pointer refers to the static table, so it stays valid for the whole run and the caller must
// not free it.
tolvane::Result<const HarnessAuth*> auth_for(std::string_view harness) {
    for (const auto& row : TABLE) {
        if (row.harness == harness) return &row;
    }
    return tolvane::fail("No auth implementation registered for harness: " + std::string(harness));
}

std::filesystem::path codex_home_dir() { return home_or("CODEX_HOME", ".codex"); }
std::filesystem::path vibe_home_dir() { return home_or("VIBE_HOME", ".vibe"); }

tolvane::Result<AuthStatus> check_claude_auth_status() {
    auto cli = sidecar::resolve_harness_off_runtime("claude-code");
    if (!cli) return tolvane::fail(cli.error());
    auto path = search_path::expanded_path_off_runtime();
    if (!path) return tolvane::fail(path.error());
    auto ran = run_status(*cli, {"auth", "status", "--json"}, *path);
    if (!ran) return tolvane::fail("Failed to run claude auth status: " + ran.error());
    // An unsuccessful exit is an error here, not an answer of signed out; the Codex check treats
    // the same case the other way.
    if (!ran->status.success()) return tolvane::fail("claude auth status failed: " + output_excerpt(ran->err));

    auto parsed = json::parse(utf8::lossy(ran->out));
    if (!parsed) {
        return tolvane::fail("Failed to parse auth status: " + parsed.error().text() +
                             " (output: " + output_excerpt(ran->out) + ")");
    }
    const nlohmann::json& answer = *parsed;
    AuthStatus status;
    // Only the JSON boolean true counts: the string "true", the number 1 or a missing member all
    // mean signed out.
    status.logged_in = answer.is_object() && answer.contains("loggedIn") && answer["loggedIn"] == true;
    status.email = string_member(answer, "email");
    status.auth_method = string_member(answer, "authMethod");
    status.subscription_type = string_member(answer, "subscriptionType");
    return status;
}

tolvane::Result<AuthStatus> check_codex_auth_status() {
    auto cli = sidecar::resolve_harness_off_runtime("codex");
    if (!cli) return tolvane::fail(cli.error());
    auto path = search_path::expanded_path_off_runtime();
    if (!path) return tolvane::fail(path.error());
    auto ran = run_status(*cli, {"login", "status"}, *path);
    if (!ran) return tolvane::fail("Failed to run codex login status: " + ran.error());
    AuthStatus status;
    // An unsuccessful exit is Codex's way of saying signed out, so the default status is returned
    // without an error.
    if (!ran->status.success()) return status;
    status.logged_in = true;
    // Only adds detail: whatever happens while reading auth.json, logged_in stays true.
    add_codex_account(status);
    return status;
}

tolvane::Result<AuthStatus> check_gemini_auth_status() {
    AuthStatus status;
    // A variable that is set but blank does not settle the matter; the stored credential is still
    // looked at.
    if (auto key = env("GEMINI_API_KEY"); key && not_blank(*key)) {
        status.logged_in = true;
        return status;
    }
    const auto stored = credentials::read_credential("google-api-key");
    // Without a readable stored credential logged_in keeps its default of false, and no error is
    // returned.
    if (stored) {
        const auto field = stored->find("GEMINI_API_KEY");
        status.logged_in = field != stored->end() && not_blank(field->second);
    }
    return status;
}

bool dotenv_has_mistral_key(std::string_view text) {
    constexpr std::string_view NAME = "MISTRAL_API_KEY=";
    const std::string decoded = utf8::lossy(text);
    std::istringstream lines(decoded);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string_view trimmed = utf8::trim_white_space(line);
        // The name must open the trimmed line and touch the equals sign, so a line commented out
        // with # is skipped.
        if (!trimmed.starts_with(NAME)) continue;
        std::string_view value = utf8::trim_white_space(trimmed.substr(NAME.size()));
        // Double quotes go first, then single ones, at each end separately and however many there
        // are. For a value of "' '" the first pass leaves ' ', the second a lone blank, which the
        // test below rejects.
        for (char quote : {'"', '\''}) {
            while (!value.empty() && value.front() == quote) value.remove_prefix(1);
            while (!value.empty() && value.back() == quote) value.remove_suffix(1);
        }
        // A blank value does not end the search; a later line with the same name can still count.
        if (!utf8::trim_white_space(value).empty()) return true;
    }
    return false;
}

// Called anew by each run_status, so a replaced limit applies from the next check on, to the
// Mistral sidecar question as well.
tolvane::Hook<std::chrono::milliseconds()> status_check_limit{[] { return std::chrono::milliseconds(30000); }};
tolvane::Hook<bool()> keychain_has_mistral_key{[] { return platform::mistral_key_in_keychain(); }};

tolvane::Result<bool> parse_mistral_auth_status(std::string_view output) {
    const std::string decoded = utf8::lossy(output);
    std::string_view rest = decoded;
    std::string_view last;
    // Walks back from the end, so text printed before the answer is ignored. For a note line, a
    // JSON line and a final newline, the first round sees the empty piece after that newline and
    // the second takes the JSON. last points into decoded, which must outlive it.
    while (!rest.empty()) {
        const std::size_t cut = rest.rfind('\n');
        const std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
        if (!utf8::trim_white_space(line).empty()) {
            last = utf8::trim_white_space(line);
            break;
        }
    }
    if (last.empty()) return tolvane::fail("mistral sign-in check produced no output");
    auto parsed = json::parse(last);
    if (!parsed) return tolvane::fail("mistral sign-in check returned unparseable output: " + parsed.error().text());
    if (parsed->is_object()) {
        const auto found = parsed->find("authenticated");
        // A member that is not a boolean falls through to the error below instead of being read as
        // false.
        if (found != parsed->end() && found->is_boolean()) return found->get<bool>();
    }
    return tolvane::fail("mistral sign-in check returned no `authenticated` field");
}

tolvane::Result<bool> ask_vibe_auth_status() {
    std::filesystem::path vibe;
    sidecar::NodeAndSidecar node;
    // An exception from either resolver becomes an error result, which check_mistral_auth_status
    // logs and answers as signed out.
    try {
        auto resolved = sidecar::resolve_harness("mistral");
        if (!resolved) return tolvane::fail(resolved.error());
        vibe = *resolved;
        auto script = sidecar::resolve_node_and_sidecar();
        if (!script) return tolvane::fail(script.error());
        node = *script;
    } catch (const std::exception& e) {
        return tolvane::fail(std::string("resolve mistral sign-in check failed: ") + e.what());
    }
    auto path = search_path::expanded_path_off_runtime();
    if (!path) return tolvane::fail(path.error());
    // The child is node running the sidecar script; the script learns which Vibe program to ask
    // from VIBE_BIN.
    auto ran = run_status(node.node, {node.script.string(), "--mistral-auth-status"}, *path,
                          {{"VIBE_BIN", vibe.string()}});
    if (!ran) return tolvane::fail("spawn mistral sign-in check: " + ran.error());
    if (!ran->status.success()) {
        return tolvane::fail("mistral sign-in check exited " + ran->status.text() + ": " +
                             std::string(utf8::trim_white_space(utf8::lossy(ran->err))));
    }
    return parse_mistral_auth_status(ran->out);
}

tolvane::Result<AuthStatus> check_mistral_auth_status() {
    AuthStatus status;
    bool found = false;
    // The sources are tried from cheapest to dearest, and the first key found ends the search, so
    // no child process is started when a key exists.
    if (auto key = env("MISTRAL_API_KEY"); key && not_blank(*key)) found = true;
    if (!found) {
        const auto dotenv = read_file(vibe_home_dir() / ".env");
        found = dotenv && dotenv_has_mistral_key(*dotenv);
    }
    if (!found) found = keychain_has_mistral_key();
    if (found) {
        status.logged_in = true;
        return status;
    }
    auto asked = ask_vibe_auth_status();
    if (asked) {
        // A plain false from Vibe is a real answer and is not logged; only a failure to ask takes
        // the other branch.
        status.logged_in = *asked;
    } else {
        // The error may carry what the check program wrote to standard error.
        logging::info(LOG_TARGET, "[tol-2136] no cheap Mistral credential and vibe could not be asked: " +
                                      logging::outside_value(asked.error()));
    }
    return status;
}

// An unknown id is an error, whereas a harness that is signed out is a success whose logged_in is
// false.
tolvane::Result<AuthStatus> check_harness_auth(const std::string& harness) {
    auto row = auth_for(harness);
    if (!row) return tolvane::fail(row.error());
    return (*row)->check();
}

}  // namespace auth
