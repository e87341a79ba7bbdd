// The developer view's reads of a conversation's diagnostic file, and the push of new summaries.
#include "turn_hooks/diagnostics.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "logging/logging.h"
#include "open_transcripts/open_transcripts.h"

namespace turn_hooks {

// The transcript's records and store.
namespace diagnostic = transcript::diagnostic;

// The open writers and what every hook shares.
using open_transcripts::OpenWriter;
using open_transcripts::developer_annotations;
using open_transcripts::emit;
using open_transcripts::route;
using open_transcripts::with_route;
namespace {

constexpr const char* DIAGNOSTICS_TARGET = "tolvane_desktop_lib::transcript::hooks::diagnostics";

// Runs `read` on the conversation's diagnostic file under the `writers` lock (a fetch may repair
// the index, which needs the writer's exclusive access).
template <class Read>
auto with_diagnostic_file(const std::string& window_label, const std::string& conversation_id, Read&& read)
    -> decltype(read(std::declval<diagnostic::DiagnosticFile&>())) {
    // Both early returns must convert to whatever `read` returns, so `read` has to return a
    // `tolvane::Result`. A failed route ends here, before the `writers` lock is taken.
    auto found = route(window_label, conversation_id);
    if (!found) return tolvane::fail(found.error());
    auto answer = with_route(*found, window_label,
                             [&](OpenWriter& open) { return read(open.writer.store().diagnostic()); });
    // The answer has two layers: this failure comes from reaching the writer, while a failure of
    // `read` itself sits inside a successful answer and leaves through the last line unchanged.
    // Callers therefore see one flat result.
    if (!answer) return tolvane::fail(answer.error());
    return std::move(answer).value();
}

}  // namespace

tolvane::Result<diagnostic::DiagnosticMeta> read_diagnostics(const std::string& window_label,
                                                             const std::string& conversation_id,
                                                             std::uint64_t from, std::uint64_t to) {
    return with_diagnostic_file(window_label, conversation_id,
                                [&](diagnostic::DiagnosticFile& file) -> tolvane::Result<diagnostic::DiagnosticMeta> {
                                    return file.read_meta(from, to);
                                });
}

tolvane::Result<std::optional<diagnostic::Body>> read_diagnostic_body(const std::string& window_label,
                                                                      const std::string& conversation_id,
                                                                      const diagnostic::BodyKey& key) {
    return with_diagnostic_file(
        window_label, conversation_id,
        [&](diagnostic::DiagnosticFile& file) -> tolvane::Result<std::optional<diagnostic::Body>> {
            // Finding no text is a success holding an empty optional; only a failed read becomes
            // an error, reduced to its text because the lambda's result carries a string error.
            auto body = file.read_body(key);
            if (!body) return tolvane::fail(body.error().text());
            return std::move(body).value();
        });
}

void emit_diagnostics(const std::string& window_label, const nlohmann::json& event_id,
                      const std::vector<diagnostic::DiagnosticHeader>& headers) {
    // The setting is read once per call, so a batch is sent or skipped as a whole even if the
    // setting changes while the loop runs.
    if (headers.empty() || !developer_annotations()) return;
    for (const auto& header : headers) {
        nlohmann::json payload;
        try {
            // The conversion may throw, and catching it per header keeps one bad record from
            // holding back the others: with three headers and the second failing, the first and
            // third are still sent, in order.
            payload = header.to_json();
        } catch (const std::exception& e) {
            logging::warn(DIAGNOSTICS_TARGET, std::string("[transcript] diagnostic header not sent: ").append(e.what()));
            continue;
        }
        // Set after the conversion, so these two keys replace fields of the same name that the
        // header's own JSON might carry.
        payload["event"] = "diagnostic";
        payload["id"] = event_id;
        emit(window_label, payload);
    }
}

void register_diagnostic_commands(tolvane::Commands& commands) {
    commands.add("read_diagnostics", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        auto conversation_id = call.required<std::string>("conversationId");
        auto from = call.required<std::uint64_t>("from");
        auto to = call.required<std::uint64_t>("to");
        auto meta = read_diagnostics(call.window(), conversation_id, from, to);
        // The error goes to the window as a plain JSON string, and must be checked before the
        // result is dereferenced.
        if (!meta) return tolvane::Err{nlohmann::json(meta.error())};
        return diagnostic::to_json(*meta);
    });
    commands.add("read_diagnostic_body", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        auto conversation_id = call.required<std::string>("conversationId");
        auto key = call.required_as<diagnostic::BodyKey>("key", diagnostic::read_body_key);
        auto body = read_diagnostic_body(call.window(), conversation_id, key);
        if (!body) return tolvane::Err{nlohmann::json(body.error())};
        // A key that names nothing answers JSON null rather than an error, so the window can tell
        // "no such text" from a failed read. This test has to follow the error check, since it
        // looks inside the result; the line below then unwraps both the result and the optional.
        if (!*body) return nlohmann::ordered_json(nullptr);
        return diagnostic::to_json(**body);
    });
}

}  // namespace turn_hooks
