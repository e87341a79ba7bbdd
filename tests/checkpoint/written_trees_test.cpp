// The trees an index's tree write stores, held from the write to their first read: the kept write
// of an index whose trees are all new (a fresh folder) answers as libgit2's own write on a fresh
// handle, tree and index file alike, for a table of folder shapes; a held tree is read from what
// was written, which the store holds too, and a tree at the limit or a blob from the store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/snapshot_helpers.h"
#include "checkpoint/tree_cache.h"
#include "checkpoint/written_trees.h"
#include "support/files.h"

namespace {
namespace written_trees_test {

namespace fs = std::filesystem;
using namespace checkpoint;
using namespace snapshot_helpers;
using checkpoint_fixture::Workspace;
using testing_support::read_file;
using testing_support::write_file;

// What one road answered: the tree and the index file written after it, or the failure.
struct Road {
    std::string tree;
    std::string index;
    std::string failure;
};

// Every file of the folder staged into the index (all of its trees new to the store), then its
// tree written through the kept handle or by libgit2 on this handle alone.
Road write_road(const Workspace& ws, bool kept) {
    auto repo = open_folder(ws.gitdir(), ws.folder());
    git_index* raw = nullptr;
    EXPECT_EQ(git_repository_index(&raw, repo.get()), 0);
    const libgit::Index index(raw);
    EXPECT_EQ(git_index_clear(index.get()), 0);
    const char* all = "*";
    const git_strarray spec{const_cast<char**>(&all), 1};
    EXPECT_EQ(git_index_add_all(index.get(), &spec, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr), 0);
    git_oid tree{};
    const int rc = kept ? write_index_tree(repo.get(), index.get(), &tree) : git_index_write_tree(&tree, index.get());
    Road out;
    if (rc < 0) {
        out.failure = libgit::error_text(rc);
        return out;
    }
    EXPECT_EQ(git_index_write(index.get()), 0);
    out.tree = libgit::hex(tree);
    out.index = read_file(ws.gitdir() / "index");
    return out;
}

struct Shape {
    std::string name;
    std::function<void(const fs::path& folder)> fill;
};

std::vector<Shape> shapes() {
    return {
        {"folders of small trees",
         [](const fs::path& f) {
             for (int d = 0; d < 12; ++d)
                 for (int i = 0; i < 25; ++i)
                     write_file(f / ("d" + std::to_string(d)) / ("f" + std::to_string(i)), std::to_string(d * 100 + i));
         }},
        {"a tree too large to be held beside small ones",
         [](const fs::path& f) {
             for (int i = 0; i < 150; ++i)
                 write_file(f / "wide" / ("a-rather-long-file-name-" + std::to_string(i) + ".txt"), std::to_string(i));
             write_file(f / "small" / "one.txt", "one\n");
         }},
        {"two folders holding the same tree",
         [](const fs::path& f) {
             for (const char* d : {"twin-a", "twin-b", "twin-a/inner", "twin-b/inner"}) write_file(f / d / "same.txt", "same\n");
         }},
        {"a deep chain",
         [](const fs::path& f) { write_file(f / "a" / "b" / "c" / "d" / "e" / "f" / "leaf.txt", "leaf\n"); }},
        {"names with odd bytes, links and executables",
         [](const fs::path& f) {
             write_file(f / std::string("odd \xFF\xFE name") / "inside.txt", "odd\n");
             write_file(f / "bin" / "run.sh", "#!/bin/sh\n");
             fs::permissions(f / "bin" / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
             fs::create_symlink("run.sh", f / "bin" / "run");
         }},
    };
}

TEST(WrittenTrees, TheKeptWriteOfNewTreesAnswersAsLibgit2sOwn) {
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        Workspace ws;
        shape.fill(ws.folder());
        const Road slow = write_road(ws, false);
        // The trees the slow road wrote go, so the kept road writes each one anew.
        ws.git_dir({"prune", "--expire=now"});
        fs::remove(ws.gitdir() / "index");
        const Road kept = write_road(ws, true);
        ASSERT_TRUE(slow.failure.empty()) << slow.failure;
        ASSERT_TRUE(kept.failure.empty()) << kept.failure;
        EXPECT_EQ(kept.tree, slow.tree);
        EXPECT_TRUE(kept.index == slow.index) << "the index files differ";
        EXPECT_EQ(ws.git_dir({"--work-tree", ws.folder().string(), "write-tree"}), kept.tree);
        ws.expect_fsck_clean();
    }
}

// A tree's raw bytes of exactly `size` bytes (29 or more): one entry, its name as long as needed.
std::string tree_bytes(std::size_t size) {
    std::string out = "100644 " + std::string(size - 28, 'n');
    out.push_back('\0');
    return out + std::string(20, static_cast<char>(0x11));
}

TEST(WrittenTrees, AHeldTreeIsReadFromWhatWasWrittenWhileTheStoreHoldsItToo) {
    libgit::init();
    Workspace ws;
    git_odb* raw = nullptr;
    ASSERT_EQ(git_odb_open(&raw, (ws.gitdir() / "objects").c_str()), 0);
    const std::unique_ptr<git_odb, void (*)(git_odb*)> odb(raw, git_odb_free);
    ASSERT_EQ(hold_written_trees(odb.get(), 999), 0);

    struct Object {
        const char* name;
        std::string bytes;
        git_object_t type;
        bool held;
    };
    const std::vector<Object> objects = {
        {"a small tree", tree_bytes(40), GIT_OBJECT_TREE, true},
        {"a tree one byte under the limit", tree_bytes(WRITTEN_TREE_HELD_BELOW - 1), GIT_OBJECT_TREE, true},
        {"a tree at the limit", tree_bytes(WRITTEN_TREE_HELD_BELOW), GIT_OBJECT_TREE, false},
        {"a blob", "some bytes\n", GIT_OBJECT_BLOB, false},
    };
    for (const Object& object : objects) {
        SCOPED_TRACE(object.name);
        git_oid id{};
        ASSERT_EQ(git_odb_write(&id, odb.get(), object.bytes.data(), object.bytes.size(), object.type), 0);
        // Written into the store by its own backends, whatever this one holds.
        const std::string hex = libgit::hex(id);
        const fs::path file = ws.gitdir() / "objects" / hex.substr(0, 2) / hex.substr(2);
        ASSERT_TRUE(fs::exists(file));
        fs::remove(file);
        git_odb_object* read = nullptr;
        const int first = git_odb_read(&read, odb.get(), &id);
        if (object.held) {
            ASSERT_EQ(first, 0);
            EXPECT_EQ(std::string(static_cast<const char*>(git_odb_object_data(read)), git_odb_object_size(read)), object.bytes);
            EXPECT_EQ(git_odb_object_type(read), GIT_OBJECT_TREE);
            git_odb_object_free(read);
        } else {
            EXPECT_EQ(first, GIT_ENOTFOUND);
        }
    }
}

}  // namespace written_trees_test
}  // namespace
