// The test hooks of the session road that the model trials stop the app at, wired to the driver on
// the other end of a socket, and the table of which operation calls which of them.
//
// Each call of a wired hook writes "hook [<name>, <path>]" to the driver and waits for "go"; the
// driver kills the app where it stands instead when the trial cuts the operation there, and makes
// an actor's edit meanwhile when one is drawn at that moment. Two apps share the wiring: the
// in-process one (the library in a child forked from the driver) and the trials' own build of the
// program (`tolvane_model_app`, the app's main with this wiring, which connects to the socket its
// environment names). The shipped program has neither.
//
// Thread-safety: `wire_hooks` once, before the app's threads start; the hooks may then be called
// from any thread (one call talks to the driver at a time). `hooks_called` is a pure function.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "model/sequence.h"

namespace model_trials {

// The environment variable naming the driver's socket for `tolvane_model_app`.
inline constexpr const char* HOOKS_SOCKET_VARIABLE = "TOLVANE_MODEL_HOOKS";

// Sets every hook the table names to tell the driver on `fd` and wait for it; a driver gone (or
// one that answers anything but "go") ends the process at once, as a kill there would.
void wire_hooks(int fd);
// The same line for an app that also hears its requests and gives its answers on it (the
// in-process one): one line written whole under the lock the hooks take, and one line read (only
// while no hook waits for the driver).
bool tell_driver(const std::string& line);
bool hear_driver(std::string& line);
// What the in-process app does when the driver, answering a hook, first says "start <request>":
// starts that request as a second operation on a thread of its own (which answers "answer2 …"
// through `tell_driver`); the hook then waits on for "go". Unset, such a line ends the process.
void on_start_request(std::function<void(const std::string& request)> start);

// The hooks `kind` calls on the kind of folder (`in_folder`: a restore or a discard of the user's
// folder itself), each with the weight a draw gives it; what the apps answer (app.h `App::reaches`).
std::vector<HookDraw> hooks_called(OpKind kind, FolderKind folder_kind, bool in_folder);

}  // namespace model_trials
