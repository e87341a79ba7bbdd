// The checkpoint tests' workspace: a real private repository and real session worktrees.
#include "checkpoint/fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "accounts/accounts.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "lib/uuid.h"
#include "private_folders/private_folders.h"
#include "process/process.h"
#include "support/files.h"
#include "tolvane_git/gitdir.h"

namespace checkpoint_fixture {

namespace {
// Strips only the end of the text, so leading spaces survive; "one\n" comes back as "one", which
// is why callers compare against text without its final newline.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}
}  // namespace

// Runs git without judging the result, for callers to whom a failure is an answer; must_git is the
// form that fails the test. An empty `cwd` leaves the working directory unset in the options.
GitRun git(const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    process::Options options{.argv = argv};
    if (!cwd.empty()) options.cwd = cwd;
    auto out = process::run(std::move(options));
    // git could not be run at all, so there is no exit status; the reason goes in `err`, where
    // callers already look for git's own message.
    if (!out.ok()) return {false, "", out.error()};
    return {out->status.success(), trimmed(out->out), trimmed(out->err)};
}

// A failure is recorded with EXPECT, which does not stop the test: the caller still gets whatever
// git printed, possibly an empty string.
std::string must_git(const std::vector<std::string>& args, const fs::path& cwd) {
    GitRun run = git(args, cwd);
    std::string line;
    for (const std::string& a : args) line += " " + a;
    EXPECT_TRUE(run.ok) << "git" << line << ": " << run.err;
    return run.out;
}

// The bytes are read before the stat, so the access time kept is the one after that read. Times
// are kept to the nanosecond for put_back_index to restore.
SavedIndex save_index(const fs::path& file) {
    SavedIndex saved{testing_support::read_file(file)};
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    saved.accessed_s = st.st_atim.tv_sec;
    saved.accessed_ns = st.st_atim.tv_nsec;
    saved.modified_s = st.st_mtim.tv_sec;
    saved.modified_ns = st.st_mtim.tv_nsec;
    return saved;
}

void put_back_index(const fs::path& file, const SavedIndex& saved) {
    // The stream is a temporary, closed and flushed at the end of this statement. A write landing
    // after utimensat would move the modified time again.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << saved.bytes;
    const struct timespec times[2] = {{saved.accessed_s, saved.accessed_ns}, {saved.modified_s, saved.modified_ns}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Maps each path below `root` to its content, a link to "-> " and its target, and a directory to
// an empty value under a name ending in "/", so empty directories count too. With modes, a file of
// mode 0644 ends in " mode 420", as the number is printed in decimal.
std::map<std::string, std::string> visible_state(const fs::path& root, bool with_modes) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), root).string();
        // Only the top-level `.git` is left out, be it a directory or a worktree's file; a nested
        // one is listed.
        if (relative == ".git") {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        // Links are tested first because the checks below follow them and would record the
        // target's content instead.
        if (it->is_symlink())
            out[relative] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            out[relative] = testing_support::read_file(it->path()) +
                            (with_modes ? " mode " + std::to_string(int(it->status().permissions())) : "");
        else if (it->is_directory())
            out[relative + "/"] = "";
    }
    return out;
}

void sparse_file(const fs::path& path, std::uintmax_t size) {
    testing_support::write_file(path, "");
    // Growing the file by resizing gives it the length without writing its bytes; they read as
    // zeros.
    fs::resize_file(path, size);
}

Workspace::Workspace() : Workspace(fs::path()) {}

// Git's global configuration becomes an empty file and the system one is ignored, so the machine's
// settings cannot change results. An empty `folder` means one inside the temporary home.
Workspace::Workspace(const fs::path& folder)
    : global_(std::make_unique<testing_support::ScopedEnv>("GIT_CONFIG_GLOBAL", (home_.root() / "gitconfig").string())),
      no_system_(std::make_unique<testing_support::ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1")) {
    testing_support::write_file(home_.root() / "gitconfig", "");
    tolvane::managed::clear();
    tolvane::managed::manage(std::make_shared<tolvane::AppState>());
    EXPECT_TRUE(accounts::set_current("tester"));
    folder_ = folder.empty() ? home_.root() / "folder" : folder;
    fs::create_directories(folder_);
    auto gitdir = tolvane_git::ensure_initialized(folder_);
    EXPECT_TRUE(gitdir.ok()) << gitdir.error();
    // On failure `gitdir_` stays empty, which the destructor takes as nothing to check.
    if (gitdir.ok()) gitdir_ = *gitdir;
}

// The check runs in the body, while the members holding git's environment still exist.
Workspace::~Workspace() {
    if (!gitdir_.empty() && fs::exists(gitdir_)) expect_fsck_clean();
    accounts::set_current(std::nullopt);
    tolvane::managed::clear();
}

std::string Workspace::git_dir(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"--git-dir", gitdir_.string()};
    all.insert(all.end(), args.begin(), args.end());
    return must_git(all);
}

// Starts a new branch at `main`, so `main` needs a commit first and a slug can't be reused while
// its branch exists.
fs::path Workspace::add_session(const std::string& slug) {
    auto sessions = private_folders::sessions_dir(folder_.native());
    EXPECT_TRUE(sessions.ok());
    if (!sessions.ok()) return {};
    const fs::path worktree = *sessions / ("session-" + tolvane::uuid_v4());
    git_dir({"worktree", "add", "-q", "-b", "session/" + slug, worktree.string(), "main"});
    return worktree;
}

std::string Workspace::main_tip() const { return git_dir({"rev-parse", "refs/heads/main"}); }

std::string Workspace::commit_all(const fs::path& worktree, const std::string& message) const {
    must_git({"add", "-A"}, worktree);
    // The identity is given here because the global configuration is empty; --allow-empty lets a
    // commit without changes succeed.
    must_git({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q", "--allow-empty", "-m",
              message},
             worktree);
    return must_git({"rev-parse", "HEAD"}, worktree);
}

std::string Workspace::commit_folder(const std::string& message) const {
    const std::vector<std::string> in{"--git-dir", gitdir_.string(), "--work-tree", folder_.string()};
    auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), in.begin(), in.end());
        return must_git(args, folder_);
    };
    git({"add", "-A"});
    git({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q", "--allow-empty", "-m",
         message});
    // Reads `main` rather than HEAD, so this is the new commit only while the repository has
    // `main` checked out.
    return main_tip();
}

void Workspace::open_window(const std::string& label, const std::vector<fs::path>& sessions) const {
    auto& app = tolvane::managed::get<tolvane::AppState>();
    tolvane::WindowState window;
    window.workspace_folder = folder_;
    window.working_folder = folder_;
    for (const fs::path& worktree : sessions) {
        tolvane::Session session;
        session.id = worktree.filename().string();
        session.name = session.id;
        session.worktree_path = worktree.string();
        // The fork point is HEAD at this moment: commits made in the worktree before this call
        // count as before the fork.
        session.fork_point = must_git({"rev-parse", "HEAD"}, worktree);
        // symbolic-ref fails on a detached HEAD, so plain git is used and the branch is left unset
        // without failing the test.
        if (GitRun on = git({"symbolic-ref", "--short", "HEAD"}, worktree); on.ok) session.branch = on.out;
        window.sessions.push_back(std::move(session));
    }
    app.windows.lock()->insert_or_assign(label, std::move(window));
}

void Workspace::expect_fsck_clean() const {
    GitRun run = git({"--git-dir", gitdir_.string(), "fsck", "--no-progress"});
    EXPECT_TRUE(run.ok) << run.err;
    EXPECT_EQ(run.err.find("error"), std::string::npos) << run.err;
}

}  // namespace checkpoint_fixture
