// The Trash through GIO: g_file_trash writes the freedesktop Trash (files/ and info/ with its
// .trashinfo) itself, on the item's own file system, without a daemon.
#include "platform/trash.h"

#include <gio/gio.h>

namespace platform {

tolvane::Status move_to_trash(const std::string& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    const gboolean trashed = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (trashed) return {};
    std::string text = error && error->message ? error->message : "the item could not be moved to the Trash";
    if (error) g_error_free(error);
    return tolvane::fail(std::move(text));
}

}  // namespace platform
