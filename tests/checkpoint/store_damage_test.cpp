// An object libgit2 could not find is looked for again by hand as libgit2 itself would find it: a
// store it cannot read the object from for good (a pack or an index damaged, alternates it does not
// follow as written) is no want of descriptors, and one it reads the object from is. Real stores
// made with git, damaged on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/repo.h"
#include "libgit/libgit.h"
#include "support/files.h"

namespace {

using checkpoint::for_want_of_descriptors;
using checkpoint_fixture::must_git;
namespace fs = std::filesystem;

// A bare store at `dir` holding one blob of `text`, packed when `packed`; its id.
std::string store_with(const fs::path& dir, const std::string& text, bool packed) {
    must_git({"init", "-q", "--bare", dir.string()});
    const fs::path file = dir / "blob.txt";
    testing_support::write_file(file, text);
    const std::string id = must_git({"--git-dir", dir.string(), "hash-object", "-w", file.string()});
    fs::remove(file);
    // A tag keeps the blob reachable, so that the repack takes it.
    must_git({"--git-dir", dir.string(), "update-ref", "refs/tags/blob", id});
    if (packed) must_git({"--git-dir", dir.string(), "repack", "-a", "-d", "-q"});
    return id;
}

// The one pack's file in `dir`, with the extension `extension` (".pack", ".idx").
fs::path pack_file(const fs::path& dir, const std::string& extension) {
    for (const auto& entry : fs::directory_iterator(dir / "objects/pack")) {
        if (entry.path().extension() == extension) return entry.path();
    }
    ADD_FAILURE() << "no " << extension << " in " << dir;
    return {};
}

// libgit2's failure for a read of `hex` in the store at `dir`, and what `for_want_of_descriptors`
// makes of it; `read` false when libgit2 read the object.
struct Outcome {
    bool read = false;
    std::string failure;
    std::optional<std::string> shortage;
};
Outcome look_up(const fs::path& dir, const std::string& hex) {
    libgit::init();
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open_bare(&raw, dir.c_str()), 0) << libgit::error_text(-1);
    const libgit::Repository repo(raw);
    git_oid id{};
    EXPECT_EQ(git_oid_fromstr(&id, hex.c_str()), 0);
    git_object* object = nullptr;
    Outcome out;
    const int rc = git_object_lookup(&object, repo.get(), &id, GIT_OBJECT_ANY);
    if (rc == 0) {
        git_object_free(object);
        out.read = true;
        return out;
    }
    out.failure = libgit::error_text(rc);
    out.shortage = for_want_of_descriptors(repo.get(), out.failure);
    return out;
}

// libgit2's failure for an object it could not find.
std::string not_found(const std::string& hex) {
    return "object not found - no match for id (" + hex + "); class=Odb (9); code=NotFound (-3)";
}

// The pack file or index of `dir`'s one pack, writable.
fs::path writable(const fs::path& dir, const std::string& extension) {
    const fs::path file = pack_file(dir, extension);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    return file;
}

void put_at(const fs::path& file, std::size_t at, const std::string& bytes) {
    std::string all = testing_support::read_file(file);
    all.replace(at, bytes.size(), bytes);
    testing_support::write_file(file, all);
}

// A store at `dir` whose alternates (written as `lines`) lead to one store more for each of
// `depth` levels below it, the last of them holding the blob; its id.
std::string chain_of_stores(const fs::path& dir, int depth, const std::string& line_end = "\n") {
    const std::string id = store_with(dir.string() + "-" + std::to_string(depth), "at the end of the chain\n", true);
    for (int level = depth - 1; level >= 0; --level) {
        const fs::path store = level == 0 ? dir : fs::path(dir.string() + "-" + std::to_string(level));
        store_with(store, "level " + std::to_string(level) + "\n", true);
        testing_support::write_file(store / "objects/info/alternates",
                                    dir.string() + "-" + std::to_string(level + 1) + "/objects" + line_end);
    }
    return id;
}

// An object libgit2 cannot read for good, however many descriptors the process has: a pack file
// that is not the one its index describes, an index libgit2 refuses, an alternate store reached
// only by a relative path libgit2 does not take from the store it is written in. Its failure is the
// store's, not a want of descriptors.
TEST(CheckpointStoreDamage, AnObjectLibgit2NeverReadsIsNoShortage) {
    checkpoint_fixture::Workspace ws;
    const struct {
        std::string what;
        std::function<std::string(const fs::path&)> make;
    } cases[] = {
        {"a pack file of garbage beside its index",
         [](const fs::path& d) {
             const std::string id = store_with(d, "x\n", true);
             const fs::path pack = writable(d, ".pack");
             testing_support::write_file(pack, std::string(fs::file_size(pack), 'g'));
             return id;
         }},
        {"a pack file cut short",
         [](const fs::path& d) {
             const std::string id = store_with(d, "x\n", true);
             const fs::path pack = writable(d, ".pack");
             fs::resize_file(pack, fs::file_size(pack) - 10);
             return id;
         }},
        {"another store's pack file in place of its own",
         [](const fs::path& d) {
             const std::string id = store_with(d, "x\n", true);
             store_with(d.string() + "-other", "y\n", true);
             fs::copy_file(pack_file(d.string() + "-other", ".pack"), writable(d, ".pack"),
                           fs::copy_options::overwrite_existing);
             return id;
         }},
        {"an index without its checksums",
         [](const fs::path& d) {
             const std::string id = store_with(d, "x\n", true);
             const fs::path index = writable(d, ".idx");
             fs::resize_file(index, fs::file_size(index) - 40);
             return id;
         }},
        {"an index whose fanout falls",
         [](const fs::path& d) {
             const std::string id = store_with(d, "x\n", true);  // its id starts 58: above the first entry
             put_at(writable(d, ".idx"), 8, std::string("\0\0\0\1", 4));
             return id;
         }},
        {"an index of an unknown version",
         [](const fs::path& d) {
             const std::string id = store_with(d, "x\n", true);
             put_at(writable(d, ".idx"), 4, std::string("\0\0\0\3", 4));
             return id;
         }},
        {"an alternate store named relative to another alternate",
         [](const fs::path& d) {
             const std::string id = store_with(d.string() + "-c", "x\n", true);
             store_with(d.string() + "-b", "y\n", true);
             store_with(d, "z\n", true);
             const std::string name = d.filename().string();
             testing_support::write_file(d / "objects/info/alternates", "../../" + name + "-b/objects\n");
             testing_support::write_file(fs::path(d.string() + "-b") / "objects/info/alternates",
                                         "../../" + name + "-c/objects\n");
             return id;
         }},
        {"an alternate store named relative without a leading dot",
         [](const fs::path& d) {
             store_with(d, "z\n", true);
             const std::string id = store_with(d / "objects/inner", "x\n", true);
             testing_support::write_file(d / "objects/info/alternates", "inner/objects\n");
             return id;
         }},
        {"an alternate store past the depth libgit2 follows",
         [](const fs::path& d) { return chain_of_stores(d, 7); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path dir = ws.root() / ("store-" + std::to_string(n++));
        const std::string id = c.make(dir);
        const Outcome o = look_up(dir, id);
        ASSERT_FALSE(o.read) << c.what;
        EXPECT_NE(o.failure.find("object not found - no match for id"), std::string::npos) << c.what << ": " << o.failure;
        EXPECT_FALSE(o.shortage) << c.what << ": " << o.shortage.value_or("");
    }
}

// An object libgit2 reads from the store when it has the descriptors for it: its failure to find
// it is a want of them.
TEST(CheckpointStoreDamage, AnObjectLibgit2ReadsThroughItsAlternatesIsAShortageWhenNotFound) {
    checkpoint_fixture::Workspace ws;
    const struct {
        std::string what;
        std::function<std::string(const fs::path&)> make;
    } cases[] = {
        {"at the deepest alternate libgit2 follows", [](const fs::path& d) { return chain_of_stores(d, 6); }},
        {"in an alternate store named on a line ending in CRLF",
         [](const fs::path& d) { return chain_of_stores(d, 1, "\r\n"); }},
        {"in an alternate store named relative, with a leading dot",
         [](const fs::path& d) {
             const std::string id = store_with(d.string() + "-b", "x\n", true);
             store_with(d, "z\n", true);
             testing_support::write_file(d / "objects/info/alternates", "../../" + d.filename().string() + "-b/objects\n");
             return id;
         }},
        {"in a pack whose index is version 1",
         [](const fs::path& d) {
             const std::string id = store_with(d, "x\n", false);
             must_git({"--git-dir", d.string(), "-c", "pack.indexVersion=1", "repack", "-a", "-d", "-q"});
             return id;
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path dir = ws.root() / ("store-" + std::to_string(n++));
        const std::string id = c.make(dir);
        ASSERT_TRUE(look_up(dir, id).read) << c.what;
        libgit::init();
        git_repository* raw = nullptr;
        ASSERT_EQ(git_repository_open_bare(&raw, dir.c_str()), 0);
        const libgit::Repository repo(raw);
        const auto shortage = for_want_of_descriptors(repo.get(), not_found(id));
        EXPECT_TRUE(shortage && testing_support::names_the_shortage(*shortage)) << c.what;
    }
}

// A store whose alternates name it again and again, on many lines, is looked through once: the
// look-up ends (in a child process, so that one that never ends can be stopped).
TEST(CheckpointStoreDamage, AlternatesThatNameOneStoreManyTimesAreLookedThroughOnce) {
    checkpoint_fixture::Workspace ws;
    const fs::path dir = ws.root() / "store";
    store_with(dir, "x\n", true);
    std::string lines;
    for (int i = 0; i < 40; ++i) lines += (i % 2 ? ".\n" : dir.string() + "/objects\n");
    testing_support::write_file(dir / "objects/info/alternates", lines);
    libgit::init();
    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_open_bare(&raw, dir.c_str()), 0);
    const libgit::Repository repo(raw);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto shortage = for_want_of_descriptors(repo.get(), not_found(std::string(40, '7')));
        ::_exit(shortage ? 1 : 0);
    }
    // Looked through once, it takes a few milliseconds; 40 lines to the power of the depth would be
    // hours.
    int status = 0;
    pid_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the look-up did not end";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
