// The shortcut table and its two lookups.
#include "shortcuts/shortcuts.h"

#include <array>
#include <string>

namespace shortcuts {
namespace {

// KeyBinding keeps a view of the text and not a copy, so the argument must outlive the table; the
// string literals used below last for the whole program.
constexpr KeyBinding accel(std::string_view text) { return {BindingKind::accelerator, text}; }
constexpr KeyBinding label(std::string_view text) { return {BindingKind::label, text}; }

// Rows the menu reads carry the bindings it shows; the others belong to the web UI, which
// handles them itself, so they carry a label or nothing.
constexpr std::array<ShortcutRow, 56> SHORTCUT_ROWS = {{
    {"app.quit", accel("CmdOrCtrl+Q")},
    {"app.settings", accel("CmdOrCtrl+,")},
    {"help.shortcuts", label("⌘/")},
    {"quickActions.show", label("⌘K")},
    {"composer.focus", label("⌘L")},
    {"composer.send", label("↩")},
    {"turn.stop", label("⌃C")},
    {"modal.close", label("⎋")},
    {"sidebar.closeLevel", label("⎋")},
    {"tab.new", accel("CmdOrCtrl+T")},
    {"tab.show#1", label("⌘1")},
    {"tab.show#2", label("⌘2")},
    {"tab.show#3", label("⌘3")},
    {"tab.show#4", label("⌘4")},
    {"tab.show#5", label("⌘5")},
    {"tab.show#6", label("⌘6")},
    {"tab.show#7", label("⌘7")},
    {"tab.show#8", label("⌘8")},
    {"tab.last", label("⌘9")},
    {"tab.next", accel("Control+Tab")},
    {"tab.previous", accel("Control+Shift+Tab")},
    {"tab.close", accel("CmdOrCtrl+W")},
    {"session.new", accel("CmdOrCtrl+N")},
    {"session.show#1", label("⌃1")},
    {"session.show#2", label("⌃2")},
    {"session.show#3", label("⌃3")},
    {"session.show#4", label("⌃4")},
    {"session.show#5", label("⌃5")},
    {"session.show#6", label("⌃6")},
    {"session.show#7", label("⌃7")},
    {"session.show#8", label("⌃8")},
    {"session.last", label("⌃9")},
    {"session.next", accel("CmdOrCtrl+Alt+ArrowDown")},
    {"session.previous", accel("CmdOrCtrl+Alt+ArrowUp")},
    {"session.pick", label("⌘P")},
    {"workspace.new", accel("CmdOrCtrl+Shift+N")},
    {"workspace.show#1", accel("Alt+Shift+Digit1")},
    {"workspace.show#2", accel("Alt+Shift+Digit2")},
    {"workspace.show#3", accel("Alt+Shift+Digit3")},
    {"workspace.show#4", accel("Alt+Shift+Digit4")},
    {"workspace.show#5", accel("Alt+Shift+Digit5")},
    {"workspace.show#6", accel("Alt+Shift+Digit6")},
    {"workspace.show#7", accel("Alt+Shift+Digit7")},
    {"workspace.show#8", accel("Alt+Shift+Digit8")},
    {"workspace.last", label("⌥⇧9")},
    {"workspace.next", label("⌃⌘]")},
    {"workspace.previous", label("⌃⌘[")},
    {"workspace.close", accel("CmdOrCtrl+Shift+W")},
    {"workspace.open", accel("CmdOrCtrl+O")},
    {"sidebar.toggle", accel("CmdOrCtrl+B")},
    {"inspector.toggle", accel("CmdOrCtrl+E")},
    {"zoom.in", label("⌘+")},
    {"zoom.out", label("⌘-")},
    {"zoom.reset", label("⌘0")},
    {"window.fullScreen", std::nullopt},
    {"transcript.scrollToBottom", label("⌘↓")},
}};

}  // namespace

// The span refers to the constant table itself, so it stays valid for the whole program and
// nothing is copied.
std::span<const ShortcutRow> shortcut_table() { return SHORTCUT_ROWS; }

std::optional<KeyBinding> binding_of_action(std::string_view action) {
    // The first row with a matching action wins, so a second row with the same name would never be
    // found. A row without a binding, such as "window.fullScreen", returns the same empty value as
    // an unknown action; callers that must tell them apart have to read shortcut_table().
    for (const ShortcutRow& row : SHORTCUT_ROWS)
        if (row.action == action) return row.binding;
    return std::nullopt;
}

// Counts the numbered rows from 1 up to the first number without a binding. With rows #1 to #8 the
// lookup of #9 comes back empty and the result is 8. The numbers must have no gap: without #4 the
// result would be 3, even with #5 to #8 present.
std::size_t workspace_shortcut_count() {
    std::size_t count = 0;
    while (true) {
        // The name built here is a temporary that ends with this statement. The binding may
        // outlive it because its text points into the table and not into the name.
        std::optional<KeyBinding> binding = binding_of_action("workspace.show#" + std::to_string(count + 1));
        if (!binding) return count;
        ++count;
    }
}

}  // namespace shortcuts
