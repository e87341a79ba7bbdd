// A user's edit that lands right after the Save's last look at a file, in the few system calls
// before the step that replaces or removes it (an editor's save on a busy machine, a slow disk):
// the session appends to README.md and deletes COPYING, and at that moment the user appends a line
// to the file, in place or by an editor's rename over it. On every kind of folder (one whose disk
// exchanges two names; one that does not and takes a rename that won't replace; one that takes
// only a hard link; exFAT, which takes neither) the Save stops with the file named, the folder
// holds the user's text, and nothing of the Save's own stands beside it. Before, the rename over
// the file or its removal followed the last look with nothing after it, and the answer was Saved.
// A folder the user renames at that moment stops the Save the same way, within the folder moved.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/write_beside.h"
#include "sessions/folder_and_session.h"
#include "sessions/save.h"
#include "support/files.h"
#include "support/held_writer.h"
#include "support/hook_override.h"
#include "support/save_on_a_folder.h"

namespace {
namespace edit_past_last_check_test {

namespace fs = std::filesystem;
using session_fixture::FolderAndSession;
using testing_support::read_file;
using testing_support::write_file;

using Kind = testing_support::FolderKind;

// What the folder holds before the session forks: the file the Save replaces and the one it removes.
const session_fixture::Files TWO_FILES = {{"README.md", "read me\n"}, {"COPYING", "the licence\n"}};

// The user's edit: a line appended in place (to a file the Save adds: the file made), or the whole
// file saved again by an editor that writes a file beside it and renames it over.
enum class Edit { in_place, by_rename };

void users_edit(const fs::path& file, Edit edit) {
    const std::string now = fs::exists(file) ? read_file(file) : std::string();
    if (edit == Edit::in_place) {
        std::ofstream(file, std::ios::app) << "the user's line\n";
        return;
    }
    const fs::path saved = file.parent_path() / ("." + file.filename().string() + ".swp");
    write_file(saved, now + "the user's line\n");
    fs::rename(saved, file);
}

// Every name below `root` that no user made: the Save's copies and the entries it took aside.
std::vector<std::string> staged_below(const fs::path& root) {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (it->path().filename().string().rfind(".tolvane-", 0) == 0)
            found.push_back(it->path().lexically_relative(root).string());
    return found;
}

struct Case {
    const char* name;
    Kind kind;
    Edit edit;
    const char* edited;  // the file the user edits: README.md (replaced), COPYING (removed), NEW.md (added)
};

TEST(EditPastTheLastCheck, ASaveNeitherWritesOverNorRemovesItAndNamesIt) {
    const std::vector<Case> cases = {
        {"an exchange: an append in place to the file it replaces", Kind::temporary, Edit::in_place, "README.md"},
        {"an exchange: an editor's rename over the file it replaces", Kind::temporary, Edit::by_rename, "README.md"},
        {"an exchange of an unnamed copy: an append in place", Kind::memory, Edit::in_place, "README.md"},
        {"a move aside: an append in place to the file it replaces", Kind::no_exchange, Edit::in_place, "README.md"},
        {"a move aside: an editor's rename over the file it replaces", Kind::no_exchange, Edit::by_rename,
         "README.md"},
        {"a hard link in: an append in place to the file it replaces", Kind::links_only, Edit::in_place,
         "README.md"},
        {"exFAT: an append in place to the file it replaces", Kind::exfat, Edit::in_place, "README.md"},
        {"exFAT: an editor's rename over the file it replaces", Kind::exfat, Edit::by_rename, "README.md"},
        {"a removal: an append in place", Kind::temporary, Edit::in_place, "COPYING"},
        {"a removal: an editor's rename over the file", Kind::temporary, Edit::by_rename, "COPYING"},
        {"a removal without exchange: an append in place", Kind::no_exchange, Edit::in_place, "COPYING"},
        {"a removal on exFAT: an editor's rename over the file", Kind::exfat, Edit::by_rename, "COPYING"},
        {"a FUSE folder over exFAT: an editor's rename over the file it replaces", Kind::stacked, Edit::by_rename,
         "README.md"},
        {"a removal on a FUSE folder over exFAT: an append in place", Kind::stacked, Edit::in_place, "COPYING"},
        {"a new file: the user makes it first", Kind::temporary, Edit::in_place, "NEW.md"},
        {"a new file without exchange: the user makes it first", Kind::no_exchange, Edit::by_rename, "NEW.md"},
        {"a new file on exFAT: the user makes it first", Kind::exfat, Edit::in_place, "NEW.md"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto save = testing_support::save_on_a_folder(
            c.kind, {{"README.md", "read me\n"}, {"COPYING", "the licence\n"}, {"a.txt", "a\n"}}, {},
            "the session's new file\n");
        if (!save) continue;
        const fs::path folder = save->folder();
        const FolderAndSession& scene = *save->scene;
        const std::string edited_path = c.edited;
        const std::string before = fs::exists(folder / c.edited) ? read_file(folder / c.edited) : std::string();

        bool edited = false;
        testing_support::HookOverride<void(const platform::Fd&, const std::string&)> editor(
            platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
                if (name != c.edited || edited) return;
                edited = true;
                users_edit(folder / c.edited, c.edit);
            });
        const auto saved = sessions::apply_save(scene.target(), false, false);

        ASSERT_TRUE(edited) << "the Save never came to " << c.edited;
        ASSERT_FALSE(saved.ok()) << "the Save answered Saved over the user's edit";
        const std::string stopped = std::string(c.edited) +
                                    " changed in your folder while the Save was writing, so Tolvane left it as you "
                                    "have it and stopped.";
        EXPECT_NE(saved.error().find(stopped), std::string::npos) << saved.error();
        EXPECT_EQ(read_file(folder / c.edited), before + "the user's line\n");
        // What the Save wrote before it (in git's order: NEW.md, README.md, then the removal).
        if (edited_path != "NEW.md") {
            EXPECT_EQ(read_file(folder / "NEW.md"), "the session's new file\n");
        }
        EXPECT_EQ(read_file(folder / "README.md"),
                  edited_path == "COPYING" ? "read me\nthe session's line\n"
                  : edited_path == "NEW.md" ? "read me\n"
                                            : before + "the user's line\n");
        if (edited_path != "COPYING") {
            EXPECT_EQ(read_file(folder / "COPYING"), "the licence\n");
        }
        EXPECT_EQ(staged_below(folder), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(scene.ws.gitdir() / "save-staging"));
    }
}

// The user renames the folder an entry stands in at that same moment (docs to docs-moved): the
// write holds the folder open, and its descriptor follows the rename. The Save stops with the path
// named and leaves docs-moved as the user has it; a removal, a replacement and a new file alike.
// Before, the removal went on in the folder's new place and took the user's docs-moved/COPYING
// away, and the answer was Saved.
TEST(EditPastTheLastCheck, AFolderRenamedThenStopsTheSaveWithinIt) {
    struct FolderCase {
        const char* name;
        Kind kind;
        const char* edited;  // the entry whose last check the rename follows
    };
    const std::vector<FolderCase> cases = {
        {"a removal", Kind::temporary, "COPYING"},
        {"a removal without exchange", Kind::no_exchange, "COPYING"},
        {"a removal on exFAT", Kind::exfat, "COPYING"},
        {"a replacement", Kind::temporary, "README.md"},
        {"a replacement without exchange", Kind::no_exchange, "README.md"},
        {"a new file", Kind::temporary, "NEW.md"},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto save = testing_support::save_on_a_folder(
            c.kind, {{"docs/README.md", "read me\n"}, {"docs/COPYING", "the licence\n"}, {"a.txt", "a\n"}}, "docs",
            "the session's new file\n");
        if (!save) continue;
        const fs::path folder = save->folder();
        const FolderAndSession& scene = *save->scene;
        const std::string edited_path = c.edited;

        bool renamed = false;
        testing_support::HookOverride<void(const platform::Fd&, const std::string&)> user(
            platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
                if (name != c.edited || renamed) return;
                renamed = true;
                fs::rename(folder / "docs", folder / "docs-moved");
            });
        const auto saved = sessions::apply_save(scene.target(), false, false);

        if (!renamed || saved.ok()) {
            ADD_FAILURE() << (renamed ? "the Save answered Saved into the folder the user moved"
                                      : "the Save never came to docs/" + edited_path);
            continue;
        }
        // Named among the paths it found changed (every path of the folder moved is, rechecked).
        const std::string& answer = saved.error();
        const std::size_t named_end = answer.find(" changed in your folder while the Save was writing");
        ASSERT_NE(named_end, std::string::npos) << answer;
        EXPECT_NE(answer.substr(0, named_end).find("docs/" + edited_path), std::string::npos) << answer;
        EXPECT_FALSE(fs::exists(folder / "docs"));
        // What the Save wrote before it (in git's order: NEW.md, README.md, then the removal) went
        // along with the folder; the rest is as the user has it.
        const fs::path moved = folder / "docs-moved";
        EXPECT_EQ(read_file(moved / "COPYING"), "the licence\n");
        EXPECT_EQ(read_file(moved / "README.md"),
                  edited_path == "COPYING" ? "read me\nthe session's line\n" : "read me\n");
        if (edited_path == "NEW.md") {
            EXPECT_FALSE(fs::exists(moved / "NEW.md"));
        } else {
            EXPECT_EQ(read_file(moved / "NEW.md"), "the session's new file\n");
        }
        EXPECT_EQ(staged_below(folder), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(scene.ws.gitdir() / "save-staging"));
    }
}

// A program holds a folder file open for writing (a dev server appending to its log) while the
// Save would replace or remove it, and writes nothing until the Save has answered, so the file
// still holds what the check saw. Replaced or removed, that program's next line would go into a
// file no folder lists: in no file and no commit. The Save leaves the file where it is, stops
// naming it as held open, and the line lands in the folder's file; where the file system can't
// tell a file held open for writing, the Save goes through as before.
TEST(EditPastTheLastCheck, AFileAProgramHoldsOpenForWritingStaysInTheFolderAndTakesItsNextLine) {
    const struct {
        const char* name;
        Kind kind;
        const char* held;  // README.md: the Save replaces it; COPYING: the Save removes it
    } cases[] = {
        {"an exchange: the file it replaces", Kind::temporary, "README.md"},
        {"an exchange of an unnamed copy: the file it replaces", Kind::memory, "README.md"},
        {"a move aside: the file it replaces", Kind::no_exchange, "README.md"},
        {"a hard link in: the file it replaces", Kind::links_only, "README.md"},
        {"exFAT: the file it replaces", Kind::exfat, "README.md"},
        {"a FUSE folder over exFAT: the file it replaces", Kind::stacked, "README.md"},
        {"a removal", Kind::temporary, "COPYING"},
        {"a removal without exchange", Kind::no_exchange, "COPYING"},
        {"a removal on exFAT", Kind::exfat, "COPYING"},
        {"a removal on a FUSE folder over exFAT", Kind::stacked, "COPYING"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto save = testing_support::save_on_a_folder(c.kind, TWO_FILES);
        if (!save) continue;
        const fs::path folder = save->folder();
        const FolderAndSession& scene = *save->scene;
        const std::string before = read_file(folder / c.held);
        const testing_support::HeldWriter program(folder / c.held);
        const bool tells = testing_support::tells_held_for_writing(folder / c.held);

        const auto saved = sessions::apply_save(scene.target(), false, false);
        const std::string next = "the program's next line\n";
        program.write(next);
        if (!tells) {
            EXPECT_TRUE(saved.ok()) << saved.error();
            continue;
        }
        ASSERT_FALSE(saved.ok()) << "the Save answered Saved and " << c.held << " is in no folder";
        EXPECT_NE(saved.error().find("a program has " + std::string(c.held) +
                                     " open for writing in your folder, so Tolvane left it as it is and stopped."),
                  std::string::npos)
            << saved.error();
        EXPECT_NE(saved.error().find("Your session is unchanged — close it there and Save again."), std::string::npos)
            << saved.error();
        ASSERT_TRUE(fs::exists(folder / c.held)) << c.held << " is in no folder";
        EXPECT_EQ(read_file(folder / c.held), before + next);
        EXPECT_EQ(staged_below(folder), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(scene.ws.gitdir() / "save-staging"));
    }
}

// What a program does to a file right after the Save's last check of it, before the Save takes it
// out of its place: it opens the file for writing and holds it (a server reopening its log); it
// maps it for writing and closes the descriptor (a database's pages); it only reads it; or the
// user swaps a FIFO in where it was, which no writer ever opens. Held for writing either way, the
// file stays and takes the program's next line; read, it is written over as any other; the FIFO
// holds no read of the Save and stays, an edit.
TEST(EditPastTheLastCheck, WhatAProgramDoesToTheFileAfterTheLastCheck) {
    enum class Act { opens_for_writing, maps_for_writing, reads, fifo, sparse };
    const struct {
        const char* name;
        Kind kind;
        Act act;
        const char* path;  // README.md: the Save replaces it; COPYING: the Save removes it
    } cases[] = {
        {"opens for writing: an exchange", Kind::temporary, Act::opens_for_writing, "README.md"},
        {"opens for writing: a move aside", Kind::no_exchange, Act::opens_for_writing, "README.md"},
        {"opens for writing: a FUSE folder over exFAT", Kind::stacked, Act::opens_for_writing, "README.md"},
        {"opens for writing: a removal", Kind::temporary, Act::opens_for_writing, "COPYING"},
        {"opens for writing: a removal on exFAT", Kind::exfat, Act::opens_for_writing, "COPYING"},
        {"maps for writing: an exchange", Kind::temporary, Act::maps_for_writing, "README.md"},
        {"maps for writing: a removal", Kind::temporary, Act::maps_for_writing, "COPYING"},
        {"reads: an exchange", Kind::temporary, Act::reads, "README.md"},
        {"reads: a removal without exchange", Kind::no_exchange, Act::reads, "COPYING"},
        {"a FIFO: an exchange", Kind::temporary, Act::fifo, "README.md"},
        {"a FIFO: a removal", Kind::temporary, Act::fifo, "COPYING"},
        {"grown to 100 GiB, sparse: an exchange", Kind::temporary, Act::sparse, "README.md"},
        {"grown to 100 GiB, sparse: a removal", Kind::temporary, Act::sparse, "COPYING"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto save = testing_support::save_on_a_folder(c.kind, TWO_FILES);
        if (!save) continue;
        const fs::path folder = save->folder();
        const FolderAndSession& scene = *save->scene;
        const fs::path file = folder / c.path;
        const std::string before = read_file(file);

        std::optional<platform::Fd> program;
        void* mapped = MAP_FAILED;
        bool tells = true;
        testing_support::HookOverride<void(const platform::Fd&, const std::string&)> acting(
            platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
                if (name != c.path || program || mapped != MAP_FAILED) return;
                if (c.act == Act::sparse) {
                    ASSERT_EQ(::truncate(file.c_str(), off_t(100) << 30), 0) << std::strerror(errno);
                    program.emplace(-1);
                    return;
                }
                if (c.act == Act::fifo) {
                    fs::remove(file);
                    ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0) << std::strerror(errno);
                    program.emplace(-1);
                    return;
                }
                tells = testing_support::tells_held_for_writing(file);
                const int fd = ::open(file.c_str(), c.act == Act::reads ? O_RDONLY : O_RDWR, 0);
                ASSERT_GE(fd, 0) << std::strerror(errno);
                program.emplace(fd);
                if (c.act != Act::maps_for_writing) return;
                mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                ASSERT_NE(mapped, MAP_FAILED) << std::strerror(errno);
                program.reset();
            });
        const auto saved = sessions::apply_save(scene.target(), false, false);
        ASSERT_TRUE(program || mapped != MAP_FAILED) << "the Save never came to " << c.path;
        const std::string next = "the program's next line\n";
        if (c.act == Act::opens_for_writing) {
            ASSERT_EQ(::pwrite(program->get(), next.data(), next.size(), static_cast<off_t>(before.size())),
                      static_cast<ssize_t>(next.size()));
        }
        if (c.act == Act::maps_for_writing) {
            ASSERT_EQ(::ftruncate(platform::Fd(::open(file.c_str(), O_RDWR)).get(), 4096), 0);
            std::memcpy(static_cast<char*>(mapped) + before.size(), next.data(), next.size());
            ::munmap(mapped, 4096);
        }
        if (c.act == Act::reads) {
            EXPECT_TRUE(saved.ok()) << saved.error();
            EXPECT_EQ(fs::exists(file), std::string(c.path) == "README.md");
            continue;
        }
        if (c.act == Act::sparse) {
            ASSERT_FALSE(saved.ok());
            EXPECT_NE(saved.error().find(std::string(c.path) + " changed in your folder while the Save was writing"),
                      std::string::npos)
                << saved.error();
            EXPECT_EQ(fs::file_size(file), std::uintmax_t(100) << 30);
            EXPECT_EQ(staged_below(folder), std::vector<std::string>{});
            continue;
        }
        if (c.act == Act::fifo) {
            ASSERT_FALSE(saved.ok());
            EXPECT_NE(saved.error().find(std::string(c.path) + " changed in your folder while the Save was writing"),
                      std::string::npos)
                << saved.error();
            EXPECT_TRUE(fs::is_fifo(file)) << c.path << " is no FIFO now";
            EXPECT_EQ(staged_below(folder), std::vector<std::string>{});
            continue;
        }
        if (!tells) {
            EXPECT_TRUE(saved.ok()) << saved.error();
            continue;
        }
        ASSERT_FALSE(saved.ok()) << "the Save answered Saved and " << c.path << " is in no folder";
        EXPECT_NE(saved.error().find("a program has " + std::string(c.path) + " open for writing in your folder"),
                  std::string::npos)
            << saved.error();
        ASSERT_TRUE(fs::exists(file)) << c.path << " is in no folder";
        EXPECT_EQ(read_file(file).substr(0, before.size() + next.size()), before + next);
        EXPECT_EQ(staged_below(folder), std::vector<std::string>{});
    }
}

// With no edit, every road replaces and removes as before: the Save goes through and leaves
// nothing of its own.
TEST(EditPastTheLastCheck, WithoutAnEditEveryRoadSaves) {
    for (const Kind k :
         {Kind::temporary, Kind::memory, Kind::no_exchange, Kind::links_only, Kind::exfat, Kind::stacked}) {
        SCOPED_TRACE(int(k));
        const auto save = testing_support::save_on_a_folder(k, TWO_FILES, {}, "new\n");
        if (!save) continue;
        const fs::path folder = save->folder();
        const FolderAndSession& scene = *save->scene;

        const auto saved = sessions::apply_save(scene.target(), false, false);
        ASSERT_TRUE(saved.ok()) << saved.error();
        EXPECT_EQ(read_file(folder / "README.md"), "read me\nthe session's line\n");
        EXPECT_EQ(read_file(folder / "NEW.md"), "new\n");
        EXPECT_FALSE(fs::exists(folder / "COPYING"));
        EXPECT_EQ(staged_below(folder), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(scene.ws.gitdir() / "save-staging"));
        EXPECT_FALSE(fs::exists(scene.ws.gitdir() / "save-staging.journal"));
    }
}

}  // namespace edit_past_last_check_test
}  // namespace
