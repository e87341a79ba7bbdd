#include "crash/trial.h"

#include <nlohmann/json.hpp>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "json/json.h"
#include "process/process.h"
#include "support/files.h"

namespace crash_trials {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A value large enough that writing its file takes a while.
json large_value() {
    json rows = json::array();
    for (int n = 0; n < 4000; ++n) rows.push_back("row " + std::to_string(n) + " of the trial's project state");
    return rows;
}

const json& stored_value() {
    static const json value = large_value();
    return value;
}

constexpr const char* STORAGE_KEY = "crash-trial";

json no_value(const RunningApp&, const FixtureNames&) { return nullptr; }
fs::path no_folder(const FixtureNames&) { return {}; }

// Two windows on the folder, both holding its sessions, each with a chat of its own; the operation
// then opens a chat in the second one.
void two_windows_with_chats(RunningApp& app, const FixtureNames& f) {
    const json second = call_ok(app, "create_window", json::object());
    if (!second.is_string()) throw std::runtime_error("create_window answered " + second.dump());
    call_ok(app, "open_conversation", {{"title", "the first window's chat"}});
    app.window = second.get<std::string>();
    call_ok(app, "set_working_directory", {{"path", f.folder.string()}});
    call_ok(app, "open_conversation", {{"title", "the second window's chat"}});
}

// The titles of the chats the folder's record names and whose files hold them: what a restart
// brings back (a chat left out of the record loses its file at the next save).
json chats_that_come_back(const RunningApp&, const FixtureNames& f) {
    const fs::path workspace = f.gitdir.parent_path();
    const json record = json::parse(testing_support::read_file(workspace / "workspace.json"), nullptr, false);
    std::set<std::string> titles;
    const auto add = [&](const json& lists) {
        if (!lists.is_object() || !lists.contains("ids")) return;
        for (const json& id : lists["ids"]) {
            const json chat = json::parse(
                testing_support::read_file(workspace / "conversations" / id.get<std::string>() / "conversation.json"),
                nullptr, false);
            if (chat.is_object() && chat.contains("title")) titles.insert(chat["title"].get<std::string>());
        }
    };
    add(record);
    if (record.is_object() && record.contains("sessions"))
        for (const json& session : record["sessions"]) add(session);
    return titles;
}

// The folders where the app stages the files of a Save (in the private repository) and of a Pull
// (in the session worktree's own repository folder) before it renames them into place.
std::vector<fs::path> save_staging(const FixtureNames& f) { return {f.gitdir / "save-staging"}; }

std::vector<fs::path> pull_staging(const FixtureNames& f) {
    std::ifstream dot_git(f.beta_worktree / ".git");
    std::string line;
    std::getline(dot_git, line);
    if (line.rfind("gitdir: ", 0) != 0) return {};
    return {fs::path(line.substr(8)) / "merge-staging"};
}

json alpha_save_args(const FixtureNames& f) { return json{{"sessionId", f.alpha_id}}; }
json beta_pull_args(const FixtureNames& f) { return json{{"sessionId", f.beta_id}}; }
fs::path user_folder(const FixtureNames& f) { return f.folder; }
fs::path beta_folder(const FixtureNames& f) { return f.beta_worktree; }

const std::vector<Operation> OPERATIONS{
    {"save", "save_session", [](const FixtureNames& f) { return json{{"sessionId", f.alpha_id}}; },
     [](const FixtureNames& f) { return f.folder; }, no_value},
    {"pull", "pull_main_into_session", [](const FixtureNames& f) { return json{{"sessionId", f.beta_id}}; },
     [](const FixtureNames& f) { return f.beta_worktree; }, no_value},
    {"create_checkpoint", "create_checkpoint",
     [](const FixtureNames& f) {
         return json{{"path", f.beta_worktree.string()}, {"modifiedFiles", json::array()}, {"message", "Trial turn"}};
     },
     [](const FixtureNames& f) { return f.beta_worktree; }, no_value},
    {"restore_checkpoint", "restore_checkpoint",
     [](const FixtureNames& f) {
         return json{{"path", f.alpha_worktree.string()}, {"checkpointId", f.first_checkpoint}};
     },
     [](const FixtureNames& f) { return f.alpha_worktree; }, no_value},
    {"discard_file", "discard_file",
     [](const FixtureNames& f) {
         return json{{"path", f.alpha_worktree.string()},
                     {"checkpointId", f.second_checkpoint},
                     {"filePath", f.discarded_file}};
     },
     [](const FixtureNames& f) { return f.alpha_worktree; }, no_value},
    {"preferences", "update_preferences",
     [](const FixtureNames&) { return json{{"patch", {{"app", {{"theme", "dark"}}}}}}; }, no_folder,
     [](const RunningApp& app, const FixtureNames&) {
         return call_ok(app, "get_preferences", json::object()).at("app").at("theme");
     }},
    {"workspace_state", "set_project_storage",
     [](const FixtureNames& f) {
         return json{{"folder", f.folder.string()}, {"key", STORAGE_KEY}, {"value", stored_value()}};
     },
     no_folder,
     [](const RunningApp& app, const FixtureNames& f) {
         return call_ok(app, "get_project_storage", {{"folder", f.folder.string()}, {"key", STORAGE_KEY}});
     }},
    {"two_windows_chats", "open_conversation", [](const FixtureNames&) { return json{{"title", "the trial's chat"}}; },
     no_folder, chats_that_come_back, two_windows_with_chats},
    {"save_writing", "save_session", alpha_save_args, user_folder, no_value, nullptr, Cut::at_folder_write,
     save_staging},
    {"pull_writing", "pull_main_into_session", beta_pull_args, beta_folder, no_value, nullptr, Cut::at_folder_write,
     pull_staging, true},
    {"save_time_limit", "save_session", alpha_save_args, user_folder, no_value, nullptr, Cut::git_time_limit},
    {"pull_time_limit", "pull_main_into_session", beta_pull_args, beta_folder, no_value, nullptr, Cut::git_time_limit,
     nullptr, true},
};

std::map<std::string, std::string> branch_trees(const fs::path& gitdir) {
    std::map<std::string, std::string> trees;
    std::istringstream lines(git_in(gitdir, {"for-each-ref", "--format=%(refname) %(tree)", "refs/heads"}));
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.find(' ');
        if (space != std::string::npos) trees[line.substr(0, space)] = line.substr(space + 1);
    }
    return trees;
}

template <class Map>
std::string at_or_absent(const Map& map, const std::string& key) {
    const auto found = map.find(key);
    return found == map.end() ? std::string("absent") : found->second;
}

// Every key of `now` is what `before` or `after` holds for it (absent counts as a state).
template <class Map>
std::vector<std::string> neither_old_nor_new(const Map& before, const Map& after, const Map& now) {
    std::set<std::string> keys;
    for (const auto* map : {&before, &after, &now})
        for (const auto& [key, value] : *map) keys.insert(key);
    std::vector<std::string> wrong;
    for (const auto& key : keys) {
        const std::string seen = at_or_absent(now, key);
        if (seen != at_or_absent(before, key) && seen != at_or_absent(after, key)) wrong.push_back(key);
    }
    return wrong;
}

std::string listed(const std::vector<std::string>& paths) {
    std::string text;
    for (std::size_t i = 0; i < paths.size() && i < 8; ++i) text += (i ? ", " : "") + paths[i];
    if (paths.size() > 8) text += " and " + std::to_string(paths.size() - 8) + " more";
    return text;
}

// Every state file of the app (its JSON files; the user's folder and the worktrees hold user files).
std::vector<std::string> unreadable_state_files(const Fixture& fixture) {
    const FixtureNames& names = fixture.names();
    std::vector<std::string> wrong;
    const fs::path worktrees = names.alpha_worktree.parent_path();
    for (auto it = fs::recursive_directory_iterator(fixture.home().root()); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path& path = it->path();
        if (it->is_directory() && (path == names.folder || path == worktrees || path.filename() == "objects")) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() || path.extension() != ".json") continue;
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (auto read = ::json::parse(text); !read)
            wrong.push_back(path.lexically_relative(fixture.home().root()).string() + " (" + read.error().text() + ")");
    }
    return wrong;
}

std::string fsck_problem(const fs::path& gitdir) {
    process::Options options{.argv = {"git", "--git-dir", gitdir.string(), "fsck", "--full", "--no-progress"},
                             .env_set = {{"GIT_CONFIG_NOSYSTEM", "1"}}};
    auto run = process::run(options, std::chrono::seconds(300));
    if (!run) return "git fsck did not run: " + run.error();
    std::string reported;
    std::istringstream lines(run->out + run->err);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("dangling ", 0) != 0 && line.rfind("notice: ", 0) != 0) reported += line + "; ";
    if (!run->status.success() || !reported.empty()) return "git fsck --full: " + run->status.text() + ": " + reported;
    return {};
}

// The problems of the folder and the value against the two pictures.
void compare(const Picture& before, const Picture& after, const Picture& now, const std::string& when,
             std::vector<std::string>& problems) {
    if (auto wrong = neither_old_nor_new(before.files, after.files, now.files); !wrong.empty()) {
        // The first one's entry as it stands, as it was and as it should be: kind, mode and size.
        const auto shown = [&](const testing_support::TreeSnapshot& files) {
            const std::string entry = at_or_absent(files, wrong.front());
            return entry.substr(0, entry.find(' ', entry.find(' ') + 1)) + " (" + std::to_string(entry.size()) + " bytes)";
        };
        problems.push_back(when + ", files neither as before nor as after the operation: " + listed(wrong) + "; " +
                           wrong.front() + " is " + shown(now.files) + ", was " + shown(before.files) +
                           ", should become " + shown(after.files));
    }
    if (now.value != before.value && now.value != after.value)
        problems.push_back(when + ", the value reads " + now.value.substr(0, 200));
}

// The programs whose parent is this process, but for `known`.
std::vector<pid_t> adopted_children(pid_t known) {
    std::vector<pid_t> found;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || pid == known) continue;
        // A process that ends meanwhile fails the read (ESRCH): read with stdio, which says so.
        std::string text(512, '\0');
        FILE* stat = std::fopen(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), "r");
        if (!stat) continue;
        text.resize(std::fread(text.data(), 1, text.size(), stat));
        std::fclose(stat);
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == self) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

// Each process's parent, for every process that could be read.
std::map<pid_t, pid_t> parents_of_all() {
    std::map<pid_t, pid_t> parents;
    DIR* proc = ::opendir("/proc");
    if (!proc) return parents;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::string text(512, '\0');
        FILE* stat = std::fopen(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), "r");
        if (!stat) continue;
        text.resize(std::fread(text.data(), 1, text.size(), stat));
        std::fclose(stat);
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        parents[pid] = parent;
    }
    ::closedir(proc);
    return parents;
}

// `root` and every process below it.
std::set<pid_t> process_tree(pid_t root) {
    const std::map<pid_t, pid_t> parents = parents_of_all();
    std::set<pid_t> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : parents)
            if (tree.count(parent) && tree.insert(pid).second) grew = true;
    }
    return tree;
}

// What a power cut does to the app: it and every process it started stop at once (each stopped
// first, so none can start another meanwhile), then all of them are killed.
void kill_app_and_children(pid_t app) {
    std::set<pid_t> stopped;
    for (int round = 0; round < 50; ++round) {
        bool grew = false;
        for (const pid_t pid : process_tree(app))
            if (stopped.insert(pid).second) {
                ::kill(pid, SIGSTOP);
                grew = true;
            }
        if (!grew) break;
        std::this_thread::sleep_for(2ms);
    }
    for (const pid_t pid : stopped) ::kill(pid, SIGKILL);
}

// The files below one of `roots` that the app or a process it started holds open for writing (an
// unnamed file shows as "<folder>/#<n> (deleted)").
std::vector<std::string> files_open_for_writing_below(pid_t app, const std::vector<fs::path>& roots) {
    std::vector<std::string> open;
    for (const pid_t pid : process_tree(app)) {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        DIR* dir = ::opendir(fds.c_str());
        if (!dir) continue;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            char target[4096];
            const ssize_t n = ::readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target);
            if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
            const std::string path(target, static_cast<std::size_t>(n));
            bool below = false;
            for (const fs::path& root : roots) below = below || path.starts_with(root.string() + "/");
            if (!below) continue;
            std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry->d_name);
            for (std::string line; std::getline(info, line);)
                if (line.starts_with("flags:") && (std::stoul(line.substr(6), nullptr, 8) & O_ACCMODE) != O_RDONLY)
                    open.push_back(path);
        }
        ::closedir(dir);
    }
    return open;
}

// The app's managed git (a stamp in the machine's tools, which the app prefers to the system's): a
// wrapper around /usr/bin/git that counts the calls and makes call `slow_call` slow, running git in
// the background and waiting `slow_wait` before it waits for git, as a slow disk would hold it.
fs::path slow_git_stamp(const Fixture& fixture) { return fixture.home().app_data() / "machine" / "tools" / "git.json"; }

void install_slow_git(const Fixture& fixture, int slow_call, std::chrono::milliseconds slow_wait) {
    const fs::path folder = fixture.home().app_data() / "machine" / "tools" / "git";
    fs::create_directories(folder);
    const fs::path program = folder / "git";
    const fs::path count = folder / "calls";
    {
        std::ofstream script(program, std::ios::trunc);
        script << "#!/bin/sh\n"
               << "n=$(( $(cat '" << count.string() << "' 2>/dev/null || echo 0) + 1 ))\n"
               << "echo $n > '" << count.string() << "'\n"
               << "if [ \"$n\" = " << slow_call << " ]; then\n"
               << "  /usr/bin/git \"$@\" &\n"
               << "  sleep " << slow_wait.count() / 1000 << "." << std::setw(3) << std::setfill('0')
               << slow_wait.count() % 1000 << "\n"
               << "  wait $!\n"
               << "  exit $?\n"
               << "fi\n"
               << "exec /usr/bin/git \"$@\"\n";
    }
    fs::permissions(program, fs::perms::owner_all);
    std::ofstream(slow_git_stamp(fixture), std::ios::trunc)
        << json{{"version", "2.39.5"}, {"program", program.string()}, {"args", json::array()}, {"env", json::array()}}
               .dump();
}

// Waits for what the killed app left running (a git child finishing its write, or failing on its
// closed pipe); one still running after a minute is killed. Answers how many there were.
int wait_for_orphans(pid_t app) {
    int count = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        const auto left = adopted_children(app);
        if (left.empty()) return count;
        for (const pid_t pid : left) {
            int raw = 0;
            if (::waitpid(pid, &raw, WNOHANG) == pid) ++count;
            else if (std::chrono::steady_clock::now() > deadline) ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace

const std::vector<Operation>& operations() { return OPERATIONS; }

void adopt_orphans() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("cannot become the subreaper");
}

Picture picture(const Operation& op, const Fixture& fixture, const RunningApp& app) {
    Picture shot;
    const fs::path folder = op.folder(fixture.names());
    if (!folder.empty()) shot.files = testing_support::tree_snapshot(folder);
    shot.trees = branch_trees(fixture.names().gitdir);
    shot.value = op.value(app, fixture.names()).dump();
    return shot;
}

Reference measure(const Operation& op, const Fixture& fixture, int runs) {
    Reference reference;
    std::vector<std::chrono::microseconds> lengths;
    for (int run = 0; run < runs; ++run) {
        fixture.reset();
        RunningApp app = fixture.start();
        if (op.prepare) op.prepare(app, fixture.names());
        const Picture before = picture(op, fixture, app);
        const auto start = std::chrono::steady_clock::now();
        call_ok(app, op.command, op.args(fixture.names()));
        lengths.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
        const Picture after = picture(op, fixture, app);
        (void)app.process->terminate();
        if (run == 0) {
            reference.before = before;
            reference.after = after;
            if (before.files == after.files && before.trees == after.trees && before.value == after.value)
                throw std::runtime_error(std::string(op.name) + " changed nothing");
            continue;
        }
        if (before.files != reference.before.files || after.files != reference.after.files ||
            before.trees != reference.before.trees || after.trees != reference.after.trees ||
            after.value != reference.after.value)
            throw std::runtime_error(std::string(op.name) + " does not end in the same state from run to run");
    }
    std::sort(lengths.begin(), lengths.end());
    reference.length = lengths[lengths.size() / 2];
    return reference;
}

// A state file (".json" under HOME, outside the user's folder and the sessions) that `pid` holds
// open for writing, or empty. The app writes state files whole beside them and renames them into
// place: it never holds one of them open for writing under its own name.
std::string state_file_open_for_writing(pid_t pid, const Fixture& fixture) {
    const std::string home = fixture.home().root().string() + "/";
    const std::string folder = fixture.names().folder.string() + "/";
    const std::string worktrees = fixture.names().alpha_worktree.parent_path().string() + "/";
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (!dir) return {};
    std::string found;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[4096];
        const ssize_t n = ::readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
        const std::string path(target, static_cast<std::size_t>(n));
        if (!path.starts_with(home) || !path.ends_with(".json") || path.starts_with(folder) ||
            path.starts_with(worktrees))
            continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry->d_name);
        for (std::string line; std::getline(info, line);)
            if (line.starts_with("flags:") && (std::stoul(line.substr(6), nullptr, 8) & O_ACCMODE) != O_RDONLY)
                found = path.substr(home.size());
        if (!found.empty()) break;
    }
    ::closedir(dir);
    return found;
}

TrialOutcome run_trial(const Operation& op, const Fixture& fixture, const Reference& reference,
                       const TrialPlan& plan) {
    TrialOutcome outcome;
    outcome.delay = plan.delay;
    auto& problems = outcome.problems;
    fixture.reset();
    {
        std::map<std::string, std::string> env;
        if (plan.git_limit) {
            env["TOLVANE_GIT_TIME_LIMIT_MS"] = std::to_string(plan.git_limit->count());
            install_slow_git(fixture, plan.slow_call, plan.slow_wait);
        }
        RunningApp app = fixture.start(env);
        if (op.prepare) op.prepare(app, fixture.names());
        const Picture before = picture(op, fixture, app);
        if (before.files != reference.before.files || before.trees != reference.before.trees ||
            before.value != reference.before.value)
            problems.push_back("the fixture did not start as in the measured runs");
        auto client = app.process->client(app.window);
        const pid_t pid = app.process->pid();
        const auto until = std::chrono::steady_clock::now() + plan.delay;
        if (plan.git_limit) {
            // The app's own limit ends what it ends; the answer, whatever it is, comes first. The
            // slow call counts from the operation's first git call.
            std::ofstream(fixture.home().app_data() / "machine" / "tools" / "git" / "calls", std::ios::trunc) << "0\n";
            if (auto answer = client.call(op.command, op.args(fixture.names()), 120s)) {
                outcome.answered_first = true;
                outcome.answer = answer->value.dump();
            }
        } else if (plan.at_folder_write) {
            // The call is sent, its answer left unread; the kill comes at the first file seen open
            // for writing that is bound for the folder.
            std::vector<fs::path> watched{op.folder(fixture.names())};
            if (op.staging)
                for (fs::path& folder : op.staging(fixture.names())) watched.push_back(std::move(folder));
            (void)client.call(op.command, op.args(fixture.names()), 0ms);
            std::set<std::string> seen;
            while (seen.size() < plan.writes_before_kill && std::chrono::steady_clock::now() < until)
                for (std::string& path : files_open_for_writing_below(pid, watched))
                    if (seen.insert(path).second) outcome.caught_writing = std::move(path);
            if (seen.size() < plan.writes_before_kill) outcome.caught_writing.clear();
        } else if (plan.at_state_write) {
            // The call is sent, its answer left unread; the kill comes at the first write seen.
            (void)client.call(op.command, op.args(fixture.names()), 0ms);
            while (outcome.caught_writing.empty() && std::chrono::steady_clock::now() < until)
                outcome.caught_writing = state_file_open_for_writing(pid, fixture);
        } else if (auto answer = client.call(op.command, op.args(fixture.names()),
                                             std::chrono::duration_cast<std::chrono::milliseconds>(plan.delay))) {
            outcome.answered_first = true;
            if (!answer->ok) problems.push_back(std::string("the operation failed: ") + answer->value.dump());
        }
        if (plan.at_folder_write || plan.git_limit) {
            kill_app_and_children(pid);
        } else {
            ::kill(pid, SIGKILL);
        }
        (void)app.process->wait_for_exit(10s);
        outcome.left_behind = wait_for_orphans(pid);
        // The restart runs the system's git as the app normally would.
        std::error_code ec;
        if (plan.git_limit) fs::remove(slow_git_stamp(fixture), ec);
    }
    RunningApp again = fixture.start();
    const Picture now = picture(op, fixture, again);
    compare(reference.before, reference.after, now, "after the restart", problems);
    // Only `main` must hold one of the two trees: a session branch may also stop at a commit of
    // the session's own present state (the Pull commits unsaved edits before it merges).
    const std::string main = "refs/heads/main";
    if (at_or_absent(now.trees, main) != at_or_absent(reference.before.trees, main) &&
        at_or_absent(now.trees, main) != at_or_absent(reference.after.trees, main))
        problems.push_back("main names a tree neither as before nor as after: " + at_or_absent(now.trees, main));
    if (auto fsck = fsck_problem(fixture.names().gitdir); !fsck.empty()) problems.push_back(fsck);
    if (auto wrong = unreadable_state_files(fixture); !wrong.empty())
        problems.push_back("state files the strict reader refuses: " + listed(wrong));
    try {
        call_ok(again, op.command, op.args(fixture.names()));
        const Picture next = picture(op, fixture, again);
        compare(reference.before, reference.after, next, "after the next " + std::string(op.name), problems);
        if (op.branches_converge)
            for (const auto& [ref, tree] : reference.after.trees)
                if (ref != main && at_or_absent(next.trees, ref) != tree)
                    problems.push_back("after the next " + std::string(op.name) + ", " + ref +
                                       " names a tree other than after the operation: " +
                                       at_or_absent(next.trees, ref));
    } catch (const std::exception& e) {
        problems.push_back(std::string("the next ") + op.name + " failed: " + e.what());
    }
    (void)again.process->terminate();
    return outcome;
}

}  // namespace crash_trials
