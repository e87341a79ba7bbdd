// Reading extended attributes on a real file, when the temporary folder's file system keeps
// "user." attributes at all.
#include "platform/xattr.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_home.h"

namespace {
namespace xattr_test {

namespace fs = std::filesystem;

TEST(ReadXattr, ValuesAndFailures) {
    testing_support::TempDir dir;
    const fs::path file = dir.path() / "item";
    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // link and the attribute calls use it.
    std::ofstream(file) << "x";
    fs::create_symlink(file, dir.path() / "link");
    // The explicit length keeps the bytes after the NUL: 3 for id-, then the NUL, - and 0xff make
    // 6. Reading the value back whole shows that neither a NUL nor a byte that is not UTF-8 cuts
    // it short.
    const std::string value("id-\0-\xff", 6);
    if (::setxattr(file.c_str(), "user.com.google.drivefs.item-id#S", value.data(), value.size(), 0) != 0) {
        if (errno == ENOTSUP || errno == EPERM) GTEST_SKIP() << "no user attributes on this file system";
        FAIL() << "setxattr: " << errno;
    }
    ::setxattr(file.c_str(), "user.empty", "", 0, 0);

    struct XattrCase {
        std::string name;
        fs::path path;
        std::string attribute;
        std::string expected;  // a value, or "error: <text>"
    };
    // The two NUL cases name things that exist up to the NUL: the file itself, and user.empty on
    // it. A string cut there would be read successfully as an empty value, so the expected error
    // 22 shows that no such cut happens.
    const std::vector<XattrCase> cases = {
        {"the value's bytes", file, "user.com.google.drivefs.item-id#S", value},
        {"through a link", dir.path() / "link", "user.com.google.drivefs.item-id#S", value},
        {"an empty value", file, "user.empty", ""},
        {"absent", file, "user.other", "error: No data available (os error 61)"},
        {"a name without namespace", file, "com.google.drivefs.item-id#S", "error: Operation not supported (os error 95)"},
        {"a missing file", dir.path() / "gone", "user.empty", "error: No such file or directory (os error 2)"},
        {"a NUL in the path", fs::path(file.native() + std::string(1, '\0') + "x"), "user.empty",
         "error: Invalid argument (os error 22)"},
        {"a NUL in the name", file, std::string("user.empty\0x", 12), "error: Invalid argument (os error 22)"},
    };
    for (const XattrCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = platform::read_xattr(c.path, c.attribute);
        EXPECT_EQ(read ? *read : "error: " + read.error().described(), c.expected);
    }
}

}  // namespace xattr_test
}  // namespace
