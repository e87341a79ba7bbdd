// Finding a folder's private repository, the checkpoint commands of set-up, and the per-turn
// checkpoint.
#include "checkpoint/setup.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "accounts/accounts.h"
#include "checkpoint/commands.h"
#include "checkpoint/commit.h"
#include "checkpoint/repo.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "platform/folders.h"
#include "private_folders/private_folders.h"
#include "tolvane_git/gitdir.h"
#include "tolvane_git/locks.h"
#include "workspaces/first_run.h"

namespace checkpoint {
namespace {

namespace fs = std::filesystem;

// `git` beside the `sessions` folder of a session worktree of this layout.
std::optional<fs::path> session_gitdir(const std::string& path) {
    // A lookup that fails at any step answers none and drops its error, so `project_gitdir` goes
    // on to the older layout and then to the folder's own repository.
    auto data = accounts::data_dir();
    if (!data) return std::nullopt;
    auto root = private_folders::root_in(*data);
    if (!root) return std::nullopt;
    auto key = private_folders::key_of_session_path(path, *root);
    if (!key) return std::nullopt;
    return *root / *key / "git";
}

tolvane::CommandResult failed(std::string text) { return tolvane::Err{nlohmann::json(std::move(text))}; }

// The running init's entry in `checkpoint_init_cancels`, removed when the init ends. Nothing reads
// it: a cancel interrupts nothing.
class InitEntry {
public:
    // Storing into `map[path_]` replaces the entry of an earlier init of the same path that still
    // runs, so the map holds the flag of the latest one only.
    InitEntry(tolvane::AppState& state, std::string path)
        : state_(state), path_(std::move(path)), flag_(std::make_shared<std::atomic<bool>>(false)) {
        state_.checkpoint_init_cancels.with([&](auto& map) { map[path_] = flag_; });
    }
    ~InitEntry() {
        // The flag tells whose entry it is. When init A and then init B run on one path, the map
        // holds B's flag: A's end finds a flag that is not its own and leaves the entry, and B's
        // end erases it.
        state_.checkpoint_init_cancels.with([&](auto& map) {
            auto it = map.find(path_);
            if (it != map.end() && it->second == flag_) map.erase(it);
        });
    }
    // A copy would share the flag, and its destructor would take the entry out while the init
    // still runs.
    InitEntry(const InitEntry&) = delete;
    InitEntry& operator=(const InitEntry&) = delete;

private:
    tolvane::AppState& state_;
    std::string path_;
    tolvane::CancelFlag flag_;
};

tolvane::CommandResult init_checkpoints(tolvane::Invocation& inv) {
    const auto asked = inv.required<std::string>("path");
    // A path that is not open in the window ends here, before an entry is made or a repository is
    // touched.
    auto open = folder_open_in_window(inv.window(), asked);
    if (!open) return failed(open.error());
    const std::string& path = *open;
    // The entry goes under the text the caller gave, while the git work below uses the folder as
    // the window holds it; the two spellings may differ.
    InitEntry entry(inv.state<tolvane::AppState>(), asked);
    // This comes before the lock because the lock is taken with the gitdir it answers.
    auto gitdir = ensured_gitdir(path);
    if (!gitdir) return failed(gitdir.error());
    // The handle is let go as soon as it is opened: only whether `open_repo` succeeds under the
    // lock counts here.
    auto opened = tolvane_git::with_index_lock(*gitdir, path, [&]() -> tolvane::Status {
        auto repo = open_repo(*gitdir, path);
        if (!repo) return tolvane::fail(repo.error());
        return {};
    });
    if (!opened) return failed(opened.error());
    return nlohmann::ordered_json{{"cancelled", false}};
}

tolvane::CommandResult set_checkpoints_skipped(tolvane::Invocation& inv) {
    const auto path = inv.required<std::string>("path");
    const auto skipped = inv.required<bool>("skipped");
    // The path is kept as given, with no check against the window, so skipping and unskipping must
    // use the same spelling. Repeating either one changes nothing.
    inv.state<tolvane::AppState>().checkpoints_skipped.with([&](std::set<std::string>& paths) {
        if (skipped) paths.insert(path);
        else paths.erase(path);
    });
    return nlohmann::ordered_json(nullptr);
}

tolvane::CommandResult create_checkpoint_command(tolvane::Invocation& inv) {
    const auto path = inv.required<std::string>("path");
    const auto modified = inv.required<std::vector<std::string>>("modifiedFiles");
    const auto message = inv.required<std::string>("message");
    auto open = folder_open_in_window(inv.window(), path);
    if (!open) return failed(open.error());
    auto result = take_checkpoint(*open, modified, message);
    if (!result) return failed(result.error());
    return json_of(*result);
}

}  // namespace

// The order decides: the present session layout first, then the older one, then the folder's own
// repository. Only that last lookup can answer an error, since the first two just pass the path
// on.
tolvane::Result<fs::path> project_gitdir(const std::string& path) {
    if (auto gitdir = session_gitdir(path)) return *gitdir;
    if (auto legacy = workspaces::first_run::legacy_copy_gitdir(path, platform::app_data_dir())) return *legacy;
    return private_folders::gitdir(path);
}

tolvane::Result<fs::path> ensured_gitdir(const std::string& path) {
    // A session worktree gets no set-up here: its gitdir is answered as found, even if nothing
    // stands there.
    if (private_folders::is_session_path(path)) return project_gitdir(path);
    return tolvane_git::ensure_initialized(path);
}

tolvane::Result<CreateCheckpointResult> take_checkpoint(const std::string& path, const std::vector<std::string>& files,
                                                        const std::string& message) {
    auto gitdir = ensured_gitdir(path);
    if (!gitdir) return tolvane::fail(gitdir.error());
    // The snapshot and its commit run inside one hold of the lock, with the gitdir settled
    // beforehand.
    return tolvane_git::with_index_lock(*gitdir, path, [&] { return create_checkpoint(path, *gitdir, files, message); });
}

tolvane::Result<CreateCheckpointResult> take_checkpoint(const std::string& path, const fs::path& gitdir,
                                                        const std::vector<std::string>& files,
                                                        const std::string& message) {
    // The gitdir is used as handed in and never looked up again; a session worktree goes straight
    // to the lock.
    if (!private_folders::is_session_path(path)) {
        if (auto ready = tolvane_git::ensure_initialized_at(gitdir, path); !ready) return tolvane::fail(ready.error());
    }
    return tolvane_git::with_index_lock(gitdir, path, [&] { return create_checkpoint(path, gitdir, files, message); });
}

void register_setup_commands(tolvane::Commands& commands) {
    commands.add("init_checkpoints", init_checkpoints);
    // The path is asked for but not used, and the answer is null whether or not an init runs.
    commands.add("cancel_init_checkpoints", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        (void)inv.required<std::string>("path");
        return nlohmann::ordered_json(nullptr);
    });
    commands.add("set_checkpoints_skipped", set_checkpoints_skipped);
    // Reference note: The checkpoint commits the whole worktree and lists what the comparison with
    // HEAD finds. `modifiedFiles` is used only when HEAD is unborn or the trees cannot be compared,
    // each path then counted as modified.
    commands.add("create_checkpoint", create_checkpoint_command);
}

}  // namespace checkpoint
