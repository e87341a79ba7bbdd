// The command table and the dispatcher: routes each UI call to the handler its component
// registered, building arguments with the texts the UI expects.
#include "commands/commands.h"

#include <cxxabi.h>

#include <array>
#include <cstdlib>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "json/json.h"
#include "tasks/tasks.h"

namespace tolvane {
namespace {

// One-letter aliases for the two kinds, so that each row of the table stays short; a row's kind is
// what `dispatch_command` later reads to choose between running the call in place and spawning a
// task.
constexpr CommandKind S = CommandKind::sync;
constexpr CommandKind A = CommandKind::async;

// Grouped by the component that owns each command. A command keeps the kind given here: a
// synchronous one holds the main thread for its whole run, so anything that waits on git, the
// network or the sidecar is asynchronous.
constexpr CommandName TABLE[] = {
    // Application shell (8)
    {"log_frontend_error", S},
    {"full_disk_access_granted", S},
    {"read_third_party_notices", S},
    {"claim_app_launch", S},
    {"show_logs", S},
    {"observability_attributes", S},
    {"sentry_set_user", S},
    {"fetch_whats_new", A},
    // Machine state and usage reporting (3)
    {"report_quickstart_open", S},
    {"update_install_state", S},
    {"get_install_state", S},
    // Accounts, sign-in and service client (19)
    {"get_app_storage", S},
    {"set_app_storage", S},
    {"clear_downloaded_shared_pages", S},
    {"has_provider_credential", S},
    {"clear_provider_credential", S},
    {"set_provider_credential", S},
    {"seed_access_choices", S},
    {"set_access_choice", S},
    {"check_harness_auth", A},
    {"start_harness_login", A},
    {"check_tolvane_auth", A},
    {"tolvane_api_fetch", A},
    {"start_tolvane_login", A},
    {"sign_out_tolvane", A},
    {"download_shared_page", A},
    {"unpublish_shared_html", A},
    {"update_shared_html", A},
    {"update_current_html", A},
    {"share_current_html", A},
    // Preferences (3)
    {"adopt_legacy_preferences", S},
    {"update_preferences", S},
    {"get_preferences", S},
    // Workspace store (7)
    {"get_project_storage", S},
    {"set_project_storage", S},
    {"delete_published_artifact", S},
    {"save_published_artifact", S},
    {"get_published_artifact", S},
    {"write_pins_file", S},
    {"read_pins_file", S},
    // Agent sidecar and chat turns (10)
    {"remove_harness", S},
    {"install_skill", S},
    {"send_chat_message", A},
    {"stop_generation", A},
    {"probe_sandbox_isolation", A},
    {"stranded_harnesses", A},
    {"harness_install_status", A},
    {"reconnect_mcp_server", A},
    {"refresh_connectors", A},
    {"answer_tool_call", A},
    // Transcript hooks (6)
    {"developer_annotations", S},
    {"load_session_history", A},
    {"read_diagnostic_body", A},
    {"read_diagnostics", A},
    {"read_slice", A},
    {"answer", A},
    // Conversations (9)
    {"open_conversation", S},
    {"close_conversation", S},
    {"activate_conversation", S},
    {"rename_conversation", S},
    {"set_conversation_setup", S},
    {"mark_read", S},
    {"session_titles", S},
    {"list_chat_sessions", A},
    {"generate_conversation_title", A},
    // Git runner (4)
    {"check_git_remote", A},
    {"check_git_changes", A},
    {"git_sync", A},
    {"get_git_branch", A},
    // Sessions (16)
    {"rename_session", S},
    {"reorder_sessions", S},
    {"switch_session", S},
    {"list_sessions", S},
    {"create_session", A},
    {"cancel_create_session", A},
    {"ensure_session_active", A},
    {"save_session", A},
    {"discard_session", A},
    {"session_divergence", A},
    {"session_merge_preview", A},
    {"session_drafts_merge_preview", A},
    {"get_home_commit_files", A},
    {"get_home_commit_file_diff", A},
    {"pull_main_into_session", A},
    {"apply_conflict_resolution", A},
    // Checkpoints (20)
    {"rename_checkpoint", S},
    {"get_checkpoint_descriptions", S},
    {"set_checkpoint_description", S},
    {"import_checkpoint_descriptions", S},
    {"init_checkpoints", A},
    {"cancel_init_checkpoints", A},
    {"set_checkpoints_skipped", A},
    {"create_checkpoint", A},
    {"session_change_status", A},
    {"snapshot_folder_to_main", A},
    {"list_checkpoints", A},
    {"get_checkpoint_files", A},
    {"get_file_diff", A},
    {"get_session_changes_file_diff", A},
    {"discard_file", A},
    {"summarize_checkpoint", A},
    {"resolve_merge_conflict", A},
    {"restore_checkpoint", A},
    {"count_changes_since", A},
    {"get_session_draft_file_diff", A},
    // Session integrity and folder writability (1)
    {"verify_session_integrity", A},
    // Agent runtime and tool installer (3)
    {"tolvane_runtime_status", S},
    {"active_installs", S},
    {"ensure_harness", A},
    // Windows, menus and deep links (17)
    {"create_window", S},
    {"get_window_init", S},
    {"open_onboarding_window", S},
    {"open_url", S},
    {"zoom_level", S},
    {"set_menu_item_on", S},
    {"set_menu_item_enabled", S},
    {"zoom_step", S},
    {"take_waiting_links", S},
    {"focus_adjacent_workspace_window", S},
    {"open_whats_new", S},
    {"open_settings", S},
    {"set_working_chats", S},
    {"pick_folder", A},
    {"pick_file", A},
    {"pick_files", A},
    {"pass_link_to_session", A},
    // File system, watchers and ignore rules (29)
    {"read_file_contents", S},
    {"write_file_contents", S},
    {"get_file_modified", S},
    {"delete_path", S},
    {"rename_path", S},
    {"reveal_in_finder", S},
    {"open_in_finder", S},
    {"create_directory", S},
    {"create_workspace_folder", S},
    {"path_exists", S},
    {"file_exists", S},
    {"scan_mcp_scopes", S},
    {"watched_home", S},
    {"unwatch_home", S},
    {"watch_home", S},
    {"watched_file", S},
    {"unwatch_file", S},
    {"watch_file", S},
    {"read_directory_tree", A},
    {"read_only_drafts", A},
    {"read_only_folders", A},
    {"search_files", A},
    {"read_file_base64", A},
    {"directory_is_empty", A},
    {"scan_skills", A},
    {"session_home_changes", A},
    {"get_home_changes_file_diff", A},
    {"home_changes_stale", A},
    {"read_file_headers", A},
    // Workspace list, opening and restore (12)
    {"list_referenced_folders", S},
    {"add_referenced_folder", S},
    {"remove_referenced_folder", S},
    {"update_referenced_folder", S},
    {"open_project", S},
    {"get_recent_projects", A},
    {"get_workspace_list", A},
    {"reorder_workspace_list", A},
    {"remove_from_workspace_list", A},
    {"focus_open_workspace", A},
    {"drive_offline_status", A},
    {"set_working_directory", A},
    // Attachments and folder import (12)
    {"abandon_workspace_import", A},
    {"finish_workspace_import", A},
    {"append_workspace_import_bytes", A},
    {"begin_workspace_import", A},
    {"list_attachments", A},
    {"remove_attachment", A},
    {"finish_attachment", A},
    {"append_attachment_bytes", A},
    {"begin_attachment", A},
    {"add_attachment_bytes", A},
    {"add_attachment_text", A},
    {"add_attachment_from_path", A},
    // Model sources and local model server (17)
    {"tolvane_model_remove", S},
    {"tolvane_self_hosted_get", S},
    {"tolvane_sources", S},
    {"tolvane_model_catalog", S},
    {"read_codex_models", A},
    {"refresh_codex_models", A},
    {"tolvane_server_status", A},
    {"tolvane_server_warm", A},
    {"ensure_tolvane_runtime", A},
    {"tolvane_model_download", A},
    {"tolvane_cloud_select", A},
    {"tolvane_self_hosted_clear", A},
    {"tolvane_self_hosted_select", A},
    {"tolvane_self_hosted_probe", A},
    {"tolvane_self_hosted_save", A},
    {"tolvane_set_source", A},
    {"tolvane_model_select", A},
    // Save recording (1)
    {"count_activity_entries", A},
    // Activity reading (4)
    {"read_opened_activity", A},
    {"list_activity_feed", A},
    {"read_activity_entry", A},
    {"list_activity_entries", A},
    // Memory (1)
    {"extract_memories", A},
    // Document previews and comments (14)
    {"clear_html_comments_sync", S},
    {"apply_html_comments_sync", S},
    {"prepare_html_comments_sync", S},
    {"delete_html_comment", S},
    {"save_html_comment", S},
    {"list_html_comments", S},
    {"release_sealed_html", S},
    {"register_sealed_html", S},
    {"delete_page_comment", A},
    {"create_page_comment", A},
    {"fetch_page_comments", A},
    {"get_preview_url", A},
    {"keep_cached_data", A},
    {"read_cached_data", A},
    // Templates (3)
    {"install_starter_workspace", A},
    {"install_template", A},
    {"ensure_spaces_readme", A},
    // Product analytics and bug reports (10)
    {"analytics_recording_state", S},
    {"analytics_reset", S},
    {"analytics_alias", S},
    {"analytics_group", S},
    {"analytics_identify", S},
    {"analytics_set_person_props", S},
    {"analytics_capture", S},
    {"read_bug_report_attachment", S},
    {"read_bug_report_logs", S},
    {"analytics_init", A},
    // App updates (6)
    {"discard_staged_update", S},
    {"staged_update_version", S},
    {"fetch_update_policy", A},
    {"apply_staged_update", A},
    {"stage_update", A},
    {"fetch_update", A},
};

// Adding or removing a row means changing this number too, or the build stops. The counts in the
// group comments above are not checked by the compiler; they add up to 235 and have to be kept in
// step by hand.
static_assert(std::size(TABLE) == 235, "the UI knows 235 commands");

// Both bounds follow from the rows: the shortest name is "answer" with 6 characters and the
// longest "focus_adjacent_workspace_window" with 31. A new name outside this range needs the bound
// moved with it: a shorter one would be refused by `find_entry`, a longer one would index past the
// end of the `ByLength` array.
constexpr std::size_t MIN_NAME = 6;
constexpr std::size_t MAX_NAME = 31;

// The table's entries by name length, so a lookup compares only names of the same length and a
// name of any other length is refused at once.
using ByLength = std::array<std::vector<const CommandName*>, MAX_NAME + 1>;

// Builds the index on the first lookup and keeps it for the rest of the process. Initialisation of
// a local static runs once even when several threads arrive together, and nothing changes the
// index afterwards. The stored pointers stay valid because they point into the constant table.
const ByLength& by_length() {
    static const ByLength index = [] {
        ByLength idx;
        // The length is used directly as the array index, with no bounds check, which is why the
        // array has MAX_NAME + 1 slots: a 31-character name goes into slot 31, the last one.
        for (const CommandName& c : TABLE) idx[c.name.size()].push_back(&c);
        return idx;
    }();
    return index;
}

// Answers the table's own entry, or null for an unknown name. "open_url" has 8 characters, so it
// is compared with the names in slot 8 and with no others. Callers may keep the pointer, since the
// table lives as long as the process.
const CommandName* find_entry(std::string_view name) {
    // Has to come before the index is used: the name comes from the call and may have any length,
    // and a 40-character one would read beyond the array. An empty name is refused here as well.
    if (name.size() < MIN_NAME || name.size() > MAX_NAME) return nullptr;
    for (const CommandName* c : by_length()[name.size()]) {
        if (c->name == name) return c;
    }
    return nullptr;
}

// Turns the compiler's encoded type name into a readable one for the text of `missing_state`. It
// falls back to the encoded name when demangling fails, so the error always has some type in it.
std::string demangle(const char* name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || !out) return name;
    std::string text(out);
    // `__cxa_demangle` allocates its result with malloc and leaves it to the caller, so the text
    // is copied first and the buffer then released with `free`, not `delete`.
    std::free(out);
    return text;
}

// Typed reads of one argument value; each answers the reader's message on a mismatch.
template <class T>
Result<T> decode(const nlohmann::json& v);

// The primary template has no body, so each supported type needs its own specialization here and a
// matching TOLVANE_ARGUMENT_TYPE line below. Adding one without the other leaves the type unusable
// for handlers or fails the build.
template <>
Result<std::string> decode(const nlohmann::json& v) {
    return json::as_string(v);
}
template <>
Result<bool> decode(const nlohmann::json& v) {
    return json::as_bool(v);
}
template <>
Result<std::uint64_t> decode(const nlohmann::json& v) {
    return json::as_u64(v);
}
template <>
Result<std::uint32_t> decode(const nlohmann::json& v) {
    return json::as_u32(v);
}
template <>
Result<std::int64_t> decode(const nlohmann::json& v) {
    return json::as_i64(v);
}
template <>
Result<double> decode(const nlohmann::json& v) {
    return json::as_f64(v);
}
// Accepts whatever JSON was sent, as a copy. A required argument of this type may therefore be
// null, while an optional one sent as null has already become absent in `optional_value`.
template <>
Result<nlohmann::json> decode(const nlohmann::json& v) {
    return v;
}
template <>
Result<std::vector<std::string>> decode(const nlohmann::json& v) {
    return json::as_string_list(v);
}
// All values must be texts: the first that is not refuses the whole map, and the entries read
// before it are dropped. An empty object gives an empty map, which is a success.
template <>
Result<std::map<std::string, std::string>> decode(const nlohmann::json& v) {
    if (!v.is_object()) return fail("invalid type: " + json::describe(v) + ", expected a map");
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : v.items()) {
        auto text = json::as_string(value);
        if (!text) return fail(text.error());
        out.emplace(key, std::move(text).value());
    }
    return out;
}

// Builds and runs one call and answers it, whatever the handler does: an argument failure, an
// operation failure and an escaped exception all become the call's error answer.
void run_handler(const Handler& handler, platform::Call call) {
    // The responder and the name are copied out first because the call is moved into the
    // invocation below. The catch blocks still need both, at a point where the invocation has
    // already been destroyed by unwinding.
    const platform::Responder responder = call.responder;
    const std::string name = call.name;
    try {
        Invocation invocation(std::move(call));
        CommandResult result = handler(invocation);
        auto json = invocation.take_json_answer();
        // A success is left unanswered here because the handler took the responder through
        // `answer_later` and will use it itself. The test includes `result`, so a handler that
        // took the responder and then failed still falls through to the error answer.
        if (result && invocation.answers_later()) return;
        // Text set with `answer_json` wins over the value the handler returned, but only on
        // success. After a failure the text is ignored and the error is sent.
        if (result && json)
            responder.ok_json(std::move(*json));
        else if (result)
            responder.ok(result.value());
        else
            responder.err(result.error());
    } catch (const std::exception& e) {
        // Argument failures arrive here too: `ArgumentError` is a `std::runtime_error`, so its
        // text becomes the answer without any further handling in the handlers.
        responder.err(e.what());
    } catch (...) {
        responder.err("command " + name + " failed with an unknown exception");
    }
}

}  // namespace

std::span<const CommandName> command_table() { return TABLE; }

// Reports the table's kind whether or not a handler has been registered, so a value here does not
// mean that `dispatch_command` would accept the name.
std::optional<CommandKind> command_kind(std::string_view name) {
    const CommandName* entry = find_entry(name);
    if (!entry) return std::nullopt;
    return entry->kind;
}

// ---- Invocation ----

Invocation::Invocation(platform::Call call) : call_(std::move(call)) {}

// The common lookup behind required and optional arguments. Null means the key is absent; a key
// sent as JSON null gives a pointer to that null value, and the two callers treat it differently.
// The pointer refers into the stored call, so it must not outlive the invocation.
const nlohmann::json* Invocation::member(std::string_view key) {
    // Tested before the key is looked up, so on a raw-bytes call even an optional argument fails
    // instead of counting as absent.
    if (call_.has_raw_body()) {
        throw ArgumentError("command " + call_.name + " expected a value for key " + std::string(key) +
                            " but the IPC call used a bytes payload");
    }
    // A call without arguments has an empty object of them.
    if (!call_.args || !call_.args->is_object()) return nullptr;
    auto it = call_.args->find(std::string(key));
    if (it == call_.args->end()) return nullptr;
    return &*it;
}

// Presence is the only condition checked. For {"path": null} this returns the null value and
// leaves it to the decoder to accept or refuse it, whereas `optional_value` answers null for the
// same input.
const nlohmann::json& Invocation::required_value(std::string_view key) {
    const nlohmann::json* v = member(key);
    if (!v) throw ArgumentError("command " + call_.name + " missing required key " + std::string(key));
    return *v;
}

const nlohmann::json* Invocation::optional_value(std::string_view key) {
    const nlohmann::json* v = member(key);
    if (!v || v->is_null()) return nullptr;
    return v;
}

// Throws on every path, and `required_as` and `optional_as` rely on that: they take the decoded
// value on the next line without another test. For key `conversationIds` of `set_working_chats`
// the text starts "invalid args `conversationIds` for command `set_working_chats`: " and ends with
// the decoder's message.
void Invocation::invalid(std::string_view key, const std::string& message) const {
    throw ArgumentError("invalid args `" + std::string(key) + "` for command `" + call_.name + "`: " + message);
}

// Must not return either, since `state` dereferences its pointer right after this call. The name
// it receives is the `typeid` one, which is why it is demangled first.
void Invocation::missing_state(const char* type_name) const {
    throw ArgumentError("state not managed for field `" + demangle(type_name) + "` for command `" +
                        call_.name + "`. You must register it with `managed::manage` before using this command");
}

// Defined here and not in the header because `decode` is private to this file. Other files can
// link to it just for the types instantiated below.
template <class T>
T Invocation::required(std::string_view key) {
    return required_as<T>(key, decode<T>);
}

template <class T>
std::optional<T> Invocation::optional(std::string_view key) {
    return optional_as<T>(key, decode<T>);
}

// Emits both members for one type, so a type can never be readable as required but not as
// optional.
#define TOLVANE_ARGUMENT_TYPE(T)                                   \
    template T Invocation::required<T>(std::string_view);          \
    template std::optional<T> Invocation::optional<T>(std::string_view);
TOLVANE_ARGUMENT_TYPE(std::string)
TOLVANE_ARGUMENT_TYPE(bool)
TOLVANE_ARGUMENT_TYPE(std::uint64_t)
TOLVANE_ARGUMENT_TYPE(std::uint32_t)
TOLVANE_ARGUMENT_TYPE(std::int64_t)
TOLVANE_ARGUMENT_TYPE(double)
TOLVANE_ARGUMENT_TYPE(nlohmann::json)
TOLVANE_ARGUMENT_TYPE(std::vector<std::string>)
using StringMap = std::map<std::string, std::string>;
// Uses the alias because the preprocessor would split `std::map<std::string, std::string>` at its
// comma and pass two arguments to a macro that takes one.
TOLVANE_ARGUMENT_TYPE(StringMap)
#undef TOLVANE_ARGUMENT_TYPE

platform::Channel Invocation::channel(std::string_view key) {
    // A missing key fails in `required_value` with the usual text. A reference that cannot be
    // resolved fails with the platform's own message, without the "invalid args" prefix.
    auto ch = call_.channel(required_value(key));
    if (!ch) throw ArgumentError(ch.error());
    return std::move(ch).value();
}

// Returns a reference, so a call without a body needs an object that outlives the function: the
// shared empty one. Otherwise the reference is into the invocation's call and ends with it.
const platform::Bytes& Invocation::body() const {
    static const platform::Bytes none;
    return call_.body ? *call_.body : none;
}

// ---- Commands ----

void Commands::add(std::string_view name, Handler handler) {
    // The checks run before anything is stored, so a refused registration leaves the handlers as
    // they were. Without the table check, a misspelt name would be stored and never reached,
    // because dispatch looks in the table first.
    if (!find_entry(name)) throw std::logic_error("command " + std::string(name) + " is not in the command table");
    if (!handler) throw std::logic_error("command " + std::string(name) + " registered without a handler");
    // `emplace` does not overwrite: on a second registration the first handler stays in place and
    // the throw below reports the duplicate.
    auto [it, inserted] = handlers_.emplace(std::string(name), std::move(handler));
    (void)it;
    if (!inserted) throw std::logic_error("command " + std::string(name) + " registered twice");
}

// Null means that no component registered the name. The map compares with `std::less<>`, so the
// view is looked up without building a string. The pointer stays valid while the `Commands` object
// lives, because entries are never removed.
const Handler* Commands::find(std::string_view name) const {
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : &it->second;
}

// ---- Dispatch ----

bool dispatch_command(const Commands& commands, platform::Call& call) {
    // Both lookups come before the call is moved from, so when this answers false the caller still
    // holds an intact call to answer itself.
    const CommandName* entry = find_entry(call.name);
    if (!entry) return false;
    const Handler* handler = commands.find(entry->name);
    if (!handler) return false;

    // The handler runs to its end before this returns, which holds up the main thread for that
    // long.
    if (entry->kind == CommandKind::sync) {
        run_handler(*handler, std::move(call));
        return true;
    }
    // Copied before the call moves into the task, because the catch below must still be able to
    // answer. The task also gets its own copy of the handler and so does not depend on `commands`
    // staying alive.
    const platform::Responder responder = call.responder;
    try {
        // The table's names are literals, so the name stays valid for the task's log line.
        tasks::spawn([h = *handler, c = std::move(call)]() mutable { run_handler(h, std::move(c)); },
                     entry->name.data());
    } catch (const std::exception& e) {
        // Reached when the task could not be started. The call is answered here and the function
        // still returns true, since false would make the framework answer the same call again as
        // not found.
        responder.err(e.what());
    }
    return true;
}

// The installed lambda holds a share of the handlers, which keeps them alive for as long as the
// platform keeps the lambda. They are const here, so dispatching cannot register anything.
void install_dispatcher(std::shared_ptr<const Commands> commands) {
    platform::set_command_handler(
        [commands = std::move(commands)](platform::Call& call) { return dispatch_command(*commands, call); });
}

}  // namespace tolvane
