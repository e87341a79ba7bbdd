// Finding one session of a window for a session command.
#include "session_lookup/session_lookup.h"

#include "lib/app_state.h"
#include "lib/window_state.h"
#include "private_folders/private_folders.h"

namespace session_lookup {

// Looks a session up by window label and id and copies out what a command needs, so the result
// does not depend on the window map afterwards. preview_session builds on find_window_session and
// asks for the private repository only after with_window has returned, which keeps disk work out
// of the lookup.
tolvane::Result<FoundSession> find_window_session(tolvane::AppState& app, const std::string& label,
                                                  const std::string& session_id) {
    return tolvane::with_window(app.windows, label,
                                [&](const tolvane::WindowState& state) -> tolvane::Result<FoundSession> {
                                    if (!state.workspace_folder) return tolvane::fail("No working directory");
                                    // Points into the window's state and is good only inside this
                                    // callback, hence the copy in the result.
                                    const tolvane::Session* session = state.session(session_id);
                                    if (!session) return tolvane::fail("Session not found");
                                    return FoundSession{{}, state.workspace_folder->string(), *session};
                                });
}

tolvane::Result<FoundSession> preview_session(tolvane::AppState& app, const std::string& label,
                                              const std::string& session_id) {
    auto found = find_window_session(app, label, session_id);
    if (!found) return found;
    auto gitdir = private_folders::gitdir(found->folder);
    if (!gitdir) return tolvane::fail(std::move(gitdir).error());
    // find_window_session leaves this path empty; it is filled only here.
    found->gitdir = std::move(*gitdir);
    return found;
}

}  // namespace session_lookup
