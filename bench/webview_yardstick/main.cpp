// The window benchmark's yardstick (bench/shown_windows_bench.cpp): a minimal GTK 3 program with
// one WebKitGTK view that shows the app's own first page, read from ui/ (the folder given as the
// one argument) under the same scheme, without the app's core. On a line "open" on standard
// input it opens a 1200 x 800 window on tolvane://localhost/index.html and writes "finished"
// once the page's load finished; "close" closes that window; the end of the input ends it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string g_folder;
GtkWidget* g_window = nullptr;

const char* type_of(const std::string& path) {
    if (g_str_has_suffix(path.c_str(), ".html")) return "text/html";
    if (g_str_has_suffix(path.c_str(), ".js")) return "text/javascript";
    if (g_str_has_suffix(path.c_str(), ".css")) return "text/css";
    if (g_str_has_suffix(path.c_str(), ".png")) return "image/png";
    return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    const std::string path = webkit_uri_scheme_request_get_path(request);
    gchar* bytes = nullptr;
    gsize size = 0;
    if (path.find("..") != std::string::npos || !g_file_get_contents((g_folder + path).c_str(), &bytes, &size, nullptr)) {
        GError* missing = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, missing);
        g_error_free(missing);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type_of(path));
    g_object_unref(stream);
}

void open_window(WebKitWebContext* context) {
    if (g_window) return;
    g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(g_window), 1200, 800);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(g_window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         std::fputs("finished\n", stdout);
                         std::fflush(stdout);
                     }),
                     nullptr);
    gtk_widget_show_all(g_window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "tolvane://localhost/index.html");
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer context) {
    gchar* line = nullptr;
    if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    if (g_str_has_prefix(line, "open")) open_window(static_cast<WebKitWebContext*>(context));
    if (g_str_has_prefix(line, "close") && g_window) {
        gtk_widget_destroy(g_window);
        g_window = nullptr;
    }
    g_free(line);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: tolvane_webview_yardstick UI_FOLDER\n", stderr);
        return 2;
    }
    g_folder = argv[1];
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("cannot open the display\n", stderr);
        return 1;
    }
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "tolvane", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "tolvane");
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP), on_input, context);
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    gtk_main();
    return 0;
}
