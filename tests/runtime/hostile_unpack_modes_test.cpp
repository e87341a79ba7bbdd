// A hostile archive's modes against the unpack: nothing in the staging folder (the future install
// folder, its own root included) may be left writable by other users, who could then swap in a
// program this user runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/test_archives.h"
#include "runtime/unpack.h"
#include "support/temp_home.h"

namespace {
namespace hostile_unpack_modes_test {

namespace fs = std::filesystem;
using testing_support::TarEntry;

TEST(RuntimeHostileUnpackModes, NoEntryIsLeftWritableByOthers) {
    testing_support::TempDir tmp;
    const fs::path install = tmp.path() / "tools" / "t";
    const std::vector<TarEntry> entries = {
        {"./", TarEntry::Type::folder, 0777, "", ""},
        {"bin/", TarEntry::Type::folder, 0777, "", ""},
        {"bin/t", TarEntry::Type::file, 0777, "#!/bin/sh\necho t\n", ""},
        {"share/", TarEntry::Type::folder, 0775, "", ""},
        {"share/data", TarEntry::Type::file, 0666, "d", ""},
    };
    ASSERT_TRUE(runtime::extract_tree(testing_support::make_tar_gz(entries), install).ok());
    std::vector<fs::path> paths = {install};
    for (const auto& e : fs::recursive_directory_iterator(install)) paths.push_back(e.path());
    for (const auto& p : paths) {
        struct stat st {};
        ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << p << " mode " << std::oct << (st.st_mode & 07777);
    }
    // The owner's bits stay as the archive gives them.
    struct stat st {};
    ASSERT_EQ(stat((install / "bin" / "t").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace hostile_unpack_modes_test
}  // namespace
