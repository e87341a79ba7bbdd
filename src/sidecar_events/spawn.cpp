// Starting the sidecar process and its output readers, and the sidecar slot's start hook.
#include "sidecar_events/spawn.h"

#include <csignal>
#include <string>

#include "logging/logging.h"
#include "process/process.h"
#include "search_path/search_path.h"
#include "sidecar/process.h"
#include "sidecar/sidecar.h"
#include "sidecar_events/reader.h"

namespace sidecar_events {
namespace {

constexpr const char* SPAWN_TARGET = "tolvane_desktop_lib::sidecar";

// The operating system's text of a failed start, without the process module's "spawn <program>: ".
std::string os_error_of(const std::string& error, const std::string& program) {
    const std::string prefix = "spawn " + program + ": ";
    if (error.rfind(prefix, 0) == 0) return error.substr(prefix.size());
    return error;
}

}  // namespace

tolvane::Result<sidecar::SidecarHandle> start_sidecar_process() {
    auto script = sidecar::resolve_sidecar_path();
    if (!script) return tolvane::fail(script.error());
    auto path = search_path::expanded_path_off_runtime();
    if (!path) return tolvane::fail(path.error());
    const std::string node = sidecar::node_program().string();
    logging::info(SPAWN_TARGET, "Spawning sidecar: " + node + " " + script->string() + " (PATH=" + *path + ")");

    // All three pipes are O_CLOEXEC (process module): a later child such as git must not inherit
    // the sidecar's stdin, or the sidecar never sees its end. A process group of its own: whoever
    // ends it (a stop, the write limit, the quit) ends what it started with it, and so does its own
    // end (what is left of its group is killed as its end is collected).
    auto child = process::start({.argv = {node, script->string()},
                                 .env_set = {{"PATH", *path}},
                                 .stdin_mode = process::Stdio::pipe,
                                 .stdout_mode = process::Stdio::pipe,
                                 .stderr_mode = process::Stdio::pipe,
                                 .new_process_group = true,
                                 .kill_on_drop = false,
                                 .end_group_at_exit = true});
    if (!child) {
        return tolvane::fail("Failed to start Node.js sidecar: " + os_error_of(child.error(), node) +
                             ". Is Node.js 18+ installed?");
    }
    const char* missing = child->stdin_fd() < 0    ? "Failed to capture sidecar stdin"
                          : child->stdout_fd() < 0 ? "Failed to capture sidecar stdout"
                          : child->stderr_fd() < 0 ? "Failed to capture sidecar stderr"
                                                   : nullptr;
    if (missing) {
        (void)child->kill(SIGKILL);
        return tolvane::fail(missing);
    }
    // Taken only now that the process and its pipes exist: a failed start uses no generation.
    sidecar::SidecarHandle handle;
    handle.generation = sidecar::take_generation();
    sidecar::note_started(handle.generation, *child);
    const int out = child->take_stdout();
    const int err = child->take_stderr();
    // Its own end is watched, not only its pipes: a process it starts inherits them and may hold
    // them long after the sidecar is gone.
    auto watch = child->exit_watch();
    if (!watch) logging::warn(SPAWN_TARGET, "sidecar: its end is noticed only when its output closes: " + watch.error());
    handle.child = std::move(child).value();
    start_readers(out, err, handle.generation, watch ? *watch : -1);
    return handle;
}

}  // namespace sidecar_events

namespace sidecar {

tolvane::Hook<tolvane::Result<SidecarHandle>()> spawn_sidecar{sidecar_events::start_sidecar_process};

}  // namespace sidecar
