// The merge preview of a session, committed or with its unsaved edits.
#include "sessions/preview.h"

#include <algorithm>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "checkpoint/commit.h"
#include "lib/utf8.h"
#include "libgit/libgit.h"
#include "sessions/publish_merge.h"
#include "tolvane_git/locks.h"
#include "tolvane_git/runner.h"

namespace sessions {
namespace {

// What the blocking read of the conflicted content answers.
struct PreviewContent {
    std::map<std::string, ConflictBlob> blobs;
    std::map<std::string, bool> side_binaries;
};

// The merged blobs of the conflicted paths, then whether any side of each is binary. An abnormal
// end of the reading is answered with its own text behind the preview's words.
tolvane::Result<PreviewContent> read_preview_content(const std::filesystem::path& gitdir, const std::string& tree,
                                                     const std::vector<std::string>& paths,
                                                     const std::vector<UnmergedEntry>& records) {
    try {
        auto blobs = read_tree_blobs(gitdir, tree, paths);
        if (!blobs) return tolvane::fail(std::move(blobs).error());
        auto binaries = read_unmergeable_sides(gitdir, records, paths);
        if (!binaries) return tolvane::fail(std::move(binaries).error());
        return PreviewContent{std::move(*blobs), std::move(*binaries)};
    } catch (const std::exception& e) {
        return tolvane::fail(std::string("Couldn't read the previewed conflict content: ") + e.what());
    } catch (...) {
        return tolvane::fail("Couldn't read the previewed conflict content: the reading task failed");
    }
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
            preview_conflict(path, conflict_shape(path, masks, content.blobs, content.side_binaries)));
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
    // 1. The folder's revision.
    auto head = git.run({"rev-parse", "HEAD"});
    if (!head) return tolvane::fail("Couldn't read the folder's revision: " + head.error());
    std::string target(utf8::trim_white_space(*head));

    // 2. Already in the session: nothing to merge.
    auto base = git.run({"merge-base", target, revision});
    if (!base) return tolvane::fail("Couldn't compare the session with the folder: " + base.error());
    if (utf8::trim_white_space(*base) == target) return MergePreview{std::move(target), {}, false, true};

    // 3. The trial merge a Save would make.
    auto merge = compute_publish_merge(git, target, revision);
    if (!merge) return tolvane::fail(std::move(merge).error());
    if (merge->clean) return MergePreview{std::move(target), {}, true, true};

    // 4. The conflict inventory, 5. its content, 6-7. the shapes and the verdict.
    const StageMasks masks = fold_unmerged_stages(merge->records);
    const std::vector<std::string> paths = merge->conflicted_paths();
    auto content = read_preview_content(git.gitdir, merge->tree, paths, merge->records);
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
