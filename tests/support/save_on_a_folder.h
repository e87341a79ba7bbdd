// The scene of the tests of a Save whose folder is changed right after the Save's last look at a
// file (by the user, or a program holding it): a folder of one kind (support/folder_of_kind.h)
// snapshotted onto `main`, and a session whose one turn appends a line to README.md, deletes
// COPYING and, given its bytes, adds NEW.md beside them. Header only, as the session fixture it
// builds on, so that the support library keeps no session fixture.
//
// Thread-safety: one object per test case.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "sessions/folder_and_session.h"
#include "support/files.h"
#include "support/folder_of_kind.h"

namespace testing_support {

struct SaveOnAFolder {
    SaveOnAFolder(FolderKind of, std::string& why) : kind(of, why) {}
    const std::filesystem::path& folder() const { return kind.folder(); }

    FolderOfKind kind;
    // Declared after the folder's file system, so it goes before it.
    std::optional<session_fixture::FolderAndSession> scene;
};

// The scene on a folder of `kind` holding `files`, the turn changing the files in `within` (empty:
// the folder's top) and adding NEW.md there when `new_file` is given. Null, with a test failure
// saying why, where this machine cannot make that kind of folder.
inline std::unique_ptr<SaveOnAFolder> save_on_a_folder(FolderKind kind, const session_fixture::Files& files,
                                                       const std::filesystem::path& within = {},
                                                       const char* new_file = nullptr) {
    std::string why;
    auto made = std::make_unique<SaveOnAFolder>(kind, why);
    if (!why.empty()) {
        ADD_FAILURE() << "cannot make the folder: " << why;
        return nullptr;
    }
    session_fixture::FolderAndSession& scene = made->scene.emplace(files, made->folder());
    scene.fork();
    std::ofstream(scene.worktree / within / "README.md", std::ios::app) << "the session's line\n";
    std::filesystem::remove(scene.worktree / within / "COPYING");
    if (new_file != nullptr) write_file(scene.worktree / within / "NEW.md", new_file);
    scene.turn();
    return made;
}

}  // namespace testing_support
