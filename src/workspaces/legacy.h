// Readers of the data folder an earlier build left behind (the legacy folder: its shared JSON
// files, and `git`, `worktrees` and `projects` with one folder per project key). The first run
// only reads that folder; the one change it ever makes is setting aside a JSON file that does not
// parse.
//
// Thread-safety: plain functions over the file system; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ground/result.h"

namespace workspaces::first_run {

namespace detail {
// The text of a legacy file: Missing (no file; a file that was not UTF-8 and has been logged and
// set aside; a file larger than 64 MiB, passed over with a warning and left in place), NotRead
// (any other read failure, logged; the file stays) or Text.
struct LegacyText {
    enum class Kind { Missing, NotRead, Text } kind = Kind::Missing;
    std::string text;
};
LegacyText read_legacy_text(const std::filesystem::path& file);
// Logs "<path>: unreadable (<reason>)" at error level and sets the file aside.
void legacy_unreadable(const std::filesystem::path& file, std::string_view reason);
// `path` without the leading components of `prefix`, compared whole (empty components skipped);
// none when it does not start with them.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path, const std::filesystem::path& prefix);
}  // namespace detail

// One legacy JSON file through `parse`: the empty value (T{}) when the file is missing, larger than
// 64 MiB (logged, left in place), or when its text is not UTF-8 or `parse` refuses it (then logged
// and set aside); nothing when it exists but cannot be read (logged; the file stays).
template <class T>
std::optional<T> read_legacy(const std::filesystem::path& file,
                             const std::function<tolvane::Result<T>(std::string_view text)>& parse) {
    auto read = detail::read_legacy_text(file);
    if (read.kind == detail::LegacyText::Kind::NotRead) return std::nullopt;
    if (read.kind == detail::LegacyText::Kind::Missing) return T{};
    auto parsed = parse(read.text);
    if (!parsed) {
        detail::legacy_unreadable(file, parsed.error());
        return T{};
    }
    return std::move(*parsed);
}

// A path inside a session worktree of the earlier layout: `legacy`/worktrees/<key>/session-*/...
struct SessionCopy {
    std::string key;               // the project key (lossy UTF-8)
    std::filesystem::path inside;  // the rest of the path; empty for the worktree itself
    bool operator==(const SessionCopy&) const = default;
};
std::optional<SessionCopy> legacy_session_copy(const std::filesystem::path& path, const std::filesystem::path& legacy);

// The repository behind such a session worktree itself (not a folder inside it): its `.git` file
// reads "gitdir:" and a folder whose parent is named `worktrees`; the answer is that parent's
// parent. Nothing for any other folder or text. The body of the hook `legacy_copy_gitdir`.
std::optional<std::filesystem::path> legacy_copy_gitdir_of(const std::filesystem::path& folder,
                                                           const std::filesystem::path& legacy);

}  // namespace workspaces::first_run
