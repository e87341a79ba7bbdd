// The merge preview of a session, committed or with its unsaved edits.
#include "sessions/preview.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <utility>

#include "checkpoint/commit.h"
#include "ground/utf8.h"
#include "libgit/libgit.h"
#include "sessions/publish_merge.h"
#include "tolvane_git/locks.h"
#include "tolvane_git/runner.h"

namespace sessions {
namespace {

// What the blocking read of the conflicted content answers.
struct PreviewContent {
    std::map<std::string, MergedContent> merged;
    std::map<std::string, bool> side_binaries;
};

// The merged blobs of the conflicted paths, judged, then whether any side of each is binary,
// through one repository handle; blobs judged before (by id) are not read again. An abnormal end of the reading is answered with its own text behind the
// preview's words.
tolvane::Result<PreviewContent> read_preview_content(git_repository* repo, const std::string& tree,
                                                     const std::vector<std::string>& paths,
                                                     const std::vector<UnmergedEntry>& records) {
    try {
        auto merged = merged_contents_in(repo, tree, paths);
        if (!merged) return tolvane::fail(std::move(merged).error());
        return PreviewContent{std::move(*merged), unmergeable_sides_in(repo, records, paths)};
    } catch (const std::exception& e) {
        return tolvane::fail(std::string("Couldn't read the previewed conflict content: ") + e.what());
    } catch (...) {
        return tolvane::fail("Couldn't read the previewed conflict content: the reading task failed");
    }
}

// The private repository, opened without searching upwards; its libgit2 text when it can't be.
tolvane::Result<libgit::Repository> open_preview_repository(const std::filesystem::path& gitdir) {
    libgit::init();
    git_repository* raw = nullptr;
    if (const int rc = git_repository_open_ext(&raw, gitdir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr); rc < 0)
        return tolvane::fail("Failed to open the project repository: " + libgit::error_text(rc));
    return libgit::Repository(raw);
}

// The folder's revision (`HEAD`'s commit, as `git rev-parse HEAD` prints it) and whether the
// session already holds it (it is `revision`'s merge base with it, as `git merge-base` finds),
// read from the object store: two git programs cost more than the reading. None whenever the
// store cannot tell (no `HEAD`, a revision that names nothing, no common ancestor, an object that
// is not a commit) or git may see another history (replace refs, grafts, a shallow boundary): the
// git programs then answer, with their own words for a failure.
struct FolderAncestry {
    std::string target;
    bool held = false;
    // When the store told: the full ids of the merge base and of the session's commit.
    std::string base;
    std::string session;
};

// Whether git may see another history than the object store holds: git honours replace refs,
// grafts and a shallow boundary, which libgit2 ignores, and the Save asks git.
bool history_rewritten(git_repository* repo) {
    const std::filesystem::path common = git_repository_commondir(repo);
    std::error_code ec;
    if (std::filesystem::exists(common / "info" / "grafts", ec) || ec) return true;
    if (std::filesystem::exists(common / "shallow", ec) || ec) return true;
    git_reference_iterator* raw = nullptr;
    if (git_reference_iterator_glob_new(&raw, repo, "refs/replace/*") < 0) return true;
    git_reference* first = nullptr;
    const int rc = git_reference_next(&first, raw);
    git_reference_free(first);
    git_reference_iterator_free(raw);
    return rc != GIT_ITEROVER;
}

std::optional<FolderAncestry> ancestry_in_store(git_repository* repo, const std::string& revision) {
    if (history_rewritten(repo)) return std::nullopt;
    git_oid head{};
    if (git_reference_name_to_id(&head, repo, "HEAD") < 0) return std::nullopt;
    git_object* head_raw = nullptr;
    if (git_object_lookup(&head_raw, repo, &head, GIT_OBJECT_COMMIT) < 0) return std::nullopt;
    libgit::Object head_commit(head_raw);
    git_object* named_raw = nullptr;
    if (git_revparse_single(&named_raw, repo, revision.c_str()) < 0) return std::nullopt;
    libgit::Object named(named_raw);
    git_object* session_raw = nullptr;
    if (git_object_peel(&session_raw, named.get(), GIT_OBJECT_COMMIT) < 0) return std::nullopt;
    libgit::Object session(session_raw);
    git_oid base{};
    if (git_merge_base(&base, repo, &head, git_object_id(session.get())) < 0) return std::nullopt;
    return FolderAncestry{libgit::hex(head), git_oid_equal(&base, &head) != 0, libgit::hex(base),
                          libgit::hex(*git_object_id(session.get()))};
}

// The same through the git programs, naming any failure.
tolvane::Result<FolderAncestry> ancestry_from_git(const tolvane_git::ProjectGit& git, const std::string& revision) {
    auto head = git.run({"rev-parse", "HEAD"});
    if (!head) return tolvane::fail("Couldn't read the folder's revision: " + head.error());
    std::string target(utf8::trim_white_space(*head));
    auto base = git.run({"merge-base", target, revision});
    if (!base) return tolvane::fail("Couldn't compare the session with the folder: " + base.error());
    const bool held = utf8::trim_white_space(*base) == target;
    return FolderAncestry{std::move(target), held, {}, {}};
}

// The conflicts of a merge that did not come out clean, and whether it still needs nobody.
MergePreview classify_conflicts(std::string target, const PublishMerge& merge, const std::vector<std::string>& paths,
                                const StageMasks& masks, const PreviewContent& content) {
    MergePreview preview;
    preview.target = std::move(target);
    preview.behind = true;
    preview.conflicts.reserve(paths.size());
    for (const std::string& path : paths)
        preview.conflicts.push_back(
            preview_conflict(path, conflict_shape(path, masks, content.merged, content.side_binaries)));
    preview.clean = !merge.has_conflict_without_records() && !preview.conflicts.empty() &&
                    std::all_of(preview.conflicts.begin(), preview.conflicts.end(),
                                [](const PreviewConflict& conflict) { return conflict.settled; });
    return preview;
}

}  // namespace

nlohmann::json to_json(const MergePreview& preview) {
    nlohmann::json conflicts = nlohmann::json::array();
    for (const PreviewConflict& conflict : preview.conflicts)
        conflicts.push_back({{"path", libgit::path_text(conflict.path)},
                             {"settled", conflict.settled},
                             {"shape", std::string(shape_name(conflict.shape))}});
    return {{"behind", preview.behind},
            {"clean", preview.clean},
            {"conflicts", std::move(conflicts)},
            {"target", preview.target}};
}

PreviewConflict preview_conflict(const std::string& path, const std::optional<ConflictShape>& shape) {
    PreviewConflict conflict;
    conflict.path = path;
    conflict.shape = shape.value_or(ConflictShape::Text);
    conflict.settled = shape == ConflictShape::Binary || shape == ConflictShape::ModifyDelete;
    return conflict;
}

tolvane::Result<MergePreview> compute_merge_preview(const tolvane_git::ProjectGit& git, const std::string& revision) {
    auto repo = open_preview_repository(git.gitdir);
    // 1. The folder's revision, 2. whether the session already holds it: nothing to merge.
    std::optional<FolderAncestry> ancestry = repo ? ancestry_in_store(repo->get(), revision) : std::nullopt;
    if (!ancestry) {
        auto asked = ancestry_from_git(git, revision);
        if (!asked) return tolvane::fail(std::move(asked).error());
        ancestry = std::move(*asked);
    }
    std::string target = std::move(ancestry->target);
    if (ancestry->held) return MergePreview{std::move(target), {}, false, true};

    // 3. The trial merge a Save would make.
    auto merge = [&] {
        // While git merges on one core, the sides its conflicts may have are judged on another.
        std::optional<SideForesight> foresight;
        if (!ancestry->base.empty()) foresight.emplace(git.gitdir, ancestry->base, target, ancestry->session);
        return compute_publish_merge(git, target, revision);
    }();
    if (!merge) return tolvane::fail(std::move(merge).error());
    if (merge->clean) return MergePreview{std::move(target), {}, true, true};

    // 4. The conflict inventory, 5. its content, 6-7. the shapes and the verdict.
    if (!repo) return tolvane::fail(std::move(repo).error());
    const StageMasks masks = fold_unmerged_stages(merge->records);
    const std::vector<std::string> paths = merge->conflicted_paths();
    auto content = read_preview_content(repo->get(), merge->tree, paths, merge->records);
    if (!content) return tolvane::fail(std::move(content).error());
    return classify_conflicts(std::move(target), *merge, paths, masks, *content);
}

tolvane::Result<MergePreview> compute_drafts_merge_preview(const tolvane_git::ProjectGit& git,
                                                           const std::string& worktree) {
    auto drafts = tolvane_git::with_index_lock(git.gitdir, worktree,
                                               [&] { return checkpoint::draft_commit(worktree, git.gitdir); });
    if (!drafts) return tolvane::fail(std::move(drafts).error());
    if (!*drafts) return tolvane::fail("Folder too large to snapshot");
    return compute_merge_preview(git, libgit::hex(**drafts));
}

}  // namespace sessions
