// Templates against a loopback GitHub, through the dispatcher on real folders: adding only where
// nothing stands (taken paths skipped without a download, scaffold text returned and never written,
// names that need percent-encoding), replacing through a staged copy and the real freedesktop Trash
// under the test's own XDG_DATA_HOME, the failures of the swap (a Trash that cannot be made, a
// put-back that fails too), the refusals made before any request, the starter archive and the
// spaces README.
//
// GIO reads XDG_DATA_HOME once per process, so each test that reaches the Trash is a test of its
// own (ctest runs every test in its own process).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "fakes/fake_github.h"
#include "fakes/test_archives.h"
#include "html_preview/html_preview.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "templates/commands.h"
#include "templates/staging.h"
#include "templates/templates.h"

namespace {
namespace templates_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_file;
using testing_support::write_file;

// The folder's hidden siblings that a staging or a swap would leave, by the destination's name.
std::vector<std::string> leftovers(const fs::path& parent, const std::string& name) {
    // A match needs the dot on both sides of the name. For "site", ".site.x.old" is found, while
    // "site" itself and ".site2.x" are not, so a test can ask about one destination while others
    // stand in the same parent.
    std::vector<std::string> found;
    for (const auto& item : fs::directory_iterator(parent)) {
        const std::string file = item.path().filename().string();
        if (file.rfind("." + name + ".", 0) == 0) found.push_back(file);
    }
    return found;
}

// Compares by suffix, so a caller needs neither the server's port nor the start of the path. The
// size test comes first because the subtraction is unsigned: with a target shorter than `end` it
// would wrap to a huge offset and `compare` would throw.
bool any_target_ends_with(const std::vector<std::string>& targets, const std::string& end) {
    for (const auto& t : targets)
        if (t.size() >= end.size() && t.compare(t.size() - end.size(), end.size(), end) == 0) return true;
    return false;
}

// Each test gets its own temporary folder with one open workspace in it, a GitHub fake filled with
// small templates, and the commands registered against a fresh state. A test that needs the
// network calls start() itself; one that must work without requests can leave it out.
class Templates : public ::testing::Test {
protected:
    void SetUp() override {
        // The managed registry is reached through free functions and not through the fixture, so
        // it is emptied before this test's state goes in. TearDown empties it again, which keeps
        // one test's state from reaching the next.
        tolvane::managed::clear();
        tolvane::managed::manage(app);
        templates::register_commands(commands);
        // Made canonical because several tests build the expected error text from `workspace`. If
        // the temporary folder lay behind a link, the commands' resolved paths would differ from
        // that text.
        workspace = fs::canonical(dir.path()) / "w";
        fs::create_directories(workspace);
        tolvane::WindowState window;
        window.workspace_folder = workspace;
        // Without a window that has this folder open, the workspace check would refuse the
        // installs below with "Folder is outside any open workspace". The lock is a temporary and
        // is let go at the end of the statement, before a command needs it.
        app->windows.lock()->insert_or_assign("main", std::move(window));

        github.repository("o/r", "main");
        // Stands beside `_install` and not in it, so it must be neither placed nor reported.
        github.file("tpl/README.md", "the template's own readme");
        github.file("tpl/_install/notes/a.md", "A");
        github.file("tpl/_install/a b#1.md", "hash and space");
        github.file("tpl/_install/keep.md", "template keep");
        // A folder entry, as a git tree listing has them next to the files. It must not turn up as
        // an installed or skipped path.
        github.listed("tpl/_install/notes", "tree");
        github.file("tpl/_scaffold/setup.md", "scaffold text");
        github.file("other/_install/x.md", "another template");
        github.file("bad/_install/ok.md", "fine");
        // The unsafe path comes after a harmless one in the same template, so the refusal has to
        // cover the whole install and not just leave out the one entry.
        github.file("bad/_install/../evil.md", "escape");
        github.file("notes-only/_scaffold/n.md", "only notes");
        // A file whose whole path is "plain/_install", with no slash after it. A prefix test
        // without that slash would take it for template content; the expected answer is that the
        // template has nothing to install.
        github.file("plain/_install", "a file named like the folder");
    }
    void TearDown() override { tolvane::managed::clear(); }

    // The base address is read after the server has started, and the two variables then point the
    // API and raw downloads at it. They are held by pointer because they cannot be built with the
    // fixture, and they last as long as the test.
    void start() {
        github.start();
        api = std::make_unique<testing_support::ScopedEnv>("TOLVANE_GITHUB_API_BASE", github.base());
        raw = std::make_unique<testing_support::ScopedEnv>("TOLVANE_GITHUB_RAW_BASE", github.base());
    }

    // Goes through the dispatcher with JSON arguments, so argument parsing and the shape of the
    // answer are tested too. The branch is fixed to "main"; a test of another branch has to make
    // the call itself.
    testing_support::CommandAnswer install(const std::string& slug, const fs::path& destination, bool replaces,
                                           const fs::path& within) {
        return testing_support::call_command(commands, "install_template",
                                             {{"repo", "o/r"},
                                              {"slug", slug},
                                              {"branch", "main"},
                                              {"destination", destination.string()},
                                              {"within", within.string()},
                                              {"replaces", replaces}});
    }
    testing_support::CommandAnswer install(const std::string& slug, const fs::path& destination, bool replaces) {
        return install(slug, destination, replaces, workspace);
    }

    testing_support::TempDir dir;
    std::shared_ptr<tolvane::AppState> app = std::make_shared<tolvane::AppState>();
    tolvane::Commands commands;
    fs::path workspace;
    testing_support::FakeGitHub github;
    // Declared after `github`, so both variables are put back before the server is destroyed,
    // members being destroyed in reverse order.
    std::unique_ptr<testing_support::ScopedEnv> api;
    std::unique_ptr<testing_support::ScopedEnv> raw;
};

// A folder above the destination is swapped for a link to an outside folder that holds a folder of
// the destination's name, after the destination was checked: the files go into the folder that was
// checked, and nothing outside is written.
TEST_F(Templates, AFolderSwappedForALinkAfterTheCheckTakesNoFileOut) {
    start();
    // `dest` already exists on the outside. Code that followed the path again would therefore find
    // a folder ready to write into and succeed, which makes an escape visible as a file there
    // instead of an unrelated error.
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside / "dest");
    fs::create_directories(workspace / "a");
    // The hook runs between the check of the destination and the placing of files, which makes the
    // race happen at the same point in every run. The real folder lives on as `a-moved`, while the
    // path the command was given now leads outside.
    testing_support::HookOverride swap(templates::detail::before_placing, [&](const fs::path&) {
        fs::rename(workspace / "a", workspace / "a-moved");
        fs::create_directory_symlink(outside, workspace / "a");
    });
    const auto answer = install("other", workspace / "a" / "dest", false);
    // Looked at before the answer is asserted, so files written outside are reported even when the
    // install itself failed.
    EXPECT_TRUE(fs::is_empty(outside / "dest"));
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["installed"], json::array({"x.md"}));
    // Read through the new name, since `a` is now the link. Finding the file here shows that
    // placing kept to the folder it had opened and did not look the path up again.
    EXPECT_EQ(read_file(workspace / "a-moved" / "dest" / "x.md"), "another template");
}

TEST_F(Templates, AddingPlacesOnlyWhereNothingStandsAndReturnsTheScaffold) {
    start();
    const fs::path site = workspace / "site";
    write_file(site / "keep.md", "mine");

    const auto answer = install("tpl", site, false);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    // Paths are given relative to `_install` or `_scaffold`, with those prefixes cut off, and in
    // the order of the listing. Comparing json objects ignores the order of keys, so that order
    // has a test of its own.
    EXPECT_EQ(answer.value, json({{"installed", {"notes/a.md", "a b#1.md"}},
                                  {"skipped", {"keep.md"}},
                                  {"scaffold", {{{"path", "setup.md"}, {"contents", "scaffold text"}}}},
                                  {"replaced", false}}));
    EXPECT_EQ(read_file(site / "notes" / "a.md"), "A");
    EXPECT_EQ(read_file(site / "a b#1.md"), "hash and space");
    EXPECT_EQ(read_file(site / "keep.md"), "mine");
    EXPECT_FALSE(fs::exists(site / "setup.md"));
    EXPECT_FALSE(fs::exists(site / "README.md"));

    // A copy taken before the rerun. Its size is the base from which the rerun's requests are
    // counted.
    const auto targets = github.targets();
    // Each segment percent-encoded: unencoded, "#1.md" would never reach the server.
    EXPECT_TRUE(any_target_ends_with(targets, "/o/r/main/tpl/_install/a%20b%231.md")) << json(targets).dump();
    EXPECT_FALSE(any_target_ends_with(targets, "keep.md")) << "a taken path is never downloaded";

    // A rerun finds every path taken and downloads nothing but the listing and the scaffold.
    const auto again = install("tpl", site, false);
    ASSERT_TRUE(again.ok) << again.value.dump();
    EXPECT_EQ(again.value["installed"], json::array());
    // Files from the first run count as taken just like the user's own `keep.md`; what matters is
    // that something stands at the path, not who put it there or whether the contents match.
    EXPECT_EQ(again.value["skipped"], json({"notes/a.md", "a b#1.md", "keep.md"}));
    EXPECT_EQ(github.targets().size(), targets.size() + 2);
}

TEST_F(Templates, AddingSkipsWhatAFileOrALinkOutsideStandsInTheWayOf) {
    start();
    const fs::path site = workspace / "site";
    write_file(site / "notes", "a plain file where the template has a folder");
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    fs::create_directories(site / "sub");
    fs::create_symlink(outside, site / "sub" / "out");

    // The resolved root is passed beside the plain path, so that a parent reached through a link
    // can be compared with where the folder really is.
    auto root = fs::canonical(site);
    auto under_file = templates::classify_install_path(site, root, "notes/a.md");
    auto through_link = templates::classify_install_path(site, root, "sub/out/x.md");
    auto missing = templates::classify_install_path(site, root, "new/deeper/x.md");
    ASSERT_TRUE(under_file && through_link && missing);
    // True means taken. Nothing can exist below the plain file `notes`, and `sub/out/x.md` does
    // not exist either, yet both are taken because a file placed there would fail or land outside.
    // Missing parents alone, as in `new/deeper`, leave a path free.
    EXPECT_TRUE(*under_file);
    EXPECT_TRUE(*through_link);
    EXPECT_FALSE(*missing);
    EXPECT_TRUE(fs::is_empty(outside));

    const auto answer = install("tpl", site, false);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    // A blocked path does not fail the install. It is listed as skipped, and the answer is still a
    // success.
    EXPECT_EQ(answer.value["skipped"], json({"notes/a.md"}));
    EXPECT_EQ(read_file(site / "notes"), "a plain file where the template has a folder");
}

TEST_F(Templates, TheResultAlwaysHasItsFourKeysInOrder) {
    // Compared as text because the order of keys is the point. A plain `nlohmann::json` object
    // sorts its keys and would put "replaced" before "scaffold". Empty lists are written as [] and
    // not left out, so a reader may rely on each key being there.
    EXPECT_EQ(templates::to_json(templates::InstallResult{}).dump(),
              R"({"installed":[],"skipped":[],"scaffold":[],"replaced":false})");
    EXPECT_EQ(templates::to_json(templates::StarterInstall{}).dump(), R"({"installed":[],"skipped":[]})");
}

TEST(TemplateUrls, EachSegmentIsPercentEncodedAndSlashesStay) {
    struct Case {
        const char* path;
        const char* url;
    };
    // Encoding works on bytes, not characters: the é is two bytes in UTF-8 and becomes %C3%A9. A
    // percent sign already in a name becomes %25, since otherwise the server would decode
    // "100%.md" wrongly.
    const Case cases[] = {
        {"t/_install/plain-name_1.md", "https://raw.test/o/r/main/t/_install/plain-name_1.md"},
        {"t/_install/a b#1.md", "https://raw.test/o/r/main/t/_install/a%20b%231.md"},
        {"t/_install/what?.md", "https://raw.test/o/r/main/t/_install/what%3F.md"},
        {"t/_install/100%.md", "https://raw.test/o/r/main/t/_install/100%25.md"},
        {"t/_install/\xC3\xA9t\xC3\xA9/{x}.md", "https://raw.test/o/r/main/t/_install/%C3%A9t%C3%A9/%7Bx%7D.md"},
    };
    for (const auto& c : cases) EXPECT_EQ(templates::raw_file_url("https://raw.test", "o/r", "main", c.path), c.url);
    // The branch follows the same rule as the path: "release/1 x" keeps its slash and its space
    // becomes %20.
    EXPECT_EQ(templates::raw_file_url("https://raw.test", "o/r", "release/1 x", "f"),
              "https://raw.test/o/r/release/1%20x/f");
}

TEST_F(Templates, RefusalsNameTheirCauseAndSomeComeBeforeAnyRequest) {
    start();
    // The name begins with the workspace's own name, "w". A check that compared the paths as plain
    // text would take "wx" for a folder inside it; the comparison has to go by whole path
    // components.
    const fs::path wx = dir.path() / "wx";
    fs::create_directories(wx);
    struct Case {
        const char* name;
        std::string slug;
        fs::path destination;
        fs::path within;
        bool replaces;
        std::string error;
        std::size_t requests;
    };
    // The last column shows how far each install got. `within` is checked before any request,
    // hence 0; the destination is checked after the listing, hence 1. The row with ".." names a
    // place that would resolve to inside the workspace and is refused all the same. `fs::path`
    // does not fold the dots away when joining, so they reach the command as written.
    const Case cases[] = {
        {"within outside every workspace", "tpl", wx / "site", wx, false, "Folder is outside any open workspace", 0},
        {"within missing", "tpl", workspace / "site", workspace / "gone", false,
         "canonicalize " + (workspace / "gone").string() + ": No such file or directory", 0},
        {"a tree path with ..", "bad", workspace / "bad", workspace, false,
         "rejected unsafe path in template: ../evil.md", 2},
        {"no files", "plain", workspace / "plain", workspace, false,
         "Template 'plain' has no `_install/` or `_scaffold/` files — nothing to install", 1},
        {"unknown branch", "tpl", workspace / "site", workspace, false, "", 1},
        {"destination with ..", "tpl", workspace / "a" / ".." / "site", workspace, false,
         "Destination is outside the session folder", 1},
        {"destination outside within", "tpl", wx / "site", workspace, true, "Destination is outside the session folder",
         1},
        {"scaffold only cannot replace", "notes-only", workspace / "n", workspace, true,
         "Template has no files to install", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server's record grows through the whole loop, so each row counts from where the
        // previous one ended.
        const std::size_t before = github.targets().size();
        testing_support::CommandAnswer answer;
        // This row needs a branch the helper cannot pass, so its own `error` field stays empty and
        // the expected text is given here.
        if (std::string(c.name) == "unknown branch") {
            answer = testing_support::call_command(commands, "install_template",
                                                   {{"repo", "o/r"},
                                                    {"slug", "tpl"},
                                                    {"branch", "dev"},
                                                    {"destination", c.destination.string()},
                                                    {"within", c.within.string()},
                                                    {"replaces", false}});
            EXPECT_EQ(answer.value, "fetch tree: HTTP status 404 Not Found");
        } else {
            answer = install(c.slug, c.destination, c.replaces, c.within);
            EXPECT_EQ(answer.value, c.error);
        }
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(github.targets().size() - before, c.requests);
    }
    // Checked once after all rows: a refusal must leave no file behind, neither at the outside
    // destination nor where "../evil.md" would land.
    EXPECT_FALSE(fs::exists(wx / "site"));
    EXPECT_FALSE(fs::exists(workspace / "evil.md"));
    EXPECT_FALSE(fs::exists(dir.path() / "evil.md"));
    EXPECT_TRUE(leftovers(workspace, "n").empty()) << "the failed staging folder is removed";
}

TEST_F(Templates, ReplacingAMissingDestinationRenamesTheStagedCopyIn) {
    start();
    // The slash at the end is deliberate. `fs::path` gives such a path an empty filename, so the
    // name of the staged copy and the parent to put it in depend on dropping the slash first.
    const auto answer = install("tpl", (workspace / "fresh").string() + "/", true);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    // Replacing was asked for, but nothing stood there, so the answer is false. It tells what
    // happened and not what was requested.
    EXPECT_EQ(answer.value["replaced"], false);
    EXPECT_EQ(answer.value["installed"], json({"notes/a.md", "a b#1.md", "keep.md"}));
    EXPECT_EQ(read_file(workspace / "fresh" / "keep.md"), "template keep");
    EXPECT_TRUE(leftovers(workspace, "fresh").empty());
}

TEST_F(Templates, ReplacingSendsTheOldFolderToTheTrash) {
    // Gives the test its own data folder before anything is trashed. Without it the old folder
    // would go to the Trash of whoever runs the tests.
    testing_support::TempHome home;
    start();
    const fs::path site = workspace / "site";
    write_file(site / "old.txt", "old");

    const auto answer = install("tpl", site, true);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["replaced"], true);
    EXPECT_EQ(read_file(site / "keep.md"), "template keep");
    // The folder is exchanged as a whole and not merged, so a file the template does not have is
    // gone from the destination.
    EXPECT_FALSE(fs::exists(site / "old.txt"));
    const fs::path trash = home.data_home() / "Trash";
    // The Trash holds it as "site", the name the user knows. The original is set aside inside a
    // hidden folder under its own name, so the hidden name does not show up in the Trash.
    EXPECT_EQ(read_file(trash / "files" / "site" / "old.txt"), "old");
    EXPECT_TRUE(fs::exists(trash / "info" / "site.trashinfo"));
    EXPECT_TRUE(leftovers(workspace, "site").empty());
}

TEST_F(Templates, ATrashThatCannotBeMadePutsTheOriginalBack) {
    testing_support::TempHome home;
    // A plain file where a directory is needed makes creating the Trash fail, and does so even for
    // root, which a permission change would not.
    write_file(home.data_home() / "Trash", "a plain file where the Trash would be");
    start();
    const fs::path site = workspace / "site";
    write_file(site / "old.txt", "old");

    const auto answer = install("tpl", site, true);
    ASSERT_FALSE(answer.ok);
    const std::string error = answer.value.get<std::string>();
    // The name of the set-aside folder has a part the test cannot know, so the message is checked
    // in pieces: its start up to ".site." and then ".old/site to the bin: ".
    EXPECT_EQ(error.rfind("move " + (workspace / ".site.").string(), 0), 0u) << error;
    EXPECT_NE(error.find(".old/site to the bin: "), std::string::npos) << error;
    EXPECT_EQ(read_file(site / "old.txt"), "old");
    EXPECT_FALSE(fs::exists(site / "keep.md"));
    EXPECT_TRUE(leftovers(workspace, "site").empty());
}

TEST_F(Templates, AFailedPutBackSaysWhereTheOriginalIs) {
    testing_support::TempHome home;
    write_file(home.data_home() / "Trash", "a plain file where the Trash would be");
    start();
    const fs::path site = workspace / "site";
    write_file(site / "old.txt", "old");
    // Only the move of the set-aside original back to its place fails.
    testing_support::HookOverride<tolvane::Status(const fs::path&, const fs::path&)> failing(
        templates::staging::rename_folder, [&](const fs::path& from, const fs::path& to) -> tolvane::Status {
            // Both conditions are needed, since the staged copy is also renamed to `site`. The
            // source tells them apart: for ".site.x.old/site" the parent's extension is ".old".
            // Other renames are really carried out below, so the original is truly set aside
            // before its return fails.
            if (to == site && from.parent_path().extension() == ".old") return tolvane::fail("Device or resource busy");
            if (std::rename(from.c_str(), to.c_str()) != 0) return tolvane::fail("rename failed");
            return {};
        });

    testing_support::LogCapture log(logging::Level::warn);
    const auto answer = install("tpl", site, true);
    ASSERT_FALSE(answer.ok);
    const std::string error = answer.value.get<std::string>();
    const auto siblings = leftovers(workspace, "site");
    // Exactly one hidden folder is left: the set-aside one with the user's files. The staged copy
    // has been cleaned up although the swap failed twice.
    ASSERT_EQ(siblings.size(), 1u) << json(siblings).dump();
    const fs::path original = workspace / siblings[0] / "site";
    EXPECT_EQ(siblings[0].substr(siblings[0].size() - 4), ".old");
    const std::string tail = "; the original folder is now at " + original.string();
    // Guards the subtraction in the next check, which would wrap around if the message were
    // shorter than the tail.
    ASSERT_GE(error.size(), tail.size());
    EXPECT_EQ(error.substr(error.size() - tail.size()), tail) << error;
    // The message opens with the first failure, the one at the bin, and ends with the place of the
    // original. The reason the put-back failed is looked for in the log instead.
    EXPECT_EQ(error.rfind("move " + original.string() + " to the bin: ", 0), 0u) << error;
    EXPECT_EQ(read_file(original / "old.txt"), "old");
    // Neither the old nor the new folder stands at the destination, which is why the answer has to
    // say where the original went.
    EXPECT_FALSE(fs::exists(site));
    const std::string warning =
        "[templates] move " + original.string() + " to " + site.string() + ": Device or resource busy";
    bool warned = false;
    for (const auto& line : log.lines())
        warned |= line.target == "tolvane_desktop_lib::templates::staging" && line.message == warning;
    EXPECT_TRUE(warned) << json(log.messages()).dump();
    EXPECT_TRUE(log.contains("[templates] " + (workspace / siblings[0]).string() + " not removed: "))
        << "a set-aside folder that still holds the original stays";
}

// The starter archive as GitHub shapes it: one top folder, a pax header record, other starters and
// templates beside the starter, and a name that needs a pax record of its own.
std::string starter_archive() {
    using Entry = testing_support::TarEntry;
    const std::string top = "usetolvane-tolvane-desktop-templates-0123abc/";
    return testing_support::make_tar_gz({
        {"pax_global_header", Entry::Type::file, 0644, "52 comment=0123abcdef\n", ""},
        {top, Entry::Type::folder, 0755, "", ""},
        {top + "README.md", Entry::Type::file, 0644, "repo readme", ""},
        {top + "starters/company-os-core/_install/", Entry::Type::folder, 0755, "", ""},
        {top + "starters/company-os-core/_install/AGENTS.md", Entry::Type::file, 0644, "agents", ""},
        {top + "starters/company-os-core/_install/docs/\xC3\xA9t\xC3\xA9.md", Entry::Type::file, 0644, "summer", ""},
        {top + "starters/company-os-core/_install/link", Entry::Type::symlink, 0777, "", "AGENTS.md"},
        {top + "starters/company-os-core/README.md", Entry::Type::file, 0644, "starter readme", ""},
        {top + "starters/other/_install/x.md", Entry::Type::file, 0644, "other starter", ""},
        {top + "templates/t/_install/y.md", Entry::Type::file, 0644, "a template", ""},
    });
}

TEST_F(Templates, TheStarterPlacesOnlyItsOwnFilesAndARerunSkipsThemAll) {
    github.tarball("usetolvane/tolvane-desktop-templates", "main", starter_archive());
    start();
    // This folder lies outside the open workspace and the install is still expected to succeed,
    // unlike `install_template`, which needs `within` to be in one.
    const fs::path fresh = dir.path() / "fresh";
    fs::create_directories(fresh);

    const auto first = testing_support::call_command(commands, "install_starter_workspace",
                                                     {{"destination", fresh.string()}});
    ASSERT_TRUE(first.ok) << first.value.dump();
    // The archive's top folder and the starter's prefix are cut from the paths. The symlink entry
    // appears in neither list.
    EXPECT_EQ(first.value, json({{"installed", {"AGENTS.md", "docs/\xC3\xA9t\xC3\xA9.md"}}, {"skipped", json::array()}}));
    EXPECT_EQ(read_file(fresh / "AGENTS.md"), "agents");
    EXPECT_EQ(read_file(fresh / "docs" / "\xC3\xA9t\xC3\xA9.md"), "summer");
    std::vector<std::string> placed;
    // Walks what is really on disk instead of trusting the answer, so a stray link, readme or file
    // of another starter would show up. Sorted because directory order is unspecified; "docs" is
    // there as the parent made for the file.
    for (const auto& item : fs::recursive_directory_iterator(fresh))
        placed.push_back(fs::relative(item.path(), fresh).string());
    std::sort(placed.begin(), placed.end());
    EXPECT_EQ(placed, (std::vector<std::string>{"AGENTS.md", "docs", "docs/\xC3\xA9t\xC3\xA9.md"}));

    const auto second = testing_support::call_command(commands, "install_starter_workspace",
                                                      {{"destination", fresh.string()}});
    ASSERT_TRUE(second.ok) << second.value.dump();
    EXPECT_EQ(second.value, json({{"installed", json::array()}, {"skipped", {"AGENTS.md", "docs/\xC3\xA9t\xC3\xA9.md"}}}));
    EXPECT_TRUE(any_target_ends_with(github.targets(), "/codeload/repos/usetolvane/tolvane-desktop-templates/tarball/main"));
}

TEST_F(Templates, StarterRefusalsAndArchiveFaults) {
    start();
    write_file(dir.path() / "file", "x");
    // A file and a missing path get the same message. The folder is checked before the download,
    // so the server must have seen no request after both.
    for (const fs::path& destination : {dir.path() / "file", dir.path() / "missing"}) {
        const auto answer = testing_support::call_command(commands, "install_starter_workspace",
                                                          {{"destination", destination.string()}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, "Destination is not a directory: " + destination.string());
    }
    EXPECT_TRUE(github.targets().empty());

    // No starter in the repository's archive (the fake has none registered: the tarball is a 404).
    const auto absent = testing_support::call_command(commands, "install_starter_workspace",
                                                      {{"destination", dir.path().string()}});
    EXPECT_EQ(absent.value, "fetch starter: HTTP status 404 Not Found");

    // Only the start of the message is checked, as the reason after it depends on how the archive
    // reader words the fault.
    auto garbage = templates::read_starter_entries("not an archive at all");
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().rfind("read starter tarball: ", 0), 0u) << garbage.error();
    auto other = templates::read_starter_entries(
        testing_support::make_tar_gz({{"top/starters/other/_install/x.md", testing_support::TarEntry::Type::file, 0644,
                                       "x", ""}}));
    // A readable archive without the starter's files is not an error at this level: the result is
    // an empty list, and the caller has to tell that apart from a failure.
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->empty());
}

// The server is never started, since the text is built into the program and the command needs no
// network.
TEST_F(Templates, TheSpacesReadmeIsWrittenOnceAndNeverChanged) {
    const auto first = testing_support::call_command(commands, "ensure_spaces_readme",
                                                     {{"destination", workspace.string()}});
    ASSERT_TRUE(first.ok) << first.value.dump();
    EXPECT_EQ(first.value, true);
    const std::string text = read_file(workspace / "spaces" / "README.md");
    // Comparing with the constant alone would pass whatever the constant says. The length and the
    // two ends, 10 and 25 bytes long, pin the text itself, so an accidental edit is noticed.
    EXPECT_EQ(text.size(), 323u);
    EXPECT_EQ(text, templates::SPACES_README);
    EXPECT_EQ(text.substr(0, 10), "# Spaces\n\n");
    EXPECT_EQ(text.substr(text.size() - 25), "## Spaces\n\n- _None yet._\n");

    write_file(workspace / "spaces" / "README.md", "my own");
    const auto second = testing_support::call_command(commands, "ensure_spaces_readme",
                                                      {{"destination", workspace.string()}});
    ASSERT_TRUE(second.ok) << second.value.dump();
    // False means that a file was already there, which is a success and not an error. The user's
    // text has to survive the call.
    EXPECT_EQ(second.value, false);
    EXPECT_EQ(read_file(workspace / "spaces" / "README.md"), "my own");

    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    const auto refused = testing_support::call_command(commands, "ensure_spaces_readme",
                                                       {{"destination", outside.string()}});
    EXPECT_EQ(refused.value, "Folder is outside any open workspace");
    EXPECT_FALSE(fs::exists(outside / "spaces"));

    // `spaces` as a link out of the folder: nothing is written through it.
    const fs::path other = workspace / "other";
    // Lies inside the workspace, so the workspace check lets it through and the link at `spaces`
    // is what has to be caught.
    fs::create_directories(other);
    fs::create_symlink(outside, other / "spaces");
    const auto escaping = testing_support::call_command(commands, "ensure_spaces_readme",
                                                        {{"destination", other.string()}});
    EXPECT_EQ(escaping.value, "spaces/README.md would write outside the destination");
    EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace templates_test
}  // namespace
