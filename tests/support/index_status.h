// What an index says of each path's file, as `git ls-files --debug` shows it (ctime, mtime, inode,
// size), and the same read from a file as it stands: to check that an index refresh kept or took
// the file status it should. Header only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "checkpoint/fixture.h"

namespace testing_support {

// Path to "ctime:<s>:<ns> mtime:<s>:<ns> ino:<n> size:<n> " for the index of `gitdir` with the work
// tree `work_tree`.
inline std::map<std::string, std::string> index_status(const std::filesystem::path& gitdir,
                                                       const std::filesystem::path& work_tree) {
    const std::string listing = checkpoint_fixture::must_git(
        {"--git-dir=" + gitdir.string(), "--work-tree=" + work_tree.string(), "ls-files", "--debug"}, work_tree);
    std::map<std::string, std::string> out;
    std::string path;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != ' ') {
            path = line;
            continue;
        }
        std::istringstream words(line);
        for (std::string key, value; words >> key >> value;)
            if (key == "ctime:" || key == "mtime:" || key == "ino:" || key == "size:") out[path] += key + value + " ";
    }
    return out;
}

// The same read from the file (not followed when a link) as it stands.
inline std::string file_status(const std::filesystem::path& file) {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
    return "ctime:" + std::to_string(st.st_ctim.tv_sec) + ":" + std::to_string(st.st_ctim.tv_nsec) + " mtime:" +
           std::to_string(st.st_mtim.tv_sec) + ":" + std::to_string(st.st_mtim.tv_nsec) +
           " ino:" + std::to_string(static_cast<std::uint32_t>(st.st_ino)) + " size:" + std::to_string(st.st_size) +
           " ";
}

// What an entry without file status shows.
inline constexpr const char* NO_FILE_STATUS = "ctime:0:0 mtime:0:0 ino:0 size:0 ";

}  // namespace testing_support
