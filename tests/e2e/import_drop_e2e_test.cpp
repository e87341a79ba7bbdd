// Files and folders dropped on a window of the built program, imported as the web UI does it over
// the bridge: `begin_workspace_import`, raw-body `append_workspace_import_bytes` requests with
// percent-encoded headers (folder entries first, then the files in 4 MiB chunks), and
// `finish_workspace_import` or `abandon_workspace_import`. A new item never overwrites anything,
// the item's later chunks stay in the folder it was created in even when the destination's link
// is pointed elsewhere, links put inside the item lead nowhere, and a destination outside the
// workspace creates nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "support/app_process.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace {
namespace import_drop_e2e_test {

namespace fs = std::filesystem;
using nlohmann::json;
using bridge::Client;
using testing_support::AppProcess;
using testing_support::CliResult;
using testing_support::read_file;
using testing_support::TempHome;
using testing_support::write_file;

constexpr const char* ACCOUNT = "import-u1";
constexpr std::size_t CHUNK = 4 * 1024 * 1024;

std::string without_line_end(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A window of the app on `folder`, as `create_window` answers it.
std::string window_on(const AppProcess& app, const fs::path& folder) {
    const CliResult made = app.run_cli({"call", "create_window", json{{"folder", folder.string()}}.dump()});
    EXPECT_EQ(made.code, 0) << made.out << made.err;
    return without_line_end(made.out);
}

// One call; answers the value's text as the core wrote it, or "error: <text>".
std::string answer_text(tolvane::Result<Client::Answer> answer) {
    if (!answer) return "bridge: " + answer.error();
    if (!answer->ok) return "error: " + (answer->value.is_string() ? answer->value.get<std::string>() : answer->frame);
    return answer->value_text();
}

std::string append(Client& client, const std::string& token, const std::string& relative_path,
                   const std::string& body, bool folder_entry = false) {
    std::map<std::string, std::string> headers{{"import-token", token}, {"relative-path", relative_path}};
    if (folder_entry) headers["entry-kind"] = "dir";
    return answer_text(client.call_raw("append_workspace_import_bytes", headers, body));
}

// The token of a begin answer, after checking the answer's whole text.
std::string begun_token(Client& client, const json& args, const fs::path& expected_path) {
    auto begun = client.call("begin_workspace_import", args);
    if (!begun || !begun->ok) {
        ADD_FAILURE() << "begin_workspace_import: " << answer_text(std::move(begun));
        return "";
    }
    const std::string token = begun->value.value("token", "");
    // A version 4 UUID in 32 lower-case hex digits.
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << token;
    EXPECT_EQ(begun->value_text(), (nlohmann::ordered_json{{"token", token}, {"path", expected_path.string()}}.dump()));
    return token;
}

TEST(ImportDropE2e, ADroppedFolderBesideOneOfItsNameArrivesWholeAsItsCopy) {
    TempHome home;
    testing_support::record_current_account(home, ACCOUNT);
    const fs::path folder = home.root() / "projects" / "Album";
    write_file(folder / "Photos" / "old.jpg", "old\n");
    AppProcess app(home);
    const std::string label = window_on(app, folder);
    ASSERT_FALSE(label.empty());
    auto client = app.client(label);
    const auto photos_before = testing_support::tree_snapshot(folder / "Photos");

    const fs::path item = folder / "Photos copy";
    const std::string token =
        begun_token(client, json{{"destDir", folder.string()}, {"name", "Photos"}, {"isFolder", true}}, item);
    ASSERT_FALSE(token.empty());
    EXPECT_TRUE(fs::is_directory(item));

    // Sub-folders first, then every file; the first path component is the dropped item's own name.
    const std::string big = std::string(CHUNK, 'a') + "b";
    EXPECT_EQ(append(client, token, "Photos/trip", "", true), "0");
    EXPECT_EQ(append(client, token, "Photos/trip/a.jpg", big.substr(0, CHUNK)), "4194304");
    EXPECT_EQ(append(client, token, "Photos/trip/a.jpg", big.substr(CHUNK)), "4194305");
    EXPECT_EQ(append(client, token, "Photos/%C3%A9t%C3%A9.txt", ""), "0");
    EXPECT_EQ(append(client, token, "Photos/", "x"), "error: Invalid file name");
    EXPECT_EQ(append(client, token, "Photos/../x", "x"), "error: Invalid file name");

    EXPECT_EQ(answer_text(client.call("finish_workspace_import", json{{"token", token}})),
              (nlohmann::ordered_json{{"path", item.string()}, {"files", 2}}.dump()));
    EXPECT_EQ(answer_text(client.call("finish_workspace_import", json{{"token", token}})),
              "error: The import is gone");
    EXPECT_EQ(append(client, token, "Photos/late.txt", "late"), "error: The import is gone");

    EXPECT_EQ(read_file(item / "trip" / "a.jpg"), big);
    EXPECT_TRUE(fs::is_regular_file(item / "\xC3\xA9t\xC3\xA9.txt"));
    EXPECT_EQ(fs::file_size(item / "\xC3\xA9t\xC3\xA9.txt"), 0u);
    EXPECT_FALSE(fs::exists(folder / "x"));
    EXPECT_FALSE(fs::exists(folder / "late.txt"));
    EXPECT_EQ(testing_support::tree_snapshot(folder / "Photos"), photos_before);
}

TEST(ImportDropE2e, AnAbandonedFileImportTakesOnlyItsOwnItem) {
    TempHome home;
    testing_support::record_current_account(home, ACCOUNT);
    const fs::path folder = home.root() / "projects" / "Papers";
    write_file(folder / "docs" / "report.pdf", "first\n");
    write_file(folder / "docs" / "report copy.pdf", "second\n");
    AppProcess app(home);
    const std::string label = window_on(app, folder);
    ASSERT_FALSE(label.empty());
    auto client = app.client(label);

    const fs::path item = folder / "docs" / "report copy 2.pdf";
    const std::string token = begun_token(
        client, json{{"destDir", (folder / "docs").string()}, {"name", "report.pdf"}, {"isFolder", false}}, item);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(append(client, token, "a/b", "x"), "error: The file is not part of this item");
    EXPECT_EQ(append(client, token, "report.pdf", "third\n"), "6");
    EXPECT_EQ(read_file(item), "third\n");

    EXPECT_EQ(answer_text(client.call("abandon_workspace_import", json{{"token", token}})), "null");
    EXPECT_FALSE(fs::exists(item));
    EXPECT_EQ(read_file(folder / "docs" / "report.pdf"), "first\n");
    EXPECT_EQ(read_file(folder / "docs" / "report copy.pdf"), "second\n");
    EXPECT_EQ(answer_text(client.call("abandon_workspace_import", json{{"token", token}})),
              "error: The import is gone");
    EXPECT_EQ(append(client, "", "report.pdf", "x"), "error: The import is gone");
    EXPECT_EQ(answer_text(client.call_raw("append_workspace_import_bytes", {{"relative-path", "report.pdf"}}, "x")),
              "error: Missing header: import-token");
}

// The destination is a link inside the workspace: the item is made where the link pointed at the
// start, and stays the stream's home after the link is pointed outside. A destination whose link
// leads outside is refused before anything is made.
TEST(ImportDropE2e, ChunksStayInTheItemWhenTheDestinationsLinkIsPointedOutside) {
    TempHome home;
    testing_support::record_current_account(home, ACCOUNT);
    const fs::path folder = home.root() / "projects" / "Inbox";
    const fs::path outside = home.root() / "outside";
    fs::create_directories(folder / "real-inbox");
    fs::create_directories(outside);
    fs::create_directory_symlink(folder / "real-inbox", folder / "inbox");
    fs::create_directory_symlink(outside, folder / "away");
    AppProcess app(home);
    const std::string label = window_on(app, folder);
    ASSERT_FALSE(label.empty());
    auto client = app.client(label);

    const json away{{"destDir", (folder / "away").string()}, {"name", "Drop"}, {"isFolder", true}};
    EXPECT_EQ(answer_text(client.call("begin_workspace_import", away)),
              "error: The folder is outside the workspace");
    EXPECT_TRUE(fs::is_empty(outside));

    const std::string token = begun_token(
        client, json{{"destDir", (folder / "inbox").string()}, {"name", "Drop"}, {"isFolder", true}},
        folder / "inbox" / "Drop");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(append(client, token, "Drop/first.txt", "one"), "3");

    fs::remove(folder / "inbox");
    fs::create_directory_symlink(outside, folder / "inbox");
    EXPECT_EQ(append(client, token, "Drop/sub", "", true), "0");
    EXPECT_EQ(append(client, token, "Drop/sub/second.txt", "two"), "3");
    EXPECT_EQ(answer_text(client.call("finish_workspace_import", json{{"token", token}})),
              (nlohmann::ordered_json{{"path", (folder / "inbox" / "Drop").string()}, {"files", 2}}.dump()));

    EXPECT_EQ(read_file(folder / "real-inbox" / "Drop" / "first.txt"), "one");
    EXPECT_EQ(read_file(folder / "real-inbox" / "Drop" / "sub" / "second.txt"), "two");
    EXPECT_TRUE(fs::is_empty(outside));
}

// A folder above the destination is swapped for a link to an outside folder that holds a folder of
// the destination's name, after the import began: the later chunk is refused, nothing lands
// outside, and the import still finishes with the item it made.
TEST(ImportDropE2e, AFolderAboveTheDestinationSwappedForALinkTakesNoChunkOut) {
    TempHome home;
    testing_support::record_current_account(home, ACCOUNT);
    const fs::path folder = home.root() / "projects" / "W1";
    const fs::path outside = home.root() / "OUT1";
    fs::create_directories(folder / "a" / "b");
    fs::create_directories(outside / "b");
    AppProcess app(home);
    const std::string label = window_on(app, folder);
    ASSERT_FALSE(label.empty());
    auto client = app.client(label);

    const std::string token = begun_token(
        client, json{{"destDir", (folder / "a" / "b").string()}, {"name", "Photos"}, {"isFolder", true}},
        folder / "a" / "b" / "Photos");
    ASSERT_FALSE(token.empty());
    fs::rename(folder / "a", folder / "a-away");
    fs::create_directory_symlink(outside, folder / "a");

    EXPECT_EQ(append(client, token, "Photos/evil.txt", "evil"),
              "error: Failed to create folder: Too many levels of symbolic links (os error 40)");
    EXPECT_FALSE(fs::exists(outside / "b" / "Photos"));
    EXPECT_TRUE(fs::is_empty(outside / "b"));
    EXPECT_EQ(answer_text(client.call("finish_workspace_import", json{{"token", token}})),
              (nlohmann::ordered_json{{"path", (folder / "a" / "b" / "Photos").string()}, {"files", 0}}.dump()));
    EXPECT_TRUE(fs::is_directory(folder / "a-away" / "b" / "Photos"));
}

// Another writer puts links inside the new item that lead outside the workspace: every chunk and
// folder entry through them is refused with the system's text and nothing appears outside, while
// the item's own files still grow.
TEST(ImportDropE2e, LinksPlacedInsideTheItemLeadNowhere) {
    TempHome home;
    testing_support::record_current_account(home, ACCOUNT);
    const fs::path folder = home.root() / "projects" / "Guarded";
    const fs::path outside = home.root() / "outside";
    fs::create_directories(folder);
    write_file(outside / "target.txt", "outside\n");
    AppProcess app(home);
    const std::string label = window_on(app, folder);
    ASSERT_FALSE(label.empty());
    auto client = app.client(label);
    const fs::path item = folder / "Drop";
    const std::string token =
        begun_token(client, json{{"destDir", folder.string()}, {"name", "Drop"}, {"isFolder", true}}, item);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(append(client, token, "Drop/own.txt", "own"), "3");

    fs::create_directory_symlink(outside, item / "away");
    fs::create_symlink(outside / "target.txt", item / "link.txt");
    const auto outside_before = testing_support::tree_snapshot(outside);
    const std::string loop = "Too many levels of symbolic links (os error 40)";
    EXPECT_EQ(append(client, token, "Drop/link.txt", "more"), "error: Failed to open file: " + loop);
    // A file's missing folders are made before it is opened: the link stops that step.
    EXPECT_EQ(append(client, token, "Drop/away/new.txt", "new"), "error: Failed to create folder: " + loop);
    EXPECT_EQ(append(client, token, "Drop/away/sub", "", true), "error: Failed to create folder: " + loop);
    EXPECT_EQ(append(client, token, "Drop/own.txt", "+"), "4");

    EXPECT_EQ(testing_support::tree_snapshot(outside), outside_before);
    EXPECT_EQ(read_file(item / "own.txt"), "own+");
    EXPECT_EQ(answer_text(client.call("finish_workspace_import", json{{"token", token}})),
              (nlohmann::ordered_json{{"path", item.string()}, {"files", 1}}.dump()));
}

}  // namespace import_drop_e2e_test
}  // namespace
