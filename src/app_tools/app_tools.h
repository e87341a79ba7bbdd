// App tools: the relay between an agent calling one of the application's own tools and the window
// that carries it out. Each `tool_call` line of the sidecar goes, as the event `tool-call`, to the
// one window its id names; the window's answer (command `answer_tool_call`) goes back to the
// sidecar as a `tool_result` line. The core keeps no record of open calls: the sidecar tells them
// apart by `requestId` and times them out itself.
//
// Thread-safety: every function may be called from any thread; `answer_tool_call` blocks on the
// sidecar slot and its write, so it runs on a pool thread. The command does not wait for the
// write: it is answered once the line went through.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ground/result.h"

namespace tolvane {
class Commands;
}

namespace app_tools {

// Delivers a `tool_call` line to the window its `id` names, with `text` (the line as read, byte
// for byte) as the payload; a call naming no open window is only logged.
void on_call(const nlohmann::json& line, std::string_view text);

// The `tool_result` line: {"cmd":"tool_result","requestId":…,"result":…,"window":…}.
nlohmann::json result_command(const std::string& request_id, const std::string& window,
                              const nlohmann::json& result);

// Sends the answer of window `window` to the sidecar, starting one when none runs; fails with
// the sender's error text.
tolvane::Status answer_tool_call(const std::string& window, const std::string& request_id,
                                 const nlohmann::json& result);

// Registers `answer_tool_call`.
void register_commands(tolvane::Commands& commands);

}  // namespace app_tools
