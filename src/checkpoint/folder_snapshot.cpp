// The user's folder snapshotted onto `main` of its private repository, and the decoding of the
// command's scope argument.
#include "checkpoint/folder_snapshot.h"

#include <nlohmann/json.hpp>

#include "checkpoint/interrupted_save.h"
#include "checkpoint/main_checked_out.h"
#include "checkpoint/repo.h"
#include "checkpoint/trees.h"
#include "json/json.h"

namespace checkpoint {

std::mutex SNAPSHOT_MAIN_LOCK;

namespace {

constexpr const char* MAIN_REF = "refs/heads/main";
constexpr const char* EXPECTED_SCOPES = "expected one of `cold`, `reconcile`, `paths`";

tolvane::Result<git_oid> snapshot_tree_id(git_repository* repo, const SnapshotBudget& budget,
                                          const SnapshotScope& scope, const CancelFlag& cancel,
                                          const Progress& progress) {
    auto outcome = snapshot_tree_with(repo, budget, scope, cancel, progress);
    if (!outcome) return tolvane::fail(outcome.error());
    switch (outcome->kind) {
        case SnapshotOutcome::Kind::over_budget:
            return tolvane::fail(FOLDER_TOO_LARGE);
        case SnapshotOutcome::Kind::cancelled:
            return tolvane::fail("Snapshot cancelled");
        case SnapshotOutcome::Kind::tree:
            break;
    }
    return outcome->tree;
}

// The commit `refs/heads/main` names directly.
tolvane::Result<libgit::Commit> main_tip(git_repository* repo) {
    git_reference* raw = nullptr;
    if (int rc = git_reference_lookup(&raw, repo, MAIN_REF); rc < 0) {
        if (rc == GIT_ENOTFOUND) return tolvane::fail("main branch not found \u2014 gitdir not initialized");
        return tolvane::fail(libgit::error_text(rc));
    }
    libgit::Reference ref(raw);
    const git_oid* target = git_reference_target(ref.get());
    if (!target) return tolvane::fail("Invalid main ref");
    git_commit* tip = nullptr;
    if (int rc = git_commit_lookup(&tip, repo, target); rc < 0) return tolvane::fail(libgit::error_text(rc));
    return libgit::Commit(tip);
}

// Listed paths name where the folder differs from `main` as the caller knew it. A finish that
// moved `main` onto a Save's merge meanwhile makes every path that merge changed one more where
// they may differ (a written file the user put back as the base has it, or took away): those are
// looked at too, or the whole folder when they cannot be told.
SnapshotScope widened_by_the_finish(git_repository* repo, const git_commit* before, const git_commit* after,
                                    const SnapshotScope& scope) {
    if (scope.kind != SnapshotScope::Kind::paths || git_oid_equal(git_commit_id(before), git_commit_id(after)))
        return scope;
    git_tree* older_raw = nullptr;
    git_tree* newer_raw = nullptr;
    if (git_commit_tree(&older_raw, before) < 0 || git_commit_tree(&newer_raw, after) < 0) {
        git_tree_free(older_raw);
        git_error_clear();
        return SnapshotScope{};
    }
    const libgit::Tree older(older_raw);
    const libgit::Tree newer(newer_raw);
    auto moved = entries_that_differ(repo, older.get(), newer.get());
    if (!moved) return SnapshotScope{};
    SnapshotScope widened = scope;
    for (auto& [path, entry] : *moved) widened.paths.push_back(std::move(path));
    return widened;
}

// Commits `tree` onto `main` with `parent` as its only parent; libgit2 refuses when `main` no
// longer points at `parent` (another writer moved it meanwhile), and `main` then stays put.
tolvane::Status commit_onto_main(git_repository* repo, const git_commit* parent, const git_oid& tree_id,
                                 const std::string& message) {
    git_tree* raw_tree = nullptr;
    if (int rc = git_tree_lookup(&raw_tree, repo, &tree_id); rc < 0) return tolvane::fail(libgit::error_text(rc));
    libgit::Tree tree(raw_tree);
    auto sig = signature();
    if (!sig) return tolvane::fail(sig.error());
    const git_commit* parents[] = {parent};
    git_oid written{};
    // A session worktree the agent's git put on `main` keeps its HEAD where its index and files are.
    if (const char* common = git_repository_commondir(repo))
        keep_worktrees_off_main(common, libgit::hex(*git_commit_id(parent)));
    const auto commit = [&] {
        return write_past_removed_object_folders([&] {
            return git_commit_create(&written, repo, MAIN_REF, sig->get(), sig->get(), nullptr, message.c_str(),
                                     tree.get(), 1, parents);
        });
    };
    if (int rc = write_past_orphaned_locks(repo, commit); rc < 0)
        return tolvane::fail(libgit::error_text(rc));
    return {};
}

// The unit variants take `null` as their value in the object form, as "cold" stands for {"cold":null}.
tolvane::Result<SnapshotScope> unit_variant(SnapshotScope::Kind kind, const nlohmann::json& value) {
    if (!value.is_null()) return tolvane::fail("invalid type: " + json::describe(value) + ", expected unit");
    return SnapshotScope{kind, {}};
}

tolvane::Result<SnapshotScope> scope_named(const std::string& name, const nlohmann::json* value) {
    if (name == "cold" || name == "reconcile") {
        const auto kind = name == "cold" ? SnapshotScope::Kind::cold : SnapshotScope::Kind::reconcile;
        return value ? unit_variant(kind, *value) : SnapshotScope{kind, {}};
    }
    if (name == "paths") {
        if (!value) return tolvane::fail("invalid type: unit variant, expected newtype variant");
        auto paths = json::as_string_list(*value);
        if (!paths) return tolvane::fail(paths.error());
        return SnapshotScope{SnapshotScope::Kind::paths, std::move(paths).value()};
    }
    return tolvane::fail("unknown variant `" + name + "`, " + EXPECTED_SCOPES);
}

}  // namespace

tolvane::Result<bool> snapshot_folder_to_main(const std::filesystem::path& folder, const std::filesystem::path& gitdir,
                                              const SnapshotBudget& budget, const SnapshotScope& scope,
                                              const std::string& message, const CancelFlag& cancel,
                                              const Progress& progress) {
    libgit::init();
    // Held for the whole run and released on every way out, exceptions included: the lock guards
    // no data of its own, so a failed holder leaves nothing behind that later snapshots must fear.
    std::lock_guard<std::mutex> one_at_a_time(SNAPSHOT_MAIN_LOCK);
    auto repo = open_repo(gitdir, folder.native());
    if (!repo) return tolvane::fail(repo.error());
    // A Save stopped once its write was whole goes onto `main` first: the folder holds its merge.
    auto before = main_tip(repo->get());
    finish_interrupted_save(repo->get(), folder);
    // The tip is read before the walk, so a writer that moves `main` while the folder is walked
    // is caught by libgit2's first-parent test instead of silently becoming the parent.
    auto tip = main_tip(repo->get());
    if (!tip) return tolvane::fail(tip.error());
    const SnapshotScope looked_at = before ? widened_by_the_finish(repo->get(), before->get(), tip->get(), scope) : scope;
    auto tree = snapshot_tree_id(repo->get(), budget, looked_at, cancel, progress);
    if (!tree) return tolvane::fail(tree.error());
    if (git_oid_equal(git_commit_tree_id(tip->get()), &*tree)) return false;
    auto committed = commit_onto_main(repo->get(), tip->get(), *tree, message);
    if (!committed) return tolvane::fail(committed.error());
    return true;
}

tolvane::Result<SnapshotScope> scope_from_json(const nlohmann::json& value) {
    if (value.is_null()) return SnapshotScope{};
    if (value.is_string()) return scope_named(value.get<std::string>(), nullptr);
    if (value.is_object()) {
        if (value.size() != 1)
            return tolvane::fail("invalid length " + std::to_string(value.size()) +
                                 ", expected a map with a single key, " + EXPECTED_SCOPES);
        const auto only = value.begin();
        return scope_named(only.key(), &only.value());
    }
    return tolvane::fail("invalid type: " + json::describe(value) + ", expected enum SnapshotScopeArg");
}

}  // namespace checkpoint
