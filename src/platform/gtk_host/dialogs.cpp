/*
 * Turns a dialog request, a kind plus JSON options, into a GTK dialog and passes the user's choice
 * back through a callback as JSON text. The entry point parses the options and hands them to the
 * chooser or the message builder, which show the dialog and return at once. The answer arrives
 * later, in the dialog's response handler. Between the two, a heap-allocated record holds the
 * callback; the handler takes ownership of it, so each record serves one response. The About
 * window gives no answer and needs no such record.
 */
#include "platform/gtk_host/dialogs.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

namespace gtk_host {
namespace {

using json = nlohmann::json;
using Answered = std::function<void(std::optional<std::string>)>;

// A path as the core reads it: text when it is UTF-8, else its bytes.
json path_value(const char* path) {
    // JSON strings must be UTF-8, and nlohmann's dump() throws on one that isn't, so other paths
    // become byte arrays.
    if (g_utf8_validate(path, -1, nullptr)) return std::string(path);
    json bytes = json::array();
    // The cast keeps bytes above 127 positive where char is signed: byte 0xE9 is stored as 233,
    // not -23.
    for (const char* p = path; *p; ++p) bytes.push_back(static_cast<unsigned char>(*p));
    return bytes;
}

// A missing key and a value of another type both give an empty string, which callers treat as not
// set.
std::string text_option(const json& options, const char* key) {
    auto it = options.find(key);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Carries what the response handler needs after show_chooser has returned; the kind decides the
// shape of the answer.
struct Chooser {
    std::string kind;
    Answered answered;
};

void show_chooser(const std::string& kind, const json& options, Answered answered) {
    const GtkFileChooserAction action =
        kind == "pick_folder" ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = text_option(options, "title");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), nullptr, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    const std::string start = text_option(options, "defaultPath");
    if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
    // Switched on only when asked for; otherwise the platform's default holds.
    if (auto create = options.find("canCreateDirectories");
        create != options.end() && create->is_boolean() && create->get<bool>())
        gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
    if (kind == "pick_files") gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);

    // Ownership passes through the signal's raw user data; the unique_ptr in the handler takes it
    // back and frees it on every path.
    auto* held = new Chooser{kind, std::move(answered)};
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, Chooser* held) {
                         std::unique_ptr<Chooser> owned(held);
                         std::optional<std::string> answer;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                             json paths = json::array();
                             for (GSList* l = names; l; l = l->next) paths.push_back(path_value(static_cast<char*>(l->data)));
                             // The caller owns both the list and its strings; path_value has
                             // copied them by now.
                             g_slist_free_full(names, g_free);
                             // With /a and /b chosen, pick_files answers ["/a","/b"]; the other
                             // kinds answer the first path alone, as "/a". No path at all counts
                             // as cancelled.
                             if (owned->kind == "pick_files")
                                 answer = paths.empty() ? std::nullopt : std::optional(paths.dump());
                             else if (!paths.empty())
                                 answer = paths.front().dump();
                         }
                         gtk_native_dialog_destroy(dialog);
                         // A native chooser is not a widget, so destroying it leaves the reference
                         // from its creation, which is dropped here.
                         g_object_unref(dialog);
                         owned->answered(std::move(answer));
                     }),
                     held);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

struct Message {
    std::vector<std::string> buttons;
    Answered answered;
};

// An absent or unknown level falls through to the plain information style.
GtkMessageType message_type(const std::string& level) {
    if (level == "warning") return GTK_MESSAGE_WARNING;
    if (level == "error") return GTK_MESSAGE_ERROR;
    if (level == "question") return GTK_MESSAGE_QUESTION;
    return GTK_MESSAGE_INFO;
}

// Button positions double as GTK response ids, so the handler finds the pressed label by indexing
// the same list.
void show_message(const json& options, Answered answered) {
    std::vector<std::string> buttons;
    if (auto it = options.find("buttons"); it != options.end() && it->is_array())
        for (const json& b : *it)
            if (b.is_string()) buttons.push_back(b.get<std::string>());
    // Guarantees that response 0, made the default below, has a button.
    if (buttons.empty()) buttons.push_back("OK");
    const std::string title = text_option(options, "title");
    const std::string body = text_option(options, "body");
    // The title goes in as an argument to "%s", so a percent sign in it is shown rather than read
    // as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(text_option(options, "level")),
                                               GTK_BUTTONS_NONE, "%s", title.c_str());
    if (!body.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // The body may hold an address to copy (the sign-in page's).
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* l = labels; l; l = l->next)
        if (GTK_IS_LABEL(l->data)) gtk_label_set_selectable(GTK_LABEL(l->data), TRUE);
    // Frees only the list cells; the labels still belong to the message area.
    g_list_free(labels);
    // GTK lays the buttons out from the left; the first of the list, the default, ends at the right.
    for (std::size_t i = buttons.size(); i-- > 0;) {
        // A button's text is shown as it is written: GTK would take "_" for a mnemonic.
        std::string shown;
        // Doubling makes GTK show one literal underscore: "save_all" is passed as "save__all".
        for (char c : buttons[i]) shown += c == '_' ? std::string("__") : std::string(1, c);
        // For ["Yes","No"], "No" is added first with id 1, then "Yes" with id 0, which puts "Yes"
        // rightmost.
        gtk_dialog_add_button(GTK_DIALOG(dialog), shown.c_str(), static_cast<gint>(i));
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    if (GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0)) gtk_widget_grab_focus(first);
    auto* held = new Message{std::move(buttons), std::move(answered)};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, Message* held) {
                         std::unique_ptr<Message> owned(held);
                         gtk_widget_destroy(GTK_WIDGET(self));
                         // GTK's own responses, such as closing the window, are negative, so they
                         // fail this check and answer null. A button labelled null stays distinct,
                         // because dump() puts quotes around it.
                         if (response >= 0 && static_cast<std::size_t>(response) < owned->buttons.size())
                             owned->answered(json(owned->buttons[static_cast<std::size_t>(response)]).dump());
                         else
                             owned->answered(std::string("null"));
                     }),
                     held);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

// Names the same kinds that show_dialog dispatches on; a new kind has to be added in both places.
bool shows_dialog_kind(const std::string& kind) {
    return kind == "pick_folder" || kind == "pick_file" || kind == "pick_files" || kind == "message";
}

void show_dialog(const std::string& kind, const std::string& options_json, Answered answered,
                 const std::function<void(const std::string&)>& log) {
    // With exceptions off, malformed text yields a discarded value, which is not an object either,
    // so the one check below covers both cases.
    json options = json::parse(options_json, nullptr, false);
    if (!options.is_object()) {
        log("a dialog of kind " + kind + " came with options that are not an object; cancelled it");
        answered(std::nullopt);
        return;
    }
    if (kind == "message")
        show_message(options, std::move(answered));
    else if (kind == "pick_folder" || kind == "pick_file" || kind == "pick_files")
        show_chooser(kind, options, std::move(answered));
    else
        answered(std::nullopt);
}

void show_about(GtkWindow* parent, const std::string& icon_path) {
    GtkWidget* about = gtk_about_dialog_new();
    gtk_window_set_title(GTK_WINDOW(about), "About Tolvane Desktop");
    gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), "Tolvane Desktop");
#ifdef TOLVANE_VERSION
    gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), TOLVANE_VERSION);
#endif
    if (!icon_path.empty()) {
        // A failed load returns null and the dialog goes without this logo. The dialog takes its
        // own reference to the pixbuf, so ours is released straight after.
        if (GdkPixbuf* icon = gdk_pixbuf_new_from_file_at_size(icon_path.c_str(), 128, 128, nullptr)) {
            gtk_about_dialog_set_logo(GTK_ABOUT_DIALOG(about), icon);
            g_object_unref(icon);
        }
    }
    if (parent) gtk_window_set_transient_for(GTK_WINDOW(about), parent);
    g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(about);
    gtk_window_present(GTK_WINDOW(about));
}

}  // namespace gtk_host
