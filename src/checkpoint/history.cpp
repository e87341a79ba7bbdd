// A session's History rows with their saved judgement, and the count of commits after a
// checkpoint.
#include "checkpoint/history.h"

#include <map>
#include <vector>

#include "checkpoint/history_memory.h"
#include "checkpoint/names.h"
#include "checkpoint/repo.h"
#include "checkpoint/trees.h"
#include "logging/logging.h"

namespace checkpoint {

namespace {

constexpr const char* LOG_TARGET = "tolvane_desktop_lib::checkpoint";

// The first-parent walk from the branch tip back to (not including) the accepted fork point.
// Without a branch there is no walk: the history is empty.
struct HistoryWalk {
    libgit::Revwalk walk;
    std::optional<git_oid> fork;
};

tolvane::Result<HistoryWalk> prepare_walk(git_repository* repo, const std::optional<std::string>& fork_point) {
    auto ref_name = checkpoint_ref(repo);
    if (!ref_name) return tolvane::fail(ref_name.error());
    git_reference* raw_ref = nullptr;
    if (const int rc = git_reference_lookup(&raw_ref, repo, ref_name->c_str()); rc < 0) {
        if (rc == GIT_ENOTFOUND) return HistoryWalk{};
        return tolvane::fail(libgit::error_text(rc));
    }
    libgit::Reference ref(raw_ref);
    const git_oid* tip = git_reference_target(ref.get());
    if (!tip) return tolvane::fail("Invalid checkpoint ref");

    HistoryWalk out;
    out.fork = valid_fork_point(repo, *tip, fork_point);
    git_revwalk* raw_walk = nullptr;
    if (const int rc = git_revwalk_new(&raw_walk, repo); rc < 0) return tolvane::fail(libgit::error_text(rc));
    out.walk.reset(raw_walk);
    int rc = git_revwalk_sorting(raw_walk, GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
    if (rc >= 0) rc = git_revwalk_push(raw_walk, tip);
    if (rc >= 0) rc = git_revwalk_simplify_first_parent(raw_walk);
    if (rc >= 0 && out.fork) rc = git_revwalk_hide(raw_walk, &*out.fork);
    if (rc < 0) return tolvane::fail(libgit::error_text(rc));
    return out;
}

// The commits from the branch tip down to (not including) the fork point, when the fork point is on
// the tip's first-parent line. It is then an ancestor of the tip, and the walk that hides it yields
// exactly these commits: one read of each commit (or none, when its facts are remembered) replaces
// the ancestry search, the revision walk and the row's second read. None when the fork point is
// absent, unparsable or off that line, or when anything cannot be read: the full walk then
// decides, and names any failure.
struct LineCommit {
    git_oid id{};
    RowFacts facts;
};
struct FirstParentLine {
    std::vector<LineCommit> commits;
    git_oid fork{};
};

std::optional<FirstParentLine> first_parents_above_fork(git_repository* repo,
                                                        const std::optional<std::string>& fork_point) {
    if (!fork_point || fork_point->size() != GIT_OID_HEXSZ) return std::nullopt;
    FirstParentLine line;
    if (git_oid_fromstr(&line.fork, fork_point->c_str()) < 0) return std::nullopt;
    auto ref_name = checkpoint_ref(repo);
    if (!ref_name) return std::nullopt;
    git_reference* raw_ref = nullptr;
    if (git_reference_lookup(&raw_ref, repo, ref_name->c_str()) < 0) return std::nullopt;
    libgit::Reference ref(raw_ref);
    const git_oid* tip = git_reference_target(ref.get());
    if (!tip) return std::nullopt;
    git_oid at = *tip;
    while (!git_oid_equal(&at, &line.fork)) {
        LineCommit commit{at, {}};
        if (row_facts(commit.facts, repo, at) < 0) return std::nullopt;
        if (commit.facts.parent_count == 0) return std::nullopt;
        at = commit.facts.first_parent;
        line.commits.push_back(std::move(commit));
    }
    return line;
}

// The next commit of the walk; none at its end; libgit2's text on a failed step.
tolvane::Result<std::optional<git_oid>> next_commit(HistoryWalk& walk) {
    if (!walk.walk) return std::optional<git_oid>{};
    git_oid id;
    const int rc = git_revwalk_next(&id, walk.walk.get());
    if (rc == GIT_ITEROVER) return std::optional<git_oid>{};
    if (rc < 0) return tolvane::fail(libgit::error_text(rc));
    return std::optional<git_oid>(id);
}

// Whether `main` already holds a History row's content, judged newest row first. The first saved
// row makes every older row saved (the work below it is in `main` too); consecutive rows on one
// first-parent line share the merge base and update the previous row's differing paths with one
// comparison of neighbouring trees instead of a full comparison per row. A row judged before
// against the same `main` tip and merge base takes the remembered answer and reads nothing.
class SavedJudge {
public:
    SavedJudge(git_repository* repo, MainHead main) : repo_(repo), main_(std::move(main)) {}

    // `main_is_ancestor`: the caller already knows `main`'s tip is this commit's ancestor (it is on
    // the commit's first-parent line), so the merge base is that tip without a search.
    bool is_saved(const git_oid& commit, const RowFacts& facts, bool main_is_ancestor = false) {
        if (saved_seen_) return true;
        if (dropped_) return false;
        auto saved = judge(commit, facts, main_is_ancestor);
        if (!saved) {
            logging::warn(LOG_TARGET, "Couldn't tell which History rows the workspace holds: " + saved.error());
            dropped_ = true;
            return false;
        }
        if (*saved) saved_seen_ = true;
        return *saved;
    }

    const git_oid& main_id() const { return main_.id; }

private:
    using Differences = std::map<std::string, MaybeEntry>;
    // What a judged row leaves for the next one. A row answered from memory leaves no differing
    // paths and no tree read: the next row, when it must be judged afresh, compares against the
    // saved base in full, which gives the same paths the neighbour's update would.
    struct Leftover {
        std::optional<Differences> differences;
        git_oid tree_id{};
        libgit::Tree tree;
        std::optional<git_oid> parent;
    };

    tolvane::Result<libgit::Tree> row_tree(const RowFacts& facts, const std::optional<Leftover>& previous, bool usable) {
        // A row whose tree is the newer neighbour's (a checkpoint that changed nothing) reuses the
        // tree already read.
        git_tree* raw_tree = nullptr;
        if (usable && previous->tree && git_oid_equal(&facts.tree, &previous->tree_id)) {
            if (const int rc = git_tree_dup(&raw_tree, previous->tree.get()); rc < 0)
                return tolvane::fail(libgit::error_text(rc));
        } else if (const int rc = git_tree_lookup(&raw_tree, repo_, &facts.tree); rc < 0) {
            return tolvane::fail(libgit::error_text(rc));
        }
        return libgit::Tree(raw_tree);
    }

    tolvane::Result<bool> judge(const git_oid& commit_id, const RowFacts& facts, bool main_is_ancestor) {
        std::optional<Leftover> previous = std::move(leftover_);
        leftover_.reset();
        const bool usable = previous && previous->parent && git_oid_equal(&*previous->parent, &commit_id);

        libgit::Tree tree;
        git_oid merge_base;
        if (usable && held_base_) {
            merge_base = *held_base_;
        } else if (main_is_ancestor) {
            merge_base = main_.id;
        } else {
            // The tree is read before the search, so a store that cannot give either names the
            // tree, as a listing always has.
            auto read = row_tree(facts, previous, usable);
            if (!read) return tolvane::fail(read.error());
            tree = std::move(*read);
            if (const int rc = git_merge_base(&merge_base, repo_, &commit_id, &main_.id); rc < 0)
                return tolvane::fail("Couldn't find the merge base of " + libgit::hex(commit_id) +
                                     " and main: " + libgit::error_text(rc));
        }
        if (git_oid_equal(&merge_base, &commit_id)) return true;
        held_base_ = merge_base;

        Leftover next{std::nullopt, facts.tree, {}, std::nullopt};
        if (facts.parent_count == 1) next.parent = facts.first_parent;
        if (auto known = recalled_judgement(commit_id, main_.id, merge_base)) {
            leftover_ = std::move(next);
            return *known;
        }

        if (!tree) {
            auto read = row_tree(facts, previous, usable);
            if (!read) return tolvane::fail(read.error());
            tree = std::move(*read);
        }
        if (!base_ || !git_oid_equal(&base_->id(), &merge_base)) {
            auto base = saved_base(repo_, merge_base);
            if (!base) return tolvane::fail(base.error());
            base_.emplace(std::move(*base));
        }

        Differences differences;
        if (usable && previous->differences && previous->tree) {
            differences = std::move(*previous->differences);
            auto changed = entries_that_differ(repo_, previous->tree.get(), tree.get());
            if (!changed) return tolvane::fail(changed.error());
            for (auto& [path, entry] : *changed) {
                if (entry == entry_at(base_->tree(), path)) {
                    differences.erase(path);
                } else {
                    differences[path] = entry;
                }
            }
        } else {
            auto changed = entries_that_differ(repo_, base_->tree(), tree.get());
            if (!changed) return tolvane::fail(changed.error());
            for (auto& [path, entry] : *changed) differences[path] = entry;
        }

        bool saved = true;
        for (const auto& [path, entry] : differences) {
            auto name = base_->name_in_main(repo_, main_.tree.get(), tree.get(), path);
            if (!name) return tolvane::fail(name.error());
            const MaybeEntry row_side = *name == path ? entry : entry_at(tree.get(), *name);
            if (row_side != entry_at(main_.tree.get(), *name)) {
                saved = false;
                break;
            }
        }

        remember_judgement(commit_id, main_.id, merge_base, saved);
        next.differences = std::move(differences);
        next.tree = std::move(tree);
        leftover_ = std::move(next);
        return saved;
    }

    git_repository* repo_;
    MainHead main_;
    std::optional<git_oid> held_base_;  // the merge base of the last row that reached the comparison
    std::optional<SavedBase> base_;     // its tree and rename map, read when a row is judged afresh
    std::optional<Leftover> leftover_;
    bool saved_seen_ = false;
    bool dropped_ = false;
};

// A walked commit's row, or none for housekeeping commits and the empty first commit.
std::optional<Checkpoint> row_of(const git_oid& id, const RowFacts& facts, const TextMap& names) {
    if (facts.hidden) return std::nullopt;
    Checkpoint row;
    row.id = libgit::short_id(id);
    const auto name = names.find(row.id);
    row.message = name != names.end() ? name->second : facts.body;
    row.timestamp = facts.timestamp;
    row.file_count = facts.file_count;
    row.kind = checkpoint_kind(facts.body);
    return row;
}

// The last row: where the session started, always in the user's folder.
std::optional<Checkpoint> session_created_row(git_repository* repo, const git_oid& fork) {
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo, &fork) < 0) return std::nullopt;
    libgit::Commit commit(raw);
    Checkpoint row;
    row.id = libgit::short_id(fork);
    row.message = "Session created";
    row.timestamp = commit_time(commit.get());
    row.is_saved = true;
    row.kind = "turn";
    return row;
}

}  // namespace

tolvane::Result<std::vector<Checkpoint>> list_checkpoints(const std::filesystem::path& gitdir, const std::string& worktree,
                                                          const std::optional<std::string>& fork_point) {
    auto repo = open_repo(gitdir, worktree);
    if (!repo) return tolvane::fail(repo.error());
    const TextMap names = load_name_overrides(gitdir);
    auto line = first_parents_above_fork(repo->get(), fork_point);
    std::optional<HistoryWalk> walk;
    if (!line) {
        auto prepared = prepare_walk(repo->get(), fork_point);
        if (!prepared) return tolvane::fail(prepared.error());
        walk.emplace(std::move(*prepared));
    }

    std::optional<SavedJudge> judge;
    if (auto main = main_head(repo->get())) judge.emplace(repo->get(), std::move(*main));

    std::vector<Checkpoint> rows;
    auto add_row = [&](const git_oid& id, const RowFacts& facts, bool main_is_ancestor) {
        std::optional<Checkpoint> row = row_of(id, facts, names);
        if (!row) return;
        row->is_saved = judge && judge->is_saved(id, facts, main_is_ancestor);
        rows.push_back(std::move(*row));
    };
    if (line) {
        // Where `main`'s tip sits on the line (the fork point counts as its end): every commit
        // above it has it as an ancestor, and so as its merge base with `main`.
        std::size_t main_at = line->commits.size() + 1;
        if (judge) {
            const git_oid& main_id = judge->main_id();
            if (git_oid_equal(&main_id, &line->fork)) main_at = line->commits.size();
            for (std::size_t i = 0; i < line->commits.size() && main_at > line->commits.size(); ++i) {
                if (git_oid_equal(&main_id, &line->commits[i].id)) main_at = i;
            }
        }
        for (std::size_t i = 0; i < line->commits.size(); ++i)
            add_row(line->commits[i].id, line->commits[i].facts, i < main_at && main_at <= line->commits.size());
    } else {
        while (true) {
            auto next = next_commit(*walk);
            if (!next) return tolvane::fail(next.error());
            if (!*next) break;
            RowFacts facts;
            if (const int rc = row_facts(facts, repo->get(), **next); rc < 0) return tolvane::fail(libgit::error_text(rc));
            add_row(**next, facts, false);
        }
    }
    const std::optional<git_oid> fork = line ? std::optional<git_oid>(line->fork) : walk->fork;
    if (fork) {
        if (auto created = session_created_row(repo->get(), *fork)) rows.push_back(std::move(*created));
    }
    return rows;
}

tolvane::Result<std::uint64_t> count_changes_since(const std::filesystem::path& gitdir, const std::string& worktree,
                                                   const std::string& checkpoint_id,
                                                   const std::optional<std::string>& fork_point) {
    auto repo = open_repo(gitdir, worktree);
    if (!repo) return tolvane::fail(repo.error());
    auto target = resolve_short_id(repo->get(), checkpoint_id);
    if (!target) return tolvane::fail(target.error());
    auto walk = prepare_walk(repo->get(), fork_point);
    if (!walk) return tolvane::fail(walk.error());
    if (!walk->walk) return std::uint64_t{0};

    std::uint64_t walked = 0;
    while (true) {
        auto next = next_commit(*walk);
        if (!next) return tolvane::fail(next.error());
        if (!*next) break;
        if (git_oid_equal(&**next, &*target)) return walked;
        ++walked;
    }
    if (walk->fork && git_oid_equal(&*walk->fork, &*target)) return walked;
    return tolvane::fail("Checkpoint '" + checkpoint_id + "' is not on this session's history");
}

}  // namespace checkpoint
