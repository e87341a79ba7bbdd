/*
 * Turns a folder into a sorted map from relative path to a text of type, mode and content, so that
 * comparing two trees is comparing strings. Errors become entries too, rather than exceptions. The
 * git helpers run the program with fixed settings: one hands back the result as it is, the other
 * makes a non-zero code a test failure.
 */
#include "support/tree_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "process/process.h"

namespace testing_support {
namespace fs = std::filesystem;

namespace {

std::string tree_snapshot_mode(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return "?";
    // Room for four octal digits and the terminator: a mode of 0755 reads "0755", and 07777 is the
    // largest.
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

std::string tree_snapshot_entry(const fs::path& path) {
    std::error_code ec;
    // Asks about the link itself, so a link to a folder is recorded as a link and not as "dir".
    const auto status = fs::symlink_status(path, ec);
    if (ec) return "unreadable";
    if (fs::is_symlink(status)) {
        const auto target = fs::read_symlink(path, ec);
        return ec ? "unreadable" : "link " + target.string();
    }
    if (fs::is_directory(status)) return "dir " + tree_snapshot_mode(path);
    if (!fs::is_regular_file(status)) return "other";
    std::ifstream in(path, std::ios::binary);
    if (!in) return "unreadable";
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return "file " + tree_snapshot_mode(path) + " " + bytes.str();
}

}  // namespace

TreeSnapshot tree_snapshot(const fs::path& root) {
    TreeSnapshot out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        out[it->path().lexically_relative(root).string()] = tree_snapshot_entry(it->path());
    }
    // A walk that breaks off leaves a partial map; this entry keeps it from passing for a complete
    // one.
    if (ec) out["<walk failed>"] = ec.message();
    return out;
}

std::vector<std::string> tree_differences(const TreeSnapshot& before, const TreeSnapshot& after) {
    std::vector<std::string> out;
    auto a = before.begin(), b = after.begin();
    while (a != before.end() || b != after.end()) {
        // Merges the two sorted maps, always stepping past the smaller key. With keys {a, b}
        // before and {b, c} after, "a" is listed as gone, "b" only if its entry changed, and "c"
        // as new once `before` has run out.
        if (b == after.end() || (a != before.end() && a->first < b->first)) {
            out.push_back(a++->first);
        } else if (a == before.end() || b->first < a->first) {
            out.push_back(b++->first);
        } else {
            if (a->second != b->second) out.push_back(a->first);
            ++a;
            ++b;
        }
    }
    return out;
}

GitResult run_git(const fs::path& cwd, const std::vector<std::string>& args) {
    process::Options options;
    // The `-c` settings must stand before the subcommand, so the caller's arguments are appended
    // after them. They override the configuration files.
    options.argv = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "-c",
                    "init.defaultBranch=main", "-c", "core.quotePath=false"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env_set = {{"GIT_CONFIG_NOSYSTEM", "1"}};
    options.cwd = cwd;
    auto run = process::run(options, std::chrono::seconds(120));
    // A git that could not be run gives code -1 with the reason in `err`, so `git_ok` reports it
    // as a failure.
    if (!run) return {-1, "", run.error()};
    return {run->status.code, std::move(run->out), std::move(run->err)};
}

std::string git_ok(const fs::path& cwd, const std::vector<std::string>& args) {
    GitResult result = run_git(cwd, args);
    std::string shown;
    for (const auto& arg : args) shown += " " + arg;
    // EXPECT rather than ASSERT: the test is marked failed but goes on, and the caller still gets
    // the output.
    EXPECT_EQ(result.code, 0) << "git" << shown << ": " << result.out << result.err;
    while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
    return result.out;
}

}  // namespace testing_support
