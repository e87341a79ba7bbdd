/*
 * Runs the unpack and publish code on small archives built by helpers and checks what ends up on
 * disk. extract_tree takes an archive all the way to an install folder through a staging and a
 * backup sibling, extract_into fills a folder it is handed, and publish_dir does the final swap
 * alone, so that a failing rename can be provoked directly. Tests of refused archives look at the
 * folders as well as the error, since an error by itself would not show that nothing was written
 * elsewhere. Each test works in its own temporary folder, while the sibling names carry the
 * process id and so repeat between calls in one run.
 */
#include "runtime/unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/test_archives.h"
#include "runtime/publish.h"
#include "support/temp_home.h"

namespace {
namespace unpack_test {

namespace fs = std::filesystem;
using testing_support::make_tar_gz;
using testing_support::TarEntry;

// A file that cannot be opened reads as an empty string, so a check for expected text fails
// instead of throwing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lists one level only and includes hidden names, so a staging or backup folder left beside an
// install shows up. Sorted because directory order is unspecified.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(RuntimeUnpack, AFirstInstallAndAReinstallLeaveOnlyTheInstallFolder) {
    testing_support::TempDir tmp;
    const fs::path install = tmp.path() / "tools" / "t";
    // The "tools" folder does not exist yet, so a first install has to create the parents of its
    // target as well.
    ASSERT_TRUE(runtime::extract_tree(testing_support::tool_archive("t", "t", "1.0.0"), install).ok());
    // A single name in the parent proves that both hidden siblings are gone, whatever they were
    // called.
    EXPECT_EQ(names_in(install.parent_path()), std::vector<std::string>{"t"});
    const auto mode = fs::status(install / "bin" / "t").permissions();
    EXPECT_EQ(mode & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_NE(read_file(install / "bin" / "t").find("t 1.0.0"), std::string::npos);
    EXPECT_TRUE(fs::exists(install / "share" / "data" / "README"));

    // A backup left over by an earlier failed run is removed before the swap.
    fs::create_directories(runtime::backup_dir_for(install) / "stale");
    // The second archive replaces a live install while a stale backup occupies the very name the
    // old folder has to move to.
    ASSERT_TRUE(runtime::extract_tree(testing_support::tool_archive("t", "t", "2.0.0"), install).ok());
    EXPECT_EQ(names_in(install.parent_path()), std::vector<std::string>{"t"});
    EXPECT_NE(read_file(install / "bin" / "t").find("t 2.0.0"), std::string::npos);
}

TEST(RuntimeUnpack, TheHostileArchiveFailsLeavingNothingOutsideAndThePreviousInstall) {
    testing_support::TempDir tmp;
    const fs::path outside = tmp.path() / "outside";
    // A real, empty folder is the archive's target, so that an escaping write would succeed and be
    // seen, not fail for want of a folder.
    fs::create_directories(outside);
    const fs::path install = tmp.path() / "machine" / "tools" / "hostile-tool";
    // An older version goes in first, so the refusal below has something to preserve.
    ASSERT_TRUE(runtime::extract_tree(testing_support::tool_archive("hostile-tool", "hostile", "0.9.0"), install).ok());

    auto r = runtime::extract_tree(testing_support::hostile_archive(outside), install);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("extract: ")) << r.error();
    EXPECT_TRUE(fs::is_empty(outside));
    // Two heights are checked, beside the install folder and one level above that, as a climbing
    // name may land at either.
    EXPECT_FALSE(fs::exists(install.parent_path().parent_path() / "escape"));
    EXPECT_FALSE(fs::exists(install.parent_path() / "escape"));
    // The previous install is untouched; the staging folder stays for the next attempt to remove.
    EXPECT_NE(read_file(install / "bin" / "hostile").find("hostile-tool 0.9.0"), std::string::npos);
    const fs::path staging = runtime::staging_dir_for(install);
    EXPECT_TRUE(fs::is_directory(staging));
    for (const auto& e : fs::recursive_directory_iterator(staging)) {
        // lstat looks at a link itself; stat would follow it, and would fail on one whose target
        // is missing.
        struct stat st {};
        ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << e.path();
    }
    // The staging name depends only on the install path and the process id, so this attempt meets
    // the leftovers of the refused one at the same path and has to clear them first.
    ASSERT_TRUE(runtime::extract_tree(testing_support::tool_archive("hostile-tool", "hostile", "1.0.0"), install).ok());
    EXPECT_FALSE(fs::exists(staging));
}

// One archive and the error it must give. The entries are written in the listed order, which
// matters where a later entry relies on an earlier link. One test compares the error as a prefix,
// the other as the whole text.
struct EntryCase {
    std::string name;
    std::vector<TarEntry> entries;
    std::string error;
};

TEST(RuntimeUnpack, EachUnsafeEntryFailsTheUnpack) {
    testing_support::TempDir tmp;
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(outside);
    // Each entry lists name, type, mode, content and link target. In "a/../../escape" the first
    // dot-dot cancels "a" and the second leaves the folder. The symlink case first plants "lib" as
    // a link to the outside folder and then writes through it.
    const std::vector<EntryCase> cases = {
        {"dot-dot", {{"../escape", TarEntry::Type::file, 0644, "x", ""}}, "extract: Path contains '..': ../escape"},
        {"inner dot-dot", {{"a/../../escape", TarEntry::Type::file, 0644, "x", ""}},
         "extract: Path contains '..': a/../../escape"},
        {"absolute", {{(outside / "abs").string(), TarEntry::Type::file, 0644, "x", ""}},
         "extract: Path is absolute: " + (outside / "abs").string()},
        {"through a symlink",
         {{"lib", TarEntry::Type::symlink, 0777, "", outside.string()},
          {"lib/victim", TarEntry::Type::file, 0644, "x", ""}},
         "extract: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path into = tmp.path() / ("into-" + c.name);
        fs::create_directories(into);
        auto r = runtime::extract_into(make_tar_gz(c.entries), into);
        ASSERT_FALSE(r.ok());
        // A prefix is enough here, because the symlink case fixes only the "extract: " part of its
        // message.
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        EXPECT_TRUE(fs::is_empty(outside));
        // Both dot-dot names would land here: into-<case>/../escape is "escape" in the temporary
        // folder.
        EXPECT_FALSE(fs::exists(tmp.path() / "escape"));
    }
}

// An install folder holds files, folders and links that stay inside it: a device node or a pipe
// unpacked by an install running as root would hand the device to whoever can open the folder,
// and a link out would publish what it points at. Each fails the unpack before it is written.
TEST(RuntimeUnpack, OnlyFilesFoldersAndLinksInsideAreUnpacked) {
    testing_support::TempDir tmp;
    // Climbing is counted from the link's own folder: from a/b two dot-dots reach the unpack
    // folder and the third leaves it. "d/../secret" looks harmless as text, but "d" is a link to
    // ".", so following it and then going up ends above the folder. An empty target is refused
    // too, which is why that message ends right after the arrow.
    const std::vector<EntryCase> cases = {
        {"block device", {{"disk", TarEntry::Type::block_device, 0666, "", ""}}, "extract: not a file, folder or link: disk"},
        {"char device", {{"dev/null", TarEntry::Type::char_device, 0666, "", ""}},
         "extract: not a file, folder or link: dev/null"},
        {"fifo", {{"pipe", TarEntry::Type::fifo, 0666, "", ""}}, "extract: not a file, folder or link: pipe"},
        {"absolute link", {{"shadow", TarEntry::Type::symlink, 0777, "", "/etc/shadow"}},
         "extract: link leads out of the folder: shadow -> /etc/shadow"},
        {"link above the folder", {{"up", TarEntry::Type::symlink, 0777, "", "../secret"}},
         "extract: link leads out of the folder: up -> ../secret"},
        {"link above from a folder", {{"a/b/up", TarEntry::Type::symlink, 0777, "", "../../../secret"}},
         "extract: link leads out of the folder: a/b/up -> ../../../secret"},
        {"link climbing after a name", {{"c", TarEntry::Type::symlink, 0777, "", "d/../../secret"}},
         "extract: link leads out of the folder: c -> d/../../secret"},
        {"link climbing through another link", {{"d", TarEntry::Type::symlink, 0777, "", "."},
                                                {"c", TarEntry::Type::symlink, 0777, "", "d/../secret"}},
         "extract: link leads out of the folder: c -> d/../secret"},
        {"empty link", {{"e", TarEntry::Type::symlink, 0777, "", ""}}, "extract: link leads out of the folder: e -> "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path into = tmp.path() / "into" / c.name;
        fs::create_directories(into);
        auto r = runtime::extract_into(make_tar_gz(c.entries), into);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        struct stat st {};
        for (const auto& e : fs::recursive_directory_iterator(into)) {
            ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) << e.path();
            if (S_ISLNK(st.st_mode)) {
                // The one link that may be on disk after a refusal is "d" -> ".", which is allowed
                // and comes before the refused entry in its archive. Any other target means that a
                // refused link was written before it was checked.
                EXPECT_EQ(fs::read_symlink(e.path()), ".") << e.path();
            }
        }
    }
    // Links that stay inside, as packages carry them, are unpacked as links.
    const fs::path into = tmp.path() / "kept";
    fs::create_directories(into);
    // Dot-dot is allowed as long as it stays inside: from node_modules/.bin two steps up reach the
    // unpack folder itself, then lib/libx.so.1 follows. That link's parent folders have no entries
    // of their own, so the unpack has to create them.
    const std::vector<TarEntry> inside = {
        {"lib/", TarEntry::Type::folder, 0755, "", ""},
        {"lib/libx.so.1", TarEntry::Type::file, 0644, "x", ""},
        {"lib/libx.so", TarEntry::Type::symlink, 0777, "", "libx.so.1"},
        {"node_modules/.bin/tool", TarEntry::Type::symlink, 0777, "", "../../lib/./libx.so.1"},
        {"here", TarEntry::Type::symlink, 0777, "", "./lib/"},
    };
    ASSERT_TRUE(runtime::extract_into(make_tar_gz(inside), into).ok());
    // The link text is kept as the archive has it, not rewritten to an absolute path, so the tree
    // can still be moved from staging to its final place.
    EXPECT_EQ(fs::read_symlink(into / "lib" / "libx.so"), "libx.so.1");
    // Reading through the link gives the library's single byte, which shows that the relative
    // target really resolves.
    EXPECT_EQ(read_file(into / "node_modules" / ".bin" / "tool"), "x");
    EXPECT_TRUE(fs::is_directory(into / "here"));
}

TEST(RuntimeUnpack, ModesAndTimesComeFromTheArchiveWithoutSetIdBits) {
    testing_support::TempDir tmp;
    // The leading octal digit is the set-id part: 04755 must come out as 0755 and 02750 as 0750,
    // with the ordinary bits untouched. "data" shows that a mode without execute bits is kept too.
    const std::vector<TarEntry> entries = {
        {"bin/", TarEntry::Type::folder, 0755, "", ""},
        {"bin/suid", TarEntry::Type::file, 04755, "#!/bin/sh\n", ""},
        {"bin/sgid", TarEntry::Type::file, 02750, "#!/bin/sh\n", ""},
        {"data", TarEntry::Type::file, 0600, "d", ""},
    };
    ASSERT_TRUE(runtime::extract_into(make_tar_gz(entries), tmp.path()).ok());
    struct stat st {};
    ASSERT_EQ(stat((tmp.path() / "bin" / "suid").c_str(), &st), 0);
    // The mask 07777 keeps the set-id and sticky bits in the comparison; 0777 would hide the very
    // bits this test is about.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((tmp.path() / "bin" / "sgid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(stat((tmp.path() / "data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(RuntimeUnpack, CorruptAndEmptyDataFailTheExtract) {
    testing_support::TempDir tmp;
    // Three kinds of bad data: nothing at all, bytes that are not gzip, and the first 60 bytes of
    // a good archive, which begin correctly and then break off.
    for (const std::string& data : {std::string(), std::string("not gzip at all"),
                                    testing_support::tool_archive("t", "t", "1").substr(0, 60)}) {
        auto r = runtime::extract_into(data, tmp.path());
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().starts_with("extract: ")) << r.error();
    }
    const fs::path file = tmp.path() / "a.tar.gz";
    // The temporary stream is closed at the end of this statement, so the archive is fully on disk
    // before it is read back.
    std::ofstream(file, std::ios::binary) << testing_support::tool_archive("t", "t", "1.0.0");
    fs::create_directories(tmp.path() / "out");
    ASSERT_TRUE(runtime::extract_file_into(file, tmp.path() / "out").ok());
    EXPECT_TRUE(fs::exists(tmp.path() / "out" / "bin" / "t"));
    // A file that cannot be opened reports under the same "extract: " prefix as bad data.
    auto missing = runtime::extract_file_into(tmp.path() / "none.tar.gz", tmp.path() / "out");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().starts_with("extract: ")) << missing.error();
}

TEST(RuntimePublish, AFailedSwapPutsThePreviousInstallBack) {
    testing_support::TempDir tmp;
    const fs::path install = tmp.path() / "t";
    fs::create_directories(install);
    std::ofstream(install / "old") << "old";

    // The staging folder is gone: the rename into place fails after the old one moved aside.
    auto r = runtime::publish_dir(tmp.path() / ".t.tmp.missing", install);
    ASSERT_FALSE(r.ok());
    // The reason is the system's text for a missing path, here the staging folder that was never
    // made.
    EXPECT_EQ(r.error(), "publish runtime: No such file or directory");
    EXPECT_EQ(read_file(install / "old"), "old");
    // The backup was renamed back, not copied, so nothing may remain under its name.
    EXPECT_FALSE(fs::exists(runtime::backup_dir_for(install)));

    // A first install that cannot be published removes its staging folder.
    const fs::path staging = tmp.path() / ".n.tmp.1";
    fs::create_directories(staging);
    // Here the staging folder exists but the target's parent does not, so the rename fails with no
    // earlier install to restore.
    auto first = runtime::publish_dir(staging, tmp.path() / "missing-parent" / "n");
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error(), "publish runtime: No such file or directory");
    EXPECT_FALSE(fs::exists(staging));

    // A bare name has no parent folder to hold the siblings. The next line passes empty data as
    // well and still gets this error, so the path is checked before the archive is read.
    EXPECT_EQ(runtime::publish_dir(staging, "n").error(), "invalid runtime dir");
    EXPECT_EQ(runtime::extract_tree("", "n").error(), "invalid runtime dir");

    // The leading dot hides the siblings, and lying in the same parent keeps the swap a rename
    // within one folder. A path ending in a slash has an empty last part, for which "tool" stands
    // in.
    EXPECT_EQ(runtime::backup_dir_for("/a/b/claude").string(), "/a/b/.claude.old." + std::to_string(getpid()));
    EXPECT_EQ(runtime::staging_dir_for("/a/b/claude").string(), "/a/b/.claude.tmp." + std::to_string(getpid()));
    EXPECT_EQ(runtime::staging_dir_for("/a/b/").string(), "/a/b/.tool.tmp." + std::to_string(getpid()));
}

// An archive that unpacks past its limits stops at the entry that passes them, so a few hundred
// MiB of gzip cannot fill the disk or the folder; one exactly at the limits unpacks whole.
TEST(RuntimeUnpack, AnArchiveStopsAtTheEntryOrByteThatPassesItsLimits) {
    struct Case {
        std::string name;
        std::vector<TarEntry> entries;
        std::string error;  // empty: unpacks
    };
    // Exactly at both limits set below: three entries, and 5 + 5 + 0 = 10 bytes.
    const std::vector<TarEntry> three_files = {{"a", TarEntry::Type::file, 0644, "12345", ""},
                                               {"b", TarEntry::Type::file, 0644, "12345", ""},
                                               {"c", TarEntry::Type::file, 0644, "", ""}};
    std::vector<TarEntry> four = three_files;
    // A folder adds no bytes, so only the entry count goes from 3 to 4. It also shows that folders
    // count as entries.
    four.push_back({"d", TarEntry::Type::folder, 0755, "", ""});
    std::vector<TarEntry> eleven_bytes = three_files;
    // One byte in the third file makes 11 in all while the count stays at 3, so only the byte
    // limit can trip.
    eleven_bytes[2].content = "6";
    const std::vector<Case> cases = {
        {"at both limits", three_files, ""},
        {"one entry past", four, "extract: too many entries (over 3)"},
        {"one byte past", eleven_bytes, "extract: too large unpacked (over 10 bytes)"},
    };
    runtime::UnpackLimits limits;
    limits.entries = 3;
    limits.bytes = 10;
    for (const auto& c : cases) {
        // Each case gets a new folder, so files from an earlier case cannot make up the expected
        // names.
        testing_support::TempDir tmp;
        const fs::path into = tmp.path() / "into";
        fs::create_directories(into);
        const auto r = runtime::extract_into(make_tar_gz(c.entries), into, limits);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
            EXPECT_EQ(names_in(into), (std::vector<std::string>{"a", "b", "c"})) << c.name;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
    // The limits every install uses.
    EXPECT_EQ(runtime::UnpackLimits{}.entries, 500'000u);
    // 32 shifted by 30 is 34,359,738,368 bytes, or 32 GiB. The cast comes first because the result
    // does not fit in a 32-bit int.
    EXPECT_EQ(runtime::UnpackLimits{}.bytes, std::uint64_t(32) << 30);
}

}  // namespace unpack_test
}  // namespace
