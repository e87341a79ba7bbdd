// A tree's blobs by path, read back through libgit2: what a snapshot recorded, byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "libgit/libgit.h"

namespace tree_blobs {

using BlobsByPath = std::map<std::string, std::string>;  // path → bytes (a link's target)

// Every blob of `tree`, recursively, by path.
inline BlobsByPath blobs_of_tree(git_repository* repo, const git_oid& tree_id) {
    BlobsByPath out;
    git_tree* raw = nullptr;
    EXPECT_EQ(git_tree_lookup(&raw, repo, &tree_id), 0);
    const libgit::Tree tree(raw);
    struct Walk {
        git_repository* repo;
        BlobsByPath* out;
    } walk{repo, &out};
    git_tree_walk(
        tree.get(), GIT_TREEWALK_PRE,
        [](const char* root, const git_tree_entry* entry, void* payload) -> int {
            auto* w = static_cast<Walk*>(payload);
            if (git_tree_entry_type(entry) != GIT_OBJECT_BLOB) return 0;
            git_blob* blob = nullptr;
            if (git_blob_lookup(&blob, w->repo, git_tree_entry_id(entry)) != 0) return -1;
            (*w->out)[std::string(root) + git_tree_entry_name(entry)] =
                std::string(static_cast<const char*>(git_blob_rawcontent(blob)), git_blob_rawsize(blob));
            git_blob_free(blob);
            return 0;
        },
        &walk);
    return out;
}

}  // namespace tree_blobs
