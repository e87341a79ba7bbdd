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

// How an operation of the app is cut short.
struct Kill {
    enum class At { none, delay, hook };
    At at = At::none;
    int delay_ms = 0;  // with `delay`: after this long
    std::string hook;  // with `hook`: at the `nth` call of this hook (in-process) or write (program)
    int nth = 1;
};

// An edit made while an operation runs, at the `nth` call of `hook`.
struct DuringEdit {
    std::string hook;
    int nth = 1;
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
};

struct Op {
    OpKind kind = OpKind::edit;
    Edit edit;        // `edit`
    int session = 0;  // the app's operations on a session
    int pick = 0;
    Kill kill;
    std::optional<DuringEdit> during;
    std::optional<GitLimit> git_limit;
};

// Whether the operation runs in the app (and can be cut short).
bool is_app_operation(OpKind kind);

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

// `count` operations drawn from `random` for the mode and kind.
std::vector<Op> draw_sequence(std::mt19937_64& random, int count, Mode mode, FolderKind kind);

// One line, e.g. "save 0 | kill at place_written_entry 2", and back. `parse_op` throws
// std::invalid_argument naming what it could not read.
std::string to_text(const Op& op);
Op parse_op(const std::string& line);
std::string to_text(const std::vector<Op>& ops);             // one a line
std::vector<Op> parse_sequence(const std::string& text);  // blank lines and "#" comments skipped

}  // namespace model_trials
