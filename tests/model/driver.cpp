#include "model/driver.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "model/app.h"
#include "model/texts.h"
#include "model/world.h"
#include "private_folders/private_folders.h"
#include "support/caseless_mount.h"
#include "support/passthrough_folder.h"
#include "support/temp_home.h"

namespace model_trials {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string FOLDER = "folder";  // the place key of the user's folder (sessions: their ids)
constexpr const char* PULL_MERGE = "Updated from Published Workspace";
constexpr const char* FOLD_BACK = "Saved to Published Workspace";
constexpr const char* SAVE_MERGE = "Merge session: ";
constexpr std::uint64_t SNAPSHOT_LIMIT = 10'485'760;

const char* const SESSION_NAMES[] = {"Alpha", "Beta", "Gamma", "Delta", "Epsilon", "Zeta", "Eta", "Theta"};

std::string listed(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

std::optional<Entry> get(const Tree& tree, const std::string& path) {
    auto found = tree.find(path);
    if (found == tree.end()) return std::nullopt;
    return found->second;
}

std::string shown_git(const std::optional<GitEntry>& entry) {
    if (!entry) return "nothing";
    return entry->mode + " " + entry->blob.substr(0, 10);
}

// The last part of each folder name of a path, and the name.
std::vector<std::string> parts_of(const std::string& path) {
    std::vector<std::string> parts;
    std::istringstream in(path);
    for (std::string part; std::getline(in, part, '/');) parts.push_back(part);
    return parts;
}

// Whether the fixture's ignore rules ("*.log", "build/") leave the path out.
bool ignored_by_rules(const std::string& path) {
    const auto parts = parts_of(path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i + 1 < parts.size() && parts[i] == "build") return true;
        if (parts[i].size() >= 4 && parts[i].ends_with(".log")) return true;
    }
    return false;
}

// A name git's merge gives a file it moves out of a folder's way: "<path>~HEAD", "<path>~<commit>".
bool git_moved_aside(const std::string& path) {
    const std::size_t tilde = path.rfind('~');
    if (tilde == std::string::npos || tilde == 0) return false;
    const std::string side = path.substr(tilde + 1);
    if (side == "HEAD") return true;
    return (side.size() == 40 || side.size() == 64) && side.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool is_junk(const std::string& path) {
    for (const std::string& part : parts_of(path)) {
        const std::string low = folded(part);
        // ".fuse_hidden…": the name exfat-fuse keeps a removed file under while it is still open.
        if (low == ".ds_store" || low == "thumbs.db" || low == "desktop.ini" || part.starts_with("._") ||
            low.starts_with(".fuse_hidden"))
            return true;
    }
    return false;
}

// A path the app stages its copies under: a name beside an entry (".tolvane-…"), or inside one of
// its staging folders.
bool names_a_staged_copy(const std::string& path) {
    return path.find(".tolvane-") != std::string::npos || ("/" + path).find("-staging/") != std::string::npos;
}

// A name git will not record: ".git" in any case and any of its Windows spellings.
bool refused_by_git(const std::string& path) {
    for (const std::string& part : parts_of(path)) {
        const std::string low = folded(part);
        if (low == "git~1") return true;
        if (low.starts_with(".git") && low.find_first_not_of(". ", 4) == std::string::npos) return true;
    }
    return false;
}

// The lines of a conflicted text with the markers taken out: both sides' lines, in order.
std::string both_sides(const std::string& conflicted) {
    std::string out;
    bool in_base = false;
    std::istringstream lines(conflicted);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("<<<<<<< ") || line.starts_with(">>>>>>> ")) continue;
        if (line.starts_with("||||||| ")) {
            in_base = true;
            continue;
        }
        if (line == "=======") {
            in_base = false;
            continue;
        }
        if (!in_base) out += line + "\n";
    }
    return out;
}

// One side of a conflicted text: `first` keeps what stands between "<<<<<<<" and "=======".
std::string one_side(const std::string& conflicted, bool first) {
    std::string out;
    enum { outside, in_first, in_base, in_second } at = outside;
    std::istringstream lines(conflicted);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("<<<<<<< ")) {
            at = in_first;
            continue;
        }
        if (line.starts_with("||||||| ") && at == in_first) {
            at = in_base;
            continue;
        }
        if (line == "=======" && (at == in_first || at == in_base)) {
            at = in_second;
            continue;
        }
        if (line.starts_with(">>>>>>> ") && at == in_second) {
            at = outside;
            continue;
        }
        if (at == outside || (at == in_first && first) || (at == in_second && !first)) out += line + "\n";
    }
    return out;
}

struct Checkpointed {
    std::string commit;
    std::string file;
};

// The paths a merge commit changed against its first parent (content or mode), added included.
std::set<std::string> merge_delta(Repository& repo, const std::string& merge) {
    const Commit& m = repo.commit(merge);
    const GitTree& from = repo.tree_of_commit(m.parents[0]);
    const GitTree& to = repo.tree_of_commit(merge);
    std::set<std::string> delta;
    for (const auto& [p, e] : from)
        if (!to.count(p) || to.at(p).blob != e.blob || to.at(p).mode != e.mode) delta.insert(p);
    for (const auto& [p, e] : to)
        if (!from.count(p)) delta.insert(p);
    return delta;
}

}  // namespace

std::string Outcome::signature() const {
    if (problems.empty()) return {};
    const std::string& first = problems.front();
    const std::size_t end = first.find(']');
    return end == std::string::npos ? first : first.substr(0, end + 1);
}

namespace {

// What one step of the app had and did, for its checks.
struct Step {
    const Op* op = nullptr;
    // The commit the agent's own git made onto `main` during the step, from a worktree it had put
    // on `main`: the agent moved the folder's branch, not the operation.
    std::optional<std::string> agent_onto_main;
    // The session the agent's own git committed in during the step, if any.
    std::string agent_git_in;
    Request request;
    Reply reply;
    std::string session;  // the id of the session it works on, if any
    std::string name;     // that session's name
    std::string target;   // restore: the checkpoint; discard: the checkpoint
    std::string discarded;  // discard: the file
    std::map<std::string, std::string> resolutions;  // resolve: path -> text
    std::map<std::string, Tree> before, after;
    std::set<std::string> gone;  // sessions whose worktree is no longer there
    std::map<std::string, std::optional<std::string>> head_before, head_after;
    std::optional<std::string> main_before, main_after;
    // The merge of an earlier Save stopped once its write into the folder was whole, which the
    // step's first commit onto `main` puts there before anything else (`refs/tolvane/written`).
    std::optional<std::string> written_before;
    // How many moves `main`'s reflog held when the step began.
    std::size_t main_moves_before = 0;
    std::vector<std::string> fresh;  // commits the step made
    std::map<std::string, std::map<std::string, std::optional<Entry>>> during;  // place -> path -> entry
    std::set<std::string> grown;  // place + "\n" + path of a file that grew during the step
    // A file of the folder the write held out of its place when the user renamed its folder: where
    // it stood, where the rename would have taken it, and what it held.
    struct HeldAside {
        std::string at, moved_to;
        Entry entry;
    };
    std::vector<HeldAside> held_aside;
    bool restarted = false;
    bool during_made = false;  // the edit drawn during the operation was made
    // Sessions whose agent's git had put HEAD on another branch and whose HEAD the step's check put
    // back on the session's own (Save, Pull): the branch's tip as the step found it, where HEAD now
    // stands, its files written where the worktree held the other branch's.
    std::map<std::string, std::string> healed;
    // The answer read.
    bool ok = false;
    bool conflicted = false;
    std::set<std::string> kept_session_side;
    std::optional<KnownText> known;
    std::string failure;
};

class Trial {
public:
    explicit Trial(const Settings& settings) : settings_(settings) {}

    Outcome run(const std::vector<Op>& ops) {
        Outcome outcome;
        if (!ops.empty() && ops.front().kind == OpKind::large_fixture) large_fixture_ = std::max(1, ops.front().pick);
        try {
            set_up();
        } catch (const std::exception& e) {
            outcome.failed_step = -1;
            outcome.failed_op = "(the set-up)";
            outcome.problems.push_back(std::string("[set-up] ") + e.what());
            if (app_) app_->stop();
            keep_logs(outcome);
            clear_folder();
            return outcome;
        }
        for (std::size_t i = 0; i < ops.size(); ++i) {
            const Op& op = ops[i];
            ++outcome.steps;
            std::vector<std::string> problems;
            bool applied = false;
            const auto step_started = std::chrono::steady_clock::now();
            Op ran = op;
            step_index_ = static_cast<int>(i);
            try {
                if (op.kind == OpKind::edit) {
                    applied = make(op.edit);
                    count(outcome, std::string("edit: ") + edit_kind_name(op.edit.kind), applied);
                } else if (op.kind == OpKind::large_fixture) {
                    // Made by the set-up, as the sequence's first step only.
                    applied = i == 0;
                    count(outcome, "a larger fixture", applied);
                } else if (op.kind == OpKind::two_windows) {
                    applied = reopen_in_two_windows(outcome, problems);
                } else {
                    applied = app_step(ran, outcome, problems);
                }
            } catch (const std::exception& e) {
                problems.push_back(std::string("[driver] the step could not run: ") + e.what());
            }
            if (applied) ++outcome.applied;
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                   step_started);
            outcome.ran.push_back(ran);
            note(std::to_string(i) + ": " + to_text(ran) + (applied ? "" : "   (did not apply)") + "   [" +
                 std::to_string(took.count()) + " ms" +
                 (op.kind == OpKind::edit ? std::string() : ", the app " + std::to_string(last_took_.count()) + " ms") +
                 "]" + (op.kind == OpKind::edit || !applied ? std::string() : "\n      => " + last_answer_));
            if (!problems.empty()) {
                outcome.failed_step = static_cast<int>(i);
                outcome.failed_op = to_text(ran);
                outcome.problems = problems;
                for (const auto& p : problems) note("  PROBLEM " + p);
                break;
            }
        }
        if (app_) app_->stop();
        keep_logs(outcome);
        clear_folder();
        return outcome;
    }

    // A folder on a mount the batch shares (an exFAT image of fixed size) goes once its sequence is
    // over and kept, or a batch's later sequences find the disk full; the default kind's folder
    // goes with the home it lies in.
    void clear_folder() {
        if (settings_.kind == FolderKind::plain || folder_.empty()) return;
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

private:
    // ---- the world ------------------------------------------------------------------------------

    void set_up() {
        home_ = std::make_unique<testing_support::TempHome>();
        testing_support::record_current_account(*home_, "model");
        const fs::path global = home_->root() / "gitconfig";
        std::ofstream(global).close();
        ::setenv("GIT_CONFIG_GLOBAL", global.c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        static int count = 0;
        folder_ = settings_.kind == FolderKind::plain
                      ? home_->root() / "folder"
                      : settings_.folders / ("folder-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
        std::error_code ec;
        fs::remove_all(folder_, ec);
        fs::create_directories(folder_);
        for (const auto& [path, bytes] : fixture_files()) {
            Edit by_user;
            by_user.kind = EditKind::write;
            const fs::path file = folder_ / path;
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << bytes;
            if (path == FIXTURE_SCRIPT) fs::permissions(file, fs::perms::owner_exec, fs::perm_options::add);
        }
        for (const auto& [path, entry] : observe(folder_)) remember_version(path, entry);
        if (large_fixture_ > 0) {
            // A few thousand small files more, in a folder of their own, before the first session.
            Edit many;
            many.kind = EditKind::many_files;
            many.path = "gen";
            many.line = large_fixture_;
            const Made made = make_edit(folder_, many);
            for (const auto& [path, entry] : made.entries)
                if (entry) remember_version(path, *entry);
        }
        log_ = home_->root() / "app.log";
        app_ = settings_.mode == Mode::in_process ? in_process_app(log_)
                                                 : program_app(*home_, settings_.program, log_);
        record_.folder = folder_;
        app_->start(record_, false);
        // The first session, as a window's first session is made.
        Request create;
        create.command = "create_session";
        create.args = {{"name", next_name()}};
        Reply made = app_->call(create, Timed{}, [](const HookCall&) { return true; });
        if (!made.answered || !made.ok)
            throw std::runtime_error("the first session was not made: " + made.value.dump() + made.crash);
        record_.sessions = made.sessions;
        learn_gitdir();
        repo_->new_commits();
        for (const auto& [key, tree] : observe_all()) observed_[key] = tree;
    }

    std::string next_name() {
        const std::string name = SESSION_NAMES[names_used_ % std::size(SESSION_NAMES)];
        ++names_used_;
        return names_used_ > static_cast<int>(std::size(SESSION_NAMES)) ? name + " " + std::to_string(names_used_)
                                                                       : name;
    }

    void learn_gitdir() {
        if (repo_ || record_.sessions.empty()) return;
        // A worktree's ".git" file names its folder in the private repository: <gitdir>/worktrees/<id>.
        std::ifstream in(fs::path(record_.sessions.front().worktree) / ".git");
        std::string line;
        std::getline(in, line);
        if (!line.starts_with("gitdir: ")) throw std::runtime_error("the session's .git file reads: " + line);
        repo_.emplace(fs::path(line.substr(8)).parent_path().parent_path());
    }

    // Whether the ignore rules of the place whose files are `tree` leave the path out: the fixture's
    // rules ("*.log", "build/") that its ".gitignore" still holds as lines of their own (an actor may
    // have added lines, or written the file over), none once an actor took it away.
    // `folds`: the place looks names up without regard to case, so git finds the rules under any
    // spelling of ".gitignore" the place lists.
    static bool ignores(const Tree& tree, const std::string& path, bool folds = false) {
        static const std::string fixture = blob_id(fixture_files().at(".gitignore"));
        auto file = tree.find(".gitignore");
        if (file == tree.end() && folds)
            for (auto it = tree.begin(); it != tree.end(); ++it)
                if (folded(it->first) == ".gitignore") {
                    file = it;
                    break;
                }
        if (file == tree.end() || file->second.kind != Entry::Kind::file) return false;
        if (file->second.blob == fixture) return ignored_by_rules(path);
        const auto bytes = ignore_rules_of(file->second.blob);
        return bytes && rules_leave_out(*bytes, path);
    }
    // Whether the ".gitignore" of the commit's tree leaves the path out, by the same reading.
    bool commit_ignores(const std::string& id, const std::string& path) {
        static const std::string fixture = blob_id(fixture_files().at(".gitignore"));
        const auto file = repo_->at(id, ".gitignore");
        if (!file || (file->mode != "100644" && file->mode != "100755")) return false;
        if (file->blob == fixture) return ignored_by_rules(path);
        return rules_leave_out(repo_->blob_bytes(file->blob), path);
    }
    static bool rules_leave_out(const std::string& rules, const std::string& path) {
        bool logs = false, builds = false;
        std::istringstream lines(rules);
        for (std::string line; std::getline(lines, line);) {
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
            logs = logs || line == "*.log";
            builds = builds || line == "build/" || line == "build";
        }
        const auto parts = parts_of(path);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (builds && i + 1 < parts.size() && parts[i] == "build") return true;
            if (logs && parts[i].size() >= 4 && parts[i].ends_with(".log")) return true;
        }
        return false;
    }

    std::string key(const std::string& path) const {
        return on_exfat(settings_.kind) ? folded(path) : path;
    }
    bool modes_kept(const std::string& place) const {
        return place != FOLDER || !on_exfat(settings_.kind);
    }

    fs::path root_of(const std::string& place) const {
        if (place == FOLDER) return folder_;
        for (const auto& s : record_.sessions)
            if (s.id == place) return s.worktree;
        return {};
    }

    const SessionRecord* session_at(int index) const {
        if (record_.sessions.empty()) return nullptr;
        const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(index), record_.sessions.size() - 1);
        return &record_.sessions[at];
    }

    std::map<std::string, Tree> observe_all() const {
        std::map<std::string, Tree> trees;
        trees[FOLDER] = observe(folder_);
        for (const auto& s : record_.sessions) trees[s.id] = observe(s.worktree);
        return trees;
    }

    void remember_version(const std::string& path, const Entry& entry) {
        versions_[key(path)].insert(version_of(entry, true));
        blobs_[key(path)].insert(entry.blob);
        made_paths_.insert(key(path));
    }
    static std::string version_of(const Entry& entry, bool with_mode) {
        const char* mode = entry.kind == Entry::Kind::link ? "120000" : entry.exec ? "100755" : "100644";
        return (with_mode ? std::string(mode) + " " : std::string()) + entry.blob;
    }
    static std::string version_of(const GitEntry& entry, bool with_mode) {
        return (with_mode ? entry.mode + " " : std::string()) + entry.blob;
    }

    // ---- an actor's edit ------------------------------------------------------------------------

    // Makes the edit in its place; answers whether it did anything.
    bool make(const Edit& edit, const std::string& written_path = {},
              std::map<std::string, std::map<std::string, std::optional<Entry>>>* during = nullptr,
              Made* result = nullptr, const std::string& apps_copy = {}) {
        std::string place = FOLDER;
        if (edit.actor == Actor::agent) {
            const SessionRecord* session = session_at(edit.session);
            if (!session) return false;
            place = session->id;
        }
        const fs::path root = root_of(place);
        if (root.empty() || !fs::is_directory(root)) return false;
        if (edit.kind == EditKind::stale_lock) return make_stale_lock(edit, place);
        if (edit.kind == EditKind::git_commit) {
            if (place == FOLDER) return false;
            // Started with the next operation of the app, whose run its hook spans.
            pending_git_ = {place, edit.tag};
            return true;
        }
        std::string branch_before;
        if (edit.kind == EditKind::git_checkout && repo_) branch_before = registered_branch(place);
        const Made made = make_edit(root, edit, written_path, place == FOLDER && on_exfat(settings_.kind),
                                    place == FOLDER ? apps_copy : std::string());
        for (const auto& [path, entry] : made.entries) {
            if (entry && torn_ && entry->kind == Entry::Kind::file) {
                Entry empty = *entry;
                empty.blob = blob_id("");
                empty.size = 0;
                for (const bool exec : {false, true}) {
                    empty.exec = exec;
                    remember_version(path, empty);
                }
            }
            // Written in place while the agent's own `git commit -a` runs in that worktree: the
            // app may stand paused at a hook, but that git reads on and may find the file emptied
            // by the write's truncation, and commit it so. Only the agent's commits may hold it.
            if (entry && during && place == agent_git_runs_in_ && entry->kind == Entry::Kind::file) {
                Entry empty = *entry;
                empty.blob = blob_id("");
                for (const bool exec : {false, true}) {
                    empty.exec = exec;
                    torn_for_agents_git_[key(path)].insert(version_of(empty, true));
                }
            }
            if (entry) {
                remember_version(path, *entry);
                if (place == FOLDER && entry->kind == Entry::Kind::file && entry->size >= SNAPSHOT_LIMIT)
                    made_too_big_.insert(key(path));
            } else {
                removed_[place].insert(key(path));
            }
            if (during) (*during)[place][path] = entry;
            if (place == FOLDER) folder_edits_[key(path)].push_back(step_index_);
        }
        if (made.grows) {
            pending_grow_ = {place, made.path, edit.tag};
            growth_[key(pending_grow_->path)].insert(edit.tag);
        }
        if (!during) observed_[place] = observe(root);
        if (made.git_ran && edit.kind == EditKind::git_checkout && !checked_out_elsewhere_.count(place))
            checked_out_elsewhere_[place] = branch_before;
        if (result) *result = made;
        return !made.entries.empty() || made.git_ran;
    }

    // A lock a killed git left (nothing holds it), dated hours ahead of the clock or behind it: the
    // session's index lock in its registration, or one of the private repository's own.
    bool make_stale_lock(const Edit& edit, const std::string& place) {
        if (!repo_) return false;
        const fs::path lock = place == FOLDER ? repo_->gitdir() / edit.path
                                              : repo_->gitdir() / "worktrees" / place / "index.lock";
        std::error_code ec;
        if (!fs::is_directory(lock.parent_path(), ec) || fs::exists(lock, ec)) return false;
        std::ofstream(lock, std::ios::binary) << "";
        const auto hours = std::chrono::hours(edit.line % 2 == 1 ? 2 : -2 - edit.line % 5);
        const timespec when{std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + hours), 0};
        const timespec times[2] = {when, when};
        return ::utimensat(AT_FDCWD, lock.c_str(), times, 0) == 0;
    }

    // The agent's `git commit -a` whose pre-commit hook runs for a while: started as the
    // operation starts, so that git holds the session's index lock, closed, all through it.
    std::unique_ptr<Background> start_agent_commit(const std::string& place, std::uint32_t tag) {
        const fs::path root = root_of(place);
        if (root.empty()) return nullptr;
        const fs::path hooks = home_->root() / "agent-hooks";
        fs::create_directories(hooks);
        const int ms = 200 + static_cast<int>(tag % 600);
        std::ofstream(hooks / "pre-commit", std::ios::trunc) << "#!/bin/sh\nsleep " << ms / 1000 << "." << std::setw(3)
                                                             << std::setfill('0') << ms % 1000 << "\n";
        fs::permissions(hooks / "pre-commit", fs::perms::owner_all, fs::perm_options::add);
        std::ostringstream message;
        message << "agent: commit #" << std::hex << tag;
        return std::make_unique<Background>(
            std::vector<std::string>{"git", "-c", "core.hooksPath=" + hooks.string(), "-c", "user.name=Agent", "-c",
                                     "user.email=agent@example.invalid", "commit", "-a", "-q", "-m", message.str()},
            root);
    }

    // ---- an operation of the app ----------------------------------------------------------------

    // The commits of the session's branch line (first parents from its HEAD), newest first.
    std::vector<std::string> line_of(const SessionRecord& session) {
        auto head = repo_->resolve("HEAD", session.worktree);
        if (!head) return {};
        std::istringstream in(repo_->git({"rev-list", "--first-parent", *head}));
        std::vector<std::string> ids;
        for (std::string id; std::getline(in, id);) ids.push_back(id);
        return ids;
    }

    // The paths where the folder as last seen and main differ, in path order. On a folder that folds
    // case every third of those the folder holds is listed with its ASCII letters turned, as a
    // caller may spell a name the folder finds by either spelling; one the folder lacks keeps its
    // spelling (no look can tell which spelling a gone name had).
    std::vector<std::string> differing_from_main(int pick) {
        const Tree& folder = observed_.at(FOLDER);
        const auto main = repo_->resolve("refs/heads/main");
        const GitTree none;
        const GitTree& tree = main ? repo_->tree_of_commit(*main) : none;
        std::set<std::string> paths;
        for (const auto& [p, e] : folder)
            if (auto g = tree.find(p); g == tree.end() || !matches(e, g->second, modes_kept(FOLDER))) paths.insert(p);
        for (const auto& [p, g] : tree)
            if (!folder.count(p)) paths.insert(p);
        std::vector<std::string> out;
        int i = pick / 4;
        for (const std::string& p : paths) {
            std::string spelled = p;
            if (on_exfat(settings_.kind) && folder.count(p) && ++i % 3 == 0)
                for (char& c : spelled)
                    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) c = static_cast<char>(c ^ 0x20);
            out.push_back(std::move(spelled));
        }
        return out;
    }

    // Builds the request; false when the operation does not apply to the world as it stands.
    bool request_for(const Op& op, Step& step) {
        const bool in_folder = op.folder && (op.kind == OpKind::restore || op.kind == OpKind::discard_file);
        const SessionRecord* session = in_folder ? nullptr : session_at(op.session);
        const bool needs_session = op.kind != OpKind::snapshot && op.kind != OpKind::create && !in_folder;
        if (needs_session && !session) return false;
        if (session) {
            step.session = session->id;
            step.name = session->name;
        }
        if (in_folder) return folder_request_for(op, step);
        Request& r = step.request;
        r.git_limit = op.git_limit;
        switch (op.kind) {
            case OpKind::turn:
                r.turn = settings_.mode == Mode::in_process;
                r.command = "create_checkpoint";
                r.args = {{"path", session->worktree}, {"modifiedFiles", json::array()}, {"message", "Changes"}};
                break;
            case OpKind::snapshot:
                step.session.clear();
                r.command = "snapshot_folder_to_main";
                r.args = {{"path", folder_.string()}};
                // Now and then the paths where the folder and main differ are listed, as a caller
                // that knows what changed lists them: main must come out as the whole walk makes it.
                if (op.pick % 4 == 1) r.args["scope"] = {{"paths", differing_from_main(op.pick)}};
                break;
            case OpKind::save:
            case OpKind::save_close:
                r.command = "save_session";
                r.args = {{"sessionId", session->id}, {"deleteSession", op.kind == OpKind::save_close}};
                break;
            case OpKind::pull:
                r.command = "pull_main_into_session";
                r.args = {{"sessionId", session->id}};
                break;
            case OpKind::resolve: {
                r.command = "apply_conflict_resolution";
                json resolutions = json::array();
                auto found = conflicts_.find(session->id);
                if (found != conflicts_.end() && !found->second.empty()) {
                    for (const json& conflict : found->second) {
                        const std::string path = conflict.value("path", "");
                        const std::string text = conflict.value("conflicted", "");
                        std::string resolved;
                        switch (op.pick % 3) {
                            case 0:
                                resolved = "resolved by the user #" + std::to_string(op.pick) + "\n";
                                break;
                            case 1:
                                resolved = both_sides(text);
                                break;
                            default:
                                resolved = one_side(text, conflict.value("session_side", "") == "ours");
                                break;
                        }
                        step.resolutions[path] = resolved;
                        Entry typed;
                        typed.blob = blob_id(resolved);
                        remember_version(path, typed);
                        resolutions.push_back({{"path", path}, {"resolved", resolved}});
                    }
                    r.args = {{"sessionId", session->id},
                              {"target", found->second.front().value("target", "")},
                              {"resolutions", resolutions}};
                } else {
                    r.args = {{"sessionId", session->id}, {"resolutions", resolutions}};
                }
                break;
            }
            case OpKind::discard_file: {
                if (!discard_request(line_of(*session), session->worktree, op, step)) return false;
                break;
            }
            case OpKind::restore: {
                // The session's checkpoints and its fork point; not the empty commit `main` starts with.
                auto line = line_of(*session);
                std::erase_if(line, [&](const std::string& id) { return repo_->commit(id).parents.empty(); });
                if (line.empty()) return false;
                step.target = line[static_cast<std::size_t>(op.pick) % line.size()];
                restore_targets_[session->id].insert(step.target);
                r.command = "restore_checkpoint";
                r.args = {{"path", session->worktree}, {"checkpointId", step.target}};
                break;
            }
            case OpKind::create:
                if (record_.sessions.size() >= 2) return false;
                step.session.clear();
                r.command = "create_session";
                r.args = {{"name", next_name()}};
                break;
            case OpKind::discard_session:
                r.command = "discard_session";
                r.args = {{"sessionId", session->id}};
                break;
            case OpKind::edit:
            case OpKind::two_windows:
            case OpKind::large_fixture:
                return false;
        }
        return true;
    }

    // A restore or a discard of the user's folder itself: of a checkpoint of `main` (its line of
    // first parents; not the empty commit it starts with).
    bool folder_request_for(const Op& op, Step& step) {
        Request& r = step.request;
        r.git_limit = op.git_limit;
        const auto main = repo_->resolve("refs/heads/main");
        if (!main) return false;
        std::istringstream in(repo_->git({"rev-list", "--first-parent", *main}));
        std::vector<std::string> line;
        for (std::string id; std::getline(in, id);)
            if (!repo_->commit(id).parents.empty()) line.push_back(id);
        if (line.empty()) return false;
        if (op.kind == OpKind::restore) {
            step.target = line[static_cast<std::size_t>(op.pick) % line.size()];
            r.command = "restore_checkpoint";
            r.args = {{"path", folder_.string()}, {"checkpointId", step.target}};
            return true;
        }
        return discard_request(line, folder_.string(), op, step);
    }

    // A discard of one file a checkpoint of `line` changed (a single-parent one), in `path`.
    bool discard_request(const std::vector<std::string>& line, const std::string& path, const Op& op, Step& step) {
        std::vector<Checkpointed> files;
        for (const std::string& id : line) {
            const Commit& commit = repo_->commit(id);
            if (commit.parents.size() != 1) continue;
            std::istringstream changed(repo_->git(
                {"diff-tree", "--no-commit-id", "--no-renames", "-r", "--name-only", "-z", commit.parents[0], id}));
            for (std::string file; std::getline(changed, file, '\0');)
                if (!file.empty()) files.push_back({id, file});
            if (files.size() > 64) break;
        }
        if (files.empty()) return false;
        const Checkpointed& chosen = files[static_cast<std::size_t>(op.pick) % files.size()];
        step.target = chosen.commit;
        step.discarded = chosen.file;
        step.request.command = "discard_file";
        step.request.args = {{"path", path}, {"checkpointId", chosen.commit}, {"filePath", chosen.file}};
        return true;
    }

    bool app_step(Op& op, Outcome& outcome, std::vector<std::string>& problems) {
        Step step;
        step.op = &op;
        if (!request_for(op, step)) return false;
        if (op.kind == OpKind::discard_file) discard_targets_[step.session].insert(step.target);
        step.before = observed_;
        std::size_t files = 0;  // the most any place holds: its limit grows with them on a stacked folder
        for (const auto& [place, tree] : step.before) files = std::max(files, tree.size());
        step.request.limit = operation_limit(settings_.kind, files);
        for (const auto& s : record_.sessions) step.head_before[s.id] = repo_->resolve("HEAD", s.worktree);
        step.main_before = repo_->resolve("refs/heads/main");
        step.written_before = repo_->resolve("refs/tolvane/written");
        step.main_moves_before = repo_->moves_of("refs/heads/main").size();
        std::map<std::string, std::string> tips_away;  // session -> its own branch's tip, HEAD elsewhere
        for (const auto& [s, branch] : checked_out_elsewhere_)
            if (auto tip = repo_->resolve(branch)) tips_away[s] = *tip;
        repo_->new_commits();  // what stood before is not this step's
        resolve_moments(op, step);

        // A second operation started while this one runs: in the other window when it holds the
        // second's session (or, for a restore of the folder, is there at all), else in this one.
        Op second_op;
        Step second;
        bool second_applies = false;
        bool second_elsewhere = false;
        if (op.also) {
            second_op.kind = op.also->kind;
            second_op.session = op.also->session;
            second_op.folder = op.also->folder;
            second_op.pick = op.pick;
            second.op = &second_op;
            second_applies = request_for(second_op, second) && (second_op.folder || second.session != step.session);
            second_elsewhere = second_applies && op.also->other_window && two_windows_ &&
                               (second_op.folder || second_window_sessions_.count(second.session));
            // The program starts again on its own after an operation under a git time limit, with
            // one window per folder: the second comes onto the folder again first.
            if (second_elsewhere && settings_.mode == Mode::program && !sessions_in(second_window_)) {
                std::string how;
                two_windows_ = open_second_window(how, problems);
                second_elsewhere = two_windows_ && (second_op.folder || second_window_sessions_.count(second.session));
            }
            if (second_elsewhere) second.request.window = second_window_;
        }

        std::unique_ptr<Grower> grower;
        std::string grower_place, grower_path;
        std::uint32_t grower_tag = 0;
        if (pending_grow_) {
            grower_place = pending_grow_->place;
            grower_path = pending_grow_->path;
            const fs::path root = root_of(grower_place);
            // An edit since (its folder renamed, the file removed) took it away: nothing grows.
            std::error_code ec;
            if (!root.empty() && fs::is_regular_file(fs::symlink_status(root / grower_path, ec))) {
                grower = std::make_unique<Grower>(root / grower_path, pending_grow_->tag);
                grower_tag = pending_grow_->tag;
                step.grown.insert(grower_place + "\n" + grower_path);
            }
            pending_grow_.reset();
        }

        std::unique_ptr<Background> agent_git;
        std::string agent_git_place;
        if (pending_git_) {
            agent_git_place = pending_git_->place;
            agent_git = start_agent_commit(agent_git_place, pending_git_->tag);
            step.agent_git_in = agent_git_place;
            agent_git_runs_in_ = agent_git_place;
            pending_git_.reset();
        }

        std::map<std::string, int> calls;
        bool edited = false;
        std::string placing;  // the path of the latest `place_written_entry` or `remove_deleted_path`
        std::string last_path;  // the path of the latest hook that named one, relative to its place
        // The edit drawn at a moment of the operation, at the path the app stood at when drawn so.
        const auto edit_at = [&](const Edit& edit, const std::string& hook_path, Made* result,
                                 const std::string& apps_copy) {
            std::string path;
            if (edit.at_written_path && !hook_path.empty()) {
                path = hook_path;
                // A hook that names an entry by its folder gives an absolute path: relative to the
                // edit's place.
                if (path.starts_with("/")) {
                    const SessionRecord* session = session_at(edit.session);
                    const fs::path place_root =
                        edit.actor == Actor::user ? folder_ : session ? fs::path(session->worktree) : fs::path();
                    const std::string prefix = place_root.string() + "/";
                    path = !place_root.empty() && path.starts_with(prefix) ? path.substr(prefix.size()) : std::string();
                }
                // The app's own copy beside an entry bears a name no actor edits: the edit goes to
                // its drawn path, as the user's editor saves the user's file at that moment.
                if (names_a_staged_copy(path)) path.clear();
            }
            const bool made = make(edit, path, &step.during, result, apps_copy);
            // A rename of the growing file (or of its folder) leaves its writer writing on under
            // the new name: that file grows as the writer's, not as the edit left it. A new name in
            // another letter case is a new name too, where a folder does not tell case apart.
            if (grower && made && step.during.count(grower_place)) {
                const std::string first_line = growth(grower_tag, 0);
                for (const auto& [p, e] : step.during.at(grower_place)) {
                    if (!e || e->kind != Entry::Kind::file || p == grower_path) continue;
                    std::ifstream in(root_of(grower_place) / p, std::ios::binary);
                    std::string head(first_line.size(), '\0');
                    if (!in.read(head.data(), static_cast<std::streamsize>(head.size())) || head != first_line) continue;
                    step.grown.insert(grower_place + "\n" + p);
                    growth_[key(p)].insert(grower_tag);
                }
            }
            return made;
        };
        const Kill& kill = op.kill;
        const bool kill_at_hook = kill.at == Kill::At::moment && !kill.when.by_time();
        const AtHook at_hook = [&](const HookCall& call) {
            const int n = ++calls[call.hook];
            if (call.hook == "place_written_entry" || call.hook == "remove_deleted_path") placing = call.path;
            // At `named_beside` the hook's path is the copy's: the entry it is about to replace is
            // the one `place_written_entry` last named; at `taken_out_of_place` it is where the
            // entry `placing` names stands aside.
            const std::string hook_path = call.hook == "named_beside" ? placing : call.path;
            if (!hook_path.empty()) last_path = hook_path;
            if (op.during && !edited && !op.during->when.by_time() && call.hook == op.during->when.hook &&
                n == op.during->when.nth) {
                edited = true;
                // Where the Save's write into the folder has taken the entry `placing` names out of
                // its place, whatever stands there is its copy.
                const std::string held =
                    call.hook == "taken_out_of_place" && writes_into_folder(call.path) ? placing : std::string();
                Made made;
                if (edit_at(op.during->edit, hook_path, &made, held)) ++outcome.during_edits, step.during_made = true;
                if (!held.empty()) note_held_aside(op.during->edit, made, held, step);
            }
            return !(kill_at_hook && call.hook == kill.when.hook && n == kill.when.nth);
        };
        Timed timed;
        if (kill.at == Kill::At::moment && kill.when.by_time()) timed.kill_after = std::chrono::milliseconds(kill.when.delay_ms);
        if (op.during && op.during->when.by_time()) {
            timed.edit_after = std::chrono::milliseconds(op.during->when.delay_ms);
            timed.edit = [&] {
                edited = true;
                // Made while the app works on: a file written in place is empty for an instant, which a
                // snapshot may read (the next one reads the edit whole).
                torn_ = true;
                if (edit_at(op.during->edit, {}, nullptr, {})) ++outcome.during_edits, step.during_made = true;
                torn_ = false;
            };
        }
        if (second_applies) {
            timed.second = second.request;
            const Moment when = op.also->when;
            const auto began = std::chrono::steady_clock::now();
            timed.second_at = [&calls, when, began](const HookCall& call) {
                if (when.by_time())
                    return std::chrono::steady_clock::now() - began >= std::chrono::milliseconds(when.delay_ms);
                return call.hook == when.hook && calls[call.hook] >= when.nth;
            };
        }
        if (op.git_limit) ++outcome.git_limited;
        step.reply = app_->call(step.request, timed, at_hook);
        // The second landed when it started while the first ran (at one of its hooks, before its
        // answer) and both then ran on.
        const bool overlapped = second_applies && step.reply.second_started && step.reply.second;
        if (overlapped) second.reply = *step.reply.second;
        last_took_ = step.reply.took;
        if (!step.reply.killed && !step.reply.over_time && !step.reply.crashed) learn_duration(op, step.reply.took);
        last_answer_ = step.reply.answered ? (step.reply.ok ? "ok " : "failed ") + step.reply.value.dump().substr(0, 160)
                       : step.reply.killed ? "killed " + step.reply.killed_where
                                           : "no answer";
        {
            std::string counted;
            for (const auto& [hook, n] : calls) counted += " " + hook + "=" + std::to_string(n);
            last_answer_ += "; hooks" + counted;
        }
        if (kill.at != Kill::At::none) last_answer_ += "\n      the kill " + what_the_kill_met(op, step.reply, calls);
        if (overlapped)
            last_answer_ += "\n      the second operation (" + std::string(op_kind_name(second_op.kind)) +
                            (second_elsewhere ? ", in the other window" : ", in the same window") + ") => " +
                            (second.reply.answered ? (second.reply.ok ? "ok " : "failed ") +
                                                         second.reply.value.dump().substr(0, 160)
                                                   : std::string("no answer"));
        count_draws(op, step, outcome);
        if (op.also && second_applies) {
            const std::string pair = std::string("two at once: save and ") + op_kind_name(second_op.kind) +
                                     (second_op.folder ? " of the folder" : "") +
                                     (second_elsewhere ? " in two windows" : " in one window");
            count(outcome, pair, overlapped);
            if (overlapped)
                outcome.landed.push_back(std::to_string(step_index_) + " also " + op_kind_name(second_op.kind) + " at " +
                                         (op.also->when.by_time() ? std::string("after") : op.also->when.hook));
        }
        if (agent_git) {
            // The agent's git ends on its own once its hook has; nothing the app did may make it
            // fail (a lock of its swept, its index written under it).
            const Ran ran = agent_git->wait(std::chrono::seconds(60));
            agent_git_runs_in_.clear();
            // Exit 1 with nothing to commit is git's answer when the turn before took every change.
            const bool nothing = ran.code == 1 && (ran.out.find("nothing to commit") != std::string::npos ||
                                                   ran.out.find("no changes added to commit") != std::string::npos ||
                                                   ran.out.find("nothing added to commit") != std::string::npos);
            count(outcome, "the agent's git commit -a with a hook during an operation", ran.code == 0 || nothing);
            // A worktree the agent's own git put on `main` commits onto the folder's branch, which a
            // snapshot or a Save moves as it records the folder: git's own check of the ref refuses
            // the agent's commit, and its files stay as they were.
            const auto on_main = [&] {
                const Ran head = run_program({"git", "symbolic-ref", "-q", "HEAD"}, root_of(agent_git_place));
                return head.code == 0 && head.out.starts_with("refs/heads/main");
            };
            // So does the operation's own commit onto the session's branch (a restore's or a
            // discard's record of the present state, a turn's checkpoint) landing while the agent's
            // hook ran: its files stay in the worktree, and in that commit.
            const bool lost_the_ref = ran.code != 0 && ran.out.find("cannot lock ref 'HEAD'") != std::string::npos &&
                                      fs::exists(root_of(agent_git_place)) &&
                                      (on_main() || agent_git_place == step.session);
            // The app's own write of the session's index held its lock as the agent's git came to
            // take it: git refuses to start, as between any two gits, and touches nothing.
            const bool lock_taken = ran.code != 0 && ran.out.find("index.lock': File exists") != std::string::npos;
            if (ran.code == 0 && fs::exists(root_of(agent_git_place)) && on_main()) {
                const Ran head = run_program({"git", "rev-parse", "HEAD"}, root_of(agent_git_place));
                if (head.code == 0) step.agent_onto_main = head.out.substr(0, head.out.find('\n'));
            }
            if (nothing || lost_the_ref || lock_taken || (ran.code != 0 && !fs::exists(root_of(agent_git_place))))
                ;  // nothing to do, its commit refused, or its session went away with the operation
            else if (ran.code != 0)
                problems.push_back("[agent-git-failed] the agent's git commit -a in session " + agent_git_place +
                                   ", whose hook ran while " + to_text(op) + " ran, failed (exit " +
                                   std::to_string(ran.code) + "): " + ran.out.substr(0, 300));
        }
        if (grower) {
            grower->stop();
            if (auto entry = get(observe(root_of(grower_place)), grower_path)) remember_version(grower_path, *entry);
            if (grower_place == FOLDER) folder_edits_[key(grower_path)].push_back(step_index_);
        }
        if (step.reply.killed || step.reply.over_time || step.reply.crashed) {
            ++outcome.kills;
            step.restarted = true;
            if (step.op->kind == OpKind::save || step.op->kind == OpKind::save_close) save_cut_short_ = true;
            // What an actor does while the app is down: at the path the app stood at, when drawn so.
            for (const Edit& down : kill.down)
                if (step.reply.killed) {
                    const bool made = edit_at(down, last_path, nullptr, {});
                    count(outcome, "edit while the app is down", made);
                    if (made) outcome.landed.push_back(std::to_string(step_index_) + " down");
                }
            // As a restart does: the window's sessions whose worktree is gone are left out.
            std::erase_if(record_.sessions, [](const SessionRecord& s) { return !fs::is_directory(s.worktree); });
            app_->start(record_, true);
            if (auto held = app_->sessions()) record_.sessions = *held;
            // The start-up builds one window per folder: the second comes onto it again.
            std::string how;
            if (two_windows_) two_windows_ = open_second_window(how, problems);
        } else if (step.reply.answered) {
            record_.sessions = step.reply.sessions;
        }
        step.after = observe_all();
        if (step.restarted && (step.op->kind == OpKind::save || step.op->kind == OpKind::save_close))
            for (const auto& [p, e] : step.after.at(FOLDER))
                if (!same(get(step.before.at(FOLDER), p), e, modes_kept(FOLDER))) cut_short_wrote_[key(p)] = {step_index_, e};
        for (const auto& [place, tree] : step.before)
            if (place != FOLDER && !step.after.count(place)) step.gone.insert(place);
        for (const auto& s : record_.sessions) step.head_after[s.id] = repo_->resolve("HEAD", s.worktree);
        step.main_after = repo_->resolve("refs/heads/main");
        step.fresh = repo_->new_commits();
        observed_ = step.after;
        for (const auto& [s, tip] : tips_away) {
            const auto away = checked_out_elsewhere_.find(s);
            // A closing Save puts HEAD back on the branch before it merges the tip, then removes the
            // session: gone, it shows no registration to tell.
            const bool closed = step.gone.count(s) && step.session == s && step.op->kind == OpKind::save_close;
            if (away == checked_out_elsewhere_.end() || (registered_branch(s) != away->second && !closed)) continue;
            // HEAD ahead of the tip (the session's checkpoints made on HEAD where the agent's git
            // had put it) keeps its place: the check moves the branch forward to HEAD.
            const auto head = step.head_before.find(s);
            const bool ahead =
                head != step.head_before.end() && head->second && repo_->ancestry(*head->second).count(tip) > 0;
            step.healed[s] = ahead ? *head->second : tip;
        }

        settle_held_aside(step, outcome);
        read_answer(step, problems);
        if (grower) check_grown(step, *grower, grower_place, grower_path, problems);
        if (overlapped) {
            second.before = step.before;
            second.after = step.after;
            second.gone = step.gone;
            second.head_before = step.head_before;
            second.head_after = step.head_after;
            second.main_before = step.main_before;
            second.main_after = step.main_after;
            second.written_before = step.written_before;
            second.main_moves_before = step.main_moves_before;
            second.fresh = step.fresh;
            second.restarted = step.restarted;
            if (second_op.kind == OpKind::restore) restore_targets_[FOLDER].insert(second.target);
            read_answer(second, problems);
            check_overlap(step, second, problems);
            check_names(step, problems);
            check_commits(second_op.folder ? second : step, problems);
        } else {
            check_folder(step, problems);
            check_sessions(step, problems);
            check_names(step, problems);
            check_commits(step, problems);
            check_main(step, problems);
        }
        if (auto fsck = repo_->fsck_problems(); !fsck.empty()) problems.push_back("[fsck] " + fsck);
        check_whole_or_gone(problems);
        return true;
    }

    // A file that kept growing while the step ran still ends with what its writer wrote last (an
    // appender's latest bytes are its edit), unless an actor's edit of the step took the path or the
    // answer names it (a refusal, a settlement).
    void check_grown(const Step& step, const Grower& grower, const std::string& place, const std::string& path,
                     std::vector<std::string>& problems) {
        const fs::path root = root_of(place);
        if (root.empty() || (place != FOLDER && step.gone.count(place))) return;
        check_grown_renamed(step, grower, place, path, problems);
        if (auto d = step.during.find(place); d != step.during.end())
            for (const auto& [p, e] : d->second)
                if (key(p) == key(path)) return;
        if (step.failure.find(path) != std::string::npos || step.kept_session_side.count(path)) return;
        const std::string spelled = on_exfat(settings_.kind) && place == FOLDER ? spelled_as_listed(root, path) : path;
        std::ifstream in(root / spelled, std::ios::binary);
        std::stringstream bytes;
        if (in) bytes << in.rdbuf();
        if (in && grower.ends_as_written(bytes.str())) return;
        problems.push_back("[lost-edit] " + path + (place == FOLDER ? std::string(" in the folder") : " in session " + place) +
                           " kept growing while the operation ran, and " +
                           (in ? "no longer ends with what its writer wrote last: it holds " +
                                     shown(get(step.after.at(place), spelled))
                               : std::string("is gone")) +
                           ", and no answer named it");
    }

    // The growing file renamed while it grew (`step.grown` names it at its new name) is still the one
    // its writer writes on through its open descriptor: at the new name it holds what the edit left
    // there, then only the writer's own whole lines, ending with the last it wrote. Anything else lost
    // the edit or the writer's lines, unless the answer names the path.
    void check_grown_renamed(const Step& step, const Grower& grower, const std::string& place, const std::string& path,
                             std::vector<std::string>& problems) {
        const auto d = step.during.find(place);
        if (d == step.during.end()) return;
        const std::string prefix = place + "\n";
        for (auto at = step.grown.lower_bound(prefix); at != step.grown.end() && at->starts_with(prefix); ++at) {
            const std::string p = at->substr(prefix.size());
            const auto e = d->second.find(p);
            // The writer's own path is judged by `check_grown`; a name an edit took away again, by
            // the folder's check of that edit.
            if (p == path || e == d->second.end() || !e->second) continue;
            if (step.failure.find(p) != std::string::npos || step.kept_session_side.count(p)) continue;
            std::ifstream in(root_of(place) / p, std::ios::binary);
            std::stringstream read;
            if (in) read << in.rdbuf();
            const std::string bytes = read.str();
            const Entry& left = *e->second;
            bool kept = in && bytes.size() >= left.size && blob_id(bytes.substr(0, left.size)) == left.blob;
            for (std::size_t from = left.size; kept && from < bytes.size();) {
                const std::size_t end = bytes.find('\n', from);
                kept = end != std::string::npos && grower.wrote_line(bytes.substr(from, end + 1 - from));
                from = end + 1;
            }
            if (kept && (bytes.size() == left.size || grower.ends_as_written(bytes))) continue;
            problems.push_back("[lost-edit] " + p + (place == FOLDER ? std::string(" in the folder") : " in session " + place) +
                               ", the growing file " + path + " renamed while the operation ran (" + shown(left) +
                               "), no longer holds that and then its writer's lines: " +
                               (in ? "it holds " + std::to_string(bytes.size()) + " bytes, " + blob_id(bytes).substr(0, 10)
                                   : std::string("it is gone")) +
                               ", and no answer named it");
        }
    }

    // The drawn kill and what it met, for the log: the moment the app stood at, or the answer when
    // the operation was done before the kill could land.
    static std::string what_the_kill_met(const Op& op, const Reply& reply, const std::map<std::string, int>& calls) {
        const Moment& when = op.kill.when;
        std::string text = when.by_time() ? "after " + std::to_string(when.delay_ms) + " ms"
                                          : "at " + when.hook + " " + std::to_string(when.nth);
        if (reply.killed) return text + " met " + reply.kill_met;
        if (reply.answered) {
            text += " met the answer, given in " + std::to_string(reply.took.count()) + " ms";
            if (!when.by_time()) {
                const auto reached = calls.find(when.hook);
                text += ", with " + when.hook + " reached " +
                        std::to_string(reached == calls.end() ? 0 : reached->second) + " times";
            }
            return text;
        }
        return text + " met nothing: the operation " + (reply.crashed ? "ended on its own" : "ran out of time");
    }

    // ---- the moments of an operation ------------------------------------------------------------

    // How many paths of `place` differ from the commit's tree (content, kind, or mode where kept),
    // and how many of those the place lacks.
    std::pair<int, int> differing(const Tree& place, const std::optional<std::string>& commit, bool modes) {
        static const GitTree none;
        const GitTree& tree = commit ? repo_->tree_of_commit(*commit) : none;
        int changed = 0, gone = 0;
        for (const auto& [p, e] : place)
            if (auto g = tree.find(p); g == tree.end() || !matches(e, g->second, modes)) ++changed;
        for (const auto& [p, g] : tree)
            if (!place.count(p) && !ignored_by_rules(p)) ++changed, ++gone;
        return {changed - gone, gone};
    }
    // The same between two commits: what `to` writes over `from`, and what it deletes.
    std::pair<int, int> differing(const std::string& from, const std::string& to) {
        const GitTree& a = repo_->tree_of_commit(from);
        const GitTree& b = repo_->tree_of_commit(to);
        int written = 0, gone = 0;
        for (const auto& [p, g] : b)
            if (auto e = a.find(p); e == a.end() || e->second.blob != g.blob || e->second.mode != g.mode) ++written;
        for (const auto& [p, g] : a)
            if (!b.count(p)) ++gone;
        return {written, gone};
    }

    std::optional<std::string> merge_base_of(const std::optional<std::string>& a, const std::optional<std::string>& b) {
        if (!a || !b) return std::nullopt;
        auto bases = repo_->merge_bases(*a, *b);
        if (bases.empty()) return std::nullopt;
        return bases.front();
    }

    // How often the operation is expected to call each hook, from the world as the step finds it: a
    // Save writes what the session changed since its base, a Pull what `main` changed, a restore
    // what differs from its checkpoint; a comparison looks at every file of the place, a walk at
    // what changed. An estimate, kept low: a moment drawn within it is one the operation reaches.
    std::map<std::string, int> expected_calls(const Op& op, const Step& step) {
        std::map<std::string, int> n;
        const Tree& folder = step.before.at(FOLDER);
        const int files_folder = static_cast<int>(folder.size());
        const Tree* session = step.session.empty() || !step.before.count(step.session) ? nullptr : &step.before.at(step.session);
        const int files_session = session ? static_cast<int>(session->size()) : 0;
        const auto head = step.head_before.count(step.session) ? step.head_before.at(step.session) : std::nullopt;
        const bool beside = settings_.kind != FolderKind::plain;
        const auto compare = [](int files) { return std::max(1, files * 4 / 5); };
        switch (op.kind) {
            case OpKind::edit:
            case OpKind::two_windows:
            case OpKind::large_fixture:
                break;
            case OpKind::turn:
                n["on_compare_path"] = compare(files_session);
                n["on_walk_path"] = session && differing(*session, head, true).first > 0 ? 1 : 0;
                break;
            case OpKind::snapshot:
            case OpKind::create:
                n["on_compare_path"] = compare(files_folder);
                n["on_walk_path"] = differing(folder, step.main_before, modes_kept(FOLDER)).first > 0 ? 1 : 0;
                break;
            case OpKind::save:
            case OpKind::save_close: {
                const auto base = merge_base_of(head, step.main_before);
                const auto [written, gone] = session ? differing(*session, base, true) : std::pair<int, int>{0, 0};
                n["place_written_entry"] = written;
                n["named_beside"] = beside ? written : 0;
                n["remove_deleted_path"] = gone;
                n["past_last_check"] = written + gone;
                n["taken_out_of_place"] = written + gone;
                n["after_save_snapshot"] = 1;
                n["after_whole_write"] = written + gone > 0 ? 1 : 0;
                n["on_walk_path"] = 1;
                n["on_compare_path"] = compare(files_folder + files_session);
                break;
            }
            case OpKind::pull:
            case OpKind::resolve: {
                const auto base = merge_base_of(head, step.main_before);
                const auto [written, gone] =
                    base && step.main_before ? differing(*base, *step.main_before) : std::pair<int, int>{0, 0};
                n["place_written_entry"] = written;
                n["remove_deleted_path"] = gone;
                n["past_last_check"] = written + gone;
                n["taken_out_of_place"] = written + gone;
                if (op.kind == OpKind::resolve && conflicts_.count(step.session)) n["on_resolution_step"] = 2;
                break;
            }
            case OpKind::discard_file: {
                const int files = op.folder ? files_folder : files_session;
                n["on_discard_write"] = 1;
                n["past_last_check"] = 1;
                n["taken_out_of_place"] = 1;
                n["named_beside"] = op.folder && beside ? 1 : 0;
                n["on_compare_path"] = compare(2 * files);
                n["on_walk_path"] = 1;
                break;
            }
            case OpKind::restore: {
                const Tree* place = op.folder ? &folder : session;
                const auto [written, gone] =
                    place ? differing(*place, step.target, op.folder ? modes_kept(FOLDER) : true) : std::pair<int, int>{0, 0};
                n["on_restore_write"] = written + gone;
                n["past_last_check"] = written;
                n["taken_out_of_place"] = written;
                n["named_beside"] = op.folder && beside ? written : 0;
                n["on_compare_path"] = compare(op.folder ? files_folder : files_session);
                break;
            }
            case OpKind::discard_session:
                n["after_discard_git_steps"] = 1;
                n["on_compare_path"] = compare(files_session);
                break;
        }
        return n;
    }

    // How long an operation of this kind is expected to take: what the earlier ones of the trial
    // took, or a first guess for the kind of folder.
    std::chrono::milliseconds expected_duration(const Op& op) const {
        if (auto learned = durations_.find(op.kind); learned != durations_.end() && learned->second.second > 0)
            return std::chrono::milliseconds(learned->second.first / learned->second.second);
        int ms = 20;
        switch (op.kind) {
            case OpKind::save:
            case OpKind::save_close:
            case OpKind::create:
                ms = 60;
                break;
            case OpKind::pull:
            case OpKind::resolve:
            case OpKind::discard_session:
                ms = 25;
                break;
            default:
                ms = 10;
        }
        if (settings_.kind == FolderKind::slow) ms *= 3;
        return std::chrono::milliseconds(ms);
    }
    void learn_duration(const Op& op, std::chrono::milliseconds took) {
        auto& [sum, count] = durations_[op.kind];
        sum += took.count();
        ++count;
    }

    // Resolves the drawn shares of the operation's moments in the world as it stands: the call of
    // a hook that share into the calls expected (a hook the operation is not expected to call gives
    // way to one it is, by the same share and the table's weights; with none, the moment goes by
    // time), or that share of the time it is expected to take.
    void resolve_moments(Op& op, const Step& step) {
        const bool drawn = op.kill.when.share >= 0 || (op.during && op.during->when.share >= 0) ||
                           (op.also && op.also->when.share >= 0);
        if (!drawn) return;
        const auto expected = expected_calls(op, step);
        const auto table = app_->reaches(op.kind, settings_.kind, op.folder);
        const auto resolve = [&](Moment& m) {
            if (m.share < 0) return;
            if (!m.by_time()) {
                auto it = expected.find(m.hook);
                int calls = it == expected.end() ? 0 : it->second;
                if (calls == 0) {
                    int total = 0;
                    for (const HookDraw& h : table)
                        if (auto e = expected.find(h.hook); e != expected.end() && e->second > 0) total += h.weight;
                    int at = m.share * total / 100;
                    for (const HookDraw& h : table) {
                        auto e = expected.find(h.hook);
                        if (e == expected.end() || e->second == 0 || h.weight == 0) continue;
                        if (at < h.weight) {
                            m.hook = h.hook;
                            calls = e->second;
                            break;
                        }
                        at -= h.weight;
                    }
                }
                if (calls > 0) {
                    m.nth = 1 + m.share * calls / 100;
                    m.share = -1;
                    return;
                }
                m.hook.clear();
            }
            m.delay_ms = std::max<int>(1, static_cast<int>(m.share * expected_duration(op).count() / 100));
            m.share = -1;
        };
        if (op.kill.at == Kill::At::moment) resolve(op.kill.when);
        if (op.during) resolve(op.during->when);
        if (op.also) resolve(op.also->when);
    }

    // ---- two windows on the folder ---------------------------------------------------------------

    // The app closed and started again with its saved window list naming two windows on the folder
    // ("main" and the second), as a start-up brings them back; a second session made first when
    // the window has one only. Lands when the second window comes back holding a session.
    bool reopen_in_two_windows(Outcome& outcome, std::vector<std::string>& problems) {
        if (record_.sessions.size() < 2) {
            Op create;
            create.kind = OpKind::create;
            if (!app_step(create, outcome, problems) || !problems.empty()) return false;
        }
        if (record_.sessions.size() < 2) return false;
        const auto before = observe_all();
        app_->stop();
        // The window list as the app saves it: the current account's refs in install.json.
        const fs::path install = home_->install_json();
        json machine = json::object();
        {
            std::ifstream in(install);
            std::stringstream text;
            text << in.rdbuf();
            machine = json::parse(text.str(), nullptr, false);
            if (!machine.is_object()) machine = json{{"version", 1}, {"account", "model"}, {"update", json::object()}};
        }
        machine["windows"] = json::array({json{{"label", "main"}, {"folder", folder_.string()}, {"account", "model"}},
                                          json{{"label", SECOND_WINDOW}, {"folder", folder_.string()}, {"account", "model"}}});
        std::ofstream(install, std::ios::trunc) << machine.dump();
        app_->start(record_, true);
        if (auto held = app_->sessions()) record_.sessions = *held;
        std::string how;
        two_windows_ = open_second_window(how, problems);
        count(outcome, "two windows on the folder", two_windows_);
        last_took_ = {};
        last_answer_ = "the second window (" + how + ") holds " + std::to_string(second_window_sessions_.size()) +
                       " sessions";
        // Starting again changes no file: nothing was left unfinished.
        const auto after = observe_all();
        for (const auto& [place, tree] : before) {
            const auto now = after.find(place);
            if (now == after.end() || now->second != tree)
                problems.push_back("[restart-changed] starting the app again on two windows changed " +
                                   (place == FOLDER ? std::string("the folder") : "session " + place));
        }
        observed_ = after;
        check_whole_or_gone(problems);
        return true;
    }

    // The sessions a window holds, or none when the app has no such window.
    std::optional<std::set<std::string>> sessions_in(const std::string& window) {
        Request list;
        list.command = "list_sessions";
        list.window = window;
        Reply listed;
        try {
            listed = app_->call(list, Timed{}, [](const HookCall&) { return true; });
        } catch (const std::exception&) {
            return std::nullopt;  // the program has no such window to attach to
        }
        if (!listed.answered || !listed.ok || !listed.value.is_array() || listed.value.empty()) return std::nullopt;
        std::set<std::string> ids;
        for (const json& s : listed.value)
            if (s.is_object()) ids.insert(s.value("id", ""));
        return ids;
    }

    // A second window on the folder, holding its sessions: the one the saved window list brought
    // back, or else (the start-up builds one window per folder) a new window moved onto the folder
    // in place, as the app lets a window take a folder another window shows.
    bool open_second_window(std::string& how, std::vector<std::string>& problems) {
        second_window_sessions_.clear();
        if (auto held = sessions_in(SECOND_WINDOW)) {
            second_window_ = SECOND_WINDOW;
            second_window_sessions_ = *held;
            how = "from the saved window list";
            return true;
        }
        second_window_ = SECOND_WINDOW;
        if (settings_.mode == Mode::program) {
            // The program's windows are the platform's: a new empty one first.
            Request create;
            create.command = "create_window";
            const Reply made = app_->call(create, Timed{}, [](const HookCall&) { return true; });
            if (!made.answered || !made.ok || !made.value.is_string()) {
                problems.push_back("[driver] create_window answered " + made.value.dump().substr(0, 300));
                return false;
            }
            second_window_ = made.value.get<std::string>();
        }
        Request move;
        move.command = "set_working_directory";
        move.args = {{"path", folder_.string()}};
        move.window = second_window_;
        const Reply moved = app_->call(move, Timed{}, [](const HookCall&) { return true; });
        if (!moved.answered || !moved.ok) {
            problems.push_back("[unknown-answer] set_working_directory onto the folder a window shows answered " +
                               moved.value.dump().substr(0, 300));
            return false;
        }
        how = "moved onto the folder in place";
        if (auto held = sessions_in(second_window_)) second_window_sessions_ = *held;
        return !second_window_sessions_.empty();
    }

    // ---- what was drawn and what landed ---------------------------------------------------------

    static void count(Outcome& outcome, const std::string& what, bool landed) {
        auto& counted = outcome.draws[what];
        ++counted.drawn;
        if (landed) ++counted.landed;
    }

    // The operation's draws (it applied): a kill lands when it cut the operation before its answer,
    // an edit while it ran when it was made.
    void count_draws(const Op& op, const Step& step, Outcome& outcome) {
        const std::string at = std::to_string(step_index_) + " ";
        if (op.kill.at == Kill::At::moment) {
            const std::string where = op.kill.when.by_time() ? "after" : op.kill.when.hook;
            count(outcome, "kill " + (op.kill.when.by_time() ? std::string("by time") : "at " + where), step.reply.killed);
            if (step.reply.killed) outcome.landed.push_back(at + "kill " + where);
        }
        if (op.during) {
            const std::string where = op.during->when.by_time() ? "after" : op.during->when.hook;
            count(outcome, "edit " + (op.during->when.by_time() ? std::string("by time") : "at " + where), step.during_made);
            const Edit& edit = op.during->edit;
            count(outcome, std::string("edit during a ") + op_kind_name(op.kind) + " by " +
                               (edit.actor == Actor::user ? "the user" : "an agent"),
                  step.during_made);
            count(outcome, std::string("edit during: ") + edit_kind_name(edit.kind), step.during_made);
            if (step.during_made) outcome.landed.push_back(at + "during " + where);
        }
        if (op.folder) count(outcome, std::string(op_kind_name(op.kind)) + " of the user's folder", step.reply.answered);
    }

    // Every session is whole and listed, or gone: each listed session's worktree a worktree on its
    // branch, and no worktree or session branch in the private repository that no listed session
    // has (a creation or a removal cut short and left so).
    // The branch the registration of a session's worktree names for its HEAD ("refs/heads/…"), or
    // nothing when HEAD is detached or the registration unreadable.
    std::string registered_branch(const std::string& id) const {
        std::ifstream named(repo_->gitdir() / "worktrees" / id / "HEAD");
        std::string line;
        std::getline(named, line);
        return line.starts_with("ref: ") ? line.substr(5) : std::string();
    }

    void check_whole_or_gone(std::vector<std::string>& problems) {
        std::set<std::string> worktrees, branches;
        for (const auto& s : record_.sessions) {
            worktrees.insert(fs::path(s.worktree).lexically_normal().string());
            const std::string id = fs::path(s.worktree).filename().string();
            // The program lists no branch: the one its registration's HEAD names (or named before
            // the agent's own git put HEAD on another branch).
            const auto elsewhere = checked_out_elsewhere_.find(s.id);
            std::string branch = "refs/heads/" + s.branch;
            if (s.branch.empty()) branch = elsewhere != checked_out_elsewhere_.end() ? elsewhere->second : registered_branch(id);
            // Back on its branch (the Save's or the Pull's HEAD check put it there, or the agent).
            if (elsewhere != checked_out_elsewhere_.end() && registered_branch(id) == branch) {
                checked_out_elsewhere_.erase(elsewhere);
            }
            const bool away = checked_out_elsewhere_.count(s.id) > 0;
            branches.insert(branch);
            const auto head = repo_->resolve("HEAD", s.worktree);
            if (!fs::is_regular_file(fs::path(s.worktree) / ".git") || !head || branch.empty() ||
                (!away && head != repo_->resolve(branch)))
                problems.push_back("[half-session] the listed session " + s.id + " is not a whole worktree on its branch");
        }
        // A creation or a removal whose git steps a time limit cut short stays noted in the private
        // repository, and the next start finishes it: what it left is not judged till then.
        std::set<std::string> noted_branches, noted_worktrees;
        std::error_code ec;
        for (fs::directory_iterator it(repo_->gitdir() / "session-changes", ec), end; !ec && it != end; it.increment(ec)) {
            std::ifstream note(it->path());
            std::string kind, folder, branch, worktree;
            if (std::getline(note, kind) && std::getline(note, folder) && std::getline(note, branch) &&
                std::getline(note, worktree)) {
                noted_branches.insert("refs/heads/" + branch);
                noted_worktrees.insert(fs::path(worktree).lexically_normal().string());
            }
        }
        std::istringstream listing(repo_->try_git({"worktree", "list", "--porcelain"}).value_or(""));
        for (std::string line; std::getline(listing, line);) {
            if (!line.starts_with("worktree ")) continue;
            const fs::path path = fs::path(line.substr(9)).lexically_normal();
            if (path == fs::path(repo_->gitdir()).lexically_normal()) continue;
            if (!worktrees.count(path.string()) && !noted_worktrees.count(path.string()))
                problems.push_back("[half-session] the private repository holds a worktree no listed session has: " +
                                   path.string());
        }
        std::istringstream refs(repo_->try_git({"for-each-ref", "--format=%(refname)", "refs/heads/session/"}).value_or(""));
        for (std::string ref; std::getline(refs, ref);)
            if (!branches.count(ref) && !noted_branches.count(ref))
                problems.push_back("[half-session] the branch " + ref + " outlived its session");
    }

    // ---- the answer -----------------------------------------------------------------------------

    void read_answer(Step& step, std::vector<std::string>& problems) {
        const Reply& reply = step.reply;
        const OpKind kind = step.op->kind;
        if (reply.crashed) {
            problems.push_back("[crash] " + reply.crash);
            return;
        }
        if (reply.over_time) {
            problems.push_back("[hung] no answer within " + std::to_string(step.request.limit.count()) + " s");
            return;
        }
        if (!reply.answered) return;
        if (!reply.ok) {
            step.failure = reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
            step.known = known_failure(kind, step.failure, step.op->git_limit.has_value());
            if (!step.known) problems.push_back("[unknown-answer] " + step.failure.substr(0, 600));
            if (step.known && step.known->name == "could not sync") check_sync_failure(step, problems);
            if (step.known && step.known->name == "links not held") check_links_not_held(step, problems);
            if (step.known && step.known->name == "folder gone") check_folder_gone(step, problems);
            return;
        }
        step.ok = true;
        const json& value = reply.value;
        if ((kind == OpKind::save || kind == OpKind::save_close || kind == OpKind::pull) && value.is_object()) {
            if (value.contains("conflict") && value["conflict"].is_array()) {
                step.conflicted = true;
                conflicts_[step.session] = value["conflict"];
            } else if (kind == OpKind::pull && !value.value("home_moved", false)) {
                conflicts_.erase(step.session);
            }
            if (value.contains("kept_session_side") && value["kept_session_side"].is_array())
                for (const json& kept : value["kept_session_side"])
                    if (kept.is_object()) step.kept_session_side.insert(kept.value("path", ""));
        }
        if (kind == OpKind::resolve) conflicts_.erase(step.session);
    }

    // A Save's write into the folder that failed part way is sound only where the folder's kind
    // makes it fail: a link of the merge on a folder that holds no links (exFAT answers ENOSYS).
    void check_sync_failure(const Step& step, std::vector<std::string>& problems) {
        static const std::regex failed_write("Failed to write (.+) on Save: (.*)");
        std::smatch found;
        const std::string plain = without_origin(step.failure);
        const std::size_t cut = plain.find(". Your folder already");
        const std::string error = plain.substr(0, cut == std::string::npos ? plain.find(". Nothing in your") : cut);
        const std::string reason = error.substr(std::min(error.size(), std::string("Couldn't sync the published changes to your folder: ").size()));
        std::optional<std::string> merge = save_merge(step);
        if (std::regex_match(reason, found, failed_write) && on_exfat(settings_.kind) && merge) {
            const auto entry = repo_->at(*merge, found[1].str());
            if (entry && entry->mode == "120000") return;
        }
        problems.push_back("[sync-failed] the Save's write into the folder failed where this kind of folder takes "
                           "every write: " + plain.substr(0, 400));
    }

    // A discard that did not write its file because the file's folder is gone from the session (or
    // from the user's folder, for a discard there).
    void check_folder_gone(const Step& step, std::vector<std::string>& problems) {
        const fs::path root = root_of(step.op->folder && step.session.empty() ? FOLDER : step.session);
        const fs::path folder = fs::path(step.discarded).parent_path();
        std::error_code ec;
        if (root.empty() || folder.empty() || fs::is_directory(root / folder, ec))
            problems.push_back("[folder-gone] the discard says the folder of " + step.discarded +
                               " is gone, but the session holds it: " + without_origin(step.failure));
    }

    // A Save that stopped at a link because the folder holds none: only on the kind of folder that
    // holds no links, and every path it names is a link of the merge.
    void check_links_not_held(const Step& step, std::vector<std::string>& problems) {
        const std::string plain = without_origin(step.failure);
        const std::string lead = "the folder's disk can't hold symbolic links: ";
        const std::size_t from = plain.find(lead);
        const std::size_t cut = plain.find(". Your folder already") != std::string::npos
                                    ? plain.find(". Your folder already")
                                    : plain.find(". Nothing in your folder");
        std::optional<std::string> merge = save_merge(step);
        if (!on_exfat(settings_.kind) || !merge || from == std::string::npos || cut == std::string::npos ||
            cut < from + lead.size()) {
            problems.push_back("[links-not-held] the Save says the folder holds no links where it does: " +
                               plain.substr(0, 400));
            return;
        }
        const std::string listed = plain.substr(from + lead.size(), cut - from - lead.size());
        for (std::size_t at = 0; at <= listed.size();) {
            std::size_t next = listed.find(", ", at);
            if (next == std::string::npos) next = listed.size();
            const std::string path = listed.substr(at, next - at);
            const auto entry = repo_->at(*merge, path);
            if (!entry || entry->mode != "120000")
                problems.push_back("[links-not-held] the Save names " + path + " as a link the folder can't hold, "
                                   "but the merge holds no link there: " + plain.substr(0, 400));
            at = next + 2;
        }
    }

    // ---- the user's folder ----------------------------------------------------------------------

    bool same(const std::optional<Entry>& a, const std::optional<Entry>& b, bool modes) const {
        if (!a || !b) return !a && !b;
        if (a->kind != b->kind || a->blob != b->blob) return false;
        return !modes || a->kind != Entry::Kind::file || a->exec == b->exec;
    }

    bool matches(const std::optional<Entry>& e, const std::optional<GitEntry>& g, bool modes) const {
        if (!e || !g) return !e && !g;
        if (e->blob != g->blob) return false;
        if (e->kind == Entry::Kind::link) return g->mode == "120000";
        if (e->kind != Entry::Kind::file) return false;
        if (g->mode != "100644" && g->mode != "100755") return false;
        return !modes || e->exec == (g->mode == "100755");
    }

    // The session's "Session changes" onto `head`, which a step killed before its commit moved the
    // branch left as an object: the next step's commit of the same edits onto the same head in the
    // same second is that very commit, so it is no new one, yet it is the step's own record of them.
    std::vector<std::string> recommitted_onto(const Step& step, const std::string& head) {
        std::vector<std::string> found;
        for (const auto& [id, c] : repo_->known_commits())
            if (c.subject == "Session changes: " + step.name && c.parents == std::vector<std::string>{head})
                found.push_back(id);
        return found;
    }

    // The merge with that subject whose first parent is one of `heads` or a commit of the step: what
    // the step merged onto a head (a commit git made before, from the same parents and tree in the
    // same second, is the same commit: it need not be new; so is the Save's snapshot of the folder
    // onto a head, which a Save killed in the same second may have made already). One the step made
    // comes first, then one the step's session or `main` now stands on, then one of the folder's
    // state the step found or left on `main` or the conflict it resolves named: a restore may take
    // the session back to `head` after an earlier merge onto it, made of that state or another,
    // and a cut Pull may have made the same merge in an earlier second. With `merged`, its second
    // parent is `merged` or a commit of the step too.
    std::optional<std::string> merge_onto(const Step& step, const std::string& subject,
                                          const std::vector<std::string>& heads,
                                          const std::optional<std::string>& merged = std::nullopt,
                                          bool second_named = false) {
        std::set<std::string> onto(step.fresh.begin(), step.fresh.end());
        for (const std::string& head : heads) {
            onto.insert(head);
            for (const auto& [id, c] : repo_->known_commits())
                if (c.subject == "Sync folder state" && c.parents.size() == 1 && c.parents[0] == head) onto.insert(id);
            for (const std::string& id : recommitted_onto(step, head)) onto.insert(id);
        }
        std::set<std::string> from(step.fresh.begin(), step.fresh.end());
        if (merged) from.insert(*merged);
        std::set<std::string> states;
        for (const auto& state : {step.main_before, step.main_after})
            if (state) states.insert(*state);
        if (step.request.args.is_object() && step.request.args.contains("target") &&
            step.request.args["target"].is_string())
            states.insert(step.request.args["target"].get<std::string>());
        std::vector<std::string> tips;
        if (auto head_after = step.head_after.find(step.session); head_after != step.head_after.end() && head_after->second)
            tips.push_back(*head_after->second);
        if (step.main_after) tips.push_back(*step.main_after);
        std::optional<std::string> found, of_a_state, stood_on;
        for (const auto& [id, c] : repo_->known_commits()) {
            const bool named = subject.ends_with(": ") ? c.subject.starts_with(subject) : c.subject == subject;
            if (!named || c.parents.size() != 2 || !onto.count(c.parents[0])) continue;
            if (second_named && !from.count(c.parents[1])) continue;
            if (std::find(step.fresh.begin(), step.fresh.end(), id) != step.fresh.end()) return id;
            const bool on_a_tip = std::any_of(tips.begin(), tips.end(),
                                              [&](const std::string& tip) { return repo_->ancestry(tip).count(id) > 0; });
            (on_a_tip ? stood_on : states.count(c.parents[1]) ? of_a_state : found) = id;
        }
        return stood_on ? stood_on : of_a_state ? of_a_state : found;
    }

    // The Save's merge of the session into `main`: onto `main` as the Save's own snapshot left it
    // (`main` as the step found it, a snapshot of the step, or the merge of an earlier Save stopped
    // once its write was whole, which that snapshot put onto `main` first), of the session's head
    // as the step found it or a commit of the step. A merge an earlier Save made of the same `main`
    // and was stopped before publishing is not this Save's (a session restored to a checkpoint
    // `main` holds has nothing to merge, and its Save makes none).
    std::optional<std::string> save_merge(const Step& step) {
        auto head = step.head_before.count(step.session) ? step.head_before.at(step.session) : std::nullopt;
        if (auto healed = step.healed.find(step.session); healed != step.healed.end()) head = healed->second;
        std::vector<std::string> heads;
        if (step.main_before) heads.push_back(*step.main_before);
        if (auto finished = finished_by_the_step(step)) heads.push_back(*finished);
        return merge_onto(step, SAVE_MERGE + step.name, heads, head, true);
    }

    // The merge of a Save stopped once its write into the folder was whole (`refs/tolvane/written`
    // as the step found it) that the step's first commit onto `main` put there: `main` named its
    // first parent when the step began and stands on it now.
    std::optional<std::string> finished_by_the_step(const Step& step) {
        if (!step.written_before || !step.main_before || !step.main_after) return std::nullopt;
        const Commit& written = repo_->commit(*step.written_before);
        if (written.parents.empty() || written.parents[0] != *step.main_before) return std::nullopt;
        if (!repo_->ancestry(*step.main_after).count(*step.written_before)) return std::nullopt;
        return step.written_before;
    }

    // Whether the folder's side of `merge` renamed `path` away (git's rename from a common ancestor)
    // and the answer names the name it took: the session's change of the old name (a file turned
    // into a link, which git takes for a removal and a new link) settled the renamed file away, the
    // user's version is in the Save's snapshot, and the session's side stands at the old name.
    bool settled_at_its_new_name(const std::string& path, const std::string& merge, const Step& step) {
        const Commit& c = repo_->commit(merge);
        if (c.parents.size() != 2) return false;
        for (const std::string& base : repo_->merge_bases(c.parents[0], c.parents[1])) {
            const auto& renamed = repo_->renames(base, c.parents[0]);
            if (auto to = renamed.find(path); to != renamed.end() && step.kept_session_side.count(to->second))
                return true;
        }
        return false;
    }

    // The commits of the step with that subject (a prefix when it ends in ": ") and parent count.
    std::vector<std::string> fresh_with(const Step& step, const std::string& subject, std::size_t parents) {
        std::vector<std::string> found;
        for (const std::string& id : step.fresh) {
            const Commit& c = repo_->commit(id);
            const bool named = subject.ends_with(": ") ? c.subject.starts_with(subject) : c.subject == subject;
            if (named && c.parents.size() == parents) found.push_back(id);
        }
        return found;
    }

    // The bytes of a 3-way merge of texts, when git merges them cleanly.
    std::optional<std::string> merged_text(const std::optional<GitEntry>& base, const std::optional<GitEntry>& ours,
                                           const std::optional<GitEntry>& theirs) {
        // The same three blobs merge the same way: a judgement pairing many paths asks again and again.
        const auto blob_of = [](const std::optional<GitEntry>& e) { return e ? e->blob : std::string("-"); };
        const std::string key = blob_of(base) + " " + blob_of(ours) + " " + blob_of(theirs);
        if (auto known = merged_texts_.find(key); known != merged_texts_.end()) return known->second;
        return merged_texts_[key] = merge_file(base, ours, theirs);
    }

    std::optional<std::string> merge_file(const std::optional<GitEntry>& base, const std::optional<GitEntry>& ours,
                                          const std::optional<GitEntry>& theirs) {
        const fs::path scratch = home_->root() / "merge-scratch";
        fs::create_directories(scratch);
        const auto put = [&](const char* name, const std::optional<GitEntry>& entry) {
            const auto made = entry ? merged_bases_.find(entry->blob) : merged_bases_.end();
            std::ofstream(scratch / name, std::ios::binary | std::ios::trunc)
                << (!entry                         ? std::string()
                    : made != merged_bases_.end() ? made->second
                                                  : repo_->blob_bytes(entry->blob));
            return (scratch / name).string();
        };
        const std::string o = put("ours", ours), b = put("base", base), t = put("theirs", theirs);
        const Ran ran = run_program({"git", "merge-file", "-p", "--quiet", o, b, t});
        if (ran.code != 0) return std::nullopt;
        return ran.out;
    }

    enum class Replaced { kept, settled, unexplained, no_copy };

    // Whether `x` (a merge's entry) carries `held` (the place's version), given what the merge base
    // and the other side hold for it: the same content, or the base's content untouched by the
    // place (so the other side's stands), or git's text merge of the three; and the place's
    // executable bit unless the place left it as the base had it.
    bool carried(const Entry& held, const std::optional<GitEntry>& base, const std::optional<GitEntry>& theirs,
                 const std::optional<GitEntry>& x, bool modes) {
        bool content = false;
        if (x && x->blob == held.blob) content = true;
        if (!content && base && base->blob == held.blob)
            content = (x && theirs && x->blob == theirs->blob) || (!x && !theirs);
        // Links and nested repositories' entries (a commit of another repository) are no texts to merge.
        const auto text = [](const GitEntry& e) { return e.mode != "120000" && e.mode != "160000"; };
        if (!content && base && theirs && x && held.kind == Entry::Kind::file && text(*x) && text(*theirs) &&
            text(*base))
            if (auto merged = merged_text(base, GitEntry{"100644", held.blob}, theirs);
                merged && blob_id(*merged) == x->blob)
                content = true;
        if (!content) return false;
        if (!modes || !x || held.kind != Entry::Kind::file) return true;
        const bool x_exec = x->mode == "100755";
        return held.exec == x_exec || (base && held.exec == (base->mode == "100755"));
    }

    // Whether a write of merge `x` over `held` (what the place held at `path`; the place's side is
    // the merge's first parent) keeps what the place held: the first parent held it (it was
    // committed or snapshotted before the merge), and the merge carries it, at the path or where a
    // rename on either side took it (each pairing of the paths a side renamed is tried); or the
    // place's version is settled away by the rules (a binary, a link, or a deletion on one side:
    // the other side's version kept). Where the two sides have several best common ancestors (each
    // merged the other's line: a session that pulled the base a stopped Save had written its merge
    // onto, saved onto that merge), git merges them into one base first; the place's version is
    // carried when it is against any of them, since the other side stands on each.
    Replaced replaced(const std::optional<Entry>& held, const std::string& path, const std::string& x, bool modes) {
        const Commit& merge = repo_->commit(x);
        if (merge.parents.size() < 2) return Replaced::unexplained;
        const std::string ours = merge.parents[0];
        const std::string theirs = merge.parents[1];
        if (!matches(held, repo_->at(ours, path), modes)) return Replaced::no_copy;
        std::vector<std::optional<std::string>> bases;
        for (std::string& base : repo_->merge_bases(ours, theirs)) bases.emplace_back(std::move(base));
        if (bases.empty()) bases.emplace_back(std::nullopt);
        Replaced judged = Replaced::unexplained;
        for (const auto& base : bases) {
            const Replaced against = replaced_from(held, path, x, base, modes);
            if (against == Replaced::kept) return against;
            if (against == Replaced::settled) judged = against;
        }
        // Against the one base git merges the two into: a version each base reached by half (the
        // session's edit on one line, the user's on the other) is whole there, and a place that
        // holds just that left it as it was, so the other side's change of it stands.
        if (judged == Replaced::unexplained && held && bases.size() == 2 && bases[0] && bases[1])
            if (const auto base = merged_base_at(*bases[0], *bases[1], path);
                base && carried(*held, base, repo_->at(theirs, path), repo_->at(x, path), modes))
                return Replaced::kept;
        return judged;
    }

    // What git's merge of the two bases `a` and `b` holds at `path`, when both hold a text there and
    // it merges cleanly; its bytes are kept for `merge_file` (the blob is in no repository).
    std::optional<GitEntry> merged_base_at(const std::string& a, const std::string& b, const std::string& path) {
        const auto a_at = repo_->at(a, path), b_at = repo_->at(b, path);
        const auto text = [](const std::optional<GitEntry>& e) {
            return e && e->mode != "120000" && e->mode != "160000";
        };
        if (!text(a_at) || !text(b_at) || a_at->mode != b_at->mode || a_at->blob == b_at->blob) return std::nullopt;
        const auto under = repo_->merge_bases(a, b);
        if (under.size() != 1) return std::nullopt;
        const auto merged = merged_text(repo_->at(under.front(), path), a_at, b_at);
        if (!merged) return std::nullopt;
        const std::string id = blob_id(*merged);
        merged_bases_.emplace(id, *merged);
        return GitEntry{a_at->mode, id};
    }

    // `replaced` against one common ancestor `base` of the merge's two sides (none: unrelated).
    Replaced replaced_from(const std::optional<Entry>& held, const std::string& path, const std::string& x,
                           const std::optional<std::string>& base, bool modes) {
        const Commit& merge = repo_->commit(x);
        const std::string ours = merge.parents[0];
        const std::string theirs = merge.parents[1];
        const auto ours_at = repo_->at(ours, path);
        const auto base_at = base ? repo_->at(*base, path) : std::nullopt;
        const auto x_at = repo_->at(x, path);
        if (!held) {
            // Nothing of the place's stood there; only a deletion of the base's file can be lost.
            if (!base_at || !x_at) return Replaced::kept;
            return Replaced::settled;
        }
        const GitTree& base_tree = base ? repo_->tree_of_commit(*base) : GitTree{};
        const GitTree& ours_tree = repo_->tree_of_commit(ours);
        const GitTree& theirs_tree = repo_->tree_of_commit(theirs);
        const GitTree& x_tree = repo_->tree_of_commit(x);
        // Where the path came from in the base (a rename on the place's side), where the other side
        // has that (a rename there), and where the merge may have put the result: a path new in
        // the merge, or one the other side made that the place holds too (a Save's write that
        // stopped part way left the session's rename of the path written beside it).
        std::vector<std::string> from{path};
        for (const auto& [q, e] : base_tree)
            if (!ours_tree.count(q) && q != path) from.push_back(q);
        std::vector<std::string> new_in_theirs, new_in_x{path};
        for (const auto& [r, e] : theirs_tree)
            if (!base_tree.count(r)) new_in_theirs.push_back(r);
        for (const auto& [r, e] : x_tree)
            if (r != path && (!ours_tree.count(r) || std::find(new_in_theirs.begin(), new_in_theirs.end(), r) !=
                                                         new_in_theirs.end()))
                new_in_x.push_back(r);
        // A side that removed or added thousands of paths (the larger fixture's folder renamed or
        // removed) would pair each of them with each, millions of pairings for every path judged:
        // there the pairings are the renames git itself finds between the base and each side, as its
        // merge pairs the paths.
        if (base && from.size() * (new_in_theirs.size() + 1) > MANY_PAIRINGS) {
            std::vector<std::string> renamed_from{path};
            for (const auto& [b, now_at] : repo_->renames(*base, ours))
                if (now_at == path && b != path) renamed_from.push_back(b);
            from = std::move(renamed_from);
            const auto& theirs_renames = repo_->renames(*base, theirs);
            std::vector<std::string> renamed_to;
            for (const std::string& b : from)
                if (auto r = theirs_renames.find(b); r != theirs_renames.end()) renamed_to.push_back(r->second);
            new_in_theirs = std::move(renamed_to);
        }
        for (const std::string& b : from) {
            const auto b_at = base ? repo_->at(*base, b) : std::nullopt;
            std::vector<std::string> to{b};
            to.insert(to.end(), new_in_theirs.begin(), new_in_theirs.end());
            for (const std::string& t : to) {
                const auto t_at = repo_->at(theirs, t);
                if (b != path && !b_at) continue;
                for (const std::string& at_x : new_in_x) {
                    if (at_x != path && at_x != t && b == path && t == path) continue;
                    if (carried(*held, b_at, t_at, repo_->at(x, at_x), modes)) return Replaced::kept;
                }
            }
        }
        // The settlements: the other side's version (or deletion) of a binary, a link, or a file
        // one side deleted.
        const auto binary = [&](const std::optional<GitEntry>& e) {
            // A nested repository's entry names a commit of its own repository, not a blob here.
            return e && e->mode != "120000" && e->mode != "160000" &&
                   repo_->blob_bytes(e->blob).find('\0') != std::string::npos;
        };
        // The other side's version is looked for at the path, and at each path the place's side no
        // longer has that the other side still does (a rename on the place's side: git settles the
        // conflict at the new path, where the other side's version of the old path is then kept).
        for (const std::string& b : from) {
            const auto b_base = base ? repo_->at(*base, b) : std::nullopt;
            const auto b_theirs = repo_->at(theirs, b);
            if (b != path && (!b_base || !b_theirs)) continue;
            const bool theirs_kept = (!x_at && !b_theirs) || (x_at && b_theirs && x_at->blob == b_theirs->blob);
            const bool linked = (ours_at && ours_at->mode == "120000") || (b_theirs && b_theirs->mode == "120000");
            if (theirs_kept && (!b_theirs || linked || binary(ours_at) || binary(b_theirs) || binary(b_base)))
                return Replaced::settled;
        }
        // A file the other side renamed to the path unchanged is, on that side of git's conflict,
        // the place's version of the old path carried through the rename: keeping that side there
        // keeps the place's version of the old path (the place added its own file at the path).
        if (const auto theirs_at = repo_->at(theirs, path); theirs_at && !base_at && x_at)
            for (const auto& [b, e] : base_tree) {
                if (b == path || theirs_tree.count(b) || e.blob != theirs_at->blob) continue;
                const auto b_ours = repo_->at(ours, b);
                if (b_ours && b_ours->blob == x_at->blob && (binary(b_ours) || binary(ours_at) || binary(theirs_at)))
                    return Replaced::settled;
            }
        return Replaced::unexplained;
    }

    // Whether a hook's path (absolute) lies where the Save's write into the folder stands the entries
    // it takes out: beside them in the folder, or in the Save's own stage of the private repository
    // (a write into a session stages elsewhere).
    bool writes_into_folder(const std::string& hook_path) const {
        const auto below = [&](const fs::path& root) { return hook_path.starts_with(root.string() + "/"); };
        return below(folder_) || (repo_ && below(repo_->gitdir() / private_folders::SAVE_STAGING));
    }

    // The user renamed a folder of the folder while the Save's write held one of its files out of its
    // place (moved aside, or exchanged with its copy, to be compared with what the write checked):
    // the rename could not carry the file. The write, finding its folder moved, puts it back through
    // the folder it opened, which is the renamed one now, or whatever runs after a kill puts it back
    // by its old path: the file then stands where the rename would have taken it had it been in
    // place, or where it stood, holding what it held. Either is what the user asked of it. Noted
    // here, judged once the step ended (`settle_held_aside`). `at`: the entry the write was at, as
    // the write names it.
    void note_held_aside(const Edit& edit, const Made& made, const std::string& at, Step& step) const {
        if (edit.actor != Actor::user || edit.kind != EditKind::folder_rename || made.moved_to.empty()) return;
        if (!key(at).starts_with(key(made.path) + "/")) return;
        const auto held = get(step.before.at(FOLDER), at);
        if (!held) return;
        step.held_aside.push_back({at, made.moved_to + at.substr(made.path.size()), *held});
    }

    // Where each file noted by `note_held_aside` ended, when the operation did not answer success (a
    // write that went through wrote its merge there, and is judged so): whole at the rename's path
    // with nothing at its own, it is the rename's, its old path removed by the user; whole at its
    // own path with nothing at the rename's, it stayed. A Save cut short before its answer (a kill)
    // may leave instead its copy that stood in the entry's place and went along with the folder,
    // the merge's version at the old path: the folder is then as had the write put it there before
    // the user's rename, which the user cannot tell apart, so long as the merge keeps the file's
    // version. Anything else is judged as any edit made while the step ran.
    void settle_held_aside(Step& step, Outcome& outcome) {
        if (step.held_aside.empty() || (step.reply.answered && step.reply.ok)) return;
        const Tree& after = step.after.at(FOLDER);
        const bool modes = modes_kept(FOLDER);
        const bool cut_short = !step.reply.answered;
        const auto merge = cut_short ? save_merge(step) : std::nullopt;
        for (const Step::HeldAside& held : step.held_aside) {
            const auto at_old = get(after, held.at);
            const auto at_new = get(after, held.moved_to);
            const bool carried = same(at_new, held.entry, modes) && !at_old;
            const bool stayed = same(at_old, held.entry, modes) && !at_new;
            const bool written = !carried && !stayed && merge && !at_old && at_new &&
                                 matches(at_new, repo_->at(*merge, held.at), modes) &&
                                 replaced(held.entry, held.at, *merge, modes) == Replaced::kept;
            count(outcome, "a file held aside as the user renamed its folder: at the rename's path", carried);
            count(outcome, "a file held aside as the user renamed its folder: at its own path", stayed);
            if (cut_short)
                count(outcome, "a file held aside as the user renamed its folder: its copy at the rename's path",
                      written);
            auto& during = step.during[FOLDER];
            if (carried || written) {
                during[held.at] = std::nullopt;
                during[held.moved_to] = at_new;
                removed_[FOLDER].insert(key(held.at));
                remember_version(held.moved_to, *at_new);
            } else if (stayed) {
                during[held.at] = held.entry;
            }
        }
    }

    // Whether `p` is the discarded file carried along by a folder the user renamed while the discard
    // ran, after its last look at the file, and holds what the discard makes of it: the discard opened
    // the file's folder before the rename and acts through it wherever it went. The folder is then as
    // if the discard had come first and the user's rename after it (the file the user moved is the
    // one the record took in, so the discard would have taken it all the same): an order the user
    // cannot tell from the one they saw. A discard answered as done only.
    bool discard_before_folder_move(const Step& step, const std::string& p, const std::optional<Entry>& moved,
                                    const std::optional<Entry>& now,
                                    const std::map<std::string, std::optional<Entry>>& during,
                                    const std::optional<std::string>& recorded, bool modes) {
        const std::string& old_path = step.discarded;
        if (!step.ok || !recorded || !moved || old_path.empty() || key(p) == key(old_path)) return false;
        const auto left = during.find(old_path);
        if (left == during.end() || left->second) return false;
        bool carried = false;
        for (std::size_t slash = old_path.find('/'); slash != std::string::npos && !carried;
             slash = old_path.find('/', slash + 1)) {
            const std::string rest = old_path.substr(slash);
            carried = p.size() > rest.size() && p.ends_with(rest) &&
                      p.substr(0, p.size() - rest.size()) != old_path.substr(0, slash);
        }
        if (!carried || !matches(moved, repo_->at(*recorded, old_path), modes)) return false;
        const Commit& checkpoint = repo_->commit(step.target);
        const auto written = checkpoint.parents.empty() ? std::nullopt : repo_->at(checkpoint.parents[0], old_path);
        return matches(now, written, false);
    }

    // A restore or a discard of the user's folder itself. It records the folder's present state on
    // `main` first (the restore a snapshot, "Sync folder state"; the discard "Before discard", when
    // anything changed), then writes the checkpoint's files over the folder (the discard: its one
    // file's earlier version), leaving every file no snapshot takes as it is (an untracked file of
    // the user's folder is never removed); `main` then names the restored checkpoint (the discard:
    // its "Reverted <name>" on top). An edit made while it ran still stands, unless the record took
    // it in; a path it replaced held what the record holds.
    void check_folder_checkout(const Step& step, std::vector<std::string>& problems) {
        const Tree& before = step.before.at(FOLDER);
        const Tree& after = step.after.at(FOLDER);
        const bool modes = modes_kept(FOLDER);
        const bool restore = step.op->kind == OpKind::restore;
        // What `main` named when the record was made: as the step found it, or the merge of a Save
        // stopped once its write was whole, which every commit onto `main` puts there first.
        std::set<std::string> onto;
        std::optional<std::string> recorded = step.main_before;
        if (step.main_before) onto.insert(*step.main_before);
        if (step.written_before && step.main_before) {
            const Commit& written = repo_->commit(*step.written_before);
            if (!written.parents.empty() && written.parents[0] == *step.main_before) {
                onto.insert(*step.written_before);
                recorded = step.written_before;
            }
        }
        // The record is a commit the step made, or one the step moved `main` to whose object an
        // earlier step had already written: a snapshot that could not move `main` (a Save stopped
        // by a lock) leaves the very commit the record makes within the same second, same tree,
        // same parent, same time.
        std::vector<std::string> made = step.fresh;
        const std::vector<std::string> moves = repo_->moves_of("refs/heads/main");
        for (std::size_t i = 0; i + step.main_moves_before < moves.size(); ++i)
            if (std::find(made.begin(), made.end(), moves[i]) == made.end()) made.push_back(moves[i]);
        for (const std::string& id : made) {
            const Commit& c = repo_->commit(id);
            if (c.parents.size() == 1 && (c.subject == "Sync folder state" || c.subject == "Before discard") &&
                (onto.empty() || onto.count(c.parents[0])))
                recorded = id;
        }
        const auto during = step.during.count(FOLDER) ? step.during.at(FOLDER)
                                                      : std::map<std::string, std::optional<Entry>>{};
        const Commit& checkpoint = repo_->commit(step.target);
        std::set<std::string> paths;
        for (const auto& [p, e] : before) paths.insert(p);
        for (const auto& [p, e] : after) paths.insert(p);
        for (const auto& [p, e] : during) paths.insert(p);
        bool changed = false;
        const std::string what = restore ? "restore" : "discard";
        for (const std::string& p : paths) {
            auto was = get(before, p);
            const auto now = get(after, p);
            const auto d = during.find(p);
            if (d == during.end() && same(was, now, modes)) continue;
            if (step.grown.count(FOLDER + "\n" + p)) continue;
            if (d != during.end()) {
                if (same(now, d->second, modes)) continue;
                if (!restore && discard_before_folder_move(step, p, d->second, now, during, recorded, modes)) {
                    changed = true;
                    if (now)
                        remember_version(p, *now);
                    else
                        removed_[FOLDER].insert(key(p));
                    continue;
                }
                if (!recorded || !matches(d->second, repo_->at(*recorded, p), modes)) {
                    problems.push_back("[lost-edit] the user's edit of " + p + " made while the " + what + " ran (" +
                                       shown(d->second) + ") is gone: the folder holds " + shown(now));
                    continue;
                }
                was = d->second;
                if (same(was, now, modes)) continue;
            }
            changed = true;
            const std::string where = p + " changed from " + shown(was) + " to " + shown(now);
            if (!restore && key(p) != key(step.discarded)) {
                problems.push_back("[folder-changed] " + where + " in a discard of " + step.discarded);
                continue;
            }
            // On a folder that folds case the restore writes the checkpoint's file into the folder
            // the disk already has under another spelling ("docs/deep/more.md" into the user's
            // "Docs"): the checkpoint's path, which the folder finds under either spelling.
            const auto written = restore ? repo_->at(step.target, merge_spelling(step.target, p, after))
                                 : checkpoint.parents.empty() ? std::nullopt
                                                              : repo_->at(checkpoint.parents[0], p);
            // A file the discard writes back keeps its own permission bits.
            if (!matches(now, written, restore ? modes : modes && !was)) {
                problems.push_back("[folder-wrong] " + where + ", not the " +
                                   (restore ? "restored checkpoint's " : "checkpoint's parent's ") + shown_git(written));
                continue;
            }
            if (was && (!recorded || !matches(was, repo_->at(*recorded, p), modes))) {
                problems.push_back("[lost-edit] the " + what + " replaced the folder's " + p + " (" + shown(was) +
                                   "), which it did not record first" +
                                   (recorded ? " (" + recorded->substr(0, 10) + " holds " +
                                                   shown_git(repo_->at(*recorded, p)) + ")"
                                             : std::string()));
                continue;
            }
            // What the user asked the folder to take back is the user's own doing from here on: a
            // later snapshot records it (a discard or a restore cut short leaves main behind it).
            if (now)
                remember_version(p, *now);
            else
                removed_[FOLDER].insert(key(p));
        }
        if (changed && step.known && step.known->folder_untouched)
            problems.push_back("[wrote-though-said-not] the answer says nothing was changed, yet the folder changed: " +
                               without_origin(step.failure).substr(0, 300));
        if (!step.ok) return;
        if (restore && step.main_after != step.target)
            problems.push_back("[not-published] the restore of the folder answered success but main names " +
                               step.main_after.value_or("nothing").substr(0, 10) + ", not the restored checkpoint " +
                               step.target.substr(0, 10));
        if (!restore) {
            // The step's "Reverted" commit may bear the id of one an earlier step made: the same
            // discard in a session still on `main`'s commit, within the same second, writes the very
            // same commit, which is then no new one of this step but stands on what it recorded.
            const auto of_the_step = [&](const std::string& id) {
                if (std::find(step.fresh.begin(), step.fresh.end(), id) != step.fresh.end()) return true;
                const Commit& c = repo_->commit(id);
                return id != step.main_before && c.parents.size() == 1 &&
                       (c.parents[0] == recorded || onto.count(c.parents[0]));
            };
            const bool reverted = step.main_after && of_the_step(*step.main_after) &&
                                  repo_->commit(*step.main_after).subject.starts_with("Reverted ");
            if (!reverted && step.reply.value.is_object())
                problems.push_back("[not-published] the discard in the folder answered a checkpoint but main names " +
                                   step.main_after.value_or("nothing").substr(0, 10) + ", no \"Reverted\" commit of the step");
        }
    }

    // On a folder that folds case, the spelling the merge gives the folder's path `p` where the
    // merge lacks `p` itself: git's merge of a session that spells a folder "docs" with the folder's
    // side that the user respelled "Docs" holds both spellings, and a file the session added under
    // "docs/" is written into the one folder the disk has, "Docs/" — the merge's file under the
    // user's spelling of its folder. Only folders may be spelled otherwise, never the file's name.
    // A spelling the folder itself lists is its own path, never another's: a session that respelled
    // the folder ("src" to "Src") leaves "src/main.c" gone and "Src/main.c" standing.
    std::string merge_spelling(const std::string& merge, const std::string& p, const Tree& folder) {
        if (!on_exfat(settings_.kind) || repo_->at(merge, p)) return p;
        std::string found;
        for (const auto& [q, g] : repo_->tree_of_commit(merge))
            if (q != p && folders_respelled(q, p) && !folder.count(q)) {
                if (!found.empty()) return p;  // more than one other spelling: none is the folder's
                found = q;
            }
        return found.empty() ? p : found;
    }
    // The folder's entry at the merge's path `p` under the folder's own spelling of its folders.
    // A spelling the merge holds itself is the merge's own path, never another's.
    std::optional<Entry> at_folder_spelling(const Tree& folder, const std::string& p, const std::string& merge) {
        if (auto exact = get(folder, p); exact || !on_exfat(settings_.kind)) return exact;
        std::optional<Entry> found;
        for (const auto& [q, e] : folder)
            if (folders_respelled(q, p) && !repo_->at(merge, q)) {
                if (found) return std::nullopt;  // more than one other spelling: none is the folder's
                found = e;
            }
        return found;
    }
    // On a folder that folds case, whether the folder's `p`, which the merge lacks, is the merge's
    // file under another spelling of a folder on its way that the merge keeps too: a session that
    // respelled "src" to "Src" beside a file another side added under "src" ("src/extra.c") holds
    // both folders, the disk holds one, and the file is written into it under the spelling the
    // folder keeps, since the merge still holds paths under it. Only while it does: a folder the
    // merge keeps nothing under is respelled by the write.
    bool written_under_a_kept_folder(const Tree& folder, const std::string& p, const std::string& merge, bool modes) {
        if (!on_exfat(settings_.kind) || repo_->at(merge, p)) return false;
        const auto entry = get(folder, p);
        const std::string q = merge_spelling(merge, p, folder);
        if (!entry || q == p || !matches(entry, repo_->at(merge, q), modes)) return false;
        // The deepest folder of `p` spelled otherwise in `q` must hold another of the merge's paths.
        const std::vector<std::string> ours = parts_of(p), theirs = parts_of(q);
        std::string kept;
        for (std::size_t i = 0, n = ours.size(); i + 1 < n; ++i) {
            if (ours[i] != theirs[i]) {
                kept.clear();
                for (std::size_t j = 0; j <= i; ++j) kept += ours[j] + "/";
            }
        }
        if (kept.empty()) return false;
        for (const auto& [r, g] : repo_->tree_of_commit(merge))
            if (r != q && r.starts_with(kept)) return true;
        return false;
    }
    // Whether two paths name one file whose folders only are spelled in another letter case.
    static bool folders_respelled(const std::string& a, const std::string& b) {
        return a != b && folded(a) == folded(b) && fs::path(a).filename() == fs::path(b).filename();
    }
    // On a folder that folds case, the files a Save's respelling of a folder carried along: a file
    // no side of the merge holds (a name git refuses, such as "docs/.Git", or an ignored one) stays
    // in the one folder the disk has, which now lists the spelling the merge gives it ("Docs"). Each
    // is the same file, whole, at a path the file system takes as the one it stood at: the folder's
    // former spelling (`before`) and its new one (`after`) are both left unjudged. Only where the
    // merge holds files under the new spelling of that folder, and neither spelling of the file, or
    // the new spelling just as the file stands.
    std::set<std::string> carried_by_respelled_folder(const Tree& before, const Tree& after, const std::string& merge,
                                                      const std::map<std::string, std::optional<Entry>>& during,
                                                      bool modes) {
        std::set<std::string> carried;
        if (!on_exfat(settings_.kind)) return carried;
        const GitTree& merged = repo_->tree_of_commit(merge);
        for (const auto& [p, e] : after) {
            // A file the merge holds under the new spelling just as the folder held it under the
            // old one (the session respelled the folder, leaving the file as it was) is carried the
            // same way: the Save wrote none of its bytes.
            const auto merged_at = merged.find(p);
            const bool merged_as_it_was =
                merged_at != merged.end() && matches(std::optional<Entry>(e), merged_at->second, modes);
            if (before.count(p) || during.count(p) || (merged_at != merged.end() && !merged_as_it_was)) continue;
            for (const auto& [q, f] : before) {
                if (!folders_respelled(q, p) || after.count(q) || during.count(q) || merged.count(q)) continue;
                if (!same(std::optional<Entry>(f), std::optional<Entry>(e), modes)) continue;
                // The first folder spelled otherwise, in the new spelling: the merge must hold files there.
                const fs::path new_path(p), old_path(q);
                std::string folder;
                for (auto a = new_path.begin(), b = old_path.begin(); a != new_path.end() && b != old_path.end(); ++a, ++b) {
                    folder += (folder.empty() ? "" : "/") + a->string();
                    if (*a != *b) break;
                }
                const bool merge_spells_it = std::any_of(merged.begin(), merged.end(), [&](const auto& m) {
                    return m.first.starts_with(folder + "/");
                });
                if (!merge_spells_it) continue;
                carried.insert(p);
                carried.insert(q);
            }
        }
        return carried;
    }

    // On a folder that folds case, a Save cut short (killed, out of time) between its case-only
    // rename of an entry (README.md to the merge's rEADME.md, the one entry the disk has) and the
    // write of the merge's bytes into it: the merge's spelling `p` holds what the folder held under
    // the old spelling, which the merge drops. Nothing is lost: those bytes stand, and the merge's
    // are in its commit; it is the Save's first step on that entry without its second, as a kill
    // between two paths leaves one written and one not. Only where no edit touched either spelling.
    bool case_renamed_unwritten(const Step& step, const std::string& p, const std::optional<Entry>& now,
                                const Tree& before, const std::string& merge,
                                const std::map<std::string, std::optional<Entry>>& during) {
        if (!on_exfat(settings_.kind) || !now || get(before, p) || during.count(p)) return false;
        if (!step.reply.killed && !step.reply.over_time) return false;
        for (const auto& [q, e] : before)
            if (q != p && key(q) == key(p) && !during.count(q) && !repo_->at(merge, q) && same(e, now, false))
                return true;
        return false;
    }

    // The user removed (or renamed away) a file that an earlier Save cut short had written into the
    // folder and no record of the folder ever held: neither the snapshot nor the base the merge
    // starts from has the path, and the bytes removed are the session's own: the merge's, or an
    // earlier version of the session's that the cut-short Save wrote and a commit of the session's
    // line holds there (the session's file grew on since), untouched by the user since it was
    // written. Writing the merge's bytes back is the session's change coming in, not a settlement
    // over a version of the user's: the merge has no folder side to settle, so it has nothing to
    // name, and what the user did (a rename's new name, holding the leftover's bytes) stands beside it.
    bool own_leftover_removed(const std::string& p, const std::optional<Entry>& was, const std::string& merge,
                              const std::optional<GitEntry>& merged_at, bool modes) {
        if (!save_cut_short_ || !was || !merged_at) return false;
        const auto& parents = repo_->commit(merge).parents;
        if (parents.size() != 2) return false;
        if (!matches(was, merged_at, modes) && !session_leftover(p, *was, parents[1], modes)) return false;
        const auto base = merge_base_of(parents[0], parents[1]);
        return base && !repo_->at(*base, p);
    }

    // `was` at `p` is what a Save cut short wrote into the folder, no edit of the user's has touched
    // `p` since (from that Save's own step on, to this step), and a commit of the session's line
    // (the first parents from `session_tip`) holds those bytes at `p`.
    bool session_leftover(const std::string& p, const Entry& was, const std::string& session_tip, bool modes) {
        const auto wrote = cut_short_wrote_.find(key(p));
        if (wrote == cut_short_wrote_.end() || !same(wrote->second.second, was, modes)) return false;
        if (const auto edits = folder_edits_.find(key(p)); edits != folder_edits_.end())
            for (const int at : edits->second)
                if (at >= wrote->second.first && at < step_index_) return false;
        for (std::optional<std::string> c = session_tip; c;) {
            if (matches(was, repo_->at(*c, p), modes)) return true;
            const auto& parents = repo_->commit(*c).parents;
            c = parents.empty() ? std::nullopt : std::optional<std::string>(parents[0]);
        }
        return false;
    }

    void check_folder(const Step& step, std::vector<std::string>& problems) {
        if (step.op->folder && (step.op->kind == OpKind::restore || step.op->kind == OpKind::discard_file)) {
            check_folder_checkout(step, problems);
            return;
        }
        const Tree& before = step.before.at(FOLDER);
        const Tree& after = step.after.at(FOLDER);
        const bool modes = modes_kept(FOLDER);
        const OpKind kind = step.op->kind;
        const bool saving = kind == OpKind::save || kind == OpKind::save_close;
        std::optional<std::string> merge;
        if (saving) merge = save_merge(step);
        const auto during = step.during.count(FOLDER) ? step.during.at(FOLDER)
                                                      : std::map<std::string, std::optional<Entry>>{};
        std::set<std::string> paths;
        for (const auto& [p, e] : before) paths.insert(p);
        for (const auto& [p, e] : after) paths.insert(p);
        for (const auto& [p, e] : during) paths.insert(p);
        const std::set<std::string> carried =
            merge ? carried_by_respelled_folder(before, after, *merge, during, modes) : std::set<std::string>{};
        bool changed = false;
        for (const std::string& p : paths) {
            if (carried.count(p)) continue;
            auto was = get(before, p);
            const auto now = get(after, p);
            // A path an edit touched while the step ran is judged against that edit, whatever it
            // held before: an edit put back to the earlier content is lost as any other.
            const auto d = during.find(p);
            if (d == during.end() && same(was, now, modes)) continue;
            // A file that kept growing is judged by its latest bytes (`check_grown`).
            if (step.grown.count(FOLDER + "\n" + p)) continue;
            if (d != during.end()) {
                if (same(now, d->second, modes)) continue;
                // An edit the Save's snapshot of the folder took in (made while it walked the folder,
                // before it read that file) is the folder's version the merge starts from: the Save
                // may replace it by the merge, as it would an edit made before the Save.
                const bool recorded = saving && merge && !repo_->commit(*merge).parents.empty() &&
                                      matches(d->second, repo_->at(repo_->commit(*merge).parents[0], p), modes);
                // A removal of a file the session changed gives way to the session's version, as the
                // Save settles a deletion against a change: taken in by the snapshot, the merge settles
                // it and the answer names it; made after the snapshot, the write's check finds nothing
                // there to lose and writes the merge's file.
                if (!d->second && saving && merge && !repo_->commit(*merge).parents.empty() &&
                    matches(now, repo_->at(*merge, p), modes)) {
                    const auto snapshot_at = repo_->at(repo_->commit(*merge).parents[0], p);
                    const auto merged_at = repo_->at(*merge, p);
                    if (!snapshot_at || snapshot_at->blob != merged_at->blob || snapshot_at->mode != merged_at->mode) {
                        if (!snapshot_at && step.reply.answered && step.ok && !step.kept_session_side.count(p) &&
                            !own_leftover_removed(p, get(before, p), *merge, merged_at, modes))
                            problems.push_back("[unnamed-settlement] the Save kept the session's " + p +
                                               " over the user's removal its snapshot took in, and its answer's "
                                               "kept_session_side does not name it: " +
                                               step.reply.value.dump().substr(0, 400));
                        changed = true;
                        continue;
                    }
                }
                if (!recorded) {
                    problems.push_back("[lost-edit] the user's edit of " + p + " made while the operation ran (" +
                                       shown(d->second) + ") is gone: the folder holds " + shown(now));
                    continue;
                }
                was = d->second;
                if (same(was, now, modes)) continue;
            }
            changed = true;
            if (!saving) {
                problems.push_back("[folder-changed] " + p + " changed from " + shown(was) + " to " + shown(now) +
                                   " in an operation that doesn't write the folder");
                continue;
            }
            if (!merge) {
                problems.push_back("[folder-changed] " + p + " changed from " + shown(was) + " to " + shown(now) +
                                   " though the Save made no merge");
                continue;
            }
            const std::string merged_path = merge_spelling(*merge, p, after);
            const auto merged = repo_->at(*merge, merged_path);
            // On a folder that folds case, an answer naming the entry's new spelling (a case-only
            // rename written) names the entry, whose old spelling the folder no longer lists.
            const auto named = [&] {
                if (step.failure.find(p) != std::string::npos) return true;
                // A list past its first twenty names says how many more it holds (sessions/save.cpp).
                static const std::regex more(", and [0-9]+ more");
                if (std::regex_search(step.failure, more)) return true;
                if (!on_exfat(settings_.kind)) return false;
                // Any spelling names the entry on this folder: the answer may give the merge's
                // ("docs/deep/more.md") where the user respelled a folder on the way ("Docs").
                return folded(step.failure).find(key(p)) != std::string::npos;
            };
            if (step.known &&
                (step.known->name == "could not sync" || step.known->name == "changed while writing" ||
                 step.known->name == "held open for writing" ||
                 step.known->name == "links not held") &&
                !named())
                problems.push_back("[unnamed-write] the Save stopped part way and its answer does not name " + p +
                                   ", which it changed from " + shown(was) + " to " + shown(now) + ": " +
                                   without_origin(step.failure).substr(0, 300));
            // On a folder that folds case, a write stopped (a kill) between giving the folder's entry
            // the merge's spelling and its bytes leaves the folder's own version, whole, under the
            // new spelling: the next Save writes the bytes.
            const auto respelled_as_it_was = [&] {
                if (!on_exfat(settings_.kind) || was || repo_->commit(*merge).parents.empty()) return false;
                const std::string snapshot = repo_->commit(*merge).parents[0];
                for (const auto& [q, e] : before)
                    if (q != p && key(q) == key(p) && !after.count(q) && same(e, now, modes) &&
                        matches(now, repo_->at(snapshot, q), modes))
                        return true;
                return false;
            };
            if (!matches(now, merged, modes) && case_renamed_unwritten(step, p, now, before, *merge, during))
                continue;
            if (!matches(now, merged, modes) && !respelled_as_it_was()) {
                problems.push_back("[folder-wrong] " + p + " holds " + shown(now) + ", neither what it held (" +
                                   shown(was) + ") nor the Save's merge (" + shown_git(merged) + ")");
                continue;
            }
            if (!matches(now, merged, modes)) continue;
            Replaced judged = replaced(was, merged_path, *merge, modes);
            // The snapshot records the folder's version under the folder's spelling of its folders:
            // a merge that respelled one ("Src/main.c" for the folder's "src/main.c") replaced the
            // version its snapshot holds at the folder's path.
            if (judged == Replaced::no_copy && merged_path != p) judged = replaced(was, p, *merge, modes);
            switch (judged) {
                case Replaced::kept:
                    break;
                case Replaced::no_copy:
                    problems.push_back("[no-copy] the Save replaced " + p + " (" + shown(was) +
                                       "), which its snapshot of the folder does not hold (" +
                                       shown_git(repo_->at(repo_->commit(*merge).parents[0], p)) + ")");
                    break;
                case Replaced::settled:
                    if (step.reply.answered && step.ok && !step.kept_session_side.count(p) &&
                        !settled_at_its_new_name(p, *merge, step))
                        problems.push_back("[unnamed-settlement] the Save replaced the folder's " + p + " (" +
                                           shown(was) + ") with the session's side (" + shown(now) +
                                           ") and its answer's kept_session_side does not name it: " +
                                           step.reply.value.dump().substr(0, 400));
                    break;
                case Replaced::unexplained:
                    problems.push_back("[lost-edit] the folder's " + p + " (" + shown(was) +
                                       ") was replaced by the Save's merge (" + shown(now) +
                                       "), which does not bring it in, and no answer named it");
                    break;
            }
        }
        // What the answer promised.
        if (changed && ((step.known && step.known->folder_untouched) || step.conflicted))
            problems.push_back("[wrote-though-said-not] the answer says nothing was written, yet the folder changed: " +
                               without_origin(step.failure.empty() ? step.reply.value.dump() : step.failure)
                                   .substr(0, 300));
        if (saving && step.ok && !step.conflicted && merge) {
            // The merge of an earlier Save whose write was whole, which this Save's snapshot put
            // onto `main`: this Save wrote nothing, and the folder holds what the actors made of
            // that write since.
            const bool finished_earlier = merge == step.written_before &&
                                          std::find(step.fresh.begin(), step.fresh.end(), *merge) == step.fresh.end();
            std::vector<std::string> unwritten;
            if (!finished_earlier)
                for (const std::string& p : merge_delta(*repo_, *merge))
                    if (!during.count(p) && !step.grown.count(FOLDER + "\n" + p) &&
                        !matches(at_folder_spelling(after, p, *merge), repo_->at(*merge, p), modes) &&
                        !written_under_a_kept_folder(after, p, *merge, modes))
                        unwritten.push_back(p + " (" + shown(get(after, p)) + ", the merge " +
                                            shown_git(repo_->at(*merge, p)) + ")");
            if (!unwritten.empty())
                problems.push_back("[not-written] the Save answered Saved but the folder lacks the merge at " +
                                   listed(unwritten));
            if (!published(step, *merge))
                problems.push_back("[not-published] the Save answered Saved but main names " +
                                   step.main_after.value_or("nothing"));
        }
    }

    // Whether `main` after a Save that answered Saved is its merge or its own checkpoint of the
    // folder on the merge; after a closing Save of the window's last session, also the new
    // session's snapshot of the folder on either (its fork point), which can differ from its parent
    // only where the folder changed while the step ran (a file that kept growing, an edit made during it);
    // and the checkpoint on the Save's snapshot of the folder, when that snapshot stands on the
    // merge of an earlier Save's whole write.
    bool published(const Step& step, const std::string& merge) {
        if (!step.main_after) return false;
        std::string at = *step.main_after;
        if (at != merge && step.op->kind == OpKind::save_close && forked_from(step, at)) {
            const Commit& c = repo_->commit(at);
            const bool fresh = std::find(step.fresh.begin(), step.fresh.end(), at) != step.fresh.end();
            if (fresh && c.subject == "Sync folder state" && c.parents.size() == 1 &&
                changed_only_meanwhile(step, c.parents[0], at))
                at = c.parents[0];
        }
        if (at != merge && merge == step.written_before &&
            std::find(step.fresh.begin(), step.fresh.end(), merge) == step.fresh.end()) {
            // The merge of an earlier Save whose write into the folder was whole, put onto `main`
            // by this Save's snapshot of the folder, which then records, on that merge, what the
            // actors made of the write since (an edit while the app was down): with nothing of the
            // session left to merge, the Save's own checkpoint stands on that snapshot.
            const Commit& c = repo_->commit(at);
            if (c.parents.size() == 1) {
                const std::string below = c.parents[0];
                const Commit& b = repo_->commit(below);
                const bool fresh = std::find(step.fresh.begin(), step.fresh.end(), below) != step.fresh.end();
                if (fresh && b.subject == "Sync folder state" && b.parents == std::vector<std::string>{merge} &&
                    folder_since_write(step, merge, below))
                    return true;
            }
        }
        return at == merge || repo_->commit(at).parents == std::vector<std::string>{merge};
    }

    // Whether the trees of `from` and `to` differ only at paths where `to` holds what the folder
    // held when the step began, or what changed in it while the step ran.
    bool folder_since_write(const Step& step, const std::string& from, const std::string& to) {
        const GitTree& a = repo_->tree_of_commit(from);
        const GitTree& b = repo_->tree_of_commit(to);
        const Tree& folder = step.before.at(FOLDER);
        const auto during = step.during.find(FOLDER);
        const auto explained = [&](const std::string& p) {
            if (step.grown.count(FOLDER + "\n" + p) || (during != step.during.end() && during->second.count(p)))
                return true;
            const auto there = b.find(p);
            return matches(get(folder, p), there == b.end() ? std::nullopt : std::optional<GitEntry>(there->second),
                           modes_kept(FOLDER));
        };
        for (const auto& [p, g] : a) {
            const auto there = b.find(p);
            if ((there == b.end() || there->second.blob != g.blob || there->second.mode != g.mode) && !explained(p))
                return false;
        }
        for (const auto& [p, g] : b)
            if (!a.count(p) && !explained(p)) return false;
        return true;
    }

    // Whether a session the step made has `commit` as its HEAD.
    bool forked_from(const Step& step, const std::string& commit) const {
        for (const auto& [s, head] : step.head_after)
            if (!step.before.count(s) && head == commit) return true;
        return false;
    }

    // Whether the trees of `from` and `to` differ only at paths of the folder that changed while
    // the step ran.
    bool changed_only_meanwhile(const Step& step, const std::string& from, const std::string& to) {
        const GitTree& a = repo_->tree_of_commit(from);
        const GitTree& b = repo_->tree_of_commit(to);
        const auto during = step.during.find(FOLDER);
        const auto meanwhile = [&](const std::string& p) {
            return step.grown.count(FOLDER + "\n" + p) || (during != step.during.end() && during->second.count(p));
        };
        for (const auto& [p, g] : a) {
            const auto there = b.find(p);
            if ((there == b.end() || there->second.blob != g.blob || there->second.mode != g.mode) && !meanwhile(p))
                return false;
        }
        for (const auto& [p, g] : b)
            if (!a.count(p) && !meanwhile(p)) return false;
        return true;
    }

    // ---- the sessions ---------------------------------------------------------------------------

    void check_sessions(const Step& step, std::vector<std::string>& problems) {
        const OpKind kind = step.op->kind;
        std::set<std::string> places;
        for (const auto& [place, tree] : step.before)
            if (place != FOLDER) places.insert(place);
        for (const auto& [place, tree] : step.after)
            if (place != FOLDER) places.insert(place);
        for (const std::string& s : places) {
            const bool mine = s == step.session;
            if (step.gone.count(s)) {
                const bool removing = mine && (kind == OpKind::save_close || kind == OpKind::discard_session);
                if (!removing)
                    problems.push_back("[session-gone] the worktree of session " + s + " is gone after " +
                                       to_text(*step.op));
                continue;
            }
            if (!step.before.count(s)) {
                const bool making = kind == OpKind::create || kind == OpKind::discard_session || kind == OpKind::save_close;
                if (!making) problems.push_back("[session-appeared] a session " + s + " appeared");
                check_new_session(s, step, problems);
                continue;
            }
            check_session_files(s, step, problems);
        }
    }

    void check_new_session(const std::string& s, const Step& step, std::vector<std::string>& problems) {
        const auto head = step.head_after.count(s) ? step.head_after.at(s) : std::nullopt;
        if (!head) {
            problems.push_back("[new-session-wrong] the new session " + s + " has no HEAD");
            return;
        }
        const Tree& files = step.after.at(s);
        std::vector<std::string> wrong;
        for (const auto& [p, g] : repo_->tree_of_commit(*head))
            if (!matches(get(files, p), g, true)) wrong.push_back(p);
        for (const auto& [p, e] : files)
            if (!repo_->at(*head, p) && !ignores(files, p) && !is_junk(p)) wrong.push_back(p);
        if (!wrong.empty())
            problems.push_back("[new-session-wrong] the new session " + s + " does not hold its fork point's tree at " +
                               listed(wrong));
    }

    void check_session_files(const std::string& s, const Step& step, std::vector<std::string>& problems) {
        const OpKind kind = step.op->kind;
        const bool mine = s == step.session;
        const Tree& before = step.before.at(s);
        const Tree& after = step.after.at(s);
        const auto during = step.during.count(s) ? step.during.at(s) : std::map<std::string, std::optional<Entry>>{};
        const auto head_after = step.head_after.count(s) ? step.head_after.at(s) : std::nullopt;
        auto head_before = step.head_before.count(s) ? step.head_before.at(s) : std::nullopt;
        // HEAD put back on the session's branch by the step's check: the step went on from the tip.
        const auto healed = step.healed.find(s);
        const std::optional<std::string> head_elsewhere = healed != step.healed.end() ? head_before : std::nullopt;
        if (healed != step.healed.end()) head_before = healed->second;
        // The merge this step writes into the session, if it writes one.
        std::optional<std::string> merge;
        if (mine && (kind == OpKind::pull || kind == OpKind::resolve || kind == OpKind::save))
            merge = merge_onto(step, kind == OpKind::save ? FOLD_BACK : PULL_MERGE,
                               head_before ? std::vector<std::string>{*head_before} : std::vector<std::string>{});
        // The session's HEAD stands on the merge, or on a commit made after it (the kept session's
        // checkpoint after its fold-back).
        const bool on_merge = merge && head_after && repo_->ancestry(*head_after).count(*merge);
        // What the session's present state was committed as first ("Before restore", "Before discard").
        std::optional<std::string> kept_first;
        for (const char* subject : {"Before restore", "Before discard"}) {
            const auto found = fresh_with(step, subject, 1);
            if (!found.empty()) kept_first = found.front();
        }
        // Where the present state differed from nothing HEAD holds, no such commit is made: HEAD is
        // the record the restore or the discard checked its files against (an edit that left a file
        // as HEAD holds it, or a removal of HEAD's file, is in that commit).
        if (!kept_first && mine && (kind == OpKind::restore || kind == OpKind::discard_file)) kept_first = head_before;
        std::set<std::string> paths;
        for (const auto& [p, e] : before) paths.insert(p);
        for (const auto& [p, e] : after) paths.insert(p);
        for (const auto& [p, e] : during) paths.insert(p);
        bool changed = false;
        std::vector<std::string> unput;
        for (const std::string& p : paths) {
            const auto was = get(before, p), now = get(after, p);
            // A path an edit touched while the step ran is judged against that edit, whatever it
            // held before (an edit put back to the earlier content is lost as any other).
            const auto d = during.find(p);
            if (d == during.end() && same(was, now, true)) continue;
            // The check that put HEAD back wrote the branch tip's file where the worktree held the
            // other branch's, as it stood committed there.
            if (d == during.end() && head_elsewhere && matches(was, repo_->at(*head_elsewhere, p), true) &&
                (matches(now, repo_->at(*head_before, p), true) ||
                 (head_after && matches(now, repo_->at(*head_after, p), true))))
                continue;
            // A file that kept growing is judged by its latest bytes (`check_grown`).
            if (step.grown.count(s + "\n" + p)) continue;
            // What the session held at p when the restore or discard committed its present state: an
            // edit made while it was recording, and recorded, is the operation's to replace.
            std::optional<Entry> held = was;
            if (d != during.end()) {
                // So is one that left the file as the session's HEAD holds it (a mode set to what it
                // was): that version is in HEAD's commit, which the operation keeps in the branch's
                // history or reflog, whether or not it found anything to commit first.
                const bool recorded = mine && (kind == OpKind::restore || kind == OpKind::discard_file) &&
                                      ((kept_first && matches(d->second, repo_->at(*kept_first, p), true)) ||
                                       (head_before && matches(d->second, repo_->at(*head_before, p), true)));
                if (same(now, d->second, true)) continue;
                // A removal (a rename away, too) of a file the merge writes, made as the write came to
                // it, gives way to the merge's version, or to HEAD's where the write stopped and put
                // back what it had begun, as a removal in the folder gives way to a Save's: the removed
                // version is the session's HEAD, whose commit holds it.
                const bool gave_way =
                    mine && !d->second && merge && now && head_before && matches(was, repo_->at(*head_before, p), true) &&
                    (matches(now, repo_->at(*merge, p), true) || matches(now, repo_->at(*head_before, p), true));
                // So does a removal (a rename away) made as a restore's or a discard's write came to the
                // file, past its last look: the removed version is in the "Before restore" or "Before
                // discard" the operation recorded, and the file holds what the operation writes.
                const auto written_by_the_operation = [&] {
                    if (kind == OpKind::restore && !step.target.empty())
                        return matches(now, repo_->at(step.target, p), true);
                    if (kind == OpKind::discard_file && p == step.discarded && !step.target.empty()) {
                        const Commit& checkpoint = repo_->commit(step.target);
                        return !checkpoint.parents.empty() && matches(now, repo_->at(checkpoint.parents[0], p), false);
                    }
                    return false;
                };
                const bool removal_gave_way = mine && !d->second && now && kept_first &&
                                              matches(was, repo_->at(*kept_first, p), true) && written_by_the_operation();
                if (removal_gave_way) {
                    changed = true;
                    continue;
                }
                // An edit a commit of this step took in (the Save's own "Session changes", made
                // after the edit), which the merge standing in the session then starts from: the
                // edit is in that commit and, merged with the folder's side, in the file.
                // So is an edit that left the file as the session's HEAD holds it (a mode set to what
                // it was), which the merge starts from.
                const auto carried_by = [&](const std::string& id) {
                    return id != *merge && repo_->ancestry(*merge).count(id) && matches(d->second, repo_->at(id, p), true);
                };
                const bool merged_in =
                    !recorded && mine && merge && on_merge && matches(now, repo_->at(*merge, p), true) &&
                    (std::any_of(step.fresh.begin(), step.fresh.end(), carried_by) ||
                     (head_before && carried_by(*head_before)));
                if (merged_in) {
                    changed = true;
                    continue;
                }
                if (!recorded && gave_way) {
                    // Put back to HEAD's where the write stopped: the answer names the path.
                    if (!matches(now, repo_->at(*head_before, p), true) || step.failure.find(p) == std::string::npos)
                        changed = true;
                    continue;
                }
                if (!recorded) {
                    problems.push_back("[lost-edit] the agent's edit of " + p + " in session " + s +
                                       " made while the operation ran (" + shown(d->second) + ") is gone: it holds " +
                                       shown(now));
                    continue;
                }
                held = d->second;
            }
            // A file the merge turned into a folder, in which an edit made while the operation wrote
            // put a file: the put-back keeps that edit, and the folder with it, so the file stays
            // gone from the worktree (HEAD still holds it).
            if (mine && merge && !on_merge && was && !now && !repo_->at(*merge, p) &&
                std::any_of(during.begin(), during.end(), [&](const auto& edit) {
                    return edit.first.starts_with(p + "/") && edit.second && same(get(after, edit.first), edit.second, true);
                }))
                continue;
            // The other way round: a folder the merge turned into a file, where an edit made while
            // the operation wrote (or while the app was down) then wrote a file of its own. The
            // put-back keeps that edit, which leaves no folder for the files HEAD holds below it:
            // they stay gone from the worktree, committed as they were.
            if (mine && merge && !on_merge && was && !now && !repo_->at(*merge, p) && head_after &&
                matches(was, repo_->at(*head_after, p), true) &&
                std::any_of(during.begin(), during.end(), [&](const auto& edit) {
                    return p.starts_with(edit.first + "/") && edit.second &&
                           same(get(after, edit.first), edit.second, true);
                }))
                continue;
            changed = true;
            const std::string where = p + " in session " + s + " changed from " + shown(was) + " to " + shown(now);
            if (merge) {
                if (!on_merge) {
                    unput.push_back(p);
                    continue;
                }
                if (!matches(now, repo_->at(*merge, p), true)) {
                    problems.push_back("[session-wrong] " + where + ", not the merge's " + shown_git(repo_->at(*merge, p)));
                    continue;
                }
                const auto resolved = step.resolutions.find(p);
                if (resolved != step.resolutions.end() && now && now->blob == blob_id(resolved->second)) continue;
                const Replaced verdict = replaced(was, p, *merge, true);
                if (verdict == Replaced::no_copy)
                    problems.push_back("[no-copy] " + where + ": the merge replaced what no commit of the session holds");
                else if (verdict == Replaced::unexplained)
                    problems.push_back("[lost-edit] " + where + ": the merge does not bring the session's version in");
                continue;
            }
            if (mine && kind == OpKind::restore && !step.target.empty()) {
                const auto target = repo_->at(step.target, p);
                if (!matches(now, target, true)) {
                    problems.push_back("[session-wrong] " + where + ", not the restored checkpoint's " + shown_git(target));
                    continue;
                }
                const std::string first = kept_first.value_or(head_before.value_or(""));
                if (held && !first.empty() && !matches(held, repo_->at(first, p), true) && !ignores(before, p))
                    problems.push_back("[lost-agent-work] " + where + ": the restore replaced what it did not commit first");
                continue;
            }
            if (mine && kind == OpKind::discard_file && p == step.discarded) {
                const Commit& checkpoint = repo_->commit(step.target);
                const auto parent = checkpoint.parents.empty() ? std::nullopt : repo_->at(checkpoint.parents[0], p);
                // A file that was there keeps its own permission bits.
                if (!matches(now, parent, !was)) {
                    problems.push_back("[session-wrong] " + where + ", not the checkpoint's parent's " + shown_git(parent));
                    continue;
                }
                const std::string first = kept_first.value_or(head_before.value_or(""));
                if (held && !first.empty() && !matches(held, repo_->at(first, p), true))
                    problems.push_back("[lost-agent-work] " + where + ": the discard replaced what it did not commit first");
                continue;
            }
            if (mine && (kind == OpKind::save_close || kind == OpKind::discard_session) && !now) continue;
            problems.push_back("[session-changed] " + where + " in " + to_text(*step.op) +
                               ", which doesn't write it there");
        }
        if (!unput.empty())
            problems.push_back("[not-put-back] session " + s + " holds the merge " + merge->substr(0, 10) + " at " +
                               listed(unput) + " though its HEAD (" + head_after.value_or("none").substr(0, 10) +
                               ") is not the merge: the cut write was not put back");
        if (mine && changed && step.known && step.known->folder_untouched &&
            (kind == OpKind::pull || kind == OpKind::resolve || kind == OpKind::restore || kind == OpKind::discard_file))
            problems.push_back("[wrote-though-said-not] the answer says nothing was changed, yet session " + s +
                               " changed: " + without_origin(step.failure).substr(0, 300));
        // A Pull (or a resolution, or a kept session's fold-back) that went through left the
        // session holding the merge.
        if (merge && step.ok && !step.conflicted && on_merge) {
            std::vector<std::string> unwritten;
            for (const std::string& p : merge_delta(*repo_, *merge))
                if (!during.count(p) && !step.grown.count(s + "\n" + p) && !matches(get(after, p), repo_->at(*merge, p), true) &&
                    !gitlink_held(after, p, *merge))
                    unwritten.push_back(p);
            if (!unwritten.empty())
                problems.push_back("[not-written] the operation went through but session " + s +
                                   " lacks the merge at " + listed(unwritten));
        }
    }

    // A submodule link the merge brought (another git committed a nested repository so) is held as git
    // checks one out: a folder at its path, or nothing, never a file; the linked commit is the
    // nested repository's, which no tree here holds.
    bool gitlink_held(const Tree& after, const std::string& path, const std::string& merge) {
        const auto g = repo_->at(merge, path);
        return g && g->mode == "160000" && !get(after, path);
    }

    // ---- names ----------------------------------------------------------------------------------

    void check_names(const Step& step, std::vector<std::string>& problems) {
        for (const auto& [place, tree] : step.after) {
            std::vector<std::string> staged, stray, moved_aside;
            for (const auto& [p, e] : tree) {
                if (p.find(".tolvane-") != std::string::npos) {
                    staged.push_back(p);
                    continue;
                }
                if (git_moved_aside(p)) moved_aside.push_back(p);
                if (made_paths_.count(key(p)) || repo_->any_tree_holds(p)) continue;
                if (on_exfat(settings_.kind) && place == FOLDER && folded_tree_path(p)) continue;
                stray.push_back(p);
            }
            // The program sweeps at start-up on a thread of its own: what it staged may stand
            // until the next operation is done.
            const bool sweep_pending = settings_.mode == Mode::program && step.restarted;
            if (!staged.empty() && !sweep_pending)
                problems.push_back("[staged-left] " + (place == FOLDER ? std::string("the folder") : "session " + place) +
                                   " holds what the app staged: " + listed(staged));
            if (!moved_aside.empty())
                problems.push_back("[merge-artifact] " +
                                   (place == FOLDER ? std::string("the folder") : "session " + place) +
                                   " holds a file git's merge moved aside under a name of its own: " +
                                   listed(moved_aside));
            if (!stray.empty())
                problems.push_back("[stray-name] " + (place == FOLDER ? std::string("the folder") : "session " + place) +
                                   " holds files no actor made: " + listed(stray));
        }
        if (step.restarted && settings_.mode == Mode::in_process)
            for (const auto& s : record_.sessions) {
                const fs::path note = repo_->gitdir() / "worktrees" / s.id / "tolvane-merge-write";
                if (fs::exists(note))
                    problems.push_back("[note-left] the restart left the note of an unfinished write in session " + s.id);
            }
    }

    bool folded_tree_path(const std::string& path) {
        for (const std::string& id : step_commits_all())
            for (const auto& [p, g] : repo_->tree_of_commit(id))
                if (folded(p) == folded(path)) return true;
        return false;
    }

    std::vector<std::string> step_commits_all() {
        std::istringstream in(repo_->git({"rev-list", "--all"}));
        std::vector<std::string> ids;
        for (std::string id; std::getline(in, id);) ids.push_back(id);
        return ids;
    }

    // ---- commits --------------------------------------------------------------------------------

    bool growth_prefix(const std::string& path, const std::string& blob) {
        auto tags = growth_.find(key(path));
        if (tags == growth_.end()) return false;
        const std::string bytes = repo_->blob_bytes(blob);
        for (std::uint32_t tag : tags->second) {
            const std::string lines = growth(tag, static_cast<int>(bytes.size() / 12 + 2));
            if (lines.compare(0, bytes.size(), bytes) == 0) return true;
            // An actor's edit of the file while it grew (written in place, so the grower's appends
            // go on after it): a version written, then grown lines of the tag, the last maybe cut.
            // The version need not end a line (a binary file's bytes), so each grown line is found
            // by its own text, not by the line feed before it.
            const std::string marker = " " + growth(tag, 0).substr(std::string("growing ").size());
            const std::string head = "grown line ";
            // Whether bytes[from, to) is a grown line of the tag (`whole`) or a start of one.
            const auto grown_line = [&](std::size_t from, std::size_t to, bool whole) {
                std::size_t at = from;
                for (std::size_t i = 0; i < head.size(); ++i, ++at) {
                    if (at == to) return !whole;
                    if (bytes[at] != head[i]) return false;
                }
                const std::size_t digits = at;
                while (at < to && bytes[at] >= '0' && bytes[at] <= '9') ++at;
                if (at == to) return !whole;
                if (at == digits) return false;
                const std::size_t rest = to - at;
                if (whole) return rest == marker.size() && bytes.compare(at, rest, marker) == 0;
                return rest < marker.size() && bytes.compare(at, rest, marker, 0, rest) == 0;
            };
            // Where the grown lines end: the bytes' end, or where a line cut by the read begins.
            std::vector<std::size_t> ends{bytes.size()};
            for (std::size_t cut = 1; cut <= bytes.size() && cut < head.size() + 24 + marker.size(); ++cut)
                if (grown_line(bytes.size() - cut, bytes.size(), false)) ends.push_back(bytes.size() - cut);
            for (std::size_t end : ends) {
                while (true) {
                    if (blobs_[key(path)].count(blob_id(bytes.substr(0, end)))) return true;
                    if (end < marker.size() || bytes.compare(end - marker.size(), marker.size(), marker) != 0) break;
                    const std::size_t from = bytes.rfind(head, end - marker.size());
                    if (from == std::string::npos || !grown_line(from, end, true)) break;
                    end = from;
                }
            }
        }
        return false;
    }

    void check_commits(const Step& step, std::vector<std::string>& problems) {
        for (const std::string& id : step.fresh) {
            const Commit& c = repo_->commit(id);
            const GitTree& tree = repo_->tree_of_commit(id);
            std::vector<std::string> staged;
            for (const auto& [p, g] : tree)
                if (names_a_staged_copy(p))
                    staged.push_back(p);
            if (!staged.empty())
                problems.push_back("[staged-in-tree] commit " + id.substr(0, 10) + " (" + c.subject +
                                   ") holds what the app staged: " + listed(staged));
            if (c.parents.size() != 1) continue;
            const bool main_side = c.subject == "Sync folder state" || c.subject.starts_with("Saved session: ") ||
                                   (step.op->folder && step.session.empty());
            if (c.subject == "Untrack folder metadata") continue;
            const bool with_modes = !main_side || !on_exfat(settings_.kind);
            const GitTree& parent = repo_->tree_of_commit(c.parents[0]);
            const auto& line = repo_->ancestry(c.parents[0]);
            std::vector<std::string> unmade, undeleted;
            for (const auto& [p, g] : tree) {
                auto was = parent.find(p);
                if (was != parent.end() && was->second.blob == g.blob && (was->second.mode == g.mode || !with_modes))
                    continue;
                const auto& written = with_modes ? versions_[key(p)] : blobs_[key(p)];
                if (written.count(version_of(g, with_modes))) continue;
                if (c.subject.starts_with("agent: ") && torn_for_agents_git_[key(p)].count(version_of(g, true)))
                    continue;
                if (repo_->blob_in(line, p, g.blob)) continue;
                if (main_side && saved_blob(p, g.blob)) continue;
                if (g.mode != "160000" && growth_prefix(p, g.blob)) continue;
                unmade.push_back(p + " (" + shown_git(g) + ")");
            }
            for (const auto& [p, g] : parent) {
                if (tree.count(p)) continue;
                if (removed_by_actor(p)) continue;
                if (main_side && saved_removal(p)) continue;
                // A file of the folder grown past the snapshot's limit leaves main, as it would
                // had the user removed it; the folder keeps it.
                if (main_side && made_too_big_.count(key(p))) continue;
                // The folder's snapshot records a file under the folder's own spelling of its folders
                // ("Docs/" where the merge it stands on spelled them "docs/"): the same file.
                if (main_side && on_exfat(settings_.kind) &&
                    std::any_of(tree.begin(), tree.end(), [&](const auto& now) {
                        return folders_respelled(now.first, p) && now.second.blob == g.blob;
                    }))
                    continue;
                const bool folder_checkout = step.op->folder && step.session.empty();
                if ((!main_side || folder_checkout) && restore_removal(p)) continue;
                // A version the agent's own git committed onto `main` (from a worktree it put there),
                // which the folder never held: the folder's snapshot records the folder as it is.
                if (main_side && std::any_of(line.begin(), line.end(), [&](const std::string& at) {
                        if (!repo_->commit(at).subject.starts_with("agent: ")) return false;
                        const auto there = repo_->at(at, p);
                        return there && there->blob == g.blob;
                    }))
                    continue;
                // The agent's own git committing from a worktree it put on `main`, which the folder's
                // snapshots moved on under it: `commit -a` records what the worktree holds, so a path
                // it never held leaves `main` by the agent's git. The folder keeps the file, and the
                // snapshot the commit stands on holds it.
                if (c.subject.starts_with("agent: ") &&
                    std::any_of(checked_out_elsewhere_.begin(), checked_out_elsewhere_.end(), [&](const auto& away) {
                        const auto held = step.before.find(away.first);
                        return held != step.before.end() && !held->second.count(p);
                    }))
                    continue;
                // The agent's own git committing in the session the user is discarding meanwhile:
                // `commit -a` records the files the discard has taken away, in a line the discard
                // throws away with the session.
                if (c.subject.starts_with("agent: ") && step.op->kind == OpKind::discard_session &&
                    !step.agent_git_in.empty() && step.agent_git_in == step.session)
                    continue;
                // A file of a nested repository turned into a link leaves the folder's record.
                if (const auto folder = step.after.find(FOLDER);
                    main_side && folder != step.after.end() && link_in_nested_repository(folder->second, p))
                    continue;
                // A submodule link another git staged for a nested repository gives way to that
                // repository's files, which every snapshot takes as plain files in its place.
                if (g.mode == "160000") {
                    const auto below = tree.lower_bound(p + "/");
                    if (below != tree.end() && below->first.starts_with(p + "/")) continue;
                }
                undeleted.push_back(p);
            }
            const std::string side = main_side ? "the folder's" : "a session's";
            if (!unmade.empty())
                problems.push_back("[commit-took-unmade] " + side + " commit " + id.substr(0, 10) + " \"" + c.subject +
                                   "\" records what no actor wrote and no earlier commit of its line holds: " +
                                   listed(unmade));
            if (!undeleted.empty())
                problems.push_back("[commit-took-deletion] " + side + " commit " + id.substr(0, 10) + " \"" + c.subject +
                                   "\" deletes what no actor deleted: " + listed(undeleted));
        }
    }

    bool removed_by_actor(const std::string& path) const {
        for (const auto& [place, paths] : removed_)
            if (paths.count(key(path))) return true;
        return false;
    }

    // Written into the folder by a Save (whole or cut), so a snapshot may take it.
    bool saved_blob(const std::string& path, const std::string& blob) {
        for (const auto& [id, c] : saves()) {
            auto at = repo_->at(id, path);
            if (at && at->blob == blob) return true;
        }
        return false;
    }
    bool saved_removal(const std::string& path) {
        for (const auto& [id, c] : saves())
            if (!repo_->at(id, path) && repo_->at(c.parents[0], path)) return true;
        return false;
    }
    bool restore_removal(const std::string& path) {
        for (const auto* targets : {&restore_targets_, &discard_targets_})
            for (const auto& [session, ids] : *targets)
                for (const std::string& id : ids) {
                    if (!repo_->at(id, path)) return true;
                    const Commit& c = repo_->commit(id);
                    if (!c.parents.empty() && !repo_->at(c.parents[0], path)) return true;
                }
        return false;
    }
    std::map<std::string, Commit> saves() {
        std::map<std::string, Commit> found;
        std::istringstream in(repo_->git({"cat-file", "--batch-all-objects", "--batch-check=%(objectname) %(objecttype)"}));
        for (std::string line; std::getline(in, line);) {
            const std::string id = line.substr(0, line.find(' '));
            if (!line.ends_with(" commit")) continue;
            const Commit& c = repo_->commit(id);
            if (c.subject.starts_with(SAVE_MERGE) && c.parents.size() == 2) found[id] = c;
        }
        return found;
    }

    // ---- main against the folder ----------------------------------------------------------------

    void check_main(const Step& step, std::vector<std::string>& problems) {
        const OpKind kind = step.op->kind;
        // `main` is the folder's history: only what works on the folder moves it (a snapshot, a
        // Save, a session's creation on it, a restore or a discard of the folder itself).
        // (The window's last session thrown away leaves a new one made on the folder's state.)
        const bool on_the_folder = kind == OpKind::snapshot || kind == OpKind::save || kind == OpKind::save_close ||
                                   kind == OpKind::create || kind == OpKind::discard_session || step.op->folder;
        if (!on_the_folder && step.main_before != step.main_after && step.main_after != step.agent_onto_main)
            problems.push_back("[main-moved] " + to_text(*step.op) + ", an operation on a session, moved main from " +
                               step.main_before.value_or("nothing").substr(0, 10) + " to " +
                               step.main_after.value_or("nothing").substr(0, 10));
        const bool snapshotted = (kind == OpKind::snapshot || kind == OpKind::create ||
                                  ((kind == OpKind::save || kind == OpKind::save_close) && !step.conflicted)) &&
                                 step.ok && step.during.empty() && step.grown.empty();
        if (!snapshotted || !step.main_after) return;
        // The agent's own git, in a worktree it put on `main`, committed onto it once the snapshot
        // had found nothing to record or had recorded the folder: the folder is what that commit's
        // parent holds, and the agent's work is in the commit (the next snapshot records the folder
        // on top of it).
        std::string judged = *step.main_after;
        if (step.agent_onto_main && judged == *step.agent_onto_main && !repo_->commit(judged).parents.empty())
            judged = repo_->commit(judged).parents[0];
        const std::vector<std::string> wrong = main_against_folder(step, judged);
        if (!wrong.empty())
            problems.push_back("[main-differs] after " + to_text(*step.op) + " main does not hold the folder: " +
                               listed(wrong));
    }

    // Whether `path` of the folder is a link inside a nested repository (a folder on its way holds a
    // ".git" entry): the snapshot takes such a repository's files as plain files, never its links.
    bool link_in_nested_repository(const Tree& folder, const std::string& path) const {
        const auto e = get(folder, path);
        if (!e || e->kind != Entry::Kind::link) return false;
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            struct stat st {};
            if (::lstat((folder_ / path.substr(0, slash) / ".git").c_str(), &st) == 0) return true;
        }
        return false;
    }

    // Where `main` (at `main_at`) does not hold the folder as the step left it, by the snapshot's
    // rules (what it leaves out, what it keeps tracked).
    std::vector<std::string> main_against_folder(const Step& step, const std::string& main_at) {
        const OpKind kind = step.op->kind;
        const Tree& folder = step.after.at(FOLDER);
        const GitTree& main = repo_->tree_of_commit(main_at);
        const bool modes = modes_kept(FOLDER);
        std::vector<std::string> wrong;
        for (const auto& [p, e] : folder) {
            const bool folds = on_exfat(settings_.kind);
            const bool left_out = ignores(folder, p, folds) || is_junk(p) || refused_by_git(p) ||
                                  (e.kind == Entry::Kind::file && e.size >= SNAPSHOT_LIMIT) ||
                                  e.kind == Entry::Kind::other || link_in_nested_repository(folder, p);
            auto g = main.find(p);
            // An ignored file main tracked already stays tracked, as in git; so does a file of 10 MiB
            // or more that a commit brought in (an agent's own git commits what it likes, and the
            // Save publishes the session's commits as they are).
            const bool tracked = step.main_before && repo_->at(*step.main_before, p).has_value();
            const bool big = e.kind == Entry::Kind::file && e.size >= SNAPSHOT_LIMIT;
            const bool merged_in = big && g != main.end() && (kind == OpKind::save || kind == OpKind::save_close);
            // So does an ignored file either side of the Save's merge tracked, where it was taken in
            // while no rule left it out: by a session checkpoint while the session's rules were gone,
            // or by the Save's own snapshot of the folder while its ".gitignore" was away (an actor or
            // a discard took it; the merge brought it back); or by the agent's own git.
            const bool save_tracked = g != main.end() && ignores(folder, p, folds) && saved_tracked(kind, main_at, p);
            if (left_out && !(tracked && (ignores(folder, p, folds) || big)) && !merged_in && !save_tracked) {
                if (g != main.end()) wrong.push_back(p + " (left out by rule, yet main holds it)");
                continue;
            }
            if (g == main.end()) {
                wrong.push_back(p + " (main lacks it)");
                continue;
            }
            if (!matches(e, g->second, modes)) wrong.push_back(p + " (" + shown(e) + ", main " + shown_git(g->second) + ")");
        }
        for (const auto& [p, g] : main) {
            if (folder.count(p)) continue;
            wrong.push_back(p + " (main holds " + shown_git(g) + ", the folder nothing)");
        }
        return wrong;
    }

    bool saved_tracked(OpKind kind, const std::string& main_at, const std::string& path) {
        if (kind != OpKind::save && kind != OpKind::save_close) return false;
        const Commit& merge = repo_->commit(main_at);
        if (!merge.subject.starts_with(SAVE_MERGE) || merge.parents.size() != 2) return false;
        for (const std::string& side : merge.parents)
            if (repo_->at(side, path) && taken_in_without_rule(side, path)) return true;
        return false;
    }
    // Whether a commit of the line up to `tip` that brought the path in did so where no rule of its
    // own left the path out, or was the agent's own git (which commits what it likes): a file the
    // app took in while an ignore rule stood would be its fault, and is not let through here.
    bool taken_in_without_rule(const std::string& tip, const std::string& path) {
        const auto added = repo_->try_git({"log", "--format=%H", "--diff-filter=A", "-m", tip, "--", path});
        if (!added) return false;
        std::istringstream ids(*added);
        for (std::string id; std::getline(ids, id);) {
            if (id.empty()) continue;
            if (repo_->commit(id).subject.starts_with("agent: ") || !commit_ignores(id, path)) return true;
        }
        return false;
    }

    // ---- two operations at once -----------------------------------------------------------------

    // Whether some commit read so far holds the entry at the path.
    bool in_a_commit(const std::string& path, const Entry& entry, bool modes) {
        for (const auto& [id, c] : repo_->known_commits())
            if (matches(entry, repo_->at(id, path), modes)) return true;
        return false;
    }

    // Two operations ran at once (a Save, and a Save, a Pull or a restore of the folder started
    // while it ran; no actor's edit during them): whatever order the app put them in, every version
    // a place held before and no longer holds is in a commit (an edit ends in a file or a commit),
    // what a place holds now came from a commit (a Save's merge, a Pull's, the restored checkpoint),
    // and once both answered success with no conflict, `main` holds the folder as after the two in
    // one order or the other.
    void check_overlap(const Step& first, const Step& second, std::vector<std::string>& problems) {
        const std::string ran = to_text(*first.op);
        // What the two may write: a commit of the step (a merge, a checkpoint), `main` as it stood
        // before and after (a Pull that fast-forwards), a session's head after, the restored
        // checkpoint, an earlier Save's merge the step finished.
        std::set<std::string> written(first.fresh.begin(), first.fresh.end());
        for (const auto* at : {&first.main_before, &first.main_after, &first.written_before})
            if (*at) written.insert(**at);
        for (const auto& [s, head] : first.head_after)
            if (head) written.insert(*head);
        if (!second.target.empty()) written.insert(second.target);
        const auto from_the_step = [&](const std::string& path, const Entry& entry, bool modes) {
            for (const std::string& id : written)
                if (matches(entry, repo_->at(id, path), modes)) return true;
            return false;
        };
        for (const auto& [place, before] : first.before) {
            if (place != FOLDER && first.gone.count(place)) continue;
            const auto found = first.after.find(place);
            if (found == first.after.end()) continue;
            const Tree& after = found->second;
            const bool modes = modes_kept(place);
            const std::string where = place == FOLDER ? std::string("the folder's") : "session " + place + "'s";
            std::set<std::string> paths;
            for (const auto& [p, e] : before) paths.insert(p);
            for (const auto& [p, e] : after) paths.insert(p);
            for (const std::string& p : paths) {
                const auto was = get(before, p);
                const auto now = get(after, p);
                if (same(was, now, modes) || first.grown.count(place + "\n" + p)) continue;
                if (was && !in_a_commit(p, *was, modes))
                    problems.push_back("[lost-edit] " + where + " " + p + " (" + shown(was) + ") is replaced by " +
                                       shown(now) + " while two operations ran, and no commit holds it: " + ran);
                if (now && !from_the_step(p, *now, modes))
                    problems.push_back("[" + std::string(place == FOLDER ? "folder" : "session") + "-wrong] " + where +
                                       " " + p + " holds " + shown(now) + ", which no commit of the two operations " +
                                       "holds, after " + ran);
                // What the folder took from a commit is the folder's from here on (a restore's
                // checkpoint, a Save's merge): a later snapshot records it.
                if (place == FOLDER) {
                    if (now)
                        remember_version(p, *now);
                    else
                        removed_[FOLDER].insert(key(p));
                }
            }
        }
        // A file that kept growing through the step is newer in the folder than any snapshot of it.
        const bool both_clean = first.ok && second.ok && !first.conflicted && !second.conflicted;
        if (!both_clean || !first.main_after || !first.grown.empty()) return;
        const std::vector<std::string> wrong = main_against_folder(first, *first.main_after);
        if (wrong.empty()) return;
        // The restore last: `main` names its checkpoint and the folder holds the checkpoint's tree
        // (the untracked files it keeps aside).
        if (second.op->kind == OpKind::restore && first.main_after == second.target) {
            std::vector<std::string> unrestored;
            const Tree& folder = first.after.at(FOLDER);
            for (const auto& [p, g] : repo_->tree_of_commit(second.target))
                if (!matches(get(folder, p), g, modes_kept(FOLDER))) unrestored.push_back(p);
            if (unrestored.empty()) return;
            problems.push_back("[main-differs] after " + ran + " main names the restored checkpoint, but the folder " +
                               "does not hold it at " + listed(unrestored));
            return;
        }
        problems.push_back("[main-differs] after " + ran + " (both answered success) main does not hold the folder: " +
                           listed(wrong));
    }

    // ---- logs -----------------------------------------------------------------------------------

    void note(const std::string& line) {
        steps_log_ += line + "\n";
        if (settings_.verbose) std::cout << line << std::endl;
    }

    // The steps and the app's log; for a failing sequence also the sequence as it ran (what
    // `--replay` takes), and the world it left: the folder, the private repository and every
    // session's worktree, copied as they stand (links kept as links).
    void keep_logs(const Outcome& outcome) {
        if (settings_.keep_logs.empty()) return;
        std::error_code ec;
        fs::create_directories(settings_.keep_logs, ec);
        std::ofstream(settings_.keep_logs / "steps.txt") << steps_log_;
        if (fs::exists(log_)) fs::copy_file(log_, settings_.keep_logs / "app.log", fs::copy_options::overwrite_existing, ec);
        if (outcome.problems.empty()) return;
        std::ofstream(settings_.keep_logs / "sequence.txt") << to_text(outcome.ran);
        const auto copy = [&](const fs::path& from, const fs::path& to) {
            std::error_code failed;
            if (from.empty() || !fs::exists(from, failed)) return;
            fs::remove_all(to, failed);
            fs::create_directories(to.parent_path(), failed);
            fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, failed);
            if (failed) std::ofstream(settings_.keep_logs / "not-kept.txt", std::ios::app) << from << ": " << failed.message() << "\n";
        };
        copy(folder_, settings_.keep_logs / "folder");
        if (repo_) copy(repo_->gitdir(), settings_.keep_logs / "repository");
        for (const auto& s : record_.sessions) copy(s.worktree, settings_.keep_logs / "worktrees" / s.id);
    }

    const Settings& settings_;
    std::unique_ptr<testing_support::TempHome> home_;
    fs::path folder_;
    fs::path log_;
    std::unique_ptr<App> app_;
    Record record_;
    std::optional<Repository> repo_;
    std::map<std::string, Tree> observed_;
    // What the actors wrote (mode and blob; blob alone) and removed, by path (folded on a folder
    // that does not tell case apart), and the growing files' tags.
    std::map<std::string, std::set<std::string>> versions_, blobs_;
    std::set<std::string> made_paths_;
    std::map<std::string, std::set<std::string>> removed_;  // place -> paths
    std::set<std::string> made_too_big_;  // folder paths an actor made a file past the snapshot's limit
    std::map<std::string, std::set<std::uint32_t>> growth_;
    struct Grow {
        std::string place;
        std::string path;
        std::uint32_t tag;
    };
    std::optional<Grow> pending_grow_;
    struct AgentGit {
        std::string place;
        std::uint32_t tag;
    };
    std::optional<AgentGit> pending_git_;
    // Sessions whose agent put their worktree on another branch with its own git, and the branch it
    // was on (the session's own).
    std::map<std::string, std::string> checked_out_elsewhere_;
    std::map<std::string, std::optional<std::string>> merged_texts_;  // by "base ours theirs" blob ids
    std::map<std::string, std::string> merged_bases_;  // the bytes of `merged_base_at`'s texts, by blob id
    // Past this many pairings of the paths the sides renamed, only git's own renames are paired.
    static constexpr std::size_t MANY_PAIRINGS = 1024;
    std::map<std::string, json> conflicts_;  // session -> its last conflict list
    std::map<std::string, std::set<std::string>> restore_targets_, discard_targets_;
    int names_used_ = 0;
    int step_index_ = 0;
    int large_fixture_ = 0;  // files more the set-up makes (a larger fixture), or 0
    bool two_windows_ = false;  // the saved window list brought back a second window on the folder
    bool save_cut_short_ = false;  // a Save of this sequence was killed, ran out of time or crashed
    // What a Save cut short left in the folder where it had changed it: path key -> (its step, the entry).
    std::map<std::string, std::pair<int, Entry>> cut_short_wrote_;
    std::map<std::string, std::vector<int>> folder_edits_;  // path key -> the steps an edit of the user's touched it in
    std::set<std::string> second_window_sessions_;  // the sessions that window held then
    std::string second_window_;  // its label
    bool torn_ = false;  // an edit made while the app runs on (by time), not at a hook
    std::string agent_git_runs_in_;  // the place of the agent's git while it runs with an operation
    // Per path: the empty versions an edit written in place left for an instant while the agent's
    // git ran in its worktree (the agent's commits may hold them).
    std::map<std::string, std::set<std::string>> torn_for_agents_git_;
    std::map<OpKind, std::pair<long long, int>> durations_;  // the app's time per kind: sum (ms), count
    std::string steps_log_;
    std::chrono::milliseconds last_took_{};
    std::string last_answer_;
};

}  // namespace

FolderMount::FolderMount() = default;
FolderMount::~FolderMount() = default;

std::unique_ptr<FolderMount> FolderMount::make(FolderKind kind, std::string& why) {
    std::unique_ptr<FolderMount> made(new FolderMount());
    if (on_exfat(kind)) {
        const fs::path parent =
            fs::temp_directory_path() / ("tolvane-model-" + std::string(kind_name(kind)) + "-" + std::to_string(::getpid()));
        made->caseless_ = testing_support::CaselessMount::make(parent, 512, why, kind == FolderKind::stacked);
        if (!made->caseless_) return nullptr;
        made->root_ = made->caseless_->root();
    } else if (kind == FolderKind::slow) {
        testing_support::PassthroughFolder::Options options;
        options.write_delay_ms = 25;
        options.no_exchange = true;
        options.no_tmpfile = true;
        made->scratch_ = std::make_unique<testing_support::TempDir>();
        made->slow_ = testing_support::PassthroughFolder::mount(made->scratch_->path(), options, why);
        if (!made->slow_) return nullptr;
        made->root_ = made->slow_->root();
    }
    return made;
}

Outcome run_sequence(const std::vector<Op>& ops, const Settings& settings) {
    Trial trial(settings);
    return trial.run(ops);
}

std::vector<Op> reduce(const std::vector<Op>& ops, const Outcome& failed, const Settings& settings, int attempts,
                       int budget, const std::function<void(const std::vector<Op>&)>& progress) {
    const std::string signature = failed.signature();
    int runs = 0;
    Settings quiet = settings;
    quiet.verbose = false;
    quiet.keep_logs.clear();
    const auto fails = [&](const std::vector<Op>& candidate) {
        for (int attempt = 0; attempt < attempts && runs < budget; ++attempt) {
            ++runs;
            if (run_sequence(candidate, quiet).signature() == signature) return true;
        }
        return false;
    };
    // Only what ran up to the failing step matters.
    std::vector<Op> current(ops.begin(), ops.begin() + std::min<std::size_t>(ops.size(), failed.failed_step.value_or(
                                                                                           static_cast<int>(ops.size())) + 1));
    if (current.size() < ops.size() && !fails(current)) current = ops;
    // Delta debugging: drop chunks, from halves down to single operations.
    std::size_t chunks = 2;
    while (current.size() >= 2 && runs < budget) {
        const std::size_t size = (current.size() + chunks - 1) / chunks;
        bool dropped = false;
        for (std::size_t start = 0; start < current.size() && runs < budget; start += size) {
            std::vector<Op> candidate;
            for (std::size_t i = 0; i < current.size(); ++i)
                if (i < start || i >= start + size) candidate.push_back(current[i]);
            if (!candidate.empty() && fails(candidate)) {
                current = std::move(candidate);
                progress(current);
                dropped = true;
                break;
            }
        }
        if (dropped) {
            chunks = std::max<std::size_t>(chunks - 1, 2);
            continue;
        }
        if (size == 1) break;
        chunks = std::min(current.size(), chunks * 2);
    }
    return current;
}

}  // namespace model_trials
