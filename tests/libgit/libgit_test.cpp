// libgit2's failures in the one text form every checkpoint operation shows.
#include <gtest/gtest.h>

#include "libgit/libgit.h"

namespace {

TEST(LibgitErrors, TextNamesClassAndCodeUnlessGeneric) {
    // libgit2 has to be initialised before its other calls.
    libgit::init();
    git_repository* repo = nullptr;
    // NO_SEARCH keeps libgit2 from trying the parent folders.
    const int code = git_repository_open_ext(&repo, "/nonexistent/tolvane-test", GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
    ASSERT_EQ(code, GIT_ENOTFOUND);
    const std::string text = libgit::error_text(code);
    EXPECT_NE(text.find("; class="), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("; code=NotFound (-3)")) << text;
    // GIT_ERROR is the generic code, so the code part is left out; the next case has no class and
    // shows its code alone.
    EXPECT_EQ((libgit::Error{GIT_ERROR, GIT_ERROR_OS, "m"}.text()), "m; class=Os (2)");
    EXPECT_EQ((libgit::Error{GIT_ELOCKED, GIT_ERROR_NONE, "m"}.text()), "m; code=Locked (-14)");
}

}  // namespace
