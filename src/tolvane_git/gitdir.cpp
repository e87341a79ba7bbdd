// Project gitdir set-up and repair, and the file-only health tests that keep the fast path free
// of git children and locks.
#include "tolvane_git/gitdir.h"

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "lib/app_state.h"
#include "lib/managed.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "private_folders/private_folders.h"
#include "private_folders/repository_attributes.h"
#include "tolvane_git/runner.h"
#include "tolvane_ignore/tolvane_ignore.h"

namespace tolvane_git {
namespace {

namespace fs = std::filesystem;
using tolvane_ignore::quoted_path;

constexpr std::string_view LOG = "tolvane_desktop_lib::tolvane_git";
constexpr int MOST_RESOLUTIONS = 5;
constexpr std::size_t FULL_COMMIT_ID = 40;

std::string gitdir_trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

// A name git would read as a file inside the gitdir: relative, made of plain parts only.
bool is_plain_relative(const std::string& name) {
    if (name.empty()) return false;
    const fs::path path(name);
    if (path.is_absolute() || path.has_root_path()) return false;
    for (const fs::path& part : path) {
        const std::string& text = part.native();
        if (text.empty() || text == "." || text == "..") return false;
    }
    return true;
}

std::optional<std::string> loose_ref(const fs::path& gitdir, const std::string& name) {
    if (!is_plain_relative(name)) return std::nullopt;
    std::error_code error;
    if (!fs::is_regular_file(gitdir / name, error)) return std::nullopt;
    auto content = tolvane::read_or_none(gitdir / name);
    if (!content) return std::nullopt;
    std::string value = gitdir_trimmed(*content);
    if (value.empty()) return std::nullopt;
    return value;
}

std::optional<std::string> packed_ref(const fs::path& gitdir, const std::string& name) {
    auto content = tolvane::read_or_none(gitdir / "packed-refs");
    if (!content) return std::nullopt;
    std::size_t start = 0;
    while (start < content->size()) {
        std::size_t end = content->find('\n', start);
        if (end == std::string::npos) end = content->size();
        const std::string_view line = std::string_view(*content).substr(start, end - start);
        start = end + 1;
        if (line.starts_with('#') || line.starts_with('^')) continue;
        const auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        if (gitdir_trimmed(line.substr(space + 1)) == name) return gitdir_trimmed(line.substr(0, space));
    }
    return std::nullopt;
}

std::string system_error_text(const std::error_code& error) { return error.message(); }

// Like the ignore block: a gitdir is used all the same, with a warning.
void seed_attributes(const fs::path& gitdir) {
    if (auto kept = private_folders::keep_files_as_they_are(gitdir); !kept)
        logging::warn(LOG, "Failed to write the attributes of gitdir " + quoted_path(gitdir) + ": " + kept.error());
}

// A lock file left by a git that died before it could finish; nothing else writes to a gitdir
// that has no commit yet.
tolvane::Status remove_stale_index_lock(const fs::path& gitdir) {
    const fs::path lock = gitdir / "index.lock";
    std::error_code error;
    if (!fs::exists(fs::symlink_status(lock, error))) return {};
    logging::warn(LOG, "Removing stale index.lock at " + quoted_path(lock));
    if (!fs::remove(lock, error) && error && error != std::errc::no_such_file_or_directory)
        return tolvane::fail("Failed to remove stale index.lock at " + quoted_path(lock) + ": " +
                             system_error_text(error));
    return {};
}

// A bare repository whose `main` holds an empty first commit: reflogs on (a repository git makes
// bare has them off, and restores rely on them), the ref created only when it does not exist yet,
// and the index read from it with the folder as work tree.
tolvane::Status create_repository(const fs::path& gitdir, const fs::path& folder) {
    std::error_code error;
    fs::create_directories(gitdir, error);
    if (error) return tolvane::fail("Failed to create gitdir: " + system_error_text(error));
    if (auto removed = remove_stale_index_lock(gitdir); !removed) return removed;

    const Args init = {"init", "--bare", "-b", "main", gitdir.native()};
    if (auto made = run_git_command(gitdir, gitdir, init, init); !made) return tolvane::fail(made.error());
    if (auto set = git_in_gitdir(gitdir, {"config", "core.logAllRefUpdates", "true"}); !set)
        return tolvane::fail(set.error());
    // Snapshots store the folder's bytes as they are, whatever the user's configuration says.
    if (auto set = git_in_gitdir(gitdir, {"config", "core.autocrlf", "false"}); !set) return tolvane::fail(set.error());
    // Git's automatic upkeep stays off for the git an agent runs in a session too (it reads this
    // config): the app's own upkeep packs the repository at its quiet moments.
    if (auto set = git_in_gitdir(gitdir, {"config", "gc.auto", "0"}); !set) return tolvane::fail(set.error());
    // A re-initialised gitdir keeps its HEAD: point it at `main`, which the commit below creates.
    if (auto head = git_in_gitdir(gitdir, {"symbolic-ref", "HEAD", "refs/heads/main"}); !head)
        return tolvane::fail(head.error());

    if (!has_initial_commit(gitdir)) {
        auto tree = git_in_gitdir(gitdir, {"mktree"});
        if (!tree) return tolvane::fail("Failed to create initial commit: " + tree.error());
        auto commit = git_in_gitdir(gitdir, {"commit-tree", *tree, "-m", "Initial commit"});
        if (!commit) return tolvane::fail("Failed to create initial commit: " + commit.error());
        // Create-only: a `main` that exists but was misread is never moved.
        auto ref = git_in_gitdir(gitdir, {"update-ref", "refs/heads/main", *commit, ""});
        if (!ref) return tolvane::fail("Failed to create initial commit: " + ref.error());
    }
    if (auto index = git(gitdir, folder, {"read-tree", "HEAD"}); !index)
        return tolvane::fail("Failed to create initial commit: " + index.error());
    return {};
}

}  // namespace

tolvane::Hook<tolvane::Status(const fs::path& gitdir, const fs::path& folder)> rebuild_index{
    [](const fs::path& gitdir, const fs::path& folder) -> tolvane::Status {
        auto read = git(gitdir, folder, {"read-tree", "HEAD"});
        if (!read) return tolvane::fail(std::move(read).error());
        return {};
    }};

bool has_initial_commit(const fs::path& gitdir) {
    std::string name = "HEAD";
    for (int resolution = 1; resolution <= MOST_RESOLUTIONS; ++resolution) {
        std::optional<std::string> value = loose_ref(gitdir, name);
        if (!value) value = packed_ref(gitdir, name);
        if (!value) return false;
        if (value->starts_with("ref: ")) {
            name = gitdir_trimmed(std::string_view(*value).substr(5));
            continue;
        }
        return value->size() >= FULL_COMMIT_ID;
    }
    return false;
}

bool has_index(const fs::path& gitdir) {
    std::error_code error;
    const auto size = fs::file_size(gitdir / "index", error);
    return !error && size > 0;
}

bool healthy_and_seeded(const fs::path& gitdir) {
    if (!has_initial_commit(gitdir) || !has_index(gitdir)) return false;
    seed_tolvane_excludes(gitdir);
    seed_attributes(gitdir);
    return true;
}

void seed_tolvane_excludes(const fs::path& gitdir) {
    auto seeded = tolvane_ignore::ensure_excludes(gitdir);
    if (!seeded)
        logging::warn(LOG, "Failed to seed Tolvane ignore list for gitdir " + quoted_path(gitdir) + ": " +
                               seeded.error());
}

tolvane::Status init_or_repair_inner(const fs::path& gitdir, const fs::path& folder) {
    if (has_initial_commit(gitdir)) {
        if (has_index(gitdir)) return {};
        logging::warn(LOG, "Repairing missing index for gitdir " + quoted_path(gitdir) + " (legacy libgit2 cold-init)");
        auto repaired = rebuild_index(gitdir, folder);
        if (!repaired) return tolvane::fail("Failed to repair index: " + repaired.error());
        return {};
    }
    return create_repository(gitdir, folder);
}

tolvane::Result<fs::path> ensure_initialized(const fs::path& folder) {
    auto gitdir = private_folders::gitdir(folder.native());
    if (!gitdir) return tolvane::fail(gitdir.error());
    if (auto ready = ensure_initialized_at(*gitdir, folder); !ready) return tolvane::fail(ready.error());
    return *gitdir;
}

tolvane::Status ensure_initialized_at(const fs::path& gitdir, const fs::path& folder) {
    if (healthy_and_seeded(gitdir)) return {};

    // Held, not borrowed: a set-up may wait long for another one's, and the end of the process
    // forgets the states meanwhile.
    const auto app = tolvane::managed::try_hold<tolvane::AppState>();
    if (!app) return tolvane::fail("Tolvane is quitting: the private repository was not set up");
    std::lock_guard<tasks::FairMutex> held(app->repo_init_lock);
    if (auto ready = init_or_repair_inner(gitdir, folder); !ready) return ready;
    seed_tolvane_excludes(gitdir);
    seed_attributes(gitdir);
    return {};
}

}  // namespace tolvane_git
