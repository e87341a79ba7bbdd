// The folder of downloaded shared pages: the page file's name from the slug, and removing the
// current account's folder (twice, with nothing in it, with no account current).
#include "sharing/shared_pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "accounts/accounts.h"
#include "platform/folders.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempHome;

// Checks the file path made from a page's slug, and what removing the downloaded pages deletes
// from disk. The removal tests put files where a download would, choose the current account and
// then look at what is left. The current account is state of the whole process, so the fixture
// clears it before and after each use; a test that needs one sets it after building the fixture.
// The path cases touch no disk and do without the fixture.
struct SharedPagesFixture {
    TempHome home;
    SharedPagesFixture() { accounts::set_current(std::nullopt); }
    ~SharedPagesFixture() { accounts::set_current(std::nullopt); }

    // A downloaded page of `account`, written as the download would.
    fs::path download(const std::string& account, const std::string& page) {
        const fs::path data = platform::app_data_dir() / "accounts" / account / "data";
        const fs::path file = sharing::shared_page_path(data, page, "Notes");
        // An ofstream does not create folders: without this the page would never be written, and a
        // later check that it is gone would prove nothing.
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "<html></html>";
        return file;
    }
};

TEST(SharedPagePath, NameKeepsOnlyLettersDigitsDashAndUnderscore) {
    const fs::path data = "/d/accounts/u/data";
    const std::string letters150(150, 'a');
    const std::string letters100(100, 'a');
    std::string blanks_then_hello(100, ' ');
    blanks_then_hello.append("hello");
    // The dot is the 100th character and "y" the 101st, yet "y" is kept: the limit of 100 counts
    // what is left after filtering, not the raw slug. The 100 blanks before "hello" show the same.
    std::string dot_at_100(99, 'x');
    std::string dot_at_100_kept = dot_at_100;
    dot_at_100.append(".yz");
    dot_at_100_kept.append("y");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Weekly Report: v2!", "WeeklyReportv2.html"},
        {"\xC3\x9C" "berblick", "berblick.html"},
        {"", "page.html"},
        {"...!?/ ", "page.html"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "page.html"},
        {"a-b_c.d/e\\f", "a-b_cdef.html"},
        {"../../etc", "etc.html"},
        {letters150, letters100},
        {blanks_then_hello, "hello"},
        {dot_at_100, dot_at_100_kept},
    };
    for (const auto& [slug, name] : cases) {
        SCOPED_TRACE(slug);
        // The suffix comes on top of the limit: 150 letters give 100 letters plus ".html".
        const std::string file = name.ends_with(".html") ? name : name + ".html";
        EXPECT_EQ(sharing::shared_page_path(data, "p_1-A", slug), data / "shared-pages" / "p_1-A" / file);
    }
}

TEST(SharedPagesRemoval, SucceedsWithNothingDownloadedAndTwiceInARow) {
    SharedPagesFixture f;
    accounts::set_current("user_01");
    auto first = sharing::remove_downloaded_shared_pages();
    // The message is evaluated only when the check fails, so error() is not asked of a success.
    EXPECT_TRUE(first) << first.error();

    const fs::path page = f.download("user_01", "p1");
    ASSERT_TRUE(fs::exists(page));
    auto removed = sharing::remove_downloaded_shared_pages();
    ASSERT_TRUE(removed) << removed.error();
    // Two levels above p1/Notes.html is the shared-pages folder itself, so the whole folder must
    // go, not just the page.
    EXPECT_FALSE(fs::exists(page.parent_path().parent_path()));
    auto again = sharing::remove_downloaded_shared_pages();
    EXPECT_TRUE(again) << again.error();
}

TEST(SharedPagesRemoval, LeavesOtherAccountsAlone) {
    SharedPagesFixture f;
    const fs::path mine = f.download("user_01", "p1");
    const fs::path theirs = f.download("user_02", "p1");
    accounts::set_current("user_01");
    ASSERT_TRUE(sharing::remove_downloaded_shared_pages());
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(theirs));
}

TEST(SharedPagesRemoval, WithoutCurrentAccountFailsWithTheDataFolderText) {
    SharedPagesFixture f;
    const fs::path page = f.download("user_01", "p1");
    auto removed = sharing::remove_downloaded_shared_pages();
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "no account has signed in");
    EXPECT_TRUE(fs::exists(page));
}

TEST(SharedPagesRemoval, RemovesALinkButNotWhatItPointsAt) {
    SharedPagesFixture f;
    accounts::set_current("user_01");
    testing_support::TempDir other;
    const fs::path outside = other.path() / "keep";
    fs::create_directories(outside);
    std::ofstream(outside / "file") << "x";
    auto data = accounts::data_dir();
    ASSERT_TRUE(data) << data.error();
    fs::create_directory_symlink(outside, *data / "shared-pages");
    ASSERT_TRUE(sharing::remove_downloaded_shared_pages());
    // symlink_status looks at the link itself; a plain exists follows it and would also answer
    // false for a link left dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(*data / "shared-pages")));
    EXPECT_TRUE(fs::exists(outside / "file"));
}

}  // namespace
