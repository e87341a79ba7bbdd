// The four sync commands over the user's own repository, each run of git one child in a process
// group of its own under the 90 s limit.
#include "git_sync/git_sync.h"

#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "commands/commands.h"
#include "git_setup/git_setup.h"
#include "ground/utf8.h"
#include "lib/app_state.h"
#include "process/process.h"
#include "runtime/git.h"

namespace git_sync {
namespace {

namespace fs = std::filesystem;
using tolvane::Result;

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) {
        if (!text.empty()) text += ' ';
        text += utf8::lossy(arg);
    }
    return text;
}

// What one git child ended with: its output, or why it failed; `exited_non_zero` tells the
// failures `git_output_opt` turns into no answer.
struct Call {
    Result<std::string> output;
    bool exited_non_zero = false;
};

Call call_git(const fs::path& folder, const std::vector<std::string>& args) {
    auto available = git_setup::wait_for_git();
    if (!available) return {tolvane::fail(available.error()), true};

    process::Options options = runtime::git_command();
    const std::string program = options.argv.empty() ? std::string("git") : options.argv.front();
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = folder;
    options.env_set["GIT_TERMINAL_PROMPT"] = "0";
    options.stdin_mode = process::Stdio::null;
    options.new_process_group = true;
    options.kill_on_drop = true;

    auto ran = process::run(std::move(options), std::chrono::duration_cast<std::chrono::milliseconds>(GIT_CALL_LIMIT),
                            {}, runtime::GIT_MAX_OUTPUT);
    if (!ran) {
        // The runner's text is "spawn <program>: <os text>"; the caller wants the os text alone.
        std::string error = ran.error();
        const std::string prefix = "spawn " + program + ": ";
        if (error.starts_with(prefix)) error.erase(0, prefix.size());
        return {tolvane::fail("Failed to run git " + joined(args) + ": " + error)};
    }
    if (ran->timed_out)
        return {tolvane::fail("git " + joined(args) + " timed out after " + std::to_string(GIT_CALL_LIMIT.count()) +
                              "s")};
    if (!ran->status.success())
        return {tolvane::fail("git " + joined(args) + " failed: " + utf8::lossy(ran->err)), true};
    // The bytes as git wrote them: a folder, branch or remote name may end in white space or not
    // be UTF-8, and a changed name would name something else.
    std::string out = std::move(ran->out);
    if (out.ends_with('\n')) out.pop_back();
    return {std::move(out)};
}

tolvane::Status run_git(const fs::path& folder, const std::vector<std::string>& args) {
    auto out = git_output(folder, args);
    if (!out) return tolvane::fail(out.error());
    return {};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A name from the repository that git would read as something else, refused before anything is
// staged, in words the user can act on. git reads an argument that starts with "-" as an option even
// where a name belongs (a branch "--mirror" turned a push into a mirror push); every name the sync
// passes follows --end-of-options as well. A branch name is also the refspec of the first push,
// where a leading "+" means a forced update: a branch "+theirs" made `push -u origin +theirs`
// overwrite the remote's "theirs" with the local "theirs", whatever either held.
std::optional<std::string> misread_name(std::string_view kind, const std::string& name, char lead,
                                        std::string_view read_as) {
    if (!name.starts_with(lead)) return std::nullopt;
    return "The " + std::string(kind) + " " + utf8::debug_quoted(name) + " starts with \"" + lead +
           "\", so git would read it as " + std::string(read_as) + ". Nothing was synced \u2014 rename the " +
           std::string(kind) + " and try again.";
}

// Runs `work` on the window's own folder, or answers why not.
template <class Work>
tolvane::CommandResult on_window_folder(tolvane::Invocation& inv, Work work) {
    const auto path = inv.required<std::string>("path");
    auto& state = inv.state<tolvane::AppState>();
    auto folder = window_folder(state.windows, inv.window(), path);
    if (!folder) return tolvane::Err{nlohmann::json(folder.error())};
    auto answer = work(*folder);
    if (!answer) return tolvane::Err{nlohmann::json(answer.error())};
    return nlohmann::ordered_json(*answer);
}

}  // namespace

Result<fs::path> window_folder(tolvane::WindowMap& windows, const std::string& window, const std::string& path) {
    std::optional<fs::path> folder = windows.with([&](auto& map) -> std::optional<fs::path> {
        auto found = map.find(window);
        if (found == map.end()) return std::nullopt;
        return found->second.workspace_folder;
    });
    if (!folder || path.empty()) return tolvane::fail(NOT_THIS_WINDOWS_FOLDER);
    std::error_code error;
    const fs::path asked = fs::canonical(path, error);
    if (error) return tolvane::fail(NOT_THIS_WINDOWS_FOLDER);
    const fs::path own = fs::canonical(*folder, error);
    if (error || asked != own) return tolvane::fail(NOT_THIS_WINDOWS_FOLDER);
    return own;
}

Result<std::string> git_output(const fs::path& folder, const std::vector<std::string>& args) {
    return call_git(folder, args).output;
}

Result<std::optional<std::string>> git_output_opt(const fs::path& folder, const std::vector<std::string>& args) {
    Call call = call_git(folder, args);
    if (call.output) return std::optional<std::string>(std::move(call.output).value());
    if (call.exited_non_zero) return std::optional<std::string>();
    return tolvane::fail(std::move(call.output).error());
}

Result<bool> check_git_remote(const fs::path& folder) {
    auto top = git_output_opt(folder, {"rev-parse", "--show-toplevel"});
    if (!top) return tolvane::fail(top.error());
    if (!*top) return false;
    std::error_code error;
    const fs::path own = fs::canonical(folder, error);
    if (error) return tolvane::fail("Cannot resolve path: " + error.message());
    const fs::path root = fs::canonical(fs::path(**top), error);
    if (error) return tolvane::fail("Cannot resolve git root: " + error.message());
    if (own != root) return false;
    auto remotes = git_output_opt(folder, {"remote"});
    if (!remotes) return tolvane::fail(remotes.error());
    return remotes->has_value() && !(*remotes)->empty();
}

Result<bool> check_git_changes(const fs::path& folder) {
    auto status = git_output_opt(folder, {"status", "--porcelain"});
    if (!status) return tolvane::fail(status.error());
    if (*status && !(*status)->empty()) return true;
    auto ahead = git_output_opt(folder, {"rev-list", "--count", "@{u}..HEAD"});
    if (!ahead) return tolvane::fail(ahead.error());
    if (!*ahead) return false;
    return **ahead != "0";
}

Result<std::optional<std::string>> get_git_branch(const fs::path& folder) {
    auto branch = git_output_opt(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (!branch) return tolvane::fail(branch.error());
    if (!*branch || (*branch)->empty() || **branch == "HEAD") return std::optional<std::string>();
    return *branch;
}

Result<std::string> sync(const fs::path& folder) {
    auto branch = git_output(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (!branch) return tolvane::fail(branch.error());
    if (*branch == "HEAD") return tolvane::fail("You are in detached HEAD state. Please check out a branch before syncing.");
    if (auto refusal = misread_name("branch", *branch, '-', "an option")) return tolvane::fail(*refusal);
    if (auto refusal = misread_name("branch", *branch, '+', "a forced push")) return tolvane::fail(*refusal);

    auto remote_list = git_output(folder, {"remote"});
    if (!remote_list) return tolvane::fail(remote_list.error());
    const std::vector<std::string> remotes = lines_of(*remote_list);
    if (remotes.empty()) return tolvane::fail("No git remote configured.");
    std::string remote = remotes.front();
    for (const std::string& name : remotes)
        if (name == "origin") remote = name;
    if (auto refusal = misread_name("remote", remote, '-', "an option")) return tolvane::fail(*refusal);

    auto upstream = git_output_opt(folder, {"rev-parse", "--abbrev-ref", "@{u}"});
    if (!upstream) return tolvane::fail(upstream.error());
    const bool has_upstream = upstream->has_value();

    if (auto staged = run_git(folder, {"add", "-A"}); !staged) return tolvane::fail(staged.error());
    auto status = git_output(folder, {"status", "--porcelain"});
    if (!status) return tolvane::fail(status.error());
    const bool committed = !status->empty();
    if (committed) {
        if (auto commit = run_git(folder, {"commit", "-m", "Sync from Tolvane Desktop"}); !commit)
            return tolvane::fail(commit.error());
    }

    if (has_upstream) {
        if (auto fetched = run_git(folder, {"fetch", "--end-of-options", remote}); !fetched)
            return tolvane::fail(fetched.error());
        if (auto pulled = run_git(folder, {"pull", "--rebase"}); !pulled) return tolvane::fail(pulled.error());
        if (auto pushed = run_git(folder, {"push"}); !pushed) return tolvane::fail(pushed.error());
    } else {
        if (auto pushed = run_git(folder, {"push", "-u", "--end-of-options", remote, *branch}); !pushed)
            return tolvane::fail(pushed.error());
    }

    if (committed) return std::string("Changes synced successfully.");
    if (has_upstream) return std::string("Already up to date. Pulled latest changes.");
    return std::string("Pushed to remote.");
}

void register_commands(tolvane::Commands& commands) {
    commands.add("check_git_remote", [](tolvane::Invocation& inv) {
        return on_window_folder(inv, [](const fs::path& folder) { return check_git_remote(folder); });
    });
    commands.add("check_git_changes", [](tolvane::Invocation& inv) {
        return on_window_folder(inv, [](const fs::path& folder) { return check_git_changes(folder); });
    });
    commands.add("get_git_branch", [](tolvane::Invocation& inv) {
        return on_window_folder(inv, [](const fs::path& folder) -> Result<nlohmann::ordered_json> {
            auto branch = get_git_branch(folder);
            if (!branch) return tolvane::fail(branch.error());
            if (!*branch) return nlohmann::ordered_json(nullptr);
            return nlohmann::ordered_json(utf8::lossy(**branch));
        });
    });
    commands.add("git_sync", [](tolvane::Invocation& inv) {
        return on_window_folder(inv, [](const fs::path& folder) { return sync(folder); });
    });
}

}  // namespace git_sync
