/*
 * Holds the whole expected menu bar as text, one line for each submenu, item or separator, and
 * compares two such lists line by line. A test renders the real menu in the same form and passes
 * both lists on, so a change to a title, an identifier, a shortcut or the order shows up as a
 * differing line.
 */
#include "support/menu_bar_lines.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace testing_support {

std::vector<std::string> expected_menu_bar(const std::string& about_suffix) {
    // Two spaces of indent stand for one level of nesting, so the "recent_empty" item, inside a
    // submenu of "File", has four. An item's line gives its kind, identifier and quoted title,
    // then a shortcut in brackets or a state where it has one. The zoom items carry their shortcut
    // inside the title, after a tab character. Only the about line varies, by the suffix added as
    // it stands, so a caller's suffix must bring its own leading space.
    return {
        "submenu \"Tolvane Desktop\"",
        "  standard:about \"About Tolvane Desktop\"" + about_suffix,
        "  normal check_update \"Check for Updates…\"",
        "  separator",
        "  normal settings \"Settings…\" [CmdOrCtrl+,]",
        "  separator",
        "  standard:services",
        "  separator",
        "  standard:hide",
        "  standard:hide_others",
        "  standard:show_all",
        "  separator",
        "  normal quit \"Quit Tolvane Desktop\" [CmdOrCtrl+Q]",
        "submenu \"File\"",
        "  normal new_tab \"New Tab\" [CmdOrCtrl+T]",
        "  normal new_session \"New Session\" [CmdOrCtrl+N]",
        "  normal new_workspace \"New Workspace…\" [CmdOrCtrl+Shift+N]",
        "  separator",
        "  normal open_folder \"Open Workspace…\" [CmdOrCtrl+O]",
        "  submenu \"Open Recent\"",
        "    normal recent_empty \"No Recent Workspaces\" disabled",
        "  separator",
        "  normal close_chat_tab \"Close Tab\" [CmdOrCtrl+W]",
        "  normal close_workspace \"Close Workspace\" [CmdOrCtrl+Shift+W]",
        "submenu \"Edit\"",
        "  standard:undo",
        "  standard:redo",
        "  separator",
        "  standard:cut",
        "  standard:copy",
        "  standard:paste",
        "  standard:select_all",
        "submenu \"View\"",
        "  normal toggle_sidebar \"Hide Sidebar\" [CmdOrCtrl+B]",
        "  normal toggle_viewer \"Hide Inspector\" [CmdOrCtrl+E]",
        "  separator",
        "  normal zoom_in \"Zoom In\t⌘+\"",
        "  normal zoom_out \"Zoom Out\t⌘-\"",
        "  normal zoom_reset \"Actual Size\t⌘0\"",
        "  separator",
        "  standard:full_screen",
        "  separator",
        "  check developer_annotations \"Show Developer Annotations\" unchecked",
        "submenu \"Go\"",
        "  normal next_tab \"Show Next Tab\" [Control+Tab]",
        "  normal prev_tab \"Show Previous Tab\" [Control+Shift+Tab]",
        "  separator",
        "  normal next_session \"Next Session\" [CmdOrCtrl+Alt+ArrowDown]",
        "  normal prev_session \"Previous Session\" [CmdOrCtrl+Alt+ArrowUp]",
        "submenu \"Window\" role=windows",
        "  standard:minimize",
        "  standard:maximize",
        "  separator",
        "  standard:bring_all_to_front",
        "submenu \"Help\" role=help",
        "  normal keyboard_shortcuts \"Keyboard Shortcuts\"",
        "  normal whats_new \"What’s New…\"",
        "  separator",
        "  normal report_bug \"Report a Bug…\"",
        "  normal show_logs \"Show Logs\"",
    };
}

void expect_lines(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
    // Runs to the longer list's length, so missing and surplus lines both fail: with 3 actual and
    // 5 expected lines, indexes 3 and 4 compare a placeholder with the expected text. EXPECT_EQ
    // does not stop at a failure, so one inserted line can make those after it differ too; read
    // the lowest reported index first. Indexes count from 0.
    for (std::size_t i = 0; i < std::max(actual.size(), expected.size()); ++i)
        EXPECT_EQ(i < actual.size() ? actual[i] : "<none>", i < expected.size() ? expected[i] : "<none>")
            << "line " << i;
}

}  // namespace testing_support
