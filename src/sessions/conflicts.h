// Conflicts of a merge, path by path: the unmerged entries folded by path, the object ids of each
// path's two sides, whether a side or a work-tree file is binary, what a merged tree holds at a
// conflicted path (read with a size limit), the shape of one conflict, and the gathering of the
// conflicted text files into `ConflictFile` records for the UI, with the one JSON form of such a
// list that the Save's and the Pull's answers carry under the key `conflict`.
//
// Paths are git's bytes, unchanged; only the JSON for the UI replaces ill-formed UTF-8 (U+FFFD).
//
// Binary test, used by every verdict here: a prefix of at most 8,000 bytes is binary when it holds
// a zero byte or is not well-formed UTF-8; a multi-byte character cut off at the end of the prefix
// does not count when the prefix was cut from longer content.
//
// Thread-safety: every function may be called from any thread and takes no lock. Those that read
// files or the repository block (their callers run them on blocking tasks); each opens the
// repository once per call and shares no libgit2 object across threads. The `..._in` forms read
// through a repository handle the caller opened and keeps on its own thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ground/result.h"
#include "sessions/merge_state.h"
#include "sessions/pull.h"

struct git_repository;

namespace sessions {

// Largest blob or side read whole: 10,485,760 bytes. Anything larger is judged by its header.
inline constexpr std::uint64_t CONFLICT_READ_LIMIT = 10'485'760;
// Length of the prefix the binary test examines.
inline constexpr std::size_t BINARY_TEST_PREFIX = 8'000;

// Per path, bit (stage % 8) set for each of its entries: 2 base, 4 ours, 8 theirs.
using StageMasks = std::map<std::string, std::uint8_t>;
inline constexpr std::uint8_t BASE_BIT = 1u << 1;
inline constexpr std::uint8_t OURS_BIT = 1u << 2;
inline constexpr std::uint8_t THEIRS_BIT = 1u << 3;

StageMasks fold_unmerged_stages(const std::vector<UnmergedEntry>& entries);
// Paths whose mask holds the base bit and not both side bits: modify/delete conflicts, for which
// git writes no conflict markers.
std::set<std::string> one_sided_paths(const StageMasks& masks);

// The `oid` of every entry of `path` with stage 2 or 3, in entry order.
std::vector<std::string> side_oids(const std::vector<UnmergedEntry>& entries, std::string_view path);
// Per path in order: the id of its first stage-2 entry, then of its first stage-3 entry, each
// only when present (zero, one or two ids).
using ConflictSides = std::vector<std::pair<std::string, std::vector<std::string>>>;
ConflictSides conflict_sides(const std::vector<UnmergedEntry>& entries, const std::vector<std::string>& paths);

enum class BinaryVerdict { Binary, Text, Unreadable };

// True when `prefix` fails the binary test; `cut` says it was cut from longer content.
bool prefix_is_binary(std::string_view prefix, bool cut);
// A whole content that holds a zero byte anywhere or is not well-formed UTF-8.
bool content_is_binary(std::string_view content);

// The sides of one path, in order: Unreadable when `ids` is empty, the object database cannot be
// opened, an id does not parse or a header or blob cannot be read (ending the walk at once, even
// after a binary side); Binary when a side's header gives more than 10,485,760 bytes (not read) or
// its first 8,000 bytes fail the test; Text otherwise. Each side's Binary or Text is remembered in
// the process under its id, which fixes its content.
BinaryVerdict any_side_is_binary(git_repository* repo, const std::vector<std::string>& ids);
// `any_side_is_binary` per path of `sides`, on the repository at `repository` (a gitdir, or a
// worktree whose `.git` file names one), opened once: for the Pull's settling, which falls back to
// the work-tree file when the verdict is Unreadable.
// Error: "Failed to open the project repository: <libgit2>".
tolvane::Result<std::map<std::string, BinaryVerdict>> read_side_verdicts(const std::filesystem::path& repository,
                                                                         const ConflictSides& sides);
// The same on a repository the caller opened; never fails.
std::map<std::string, BinaryVerdict> side_verdicts_in(git_repository* repo, const ConflictSides& sides);
// The same per path as a flag: true for Binary, false for Text and Unreadable.
// Error: "Failed to open the project repository: <libgit2>".
tolvane::Result<std::map<std::string, bool>> read_side_binaries(const std::filesystem::path& gitdir,
                                                                const ConflictSides& sides);

// The paths of `entries` whose stage-2 or stage-3 entry is a symbolic link (mode 120000). A link's
// content is its target: no text merge settles two targets, and no resolution may be written
// through a link, so a link conflict is unmergeable like a binary one.
std::set<std::string> link_sided_paths(const std::vector<UnmergedEntry>& entries);
// `read_side_binaries` of `conflict_sides(entries, paths)`, with every path of `link_sided_paths`
// flagged too: the side flags that make a conflict unmergeable. Error: as `read_side_binaries`.
tolvane::Result<std::map<std::string, bool>> read_unmergeable_sides(const std::filesystem::path& gitdir,
                                                                    const std::vector<UnmergedEntry>& entries,
                                                                    const std::vector<std::string>& paths);

// The same on a repository the caller opened (one handle for this and `tree_blobs_in`); never fails.
std::map<std::string, bool> unmergeable_sides_in(git_repository* repo, const std::vector<UnmergedEntry>& entries,
                                                 const std::vector<std::string>& paths);

// The first 8,000 bytes of the file at `file` (a cut prefix when exactly 8,000 were read);
// Unreadable when it cannot be opened or read.
BinaryVerdict path_holds_binary_conflict(const std::filesystem::path& file);

// What a merged tree holds at a conflicted path.
namespace conflict_blob {
struct Bytes {  // the whole blob
    std::string content{};
    bool operator==(const Bytes&) const = default;
};
struct TooLarge {  // more than 10,485,760 bytes; not read
    bool operator==(const TooLarge&) const = default;
};
struct Missing {  // no entry, not a blob, or unreadable
    bool operator==(const Missing&) const = default;
};
}  // namespace conflict_blob
using ConflictBlob = std::variant<conflict_blob::Bytes, conflict_blob::TooLarge, conflict_blob::Missing>;

// The blob at each path of the tree `tree_id` in `gitdir` (folders crossed; a path given twice
// keeps the later result). Errors: "Failed to open the project repository: <libgit2>", "Failed to
// read the merged tree <id>: <libgit2>" (the id as given when it does not parse, the parsed id
// when the tree is missing), "Failed to open the object database: <libgit2>".
tolvane::Result<std::map<std::string, ConflictBlob>> read_tree_blobs(const std::filesystem::path& gitdir,
                                                                     const std::string& tree_id,
                                                                     const std::vector<std::string>& paths);
// The same on a repository the caller opened; the errors after the first.
tolvane::Result<std::map<std::string, ConflictBlob>> tree_blobs_in(git_repository* repo, const std::string& tree_id,
                                                                   const std::vector<std::string>& paths);

// What the merged content at a conflicted path tells of its shape, without the content itself:
// all the merge preview needs of it.
enum class MergedContent { Missing, TooLarge, Binary, Text };

// `tree_blobs_in` judged per path (Binary when the content fails `content_is_binary`). A blob's
// judgement is remembered in the process under its id, which fixes its content, so a preview asked
// again reads the merged tree but none of the blobs; a blob that could not be read is never
// remembered, nor a path beneath a folder of the tree that could not be read (answered Missing
// that time). Errors: as `tree_blobs_in`.
tolvane::Result<std::map<std::string, MergedContent>> merged_contents_in(git_repository* repo,
                                                                         const std::string& tree_id,
                                                                         const std::vector<std::string>& paths);

// While git merges two commits, a thread of its own judges beforehand the sides their conflicts
// may have: the blobs of every path that `ours` and `theirs` (full commit ids) both changed from
// `base`, each its own way, judged as `any_side_is_binary` judges a side and remembered by id, so
// that the conflicts' sides are then answered from memory. It reads only, on a repository handle
// of its own; what it cannot open or read is left to the judging after the merge, and so is a
// side its header gives over 1 MiB (small loose files are read whole without asking), and any
// loose side that is not plain enough to read here (libgit2 may never return from it). Dropping
// the object stops the thread at its next blob and waits for it.
class SideForesight {
public:
    SideForesight(const std::filesystem::path& gitdir, const std::string& base, const std::string& ours,
                  const std::string& theirs);
    ~SideForesight();
    // Waits until the thread has judged everything it would, without stopping it early.
    void finish();
    SideForesight(const SideForesight&) = delete;
    SideForesight& operator=(const SideForesight&) = delete;

private:
    struct Running;
    std::unique_ptr<Running> running_;
};

// Forgets the remembered judgements of merged blobs and of sides (`any_side_is_binary` remembers
// each side's too), for tests that compare the remembered with the fresh.
void forget_blob_verdicts();

enum class ConflictShape { Text, Binary, ModifyDelete };
// "text", "binary", "modify_delete".
std::string_view shape_name(ConflictShape shape);

// ModifyDelete when the path's mask holds the base bit and lacks a side bit; none when the blob map
// has no entry for the path or it is Missing; Binary when TooLarge, when the path's side flag is
// true, or when the content fails `content_is_binary`; Text otherwise. Pure.
std::optional<ConflictShape> conflict_shape(const std::string& path, const StageMasks& masks,
                                            const std::map<std::string, ConflictBlob>& blobs,
                                            const std::map<std::string, bool>& side_binaries);
// The same from the judged contents `merged_contents_in` answers.
std::optional<ConflictShape> conflict_shape(const std::string& path, const StageMasks& masks,
                                            const std::map<std::string, MergedContent>& merged,
                                            const std::map<std::string, bool>& side_binaries);

// Which side of the conflict markers holds the session's version: Ours when the merge runs in the
// session's worktree (a Pull), Theirs when the session is merged into `main` (a Save).
enum class SessionSide { Ours, Theirs };
std::string_view side_name(SessionSide side);  // "ours", "theirs"

// The conflicted text files of a merge in progress in `worktree`, in the order of `paths` (empty
// paths skipped; take them from `unmerged_paths`). A file holding a zero byte or ill-formed UTF-8
// is skipped with the warning "Skipping unmergeable binary conflict in <path>"; a one-sided path
// whose content has no line beginning with "<<<<<<<" is skipped with the warning "Skipping
// unmerged <path>: it is a modify/delete, so git wrote no conflict markers and there is nothing to
// resolve as text". The file is read from the worktree joined with the path; a link there is not
// followed, its content is its target text (what git's blob of a link holds). Error (the first
// ends the gathering): "Failed to read conflicted file <path>: <system error>".
tolvane::Result<std::vector<ConflictFile>> collect_conflict_files(const std::filesystem::path& worktree,
                                                                  const std::vector<std::string>& paths,
                                                                  const std::set<std::string>& one_sided,
                                                                  SessionSide side, const std::string& target);
// The same, with each content taken from `blobs` (as `read_tree_blobs` answers them) for a merge
// that has no work tree. Error: "Failed to read conflicted file <path>" for a path with no entry, a
// TooLarge or a Missing blob.
tolvane::Result<std::vector<ConflictFile>> collect_conflict_files_from(
    const std::vector<std::string>& paths, const std::map<std::string, ConflictBlob>& blobs,
    const std::set<std::string>& one_sided, SessionSide side, const std::string& target);

// The value of the key `conflict` in the Save's and the Pull's answers: null when there is no list,
// else an array of objects with the keys `path`, `conflicted`, `session_side`, `target` in this
// order, every one a string (ill-formed UTF-8 shown as U+FFFD).
nlohmann::ordered_json conflict_json(const std::optional<std::vector<ConflictFile>>& files);

}  // namespace sessions
