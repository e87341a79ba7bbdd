// Cloud-folder kinds: the path-text table row by row with its edge cases, the label table, and
// the `.git` test of `detect_kind` on real folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "references/references.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using references::CloudKind;
using references::ReferenceKind;

// A `kind` of `nullopt` means that the path belongs to no known cloud folder.
struct CloudCase {
    std::string path;
    CloudKind kind;
};

// The kind is judged from the text alone: the paths need not exist, and the Windows forms are
// checked on whatever system runs the test.
TEST(DetectCloudKind, EveryRowAndItsEdges) {
    // The numbers in the comments are the places in the rule table, where the earlier match wins.
    // The path with both `CloudStorage/OneDrive` and `/Dropbox/` fits two rules and comes out as
    // `one_drive`.
    const CloudCase cases[] = {
        // 1: the iCloud Drive container, itself and below.
        {"/Users/a/Library/Mobile Documents/com~apple~CloudDocs", ReferenceKind::i_cloud},
        {"/Users/a/Library/Mobile Documents/com~apple~CloudDocs/p/q", ReferenceKind::i_cloud},
        // 2: a Google Drive provider folder needs the hyphen.
        {"/Users/a/Library/CloudStorage/GoogleDrive-account/My Drive/p", ReferenceKind::google_drive},
        {"/Users/a/Library/CloudStorage/GoogleDrive/p", std::nullopt},
        // 3: anchored at the start.
        {"/Volumes/GoogleDrive/My Drive", ReferenceKind::google_drive},
        {"/Volumes/GoogleDriveFS", ReferenceKind::google_drive},
        {"/x/Volumes/GoogleDrive", std::nullopt},
        // 4, 5: provider folders with suffixes.
        {"/Users/a/Library/CloudStorage/OneDrive-Personal/p", ReferenceKind::one_drive},
        {"/Users/a/Library/CloudStorage/Dropbox-Team/p", ReferenceKind::dropbox},
        // 6, 7: a Dropbox folder anywhere, itself or below; a longer name is not one.
        {"/Users/a/Dropbox", ReferenceKind::dropbox},
        {"/Users/a/Dropbox/p", ReferenceKind::dropbox},
        {"/Users/a/work/Dropbox/p", ReferenceKind::dropbox},
        {"/home/u/Dropbox", ReferenceKind::dropbox},
        {"/Users/a/Dropboxes/p", std::nullopt},
        {"/Users/a/Dropbox2", std::nullopt},
        {"/Users/a/dropbox/p", std::nullopt},  // case-sensitive
        // 8-13: the Windows forms, suffixes allowed.
        {"C:\\Users\\a\\iCloudDrive\\p", ReferenceKind::i_cloud},
        {"C:\\Users\\a\\iCloud Drive\\p", ReferenceKind::i_cloud},
        {"C:\\Users\\a\\GoogleDrive\\p", ReferenceKind::google_drive},
        {"G:\\Google Drive\\p", ReferenceKind::google_drive},
        {"C:\\Users\\a\\OneDrive - Contoso\\p", ReferenceKind::one_drive},
        {"C:\\Users\\a\\Dropbox (Team)\\p", ReferenceKind::dropbox},
        {"C:\\Users\\a\\onedrive\\p", std::nullopt},
        // Order: row 4 before row 6.
        {"/Users/a/Library/CloudStorage/OneDrive/x/Dropbox/p", ReferenceKind::one_drive},
        // 14: nothing matches.
        {"", std::nullopt},
        {"/home/u/projects/app", std::nullopt},
        {"/home/u/Library/CloudStorage/Box-a/p", std::nullopt},
        // Bytes that are not UTF-8 next to a needle do not hide it.
        {"/home/u/\xff\xfe/Dropbox/p", ReferenceKind::dropbox},
        {"/home/u/\xe2\x82/Dropbox", ReferenceKind::dropbox},
    };
    for (const CloudCase& c : cases) {
        // The path is added to the message because the rows have no names of their own.
        EXPECT_EQ(references::detect_cloud_kind(c.path), c.kind) << c.path;
    }
}

// The two functions give different texts for two kinds: `icloud` against `i_cloud`, and `onedrive`
// against `one_drive`. They agree on `google_drive` and `dropbox`, so swapping one function for
// the other could go unnoticed there.
TEST(CloudKindLabel, ShortFormsDifferFromTheJsonTexts) {
    EXPECT_EQ(references::cloud_kind_label(std::nullopt), "none");
    EXPECT_EQ(references::cloud_kind_label(ReferenceKind::i_cloud), "icloud");
    EXPECT_EQ(references::cloud_kind_label(ReferenceKind::google_drive), "google_drive");
    EXPECT_EQ(references::cloud_kind_label(ReferenceKind::dropbox), "dropbox");
    EXPECT_EQ(references::cloud_kind_label(ReferenceKind::one_drive), "onedrive");
    // These are the texts used for references in JSON, so a changed spelling would no longer match
    // records already saved.
    EXPECT_EQ(persistence::reference_kind_text(ReferenceKind::one_drive), "one_drive");
    EXPECT_EQ(persistence::reference_kind_text(ReferenceKind::i_cloud), "i_cloud");
    EXPECT_EQ(persistence::reference_kind_text(ReferenceKind::git_repo), "git_repo");
    EXPECT_EQ(persistence::reference_kind_text(ReferenceKind::folder), "folder");
    EXPECT_EQ(persistence::reference_kind_text(ReferenceKind::google_drive), "google_drive");
    EXPECT_EQ(persistence::reference_kind_text(ReferenceKind::dropbox), "dropbox");
}

class DetectKind : public ::testing::Test {
protected:
    // Creates missing parents too, so a name such as `Dropbox/repo` gives a nested folder.
    fs::path make_folder(const std::string& name) {
        fs::path folder = dir_.path() / name;
        fs::create_directories(folder);
        return folder;
    }
    testing_support::TempDir dir_;
};

// What counts is whether something exists at `.git` once links are followed, be it a folder or a
// file.
TEST_F(DetectKind, GitFolderFileAndLinks) {
    fs::path plain = make_folder("plain");
    EXPECT_EQ(references::detect_kind(plain), ReferenceKind::folder);

    fs::path repo = make_folder("repo");
    // An empty `.git` folder is enough; its contents are not needed for the kind.
    fs::create_directory(repo / ".git");
    EXPECT_EQ(references::detect_kind(repo), ReferenceKind::git_repo);

    // A linked worktree or submodule holds a `.git` file.
    fs::path worktree = make_folder("worktree");
    // The path in the file leads nowhere, and the folder still counts as a repository, so the text
    // is not followed. The temporary stream closes at the end of the statement, before the kind is
    // asked for.
    std::ofstream(worktree / ".git") << "gitdir: /elsewhere/.git/worktrees/w\n";
    EXPECT_EQ(references::detect_kind(worktree), ReferenceKind::git_repo);

    fs::path linked = make_folder("linked");
    // The link leads to the real `.git` of `repo`, so following it finds a folder.
    fs::create_directory_symlink(repo / ".git", linked / ".git");
    EXPECT_EQ(references::detect_kind(linked), ReferenceKind::git_repo);

    fs::path dangling = make_folder("dangling");
    // The link itself exists but its target does not. A test that looked at the link without
    // following it would answer `git_repo` here.
    fs::create_symlink(dir_.path() / "nowhere", dangling / ".git");
    EXPECT_EQ(references::detect_kind(dangling), ReferenceKind::folder);

    // A folder that does not exist gives the plain kind and not an error, so callers always get a
    // kind back.
    EXPECT_EQ(references::detect_kind(dir_.path() / "absent"), ReferenceKind::folder);
}

TEST_F(DetectKind, CloudKindComesBeforeTheRepository) {
    // Both rules fit this folder: its path goes through `Dropbox` and it holds a `.git`. The cloud
    // kind has to win, so testing for the repository first would change the answer.
    fs::path repo = make_folder("Dropbox/repo");
    fs::create_directory(repo / ".git");
    EXPECT_EQ(references::detect_kind(repo), ReferenceKind::dropbox);
}

}  // namespace
