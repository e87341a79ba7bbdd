// A window of the built app on a folder, with a session and one conversation tab, as the UI has
// it before the user attaches or sends anything; and where that conversation's files lie in the
// account's data folder.
//
// Thread-safety: one test thread; the app is driven through `tolvane call`.
#pragma once

#include <filesystem>
#include <string>

#include "support/app_process.h"
#include "support/temp_home.h"

namespace testing_support {

struct ChatWindow {
    std::string label;         // the window `create_window` answered
    std::string conversation;  // the tab `open_conversation` opened in it
};

// `create_window` on `folder`, `ensure_session_active` and `open_conversation` in that window,
// each through `tolvane call`. A failing step fails the test; the fields it did not reach stay
// empty.
ChatWindow open_chat_window(const AppProcess& app, const std::filesystem::path& folder);

// `<data>/com.tolvane.desktop/accounts/<account>/data/workspaces` under the temporary home.
std::filesystem::path workspaces_root(const TempHome& home, const std::string& account);

// The one private repository the app made for `account`: `<workspaces root>/<key>/git`, holding a
// HEAD. None there, or more than one, fails the test (and gives an empty path).
std::filesystem::path only_private_repository(const TempHome& home, const std::string& account);

// The conversation's attachments folder of the workspace on `folder` (keyed by the folder's
// canonical path): `<workspaces root>/<key>/conversations/<conversation>/attachments`.
std::filesystem::path attachments_folder(const TempHome& home, const std::string& account,
                                         const std::filesystem::path& folder, const std::string& conversation);

}  // namespace testing_support
