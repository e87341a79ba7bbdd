// The plugin registry, and the small plugins of the framework: app, window, process and log.
#include "platform/plugins.h"

#include <map>
#include <mutex>

#include "config/config.h"
#include "json/json.h"
#include "logging/logging.h"
#include "platform/access.h"
#include "platform/calls.h"
#include "platform/detail.h"
#include "platform/loop.h"
#include "platform/windows.h"

namespace platform {
namespace {

// The comma operator answers the call and then yields true; false leaves the call unanswered, so
// the dispatcher's caller can report it.
bool app_plugin(std::string_view command, Call& call) {
    if (command == "version") return call.responder.ok(std::string(config::VERSION)), true;
    if (command == "name") return call.responder.ok(std::string(config::PRODUCT_NAME)), true;
    if (command == "identifier") return call.responder.ok(std::string(config::IDENTIFIER)), true;
    if (command == "framework_version") return call.responder.ok(std::string(FRAMEWORK_VERSION)), true;
    return false;
}

bool window_plugin(std::string_view command, Call& call) {
    if (command != "close") return false;
    // The close hook may prevent it, as for the user's close button.
    request_close(call.window);
    // Null says only that the close was requested, not that the window closed.
    call.responder.ok(nullptr);
    return true;
}

bool process_plugin(std::string_view command, Call& call) {
    if (command != "restart") return false;
    // Answered before the restart, since nothing after the process is replaced could still reach
    // the page.
    call.responder.ok(nullptr);
    restart();
    return true;
}

// Maps the page's number to a level; anything outside 1 to 5, such as 0 or 6, gives none and the
// caller refuses the call.
std::optional<logging::Level> log_level_of(std::uint64_t level) {
    switch (level) {
        case 1: return logging::Level::trace;
        case 2: return logging::Level::debug;
        case 3: return logging::Level::info;
        case 4: return logging::Level::warn;
        case 5: return logging::Level::error;
        default: return std::nullopt;
    }
}

bool log_plugin(std::string_view command, Call& call) {
    if (command != "log") return false;
    auto level_value = detail::plugin_arg(call, "level", true);
    if (!level_value) return call.responder.err(level_value.error()), true;
    // The first star opens the result, the second the optional, which is never empty for a
    // required key. A null level does get this far and is left to the typed read.
    auto level_number = json::as_u64(**level_value);
    if (!level_number) return call.responder.err(detail::invalid_arg(call, "level", level_number.error())), true;
    auto level = log_level_of(*level_number);
    if (!level)
        return call.responder.err(detail::invalid_arg(call, "level", "expected a level from 1 (trace) to 5 (error)")),
               true;
    auto message = detail::text_arg(call, "message");
    if (!message) return call.responder.err(message.error()), true;
    std::string target = "webview";
    auto location = detail::plugin_arg(call, "location", false);
    if (!location) return call.responder.err(location.error()), true;
    if (*location) {
        auto text = json::as_string(**location);
        if (!text) return call.responder.err(detail::invalid_arg(call, "location", text.error())), true;
        // A location of "main.js:12" makes the target "webview:main.js:12".
        target += ":" + *text;
    }
    // Reached only once every argument has been read, so a refused call logs nothing.
    logging::write(*level, target, *message);
    call.responder.ok(nullptr);
    return true;
}

// What stays of a plugin once it is added; the setup isn't kept because it runs only once. The
// teardown may be empty.
struct Plugin {
    PluginHandler handler;
    PluginTeardown teardown;
};

// The mutex guards the map only: handlers, setups and teardowns all run outside it. The
// transparent std::less<> lets a string_view be looked up without building a string.
struct Registry {
    std::mutex m;
    std::map<std::string, Plugin, std::less<>> plugins;

    // Fills the map directly: `add_plugin` would call `registry()` again while its static is still
    // being initialised.
    Registry() {
        // The framework's own plugins exist from the start, as in a native framework.
        plugins["app"] = Plugin{app_plugin, nullptr};
        plugins["window"] = Plugin{window_plugin, nullptr};
    }
};

// Never destroyed: detached threads may still look plugins up while the process ends.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// True only for the moment of asking, as the lock is gone on return; `add_plugin` therefore
// decides again when it inserts.
bool is_added(std::string_view name) {
    std::lock_guard<std::mutex> l(registry().m);
    return registry().plugins.contains(name);
}

}  // namespace

tolvane::Status add_plugin(std::string name, PluginHandler handler, PluginSetup setup, PluginTeardown teardown) {
    // A '|' separates plugin from command in a call's name, so a plugin name holding one would be
    // ambiguous.
    if (name.empty() || name.find('|') != std::string::npos)
        return tolvane::fail("invalid plugin name `" + name + "`");
    // An early check that spares running the setup for a name already taken; the insertion below
    // is what settles it.
    if (is_added(name)) return tolvane::fail("plugin " + name + " is already added");
    if (setup) {
        // Turns an exception into a failed status, so a setup that throws is refused just like one
        // that returns an error. The teardown isn't run in either case.
        tolvane::Status done = [&]() -> tolvane::Status {
            try {
                return setup();
            } catch (const std::exception& e) {
                return tolvane::fail(e.what());
            } catch (...) {
                return tolvane::fail("unknown exception");
            }
        }();
        if (!done) return tolvane::fail("plugin " + name + " failed to set up: " + done.error());
    }
    {
        std::lock_guard<std::mutex> l(registry().m);
        // Looking up and inserting happen under one lock, so of two threads adding the same name
        // exactly one succeeds, even if both ran their setups. The teardown is copied, not moved,
        // because the losing thread still needs it to undo its own setup.
        if (registry().plugins.try_emplace(name, Plugin{std::move(handler), teardown}).second) return {};
    }
    // Another thread added the same name while this setup ran.
    if (teardown) teardown();
    return tolvane::fail("plugin " + name + " is already added");
}

void remove_plugin(std::string_view name) {
    PluginTeardown teardown;
    {
        std::lock_guard<std::mutex> l(registry().m);
        auto it = registry().plugins.find(name);
        if (it == registry().plugins.end()) return;
        // Moved out under the lock but run after it, so a teardown may use the registry itself
        // without deadlocking. An unknown name has already returned above.
        teardown = std::move(it->second.teardown);
        registry().plugins.erase(it);
    }
    if (teardown) teardown();
}

tolvane::Status add_process_plugin() { return add_plugin("process", process_plugin); }
tolvane::Status add_log_plugin() { return add_plugin("log", log_plugin); }

namespace detail {

// False covers three cases: the name isn't a plugin command, no such plugin is added, or the
// plugin lacks the command.
bool dispatch_plugin_call(Call& call) {
    auto parts = access::parse_plugin_command(call.name);
    if (!parts) return false;
    PluginHandler handler;
    {
        std::lock_guard<std::mutex> l(registry().m);
        auto it = registry().plugins.find(parts->plugin);
        if (it == registry().plugins.end()) return false;
        // A copy, so the handler runs without the lock and stays alive even if the plugin is
        // removed during the call.
        handler = it->second.handler;
    }
    return handler && handler(parts->command, call);
}

// Three outcomes: an error, an empty optional or a value. A missing key is an error if required
// and empty if not; a null is empty if optional, but a required null comes back as a JSON null.
tolvane::Result<std::optional<nlohmann::json>> plugin_arg(const Call& call, std::string_view key, bool required) {
    const std::string k(key);
    if (call.has_raw_body() || !call.args)
        return tolvane::fail("command " + call.name + " expected a value for key " + k +
                             " but the IPC call used a bytes payload");
    auto it = call.args->find(k);
    if (it == call.args->end() && required)
        return tolvane::fail("command " + call.name + " missing required key " + k);
    // Null stands for a left-out optional value; a required one goes on to its typed read.
    if (it == call.args->end() || (it->is_null() && !required)) return std::optional<nlohmann::json>();
    return std::optional<nlohmann::json>(*it);
}

// A missing key keeps the error of `plugin_arg`, while a value that isn't text gets the
// `invalid_arg` wording.
tolvane::Result<std::string> text_arg(const Call& call, std::string_view key) {
    auto value = plugin_arg(call, key, true);
    if (!value) return tolvane::fail(value.error());
    auto text = json::as_string(**value);
    if (!text) return tolvane::fail(invalid_arg(call, key, text.error()));
    return std::move(*text);
}

// For key "level" of "plugin:log|log" the text starts "invalid args `level` for command
// `plugin:log|log`: ".
std::string invalid_arg(const Call& call, std::string_view key, const std::string& message) {
    return "invalid args `" + std::string(key) + "` for command `" + call.name + "`: " + message;
}

}  // namespace detail
}  // namespace platform
