// Small libgit2 helpers for the History and tree-comparison tests: a handle on the fixture's
// private repository, and trees and commits named by revision.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "libgit/libgit.h"

namespace history_helpers {

// The private repository (bare) opened directly, without the checkpoint code's own opener.
inline libgit::Repository open_bare(const std::filesystem::path& gitdir) {
    libgit::init();
    git_repository* repo = nullptr;
    EXPECT_EQ(git_repository_open_bare(&repo, gitdir.c_str()), 0) << libgit::error_text(-1);
    return libgit::Repository(repo);
}

inline libgit::Tree tree_at(git_repository* repo, const std::string& revision) {
    git_object* object = nullptr;
    EXPECT_EQ(git_revparse_single(&object, repo, revision.c_str()), 0) << revision;
    libgit::Object owned(object);
    git_object* tree = nullptr;
    if (object) {
        EXPECT_EQ(git_object_peel(&tree, object, GIT_OBJECT_TREE), 0) << revision;
    }
    return libgit::Tree(reinterpret_cast<git_tree*>(tree));
}

inline git_oid oid_of(const std::string& hex) {
    git_oid id{};
    EXPECT_EQ(git_oid_fromstr(&id, hex.c_str()), 0) << hex;
    return id;
}

}  // namespace history_helpers
