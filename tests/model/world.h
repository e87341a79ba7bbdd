// What the driver sees of a trial's world without the library: the folders as trees of entries
// (each file's content as the blob id git gives it), the private repository through `git` (its
// commits, their trees, merge bases, fsck), and the edits the user and the agents make by hand.
//
// The driver forks the app from its own process (app.h), so it keeps no thread of its own: every
// program here is started with posix_spawn and waited for on the calling thread.
//
// Thread-safety: one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/sequence.h"

namespace model_trials {

// One program run to its end.
struct Ran {
    int code = -1;  // the exit code; -1 when ended by a signal or not started
    std::string out;
    std::string err;
};
// Runs `argv` in `cwd` (empty: here) with `input` on its standard input; after `limit` it is
// killed and answers code -1 with "timed out" in `err`.
Ran run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
                const std::string& input = {}, std::chrono::milliseconds limit = std::chrono::seconds(120));

// The blob id git gives `bytes`.
std::string blob_id(const std::string& bytes);

// One entry of a folder as git would record it.
struct Entry {
    enum class Kind { file, link, other };
    Kind kind = Kind::file;
    bool exec = false;
    std::string blob;  // of the content; of the target text for a link
    std::uint64_t size = 0;
    bool operator==(const Entry&) const = default;
};
// Every file, link and other non-folder entry below a root, by relative path; nothing named ".git"
// is entered or listed (a worktree's own, a nested repository's).
using Tree = std::map<std::string, Entry>;
Tree observe(const std::filesystem::path& root);
// "file 100644 <blob>", "link <blob>", "other".
std::string shown(const std::optional<Entry>& entry);
// The bytes of a ".gitignore" an observation read, by its blob id.
std::optional<std::string> ignore_rules_of(const std::string& blob);

// An entry of a git tree.
struct GitEntry {
    std::string mode;  // "100644", "100755", "120000", "160000"
    std::string blob;
};
using GitTree = std::map<std::string, GitEntry>;

struct Commit {
    std::string id;
    std::string tree;
    std::vector<std::string> parents;
    std::string subject;
};

// The private repository as git shows it, with what was read kept (commits and trees never change).
class Repository {
public:
    explicit Repository(std::filesystem::path gitdir) : gitdir_(std::move(gitdir)) {}
    const std::filesystem::path& gitdir() const { return gitdir_; }

    // `git --git-dir <gitdir> args...`; throws std::runtime_error when git fails.
    std::string git(const std::vector<std::string>& args) const;
    // The same, answering nothing when git fails.
    std::optional<std::string> try_git(const std::vector<std::string>& args) const;

    // Every commit object of the repository that was not seen before (referenced or not: a killed
    // operation leaves commits no ref names), in no particular order, each read.
    std::vector<std::string> new_commits();
    const Commit& commit(const std::string& id);
    // Every commit read so far, by id.
    const std::map<std::string, Commit>& known_commits() const { return commits_; }
    const GitTree& tree_of_commit(const std::string& id);
    // The entry at `path` of the commit's tree.
    std::optional<GitEntry> at(const std::string& commit, const std::string& path);
    // The commits `ref`'s reflog says it was moved to, newest first (none without a reflog).
    std::vector<std::string> moves_of(const std::string& ref) const;
    // The commit `ref` names (a ref, "HEAD" of a worktree via `worktree`), or nothing.
    std::optional<std::string> resolve(const std::string& ref, const std::filesystem::path& worktree = {}) const;
    // The commit and all its ancestors.
    const std::set<std::string>& ancestry(const std::string& id);
    // Every best common ancestor of the two (`git merge-base --all`): more than one where each side
    // merged the other's line (a criss-cross), none for unrelated commits.
    std::vector<std::string> merge_bases(const std::string& a, const std::string& b);
    // What `git fsck --full --strict` reports beside dangling objects and notices; empty when clean.
    std::string fsck_problems() const;
    // Every path of every tree of every known commit: whether any holds `path`.
    bool any_tree_holds(const std::string& path) const;
    // Whether a blob id of `path` appears in a commit of `ids`.
    bool blob_in(const std::set<std::string>& ids, const std::string& path, const std::string& blob);
    // The bytes of a blob (one below 1 MiB kept once read: a blob never changes).
    std::string blob_bytes(const std::string& blob) const;
    // The renames git finds between two commits (`git diff-tree -M`, as its merge pairs paths):
    // each path of `from` that `to` holds under another name, with that name.
    const std::map<std::string, std::string>& renames(const std::string& from, const std::string& to);

private:
    std::filesystem::path gitdir_;
    std::set<std::string> seen_;
    std::map<std::string, Commit> commits_;
    std::map<std::string, GitTree> trees_;  // by tree id
    mutable std::map<std::string, std::string> blobs_;  // by blob id
    std::map<std::pair<std::string, std::string>, std::map<std::string, std::string>> renames_;
    std::map<std::string, std::set<std::string>> ancestry_;
    std::set<std::string> tree_paths_;
};

// The folder's initial files: texts of numbered lines, a script, a binary, ignore rules and an
// ignored file. Written by the user before the first session forks.
std::map<std::string, std::string> fixture_files();
// The fixture's executable file.
inline constexpr const char* FIXTURE_SCRIPT = "run.sh";

// The text a growing file holds once `lines` lines were added (its content at any moment is a
// prefix of this for some large enough count).
std::string growth(std::uint32_t tag, int lines);

// What an actor's edit did: the entries it wrote (path -> entry, or nothing for a path it removed).
struct Made {
    std::map<std::string, std::optional<Entry>> entries;
    std::string path;    // the path the edit went through (the growing file's)
    bool grows = false;  // a growing file to start before the next operation of the app
    std::string skipped;  // why nothing was done (a missing file, a name the file system refused)
    bool git_ran = false;  // the agent's own git did its work (which may change no file)
    std::string moved_to;  // a folder renamed: its new path (`path` its old one)
};
// Makes `edit` below `root` (the folder, or a session worktree), `written_path` standing for the
// edit's path when given. Never throws: what the file system refused is `skipped`.
//
// `folds_case`: `root` lies on a file system that looks names up without regard to case, so an
// edit of "notes.txt" where the folder lists "Notes.txt" lands on "Notes.txt" (and a rename onto a
// name another spelling holds replaces that entry): the edit goes through the spelling the folder
// lists, as the file system's own lookup would take it (FUSE gives each spelling an inode of its
// own whose cached pages a write through another spelling does not refresh at once), and its
// entries are the ones the folder lists after it, with every spelling it took away as removed.
//
// `apps_copy`: a path whose entry is a write's copy standing in the place of the entry it took out
// (an exchange's, before the write compares what came out): a folder rename takes it along as the
// app's, as it does a copy named beside its entry, and no file of the actor's.
Made make_edit(const std::filesystem::path& root, const Edit& edit, const std::string& written_path = {},
               bool folds_case = false, const std::string& apps_copy = {});

// Each part of `path` as the folder below `root` lists a name that folds with it (ASCII case), as
// given from the first part no name folds with; `listed` tells whether every part was listed.
std::string spelled_as_listed(const std::filesystem::path& root, const std::string& path, bool* listed = nullptr);

// The path with ASCII letters in lower case: how a case-insensitive folder compares names.
std::string folded(const std::string& path);

// The driver's own children that a wait for what a killed app left running must leave alone (the
// growing files' writers).
const std::set<pid_t>& own_children();

// A program started and left running (an agent's git whose hook runs on while the app works),
// waited for later; one of `own_children` meanwhile.
class Background {
public:
    Background(const std::vector<std::string>& argv, const std::filesystem::path& cwd);
    ~Background();  // kills it if it still runs
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    // Waits for its end (killed after `limit`: code -1).
    Ran wait(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    int out_ = -1;  // its standard output and error, one pipe
};

// A process that keeps adding lines to a file (`growth`) until stopped.
class Grower {
public:
    // Returns once the writer holds the file open (or found none to open).
    Grower(const std::filesystem::path& file, std::uint32_t tag);
    ~Grower();  // stops it
    Grower(const Grower&) = delete;
    Grower& operator=(const Grower&) = delete;
    // Stops it and waits for it.
    void stop();
    // Whether `bytes` end with the last line it wrote (the line it was stopped in the middle of
    // counts too: a kill between its write and its count): once it is stopped, the file's latest
    // bytes, which the file must still end with unless an actor or an answer says otherwise. True
    // when it wrote nothing.
    bool ends_as_written(const std::string& bytes) const;
    // Whether `line` (its line feed included) is one of the lines it writes, whatever its count.
    bool wrote_line(const std::string& line) const;

private:
    pid_t pid_ = -1;
    std::uint32_t tag_ = 0;
    // Lines written whole so far, in memory the writer shares with this process.
    std::uint64_t* written_ = nullptr;
};

}  // namespace model_trials
