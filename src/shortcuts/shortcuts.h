// The shortcut table: every user action with its key binding, if it has one. The menu bar takes
// the bindings it shows from it, and the workspace list counts its numbered places by it (one per
// "workspace.show#<n>" row with a binding), so it stands below both.
//
// Thread-safety: pure; any thread may call.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace shortcuts {

// How an action is bound to a key: a native accelerator in the menu layer's grammar (handed over
// as it stands), or a shortcut the web UI handles itself, which the menu may only show as text.
enum class BindingKind { accelerator, label };

struct KeyBinding {
    BindingKind kind = BindingKind::accelerator;
    std::string_view text;
    bool operator==(const KeyBinding&) const = default;
};

// One row of the shortcut table: an action name ("tab.new") and its binding, if it has one.
struct ShortcutRow {
    std::string_view action;
    std::optional<KeyBinding> binding;
};

// The 56 rows, one per user action, in their fixed order.
std::span<const ShortcutRow> shortcut_table();

// The binding of the first row whose action equals `action` byte for byte; none without a row.
std::optional<KeyBinding> binding_of_action(std::string_view action);

// How many consecutive rows "workspace.show#1", "workspace.show#2", ... the table holds with a
// binding (8): the number of workspaces the Go menu lists.
std::size_t workspace_shortcut_count();

}  // namespace shortcuts
