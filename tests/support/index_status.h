// What an index says of each path's file, as `git ls-files --debug` shows it (ctime, mtime, inode,
// size), and the same read from a file as it stands: to check that an index refresh kept or took
// the file status it should. Header only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// Whether the index file at `index` holds a cache of trees ("TREE") in which every folder is known
// (none has the entry count -1 that git and libgit2 write for a folder changed since): with a
// folder unknown, every snapshot reads the whole tree again to rebuild the cache. False when the
// file cannot be read or has no such cache.
inline bool tree_cache_is_whole(const std::filesystem::path& index) {
    std::ifstream in(index, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(data[at])) << 24) | (std::uint32_t(std::uint8_t(data[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(data[at + 2])) << 8) | std::uint32_t(std::uint8_t(data[at + 3]));
    };
    constexpr std::size_t HASH = 20;
    // The extensions follow the entries and end where the file's own hash begins: the cache is the
    // one "TREE" whose length reaches exactly to that end or to another extension's signature.
    for (std::size_t at = data.rfind("TREE"); at != std::string::npos && at > 12; at = data.rfind("TREE", at - 1)) {
        if (at + 8 > data.size()) continue;
        const std::size_t end = at + 8 + be32(at + 4);
        if (end > data.size() - HASH) continue;
        const bool ends_well = end == data.size() - HASH ||
                               (end + 4 <= data.size() && data[end] >= 'A' && data[end] <= 'Z');
        if (!ends_well) continue;
        std::size_t pos = at + 8;
        while (pos < end) {
            const std::size_t name_end = data.find('\0', pos);
            const std::size_t line_end = data.find('\n', name_end);
            if (name_end == std::string::npos || line_end == std::string::npos || line_end > end) return false;
            const std::string counts = data.substr(name_end + 1, line_end - name_end - 1);
            if (counts.starts_with("-")) return false;
            pos = line_end + 1 + HASH;
        }
        return true;
    }
    return false;
}

// What an entry without file status shows.
inline constexpr const char* NO_FILE_STATUS = "ctime:0:0 mtime:0:0 ino:0 size:0 ";

}  // namespace testing_support
