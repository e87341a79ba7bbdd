// Plugins of the desktop framework: named groups of commands that pages call as
// "plugin:<plugin>|<command>", after the access check granted the call (platform/access.h).
//
// The framework's own "app" and "window" plugins are always there. The shell adds the others
// while it starts, each with one call below, in its own order: process, log and window-state
// (platform/window_geometry.h) before the loop; fs (platform/fs_plugin.h) from the setup hook.
// A granted command that no plugin has is answered "Command <name> not found".
//
// Commands handled here:
// - app: version (the app's version), name (its product name), identifier, framework_version
//   (the headless platform's version, which is the core's own: both are built together).
// - window: close (a preventable close request for the calling window; answers null).
// - process: restart (answers null, then exits with the exit handlers and re-executes itself).
// - log: log, `{"level": 1-5, "message": text, "location"?: text}` (1 trace ... 5 error) into
//   the log facade under the target "webview" (":<location>" added when given).
//
// Thread-safety: `add_plugin` and `remove_plugin` may be called from any thread; a plugin's
// handler runs on the main thread (a command that blocks moves its work to a pool task).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "ground/result.h"

namespace platform {

struct Call;

// The headless platform is built with the core and carries the core's version.
inline constexpr std::string_view FRAMEWORK_VERSION = TOLVANE_VERSION;

// Answers whether the plugin has `command`; a handler that has it answers the call (now or later,
// through the call's responder).
using PluginHandler = std::function<bool(std::string_view command, Call& call)>;
// Runs once while the plugin is added; an error refuses the plugin.
using PluginSetup = std::function<tolvane::Status()>;

// Undoes what the setup began (observers, exit handlers) when the plugin is removed.
using PluginTeardown = std::function<void()>;

// Fails with "invalid plugin name `<name>`" (empty, or holding '|'), "plugin <name> is already
// added", or "plugin <name> failed to set up: <error>"; a refused plugin is not added (its
// setup cleans up after itself).
tolvane::Status add_plugin(std::string name, PluginHandler handler, PluginSetup setup = nullptr,
                           PluginTeardown teardown = nullptr);
// Forgets a plugin and runs its teardown (tests); its commands answer "Command <name> not found"
// again.
void remove_plugin(std::string_view name);

tolvane::Status add_process_plugin();
tolvane::Status add_log_plugin();

}  // namespace platform
