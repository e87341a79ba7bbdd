// A Save killed (SIGKILL: nothing of the process runs on) while its copies had names beside their
// entries, in a child of this test binary: on a folder without unnamed files (an exFAT image through
// FUSE) every copy of the group waits under its name for the group's flush; on a memory folder,
// where unnamed copies work, a copy has its name only between its link and its rename. Whatever
// the kill left, the next folder snapshot takes none of it as the user's files, the folder is rid
// of it, and the next Save, `main` and the session never hold one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <variant>

#include "accounts/accounts.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "platform/write_beside.h"
#include "process/process.h"
#include "sessions/folder_and_session.h"
#include "sessions/folder_write.h"
#include "sessions/save.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/odd_folder.h"
#include "support/passthrough_folder.h"
#include "support/temp_home.h"
#include "support/mounts.h"

namespace {
namespace killed_save_test {

namespace fs = std::filesystem;
using session_fixture::FolderAndSession;
using testing_support::read_file;
using testing_support::write_file;

// Set in the child: where to kill it ("first rename" or "named beside"), then the target's gitdir,
// folder, worktree and branch, one per line.
constexpr const char* KILLED_SAVE = "TOLVANE_KILLED_SAVE";
constexpr const char* TEST_NAME = "KilledSave.WhatItStagedNeverBecomesTheUsersFiles";
constexpr int PHOTOS = 8;

std::string photo_path(int n) { return "photos/p" + std::to_string(n) + ".jpg"; }

std::string photo(int n, int version) {
    std::string bytes(300 * 1024, char('a' + n));
    bytes.replace(0, 16, "photo " + std::to_string(n) + " v" + std::to_string(version) + "      ");
    return bytes;
}

// Every path below `root` (`.git` left out) whose last part is a staging name.
std::vector<std::string> staged_names_below(const fs::path& root) {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->path().filename().string().rfind(".tolvane-", 0) == 0)
            found.push_back(it->path().lexically_relative(root).string());
    }
    return found;
}

bool names_a_staged_copy(const std::string& listing) { return listing.find(".tolvane-") != std::string::npos; }

[[noreturn]] void die() {
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

// The child: its parent's Save, killed where `where` says.
void save_killed(const std::string& spec) {
    std::istringstream lines(spec);
    std::string where;
    std::getline(lines, where);
    const sessions::integrity::SessionTarget target = session_fixture::read_target_lines(lines);
    tolvane::managed::manage(std::make_shared<tolvane::AppState>());
    ASSERT_TRUE(accounts::set_current("tester"));
    testing_support::HookOverride<tolvane::Status(std::string_view, const std::function<tolvane::Status()>&)> at_rename(
        sessions::place_written_entry, [&](std::string_view, const std::function<tolvane::Status()>& place) {
            if (where == "first rename") die();
            return place();
        });
    testing_support::HookOverride<void(const platform::Fd&, const std::string&)> named(
        platform::named_beside, [&](const platform::Fd&, const std::string&) {
            if (where == "named beside") die();
        });
    (void)sessions::apply_save(target, false, false);
    FAIL() << "the Save ended without being killed";
}

enum class Place { exfat, memory, photos_bound, folder_bound, photos_unbound_a_while };

struct Folder {
    const char* why;
    const char* kill_at;
    std::size_t left;  // staged names the kill leaves in the folder
    Place place;
};

// One kind of folder: the Save killed in a child, then the snapshot and the Save after it.
void killed_in(const Folder& kind) {
    SCOPED_TRACE(kind.why);
    testing_support::TempDir parent;
    std::unique_ptr<testing_support::CaseFoldingFolder> odd;
    fs::path folder;
    const fs::path memory = fs::path("/dev/shm") / ("killed-save-" + std::to_string(::getpid()));
    testing_support::Mounts mounts;
    if (kind.place == Place::exfat) {
        std::string why;
        odd = testing_support::CaseFoldingFolder::mount(parent.path(), why);
        if (!odd) GTEST_SKIP() << why;
        folder = odd->root() / "folder";
    } else if (kind.place == Place::memory) {
        if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
        folder = memory / "folder";
    } else {
        folder = parent.path() / "folder";
        const fs::path at = kind.place == Place::folder_bound ? folder : folder / "photos";
        const fs::path real = parent.path() / "real";
        fs::create_directories(at);
        fs::create_directories(real);
        if (!mounts.bind(real, at)) GTEST_SKIP() << "bind mount: " << std::strerror(errno);
    }
    {
        session_fixture::Files files{{"notes.txt", "notes\n"}};
        for (int n = 0; n < PHOTOS; ++n) files[photo_path(n)] = photo(n, 0);
        FolderAndSession scene(files, folder);
        scene.fork();
        for (int n = 0; n < PHOTOS; ++n) write_file(scene.worktree / photo_path(n), photo(n, 1));
        scene.turn();

        const sessions::integrity::SessionTarget target = scene.target();
        auto killed = process::run({.argv = {fs::read_symlink("/proc/self/exe").string(),
                                             std::string("--gtest_filter=") + TEST_NAME},
                                    .env_set = {{KILLED_SAVE, std::string(kind.kill_at) + "\n" +
                                                                  session_fixture::target_lines(target)}}},
                                   std::chrono::seconds(120));
        ASSERT_TRUE(killed.ok()) << killed.error();
        ASSERT_EQ(killed->status.signal, SIGKILL) << killed->out << killed->err;
        // The kill left staged names in the folder, and every photo as it was.
        ASSERT_EQ(staged_names_below(folder).size(), kind.left);
        for (int n = 0; n < PHOTOS; ++n) EXPECT_EQ(read_file(folder / photo_path(n)), photo(n, 0));

        if (kind.place == Place::photos_unbound_a_while) {
            ASSERT_EQ(::umount2((folder / "photos").c_str(), MNT_DETACH), 0) << std::strerror(errno);
            scene.snapshot();
            ASSERT_TRUE(mounts.bind(parent.path() / "real", folder / "photos")) << std::strerror(errno);
        }
        scene.snapshot();
        EXPECT_EQ(staged_names_below(folder), std::vector<std::string>{});
        const std::string on_main = scene.ws.git_dir({"ls-tree", "-r", "--name-only", "refs/heads/main"});
        EXPECT_FALSE(names_a_staged_copy(on_main)) << on_main;

        auto saved = sessions::apply_save(target, false, false);
        ASSERT_TRUE(saved.ok()) << saved.error();
        ASSERT_TRUE(std::holds_alternative<sessions::save_outcome::Saved>(*saved));
        for (int n = 0; n < PHOTOS; ++n) EXPECT_EQ(read_file(folder / photo_path(n)), photo(n, 1));
        EXPECT_EQ(staged_names_below(folder), std::vector<std::string>{});
        const std::string saved_main = scene.ws.git_dir({"ls-tree", "-r", "--name-only", "refs/heads/main"});
        EXPECT_FALSE(names_a_staged_copy(saved_main)) << saved_main;
        EXPECT_EQ(staged_names_below(scene.worktree), std::vector<std::string>{});
        const std::string in_session = scene.session_git({"ls-tree", "-r", "--name-only", "HEAD"});
        EXPECT_FALSE(names_a_staged_copy(in_session)) << in_session;
    }
    std::error_code ec;
    fs::remove_all(memory, ec);
}

TEST(KilledSave, WhatItStagedNeverBecomesTheUsersFiles) {
    if (const char* spec = std::getenv(KILLED_SAVE)) return save_killed(spec);
    const Folder folders[] = {
        {"exFAT through FUSE, every copy of the group beside its entry", "first rename", std::size_t(PHOTOS),
         Place::exfat},
        {"memory, an unnamed copy named between its link and its rename", "named beside", 1, Place::memory},
        // The app's own disk, where the spare folder lies, but another mount of it: a copy is named
        // beside its entry there too.
        {"photos/ bound from elsewhere on the app's disk", "named beside", 1, Place::photos_bound},
        {"the whole folder bound from elsewhere on the app's disk", "named beside", 1, Place::folder_bound},
    };
    for (const Folder& kind : folders) killed_in(kind);
}

// Not mended: the user takes the bound photos/ away for one snapshot (the sweep finds the folder
// without the listed name and drops the journal), then binds it again, and what the kill left under
// it comes back with it, no journal listing it any more: the next snapshot records it as a file.
TEST(KilledSave, DISABLED_WhatAFolderUnboundThroughASweepBringsBackIsNeverTheUsersFiles) {
    killed_in({"photos/ bound, unbound for a snapshot, bound again", "named beside", 1, Place::photos_unbound_a_while});
}

}  // namespace killed_save_test
}  // namespace

namespace {
namespace killed_with_an_entry_aside {

// A Save killed once it took a file of the user's out of its place to look at it (after its
// exchange with the copy, or its move aside), the user having edited that file a moment before:
// whatever runs next (the folder's next snapshot, the next Save's stage) puts the user's file back
// under its name, from beside it or from the Save's spare folder, and never removes it.
namespace fs = std::filesystem;
using session_fixture::FolderAndSession;
using testing_support::read_file;
using testing_support::write_file;

constexpr const char* KILLED_ASIDE = "TOLVANE_KILLED_ASIDE";
constexpr const char* TEST_NAME = "KilledSave.AFileTakenOutOfItsPlaceGoesBackWithTheUsersEdit";

[[noreturn]] void die() {
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

// The user's edit: a first line, where the session's own change (a last line) merges cleanly.
void users_edit(const fs::path& file) { write_file(file, "the user's line\n" + read_file(file)); }

// The child: the Save, with the user's edit of `edited` right after its last check and the kill as
// it then stands aside.
void save_killed(const std::string& spec) {
    std::istringstream lines(spec);
    std::string edited;
    std::getline(lines, edited);
    const sessions::integrity::SessionTarget target = session_fixture::read_target_lines(lines);
    tolvane::managed::manage(std::make_shared<tolvane::AppState>());
    ASSERT_TRUE(accounts::set_current("tester"));
    bool made = false;
    testing_support::HookOverride<void(const platform::Fd&, const std::string&)> editor(
        platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
            if (name != edited || made) return;
            made = true;
            users_edit(fs::path(target.home) / edited);
        });
    testing_support::HookOverride<void(const platform::Fd&, const std::string&)> kill(
        platform::taken_out_of_place, [&](const platform::Fd&, const std::string&) {
            if (made) die();
        });
    (void)sessions::apply_save(target, false, false);
    FAIL() << "the Save ended without being killed";
}

enum class Kind { temporary, memory, no_exchange, exfat };

struct Case {
    const char* why;
    Kind kind;
    const char* edited;  // README.md, which the Save replaces, or COPYING, which it removes
};

void killed_in(const Case& c) {
    SCOPED_TRACE(c.why);
    testing_support::TempDir parent;
    std::unique_ptr<testing_support::CaseFoldingFolder> exfat;
    std::unique_ptr<testing_support::PassthroughFolder> fuse;
    const fs::path memory = fs::path("/dev/shm") / ("killed-aside-" + std::to_string(::getpid()));
    fs::path folder = parent.path() / "folder";
    std::string why;
    if (c.kind == Kind::exfat) {
        exfat = testing_support::CaseFoldingFolder::mount(parent.path(), why);
        if (!exfat) GTEST_SKIP() << why;
        folder = exfat->root() / "folder";
    } else if (c.kind == Kind::no_exchange) {
        if (why = testing_support::passthrough_unavailable(); !why.empty()) GTEST_SKIP() << why;
        fuse = testing_support::PassthroughFolder::mount(parent.path(), {.no_exchange = true}, why);
        ASSERT_TRUE(fuse) << why;
        folder = fuse->root() / "folder";
    } else if (c.kind == Kind::memory) {
        if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
        folder = memory / "folder";
    }
    {
        FolderAndSession scene({{"README.md", "read me\n"}, {"COPYING", "the licence\n"}}, folder);
        scene.fork();
        write_file(scene.worktree / "README.md", "read me\nthe session's line\n");
        fs::remove(scene.worktree / "COPYING");
        scene.turn();
        const std::string edited = c.edited;
        const std::string users = "the user's line\n" + read_file(folder / edited);

        const sessions::integrity::SessionTarget target = scene.target();
        auto killed = process::run({.argv = {fs::read_symlink("/proc/self/exe").string(),
                                             std::string("--gtest_filter=") + TEST_NAME},
                                    .env_set = {{KILLED_ASIDE, edited + "\n" + session_fixture::target_lines(target)}}},
                                   std::chrono::seconds(120));
        ASSERT_TRUE(killed.ok()) << killed.error();
        ASSERT_EQ(killed->status.signal, SIGKILL) << killed->out << killed->err;
        // The kill left the user's file out of its place: at the copy's name, or moved aside.
        EXPECT_NE(fs::exists(folder / edited) ? read_file(folder / edited) : std::string(), users);

        scene.snapshot();
        EXPECT_EQ(read_file(folder / edited), users);
        EXPECT_EQ(scene.ws.git_dir({"show", "refs/heads/main:" + edited}) + "\n", users);
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
            EXPECT_NE(it->path().filename().string().rfind(".tolvane-", 0), 0u) << it->path();

        // The next Save merges the user's edit with the session's work.
        auto saved = sessions::apply_save(target, false, false);
        ASSERT_TRUE(saved.ok()) << saved.error();
        if (edited == "README.md") {
            EXPECT_EQ(read_file(folder / "README.md"), "the user's line\nread me\nthe session's line\n");
        }
        EXPECT_FALSE(fs::exists(scene.ws.gitdir() / "save-staging"));
    }
    std::error_code ec;
    fs::remove_all(memory, ec);
}

TEST(KilledSave, AFileTakenOutOfItsPlaceGoesBackWithTheUsersEdit) {
    if (const char* spec = std::getenv(KILLED_ASIDE)) return save_killed(spec);
    const Case cases[] = {
        {"exchanged with a copy from the spare folder: the file at the copy's name there", Kind::temporary,
         "README.md"},
        {"exchanged with an unnamed copy beside it", Kind::memory, "README.md"},
        {"moved aside beside it, where nothing exchanges", Kind::no_exchange, "README.md"},
        {"moved aside beside it on exFAT", Kind::exfat, "README.md"},
        {"a removal: moved into the spare folder", Kind::temporary, "COPYING"},
        {"a removal on exFAT: moved aside beside it", Kind::exfat, "COPYING"},
    };
    for (const Case& c : cases) killed_in(c);
}

}  // namespace killed_with_an_entry_aside
}  // namespace
