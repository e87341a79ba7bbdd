// A session's History rows with their saved judgement, and the count of commits after a
// checkpoint.
#include "checkpoint/history.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "checkpoint/history_memory.h"
#include "checkpoint/history_trees.h"
#include "checkpoint/index_ahead.h"
#include "checkpoint/names.h"
#include "checkpoint/repo.h"
#include "checkpoint/trees.h"
#include "logging/logging.h"

namespace checkpoint {

namespace {

constexpr const char* LOG_TARGET = "tolvane_desktop_lib::checkpoint";
// Fewer comparisons than this are made on the listing's thread: helper threads and their handles
// cost more than they save.
constexpr std::size_t FEWEST_COMPARISONS_AHEAD = 64;

// The first-parent walk from the branch tip back to (not including) the accepted fork point.
// Without a branch there is no walk: the history is empty.
struct HistoryWalk {
    libgit::Revwalk walk;
    std::optional<git_oid> fork;
};

// libgit2's text for a failed read of the walk, or the shortage's when the process was out of
// descriptors: libgit2 answers a commit in a pack it could not open as one the store lacks.
std::string walk_failure(git_repository* repo, int rc) {
    std::string text = libgit::error_text(rc);
    auto shortage = for_want_of_descriptors(repo, text);
    return shortage ? std::move(*shortage) : text;
}

tolvane::Result<HistoryWalk> prepare_walk(git_repository* repo, const std::optional<std::string>& fork_point) {
    auto ref_name = checkpoint_ref(repo);
    if (!ref_name) return tolvane::fail(ref_name.error());
    git_reference* raw_ref = nullptr;
    if (const int rc = git_reference_lookup(&raw_ref, repo, ref_name->c_str()); rc < 0) {
        if (rc == GIT_ENOTFOUND) return HistoryWalk{};
        return tolvane::fail(walk_failure(repo, rc));
    }
    libgit::Reference ref(raw_ref);
    const git_oid* tip = git_reference_target(ref.get());
    if (!tip) return tolvane::fail("Invalid checkpoint ref");

    HistoryWalk out;
    auto fork = valid_fork_point(repo, *tip, fork_point);
    if (!fork) return tolvane::fail(fork.error());
    out.fork = *fork;
    git_revwalk* raw_walk = nullptr;
    if (const int rc = git_revwalk_new(&raw_walk, repo); rc < 0) return tolvane::fail(walk_failure(repo, rc));
    out.walk.reset(raw_walk);
    int rc = git_revwalk_sorting(raw_walk, GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
    if (rc >= 0) rc = git_revwalk_push(raw_walk, tip);
    if (rc >= 0) rc = git_revwalk_simplify_first_parent(raw_walk);
    if (rc >= 0 && out.fork) rc = git_revwalk_hide(raw_walk, &*out.fork);
    if (rc < 0) return tolvane::fail(walk_failure(repo, rc));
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

// `walked`, when given, is told of each commit as the line grows.
std::optional<FirstParentLine> first_parents_above_fork(
    git_repository* repo, const std::optional<std::string>& fork_point,
    const std::function<void(const git_oid& fork, const std::vector<LineCommit>& line)>& walked = {}) {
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
        if (walked) walked(line.fork, line.commits);
    }
    return line;
}

// The next commit of the walk; none at its end; libgit2's text on a failed step.
tolvane::Result<std::optional<git_oid>> next_commit(HistoryWalk& walk) {
    if (!walk.walk) return std::optional<git_oid>{};
    git_oid id;
    const int rc = git_revwalk_next(&id, walk.walk.get());
    if (rc == GIT_ITEROVER) return std::optional<git_oid>{};
    if (rc < 0) return tolvane::fail(walk_failure(git_revwalk_repository(walk.walk.get()), rc));
    return std::optional<git_oid>(id);
}

using Changed = std::vector<std::pair<std::string, MaybeEntry>>;

// A listing's handle, freed on the helper thread once the listing is done with it: its teardown
// frees every commit and tree its store read, one by one, which the rows need not wait for.
class FreedLater {
public:
    explicit FreedLater(libgit::Repository repo) : repo_(std::move(repo)) {}
    FreedLater(const FreedLater&) = delete;
    FreedLater& operator=(const FreedLater&) = delete;
    ~FreedLater() { free_repository_later(std::move(repo_)); }
    git_repository* get() const { return repo_.get(); }

private:
    libgit::Repository repo_;
};

// Two tree ids, the older side first: a comparison that a row's judgement asks for. `first_only`:
// whether the two hold the same files is all it asks (a row held against `main` itself), so the
// comparison names only the first file that differs (and still reads every folder that differs,
// so that one it cannot read gives way as the whole comparison would).
struct TreePair {
    git_oid older{};
    git_oid newer{};
    bool first_only = false;
};

// A comparison's key: hashed by its trees' leading bytes, which are already random.
struct PairHash {
    std::size_t operator()(const TreePair& pair) const {
        const libgit::OidHash hash;
        return hash(pair.older) ^ (hash(pair.newer) * 31) ^ static_cast<std::size_t>(pair.first_only);
    }
};
struct PairEqual {
    bool operator()(const TreePair& a, const TreePair& b) const {
        return git_oid_equal(&a.older, &b.older) && git_oid_equal(&a.newer, &b.newer) && a.first_only == b.first_only;
    }
};

// The tree comparisons that a listing's rows will ask for, made ahead on helper threads, each with
// its own repository handle on the gitdir (no libgit2 object crosses a thread: only the differing
// paths and entries come back). Reading each row's tree, with libgit2's check of its hash, was most
// of a first listing; the rows' judgements themselves stay in order on the listing's thread, which
// takes each comparison when it comes to it. The comparisons are given as the walk of the line
// foresees them, so the helpers read trees while the listing's thread still reads commits; the
// first helper starts once enough are given to pay for it. A comparison that failed or was never
// made is none: the row is then judged as before, on the listing's handle, and any failure is
// named as before. The threads are asked to stop and joined when this is dropped.
class AheadComparisons {
public:
    explicit AheadComparisons(const std::filesystem::path& gitdir) : gitdir_(gitdir) {}
    AheadComparisons(const AheadComparisons&) = delete;
    AheadComparisons& operator=(const AheadComparisons&) = delete;
    ~AheadComparisons() {
        stop();
        helpers_.clear();  // joined before the rest goes
    }

    // More comparisons, in the order the rows will ask for them (listing's thread only).
    void add(const std::vector<TreePair>& pairs) {
        if (pairs.empty()) return;
        std::size_t given = 0;
        bool run_ready = false;
        {
            std::lock_guard<std::mutex> held(mutex_);
            for (const TreePair& pair : pairs) {
                if (!index_.emplace(pair, pairs_.size()).second) continue;
                pairs_.push_back(pair);
                slots_.emplace_back();
            }
            if (stopping_ || no_helpers_ || helpers_gone_) mark_unclaimed_done();
            given = pairs_.size();
            run_ready = given - claimed_ >= RUN;
        }
        start_helpers(given);
        // A helper waits for a whole run (or the end): fewer wake-ups, each worth the helper's time.
        if (run_ready) more_.notify_all();
    }

    // No more comparisons will be given: what no helper will make is none.
    void close() {
        {
            std::lock_guard<std::mutex> held(mutex_);
            closed_ = true;
            if (helpers_.empty()) mark_unclaimed_done();
        }
        more_.notify_all();
        ready_.notify_all();
    }

    // The paths that differ from `older` to `newer` with the newer side's entries (the first of
    // them alone with `first_only`), when that comparison was made ahead and succeeded (waiting for
    // it); none otherwise. Only after `close`.
    std::optional<Changed> take(const git_oid& older, const git_oid& newer, bool first_only = false) {
        const auto found = index_.find(TreePair{older, newer, first_only});
        if (found == index_.end()) return std::nullopt;
        std::unique_lock<std::mutex> held(mutex_);
        Slot& slot = slots_[found->second];
        ready_.wait(held, [&] { return slot.done; });
        std::optional<Changed> out = std::move(slot.changed);
        slot.changed.reset();
        return out;
    }

    // No helper makes another comparison, and every helper is gone (its reads and its packs with
    // it); what they made stays to be taken (listing's thread only).
    void end_helpers() {
        stop();
        helpers_.clear();
    }

    // The rows still to come need no comparison (a row was found saved, or the judgement stopped).
    void stop() {
        {
            std::lock_guard<std::mutex> held(mutex_);
            stopping_ = true;
            mark_unclaimed_done();
        }
        more_.notify_all();
        ready_.notify_all();
    }

private:
    // Two keep pace with the walk: each tree read raw costs about what the walk pays per commit.
    // The helpers share their own packs, and so those packs' locks, among themselves; three or four
    // gave a first listing nothing measurable, one left the listing waiting on it.
    static constexpr std::size_t MOST_THREADS = 2;
    static constexpr std::size_t PAIRS_PER_THREAD = 128;
    // A helper takes this many neighbouring comparisons at once: a row's tree is the next row's
    // older side, so within a run each tree is read once.
    static constexpr std::size_t RUN = 32;

    struct Slot {
        bool done = false;
        std::optional<Changed> changed;
    };

    // Under `mutex_`.
    void mark_unclaimed_done() {
        for (std::size_t i = claimed_; i < slots_.size(); ++i) slots_[i].done = true;
        claimed_ = slots_.size();
    }

    // One more helper for each `PAIRS_PER_THREAD` comparisons given past the fewest worth one.
    void start_helpers(std::size_t given) {
        // Asked once: the answer is read from the system's files each time.
        static const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
        const std::size_t most = std::min(hardware, MOST_THREADS);
        while (!no_helpers_ && helpers_.size() < most &&
               given >= FEWEST_COMPARISONS_AHEAD + helpers_.size() * PAIRS_PER_THREAD) {
            try {
                {
                    std::lock_guard<std::mutex> held(mutex_);
                    ++running_;
                }
                helpers_.emplace_back([this] {
                    help();
                    std::lock_guard<std::mutex> held(mutex_);
                    // Whatever no helper took is none (the last one ends only when nothing is left,
                    // unless it could not go on).
                    if (--running_ == 0) {
                        helpers_gone_ = true;
                        mark_unclaimed_done();
                    }
                    ready_.notify_all();
                });
            } catch (const std::system_error&) {
                std::lock_guard<std::mutex> held(mutex_);
                --running_;
                if (helpers_.empty()) {
                    // the rows are judged on the listing's thread
                    no_helpers_ = true;
                    mark_unclaimed_done();
                }
                break;
            }
        }
    }

    void finish(std::size_t i, std::optional<Changed> changed) {
        {
            std::lock_guard<std::mutex> held(mutex_);
            slots_[i].changed = std::move(changed);
            slots_[i].done = true;
        }
        ready_.notify_all();
    }

    // The next run of comparisons to make: its first index and its pairs; none when there are no
    // more (or the listing stopped).
    std::optional<std::pair<std::size_t, std::vector<TreePair>>> claim() {
        std::unique_lock<std::mutex> held(mutex_);
        more_.wait(held, [&] { return stopping_ || closed_ || pairs_.size() - claimed_ >= RUN; });
        if (stopping_ || claimed_ == pairs_.size()) return std::nullopt;
        const std::size_t from = claimed_;
        claimed_ = std::min(pairs_.size(), from + RUN);
        return std::make_pair(from, std::vector<TreePair>(pairs_.begin() + static_cast<std::ptrdiff_t>(from),
                                                          pairs_.begin() + static_cast<std::ptrdiff_t>(claimed_)));
    }

    void help() noexcept {
        std::optional<FreedLater> repo;
        git_odb* odb = nullptr;
        try {
            libgit::init();
            git_repository* raw = nullptr;
            if (git_repository_open_ext(&raw, gitdir_.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) == 0) {
                repo.emplace(libgit::Repository(raw));
                if (git_repository_odb(&odb, raw) < 0) odb = nullptr;
            }
        } catch (...) {
        }
        const libgit::Owned<git_odb, git_odb_free> owned_odb(odb);
        std::optional<RawTreeComparer> comparer;
        if (odb) {
            // Its loose trees read there, so that a file cut short gives way rather than hold the helper.
            // Without one (no memory for it), every row goes back to the listing's thread.
            try {
                if (std::string objects = libgit::loose_objects_of(repo->get()); !objects.empty())
                    comparer.emplace(odb, std::move(objects));
            } catch (...) {
                comparer.reset();
            }
        }
        while (true) {
            std::optional<std::pair<std::size_t, std::vector<TreePair>>> run;
            try {
                run = claim();
            } catch (...) {
                return;  // the claimed runs are all finished; the rest go on other helpers or the listing's thread
            }
            if (!run) return;
            std::size_t i = run->first;
            try {
                for (const TreePair& pair : run->second) {
                    std::optional<Changed> changed;
                    if (comparer && !stopping_.load())
                        changed = comparer->compare(pair.older, pair.newer, pair.first_only);
                    finish(i++, std::move(changed));
                }
            } catch (...) {
                // the rows of this run from here on are judged on the listing's thread
            }
            for (; i < run->first + run->second.size(); ++i) finish(i, std::nullopt);
        }
    }

    std::filesystem::path gitdir_;
    std::unordered_map<TreePair, std::size_t, PairHash, PairEqual> index_;  // the listing's thread's alone
    bool no_helpers_ = false;
    std::mutex mutex_;
    std::condition_variable more_;   // pairs given, or closed, or stopping
    std::condition_variable ready_;  // a slot done
    std::vector<TreePair> pairs_;
    std::vector<Slot> slots_;
    std::size_t claimed_ = 0;
    std::size_t running_ = 0;
    bool helpers_gone_ = false;
    bool closed_ = false;
    std::atomic<bool> stopping_{false};  // set under `mutex_`, read without it between comparisons
    std::vector<std::jthread> helpers_;  // last: joined before the rest goes
};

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
        if (!saved && ahead_ && !helpers_ended_) {
            // The helpers' own packs and loose reads hold descriptors (and memory) the listing's
            // reads may have lacked: once they are gone the row is judged again, afresh, as it
            // would have been without them. A store that cannot give the row fails the same way.
            helpers_ended_ = true;
            ahead_->end_helpers();
            saved = judge(commit, facts, main_is_ancestor);
        }
        if (!saved) {
            // A read that lacked descriptors says nothing of the row: the listing fails rather than
            // give the row and every older one as unsaved.
            const std::string reason = "Couldn't tell which History rows the workspace holds: ";
            if (auto shortage = for_want_of_descriptors(repo_, saved.error())) {
                failure_ = reason + *shortage;
            } else {
                logging::warn(LOG_TARGET, reason + saved.error());
            }
            dropped_ = true;
            if (ahead_) ahead_->stop();
            return false;
        }
        if (*saved) {
            saved_seen_ = true;
            if (ahead_) ahead_->stop();
        }
        return *saved;
    }

    // Why the listing must fail instead of answering, once a judgement could not be made for want
    // of descriptors.
    const std::optional<std::string>& failure() const { return failure_; }
    const git_oid& main_id() const { return main_.id; }
    const git_oid& main_tree_id() const { return *git_tree_id(main_.tree.get()); }
    // Comparisons made ahead for the rows to come; it must outlive this judge's use of it.
    void take_comparisons_from(AheadComparisons* ahead) { ahead_ = ahead; }

private:
    using Differences = std::map<std::string, MaybeEntry>;
    // What a judged row leaves for the next one. A row answered from memory leaves no differing
    // paths and no tree read: the next row, when it must be judged afresh, compares against the
    // saved base in full, which gives the same paths the neighbour's update would.
    struct Leftover {
        std::optional<Differences> differences;
        git_oid tree_id{};
        libgit::Tree tree;  // none when the row's judgement did without reading it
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
        // With `main`'s tip for the merge base, `main` holds the row's content exactly when the
        // row's tree holds `main`'s files: one comparison that names only the first file that
        // differs, made ahead, settles it without the differing paths the rows chain. It reads the
        // folders the whole comparison reads, so a row whose folders cannot all be read gives way
        // here and fails below as it would have. The next row that must be judged afresh compares
        // against its base in full, as after a remembered one.
        if (git_oid_equal(&merge_base, &main_.id) && !tree && ahead_) {
            if (auto first = ahead_->take(*git_tree_id(main_.tree.get()), facts.tree, true)) {
                const bool saved = first->empty();
                remember_judgement(commit_id, main_.id, merge_base, saved);
                leftover_ = std::move(next);
                return saved;
            }
        }

        // The row's own tree serves the comparison, which two equal tree ids settle without a
        // read and which may have been made ahead, and then only the names `main` gave to paths the
        // row lacks (read then); it is read first when neither settles the comparison.
        const bool chained = usable && previous->differences;
        std::optional<Changed> changed_ahead;
        if (!tree) {
            std::optional<git_oid> older;
            if (chained) {
                older = previous->tree_id;
            } else if (git_oid_equal(&merge_base, &main_.id)) {
                older = *git_tree_id(main_.tree.get());
            } else if (base_ && git_oid_equal(&base_->id(), &merge_base)) {
                older = *git_tree_id(base_->tree());
            }
            if (older && git_oid_equal(&*older, &facts.tree)) {
                changed_ahead = Changed{};
            } else if (older && ahead_) {
                changed_ahead = ahead_->take(*older, facts.tree);
            }
        }
        if (!tree && !changed_ahead) {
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
        if (chained) {
            differences = std::move(*previous->differences);
            if (!changed_ahead) {
                // The newer neighbour's tree, found again by its id when that row needed no read.
                libgit::Tree older = std::move(previous->tree);
                if (!older) {
                    git_tree* raw_older = nullptr;
                    if (const int rc = git_tree_lookup(&raw_older, repo_, &previous->tree_id); rc < 0)
                        return tolvane::fail(libgit::error_text(rc));
                    older.reset(raw_older);
                }
                auto compared = entries_that_differ(repo_, older.get(), tree.get());
                if (!compared) return tolvane::fail(compared.error());
                changed_ahead = std::move(*compared);
            }
            for (auto& [path, entry] : *changed_ahead) {
                auto at_base = entry_at_or_failure(base_->tree(), path);
                if (!at_base) return tolvane::fail(at_base.error());
                if (entry == *at_base) {
                    differences.erase(path);
                } else {
                    differences[path] = entry;
                }
            }
        } else {
            if (!changed_ahead) {
                auto compared = entries_that_differ(repo_, base_->tree(), tree.get());
                if (!compared) return tolvane::fail(compared.error());
                changed_ahead = std::move(*compared);
            }
            for (auto& [path, entry] : *changed_ahead) differences[path] = entry;
        }

        bool saved = true;
        for (const auto& [path, entry] : differences) {
            // The map holds the row tree's entry at each of its paths, so a path it gives an entry
            // is one the row's tree holds a file at: it keeps its name. For any other, the row's
            // tree holds no file there either, and `main` may have renamed it.
            auto name = entry ? tolvane::Result<std::string>(path)
                              : base_->name_in_main(repo_, main_.tree.get(), tree.get(), path);
            if (!name) return tolvane::fail(name.error());
            MaybeEntry row_side = entry;
            if (*name != path) {
                if (!tree) {
                    git_tree* raw_tree = nullptr;
                    if (const int rc = git_tree_lookup(&raw_tree, repo_, &facts.tree); rc < 0)
                        return tolvane::fail(libgit::error_text(rc));
                    tree.reset(raw_tree);
                }
                auto at_name = entry_at_or_failure(tree.get(), *name);
                if (!at_name) return tolvane::fail(at_name.error());
                row_side = *at_name;
            }
            auto main_side = entry_at_or_failure(main_.tree.get(), *name);
            if (!main_side) return tolvane::fail(main_side.error());
            if (row_side != *main_side) {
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
    AheadComparisons* ahead_ = nullptr;
    bool helpers_ended_ = false;
    std::optional<std::string> failure_;
    bool saved_seen_ = false;
    bool dropped_ = false;
};

// The comparisons that the rows of the line will ask for, newest first, as the judgement goes,
// foreseen one commit at a time. For the rows above `main`'s tip, whose merge base is that tip
// (`base_tree` its tree), each row not hidden and not remembered holds its tree against `main`'s
// until the first file that differs. For the others the base is found when the row comes
// (`base_tree` none), and only the neighbours' comparisons are foreseen: each row compares its
// newer neighbour's tree with its own when that neighbour was judged afresh and has it as its only
// parent. Equal trees need no comparison. A prediction only: a row whose comparison was not
// predicted is judged on the listing's thread.
class ComparisonForecast {
public:
    ComparisonForecast(const git_oid& main_id, const std::optional<git_oid>& base_tree)
        : main_id_(main_id), base_tree_(base_tree) {}

    // The next commit of the line, and the comparison its row will ask for, if any, into `out`.
    void next(const LineCommit& commit, std::vector<TreePair>& out) {
        if (ended_ || commit.facts.hidden) return;
        Previous next{std::nullopt, commit.facts.tree, false};
        if (commit.facts.parent_count == 1) next.parent = commit.facts.first_parent;
        const bool remembered = base_tree_ ? recalled_judgement(commit.id, main_id_, main_id_).has_value()
                                           : judged_before(commit.id, main_id_);
        if (!remembered) {
            const bool chained = previous_ && previous_->compared && previous_->parent &&
                                 git_oid_equal(&*previous_->parent, &commit.id);
            if (base_tree_) {
                if (git_oid_equal(&*base_tree_, &commit.facts.tree)) {
                    ended_ = true;  // `main`'s content: it and every older row are saved
                    return;
                }
                out.push_back(TreePair{*base_tree_, commit.facts.tree, true});
            } else if (chained && !git_oid_equal(&previous_->tree, &commit.facts.tree)) {
                out.push_back(TreePair{previous_->tree, commit.facts.tree});
            }
            next.compared = true;
        }
        previous_ = next;
    }

private:
    struct Previous {
        std::optional<git_oid> parent;
        git_oid tree{};
        bool compared = false;
    };
    git_oid main_id_;
    std::optional<git_oid> base_tree_;
    std::optional<Previous> previous_;
    bool ended_ = false;
};

// Hands the helpers the comparisons that the rows of the line will ask for, as early as they can be
// known, while the listing's thread walks the line. With `main`'s tip at the fork point (a session
// neither saved nor updated yet) every row is above it, and each commit's comparison is foreseen
// as the commit is read; with the tip met further down the line, the rows above it are foreseen
// then; otherwise, when the walk has ended, with only the neighbours' comparisons.
class LineForecast {
public:
    LineForecast(AheadComparisons& ahead, const git_oid& main_id, const git_oid& main_tree, const git_oid& fork)
        : ahead_(ahead), main_id_(main_id), main_tree_(main_tree) {
        if (git_oid_equal(&main_id, &fork)) as_walked_.emplace(main_id, main_tree);
    }

    // `line` has grown by one commit.
    void walked(const std::vector<LineCommit>& line) {
        if (main_met_) return;
        const LineCommit& commit = line.back();
        if (as_walked_) {
            as_walked_->next(commit, batch_);
            if (batch_.size() >= BATCH) flush();
        } else if (git_oid_equal(&commit.id, &main_id_)) {
            main_met_ = true;
            ComparisonForecast above(main_id_, main_tree_);
            for (std::size_t i = 0; i + 1 < line.size(); ++i) above.next(line[i], batch_);
            flush();
        }
    }

    // The walk has ended with the whole line.
    void ended(const std::vector<LineCommit>& line) {
        if (!as_walked_ && !main_met_) {
            ComparisonForecast neighbours(main_id_, std::nullopt);
            for (const LineCommit& commit : line) neighbours.next(commit, batch_);
        }
        flush();
        ahead_.close();
    }

private:
    // Comparisons are handed over a few at a time: each handing takes the helpers' lock.
    static constexpr std::size_t BATCH = 16;

    void flush() {
        ahead_.add(batch_);
        batch_.clear();
    }

    AheadComparisons& ahead_;
    git_oid main_id_;
    git_oid main_tree_;
    std::optional<ComparisonForecast> as_walked_;
    bool main_met_ = false;
    std::vector<TreePair> batch_;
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

// The last row: where the session started, always in the user's folder. Left out when its commit
// cannot be read, unless for want of descriptors: that fails with its text.
tolvane::Result<std::optional<Checkpoint>> session_created_row(git_repository* repo, const git_oid& fork) {
    git_commit* raw = nullptr;
    if (const int rc = git_commit_lookup(&raw, repo, &fork); rc < 0) {
        if (auto shortage = for_want_of_descriptors(repo, rc)) return tolvane::fail(std::move(*shortage));
        return std::optional<Checkpoint>{};
    }
    libgit::Commit commit(raw);
    Checkpoint row;
    row.id = libgit::short_id(fork);
    row.message = "Session created";
    row.timestamp = commit_time(commit.get());
    row.is_saved = true;
    row.kind = "turn";
    return std::optional<Checkpoint>(std::move(row));
}

}  // namespace

tolvane::Result<std::vector<Checkpoint>> list_checkpoints(const std::filesystem::path& gitdir, const std::string& worktree,
                                                          const std::optional<std::string>& fork_point) {
    auto opened = open_repo(gitdir, worktree);
    if (!opened) return tolvane::fail(opened.error());
    // Declared first, so everything that reads through it is gone before it goes.
    const FreedLater repo(std::move(*opened));
    const auto names = load_name_overrides_unless_short(gitdir);
    if (!names) return tolvane::fail(names.error());
    // `main` is read first, so that the comparisons its judgement will ask for can be made while
    // the line is walked.
    auto main = main_head(repo.get());
    if (!main) return tolvane::fail(main.error());
    std::optional<SavedJudge> judge;
    if (*main) judge.emplace(repo.get(), std::move(**main));
    std::optional<AheadComparisons> ahead;
    std::optional<LineForecast> forecast;
    std::function<void(const git_oid&, const std::vector<LineCommit>&)> walked;
    if (judge) {
        ahead.emplace(gitdir);
        walked = [&](const git_oid& fork, const std::vector<LineCommit>& commits) {
            if (!forecast) forecast.emplace(*ahead, judge->main_id(), judge->main_tree_id(), fork);
            forecast->walked(commits);
        };
    }
    auto line = first_parents_above_fork(repo.get(), fork_point, walked);
    std::optional<HistoryWalk> walk;
    if (!line) {
        forecast.reset();
        ahead.reset();  // what was foreseen is of no use to the full walk
        auto prepared = prepare_walk(repo.get(), fork_point);
        if (!prepared) return tolvane::fail(prepared.error());
        walk.emplace(std::move(*prepared));
    }

    std::vector<Checkpoint> rows;
    auto add_row = [&](const git_oid& id, const RowFacts& facts, bool main_is_ancestor) {
        std::optional<Checkpoint> row = row_of(id, facts, *names);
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
        rows.reserve(line->commits.size() + 1);
        if (ahead) {
            if (forecast) forecast->ended(line->commits);
            ahead->close();
            judge->take_comparisons_from(&*ahead);
        }
        for (std::size_t i = 0; i < line->commits.size(); ++i)
            add_row(line->commits[i].id, line->commits[i].facts, i < main_at && main_at <= line->commits.size());
        if (ahead) ahead->stop();
    } else {
        while (true) {
            auto next = next_commit(*walk);
            if (!next) return tolvane::fail(next.error());
            if (!*next) break;
            RowFacts facts;
            if (const int rc = row_facts(facts, repo.get(), **next); rc < 0) return tolvane::fail(walk_failure(repo.get(), rc));
            add_row(**next, facts, false);
        }
    }
    if (judge && judge->failure()) return tolvane::fail(*judge->failure());
    const std::optional<git_oid> fork = line ? std::optional<git_oid>(line->fork) : walk->fork;
    if (fork) {
        auto created = session_created_row(repo.get(), *fork);
        if (!created) return tolvane::fail(created.error());
        if (*created) rows.push_back(std::move(**created));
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
