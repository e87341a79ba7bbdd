// The operations of a model trial and their order: drawn from one seeded generator (every draw, so a
// seed gives the same sequence again), written one a line as text (what a failure prints, what the
// table of found faults holds) and read back from that text.
//
// An operation names its session by its place in the session list (0 or 1; past the end it means
// the last one) and its files from a fixed pool, never by what an earlier operation made: every part
// of a sequence is a sequence too, which the reduction of a failing one relies on. What an operation
// does where its file or session is missing is decided when it runs (world.h, driver.h).
//
// Thread-safety: pure values and functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace model_trials {

// Where the operations run: the library in forked children of the driver, or the built program.
enum class Mode { in_process, program };

// What an actor does to a file: the user in the folder, an agent in a session.
enum class EditKind {
    set_line,       // line `line` replaced by a tagged line (the file made when missing)
    append,         // a tagged line added at the end
    write,          // the whole file replaced by new tagged lines
    binary,         // the whole file replaced by tagged bytes no text test takes for text
    remove,         // the file (or link, or folder) deleted
    rename,         // moved to `other`
    case_rename,    // moved to the same name in another letter case
    exec_on,        // chmod +x
    exec_off,       // chmod -x
    link_inside,    // a symbolic link to a file of the same folder
    link_outside,   // a symbolic link out of the folder
    link_dangling,  // a symbolic link to nothing
    to_folder,      // the file replaced by a folder holding a file
    to_file,        // the folder replaced by a file
    grow,           // a file that keeps growing while the next operation of the app runs
    nested_repo,    // a repository of its own (`git init` and a commit) in a folder
    refused_name,   // a file whose name git will not record
    junk_name,      // a file the operating system scatters (".DS_Store")
    ignored_file,   // a file the folder's ignore rules leave out
    big_file,       // a file of 10 MiB or more
    folder_rename,  // the path's top folder renamed (to `other`, or "<name>-moved")
    dated_edit,     // a line set, then the file's time put hours ahead of the clock (odd `line`) or behind
    stale_lock,     // a lock a killed git left (the session's index, or the folder's index, HEAD or a
                    // ref in the private repository), dated hours ahead (odd `line`) or behind
    many_files,     // a few thousand small files in a folder of their own (a larger fixture)
    // An agent's own git in its worktree:
    git_commit,     // `git commit -a` whose pre-commit hook runs on while the next operation runs,
                    // holding the index lock with no descriptor open
    git_checkout,   // `git checkout main`: the worktree on another branch than the session's
    git_stash,      // `git stash` (the worktree's changes put away in refs/stash)
    git_reset,      // `git reset --hard`
    git_split,      // `git add -A` and a commit with core.splitIndex=true
    git_gc,         // `git gc`
};

enum class Actor { user, agent };

struct Edit {
    Actor actor = Actor::user;
    int session = 0;  // the agent's session (its place in the list)
    EditKind kind = EditKind::append;
    std::string path;
    std::string other;  // `rename`'s new name
    int line = 0;       // `set_line`'s line, from 0
    std::uint32_t tag = 0;
    // During an operation: the edit goes to the path the app is writing at that moment (the hook's
    // path) instead of `path`, when the hook names one.
    bool at_written_path = false;
};

// A drawn moment of an operation: a share of what it does, told when it runs (`share`, from 0 to
// 99: the call of a hook that share into the calls the operation is expected to make, or that share
// of the time it is expected to take), or the moment that share resolved to (`nth`, `delay_ms`),
// which is what a failing sequence prints and a kept row holds.
struct Moment {
    std::string hook;  // a hook's name; empty: by time
    int nth = 1;       // with a hook: its `nth` call
    int delay_ms = 0;  // by time: this long after the operation began
    int share = -1;    // not yet resolved (0 to 99), or -1
    bool by_time() const { return hook.empty(); }
};

// How an operation of the app is cut short, and what an actor does while the app is down after it
// (between the kill and the start that follows).
struct Kill {
    enum class At { none, moment };
    At at = At::none;
    Moment when;
    std::vector<Edit> down;  // at most one
};

// An edit made while an operation runs, at a moment of it.
struct DuringEdit {
    Moment when;
    Edit edit;
};

// The git time limit cut short for one operation: every git child limited to `limit_ms`, the calls
// from `slow_call` on slowed for `slow_wait_ms` each (support/slow_git.h).
struct GitLimit {
    int limit_ms = 300;
    int slow_call = 1;
    int slow_wait_ms = 0;
};

enum class OpKind {
    edit,             // a user's or an agent's edit (the driver makes it; nothing is cut)
    turn,             // the checkpoint a turn of the agent ends with
    snapshot,         // the folder snapshotted onto `main` (`pick`: the whole folder, or the paths that differ)
    save,             // the session saved into the folder, kept
    save_close,       // the session saved and closed
    pull,             // the folder's news brought into the session
    resolve,          // the session's last conflicts resolved, `pick` choosing how
    discard_file,     // one file of a checkpoint put back (`pick`: which checkpoint and file)
    restore,          // the session restored to a checkpoint (`pick`: which, newest first)
    create,           // a new session
    discard_session,  // the session thrown away
    // A second window on the folder, each window with its session (a second session made first
    // when there is one only): the app closed and started again with its saved window list naming
    // two windows on the folder, as a start-up brings them back; since the start-up keeps one
    // window per folder, the second is then moved onto the folder in place (opening a folder that
    // a window shows only raises that window).
    two_windows,
    // The folder made larger before the first session forks: `pick` small files more in a folder
    // of their own (only as a sequence's first step; elsewhere it does not apply).
    large_fixture,
};

// A second operation of the app started while the first runs (at a moment of the first), and both
// let run to their answers: in the other window on the folder, when there is one that holds its
// session (`other_window`), else in the same window.
struct Second {
    Moment when;
    OpKind kind = OpKind::pull;  // save, pull or restore (of the folder)
    int session = 1;
    bool folder = false;
    bool other_window = false;
};

struct Op {
    OpKind kind = OpKind::edit;
    Edit edit;        // `edit`
    int session = 0;  // the app's operations on a session
    // A restore or a discard of the user's folder itself (its checkpoints on `main`) instead of a
    // session's.
    bool folder = false;
    int pick = 0;
    Kill kill;
    std::optional<DuringEdit> during;
    std::optional<GitLimit> git_limit;
    std::optional<Second> also;  // only on a Save, which then draws no kill and no edit during it
};

// Whether the operation runs in the app (and can be cut short).
bool is_app_operation(OpKind kind);
// The names the text gives them ("save-close", "git-stash").
const char* op_kind_name(OpKind kind);
const char* edit_kind_name(EditKind kind);

// The kind of folder a sequence runs on; what the draw may take depends on it (case-only renames
// matter on a case-insensitive one, links and modes are not kept on exFAT). `stacked` is the tests'
// FUSE passthrough over an exFAT image: a FUSE mount with no block device of its own, whose type
// says nothing of what the disk below keeps.
enum class FolderKind { plain, caseless, slow, stacked };
const char* kind_name(FolderKind kind);  // "default", "caseless", "slow", "stacked"
std::optional<FolderKind> kind_from_name(const std::string& name);
// Whether the user's folder lies on an exFAT disk (`caseless`, or `stacked` over one): names looked
// up without regard to case, no modes and no links kept.
bool on_exfat(FolderKind kind);

// A hook an operation calls on a kind of folder, and how often a draw takes it against the others.
struct HookDraw {
    std::string hook;
    int weight = 1;
};
// The hooks an operation calls (the apps' table: app.h `App::reaches`); `in_folder`: a restore or
// a discard of the user's folder.
using HookTable = std::function<std::vector<HookDraw>(OpKind kind, bool in_folder)>;

// `count` operations drawn from `random` for the kind of folder; the moments of the app's
// operations at the hooks `hooks` names for each.
std::vector<Op> draw_sequence(std::mt19937_64& random, int count, FolderKind kind, const HookTable& hooks);

// One line, e.g. "save 0 | kill at place_written_entry 2" ("| kill at place_written_entry 40%"
// before it is resolved), and back. `parse_op` throws
// std::invalid_argument naming what it could not read.
std::string to_text(const Op& op);
Op parse_op(const std::string& line);
std::string to_text(const std::vector<Op>& ops);             // one a line
std::vector<Op> parse_sequence(const std::string& text);  // blank lines and "#" comments skipped

}  // namespace model_trials
