// The earlier build's settings: the first record from its files, the removal of the machine's
// model files it took, and the one-time adoption of the web UI's stored settings.
#include "preferences/first_run.h"

#include <cerrno>
#include <cmath>
#include <sys/stat.h>
#include <system_error>
#include <utility>
#include <vector>

#include "accounts/accounts.h"
#include "bindings/bindings.h"
#include "commands/commands.h"
#include "ground/utf8.h"
#include "legacy_layout/legacy_app_value.h"
#include "legacy_layout/legacy_layout.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "machine/legacy_keys.h"
#include "machine/legacy_progress.h"
#include "machine/machine.h"
#include "platform/dirfd.h"
#include "platform/folders.h"

namespace preferences::first_run {
namespace {

namespace fs = std::filesystem;

constexpr const char* TARGET = "tolvane_desktop_lib::preferences::first_run";
// Far above any settings file the earlier build wrote; a larger one is not read whole.
constexpr std::uint64_t KEPT_FILE_LIMIT = 64ull << 20;
constexpr const char* MODEL_AGENT = "mastra";
// A kept value lands three levels down in the record (the record, `agents`, the agent's entry),
// and the record is read back with the reader's depth cap: a deeper value would get the written
// record set aside at the next start, after its model files were already removed.
constexpr std::size_t RECORD_LEVELS_ABOVE_VALUE = 3;

bool owns_earlier_data() {
    const auto account = accounts::current();
    if (!account) return false;
    return machine::data_copy(*account) != legacy_layout::DataCopy::NotThisAccount;
}

std::vector<fs::path> model_folders(const fs::path& app_data) {
    std::vector<fs::path> folders;
    if (auto agent = machine::agent_dir(MODEL_AGENT))
        folders.push_back(*agent);
    else
        logging::warn(TARGET, "preferences: no agent folder for the model selection: " + agent.error());
    folders.push_back(app_data / "tolvane-model");
    return folders;
}

// The first file found among the folders, in order; an unreadable one ends the search with
// nothing, so that a selection the user may still have is never passed over for an older one.
Kept first_kept(const std::vector<fs::path>& folders, const char* name, const Parser& parse) {
    for (const auto& folder : folders) {
        Kept kept = read_kept(folder / name, parse);
        if (kept.state != Kept::State::missing) return kept;
    }
    return {};
}

// A found value; the record holds no null selection, so a file holding null gives none either.
std::optional<json::Value> taken(Kept kept) {
    if (kept.state != Kept::State::found || kept.value.is_null()) return std::nullopt;
    return std::move(kept.value);
}

Preferences first_record() {
    const bool owned = owns_earlier_data();
    const fs::path app_data = platform::app_data_dir();
    const json::Value onboarding = legacy_layout::legacy_app_value("onboarding_agents_seen");
    const std::vector<fs::path> folders = model_folders(app_data);

    Preferences record;
    if (!owned) return record;

    if (auto mode = read_json_field(app_data / "appearance.json", "mode"); mode && mode->is_string()) {
        const std::string theme = mode->get<std::string>();
        if (theme == "auto" || theme == "dark" || theme == "light") record.app.theme = theme;
    }
    if (auto zoom = read_json_field(app_data / "ui-prefs.json", "zoom"); zoom && zoom->is_number()) {
        const double value = zoom->get<double>();
        if (std::isfinite(value) && value > 0) record.app.zoom = value;
    }

    AgentPreferences model;
    Kept selection = first_kept(folders, "selection.json", parse_json);
    if (selection.state == Kept::State::missing) selection = first_kept(folders, "selected", parse_plain_selection);
    model.selection = taken(std::move(selection));
    model.self_hosted = taken(first_kept(folders, "self-hosted.json", parse_json));
    // The owner's record names the built-in agent even when no model file was found.
    record.agents.emplace(MODEL_AGENT, std::move(model));

    if (onboarding.is_boolean()) record.seen.onboarding_agents = onboarding.get<bool>();
    return record;
}

// Removes the file when it is a regular file (through a link); anything else, or nothing there,
// is left without a word.
void remove_regular(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (::unlink(path.c_str()) != 0)
        logging::warn(TARGET, "preferences: " + path.string() + " stays: " + platform::os_error_text(errno));
}

void drop_model_files(const Preferences& record) {
    const auto entry = record.agents.find(MODEL_AGENT);
    if (entry == record.agents.end()) return;
    auto folder = machine::agent_dir(MODEL_AGENT);
    if (!folder) return;
    if (entry->second.selection) {
        remove_regular(*folder / "selection.json");
        remove_regular(*folder / "selected");
    }
    if (entry->second.self_hosted) remove_regular(*folder / "self-hosted.json");
}

// A boolean key of the UI's storage: only the exact texts count.
void take_flag(const std::map<std::string, std::string>& keys, const char* key, bool& field) {
    const auto found = keys.find(key);
    if (found == keys.end()) return;
    if (found->second == "true") field = true;
    if (found->second == "false") field = false;
}

void take_text(const std::map<std::string, std::string>& keys, const char* key, std::string& field) {
    const auto found = keys.find(key);
    if (found != keys.end() && !found->second.empty()) field = found->second;
}

bool is_provider(std::string_view id) {
    return id == "claude" || id == "openai" || id == "gemini" || id == "mistral" || id == "tolvane";
}

void apply_keys(Preferences& record, const std::map<std::string, std::string>& keys) {
    take_flag(keys, "smartCheckpoints", record.chat.smart_checkpoints);
    take_flag(keys, "syntaxHighlight", record.chat.syntax_highlight);
    take_flag(keys, "tolvaneDocsMcp", record.chat.docs_mcp);
    take_flag(keys, "notificationsEnabled", record.app.notifications.enabled);
    take_flag(keys, "notificationSoundEnabled", record.app.notifications.sound_enabled);
    take_text(keys, "skillSources", record.chat.skill_sources);
    take_text(keys, "defaultProvider", record.chat.default_agent);
    take_text(keys, "notificationSound", record.app.notifications.sound);
    take_text(keys, "updateChannel", record.app.update_channel);
    if (const auto theme = keys.find("tolvane-desktop-theme"); theme != keys.end()) {
        if (theme->second == "auto" || theme->second == "dark" || theme->second == "light")
            record.app.theme = theme->second;
    }
    if (const auto seen = keys.find("whats_new_seen_version"); seen != keys.end() && !seen->second.empty())
        record.seen.whats_new = seen->second;

    // The map is in byte order, so a later usage mark replaces an earlier one.
    constexpr std::string_view ENABLED = "agentEnabled:";
    constexpr std::string_view WARNED = "message-usage-warned:";
    constexpr std::string_view ACCESS = "Access";
    for (const auto& [key, value] : keys) {
        const std::string_view name = key;
        if (name.starts_with(ENABLED)) {
            if (value != "true" && value != "false") continue;
            record.agents[std::string(name.substr(ENABLED.size()))].enabled = value == "true";
        } else if (name.starts_with(WARNED)) {
            const std::string_view rest = name.substr(WARNED.size());
            const auto colon = rest.find(':');
            if (colon == std::string_view::npos) continue;
            record.seen.usage_warning =
                UsageWarningSeen{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
        } else if (name.ends_with(ACCESS)) {
            const std::string_view provider = name.substr(0, name.size() - ACCESS.size());
            if (!is_provider(provider) || value.empty()) continue;
            record.agents[std::string(bindings::meta_or_default(provider).harness)].access = value;
        }
    }
}

}  // namespace

Kept read_kept(const fs::path& path, const Parser& parse) {
    std::string text;
    const int err = tolvane::read_regular_file(path, text, KEPT_FILE_LIMIT, true);
    if (err == ENOENT) return {};
    std::string problem;
    if (err != 0)
        problem = platform::os_error_text(err);
    else if (!utf8::valid(text))
        problem = "stream did not contain valid UTF-8";
    if (!problem.empty()) {
        logging::warn(TARGET, "preferences: " + path.string() + " not read (" + problem + "); it stays");
        return {Kept::State::unreadable, nullptr};
    }
    auto value = parse(text);
    if (!value) return {};
    return {Kept::State::found, std::move(*value)};
}

std::optional<json::Value> parse_json(std::string_view text) {
    json::ReadOptions options{json::Duplicates::keep_last};
    options.max_depth -= RECORD_LEVELS_ABOVE_VALUE;
    auto parsed = json::parse(text, options);
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
}

std::optional<json::Value> parse_plain_selection(std::string_view text) {
    if (!utf8::valid(text)) return std::nullopt;
    const std::string_view id = utf8::trim_white_space(text);
    if (id.empty()) return std::nullopt;
    return json::Value{{"modelId", std::string(id)}, {"source", "local"}};
}

std::optional<json::Value> read_json_field(const fs::path& path, std::string_view key) {
    Kept kept = read_kept(path, parse_json);
    if (kept.state != Kept::State::found || !kept.value.is_object()) return std::nullopt;
    const auto found = kept.value.find(std::string(key));
    if (found == kept.value.end()) return std::nullopt;
    return *found;
}

tolvane::Hook<Preferences()> from_legacy_files{first_record};

tolvane::Hook<void(const Preferences&)> drop_legacy_model_files{drop_model_files};

tolvane::Result<bool> adopt_into(Loaded& held, const std::map<std::string, std::string>& keys, const fs::path& path) {
    if (held.saves_off) return tolvane::fail(*held.saves_off);
    if (held.preferences.legacy_keys_adopted) return false;
    Preferences next = held.preferences;
    apply_keys(next, keys);
    // Marked even when no key applied, so the UI's storage is never taken over twice.
    next.legacy_keys_adopted = true;
    if (tolvane::Status written = write_at(path, next); !written) return tolvane::fail(written.error());
    held.preferences = std::move(next);
    return true;
}

tolvane::Result<bool> adopt_legacy(const std::map<std::string, std::string>& keys) {
    machine::adopt_legacy_keys(keys);
    return with_state([&keys](Loaded& held, const fs::path& path) { return adopt_into(held, keys, path); });
}

void register_commands(tolvane::Commands& commands) {
    commands.add("adopt_legacy_preferences", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        const auto keys = call.required<std::map<std::string, std::string>>("keys");
        auto adopted = adopt_legacy(keys);
        if (!adopted) return tolvane::fail(adopted.error());
        return nlohmann::ordered_json(*adopted);
    });
}

}  // namespace preferences::first_run
