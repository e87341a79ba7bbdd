// What a folder holds, byte for byte, as one comparable value, and a plain `git` run for tests that
// build or inspect repositories beside the app.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// Every entry below `root` (not `root` itself), keyed by its path relative to `root`: a folder as
// "dir <mode>", a symbolic link as "link <target>" (never followed), a regular file as
// "file <mode> " followed by its whole content, anything else as "other". The mode is the
// permission bits in octal. An unreadable entry reads "unreadable", so it differs from any file.
using TreeSnapshot = std::map<std::string, std::string>;
TreeSnapshot tree_snapshot(const std::filesystem::path& root);

// The relative paths whose entries differ between two snapshots (present in one only, or with
// other type, mode, target or bytes), in path order: an empty list means the trees are the same.
std::vector<std::string> tree_differences(const TreeSnapshot& before, const TreeSnapshot& after);

struct GitResult {
    int code = -1;
    std::string out;
    std::string err;
};
// Runs `git <args...>` in `cwd` with a fixed author and committer and no system configuration;
// the test's own HOME (a TempHome) keeps the user's configuration out.
GitResult run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args);
// As run_git, failing the test when git does not succeed; answers stdout without its final line feeds.
std::string git_ok(const std::filesystem::path& cwd, const std::vector<std::string>& args);

}  // namespace testing_support
