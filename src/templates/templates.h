// Workspace templates and the starter workspace, read from a public GitHub repository and placed
// into a folder without overwriting anything: a template's `_install/` files go into a destination
// inside an open workspace (adding only where nothing stands, or replacing the whole destination
// through a staged copy, see `staging.h`); its `_scaffold/` files come back as text and are never
// written. The starter workspace comes from one gzip-compressed tar archive of the repository, and
// `spaces/README.md` is a fixed text written only where none is.
//
// Thread-safety: every call blocks (network, files) and keeps no state between calls; run them on
// pool threads. `open_folder` and the commands that use it take the window map's lock through
// `html_preview::is_within_open_workspace`: callers must not hold it.
//
// - Templates (`src/templates`): `install_template` lists the repository tree through GitHub's API
//   and fetches each file from the raw-file host (`config::github_api_base`/`github_raw_base`, with
//   TOLVANE_GITHUB_API_BASE/TOLVANE_GITHUB_RAW_BASE for tests), each "/"-separated segment of repo,
//   branch and path percent-encoded, one plain `http::request` at a time (User-Agent
//   "tolvane-desktop", 60 s). `within` must pass `is_within_open_workspace` before any request, and
//   stays the root that every later path is judged against (as does `ensure_spaces_readme`'s
//   folder): a folder swapped for a link after the check is not followed out of the workspace.
//   Files are placed only where nothing stands (`classify_install_path`, then a create-only
//   `O_EXCL` open in `write_new_file`); scaffold files come back as text and are never written. A
//   template's files go into the folder `staging::make_destination` approved, which it answers
//   open: each file is looked up, its folders made and the file created beneath that descriptor
//   (links that stay inside followed, none that leads out), so a folder swapped for a link after
//   the check or during the downloads leads no file out. Replacing (`templates/staging.h`) fills a
//   hidden `.<name>.<uuid>.tmp` sibling, then renames the old folder into `.<name>.<uuid>.old`, the
//   new one in, and the old one to the Trash (`platform::move_to_trash`); a failed step moves
//   things back, and when a move back fails too the error ends with where the original now is (a
//   non-empty `.old` is never removed). `install_starter_workspace` reads the repository's tarball
//   with libarchive (gzip+tar, top folder dropped, only `starters/company-os-core/_install/` files,
//   which may unpack to 64 MiB in all, the download's own cap, so a small compressed archive cannot
//   fill the memory) and places the same way, without the open-workspace check;
//   `ensure_spaces_readme` writes the fixed `spaces/README.md` create-only.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"

namespace tolvane {
struct AppState;
}
namespace trace {
class Trace;
}

namespace templates {

// The repository and branch of the starter workspace, and its folder in that repository.
inline constexpr std::string_view TEMPLATES_REPO = "usetolvane/tolvane-desktop-templates";
inline constexpr std::string_view TEMPLATES_BRANCH = "main";
inline constexpr std::string_view STARTER_PREFIX = "starters/company-os-core/_install/";
// What the starter's files may unpack to in all: the download's own cap, so that a small
// compressed archive cannot fill the memory.
inline constexpr std::size_t MAX_STARTER_BYTES = std::size_t(64) << 20;

// The fixed text of `spaces/README.md`.
extern const std::string_view SPACES_README;

struct ScaffoldFile {
    std::string path;  // relative to the template's `_scaffold/`
    std::string contents;
};

struct InstallResult {
    std::vector<std::string> installed;  // relative paths written, in placing order
    std::vector<std::string> skipped;    // relative paths left alone: something stood in the way
    std::vector<ScaffoldFile> scaffold;
    bool replaced = false;  // an existing destination was swapped out
};
// {"installed", "skipped", "scaffold", "replaced"}: always all four, in this order.
nlohmann::ordered_json to_json(const InstallResult& result);

struct StarterInstall {
    std::vector<std::string> installed;
    std::vector<std::string> skipped;
};
// {"installed", "skipped"}, in this order.
nlohmann::ordered_json to_json(const StarterInstall& result);

// The path made canonical, accepted only inside an open workspace (its folder, a referenced folder
// or a session worktree). Errors: "canonicalize <path>: <error>", "Folder is outside any open
// workspace".
tolvane::Result<std::filesystem::path> open_folder(const std::string& path, tolvane::AppState& state);

struct InstallTarget {
    std::string destination;        // as the UI gave it, never made canonical
    std::filesystem::path within;   // canonical, from `open_folder`
    bool replaces = false;
};

// Lists the template `slug` of `repo` at `branch`, downloads it and places it. Errors, among
// others: "fetch tree: …", "parse tree: …", "tree response missing 'tree' array", "Template '<slug>'
// has no `_install/` or `_scaffold/` files — nothing to install", "fetch <label>: …",
// "rejected unsafe path in template: <path>", "Destination is outside the session folder",
// "Template has no files to install", "move <path> to the bin: …" (and the texts of `staging.h`).
tolvane::Result<InstallResult> install(const std::string& repo, const std::string& slug,
                                       const std::string& branch, const InstallTarget& target,
                                       const trace::Trace& trace);

// Whether the file `rel` of a template must be skipped under `base` (whose canonical form is
// `root`): true when something stands at its path, when a folder on its way is not a folder, or
// when one leads out of `root`. Errors: "rejected unsafe path in template: <rel>" (an absolute
// path, a "." or ".." component), "canonicalize <path>: <error>".
tolvane::Result<bool> classify_install_path(const std::filesystem::path& base, const std::filesystem::path& root,
                                            const std::string& rel);

// Writes `bytes` to base/rel only when nothing is there (create-only, 0666 less the umask),
// creating the folders on its way: true when something already stood there, false when written.
// Errors: "mkdir <parent>: <error>", "canonicalize <rel> parent: <error>", "<rel> would write
// outside the destination", "write <rel>: <error>" (a half-written file is removed).
tolvane::Result<bool> write_new_file(const std::filesystem::path& base, const std::filesystem::path& root,
                                     const std::string& rel, std::string_view bytes);

struct StarterEntry {
    std::string path;  // below the starter's `_install/`
    std::string bytes;
};
// The starter's files in a gzip-compressed tar archive, in archive order: regular files only,
// the archive's top folder dropped. Errors: "read starter tarball: <error>", "read <path>: <error>".
tolvane::Result<std::vector<StarterEntry>> read_starter_entries(std::string_view archive);

// `install_starter_workspace`: the starter's files into the existing folder `destination`, each
// only where nothing stands. Errors: "Destination is not a directory: <destination>" (before any
// request), "fetch starter: …", "read starter: …", "read starter tarball: …", "The starter
// template has no files", "canonicalize destination: …", and those of the two calls above.
tolvane::Result<StarterInstall> install_starter_workspace(const std::string& destination);

// `ensure_spaces_readme`: writes spaces/README.md into `destination` (inside an open workspace)
// when nothing is there; true when written now, false when a file already stood there. Errors:
// those of `open_folder`, "Destination is not a directory: <canonical folder>", "canonicalize
// destination: …", and those of `write_new_file`.
tolvane::Result<bool> ensure_spaces_readme(const std::string& destination, tolvane::AppState& state);

// The URL of one file of a repository on the raw-file host: each "/"-separated segment of repo,
// branch and path percent-encoded (path-segment set), so "a b#1.md" reaches the right file.
std::string raw_file_url(std::string_view raw_base, std::string_view repo, std::string_view branch,
                         std::string_view path);

namespace detail {
// For tests: runs when an installation starts placing files into its folder (`base`, the
// destination or the staging folder), after that folder was checked (default: nothing).
extern tolvane::Hook<void(const std::filesystem::path& base)> before_placing;
}  // namespace detail

}  // namespace templates
