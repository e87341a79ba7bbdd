#include "crash/trial.h"

#include <nlohmann/json.hpp>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "json/json.h"
#include "process/process.h"
#include "support/files.h"
#include "support/process_tree.h"
#include "support/slow_git.h"

namespace crash_trials {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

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

std::string listed(const std::vector<std::string>& paths, std::size_t named = 8) {
    std::string text;
    for (std::size_t i = 0; i < paths.size() && i < named; ++i) text += (i ? ", " : "") + paths[i];
    if (paths.size() > named) text += " and " + std::to_string(paths.size() - named) + " more";
    return text;
}

// Every state file of the app (its JSON files; the user's folder and the worktrees hold user files).
std::vector<std::string> unreadable_state_files(const Fixture& fixture) {
    const FixtureNames& names = fixture.names();
    std::vector<std::string> wrong;
    const fs::path& worktrees = names.worktrees;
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

// How tree `now` differs from tree `before` (git's raw lines, modes and ids, a few shown; the
// tree after the operation is no object of a trial's repository).
std::string trees_compared(const fs::path& gitdir, const std::string& before, const std::string& now) {
    try {
        std::istringstream lines(git_in(gitdir, {"diff-tree", "-r", "--raw", "--abbrev=8", before, now}));
        std::vector<std::string> shown;
        for (std::string line; std::getline(lines, line);) shown.push_back(line);
        return "; against the tree before: " + std::to_string(shown.size()) + " paths differ (" + listed(shown, 3) + ")";
    } catch (const std::exception& e) {
        return std::string("; ") + e.what();
    }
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

// The files of `paths` (relative to `root`) seen put in place in their folders: a rename onto the
// name, or a write of it closed. Folders that do not stand yet are not watched.
class PlacedFiles {
public:
    PlacedFiles(const fs::path& root, const std::vector<std::string>& paths)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), wanted_(paths.begin(), paths.end()) {
        if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
        std::set<std::string> folders;
        for (const std::string& path : paths) {
            const std::size_t slash = path.rfind('/');
            folders.insert(slash == std::string::npos ? std::string() : path.substr(0, slash));
        }
        for (const std::string& folder : folders) {
            const int watch = ::inotify_add_watch(fd_, (root / folder).c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
            if (watch >= 0) folders_[watch] = folder.empty() ? folder : folder + "/";
        }
    }
    ~PlacedFiles() { ::close(fd_); }
    PlacedFiles(const PlacedFiles&) = delete;
    PlacedFiles& operator=(const PlacedFiles&) = delete;

    // The paths put in place since the last call, waiting up to `wait` for the first.
    std::vector<std::string> next(std::chrono::milliseconds wait) {
        std::vector<std::string> placed;
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return placed;
        alignas(inotify_event) char buffer[16384];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                const auto folder = folders_.find(event->wd);
                if (folder == folders_.end() || event->len == 0) continue;
                const std::string path = folder->second + event->name;
                if (wanted_.count(path)) placed.push_back(path);
            }
        return placed;
    }

private:
    int fd_;
    std::set<std::string> wanted_;
    std::map<int, std::string> folders_;  // watch -> its folder, relative, with a final "/"
};

// The subcommand and its first arguments of a git command line, without git's own options.
std::string git_subcommand(const std::string& line) {
    std::istringstream words(line);
    std::string word, shown;
    bool skip_value = false;
    int kept = 0;
    while (words >> word && kept < 4) {
        if (skip_value) {
            skip_value = false;
            continue;
        }
        if (shown.empty() && (word == "-C" || word == "-c" || word == "--git-dir" || word == "--work-tree")) {
            skip_value = true;
            continue;
        }
        if (shown.empty() && word.starts_with("-")) continue;
        shown += (shown.empty() ? "" : " ") + word.substr(0, 40);
        ++kept;
    }
    return shown;
}

// The app's managed git (a stamp in the machine's tools, which the app prefers to the system's): a
// wrapper around /usr/bin/git that counts the calls (and logs them) and makes call `slow_call` and
// every later one slow, as a disk that turned slow would: each such git runs in the background
// (its standard input kept) and, for `slow_wait`, is let run only a tenth of the time (stopped
// 45 ms, run 5 ms), then runs at full speed until it ends.
fs::path slow_git_stamp(const Fixture& fixture) { return fixture.home().app_data() / "machine" / "tools" / "git.json"; }

void install_slow_git(const Fixture& fixture, int slow_call, std::chrono::milliseconds slow_wait) {
    const fs::path program =
        testing_support::write_slow_git(fixture.home().app_data() / "machine" / "tools" / "git", slow_call, slow_wait);
    std::ofstream(slow_git_stamp(fixture), std::ios::trunc)
        << json{{"version", "2.39.5"}, {"program", program.string()}, {"args", json::array()}, {"env", json::array()}}
               .dump();
}

// Waits for what the killed app left running (a git child finishing its write, or failing on its
// closed pipe); one still running after a minute is killed. Answers how many there were.
int wait_for_orphans(pid_t app) { return testing_support::wait_for_orphans({app}); }

constexpr const char* SESSION_KEY = "session:";

// Whether the path holds a name the app gives what it stages: a copy beside its entry
// (".tolvane-" and 16 hexadecimal digits) or a journal of such names (a name holding ".tolvane-").
bool holds_staged_name(const std::string& path) { return path.find(".tolvane-") != std::string::npos; }

// The entries but those under a staged name: the app may take those away at its own pace, up to
// the end of the next operation.
testing_support::TreeSnapshot without_staged(const testing_support::TreeSnapshot& files) {
    testing_support::TreeSnapshot kept;
    for (const auto& [path, entry] : files)
        if (!holds_staged_name(path)) kept.emplace(path, entry);
    return kept;
}

Picture without_staged(Picture shot) {
    shot.files = without_staged(shot.files);
    return shot;
}

// What the app staged and left where it counts as the user's or the session's: a staged name
// below the user's folder or a session worktree, or in the tree of a branch (with the folders
// where the app stages its copies). Each place with what it holds, a few names shown.
std::vector<std::string> staged_names_left(const Fixture& fixture) {
    const FixtureNames& names = fixture.names();
    std::map<std::string, std::vector<std::string>> found;
    const auto walk = [&](const fs::path& root, const std::string& place) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const std::string path = it->path().lexically_relative(root).string();
            if (holds_staged_name(path)) found[place].push_back(path);
        }
    };
    walk(names.folder, "the folder");
    std::error_code ec;
    for (const auto& worktree : fs::directory_iterator(names.worktrees, ec))
        walk(worktree.path(), "session " + worktree.path().filename().string());
    for (const auto& [ref, tree] : branch_trees(names.gitdir)) {
        std::istringstream paths(git_in(names.gitdir, {"ls-tree", "-r", "--name-only", ref}));
        for (std::string path; std::getline(paths, path);)
            if (holds_staged_name(path) || ("/" + path + "/").find("-staging/") != std::string::npos)
                found[ref].push_back(path);
    }
    std::vector<std::string> places;
    for (const auto& [place, paths] : found) {
        std::string shown;
        for (std::size_t i = 0; i < paths.size() && i < 3; ++i) shown += (i ? ", " : "") + paths[i];
        places.push_back(place + " holds " + std::to_string(paths.size()) + " (" + shown +
                         (paths.size() > 3 ? ", …)" : ")"));
    }
    return places;
}

// The journals of the app's write stages (a repository folder's "*.journal" files, the project
// gitdir's and each session worktree's own folder's), their records counted by kind, and the
// staged names in the folder the operation writes: what a restart's sweep is left to judge.
void note_left_for_the_sweep(const Fixture& fixture, const fs::path& folder, const std::string& when,
                             std::vector<std::string>& notes) {
    const FixtureNames& names = fixture.names();
    std::vector<fs::path> owns{names.gitdir};
    std::error_code ec;
    for (const auto& own : fs::directory_iterator(names.gitdir / "worktrees", ec)) owns.push_back(own.path());
    for (const fs::path& own : owns) {
        std::error_code listing;
        for (const auto& entry : fs::directory_iterator(own, listing)) {
            if (entry.path().extension() != ".journal") continue;
            // Its records counted by kind: the lines themselves run to hundreds for a Save.
            std::map<std::string, int> kinds;
            std::istringstream lines(testing_support::read_file(entry.path()));
            for (std::string line; std::getline(lines, line);) ++kinds[line.substr(0, line.find('\t'))];
            std::string counted;
            for (const auto& [kind, count] : kinds)
                counted += (counted.empty() ? "" : ", ") + std::to_string(count) + " " + kind;
            notes.push_back(when + ", " + entry.path().lexically_relative(names.gitdir.parent_path()).string() +
                            " lists " + counted);
        }
    }
    if (folder.empty()) return;
    std::vector<std::string> staged;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string path = it->path().lexically_relative(folder).string();
        if (!holds_staged_name(path)) continue;
        struct stat st {};
        std::string shown = path;
        if (::lstat(it->path().c_str(), &st) == 0)
            shown += " (" + std::to_string(st.st_size) + " bytes, inode " + std::to_string(st.st_ino) + ", mtime " +
                     std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ")";
        staged.push_back(shown);
    }
    notes.push_back(when + ", staged names in the folder: " +
                    (staged.empty() ? std::string("none") : listed(staged, 20)));
}

// Whether a text of the answer (outside its list of conflicts) names the path.
bool names_path(const json& answer, const std::string& path) {
    if (answer.is_string()) return answer.get_ref<const std::string&>().find(path) != std::string::npos;
    if (answer.is_array()) {
        for (const json& item : answer)
            if (names_path(item, path)) return true;
    } else if (answer.is_object()) {
        for (const auto& [key, item] : answer.items())
            if (key != "conflict" && names_path(item, path)) return true;
    }
    return false;
}

// The answer without the window's context (the chats it shows), as far as it goes in a line.
std::string answer_shown(json answer) {
    if (answer.is_object()) answer.erase("context");
    return answer.dump().substr(0, 300);
}

// A user's edit as made, with the contents the file may hold after the next operation.
struct MadeEdit {
    UserEdit edit;
    std::vector<std::string> kept;  // the contents that keep the edit
};

// The content a snapshot's entry holds, when it is a file.
std::optional<std::string> file_content(const testing_support::TreeSnapshot& files, const std::string& path) {
    const auto found = files.find(path);
    if (found == files.end() || !found->second.starts_with("file ")) return std::nullopt;
    const std::size_t space = found->second.find(' ', 5);
    return found->second.substr(space + 1);
}

// Makes the edits in `folder`; a line put first is kept when the file then holds it before the
// operation's old or new content (`before` and `after`: pictures of the same folder).
std::vector<MadeEdit> make_user_edits(const std::vector<UserEdit>& edits, const fs::path& folder,
                                      const testing_support::TreeSnapshot& before,
                                      const testing_support::TreeSnapshot& after) {
    std::vector<MadeEdit> made;
    for (const UserEdit& edit : edits) {
        const fs::path file = folder / edit.path;
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(file, ec))) continue;
        const std::string held = testing_support::read_file(file);
        MadeEdit one{edit, {}};
        switch (edit.how) {
            case UserEdit::How::prepend_line:
                testing_support::write_file(file, edit.bytes + held);
                for (const auto* files : {&before, &after})
                    if (auto content = file_content(*files, edit.path)) one.kept.push_back(edit.bytes + *content);
                break;
            case UserEdit::How::append_line:
                testing_support::append_file(file, edit.bytes);
                one.kept.push_back(held + edit.bytes);
                break;
            case UserEdit::How::replace:
                testing_support::write_file(file, edit.bytes);
                one.kept.push_back(edit.bytes);
                break;
        }
        made.push_back(std::move(one));
    }
    return made;
}

// Every edit is in the folder, or settled at the session's side where the rules allow it and the
// answer names the path.
void check_user_edits(const std::vector<MadeEdit>& made, const fs::path& folder, const json& answer,
                      const std::string& when, std::vector<std::string>& problems) {
    for (const MadeEdit& one : made) {
        const fs::path file = folder / one.edit.path;
        std::error_code ec;
        const bool there = fs::is_regular_file(fs::symlink_status(file, ec));
        const std::string now = there ? testing_support::read_file(file) : std::string();
        if (there && std::find(one.kept.begin(), one.kept.end(), now) != one.kept.end()) continue;
        if (one.edit.session_side_may_win && names_path(answer, one.edit.path)) continue;
        problems.push_back(when + ", the user's edit of " + one.edit.path + " is lost (" +
                           (there ? "it holds " + std::to_string(now.size()) + " other bytes"
                                  : std::string("it is gone")) +
                           ") and " +
                           (one.edit.session_side_may_win ? "the answer does not name it: " + answer_shown(answer)
                                                          : std::string("no settlement may take it")));
    }
}

// The picture without the entries the user's edits changed (in the folder and in the session,
// where the next Save folds them back); those are checked on their own.
Picture without_edited(Picture shot, const std::vector<MadeEdit>& made) {
    for (const MadeEdit& one : made) {
        shot.files.erase(one.edit.path);
        shot.files.erase(SESSION_KEY + one.edit.path);
    }
    return shot;
}

// The Pull cut while it wrote the session, then an agent's turn in the session, then the user's
// new photo and a Save (`Next::turn_then_save`).
void turn_then_save(const Operation& op, const Fixture& fixture, const RunningApp& app, const Reference& reference,
                    std::vector<std::string>& problems) {
    const FixtureNames& names = fixture.names();
    const fs::path worktree = op.folder(names);
    const std::vector<std::string> pulled = testing_support::tree_differences(reference.before.files,
                                                                             reference.after.files);
    const std::string turn_text = "the agent's turn after the restart\n";
    testing_support::write_file(worktree / "turn.txt", turn_text);
    const json made = call_ok(app, "create_checkpoint",
                              {{"path", worktree.string()}, {"modifiedFiles", json::array()}, {"message", "Changes"}});
    std::vector<std::string> taken;
    if (made.contains("checkpoint") && made["checkpoint"].is_object() && made["checkpoint"].contains("files"))
        for (const json& file : made["checkpoint"]["files"])
            if (file.is_string() && std::find(pulled.begin(), pulled.end(), file.get<std::string>()) != pulled.end())
                taken.push_back(file.get<std::string>());
    if (!taken.empty())
        problems.push_back("the turn's checkpoint lists files the cut Pull was writing as the agent's changes: " +
                           listed(taken));

    // The user saves a new version of the first photo the Pull writes, then saves the session.
    const std::vector<MadeEdit> edits = make_user_edits(
        {{names.photos[0], UserEdit::How::replace, photo_bytes(0, 2), false}}, names.folder, {}, {});
    const json saved = call_ok(app, "save_session", {{"sessionId", names.delta_id}});
    check_user_edits(edits, names.folder, saved, "after the Save", problems);
    for (const auto& [file, text] : {std::pair<std::string, std::string>{"notes.txt", "the session's own notes\n"},
                                     std::pair<std::string, std::string>{"turn.txt", turn_text}})
        if (testing_support::read_file(names.folder / file) != text)
            problems.push_back("after the Save, the folder lacks the session's " + file);
}

}  // namespace

void adopt_orphans() { testing_support::become_subreaper(); }

Picture picture(const Operation& op, const Fixture& fixture, const RunningApp& app) {
    Picture shot;
    const fs::path folder = op.folder(fixture.names());
    if (!folder.empty()) shot.files = testing_support::tree_snapshot(folder);
    if (op.session)
        for (auto& [path, entry] : testing_support::tree_snapshot(op.session(fixture.names())))
            shot.files.emplace(SESSION_KEY + path, std::move(entry));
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
    const std::string worktrees = fixture.names().worktrees.string() + "/";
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
            // slow calls count from the operation's first git call.
            const fs::path calls = fixture.home().app_data() / "machine" / "tools" / "git" / "calls";
            std::ofstream(calls, std::ios::trunc) << "0\n";
            std::ofstream(calls.string() + ".log", std::ios::trunc).close();
            if (auto answer = client.call(op.command, op.args(fixture.names()), 120s)) {
                outcome.answered_first = true;
                outcome.answer = answer->value.dump();
            }
            outcome.git_calls = std::atoi(testing_support::read_file(calls).c_str());
            std::istringstream lines(testing_support::read_file(calls.string() + ".log"));
            const std::string number = std::to_string(plan.slow_call) + " ";
            for (std::string line; std::getline(lines, line);)
                if (line.starts_with(number)) outcome.slow_command = git_subcommand(line.substr(number.size()));
        } else if (plan.at_folder_write) {
            // The call is sent, its answer left unread; the kill comes at the first file seen open
            // for writing that is bound for the folder.
            std::vector<fs::path> watched{op.folder(fixture.names())};
            if (op.staging)
                for (fs::path& folder : op.staging(fixture.names())) watched.push_back(std::move(folder));
            (void)client.call(op.command, op.args(fixture.names()), 0ms);
            std::set<std::string> seen;
            while (seen.size() < plan.writes_before_kill && std::chrono::steady_clock::now() < until)
                for (std::string& path : testing_support::files_open_for_writing(pid, watched))
                    if (seen.insert(path).second) outcome.caught_writing = std::move(path);
            if (seen.size() < plan.writes_before_kill) outcome.caught_writing.clear();
        } else if (plan.at_file_in_place) {
            // The call is sent, its answer left unread; the app is stopped at once when the last
            // of the files is seen in place, then everything it started.
            std::vector<std::string> changed;
            for (const std::string& path :
                 testing_support::tree_differences(reference.before.files, reference.after.files))
                if (!path.starts_with(SESSION_KEY)) changed.push_back(path);
            PlacedFiles watch(op.folder(fixture.names()), changed);
            (void)client.call(op.command, op.args(fixture.names()), 0ms);
            std::set<std::string> placed;
            while (placed.size() < plan.writes_before_kill && std::chrono::steady_clock::now() < until)
                for (std::string& path : watch.next(5ms))
                    if (placed.size() < plan.writes_before_kill && placed.insert(path).second) {
                        outcome.caught_writing = std::move(path);
                        if (placed.size() == plan.writes_before_kill) ::kill(pid, SIGSTOP);
                    }
            outcome.placed = placed.size();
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
        if (plan.at_folder_write || plan.at_file_in_place || plan.git_limit) {
            testing_support::stop_and_kill_tree(pid);
        } else {
            ::kill(pid, SIGKILL);
        }
        (void)app.process->wait_for_exit(10s);
        outcome.left_behind = wait_for_orphans(pid);
        note_left_for_the_sweep(fixture, op.folder(fixture.names()), "after the kill", outcome.left_for_the_sweep);
        // The restart runs the system's git as the app normally would.
        std::error_code ec;
        if (plan.git_limit) fs::remove(slow_git_stamp(fixture), ec);
    }
    const auto sweeps_ended = [&] {
        const std::string log = fixture.home().app_log();
        std::size_t count = 0;
        for (auto at = log.find("the start-up sweeps have ended"); at != std::string::npos;
             at = log.find("the start-up sweeps have ended", at + 1))
            ++count;
        return count;
    };
    const std::size_t ended_before = sweeps_ended();
    // The log's lines about staged names and their sweeps, those the restart adds shown under a failure.
    const auto sweep_lines = [&] {
        std::vector<std::string> found;
        std::istringstream log(fixture.home().app_log());
        for (std::string line; std::getline(log, line);)
            if (line.find("interrupted write") != std::string::npos || line.find("Staged names") != std::string::npos ||
                line.find("sweep") != std::string::npos || line.find("put back") != std::string::npos)
                found.push_back(line.substr(0, 600));
        return found;
    };
    const std::size_t lines_before = sweep_lines().size();
    RunningApp again = fixture.start();
    const Picture now = picture(op, fixture, again);
    const bool ended_at_picture = sweeps_ended() > ended_before;
    const std::size_t known = problems.size();
    compare(reference.before, reference.after, without_staged(now), "after the restart", problems);
    if (problems.size() > known) {
        // Looked at again once the start-up sweeps have ended: whether the picture came before them.
        for (int waited = 0; sweeps_ended() <= ended_before && waited < 2400; ++waited)
            std::this_thread::sleep_for(50ms);
        Picture later = now;
        later.files = testing_support::tree_snapshot(op.folder(fixture.names()));
        if (op.session)
            for (auto& [path, entry] : testing_support::tree_snapshot(op.session(fixture.names())))
                later.files.insert_or_assign(SESSION_KEY + path, std::move(entry));
        std::vector<std::string> again_wrong;
        compare(reference.before, reference.after, without_staged(later), "once the start-up sweeps ended",
                again_wrong);
        std::vector<std::string>& notes = outcome.left_for_the_sweep;
        notes.push_back(std::string("the start-up sweeps had ") + (ended_at_picture ? "" : "not ") +
                        "ended by the restart's picture");
        notes.push_back(again_wrong.empty()
                            ? std::string("once the start-up sweeps ended, the folder is as before or after")
                            : again_wrong.front());
        note_left_for_the_sweep(fixture, op.folder(fixture.names()), "then", notes);
        const std::vector<std::string> lines = sweep_lines();
        for (std::size_t i = lines_before; i < lines.size(); ++i) notes.push_back("the restart's log: " + lines[i]);
    }
    // Only `main` must hold one of the two trees: a session branch may also stop at a commit of
    // the session's own present state (the Pull commits unsaved edits before it merges).
    const std::string main = "refs/heads/main";
    if (at_or_absent(now.trees, main) != at_or_absent(reference.before.trees, main) &&
        at_or_absent(now.trees, main) != at_or_absent(reference.after.trees, main))
        problems.push_back("main names a tree neither as before nor as after: " + at_or_absent(now.trees, main) +
                           trees_compared(fixture.names().gitdir, at_or_absent(reference.before.trees, main),
                                          at_or_absent(now.trees, main)));
    if (auto fsck = fsck_problem(fixture.names().gitdir); !fsck.empty()) problems.push_back(fsck);
    if (auto wrong = unreadable_state_files(fixture); !wrong.empty())
        problems.push_back("state files the strict reader refuses: " + listed(wrong));
    const std::string next_one = "the next " + std::string(op.name);
    try {
        if (op.next == Next::turn_then_save) {
            turn_then_save(op, fixture, again, reference, problems);
        } else {
            std::vector<MadeEdit> edits;
            if (op.user_edits)
                edits = make_user_edits(op.user_edits(fixture.names()), fixture.names().folder,
                                        reference.before.files, reference.after.files);
            const json answer = call_ok(again, op.command, op.args(fixture.names()));
            const Picture next = picture(op, fixture, again);
            compare(without_edited(reference.before, edits), without_edited(reference.after, edits),
                    without_edited(without_staged(next), edits), "after " + next_one, problems);
            check_user_edits(edits, fixture.names().folder, answer, "after " + next_one, problems);
            if (op.branches_converge)
                for (const auto& [ref, tree] : reference.after.trees)
                    if (ref != main && at_or_absent(next.trees, ref) != tree)
                        problems.push_back("after " + next_one + ", " + ref +
                                           " names a tree other than after the operation: " +
                                           at_or_absent(next.trees, ref));
        }
    } catch (const std::exception& e) {
        problems.push_back(next_one + " failed: " + e.what());
    }
    try {
        if (auto left = staged_names_left(fixture); !left.empty())
            problems.push_back("after " + next_one + ", what the app staged is left: " + listed(left, left.size()));
    } catch (const std::exception& e) {
        problems.push_back(std::string("the staged names could not be looked for: ") + e.what());
    }
    (void)again.process->terminate();
    return outcome;
}

}  // namespace crash_trials
