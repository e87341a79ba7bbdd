/*
 * Reads the older folder's files and recognises its session worktrees by their paths.
 * `read_legacy_text` sorts each read into three outcomes, which decide whether `read_legacy`
 * parses, goes on with an empty value or reports a failure. The worktree functions build on
 * `path_below`, which compares the written paths without asking the file system;
 * `legacy_copy_gitdir_of` opens a `.git` file only after that check has passed.
 */
#include "workspaces/legacy.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "ground/utf8.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"

namespace workspaces::first_run {
namespace {

constexpr std::string_view LEGACY_READER_TARGET = "tolvane_desktop_lib::workspaces::first_run";

// Refuses the parts that name no folder of their own. Since paths are compared as written, a `..`
// taken as a key would point out of the `worktrees` folder.
bool legacy_ordinary_name(const std::filesystem::path& part) {
    const auto& name = part.native();
    return !name.empty() && name != "." && name != ".." && name != "/";
}

}  // namespace

namespace detail {

// Whole components are compared, so `/a/wt2` is not below `/a/wt`. A path equal to the prefix
// gives an empty path, not none.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path, const std::filesystem::path& prefix) {
    auto ip = path.begin();
    for (auto ix = prefix.begin(); ix != prefix.end(); ++ix) {
        if (ix->empty()) continue;
        while (ip != path.end() && ip->empty()) ++ip;
        if (ip == path.end() || ip->native() != ix->native()) return std::nullopt;
        ++ip;
    }
    std::filesystem::path rest;
    for (; ip != path.end(); ++ip)
        if (!ip->empty()) rest /= *ip;
    return rest;
}

LegacyText read_legacy_text(const std::filesystem::path& file) {
    // Only a regular file is read: a pipe in its place would block the start for good. A file
    // larger than any the earlier build wrote is not its data: reading it would hold up the start
    // and take its size in memory, so it is passed over and stays where it is.
    std::string bytes;
    const int err = tolvane::read_regular_file(file, bytes, tolvane::READ_OR_NONE_LIMIT, true);
    if (err == ENOENT) return {LegacyText::Kind::Missing, {}};
    if (err == EFBIG) {
        logging::warn(LEGACY_READER_TARGET, file.string() + ": larger than 64 MiB; it is passed over");
        return {LegacyText::Kind::Missing, {}};
    }
    // Any other error may pass, so it is kept apart from a missing file: `read_legacy` then
    // returns nothing and the caller can report the step as not done.
    if (err != 0) {
        logging::error(LEGACY_READER_TARGET,
                       file.string() + ": not read (" + std::system_category().message(err) + "); the file stays");
        return {LegacyText::Kind::NotRead, {}};
    }
    if (!utf8::valid(bytes)) {
        legacy_unreadable(file, "stream did not contain valid UTF-8");
        return {LegacyText::Kind::Missing, {}};
    }
    return {LegacyText::Kind::Text, std::move(bytes)};
}

void legacy_unreadable(const std::filesystem::path& file, std::string_view reason) {
    logging::error(LEGACY_READER_TARGET, file.string() + ": unreadable (" + std::string(reason) + ")");
    tolvane::set_aside_unreadable(file);
}

}  // namespace detail

// For example, `worktrees/k1/session-7/docs/a.html` under `legacy` gives the key `k1` and the
// inside `docs/a.html`; `worktrees/k1` alone gives none.
std::optional<SessionCopy> legacy_session_copy(const std::filesystem::path& path, const std::filesystem::path& legacy) {
    auto rest = detail::path_below(path, legacy / "worktrees");
    if (!rest) return std::nullopt;
    auto it = rest->begin();
    if (it == rest->end() || !legacy_ordinary_name(*it)) return std::nullopt;
    SessionCopy copy{utf8::lossy(it->native()), {}};
    ++it;
    if (it == rest->end() || !legacy_ordinary_name(*it) || !utf8::lossy(it->native()).starts_with("session-"))
        return std::nullopt;
    for (++it; it != rest->end(); ++it) copy.inside /= *it;
    return copy;
}

std::optional<std::filesystem::path> legacy_copy_gitdir_of(const std::filesystem::path& folder,
                                                           const std::filesystem::path& legacy) {
    auto session = legacy_session_copy(folder, legacy);
    if (!session || !session->inside.empty()) return std::nullopt;
    std::string text_bytes;
    if (tolvane::read_regular_file(folder / ".git", text_bytes, 64 * 1024, true) != 0) return std::nullopt;
    const std::optional<std::string> text(std::move(text_bytes));
    if ( !utf8::valid(*text) || !text->starts_with("gitdir:")) return std::nullopt;
    // The 7 characters of `gitdir:` are cut off, then the space after them and the line end. From
    // `gitdir: /r/k1/worktrees/s7` the parent is `/r/k1/worktrees` and the answer `/r/k1`.
    std::filesystem::path admin(std::string(utf8::trim_white_space(std::string_view(*text).substr(7))));
    // An empty value, a bare root and a single name without a parent folder are refused here,
    // before a relative path is joined to `folder` and gains a parent from it.
    if (!admin.has_relative_path() || !admin.has_parent_path()) return std::nullopt;
    // git reads a relative administrative folder from the worktree, not from the process's folder.
    if (admin.is_relative()) admin = folder / admin;
    auto parent = admin.parent_path();
    if (parent == admin || parent.filename() != "worktrees") return std::nullopt;
    return parent.parent_path();
}

}  // namespace workspaces::first_run
