// The starter archive as a hostile host could shape it: the download is capped, so what its
// starter files unpack to must be capped as well, or a small compressed archive fills the memory.
#include <gtest/gtest.h>

#include <string>

#include "fakes/test_archives.h"
#include "templates/templates.h"

namespace {
namespace starter_archive_test {

using testing_support::TarEntry;

std::string starter_file(const std::string& rel) {
    return "top/" + std::string(templates::STARTER_PREFIX) + rel;
}

TEST(StarterArchive, ItsFilesUnpackToNoMoreThanTheCap) {
    const std::size_t half = templates::MAX_STARTER_BYTES / 2;
    // Exactly at the cap: read, both files whole.
    auto at_cap = templates::read_starter_entries(testing_support::make_tar_gz(
        {{starter_file("a.bin"), TarEntry::Type::file, 0644, std::string(half, '\0'), ""},
         {starter_file("b.bin"), TarEntry::Type::file, 0644, std::string(templates::MAX_STARTER_BYTES - half, 'b'), ""}}));
    ASSERT_TRUE(at_cap) << at_cap.error();
    ASSERT_EQ(at_cap->size(), 2u);
    EXPECT_EQ((*at_cap)[1].bytes.size(), templates::MAX_STARTER_BYTES - half);

    // One byte more, in a file passed over, changes nothing; in a starter file it ends the read.
    auto beside = templates::read_starter_entries(testing_support::make_tar_gz(
        {{starter_file("a.bin"), TarEntry::Type::file, 0644, std::string(templates::MAX_STARTER_BYTES, '\0'), ""},
         {"top/starters/other/_install/x.bin", TarEntry::Type::file, 0644, "x", ""}}));
    ASSERT_TRUE(beside) << beside.error();
    auto over = templates::read_starter_entries(testing_support::make_tar_gz(
        {{starter_file("a.bin"), TarEntry::Type::file, 0644, std::string(half, '\0'), ""},
         {starter_file("b.bin"), TarEntry::Type::file, 0644,
          std::string(templates::MAX_STARTER_BYTES - half + 1, 'b'), ""}}));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "read b.bin: the starter's files unpack to more than 64 MiB");
}

}  // namespace starter_archive_test
}  // namespace
