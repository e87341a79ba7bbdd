// One window's menu bar in the GTK host: the core's menu model (platform/menu.h) drawn as a
// GtkMenuBar, its accelerators bound on the window, and the picks handed back.
//
// macOS has one bar for the whole process; GTK draws a bar inside each window, so every window
// holds a bar of its own built from the same model, and a pick in it belongs to that window.
// A change of texts, enabled flags or check marks is applied to the live items; any other change
// (an item added or removed, as the workspace list's menus do) builds the bar anew.
//
// The platform's items: Undo, Redo, Cut, Copy, Paste, Select All, Minimize, Maximize, Full Screen
// and About are drawn with this platform's titles and keys and handed to `standard`. Services,
// Hide, Hide Others, Show All and Bring All to Front have no counterpart here and are left out of
// the bar (a separator they leave alone or doubled goes with them).
//
// Accelerators follow the model's grammar, CmdOrCtrl being Control. A key named "Digit0" ...
// "Digit9" is the physical digit key, whatever the layout makes of it (Shift+1 is "exclam" on a
// US layout, so a key value never matches it): `key_pressed` matches those by hardware key code.
//
// Thread-safety: main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/menu.h"

namespace gtk_host {

struct MenuActions {
    // A normal or check item of the model was picked (its id).
    std::function<void(const std::string& id)> pick;
    // One of the platform's items was picked.
    std::function<void(platform::StandardKind kind)> standard;
};

class MenuBar {
public:
    MenuBar(GtkWindow* window, MenuActions actions);
    ~MenuBar();
    MenuBar(const MenuBar&) = delete;
    MenuBar& operator=(const MenuBar&) = delete;

    // The bar's widget; the window packs it above the web view.
    GtkWidget* widget() const { return bar_; }
    // Shows the model as it now is.
    void show(const std::vector<platform::MenuItem>& model);
    // A key press on the window, before anything else sees it: true when it was a digit-key
    // accelerator and its item was picked.
    bool key_pressed(const GdkEventKey* event);

    struct DigitKey {
        guint keycode;
        GdkModifierType modifiers;
        GtkWidget* item;
    };
    struct Built;

private:
    void rebuild(const std::vector<platform::MenuItem>& model);
    void update(const std::vector<platform::MenuItem>& model);

    GtkWindow* window_;
    GtkWidget* bar_;
    GtkAccelGroup* accel_;
    MenuActions actions_;
    std::string shape_;
    // Every drawn item in the model's order (null for an item left out), for in-place updates.
    std::vector<GtkWidget*> drawn_;
    std::vector<DigitKey> digit_keys_;
    bool applying_ = false;  // set while the model's state is applied: no pick is reported
};

// How an accelerator of the model's grammar is bound here: a key value, or a hardware key code
// for a digit key, with its modifiers. Absent for one this platform cannot bind.
struct Binding {
    guint keyval = 0;
    guint keycode = 0;  // non-zero: a physical digit key
    GdkModifierType modifiers = GdkModifierType(0);
};
bool parse_accelerator(const std::string& accelerator, Binding* binding);

}  // namespace gtk_host
