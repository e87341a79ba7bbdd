// The chat send, step by step, and its query line.
#include "send_chat_message/send_chat_message.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <utility>

#include "access_choice/access_choice.h"
#include "analytics/analytics.h"
#include "attachments/attachments.h"
#include "auth/session_gate.h"
#include "auth/tokens.h"
#include "checkpoint/unfinished_writes.h"
#include "commands/commands.h"
#include "ground/utf8.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "memory/query.h"
#include "memory/write.h"
#include "message_meter/message_meter.h"
#include "open_transcripts/open_transcripts.h"
#include "persistence/persistence.h"
#include "private_folders/private_folders.h"
#include "project_records/referenced_folder.h"
#include "references/references.h"
#include "send_timing/send_timing.h"
#include "sidecar/send.h"
#include "stop_turn/stop_turn.h"
#include "tasks/tasks.h"
#include "tasks/wait.h"
#include "tolvane_model/tolvane_model.h"
#include "turn_hooks/checkpoint.h"
#include "turn_hooks/grants.h"
#include "turn_hooks/turn_hooks.h"
#include "workspaces/workspaces.h"

namespace send_chat_message {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* BUILT_IN_AGENT = "tolvane";
constexpr const char* ACTIVITY_FLAG = "desktop-activity-capture";
constexpr const char* CANCELLED = "cancelled";

// What the send copies out of the window's record under the window map's lock.
struct Routed {
    std::optional<std::string> active_session;
    std::optional<fs::path> home;
    std::vector<persistence::ReferencedFolder> referenced;
    session_routing::SendTarget target;
};

// The built-in agent's model source as the line carries it.
struct LocalModel {
    std::optional<std::string> base_url;
    std::optional<std::string> model_id;
    std::optional<std::string> api_key;
    std::optional<std::uint32_t> context_window;
};

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

std::string path_text(const fs::path& path) { return utf8::lossy(path.native()); }

// Routes the send under the window map's lock; the query counter moves only on success. The send
// is registered in flight under the same lock, so a stop that names the new query id (it reads
// the counter under that lock too) always finds it.
tolvane::Result<Routed> route_send(const std::string& label, const SendRequest& request,
                                   std::optional<stop_turn::InFlight>& in_flight) {
    auto windows = tolvane::managed::get<tolvane::AppState>().windows.lock();
    auto window = windows->find(label);
    if (window == windows->end()) return tolvane::fail("Window state not found");
    tolvane::WindowState& state = window->second;
    auto target = session_routing::resolve_send_target(state, label, request.conversation_id, request.provider);
    if (!target) return tolvane::fail(target.error());
    in_flight.emplace(target->conversation_id, target->query_id);
    return Routed{state.active_session_id, state.workspace_folder, state.referenced_folders, std::move(*target)};
}

// The folders with their kinds as the disk shows them now (read after the lock is released).
json referenced_json(std::vector<persistence::ReferencedFolder> folders) {
    for (auto& folder : folders) folder.kind = references::detect_kind(fs::path(folder.path));
    return project_records::referenced_folders_json(folders);
}

// The private repository's folder as text; none when it cannot be found (logged by `gitdir`).
std::optional<std::string> gitdir_text(const std::optional<fs::path>& home) {
    if (!home) return std::nullopt;
    auto dir = private_folders::gitdir(home->native());
    if (!dir) return std::nullopt;
    return path_text(*dir);
}

bool has_activity_flag() {
    const auto flags = auth::current_token_facts().feature_flags;
    return std::find(flags.begin(), flags.end(), ACTIVITY_FLAG) != flags.end();
}

// `prepare_for_send` on a blocking worker; a worker that fails or is dropped gives
// "Attach task failed: <why>".
tolvane::Result<attachments::SendAttachments> prepare_attachments(const fs::path& root, const std::string& key,
                                                                  const std::string& conversation_id,
                                                                  const std::vector<std::string>& ids) {
    using Prepared = tolvane::Result<attachments::SendAttachments>;
    auto answer = tasks::wait_blocking(
        [&]() -> Prepared {
            try {
                return attachments::prepare_for_send(root, key, conversation_id, ids);
            } catch (const std::exception& e) {
                return tolvane::fail(std::string("Attach task failed: ") + e.what());
            } catch (...) {
                return tolvane::fail("Attach task failed: unknown exception");
            }
        },
        "attachments");
    if (!answer) return tolvane::fail("Attach task failed: " + answer.error());
    return std::move(answer).value();
}

// The model source of the built-in agent: named by `model`, else the one to use; its endpoint
// (an error is a failed turn), its model id, key and context window.
tolvane::Result<LocalModel> local_model(const std::optional<std::string>& model) {
    const auto named = model ? tolvane_model::parse_source(*model) : std::nullopt;
    const tolvane_model::Source source = named ? *named : tolvane_model::effective_source();
    auto base_url = tolvane_model::ensure_local_server(source);
    if (!base_url) return tolvane::fail(base_url.error());
    LocalModel local;
    local.base_url = std::move(*base_url);
    auto extras = tolvane_model::local_runtime_extras(source);
    local.model_id = std::move(extras.model_id);
    local.api_key = std::move(extras.api_key);
    local.context_window = tolvane_model::context_window_for(source);
    return local;
}

// "[session-routing] send …": where the send goes; nothing of the query itself. The harness
// session is the sidecar's word and the folder a name on disk: both shown as safe values.
void log_route(const Routed& routed) {
    if (!logging::enabled(logging::Level::info)) return;
    const auto& t = routed.target;
    std::string line = "[session-routing] send tab=" + t.conversation_id + " query=" + t.query_id;
    line.append(" resume_session=")
        .append(t.provider_session_id ? "Some(\"" + logging::outside_value(*t.provider_session_id) + "\")"
                                      : std::string("None"));
    line.append(" context=").append(routed.active_session.value_or("home"));
    line.append(" provider=").append(t.provider).append(" dir=").append(logging::outside_value(t.working_dir));
    logging::info(logging::ROOT, line);
}

// A failure after the request was recorded: the transcript shows it as a failed turn.
tolvane::Status recorded_failure(const std::string& label, const session_routing::SendTarget& target,
                                 const std::string& error) {
    turn_hooks::record_send_failure(label, target.conversation_id, target.query_id, target.provider, error);
    return tolvane::fail(error);
}

// A send ready for its hand-off: what the steps after it need.
struct HandOff {
    std::string label;
    session_routing::SendTarget target;
    send_timing::Laps laps;
    // Registered from routing until the send's answer, so a stop on the way marks it.
    std::shared_ptr<std::optional<stop_turn::InFlight>> in_flight =
        std::make_shared<std::optional<stop_turn::InFlight>>();
    std::string bin;
    json query;
    std::optional<std::string> organization;
    std::optional<std::string> source;
    std::optional<std::string> turn_id;
    // The sidecar the line was queued for (set under the slot's lock, read once it is through).
    std::optional<std::uint64_t> generation;
};

// Every step before the hand-off: the send ready to go, or its answer.
tolvane::Result<std::shared_ptr<HandOff>> prepare_send(const std::string& label, const SendRequest& request) {
    auto hand_off = std::make_shared<HandOff>();
    send_timing::Laps& laps = hand_off->laps;

    // Setup.
    // From routing on, a stop of this query marks it, so the hand-off can refuse to write it.
    auto routed = route_send(label, request, *hand_off->in_flight);
    if (!routed) return tolvane::fail(routed.error());
    const session_routing::SendTarget& target = routed->target;
    const std::string& conversation_id = target.conversation_id;
    QueryParts parts;
    parts.target = target;
    parts.referenced_folders = referenced_json(routed->referenced);
    if (routed->home) parts.workspace_dir = path_text(*routed->home);
    parts.gitdir = gitdir_text(routed->home);
    // A session that an Update (or a resolution) killed while writing left half merged is put
    // back before the agent reads it: its turn would build on, and commit, files of a merge that
    // never happened.
    if (parts.gitdir && routed->home && fs::path(target.working_dir) != *routed->home)
        checkpoint::put_back_if_noted(fs::path(*parts.gitdir), target.working_dir);
    parts.activity_entries = has_activity_flag();
    std::optional<std::string> organization;
    if (request.source == "user" && target.provider != BUILT_IN_AGENT) organization = auth::current_organization_id();
    laps.lap("setup");

    // Session check: only a certain sign-out refuses.
    if (auto gate = auth::send_decision(auth::get_tolvane_access_token()); !gate) return tolvane::fail(gate.error());
    laps.lap("session_check");

    // Attachments.
    auto route = open_transcripts::route(label, conversation_id);
    if (!route) return tolvane::fail(route.error());
    auto root = private_folders::root();
    if (!root) return tolvane::fail(root.error());
    auto prepared = prepare_attachments(*root, route->workspace_key, conversation_id, request.attachment_ids);
    if (!prepared) return tolvane::fail(prepared.error());
    parts.attachments = std::move(prepared->values);
    parts.attachments_dir = path_text(prepared->dir);
    laps.lap("attachments");

    // Record: from here every failure is recorded as a failed turn.
    auto seq = turn_hooks::record_request(label, conversation_id, target.query_id, request.message,
                                                 request.system_reason, std::move(prepared->records));
    if (seq) memory::write::bind_to_sender(route->workspace_key, conversation_id, *seq);
    laps.lap("record");

    // Provider.
    turn_hooks::grants::keep_send_mode(label, conversation_id, target.query_id,
                                              request.permission_mode.value_or("bypassPermissions"));
    // Before its line can reach a sidecar: a turn_open that comes back at once finds it.
    turn_hooks::await_turn(label, conversation_id, target.query_id, target.provider);
    log_route(*routed);
    auto bin = sidecar::resolve_provider_bin(target.provider);
    if (!bin) return tolvane::fail(recorded_failure(label, target, bin.error()).error());
    if (target.provider == BUILT_IN_AGENT) {
        auto local = local_model(request.model);
        if (!local) return tolvane::fail(recorded_failure(label, target, local.error()).error());
        parts.local_base_url = std::move(local->base_url);
        parts.local_model_id = std::move(local->model_id);
        parts.local_api_key = std::move(local->api_key);
        parts.context_window = local->context_window;
    }
    const std::optional<std::string_view> access =
        request.access ? std::optional<std::string_view>(*request.access) : std::nullopt;
    parts.binding = access_choice::binding_json(target.provider, access);
    json query = query_object(request, parts);
    memory::add_to_query(query);
    laps.lap("provider");

    // Checkpoint: the turn before may still be committing the folder this one will change.
    turn_hooks::await_checkpoint(conversation_id);
    laps.lap("checkpoint");

    hand_off->label = label;
    hand_off->target = target;
    hand_off->bin = std::move(bin).value();
    hand_off->query = std::move(query);
    hand_off->organization = std::move(organization);
    hand_off->source = request.source;
    hand_off->turn_id = request.turn_id;
    return hand_off;
}

// The steps after the hand-off, once the line went through or could not.
tolvane::Status after_hand_off(HandOff& hand_off, const tolvane::Status& handed) {
    if (!handed) return recorded_failure(hand_off.label, hand_off.target, handed.error());
    // In its pipe is not yet read: should the sidecar be ended for not reading before its turn
    // opens, the send still ends as a failed turn.
    if (hand_off.generation)
        turn_hooks::handed_over(hand_off.target.conversation_id, hand_off.target.query_id, *hand_off.generation);
    hand_off.laps.lap("handoff");
    if (logging::enabled(logging::Level::info))
        logging::info(logging::ROOT, "[send-timing] query=" + hand_off.target.query_id + " " + hand_off.laps.line());

    message_meter::record(hand_off.target.provider, hand_off.source, hand_off.turn_id, hand_off.organization);
    if (hand_off.source == "user") analytics::submit(analytics::command::OwnMessage{});
    return {};
}

}  // namespace

json query_object(const SendRequest& request, const QueryParts& parts) {
    json q = json::object();
    q["cmd"] = "query";
    q["id"] = parts.target.query_id;
    q["provider"] = parts.target.provider;
    q["binding"] = parts.binding;
    q["prompt"] = request.message;
    q["workingDir"] = parts.target.working_dir;
    q["sessionId"] = text_or_null(parts.target.provider_session_id);
    q["permissionMode"] = request.permission_mode.value_or("bypassPermissions");
    q["model"] = text_or_null(request.model);
    if (request.effort) q["effort"] = *request.effort;
    q["attachments"] = json(parts.attachments);
    q["attachmentsDir"] = parts.attachments_dir;
    q["skillSources"] = request.skill_sources ? json(*request.skill_sources) : json(nullptr);
    q["sandboxEnabled"] = request.sandbox_enabled.value_or(true);
    q["activityEntries"] = parts.activity_entries;
    q["tolvaneGitdir"] = text_or_null(parts.gitdir);
    q["workspaceDir"] = text_or_null(parts.workspace_dir);
    q["contextSnapshot"] = request.context_snapshot.value_or("");
    q["referencedFolders"] = parts.referenced_folders;
    q["localBaseUrl"] = text_or_null(parts.local_base_url);
    q["localModelId"] = text_or_null(parts.local_model_id);
    q["localApiKey"] = text_or_null(parts.local_api_key);
    q["contextWindow"] = parts.context_window ? json(*parts.context_window) : json(nullptr);
    return q;
}

void send_chat_message(const std::string& label, const SendRequest& request, Answered answered) {
    auto ready = prepare_send(label, request);
    if (!ready) return answered(tolvane::fail(ready.error()));
    std::shared_ptr<HandOff> hand_off = std::move(ready).value();
    const auto in_flight = hand_off->in_flight;
    // A stop that came on the way is honoured under the slot's lock, and again when the line's
    // turn at the sidecar's stdin comes. Until then no thread waits for it: the steps after the
    // hand-off run as a task of their own once the writer answers.
    sidecar::send_with_provider_bins_then(
        {{hand_off->target.provider, hand_off->bin}}, {hand_off->query},
        [in_flight]() -> tolvane::Status {
            if ((*in_flight)->aborted()) return tolvane::fail(CANCELLED);
            return {};
        },
        [hand_off, answered = std::move(answered)](const tolvane::Status& handed) {
            tasks::spawn([hand_off, answered, handed] { answered(after_hand_off(*hand_off, handed)); },
                         "send_chat_message hand-off");
        },
        [hand_off](std::uint64_t generation) { hand_off->generation = generation; });
}

void register_commands(tolvane::Commands& commands) {
    commands.add("send_chat_message", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        SendRequest request;
        request.message = inv.required<std::string>("message");
        request.conversation_id = inv.required<std::string>("conversationId");
        request.permission_mode = inv.optional<std::string>("permissionMode");
        request.model = inv.optional<std::string>("model");
        request.effort = inv.optional<std::string>("effort");
        request.attachment_ids = inv.optional<std::vector<std::string>>("attachmentIds").value_or(std::vector<std::string>{});
        request.skill_sources = inv.optional<std::vector<std::string>>("skillSources");
        request.sandbox_enabled = inv.optional<bool>("sandboxEnabled");
        request.context_snapshot = inv.optional<std::string>("contextSnapshot");
        request.provider = inv.optional<std::string>("provider");
        request.access = inv.optional<std::string>("access");
        request.turn_id = inv.optional<std::string>("turnId");
        request.source = inv.optional<std::string>("source");
        request.system_reason =
            inv.optional_as<transcript::SystemReason>("systemReason", transcript::read_system_reason);
        // Answered once the line went through: the wait for the sidecar holds no thread.
        const platform::Responder responder = inv.answer_later();
        send_chat_message(inv.window(), request, [responder](const tolvane::Status& sent) {
            if (!sent) return responder.err(platform::Answer(sent.error()));
            responder.ok(platform::Answer(nullptr));
        });
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace send_chat_message
