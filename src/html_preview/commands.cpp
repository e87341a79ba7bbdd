// The preview command of the UI.
#include "html_preview/commands.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "commands/commands.h"
#include "html_preview/html_preview.h"
#include "lib/app_state.h"
#include "tasks/wait.h"

namespace html_preview {

namespace {

// Answers {url, version}; the file-system work runs on a blocking pool thread. A task that could
// not run answers the pool's own text.
tolvane::CommandResult get_preview_url_command(tolvane::Invocation& inv) {
    const auto path = inv.required<std::string>("path");
    tolvane::AppState& state = inv.state<tolvane::AppState>();
    auto done = tasks::wait_blocking([path, &state] { return get_preview_url(path, state); }, "preview url");
    if (!done) return tolvane::fail(std::move(done).error());
    if (!*done) return tolvane::fail(std::move(*done).error());
    nlohmann::ordered_json answer;
    answer["url"] = (*done)->url;
    answer["version"] = (*done)->version;
    return answer;
}

}  // namespace

void register_commands(tolvane::Commands& commands) { commands.add("get_preview_url", get_preview_url_command); }

}  // namespace html_preview
