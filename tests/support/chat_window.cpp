/*
 * Runs the app's commands one after another and feeds what one prints into the next: the label
 * from `create_window` addresses the two later calls, and the conversation id names a folder in
 * `attachments_folder`. `workspaces_root` is the base the other two path functions build on. A
 * failed command is recorded with gtest and not thrown, so the caller carries on with empty fields
 * unless it checks them.
 */
#include "support/chat_window.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "private_folders/project_hash.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// The printed answer without its line end: `tolvane call` prints a text answer as it is.
std::string chat_window_text(std::string out) {
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace

ChatWindow open_chat_window(const AppProcess& app, const fs::path& folder) {
    ChatWindow made;
    const CliResult created =
        app.run_cli({"call", "create_window", nlohmann::json{{"folder", folder.string()}}.dump()});
    if (created.code != 0) {
        ADD_FAILURE() << "create_window: " << created.out << created.err;
        return made;
    }
    // The line end has to go because the label becomes the `--window` argument of the next two
    // calls.
    made.label = chat_window_text(created.out);
    const CliResult session = app.run_cli({"call", "--window", made.label, "ensure_session_active", "{}"});
    if (session.code != 0) {
        ADD_FAILURE() << "ensure_session_active: " << session.out << session.err;
        return made;
    }
    const CliResult opened = app.run_cli({"call", "--window", made.label, "open_conversation", "{}"});
    if (opened.code != 0) {
        ADD_FAILURE() << "open_conversation: " << opened.out << opened.err;
        return made;
    }
    // Text that is not JSON, a missing `id` and an `id` that is not a string all throw, and all
    // end here as a test failure.
    try {
        made.conversation = nlohmann::json::parse(opened.out).at("id").get<std::string>();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "open_conversation answered no id: " << opened.out << " (" << e.what() << ")";
    }
    return made;
}

fs::path workspaces_root(const TempHome& home, const std::string& account) {
    return home.app_data() / "accounts" / account / "data" / "workspaces";
}

fs::path only_private_repository(const TempHome& home, const std::string& account) {
    std::vector<fs::path> found;
    std::error_code ec;
    // With `ec` given, a missing workspaces folder yields no entries instead of an exception, and
    // the count below then fails.
    for (const auto& entry : fs::directory_iterator(workspaces_root(home, account), ec))
        if (fs::exists(entry.path() / "git" / "HEAD")) found.push_back(entry.path() / "git");
    EXPECT_EQ(found.size(), 1u) << workspaces_root(home, account);
    return found.size() == 1 ? found.front() : fs::path();
}

fs::path attachments_folder(const TempHome& home, const std::string& account, const fs::path& folder,
                            const std::string& conversation) {
    // `fs::canonical` throws when `folder` does not exist, so this is called while the folder is
    // there.
    const std::string key = private_folders::project_hash_str(fs::canonical(folder).string());
    return workspaces_root(home, account) / key / "conversations" / conversation / "attachments";
}

}  // namespace testing_support
