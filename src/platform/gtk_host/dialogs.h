// The GTK host's native dialogs: the file choosers of `pick_folder`, `pick_file` and
// `pick_files` (GtkFileChooserNative: GTK's own dialog, or the desktop portal's inside a
// sandbox), the questions and alerts of kind "message" (a GtkMessageDialog), and About.
//
// A dialog is shown without blocking the main loop (the core keeps answering while it is open)
// and with no parent window, as the choosers and questions are asked of the application as a
// whole. Each answers once, on the main thread, as platform::ask_dialog's callers read it:
// - a chooser: the chosen path, or for `pick_files` an array of them (each a JSON string, or an
//   array of its byte values when it is not UTF-8); absent when cancelled;
// - a message: the label of the pressed button; `null` when it was dismissed without one (Escape,
//   the close button). Its first button is the default (Return presses it), as on macOS.
// Options that do not read as the kind's give an absent answer and a line through `log`.
//
// Thread-safety: main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

namespace gtk_host {

bool shows_dialog_kind(const std::string& kind);

void show_dialog(const std::string& kind, const std::string& options_json,
                 std::function<void(std::optional<std::string> answer_json)> answered,
                 const std::function<void(const std::string&)>& log);

// "About Tolvane Desktop": the program's name, version and icon (none when `icon_path` is empty
// or does not load), over `parent`.
void show_about(GtkWindow* parent, const std::string& icon_path);

}  // namespace gtk_host
