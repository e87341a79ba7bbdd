// Session creation: a fresh snapshot of the folder onto `main`, a worktree on a new branch at its
// tip, checked out with progress, registered in the window that asked for it.
#include "sessions/create.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "checkpoint/folder_snapshot.h"
#include "checkpoint/repo.h"
#include "fs_telemetry/fs_telemetry.h"
#include "ground/utf8.h"
#include "lib/app_state.h"
#include "lib/error_origin.h"
#include "lib/uuid.h"
#include "logging/logging.h"
#include "persistence/persistence.h"
#include "platform/calls.h"
#include "private_folders/private_folders.h"
#include "session_names/session_names.h"
#include "sessions/save_context.h"
#include "sessions/session_changes.h"
#include "tolvane_git/gitdir.h"
#include "tolvane_git/locks.h"
#include "tolvane_git/runner.h"

namespace sessions {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view CREATE_LOG_TARGET = "tolvane_desktop_lib::sessions";
constexpr std::string_view CREATE_ORIGIN = "sessions::create_session_for_label";
constexpr std::string_view CREATE_OPERATION = "create_session";

tolvane::Err<std::string> creation_failure(std::string text) {
    return tolvane::fail(error_origin::tag(CREATE_ORIGIN, std::move(text)));
}

bool slug_keeps(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// What the window looked like when the creation began: the session is registered only in that
// same window on that same folder.
struct CreatingWindow {
    std::string folder;
    std::uint64_t generation = 0;
};

tolvane::Result<CreatingWindow> creating_window(tolvane::AppState& app, const std::string& label) {
    auto windows = app.windows.lock();
    auto it = windows->find(label);
    if (it == windows->end()) return creation_failure("Window not found");
    if (!it->second.workspace_folder) return creation_failure("No working directory set");
    return CreatingWindow{it->second.workspace_folder->native(), it->second.generation};
}

// The name and whether it is a numbered default (counted when the session is registered).
struct ChosenName {
    std::string name;
    bool auto_named = false;
};

tolvane::Result<ChosenName> choose_name(tolvane::AppState& app, const std::string& label,
                                        const std::optional<std::string>& given) {
    if (given) return ChosenName{*given, false};
    auto windows = app.windows.lock();
    auto it = windows->find(label);
    if (it == windows->end()) return creation_failure("Window not found");
    const std::uint64_t taken = it->second.auto_named_sessions;
    const std::uint64_t next = taken == UINT64_MAX ? taken : taken + 1;
    return ChosenName{session_names::numbered_name(next), true};
}

// The creation's cancel flag, registered under the folder from step 8 to step 10.
class RegisteredCancelFlag {
public:
    RegisteredCancelFlag(tolvane::AppState& app, std::string folder)
        : app_(app), folder_(std::move(folder)), flag_(std::make_shared<std::atomic<bool>>(false)) {
        app_.session_create_cancels.lock()->insert_or_assign(folder_, flag_);
    }
    ~RegisteredCancelFlag() {
        auto flags = app_.session_create_cancels.lock();
        auto it = flags->find(folder_);
        // Only this creation's own flag: compared by identity.
        if (it != flags->end() && it->second == flag_) flags->erase(it);
    }
    RegisteredCancelFlag(const RegisteredCancelFlag&) = delete;
    RegisteredCancelFlag& operator=(const RegisteredCancelFlag&) = delete;
    const std::atomic<bool>& flag() const { return *flag_; }

private:
    tolvane::AppState& app_;
    std::string folder_;
    tolvane::CancelFlag flag_;
};

void emit_creation_progress(const std::string& label, const std::string& folder, std::uint64_t files_seen,
                   std::optional<std::uint64_t> total) {
    nlohmann::json payload = {{"files_seen", files_seen},
                              {"folder", utf8::lossy(folder)},
                              {"total", total ? nlohmann::json(*total) : nlohmann::json(nullptr)}};
    platform::emit_to(label, "session:create:progress", payload);
}

// Where the session's worktree goes and what it is called.
struct NewWorktree {
    fs::path gitdir;
    std::string folder;
    fs::path worktree;
    std::string branch;
};

// The snapshot of the folder onto `main` (step 9a–d): none when the session forks from a fresh
// snapshot, baseline pending when it forks from the one `main` already held.
tolvane::Result<bool> snapshot_before_fork(const std::string& label, const NewWorktree& target,
                                           const std::atomic<bool>& cancel) {
    const checkpoint::Progress progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
        emit_creation_progress(label, target.folder, done, total);
    };
    std::optional<fs_telemetry::RetryOutcome<tolvane::Result<bool>>> outcome;
    try {
        outcome.emplace(fs_telemetry::retry_transient(
            4,
            [&] {
                return checkpoint::snapshot_folder_to_main(target.folder, target.gitdir,
                                                           checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                           checkpoint::SnapshotScope{}, "Sync folder state", cancel,
                                                           progress);
            },
            fs_telemetry::is_transient));
    } catch (const std::exception& e) {
        return tolvane::fail(std::string("The folder snapshot task failed: ") + e.what());
    } catch (...) {
        return tolvane::fail("The folder snapshot task failed");
    }
    if (outcome->result) {
        if (outcome->attempts > 1)
            fs_telemetry::report_workspace_fs_recovered(CREATE_OPERATION, target.folder, outcome->attempts,
                                                        outcome->previous_error.value_or(""));
        return false;
    }
    const std::string& error = outcome->result.error();
    const bool has_baseline = checkpoint::main_has_real_baseline(target.gitdir);
    const SnapshotFailure failure = classify_snapshot_failure(error, has_baseline);
    if (failure == SnapshotFailure::Cancelled) return tolvane::fail("cancelled");
    logging::warn(CREATE_LOG_TARGET, "snapshot_folder_to_main failed during create_session (" +
                                         std::string(name_of(failure)) + "): " + logging::outside_value(error));
    fs_telemetry::report_workspace_fs_outcome(CREATE_OPERATION, target.folder, error, telemetry_outcome(failure));
    if (failure != SnapshotFailure::ForkFromBaseline) return tolvane::fail("workspace_prepare_failed");
    return true;
}

std::string id_of(const NewWorktree& target) { return target.worktree.filename().string(); }

// Takes a worktree and branch that no window holds out of the private repository again, with
// whatever a git cut short left of them; the folder holds only a fresh checkout. Failures are
// ignored: nothing else can be done about them (the note stays when even that fails to go, and the
// next start tries again).
void remove_unregistered_worktree(const NewWorktree& target) {
    remove_from_repository(target.gitdir, target.folder, target.branch, target.worktree.native());
    if (!remains_in_repository(target.gitdir, target.folder, target.branch, target.worktree.native()))
        forget_session_change(target.gitdir, id_of(target));
}

// A creation of a second or more logs where its time went (the checkout is git's own).
void log_creation_timing(const std::string& folder, const std::array<std::chrono::steady_clock::time_point, 4>& at) {
    const auto ms = [&](std::size_t i) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at[i + 1] - at[i]).count()) + "ms";
    };
    if (at[3] - at[0] < std::chrono::seconds(1) || !logging::enabled(logging::Level::info)) return;
    logging::info(CREATE_LOG_TARGET, "[create-timing] session of \"" + logging::outside_value(folder) +
                                         "\": folder snapshot " + ms(0) + ", worktree " + ms(1) + ", checkout " +
                                         ms(2));
}

// Steps 9a–9g: snapshot, worktree, checkout, fork point. A failure after the worktree was added
// removes it and its branch before it is answered.
tolvane::Result<SessionFork> fork_session_from_main(const std::string& label, const NewWorktree& target,
                                                    const std::atomic<bool>& cancel) {
    const auto started = std::chrono::steady_clock::now();
    auto pending = snapshot_before_fork(label, target, cancel);
    if (!pending) return tolvane::fail(pending.error());

    const auto snapshotted = std::chrono::steady_clock::now();
    const tolvane_git::ProjectGit git{target.gitdir, target.folder};
    // Noted before the worktree is added and forgotten once the window list holds the session: a
    // kill in between leaves nothing a later start lists half made (it takes the worktree out again
    // unless the folder's record lists the session).
    const SessionChange creation{SessionChange::Kind::create, target.folder, id_of(target), target.branch,
                                 target.worktree.native()};
    if (auto noted = note_session_change(target.gitdir, creation); !noted) return tolvane::fail(noted.error());
    auto added =
        git.run_in_gitdir({"worktree", "add", "--no-checkout", "-b", target.branch, target.worktree.native()});
    if (!added) {
        // A git ended part way (its time limit) may have left a registration locked half made.
        remove_unregistered_worktree(target);
        return tolvane::fail(added.error());
    }

    const auto added_at = std::chrono::steady_clock::now();
    const tolvane_git::Args checkout = {"checkout", "--progress"};
    auto checked_out = tolvane_git::run_git_command_streaming(
        target.worktree, checkout, checkout,
        [&](std::uint64_t done, std::uint64_t total) { emit_creation_progress(label, target.folder, done, total); });
    if (!checked_out) {
        remove_unregistered_worktree(target);
        return tolvane::fail(checked_out.error());
    }
    log_creation_timing(target.folder, {started, snapshotted, added_at, std::chrono::steady_clock::now()});

    SessionFork fork;
    fork.baseline_pending = *pending;
    auto tip = git.run_in_gitdir({"rev-parse", "refs/heads/main"});
    if (tip && !tip->empty()) {
        fork.fork_point = *tip;  // the runner trims the output
    } else {
        report_birth_anchor_failure(target.branch, tip ? std::string("rev-parse returned nothing") : tip.error());
    }
    return fork;
}

tolvane::Conversations creation_conversations(std::optional<tolvane::Conversations> given) {
    if (given && !given->open.empty()) return std::move(*given);
    tolvane::Conversations fresh;
    fresh.add(tolvane::Conversation::create());
    return fresh;
}

// Step 13: appends the session when the window is still the one that asked, on the same folder.
bool register_created_session(tolvane::AppState& app, const std::string& label, const CreatingWindow& asked,
                      tolvane::Session session, bool auto_named) {
    auto windows = app.windows.lock();
    auto it = windows->find(label);
    if (it == windows->end()) return false;
    tolvane::WindowState& window = it->second;
    if (window.generation != asked.generation || !window.workspace_folder ||
        window.workspace_folder->native() != asked.folder)
        return false;
    window.sessions.push_back(std::move(session));
    if (auto_named && window.auto_named_sessions != UINT64_MAX) ++window.auto_named_sessions;
    return true;
}

}  // namespace

nlohmann::ordered_json to_json(const SessionInit& init) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = init.id;
    out["name"] = utf8::lossy(init.name);
    out["worktree_path"] = utf8::lossy(init.worktree_path);
    return out;
}

std::string_view name_of(SnapshotFailure failure) {
    switch (failure) {
        case SnapshotFailure::Cancelled: return "Cancelled";
        case SnapshotFailure::ForkFromBaseline: return "ForkFromBaseline";
        case SnapshotFailure::FailNoBaseline: return "FailNoBaseline";
        case SnapshotFailure::FailNotTheFolder: return "FailNotTheFolder";
    }
    return "FailNotTheFolder";
}

std::string_view telemetry_outcome(SnapshotFailure failure) {
    switch (failure) {
        case SnapshotFailure::ForkFromBaseline: return "degraded_to_baseline_pending";
        case SnapshotFailure::FailNoBaseline: return "failed_no_baseline";
        case SnapshotFailure::Cancelled:
        case SnapshotFailure::FailNotTheFolder: return "failed";
    }
    return "failed";
}

SnapshotFailure classify_snapshot_failure(std::string_view error, bool main_has_real_baseline) {
    if (error == "Snapshot cancelled") return SnapshotFailure::Cancelled;
    if (fs_telemetry::classify_errno(error) == "other") return SnapshotFailure::FailNotTheFolder;
    return main_has_real_baseline ? SnapshotFailure::ForkFromBaseline : SnapshotFailure::FailNoBaseline;
}

std::string slugify(std::string_view name) {
    icu::UnicodeString lowered =
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    lowered.toLower(icu::Locale::getRoot());
    std::string slug;
    bool separator_pending = false;
    for (int32_t i = 0; i < lowered.length(); i = lowered.moveIndex32(i, 1)) {
        const UChar32 c = lowered.char32At(i);
        if (!slug_keeps(c)) {
            separator_pending = true;
            continue;
        }
        if (separator_pending && !slug.empty()) slug += '-';
        separator_pending = false;
        icu::UnicodeString(c).toUTF8String(slug);
    }
    if (slug.size() > MAX_SLUG_BYTES) {
        std::size_t cut = MAX_SLUG_BYTES;
        while (cut > 0 && (static_cast<unsigned char>(slug[cut]) & 0xC0) == 0x80) --cut;
        slug.resize(cut);
        while (!slug.empty() && slug.back() == '-') slug.pop_back();
    }
    return slug;
}

std::string session_branch(std::string_view name, std::string_view uuid) {
    std::string hex;
    for (char c : uuid) {
        if (hex.size() == 6) break;
        if (c != '-') hex += c;
    }
    return "session/" + slugify(name) + "-" + hex;
}

tolvane::Result<SessionInit> create_session_for_label(tolvane::AppState& app, const std::string& label,
                                                      const std::optional<std::string>& name,
                                                      std::optional<tolvane::Conversations> conversations) {
    // 1. The window and its folder, as they are when the creation begins.
    auto asked = creating_window(app, label);
    if (!asked) return tolvane::fail(asked.error());

    // 2–4. Id, worktree folder, private repository.
    const std::string uuid = tolvane::uuid_v4();
    const std::string id = "session-" + uuid;
    auto sessions_folder = private_folders::sessions_dir(asked->folder);
    if (!sessions_folder) return tolvane::fail(sessions_folder.error());
    auto gitdir = tolvane_git::ensure_initialized(asked->folder);
    if (!gitdir) return tolvane::fail(gitdir.error());

    // 5. The main-branch lock, held to the end: creations of one folder take turns here.
    tolvane_git::PathLockGuard main_lock(tolvane_git::main_txn_lock(*gitdir));

    // 6–7. Name and branch.
    auto chosen = choose_name(app, label, name);
    if (!chosen) return tolvane::fail(chosen.error());
    const NewWorktree target{*gitdir, asked->folder, *sessions_folder / id, session_branch(chosen->name, uuid)};

    // 8–11. Fork from `main` while the cancel flag is registered.
    tolvane::Result<SessionFork> fork = [&] {
        RegisteredCancelFlag cancel(app, asked->folder);
        return fork_session_from_main(label, target, cancel.flag());
    }();
    if (!fork) return tolvane::fail(fork.error());

    // 12–13. Register in the window that asked, if it is still that window on that folder.
    tolvane::Session session;
    session.id = id;
    session.name = chosen->name;
    session.branch = target.branch;
    session.worktree_path = utf8::lossy(target.worktree.native());
    session.conversations = creation_conversations(std::move(conversations));
    session.fork_point = fork->fork_point;
    session.baseline_pending = fork->baseline_pending;
    SessionInit init{session.id, session.name, session.worktree_path};
    if (!register_created_session(app, label, *asked, std::move(session), chosen->auto_named)) {
        // 15. The window went away, was replaced or moved to another folder.
        remove_unregistered_worktree(target);
        return creation_failure("The window left the folder while its session was created");
    }
    // 14. The window map is released: the save takes it itself.
    persistence::save_windows();
    forget_session_change(target.gitdir, id);
    return init;
}

tolvane::Status cancel_create_session(tolvane::AppState& app, const std::string& path) {
    tolvane::CancelFlag flag;
    {
        auto flags = app.session_create_cancels.lock();
        auto it = flags->find(path);
        if (it != flags->end()) flag = it->second;
    }
    if (flag) flag->store(true);
    return {};
}

}  // namespace sessions
