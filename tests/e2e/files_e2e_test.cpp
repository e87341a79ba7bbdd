// File operations through the built program's bridge, as the UI's `tolvane call` makes them: a
// window opened on a fixture folder trashes files of it into the app's own freedesktop Trash (one
// whose name is the longest the system takes as well), and a file outside every open window is
// refused and stays; two names that differ only by a byte that is not UTF-8 show alike, and no
// command acts on one for the other; a folder where another file system is mounted is not
// trashed, and nothing is made for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace files_e2e_test {

namespace fs = std::filesystem;
using testing_support::AppProcess;
using testing_support::TempHome;
using testing_support::read_file;
using testing_support::write_file;

std::string without_line_end(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

TEST(FilesE2E, DeletePathTrashesFilesOfAnOpenWindowAndRefusesOneOutside) {
    TempHome home;
    testing_support::record_current_account(home, "acct-files");
    const fs::path fixture = home.root() / "fixture";
    write_file(fixture / "b.txt", "to the bin\n");
    const std::string longest = std::string(251, 'n') + ".txt";
    write_file(fixture / longest, "long gone\n");
    write_file(fixture / "src" / "main.rs", "fn main() {}\n");
    const fs::path elsewhere = home.root() / "elsewhere" / "keep.txt";
    write_file(elsewhere, "stays\n");
    AppProcess app(home);

    const auto made = app.run_cli({"call", "create_window", nlohmann::json{{"folder", fixture.string()}}.dump()});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    const std::string label = without_line_end(made.out);
    ASSERT_FALSE(label.empty());

    const auto deleted = app.run_cli(
        {"call", "--window", label, "delete_path", nlohmann::json{{"path", (fixture / "b.txt").string()}}.dump()});
    EXPECT_EQ(deleted.code, 0) << deleted.out << deleted.err;
    EXPECT_EQ(deleted.out, "null\n");
    EXPECT_FALSE(fs::exists(fixture / "b.txt"));
    EXPECT_EQ(read_file(home.data_home() / "Trash" / "files" / "b.txt"), "to the bin\n");
    EXPECT_NE(read_file(home.data_home() / "Trash" / "info" / "b.txt.trashinfo").find("Path=" + (fixture / "b.txt").string()),
              std::string::npos);

    const auto long_deleted = app.run_cli(
        {"call", "--window", label, "delete_path", nlohmann::json{{"path", (fixture / longest).string()}}.dump()});
    EXPECT_EQ(long_deleted.code, 0) << long_deleted.out << long_deleted.err;
    EXPECT_EQ(long_deleted.out, "null\n");
    EXPECT_FALSE(fs::exists(fixture / longest));
    int long_infos = 0;
    for (const auto& entry : fs::directory_iterator(home.data_home() / "Trash" / "info")) {
        if (read_file(entry.path()).find("\nPath=" + (fixture / longest).string() + "\n") == std::string::npos) continue;
        ++long_infos;
        EXPECT_EQ(read_file(home.data_home() / "Trash" / "files" / entry.path().stem()), "long gone\n");
    }
    EXPECT_EQ(long_infos, 1);

    const auto refused = app.run_cli(
        {"call", "--window", label, "delete_path", nlohmann::json{{"path", elsewhere.string()}}.dump()});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "Item is outside any open workspace\n");
    EXPECT_EQ(read_file(elsewhere), "stays\n");
    EXPECT_FALSE(fs::exists(home.data_home() / "Trash" / "files" / "keep.txt"));
}

// The text a file command answers for a path that may stand for an entry whose name is not UTF-8.
std::string stands_for_another(const std::string& name) {
    return "\u201c" + name +
           "\u201d may stand for an item whose name is not valid UTF-8, which shows the same way. Nothing was "
           "changed \u2014 rename that item outside the app, then try again.";
}

// `report\xff.txt` beside `report\xef\xbf\xbd.txt`: both show as "report\u{FFFD}.txt" at one path. The
// tree and the search mark the one whose name is not UTF-8 (and what lies below such a folder) as
// having no path the commands take; the commands refuse that path while it may stand for two
// items, and take it again once it names one.
TEST(FilesE2E, NamesThatShowAlikeAreMarkedAndNeitherIsActedOnForTheOther) {
    TempHome home;
    testing_support::record_current_account(home, "acct-files");
    const fs::path fixture = home.root() / "fixture";
    const std::string shown = "report\xef\xbf\xbd.txt";
    write_file(fixture / "report\xff.txt", "first\n");
    write_file(fixture / shown, "second\n");
    write_file(fixture / "notes\xff" / "inner.txt", "inner\n");
    AppProcess app(home);
    const auto made = app.run_cli({"call", "create_window", nlohmann::json{{"folder", fixture.string()}}.dump()});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    const std::string label = without_line_end(made.out);
    const auto call = [&](const std::string& command, const nlohmann::json& args) {
        return app.run_cli({"call", "--window", label, command, args.dump()});
    };
    const std::string path = (fixture / shown).string();

    const auto tree = call("read_directory_tree", {{"path", fixture.string()}, {"maxDepth", 1}});
    ASSERT_EQ(tree.code, 0) << tree.out << tree.err;
    std::vector<bool> report_marks;
    for (const auto& entry : nlohmann::json::parse(tree.out)) {
        if (entry["name"] == shown) {
            EXPECT_EQ(entry["path"], path);
            report_marks.push_back(entry.value("lossy_path", false));
        } else {
            EXPECT_EQ(entry["name"], "notes\xef\xbf\xbd");
            EXPECT_EQ(entry.value("lossy_path", false), true) << entry;
            ASSERT_EQ(entry["children"].size(), 1u) << entry;
            EXPECT_EQ(entry["children"][0].value("lossy_path", false), true) << entry;
        }
    }
    std::sort(report_marks.begin(), report_marks.end());
    EXPECT_EQ(report_marks, (std::vector<bool>{false, true})) << tree.out;

    const auto found = call("search_files", {{"query", "report"}, {"workingDir", fixture.string()}, {"limit", 10}});
    ASSERT_EQ(found.code, 0) << found.out << found.err;
    std::vector<bool> hit_marks;
    for (const auto& hit : nlohmann::json::parse(found.out)) {
        EXPECT_EQ(hit["path"], path);
        hit_marks.push_back(hit.value("lossy_path", false));
    }
    std::sort(hit_marks.begin(), hit_marks.end());
    EXPECT_EQ(hit_marks, (std::vector<bool>{false, true})) << found.out;

    const struct {
        const char* command;
        nlohmann::json args;
        std::string name;  // the name the refusal shows
    } refused[] = {
        {"read_file_contents", {{"path", path}}, shown},
        {"rename_path", {{"path", path}, {"newName", "renamed.txt"}}, shown},
        {"delete_path", {{"path", path}}, shown},
        {"read_file_contents", {{"path", (fixture / "notes\xef\xbf\xbd" / "inner.txt").string()}}, "notes\xef\xbf\xbd"},
        {"read_directory_tree", {{"path", (fixture / "notes\xef\xbf\xbd").string()}, {"maxDepth", 0}}, "notes\xef\xbf\xbd"},
        {"search_files", {{"query", ""}, {"workingDir", (fixture / "notes\xef\xbf\xbd").string()}, {"limit", 5}},
         "notes\xef\xbf\xbd"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(std::string(r.command) + " " + r.args.dump());
        const auto answer = call(r.command, r.args);
        EXPECT_EQ(answer.code, 1) << answer.out;
        EXPECT_EQ(answer.err, stands_for_another(r.name) + "\n");
    }
    EXPECT_EQ(read_file(fixture / "report\xff.txt"), "first\n");
    EXPECT_EQ(read_file(fixture / shown), "second\n");
    EXPECT_FALSE(fs::exists(fixture / "renamed.txt"));
    EXPECT_FALSE(fs::exists(home.data_home() / "Trash" / "files"));

    // Only the one whose name is not UTF-8 left: the path still does not reach it.
    fs::rename(fixture / shown, fixture / "second.txt");
    const auto alone = call("delete_path", {{"path", path}});
    EXPECT_EQ(alone.code, 1);
    EXPECT_EQ(alone.err, stands_for_another(shown) + "\n");
    EXPECT_EQ(read_file(fixture / "report\xff.txt"), "first\n");
    // Nor is the twin made again: the name shown is taken.
    const auto twin = call("rename_path", {{"path", (fixture / "second.txt").string()}, {"newName", shown}});
    EXPECT_EQ(twin.code, 1) << twin.out;
    EXPECT_EQ(twin.err, "\u201c" + shown + "\u201d already exists in this folder\n");
    EXPECT_FALSE(fs::exists(fixture / shown));

    // Renamed outside the app, the other is one item again, and the path takes it.
    fs::rename(fixture / "report\xff.txt", fixture / "first.txt");
    fs::rename(fixture / "second.txt", fixture / shown);
    const auto read = call("read_file_contents", {{"path", path}});
    EXPECT_EQ(read.code, 0) << read.err;
    EXPECT_EQ(read.out, "second\n\n");  // the command line prints a text answer as it is
}

// A folder inside the workspace where a tmpfs is mounted, one where a folder of the same file
// system is bind-mounted, and one holding a mount further down: none is trashed, so deleting fails
// and says so, each mount stays with what it holds, and no Trash folder is made, in the workspace
// or in the home.
TEST(FilesE2E, DeletingAMountPointFailsAndMakesNothing) {
    TempHome home;
    testing_support::record_current_account(home, "acct-files");
    const fs::path fixture = home.root() / "fixture";
    write_file(fixture / "keep.txt", "kept\n");
    write_file(home.root() / "elsewhere" / "bound.txt", "bound\n");
    fs::create_directories(fixture / "tmp-mount");
    fs::create_directories(fixture / "bind-mount");
    fs::create_directories(fixture / "holder" / "inner");
    struct Mounted {
        fs::path at;
        ~Mounted() { std::system(("umount '" + at.string() + "' 2>/dev/null").c_str()); }
    };
    ASSERT_EQ(std::system(("mount -t tmpfs -o size=1m tolvane-test '" + (fixture / "tmp-mount").string() + "'").c_str()), 0);
    const Mounted tmp{fixture / "tmp-mount"};
    ASSERT_EQ(std::system(("mount --bind '" + (home.root() / "elsewhere").string() + "' '" +
                           (fixture / "bind-mount").string() + "'").c_str()),
              0);
    const Mounted bound{fixture / "bind-mount"};
    ASSERT_EQ(std::system(("mount -t tmpfs -o size=1m tolvane-test '" + (fixture / "holder" / "inner").string() + "'").c_str()), 0);
    const Mounted inner{fixture / "holder" / "inner"};
    write_file(fixture / "tmp-mount" / "inside.txt", "inside\n");
    write_file(fixture / "holder" / "inner" / "kept.txt", "kept inside\n");
    AppProcess app(home);
    const auto made = app.run_cli({"call", "create_window", nlohmann::json{{"folder", fixture.string()}}.dump()});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    const std::string label = without_line_end(made.out);

    for (const char* name : {"tmp-mount", "bind-mount"}) {
        SCOPED_TRACE(name);
        const auto deleted = app.run_cli(
            {"call", "--window", label, "delete_path", nlohmann::json{{"path", (fixture / name).string()}}.dump()});
        EXPECT_EQ(deleted.code, 1) << deleted.out;
        EXPECT_EQ(deleted.err, std::string("Failed to delete: Unable to trash file ") + name +
                                   ": another file system is mounted there; unmount it first\n");
    }
    // A folder with a mount inside it would take that file system into the Trash with it.
    const auto holder = app.run_cli(
        {"call", "--window", label, "delete_path", nlohmann::json{{"path", (fixture / "holder").string()}}.dump()});
    EXPECT_EQ(holder.code, 1) << holder.out;
    EXPECT_EQ(holder.err, "Failed to delete: Unable to trash file holder: another file system is mounted inside it, "
                          "at inner; unmount it first\n");
    EXPECT_EQ(read_file(fixture / "holder" / "inner" / "kept.txt"), "kept inside\n");
    EXPECT_EQ(read_file(fixture / "tmp-mount" / "inside.txt"), "inside\n");
    EXPECT_EQ(read_file(fixture / "bind-mount" / "bound.txt"), "bound\n");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fixture)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"bind-mount", "holder", "keep.txt", "tmp-mount"}));
    EXPECT_FALSE(fs::exists(fixture / "tmp-mount" / (".Trash-" + std::to_string(::getuid()))));
    EXPECT_FALSE(fs::exists(home.data_home() / "Trash"));
}

}  // namespace files_e2e_test
}  // namespace
