// git's ignore rules: the patterns of one ignore file anchored at its folder, and a stack of such
// files (a walk's parents' and own `.gitignore` and `.ignore` files, the repository's
// `info/exclude`, git's global excludes file) asked whether a path is ignored, with git's rule that
// the last matching pattern decides and a deeper file goes before a shallower one.
//
// The stack itself is kept by the walker (`dir_walk`), one frame per folder it enters.
//
// Thread-safety: a parsed `Rules` is an immutable value, safe to share between threads; parsing
// and the file lookups read files and may be done on any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gitignore {

enum class Match { none, ignore, whitelist };

// The patterns of one ignore file. `base` is the folder the patterns are anchored at (for
// `info/exclude` and the global file: the repository's work tree).
class Rules {
public:
    // Parses git's syntax: blank lines and "#" comments skipped, "\" escapes, trailing spaces
    // trimmed unless escaped, "!" negates, a trailing "/" matches folders only, a "/" at the start
    // or in the middle anchors the pattern at `base`, "*", "?", "[…]" and "**" as git matches them.
    static Rules parse(std::filesystem::path base, std::string_view text);
    // `parse` of a file's content; none when it cannot be read, is a link, a pipe or device, or is
    // over git's 100 MiB limit.
    static std::optional<Rules> from_file(std::filesystem::path base, const std::filesystem::path& file);

    const std::filesystem::path& base() const { return base_; }
    bool empty() const;
    // The last pattern matching `path` (absolute, or relative to `base`); `none` when no pattern
    // matches or the path is not below `base`.
    Match matched(const std::filesystem::path& path, bool is_dir) const;
    // `matched` for a path already made relative to `base` ("/"-separated, no leading "/"), the
    // form a walk holds without building a path per rule file.
    Match matched_relative(std::string_view relative, bool is_dir) const;
    // The nearest match, for a folder watcher that holds one rule file anchored at the watched
    // folder: the last pattern matching `relative` itself ("/"-separated, no leading "/"), else the
    // one matching its closest parent folder (each parent asked as a folder), else `none`. The
    // watcher drops a path when the answer is `ignore`; `none` and `whitelist` keep it.
    // Unlike git, an ignored folder does not hide its contents for good: a "!" pattern matching a
    // path below it re-includes that path (git never looks inside an excluded folder), and a
    // path's own match always goes before any parent's.
    Match nearest_match(std::string_view relative, bool is_dir) const;

    // One parsed line; kept whole so a caller can later be told which line decided.
    struct Pattern;

private:
    // The last pattern matching, or null: what `matched_relative` answers from.
    const Pattern* last_match(std::string_view relative, bool is_dir) const;

    std::filesystem::path base_;
    std::vector<std::shared_ptr<const Pattern>> patterns_;
};

// git's global excludes file: `core.excludesFile` of the user's git configuration when set (read
// with the `git` program's rules of `~` expansion), else `$XDG_CONFIG_HOME/git/ignore` (or
// `~/.config/git/ignore`); none when it names nothing.
std::optional<std::filesystem::path> global_excludes_file();

// The repository holding `folder`: the nearest folder at or above it with a `.git` entry, and its
// git dir (the `.git` folder, or what a `.git` file's "gitdir: " line names).
struct Repository {
    std::filesystem::path work_tree;
    std::filesystem::path git_dir;
    // The common git dir of a linked worktree (from the git dir's `commondir` file), else git_dir.
    std::filesystem::path common_dir;
};
std::optional<Repository> repository_of(const std::filesystem::path& folder);

}  // namespace gitignore
