// The mount roots of drives and shares: their order, the user's name from the environment, and
// a test's replacement.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/volumes.h"
#include "support/hook_override.h"

namespace {
namespace volumes_test {

using Paths = std::vector<std::filesystem::path>;

// Sets USER (or unsets it) for one scope and puts back what was there.
class UserVariable {
public:
    explicit UserVariable(const char* value) {
        if (const char* old = std::getenv("USER")) saved_ = old;
        if (value)
            ::setenv("USER", value, 1);
        else
            ::unsetenv("USER");
    }
    ~UserVariable() {
        if (saved_)
            ::setenv("USER", saved_->c_str(), 1);
        else
            ::unsetenv("USER");
    }

private:
    std::optional<std::string> saved_;
};

TEST(VolumeRoots, AreTheMountFoldersInOrderWithTheUsersOwnOnlyForAUsableName) {
    struct Row {
        const char* user;  // nullptr: unset
        Paths roots;
    };
    const Row rows[] = {
        {"ada", {"/Volumes", "/media/ada", "/run/media/ada", "/media", "/mnt"}},
        {"", {"/Volumes", "/media", "/mnt"}},
        {nullptr, {"/Volumes", "/media", "/mnt"}},
        {"..", {"/Volumes", "/media", "/mnt"}},
        {"a/b", {"/Volumes", "/media", "/mnt"}},
    };
    for (const Row& row : rows) {
        UserVariable user(row.user);
        EXPECT_EQ(platform::volume_roots(), row.roots) << (row.user ? row.user : "(unset)");
    }
}

TEST(VolumeRoots, ATestCanPutItsOwnInPlace) {
    {
        testing_support::HookOverride over(platform::volume_roots, [] { return Paths{"/tmp/fake-volumes"}; });
        EXPECT_EQ(platform::volume_roots(), Paths{"/tmp/fake-volumes"});
    }
    EXPECT_EQ(platform::volume_roots().front(), "/Volumes");
}

}  // namespace volumes_test
}  // namespace
