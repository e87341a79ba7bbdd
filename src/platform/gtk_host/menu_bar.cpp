/*
 * Draws a menu model as GTK widgets and reports the picks made in them. `show` reduces the model
 * to a shape string: if it equals the last one, `update` changes the live widgets, otherwise
 * `rebuild` destroys them and `Built` draws new ones. Both walk the model depth first, a parent
 * before its children, and `drawn_` holds one slot per model item in that order, so widgets are
 * matched by position alone. Most keys go through the window's accel group, while digit keys are
 * kept in `digit_keys_` for `key_pressed`.
 */
#include "platform/gtk_host/menu_bar.h"

#include <cctype>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>

namespace gtk_host {
namespace {

using platform::MenuItem;
using platform::MenuItemKind;
using platform::StandardKind;

// Names under which a widget carries its own data: the signal handlers and `set_text` are given
// only the widget and read the rest from it.
constexpr const char* ID_KEY = "tolvane-menu-id";
constexpr const char* STANDARD_KEY = "tolvane-menu-standard";
constexpr const char* LABEL_KEY = "tolvane-menu-label";
constexpr const char* SHORTCUT_KEY = "tolvane-menu-shortcut";

// The platform's items as this platform has them: its titles and keys (Full Screen is F11 here;
// the model's "Control+CmdOrCtrl+F" would take Ctrl+F, the page's find). Absent: no counterpart.
struct StandardLook {
    // Null means the model's own text is used. An empty accelerator means no key; otherwise it is
    // in the grammar `parse_accelerator` reads.
    const char* title;
    const char* accelerator;
};
std::optional<StandardLook> standard_look(StandardKind kind) {
    switch (kind) {
        case StandardKind::undo: return StandardLook{"Undo", "Control+Z"};
        case StandardKind::redo: return StandardLook{"Redo", "Control+Shift+Z"};
        case StandardKind::cut: return StandardLook{"Cut", "Control+X"};
        case StandardKind::copy: return StandardLook{"Copy", "Control+C"};
        case StandardKind::paste: return StandardLook{"Paste", "Control+V"};
        case StandardKind::select_all: return StandardLook{"Select All", "Control+A"};
        case StandardKind::full_screen: return StandardLook{"Full Screen", "F11"};
        case StandardKind::minimize: return StandardLook{"Minimize", ""};
        case StandardKind::maximize: return StandardLook{"Maximize", ""};
        case StandardKind::about: return StandardLook{nullptr, ""};  // the model's text
        case StandardKind::services:
        case StandardKind::hide:
        case StandardKind::hide_others:
        case StandardKind::show_all:
        case StandardKind::bring_all_to_front: return std::nullopt;
    }
    return std::nullopt;
}

// The model's mnemonic convention ("&" marks one, "&&" shows "&") in GTK's ("_", "__").
std::string mnemonic_text(std::string_view text) {
    // Example: "Save && E&xit_now" becomes "Save & E_xit__now".
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            out += "__";
        } else if (c == '&') {
            // The pair is tested first, and the extra step keeps its second "&" from being read as
            // a mark. A single "&" at the very end has nothing to mark and is dropped.
            if (i + 1 < text.size() && text[i + 1] == '&') {
                out += '&';
                ++i;
            } else if (i + 1 < text.size()) {
                out += '_';
            }
        } else {
            out += c;
        }
    }
    return out;
}

// What the bar's drawing depends on besides texts, enabled flags and check marks: equal shapes
// are updated in place.
void add_shape(const std::vector<MenuItem>& items, std::string& shape) {
    for (const MenuItem& item : items) {
        shape += std::to_string(static_cast<int>(item.kind));
        shape += '|';
        shape += item.id;
        shape += '|';
        shape += item.accelerator;
        shape += '|';
        shape += item.standard ? std::to_string(static_cast<int>(*item.standard)) : "-";
        shape += '|';
        shape += item.icon_path;
        // The braces show which items are children, so moving an item into or out of a submenu
        // changes the shape and leads to a rebuild.
        if (item.kind == MenuItemKind::submenu) {
            shape += '{';
            add_shape(item.children, shape);
            shape += '}';
        }
        shape += ';';
    }
}

GtkWidget* main_label(GtkWidget* item) { return GTK_WIDGET(g_object_get_data(G_OBJECT(item), LABEL_KEY)); }

// An item's text; a shortcut the page handles itself comes after a TAB and is shown at the
// right as text only.
void set_text(GtkWidget* item, const std::string& text) {
    // Without a TAB the position is npos and substr takes the whole text. Example: "Zoom In\t⌘+"
    // gives the label "Zoom In" and the shortcut text "Ctrl++".
    const std::size_t tab = text.find('\t');
    const std::string main = mnemonic_text(std::string_view(text).substr(0, tab));
    gtk_label_set_text_with_mnemonic(GTK_LABEL(main_label(item)), main.c_str());
    if (auto* shortcut = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(item), SHORTCUT_KEY))) {
        // The page's keys are written for macOS ("⌘+"); its Command key is Control here.
        std::string keys = tab == std::string::npos ? "" : text.substr(tab + 1);
        // The sign takes three bytes in UTF-8, hence the 3. The replacement does not contain it,
        // so the loop ends.
        for (std::size_t at; (at = keys.find("\u2318")) != std::string::npos;) keys.replace(at, 3, "Ctrl+");
        gtk_label_set_text(GTK_LABEL(shortcut), keys.c_str());
    }
}

// A menu item whose child is an accel label (it shows a bound key) or, for a text with a TAB, a
// box of the text and its shortcut text.
GtkWidget* labelled_item(GtkWidget* item, const std::string& text) {
    GtkWidget* label;
    if (text.find('\t') == std::string::npos) {
        label = gtk_accel_label_new("");
        gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
        // Ties the label to the item, so that a key bound later with gtk_widget_add_accelerator
        // shows up in it.
        gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
        gtk_container_add(GTK_CONTAINER(item), label);
    } else {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
        label = gtk_label_new("");
        gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
        GtkWidget* shortcut = gtk_label_new("");
        gtk_style_context_add_class(gtk_widget_get_style_context(shortcut), "accelerator");
        gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
        gtk_box_pack_end(GTK_BOX(box), shortcut, FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(item), box);
        // Stored only for this layout; `set_text` takes its absence to mean there is no shortcut
        // text to fill.
        g_object_set_data(G_OBJECT(item), SHORTCUT_KEY, shortcut);
    }
    gtk_label_set_use_underline(GTK_LABEL(label), TRUE);
    gtk_label_set_mnemonic_widget(GTK_LABEL(label), item);
    // Must come before `set_text`, which finds the label through this entry.
    g_object_set_data(G_OBJECT(item), LABEL_KEY, label);
    set_text(item, text);
    return item;
}

struct NamedKey {
    const char* name;
    guint keyval;
};
constexpr NamedKey NAMED_KEYS[] = {
    {"Tab", GDK_KEY_Tab},          {"Space", GDK_KEY_space},         {"Enter", GDK_KEY_Return},
    {"Escape", GDK_KEY_Escape},    {"Backspace", GDK_KEY_BackSpace}, {"Delete", GDK_KEY_Delete},
    {"ArrowUp", GDK_KEY_Up},       {"ArrowDown", GDK_KEY_Down},      {"ArrowLeft", GDK_KEY_Left},
    {"ArrowRight", GDK_KEY_Right}, {"Home", GDK_KEY_Home},           {"End", GDK_KEY_End},
    {"PageUp", GDK_KEY_Page_Up},   {"PageDown", GDK_KEY_Page_Down},  {"Plus", GDK_KEY_plus},
    {"Minus", GDK_KEY_minus},
};

// The hardware key code of a physical digit key: X11's and Wayland's codes are the kernel's
// input codes plus 8, and the kernel numbers the digit row 1 ... 9, 0 from 2.
guint digit_keycode(char digit) { return digit == '0' ? 19 : 9 + static_cast<guint>(digit - '0'); }

}  // namespace

// Takes modifiers off the front one by one, then reads what is left as the key. `*binding` is
// written only on success. Example: "Control+Shift+Z" collects the Control and Shift masks and
// leaves "Z", bound as the key value of "z".
bool parse_accelerator(const std::string& accelerator, Binding* binding) {
    Binding out;
    std::string_view rest = accelerator;
    for (;;) {
        const std::size_t plus = rest.find('+');
        // A "+" in last place is not a divider but may be the key itself: "Ctrl++" loses "Ctrl+"
        // and leaves "+".
        if (plus == std::string_view::npos || plus + 1 == rest.size()) break;
        const std::string_view name = rest.substr(0, plus);
        rest.remove_prefix(plus + 1);
        int mod = 0;
        if (name == "CmdOrCtrl" || name == "CommandOrControl" || name == "Control" || name == "Ctrl")
            mod = GDK_CONTROL_MASK;
        else if (name == "Cmd" || name == "Command" || name == "Super")
            mod = GDK_SUPER_MASK;
        else if (name == "Alt" || name == "Option")
            mod = GDK_MOD1_MASK;
        else if (name == "Shift")
            mod = GDK_SHIFT_MASK;
        else
            return false;
        out.modifiers = GdkModifierType(out.modifiers | mod);
    }
    const std::string_view key = rest;
    if (key.size() == 1) {
        const unsigned char c = static_cast<unsigned char>(key[0]);
        // Only printable ASCII passes as a one-byte key. Other characters take several bytes in
        // UTF-8, match none of the branches below and fail.
        if (c <= ' ' || c >= 0x7f) return false;
        // Letters are bound by their lower-case key value; Shift is carried by the modifiers
        // alone.
        out.keyval = gdk_unicode_to_keyval(std::tolower(c));
    } else if (key.size() == 6 && key.starts_with("Digit") && std::isdigit(static_cast<unsigned char>(key[5]))) {
        // The key code is what gets matched, the key value only what the label shows. "Digit5"
        // gives 14 and the key value of "5".
        out.keycode = digit_keycode(key[5]);
        out.keyval = GDK_KEY_0 + static_cast<guint>(key[5] - '0');
    } else if (key.size() >= 2 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1]))) {
        // The F key values are consecutive, so "F12" becomes F1 plus 11. A lone "F" never gets
        // here, as the one-character branch takes it.
        const int n = std::atoi(std::string(key.substr(1)).c_str());
        if (n < 1 || n > 24) return false;
        out.keyval = GDK_KEY_F1 + static_cast<guint>(n - 1);
    } else {
        for (const NamedKey& named : NAMED_KEYS)
            if (key == named.name) out.keyval = named.keyval;
        // Still zero when no name matched; the names are compared exactly, case included.
        if (!out.keyval) return false;
    }
    *binding = out;
    return true;
}

// One drawing pass. It only adds to the bar's `drawn_` and `digit_keys_`, so `rebuild` empties
// them first. `fill` and `draw` call each other to go down into submenus.
struct MenuBar::Built {
    MenuBar* bar;
    // Appends the drawn items of `items` to `menu`, leaving out the platform's items that have no
    // counterpart and the separators that would then stand at an end or twice.
    void fill(GtkWidget* menu, const std::vector<MenuItem>& items) {
        std::vector<GtkWidget*> drawn;
        for (const MenuItem& item : items) drawn.push_back(draw(item));
        bool previous_separator = true;  // nothing yet: a separator would lead
        // A separator waits here until an item follows it. Example: separator, left-out item,
        // separator, A, separator, separator, B, separator ends up as A, separator, B.
        GtkWidget* pending = nullptr;
        for (GtkWidget* widget : drawn) {
            if (!widget) continue;
            if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
                if (previous_separator || pending) {
                    drop(widget);
                    continue;
                }
                pending = widget;
                continue;
            }
            if (pending) gtk_menu_shell_append(GTK_MENU_SHELL(menu), pending);
            pending = nullptr;
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
            previous_separator = false;
        }
        if (pending) drop(pending);
    }

    // A separator that is not drawn after all: it is no longer the model item's widget.
    void drop(GtkWidget* widget) {
        // The slot stays but turns null, so `update` keeps its count and does not touch a
        // destroyed widget.
        for (GtkWidget*& drawn : bar->drawn_)
            if (drawn == widget) drawn = nullptr;
        // The widget was never put in a menu and still has its floating reference. Sinking it
        // gives this code a reference that keeps the object valid through the destroy and is then
        // released.
        g_object_ref_sink(widget);
        gtk_widget_destroy(widget);
        g_object_unref(widget);
    }

    GtkWidget* draw(const MenuItem& item) {
        // The slot is taken before any children are drawn, so File with New and Open, then Edit,
        // get slots 0, 1, 2 and 3. An index is kept rather than a reference, because drawing the
        // children grows the vector and may move its storage.
        const std::size_t at = bar->drawn_.size();
        bar->drawn_.push_back(nullptr);
        GtkWidget* widget = nullptr;
        switch (item.kind) {
            case MenuItemKind::separator: widget = gtk_separator_menu_item_new(); break;
            case MenuItemKind::normal:
                widget = labelled_item(gtk_menu_item_new(), item.text);
                picks(widget, item.id);
                bind(widget, item.accelerator);
                break;
            case MenuItemKind::check:
                widget = labelled_item(gtk_check_menu_item_new(), item.text);
                // Set before `picks` connects the handler, since changing the mark emits
                // "activate".
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked.value_or(false));
                picks(widget, item.id);
                bind(widget, item.accelerator);
                break;
            case MenuItemKind::submenu: {
                widget = labelled_item(gtk_menu_item_new(), item.text);
                GtkWidget* menu = gtk_menu_new();
                gtk_menu_set_accel_group(GTK_MENU(menu), bar->accel_);
                fill(menu, item.children);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), menu);
                break;
            }
            case MenuItemKind::standard: widget = standard(item); break;
        }
        if (!widget) return nullptr;
        // The model's `enabled` is not applied to the platform's items; `update` makes the same
        // exception.
        if (item.kind != MenuItemKind::separator && item.kind != MenuItemKind::standard)
            gtk_widget_set_sensitive(widget, item.enabled);
        bar->drawn_[at] = widget;
        return widget;
    }

    GtkWidget* standard(const MenuItem& item) {
        if (!item.standard) return nullptr;
        const std::optional<StandardLook> look = standard_look(*item.standard);
        if (!look) {
            // Its place in the model's order stays counted.
            return nullptr;
        }
        GtkWidget* widget = labelled_item(gtk_menu_item_new(), look->title ? look->title : item.text);
        // Stored one higher, because a null pointer is how GObject reports missing data: kind 0 is
        // kept as 1 and the handler subtracts the 1 again.
        g_object_set_data(G_OBJECT(widget), STANDARD_KEY, GINT_TO_POINTER(static_cast<int>(*item.standard) + 1));
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* self, MenuBar* bar) {
                             if (bar->applying_) return;
                             const int kind = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(self), STANDARD_KEY)) - 1;
                             if (bar->actions_.standard) bar->actions_.standard(static_cast<StandardKind>(kind));
                         }),
                         bar);
        bind(widget, look->accelerator);
        return widget;
    }

    void picks(GtkWidget* widget, const std::string& id) {
        // The widget owns a copy of the id, freed with it, so the model may go away after drawing.
        g_object_set_data_full(G_OBJECT(widget), ID_KEY, g_strdup(id.c_str()), g_free);
        // The "+" turns the lambda into the plain function pointer a C callback needs. The bar is
        // passed as a bare pointer, so it has to be alive whenever an item is activated.
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* self, MenuBar* bar) {
                             if (bar->applying_) return;
                             const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(self), ID_KEY));
                             if (id && *id && bar->actions_.pick) bar->actions_.pick(id);
                         }),
                         bar);
    }

    void bind(GtkWidget* widget, const std::string& accelerator) {
        if (accelerator.empty()) return;
        Binding binding;
        // An accelerator that cannot be read leaves the item without a key; it can still be picked
        // from the menu.
        if (!parse_accelerator(accelerator, &binding)) return;
        if (binding.keycode) {
            // Shown as the digit; matched by its key code in `key_pressed`.
            if (auto* label = GTK_ACCEL_LABEL(main_label(widget)))
                gtk_accel_label_set_accel(label, binding.keyval, binding.modifiers);
            bar->digit_keys_.push_back(DigitKey{binding.keycode, binding.modifiers, widget});
            return;
        }
        // The key emits the same "activate" signal as a click, so both end in the same handler.
        gtk_widget_add_accelerator(widget, "activate", bar->accel_, binding.keyval, binding.modifiers,
                                   GTK_ACCEL_VISIBLE);
    }
};

MenuBar::MenuBar(GtkWindow* window, MenuActions actions)
    : window_(window), bar_(gtk_menu_bar_new()), accel_(gtk_accel_group_new()), actions_(std::move(actions)) {
    gtk_window_add_accel_group(window_, accel_);
}

MenuBar::~MenuBar() {
    // The window is not owned but is used here, so it must still exist when the bar is destroyed.
    gtk_window_remove_accel_group(window_, accel_);
    g_object_unref(accel_);
}

void MenuBar::show(const std::vector<MenuItem>& model) {
    std::string shape;
    add_shape(model, shape);
    // An empty model has an empty shape, the same as a bar that has shown nothing; the second test
    // sends both to `rebuild`.
    if (shape == shape_ && !drawn_.empty()) {
        update(model);
        return;
    }
    shape_ = std::move(shape);
    rebuild(model);
}

void MenuBar::rebuild(const std::vector<MenuItem>& model) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(bar_));
    // The list is a copy made for the caller, so destroying children does not disturb the walk.
    // Freeing it frees only the list nodes.
    for (GList* l = children; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
    g_list_free(children);
    // Both lists point at widgets just destroyed, and `draw` counts its slots from the size of
    // `drawn_`, so they must be empty before drawing starts.
    drawn_.clear();
    digit_keys_.clear();
    Built built{this};
    applying_ = true;
    built.fill(bar_, model);
    applying_ = false;
    // GTK 3 widgets start hidden, so the new items need showing after each rebuild.
    gtk_widget_show_all(bar_);
}

void MenuBar::update(const std::vector<MenuItem>& model) {
    std::size_t at = 0;
    applying_ = true;
    // A std::function, so that the lambda can call itself by name. `at` is captured by reference
    // and runs on through all levels.
    const std::function<void(const std::vector<MenuItem>&)> walk = [&](const std::vector<MenuItem>& items) {
        for (const MenuItem& item : items) {
            GtkWidget* widget = at < drawn_.size() ? drawn_[at] : nullptr;
            // Counts null slots too; skipping one would pair every later item with the wrong
            // widget.
            ++at;
            if (widget && item.kind != MenuItemKind::separator && item.kind != MenuItemKind::standard) {
                set_text(widget, item.text);
                gtk_widget_set_sensitive(widget, item.enabled);
                // A click flips the mark in GTK by itself, so the widget can differ from the model
                // even if the model did not change. Setting it emits "activate", which `applying_`
                // keeps from being reported as a pick.
                if (item.kind == MenuItemKind::check &&
                    gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) != item.checked.value_or(false))
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked.value_or(false));
            }
            if (item.kind == MenuItemKind::submenu) walk(item.children);
        }
    };
    walk(model);
    applying_ = false;
}

bool MenuBar::key_pressed(const GdkEventKey* event) {
    // Drops the lock keys and mouse buttons from the state, so Control with Num Lock on compares
    // equal to Control alone.
    const GdkModifierType modifiers = GdkModifierType(event->state & gtk_accelerator_get_default_mod_mask());
    for (const DigitKey& key : digit_keys_) {
        // The modifiers must match exactly: Control+Shift+1 does not pick an item bound to
        // Control+1.
        if (key.keycode != event->hardware_keycode || key.modifiers != modifiers) continue;
        // A disabled item does not use up the key: the caller gets false, and no later entry is
        // tried.
        if (!gtk_widget_is_sensitive(key.item)) return false;
        gtk_menu_item_activate(GTK_MENU_ITEM(key.item));
        return true;
    }
    return false;
}

}  // namespace gtk_host
