/*
 * Answers reads of one setting over D-Bus from a GLib main loop on a private thread. The
 * constructor blocks until that thread has tried to connect, register the object and take the
 * name, so `serving()` is settled once it returns. A change stores the number first and then
 * broadcasts it from the caller's thread. The destructor stops the loop and joins the thread
 * before the shared State is freed.
 */
#include "fake_portal.h"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace shown_windows_test {
namespace {

constexpr const char* INTERFACE_XML =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' name='namespace' direction='in'/><arg type='s' name='key' direction='in'/>"
    "<arg type='v' name='value' direction='out'/></method>"
    "<method name='ReadOne'><arg type='s' name='namespace' direction='in'/><arg type='s' name='key' direction='in'/>"
    "<arg type='v' name='value' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s' name='namespace'/><arg type='s' name='key'/>"
    "<arg type='v' name='value'/></signal>"
    "</interface></node>";
constexpr const char* PATH = "/org/freedesktop/portal/desktop";
constexpr const char* NAME = "org.freedesktop.portal.Desktop";

}  // namespace

// The pointers are set on the serving thread before the constructor stops waiting, so later
// readers need no lock. `scheme` is atomic because a handler may read it while another thread
// changes it.
struct FakePortal::State {
    std::atomic<std::uint32_t> scheme;
    std::atomic<bool> serving{false};
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    std::thread thread;
};

FakePortal::FakePortal(std::uint32_t color_scheme) : state_(std::make_unique<State>()) {
    state_->scheme = color_scheme;
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    state_->thread = std::thread([s = state_.get(), &ready] {
        s->context = g_main_context_new();
        // This thread now owns the context: calls to the object registered below are dispatched
        // here, and a quit sent before the loop runs waits in the context until it does.
        g_main_context_push_thread_default(s->context);
        s->loop = g_main_loop_new(s->context, FALSE);
        s->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (s->bus) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTERFACE_XML, nullptr);
            static const GDBusInterfaceVTable vtable = {
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
                   GDBusMethodInvocation* invocation, gpointer data) {
                    auto* s = static_cast<State*>(data);
                    const gchar* space = nullptr;
                    const gchar* key = nullptr;
                    g_variant_get(args, "(&s&s)", &space, &key);
                    if (g_strcmp0(space, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
                        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                                   "Requested setting not found");
                        return;
                    }
                    GVariant* value = g_variant_new_uint32(s->scheme.load());
                    // Read boxes the value once more than ReadOne.
                    if (g_strcmp0(method, "Read") == 0) value = g_variant_new_variant(value);
                    // With scheme 1, ReadOne answers a variant holding 1, and Read a variant
                    // holding a variant holding 1.
                    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
                },
                nullptr, nullptr, {}};
            // Registered before the name is requested, so a client that finds the name finds the
            // object too.
            g_dbus_connection_register_object(s->bus, PATH, node->interfaces[0], &vtable, s, nullptr, nullptr);
            g_dbus_node_info_unref(node);
            GVariant* owned = g_dbus_connection_call_sync(
                s->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", NAME, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000,
                nullptr, nullptr);
            // A failed call gives null and leaves `serving` false; a name owned by another
            // connection gives a reply other than 1, with the same result.
            if (owned) {
                guint32 reply = 0;
                g_variant_get(owned, "(u)", &reply);
                s->serving = reply == 1;  // the primary owner
                g_variant_unref(owned);
            }
        }
        ready.set_value();
        // Runs without a bus too, so the destructor ends the thread the same way in both cases.
        g_main_loop_run(s->loop);
        if (s->bus) g_object_unref(s->bus);
        g_main_loop_unref(s->loop);
        g_main_context_pop_thread_default(s->context);
        g_main_context_unref(s->context);
    });
    started.wait();
}

FakePortal::~FakePortal() {
    g_main_context_invoke(
        state_->context, [](gpointer loop) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
        state_->loop);
    // The thread holds a raw pointer to the State, so it must end before `state_` is destroyed.
    state_->thread.join();
}

bool FakePortal::serving() const { return state_->serving; }

void FakePortal::set_color_scheme(std::uint32_t color_scheme) {
    // Stored before the signal goes out, so a client that reads again on hearing it gets the new
    // value.
    state_->scheme = color_scheme;
    if (!state_->bus) return;
    g_dbus_connection_emit_signal(state_->bus, nullptr, PATH, "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                g_variant_new_uint32(color_scheme)),
                                  nullptr);
    g_dbus_connection_flush_sync(state_->bus, nullptr, nullptr);
}

}  // namespace shown_windows_test
