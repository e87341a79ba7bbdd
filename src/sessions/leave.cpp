// Leaving a session for good, and discarding one.
#include "sessions/leave.h"

#include <vector>

#include "conversations/last_turn.h"
#include "lib/app_state.h"
#include "logging/logging.h"
#include "persistence/persistence.h"
#include "persistence/save.h"
#include "resume_titles/resume_titles.h"
#include "session_lookup/session_lookup.h"
#include "sessions/create.h"
#include "sessions/refs.h"
#include "sessions/session_changes.h"
#include "tolvane_git/locks.h"
#include "tolvane_git/runner.h"

namespace sessions {

namespace detail {
tolvane::Hook<void(const std::string&)> after_discard_git_steps{[](const std::string&) {}};
}  // namespace detail

namespace {

// Steps 1–4: what the window looks like once the session is out of it.
struct LeftWindow {
    SessionContext context;
    std::vector<tolvane::Conversation> closed;  // the session's chats, open or not
    std::optional<std::filesystem::path> folder;
    bool sessions_remain = false;
};

tolvane::Result<LeftWindow> take_out_of_window(tolvane::AppState& app, const std::string& label,
                                               const std::string& session_id) {
    return tolvane::with_window(app.windows, label, [&](tolvane::WindowState& window) -> tolvane::Result<LeftWindow> {
        LeftWindow left;
        if (const tolvane::Session* session = window.session(session_id))
            left.closed = session->conversations.conversations.to_vector();
        auto context = forget_session(window, session_id);
        if (!context) return tolvane::fail(context.error());
        left.context = std::move(*context);
        left.folder = window.workspace_folder;
        left.sessions_remain = !window.sessions.empty();
        return left;
    });
}

// Step 8: the window's last session went; a new one takes its place and is entered. A failed
// creation is only reported in the context.
tolvane::Status replace_last_session(tolvane::AppState& app, const std::string& label, SessionContext& context) {
    auto created = create_session_for_label(app, label, std::nullopt, std::nullopt);
    if (!created) {
        logging::warn("tolvane_desktop_lib::sessions", "[sessions] no session after the last deletion: " +
                                                          logging::outside_value(created.error()));
        context.replacement_error = created.error();
        return {};
    }
    auto entered = tolvane::with_window(app.windows, label, [&](tolvane::WindowState& window) {
        return enter_context(window, created->id);
    });
    if (!entered) return tolvane::fail(entered.error());
    context = std::move(*entered);
    return {};
}

}  // namespace

tolvane::Result<SessionContext> leave_session(tolvane::AppState& app, const std::string& label,
                                              const std::string& session_id) {
    auto left = take_out_of_window(app, label, session_id);
    if (!left) return tolvane::fail(left.error());
    // 5–6. With the window map released: the titles and the saved state take their own locks.
    resume_titles::remember(left->closed);
    if (left->folder) persistence::forget_saved_sessions(left->folder->native(), {session_id});
    SessionContext context = std::move(left->context);
    if (!left->sessions_remain) {
        auto replaced = replace_last_session(app, label, context);
        if (!replaced) return tolvane::fail(replaced.error());
    }
    conversations::read_last_turns(left->folder, context.conversations);
    return context;
}

tolvane::Result<SessionContext> discard_session(tolvane::AppState& app, const std::string& label,
                                                const std::string& session_id) {
    auto found = session_lookup::preview_session(app, label, session_id);
    if (!found) return tolvane::fail(found.error());
    const tolvane_git::ProjectGit git{found->gitdir, found->folder};
    const std::string& branch = found->session.branch;
    // Noted before the first git step, forgotten once the window list no longer holds the session:
    // a kill in between is finished at the next start, never left as a half-removed session that
    // start lists again.
    const SessionChange removal{SessionChange::Kind::remove, found->folder, session_id, branch,
                                found->session.worktree_path};
    if (auto noted = note_session_change(found->gitdir, removal); !noted)
        logging::warn("tolvane_desktop_lib::sessions", "[sessions] the discard of " + logging::outside_value(session_id) +
                                                          " goes on unnoted: " + logging::outside_value(noted.error()));
    {
        // The worktree's lock covers the git steps only: leaving the last session creates one,
        // which takes the main lock, and a Save holds the main lock while it waits for this one.
        tolvane_git::PathLockGuard worktree_lock(tolvane_git::worktree_index_lock(found->session.worktree_path));
        const auto refs = session_ref_names(branch);
        // Each step's failure is dropped: a worktree, branch or ref already gone stops nothing.
        (void)git.run({"worktree", "remove", "--force", found->session.worktree_path});
        (void)git.run({"branch", "-D", branch});
        (void)git.run({"worktree", "prune"});
        (void)git.run({"update-ref", "-d", refs[0]});
        (void)git.run({"update-ref", "-d", refs[1]});
    }
    detail::after_discard_git_steps(session_id);
    auto context = leave_session(app, label, session_id);
    // A failed leave keeps the note: the next start drops the session from the folder's record.
    if (!context) return tolvane::fail(context.error());
    persistence::save_windows();
    finish_removal(found->gitdir, found->folder, session_id, branch, found->session.worktree_path);
    return context;
}

}  // namespace sessions
