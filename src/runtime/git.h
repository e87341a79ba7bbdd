// The git program the core runs: which one was chosen at start-up, and the command that runs it.
// Also the installer's entry for tools (git only so far), a seam until the tool installer is built.
//
// Thread-safety: every function may be called from any thread; the chosen record sits behind its
// own lock and the resolution flag is atomic.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "lib/hook.h"
#include "lib/result.h"
#include "process/process.h"
#include "runtime/runtime.h"

namespace runtime {

// False at start; set once `cache_git` has stored its answer.
extern std::atomic<bool> GIT_RESOLUTION_RAN;

// A copy of the chosen git record, or nothing when none is chosen.
std::optional<Resolved> resolved_git();

// Stores the chosen record (or none) for `resolved_git`; `cache_git` calls it, tests may too.
void store_resolved_git(std::optional<Resolved> git);

// A child-process command, not started, for the chosen git: its program, then its leading
// arguments, with its environment pairs set; the bare name "git" (found on the search path) when
// none is chosen. The command does not kill its child on drop; the git runner changes that.
process::Options git_command();

// Chooses the git program and stores it, then sets GIT_RESOLUTION_RAN. Blocks (runs
// `git --version`); called at start-up from a blocking task and again after an install of git.
void cache_git();

// Installs or repairs a tool ("git" here) and reports progress lines to `progress`; success or an
// error text. The caller limits it with its own time-out.
// Default: fails with GIT_NOT_INSTALLABLE for "git" (no managed git is known for this platform)
// and with "<tool> cannot be installed here" for any other tool.
inline constexpr const char* GIT_NOT_INSTALLABLE = "git cannot be installed on this platform";
extern tolvane::Hook<tolvane::Status(const std::string& tool, std::function<void(const std::string&)> progress)>
    install;

}  // namespace runtime
