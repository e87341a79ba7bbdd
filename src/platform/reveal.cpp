// Reveal on Linux: the file manager's D-Bus interface (org.freedesktop.FileManager1.ShowItems),
// driven on a private main context so the whole exchange, connection included, has one deadline;
// else the parent folder through the opener.
#include "platform/reveal.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "platform/opener.h"

namespace platform {
namespace {

constexpr auto REVEAL_BUS_DEADLINE = std::chrono::milliseconds(1000);
// After a cancel, how long a pending callback may take to come back before it is left behind.
constexpr auto REVEAL_CANCEL_GRACE = std::chrono::milliseconds(250);

// The session bus's address without ever starting one: the variable, else the per-user bus
// socket in the runtime folder. GLib's own lookup may launch dbus-launch, which a headless
// program must not do.
std::optional<std::string> reveal_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return std::nullopt;
    const std::string socket_path = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(socket_path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    gchar* escaped = g_dbus_address_escape_value(socket_path.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

// One exchange with the bus; lives on the heap so that a callback arriving after it was given up
// still finds it (it is then never freed).
struct RevealExchange {
    GMainContext* context = nullptr;
    GCancellable* cancellable = nullptr;
    GDBusConnection* connection = nullptr;
    bool pending = false;
    bool shown = false;
    bool timed_out = false;
};

void reveal_on_connected(GObject*, GAsyncResult* result, gpointer data) {
    auto* exchange = static_cast<RevealExchange*>(data);
    exchange->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
    exchange->pending = false;
}

void reveal_on_shown(GObject* source, GAsyncResult* result, gpointer data) {
    auto* exchange = static_cast<RevealExchange*>(data);
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    exchange->shown = reply != nullptr;
    if (reply) g_variant_unref(reply);
    exchange->pending = false;
}

gboolean reveal_on_deadline(gpointer data) {
    static_cast<RevealExchange*>(data)->timed_out = true;
    return G_SOURCE_REMOVE;
}

// Runs the context until the pending step answers or `until` passes; false on the deadline.
bool reveal_wait_for_step(RevealExchange& exchange, std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return !exchange.pending;
    exchange.timed_out = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(left.count()));
    g_source_set_callback(timer, reveal_on_deadline, &exchange, nullptr);
    g_source_attach(timer, exchange.context);
    while (exchange.pending && !exchange.timed_out) g_main_context_iteration(exchange.context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    return !exchange.pending;
}

// Asks the file manager to show the item; true only when it answered the call in time.
bool show_over_bus(const std::string& path) {
    const auto address = reveal_bus_address();
    if (!address) return false;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return false;
    const auto deadline = std::chrono::steady_clock::now() + REVEAL_BUS_DEADLINE;

    auto* exchange = new RevealExchange;
    exchange->context = g_main_context_new();
    exchange->cancellable = g_cancellable_new();
    g_main_context_push_thread_default(exchange->context);

    exchange->pending = true;
    g_dbus_connection_new_for_address(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, exchange->cancellable, reveal_on_connected, exchange);
    bool answered = reveal_wait_for_step(*exchange, deadline);
    if (answered && exchange->connection) {
        const gchar* uris[] = {uri, nullptr};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        exchange->pending = true;
        g_dbus_connection_call(exchange->connection, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                               "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                               G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE, std::max<int>(1, static_cast<int>(left.count())),
                               exchange->cancellable, reveal_on_shown, exchange);
        answered = reveal_wait_for_step(*exchange, deadline);
    }
    if (!answered) {
        g_cancellable_cancel(exchange->cancellable);
        answered = reveal_wait_for_step(*exchange, std::chrono::steady_clock::now() + REVEAL_CANCEL_GRACE);
    }
    const bool shown = exchange->shown;
    g_main_context_pop_thread_default(exchange->context);
    g_free(uri);
    if (!answered) return false;  // A step still runs and will write into the exchange: keep it.
    if (exchange->connection) {
        g_dbus_connection_close_sync(exchange->connection, nullptr, nullptr);
        g_object_unref(exchange->connection);
    }
    // Let the closed connection's last callbacks run before the context goes.
    while (g_main_context_iteration(exchange->context, FALSE)) {
    }
    g_object_unref(exchange->cancellable);
    g_main_context_unref(exchange->context);
    delete exchange;
    return shown;
}

std::string reveal_parent_folder(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

tolvane::Status reveal(const std::string& path) {
    if (show_over_bus(path)) return {};
    return open_path_or_url(reveal_parent_folder(path), false);
}

}  // namespace platform
