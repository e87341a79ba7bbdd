// Skill installation on real folders: the two archive layouts, the name and slug checks, the entry
// and size limits at their edges, and the reinstall that must neither mix old and new files on
// failure nor write through a link planted in the skill's folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ground/utf8.h"
#include "skills/names.h"
#include "skills/skills.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace zf = skills_fixture;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Each test builds a zip in memory, hands it as base64 to skills::install_skill for a fresh
// temporary folder, and then compares the answer and the files on disk with what must be there.
// Installs that should work go through one helper and refusals through another; both record a
// wrong outcome without ending the test. Tests that need an earlier state install first and then
// plant a file or link by hand. The size limit is 50 * 1024 * 1024 = 52,428,800 bytes, counted
// after decompression.
constexpr std::uint64_t LIMIT = 52'428'800;

fs::path skills_of(const fs::path& dir) { return dir / ".claude" / "skills"; }

// Every file, folder and link below `root` with what it holds: a file's bytes, "<dir>" or
// "-> target". Equal trees mean a byte-identical install.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    // A missing root gives the same empty map as an empty folder, so comparing trees can't tell
    // the two apart. Callers that care check existence themselves.
    if (!fs::exists(fs::symlink_status(root))) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        // Links are tested first because is_directory follows them: a link to a folder would
        // otherwise be recorded as "<dir>", and a link to a file as that file's bytes.
        if (it->is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[rel] = "<dir>";
        } else {
            out[rel] = read_file(it->path());
        }
    }
    return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // A directory iterator gives names in no set order, so they are sorted to compare with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

std::string install(const fs::path& dir, const std::string& slug, const std::vector<zf::Entry>& entries) {
    // A refusal is recorded as a test failure and gives "", so the checks after the call still
    // run.
    auto result = skills::install_skill(dir.string(), slug, zf::zip_base64(entries));
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? *result : "";
}

std::string failure(const fs::path& dir, const std::string& slug, const std::string& base64) {
    auto result = skills::install_skill(dir.string(), slug, base64);
    // The message reads *result only when the expectation fails, which is just the case where the
    // result holds a path.
    EXPECT_FALSE(result.ok()) << "installed at " << *result;
    return result.ok() ? "" : result.error();
}

TEST(InstallSkill, TopLevelAndSlugFolderLayoutsInstallTheSameFiles) {
    TempDir top;
    TempDir nested;
    const std::string top_answer = install(top.path(), "demo",
                                           {zf::file("SKILL.md", "# Demo\n"), zf::folder("docs/"),
                                            zf::file("docs/use.md", "use it"), zf::file("./notes/n.txt", "n")});
    // The first component equals the slug and is taken off before "." is skipped:
    // demo/./notes/n.txt ends up as notes/n.txt, just as in the other layout.
    const std::string nested_answer =
        install(nested.path(), "demo",
                {zf::folder("demo/"), zf::file("demo/SKILL.md", "# Demo\n"), zf::folder("demo/docs/"),
                 zf::file("demo/docs/use.md", "use it"), zf::file("demo/./notes/n.txt", "n")});

    EXPECT_EQ(top_answer, (skills_of(top.path()) / "demo").string());
    EXPECT_EQ(nested_answer, (skills_of(nested.path()) / "demo").string());
    const std::map<std::string, std::string> expected = {
        {"SKILL.md", "# Demo\n"}, {"docs", "<dir>"}, {"docs/use.md", "use it"}, {"notes", "<dir>"}, {"notes/n.txt", "n"}};
    EXPECT_EQ(tree(skills_of(top.path()) / "demo"), expected);
    EXPECT_EQ(tree(skills_of(nested.path()) / "demo"), expected);
    // Nothing else is left beside the skill (no staging folder).
    EXPECT_EQ(names_in(skills_of(top.path())), std::vector<std::string>{"demo"});
    EXPECT_EQ(names_in(skills_of(nested.path())), std::vector<std::string>{"demo"});
}

TEST(InstallSkill, OddEntriesLandWhereTheirNamesSay) {
    TempDir dir;
    // A folder with another name stays; a link entry becomes a file of its stored bytes; an empty
    // archive still makes the (empty) skill folder; UTF-8 names keep their bytes.
    install(dir.path(), "demo",
            {zf::file("other/demo/a.md", "a"), zf::link("ln", "/etc/passwd"), zf::file("\xc3\xa4.md", "umlaut")});
    // Only a leading component equal to the slug is taken off. In other/demo/a.md the slug comes
    // second, so the whole path stays.
    const fs::path dest = skills_of(dir.path()) / "demo";
    EXPECT_EQ(read_file(dest / "other" / "demo" / "a.md"), "a");
    EXPECT_FALSE(fs::is_symlink(dest / "ln"));
    // A zip stores a link's target as the entry's data, so the plain file holds the 11 bytes of
    // that path and nothing is read from the target.
    EXPECT_EQ(read_file(dest / "ln"), "/etc/passwd");
    EXPECT_EQ(read_file(dest / "\xc3\xa4.md"), "umlaut");

    install(dir.path(), "empty", {});
    EXPECT_TRUE(fs::is_directory(skills_of(dir.path()) / "empty"));
    EXPECT_TRUE(fs::is_empty(skills_of(dir.path()) / "empty"));
}

TEST(InstallSkill, UnsafeSlugsAreRefusedBeforeTheArchiveIsRead) {
    TempDir dir;
    // The slug with a zero byte needs its length given, since a string built from the bare literal
    // would end at "a". The expected texts show the slug in its quoted form, with the backslash
    // doubled.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"(unsafe skill slug: "")"},
        {".", R"(unsafe skill slug: ".")"},
        {"..", R"(unsafe skill slug: "..")"},
        {"a/b", R"(unsafe skill slug: "a/b")"},
        {"a\\b", R"(unsafe skill slug: "a\\b")"},
        {std::string("a\0b", 3), R"(unsafe skill slug: "a\0b")"},
    };
    for (const auto& [slug, text] : cases) {
        // Not even base64: the slug is judged first.
        EXPECT_EQ(failure(dir.path(), slug, "%%%"), text);
    }
    // Not even the outer folder may exist, which shows that the slug check comes ahead of any
    // folder being made.
    EXPECT_FALSE(fs::exists(dir.path() / ".claude"));
}

TEST(InstallSkill, EntryNamesThatLeaveOrClimbAreRefusedAndLeaveNoSkillFolder) {
    // Two different refusals: a/../../x goes down one level and up two, so it leaves the folder,
    // while a/../b ends inside it and is refused for its ".." component, with the name quoted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/abs", "unsafe zip entry name"},
        {"a/../../x", "unsafe zip entry name"},
        {"../x", "unsafe zip entry name"},
        {"a/../b", R"(unsafe path component in "a/../b")"},
    };
    for (const auto& [name, text] : cases) {
        TempDir dir;
        // A good entry goes first, so a file unpacked before the bad name is reached would show up
        // as a leftover.
        const std::string base64 = zf::zip_base64({zf::file("first.md", "written first"), zf::file(name, "x")});
        EXPECT_EQ(failure(dir.path(), "demo", base64), text) << name;
        // is_empty throws on a missing path, so this also requires that the skills folder itself
        // was made.
        EXPECT_TRUE(fs::is_empty(skills_of(dir.path()))) << name;
    }
}

TEST(InstallSkill, QuotedFormEscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(utf8::debug_quoted("plain"), "\"plain\"");
    EXPECT_EQ(utf8::debug_quoted("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(utf8::debug_quoted("t\tn\nr\r"), R"("t\tn\nr\r")");
    // Built with an explicit length, as the string starts with a zero byte.
    EXPECT_EQ(utf8::debug_quoted(std::string("\0\x1b\x7f", 3)), R"("\0\u{1b}\u{7f}")");
    // The bytes c2 85 encode U+0085, a control character, and are escaped; c3 a4 is a printable
    // letter and keeps its bytes.
    EXPECT_EQ(utf8::debug_quoted("\xc2\x85 \xc3\xa4"), "\"\\u{85} \xc3\xa4\"");
    // A byte that can't occur in UTF-8 comes out as the replacement character U+FFFD, whose bytes
    // are ef bf bd.
    EXPECT_EQ(utf8::debug_quoted("bad\xff"), "\"bad\xef\xbf\xbd\"");
}

TEST(InstallSkill, Base64IsTrimmedThenDecodedStrictly) {
    TempDir dir;
    const std::string base64 = zf::zip_base64({zf::file("SKILL.md", "ok")});
    install(dir.path(), "around", {});  // a first install, so the folders exist
    auto around = skills::install_skill(dir.path().string(), "demo", "\r\n  " + base64 + "\n\n");
    ASSERT_TRUE(around.ok()) << around.error();
    EXPECT_EQ(read_file(skills_of(dir.path()) / "demo" / "SKILL.md"), "ok");

    // The newline goes in after 8 characters, so the error names offset 8 and symbol 10, the
    // newline's byte value. Only whitespace around the text is forgiven.
    const std::string inside = base64.substr(0, 8) + "\n" + base64.substr(8);
    EXPECT_EQ(failure(dir.path(), "inside", inside), "bad base64: Invalid symbol 10, offset 8.");
    EXPECT_EQ(failure(dir.path(), "pad", "QQ"), "bad base64: Invalid padding");
    // Finding the prefix at position 0 is a starts-with check; the detail after it is left open.
    EXPECT_EQ(failure(dir.path(), "notzip", zf::base64("not a zip archive")).rfind("bad zip: ", 0), 0u);
    EXPECT_EQ(names_in(skills_of(dir.path())), (std::vector<std::string>{"around", "demo"}));
}

TEST(InstallSkill, TenThousandEntriesInstallAndOneMoreIsRefusedBeforeAnythingIsWritten) {
    std::vector<zf::Entry> entries;
    // The files are empty, so only the number of entries can reach a limit here.
    for (int i = 0; i < 10'000; ++i) entries.push_back(zf::file("f" + std::to_string(i), ""));
    TempDir ok;
    install(ok.path(), "many", entries);
    EXPECT_EQ(std::distance(fs::directory_iterator(skills_of(ok.path()) / "many"), fs::directory_iterator()), 10'000);

    entries.push_back(zf::file("one-more", ""));
    TempDir refused;
    EXPECT_EQ(failure(refused.path(), "many", zf::zip_base64(entries)), "zip has too many entries (> 10000)");
    // Unlike the size limit, which leaves an empty skills folder behind, the entry count is
    // refused before any folder is made.
    EXPECT_FALSE(fs::exists(refused.path() / ".claude"));
}

TEST(InstallSkill, ExactlyTheSizeLimitInstallsAndOneByteMoreLeavesNoSkillFolder) {
    TempDir ok;
    // Each half is 26,214,400 bytes, far below the limit alone, so the test shows that the limit
    // applies to the sum over entries.
    install(ok.path(), "big", {zf::zeros("half", LIMIT / 2), zf::zeros("rest", LIMIT - LIMIT / 2)});
    EXPECT_EQ(fs::file_size(skills_of(ok.path()) / "big" / "half") + fs::file_size(skills_of(ok.path()) / "big" / "rest"),
              LIMIT);

    TempDir over;
    EXPECT_EQ(failure(over.path(), "big",
                      zf::zip_base64({zf::zeros("half", LIMIT / 2), zf::zeros("rest", LIMIT - LIMIT / 2 + 1)})),
              "skill exceeds 52428800 bytes decompressed");
    EXPECT_TRUE(fs::is_empty(skills_of(over.path())));
}

// A reinstall: files the archive does not name stay; a failure (here the size limit, on the last
// entry) leaves the earlier install exactly as it was.
TEST(InstallSkill, FailedReinstallLeavesTheEarlierInstallByteIdentical) {
    TempDir dir;
    install(dir.path(), "demo", {zf::file("SKILL.md", "old"), zf::file("sub/keep.md", "kept")});
    const fs::path dest = skills_of(dir.path()) / "demo";
    write_file(dest / "user-notes.md", "mine");
    const auto before = tree(dest);

    // The oversized entry comes last, so the new SKILL.md and sub/added.md precede the failure;
    // neither may reach the installed folder.
    EXPECT_EQ(failure(dir.path(), "demo",
                      zf::zip_base64({zf::file("SKILL.md", "new"), zf::file("sub/added.md", "added"),
                                      zf::zeros("huge", LIMIT + 1)})),
              "skill exceeds 52428800 bytes decompressed");
    EXPECT_EQ(tree(dest), before);
    EXPECT_EQ(names_in(skills_of(dir.path())), std::vector<std::string>{"demo"});

    install(dir.path(), "demo", {zf::file("SKILL.md", "new")});
    EXPECT_EQ(read_file(dest / "SKILL.md"), "new");
    EXPECT_EQ(read_file(dest / "sub" / "keep.md"), "kept");
    EXPECT_EQ(read_file(dest / "user-notes.md"), "mine");
}

TEST(InstallSkill, ALinkWhereAFileGoesIsReplacedNotWrittenThrough) {
    TempDir dir;
    TempDir outside;
    write_file(outside.path() / "x", "outside bytes");
    install(dir.path(), "demo", {zf::file("SKILL.md", "v1")});
    const fs::path dest = skills_of(dir.path()) / "demo";
    fs::create_symlink(outside.path() / "x", dest / "x");

    // Writing through the link would also make x read back correctly, so the test checks as well
    // that x is no longer a link and that the outside file kept its bytes.
    install(dir.path(), "demo", {zf::file("x", "skill bytes")});
    EXPECT_FALSE(fs::is_symlink(dest / "x"));
    EXPECT_EQ(read_file(dest / "x"), "skill bytes");
    EXPECT_EQ(read_file(outside.path() / "x"), "outside bytes");
}

TEST(InstallSkill, ALinkWhereAFolderIsNeededIsRefusedAndNothingMoves) {
    TempDir dir;
    TempDir outside;
    install(dir.path(), "demo", {zf::file("SKILL.md", "v1")});
    const fs::path dest = skills_of(dir.path()) / "demo";
    fs::create_symlink(outside.path(), dest / "sub");
    const auto before = tree(dest);

    // SKILL.md could be replaced without trouble, yet it must stay at v1: the blocked folder has
    // to be found before the first file moves. The message quotes the name as the archive has it,
    // slug folder included.
    EXPECT_EQ(failure(dir.path(), "demo",
                      zf::zip_base64({zf::file("SKILL.md", "v2"), zf::file("demo/sub/deeper/y", "y")})),
              R"(unsafe path component in "demo/sub/deeper/y")");
    EXPECT_EQ(tree(dest), before);
    EXPECT_TRUE(fs::is_empty(outside.path()));

    // The skill's folder itself a link: refused the same way, naming the slug.
    fs::create_symlink(outside.path(), skills_of(dir.path()) / "linked");
    EXPECT_EQ(failure(dir.path(), "linked", zf::zip_base64({zf::file("SKILL.md", "v1")})),
              R"(unsafe path component in "linked")");
    EXPECT_TRUE(fs::is_empty(outside.path()));
    // The planted link itself is still there after the refusal.
    EXPECT_EQ(names_in(skills_of(dir.path())), (std::vector<std::string>{"demo", "linked"}));
}

TEST(InstallSkill, LinksAboveTheSkillFolderAreFollowed) {
    TempDir dir;
    TempDir elsewhere;
    fs::create_symlink(elsewhere.path(), dir.path() / ".claude");
    const std::string answer = install(dir.path(), "demo", {zf::file("SKILL.md", "via link")});
    // The answer keeps the path as it was asked for, through .claude, not the folder the link
    // leads to.
    EXPECT_EQ(answer, (skills_of(dir.path()) / "demo").string());
    EXPECT_EQ(read_file(elsewhere.path() / "skills" / "demo" / "SKILL.md"), "via link");
}

TEST(InstallSkill, EntriesThatCollideFailInTheStagingFolder) {
    TempDir dir;
    // Entry order decides the error: a file "a" blocks making the folder for a/b, while below, a
    // folder "a" blocks creating the file.
    EXPECT_EQ(failure(dir.path(), "demo", zf::zip_base64({zf::file("a", "file"), zf::file("a/b", "under a file")})),
              "mkdir failed: File exists");
    EXPECT_EQ(failure(dir.path(), "demo", zf::zip_base64({zf::folder("a/"), zf::file("a", "over a folder")})),
              "create failed: Is a directory");
    EXPECT_TRUE(fs::is_empty(skills_of(dir.path())));

    // A later entry of the same name wins, as a file overwritten in archive order.
    install(dir.path(), "demo", {zf::file("a", "first"), zf::file("demo/a", "second")});
    // Once the slug folder is taken off, "a" and "demo/a" are the same path, so the second entry's
    // bytes remain.
    EXPECT_EQ(read_file(skills_of(dir.path()) / "demo" / "a"), "second");
}

}  // namespace
