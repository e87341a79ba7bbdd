// The app-tool relay: sidecar `tool_call` lines out to a window, window answers back in.
#include "app_tools/app_tools.h"

#include "commands/commands.h"
#include "logging/logging.h"
#include "platform/calls.h"
#include "platform/windows.h"
#include "sidecar/event_ids.h"
#include "sidecar/send.h"
#include "tasks/tasks.h"

namespace app_tools {
namespace {

constexpr std::string_view TARGET = "tolvane_desktop_lib::app_tools";

std::string tool_name(const nlohmann::json& line) {
    if (line.is_object()) {
        const auto name = line.find("toolName");
        if (name != line.end() && name->is_string()) return name->get<std::string>();
    }
    return "unknown";
}

// `tool` is the sidecar's word, shown as a safe value.
void undelivered(const std::string& tool, std::string_view why) {
    std::string message = "[app-tools] undelivered tool=";
    message.append(logging::outside_value(tool)).append(": ").append(why);
    logging::warn(TARGET, message);
}

}  // namespace

void on_call(const nlohmann::json& line, std::string_view text) {
    const std::string tool = tool_name(line);
    const std::optional<std::string> label = sidecar::extract_window_label(line);
    if (!label) {
        undelivered(tool, "the call names no window");
        return;
    }
    if (!platform::window_exists(*label)) {
        std::string why = "window ";
        why.append(logging::outside_value(*label)).append(" is gone");
        undelivered(tool, why);
        return;
    }
    // The payload is the sidecar's text itself, not a re-serialisation of the parsed line.
    platform::emit_to(*label, "tool-call", nlohmann::json(std::string(text)));
}

nlohmann::json result_command(const std::string& request_id, const std::string& window, const nlohmann::json& result) {
    return nlohmann::json{{"cmd", "tool_result"}, {"requestId", request_id}, {"result", result}, {"window", window}};
}

tolvane::Status answer_tool_call(const std::string& window, const std::string& request_id, const nlohmann::json& result) {
    return sidecar::send_commands({result_command(request_id, window, result)});
}

void register_commands(tolvane::Commands& commands) {
    commands.add("answer_tool_call", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto request_id = inv.required<std::string>("requestId");
        // `result` may be any value, null included; only a missing key is refused.
        const nlohmann::json result = inv.required_value("result");
        // Answered once the line went through: the wait for the sidecar holds no thread.
        const platform::Responder responder = inv.answer_later();
        sidecar::send_with_provider_bins_then({}, {result_command(request_id, inv.window(), result)}, {},
                                              [responder](const tolvane::Status& sent) {
                                                  tasks::spawn(
                                                      [responder, sent] {
                                                          if (!sent) return responder.err(platform::Answer(sent.error()));
                                                          responder.ok(platform::Answer(nullptr));
                                                      },
                                                      "answer_tool_call answer");
                                              });
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace app_tools
