// The core's side of the native host: loading the module, and the `HostCore` through which the
// host's reports reach the window records, the URL-scheme handlers and the command path.
//
// Each window's page gets a channel sink of its own, made anew at every page load, so a channel
// an earlier page of the window made (its numbers start again at each load) never reaches the
// next one.
#include "platform/shown_windows.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "ground/utf8.h"
#include "http/url_encoding.h"
#include "json/json.h"
#include "logging/logging.h"
#include "platform/calls.h"
#include "platform/detail.h"
#include "platform/host.h"
#include "platform/loop.h"
#include "platform/windows.h"
#include "tasks/tasks.h"

namespace platform {
namespace {

// Connects the core to a window host loaded at run time. Reports come in through Link, which
// passes window changes to the detail functions, hands scheme requests to a worker task and turns
// command requests into Call objects whose responders write the HTTP-like answer. Messages go out
// the other way: PageChannels and PageEvents serialize JSON where they are called, then post a job
// that looks up g_host and delivers the text. show_windows must succeed before anything is
// delivered, because it publishes g_host only once the host has started.
constexpr std::string_view SHOWN_TARGET = "tolvane_desktop_lib::platform::host";
constexpr const char* HOST_MODULE_NAME = "libtolvane_gtk_host.so";
// The schemes the web views load from the core's handlers: the app's own assets and the three
// document schemes.
constexpr const char* SERVED_SCHEMES[] = {"tolvane", "tolvanepreview", "tolvanesealed", "tolvanecache"};
constexpr std::string_view IPC_PREFIX = "ipc://localhost/";

// Null until show_windows has started the host, and not cleared afterwards. Posted jobs load it
// when they run and drop their message if it is still null.
std::atomic<host::Host*> g_host{nullptr};
std::atomic<int> g_system_theme{-1};  // -1: unknown, else a Theme

// The calling page may read the answer: the app's own pages get their values, any other page
// (one that somehow held the key) only ever a refusal, which it is told as a page of the app is.
host::Response json_response(int status, const std::string& json_text, const std::string& origin) {
    host::Response response;
    response.status = status;
    response.headers["Content-Type"] = "application/json";
    response.headers["Access-Control-Allow-Origin"] = origin;
    response.body.assign(json_text.begin(), json_text.end());
    return response;
}

// Compact JSON on one line. The replace handler swaps invalid UTF-8 for the replacement character,
// where the library's default would throw while an answer is being written.
std::string answer_text(const Answer& value) { return value.dump(-1, ' ', false, Answer::error_handler_t::replace); }

std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Compares invoke keys in time independent of where they differ.
bool same_key(const std::string& a, const std::string& b) {
    // Equal lengths are required before the loop, so the index is in range for both strings.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered with OR and the loop runs to the end: once one byte pair such as
    // 'a' and 'c' has set diff to 2, later equal pairs cannot clear it.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool is_json_body(const host::Request& request) {
    auto it = request.headers.find("content-type");
    if (it == request.headers.end()) return false;
    // Parameters, spaces and letter case do not count: "Application/JSON; charset=utf-8" is cut at
    // the semicolon, lower-cased and matches. Without a semicolon find gives npos and substr keeps
    // the whole value.
    std::string type = it->second.substr(0, it->second.find(';'));
    type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }), type.end());
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    return type == "application/json";
}

// Channel messages of one page load of one window.
class PageChannels : public ChannelSink {
public:
    explicit PageChannels(std::string label) : label_(std::move(label)) {}
    void channel_message(std::uint32_t channel, const Json& message) override {
        std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
        // The job owns copies of the label and text and holds no pointer to this sink, so it can
        // still run after a new page load has destroyed the sink.
        post([label = label_, channel, text = std::move(text)] {
            if (host::Host* h = g_host.load()) h->deliver_channel(label, channel, text);
        });
    }

private:
    std::string label_;
};

// Events to the pages, beside the bridge's clients.
class PageEvents : public EventSink {
public:
    // The payload, event name and window are views or references belonging to the caller, so they
    // become owned strings before the job is posted. An event without a window is posted with an
    // empty label.
    void deliver(const std::optional<std::string>& window, std::string_view event, const Json& payload) override {
        std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
        post([label = window.value_or(std::string()), event = std::string(event), text = std::move(text)] {
            if (host::Host* h = g_host.load()) h->deliver_event(label, event, text);
        });
    }
};

// Window reports are forwarded as they come; the state kept here is just the invoke key and the
// current channel sink of each window label.
class Link : public host::HostCore {
public:
    explicit Link(std::string invoke_key) : invoke_key_(std::move(invoke_key)) {}

    void run_queued_jobs() override { detail::run_queued_jobs(); }

    void window_focus(const std::string& label, bool focused) override { detail::shown_focus(label, focused); }

    void window_geometry(const std::string& label, host::Rect g) override {
        detail::shown_geometry(label, Geometry{g.x, g.y, g.width, g.height});
    }

    void window_state(const std::string& label, bool maximized, bool fullscreen, bool minimized) override {
        detail::shown_state(label, maximized, fullscreen, minimized);
    }

    void window_close_requested(const std::string& label) override { detail::shown_close_requested(label); }

    void system_theme_changed(host::Dark dark) override {
        // Any value other than yes counts as light, here as in show_windows.
        const Theme theme = dark == host::Dark::yes ? Theme::dark : Theme::light;
        // Stored before set_theme runs, so code reached from that call already reads the new value
        // through shown_system_theme.
        g_system_theme.store(static_cast<int>(theme));
        (void)set_theme(std::nullopt, theme);
    }

    void page_load(const std::string& label, const std::string& url, bool finished) override {
        // The sink is replaced when a load starts, not when it finishes: by the finish the new
        // page's scripts may already have made calls, and their channels would be cut off.
        if (!finished) new_page_channels(label);
        if (logging::enabled(logging::Level::debug))
            logging::debug(SHOWN_TARGET, "window " + label + (finished ? " finished loading " : " started loading ") +
                                             logging::outside_value(url));
        detail::shown_page_load(label);
    }

    bool navigation_allowed(const std::string& label, const std::string& url, bool user_asked) override {
        return detail::shown_navigation_allowed(label, url, user_asked);
    }

    void scheme_request(const std::string& label, host::Request request, host::Finish finish) override {
        SchemeRequest r;
        r.method = std::move(request.method);
        r.url = std::move(request.url);
        r.headers = std::move(request.headers);
        r.body = std::move(request.body);
        r.window = label;
        // Translates the core's response type back into the host's. The responder owns finish, so
        // the request can be answered after this method has returned, from whichever thread the
        // handler uses.
        SchemeResponder responder([finish = std::move(finish)](SchemeResponse response) {
            host::Response out;
            out.status = response.status;
            out.headers = std::move(response.headers);
            out.body = std::move(response.body);
            finish(std::move(out));
        });
        // A handler may read a file or wait on the network: never on the main thread.
        tasks::spawn_blocking([r = std::move(r), responder]() mutable { fetch(std::move(r), responder); },
                              "web view scheme request");
    }

    void command_call(const std::string& label, host::Request request, host::Finish finish) override {
        const std::string name = command_name(request.url);
        auto key = request.headers.find(host::INVOKE_KEY_HEADER);
        if (key == request.headers.end() || !same_key(key->second, invoke_key_)) {
            // Dropped unanswered, as a bridge frame with a foreign key is; the line shows no key.
            std::fprintf(stderr, "tolvane: a web view call to %s carried no invoke key or another one; dropped it\n",
                         logging::outside_value(name).c_str());
            return;
        }
        // Copied out now because the headers are moved into the call further down, while the
        // responder needs the origin for every answer. A request without the header is treated as
        // having the origin "null".
        auto origin_header = request.headers.find("origin");
        const std::string origin = origin_header == request.headers.end() ? "null" : origin_header->second;
        // Checked after the key, so that only a caller holding the key is told anything, this
        // refusal included.
        if (request.method != "POST") {
            finish(json_response(405, answer_text(Answer("a command is called with POST")), origin));
            return;
        }
        Call call;
        call.name = name;
        if (is_json_body(request)) {
            // A JSON call with no body means no arguments and becomes {}, since parsing empty text
            // would fail.
            if (request.body.empty()) {
                call.args = Json::object();
            } else {
                auto args = json::parse(text_of(request.body));
                if (!args) {
                    finish(json_response(400, answer_text(Answer("invalid args: " + args.error().text())), origin));
                    return;
                }
                // Arguments are looked up by name, so valid JSON such as [1,2] or "x" is refused
                // with a 400 that says what was found instead.
                if (!args->is_object()) {
                    finish(json_response(
                        400, answer_text(Answer("invalid args: expected a map, found " + json::describe(*args))),
                        origin));
                    return;
                }
                call.args = std::move(*args);
            }
        } else {
            // Any other content type, or none, passes the bytes through unparsed in body and
            // leaves args at its default.
            call.body = std::move(request.body);
        }
        // The key has done its work; removing it keeps it out of the headers that command handlers
        // see.
        request.headers.erase(host::INVOKE_KEY_HEADER);
        call.headers = std::move(request.headers);
        call.window = label;
        call.origin = origin;
        // A weak reference: a command that outlives its page does not keep that page's sink alive,
        // and finds it gone after the window's next load.
        call.channels = page_channels(label);
        // Both callbacks below must reach the same finish, so it is shared rather than moved into
        // one of them.
        auto shared_finish = std::make_shared<host::Finish>(std::move(finish));
        // The first callback serializes a value and maps failure to 400; the second sends JSON
        // text that is already serialized, with 200, and skips another dump.
        call.responder = Responder(
            [shared_finish, origin](bool ok, const Answer& value) {
                (*shared_finish)(json_response(ok ? 200 : 400, answer_text(value), origin));
            },
            [shared_finish, origin](std::shared_ptr<const std::string> json) {
                (*shared_finish)(json_response(200, *json, origin));
            });
        deliver_call(std::move(call));
    }

    void menu_picked(const std::string& label, const std::string& id) override {
        // The host expects no result from a pick, so a failure can only be logged.
        if (auto picked = activate_menu_item(label, id); !picked)
            logging::warn(SHOWN_TARGET, "menu item " + id + " of window " + label + ": " + picked.error());
    }

    void dialog_answered(std::uint64_t id, std::optional<std::string> answer_json) override {
        std::optional<Json> answer;
        // Text that does not parse leaves answer empty, just like no text at all. answer_dialog is
        // called in either case, so the waiting side hears back.
        if (answer_json) {
            auto value = json::parse(*answer_json);
            if (value) answer = std::move(*value);
        }
        answer_dialog(id, std::move(answer));
    }

    void log(host::LogLevel level, const std::string& text) override {
        switch (level) {
            case host::LogLevel::debug: logging::debug(SHOWN_TARGET, text); break;
            case host::LogLevel::info: logging::info(SHOWN_TARGET, text); break;
            case host::LogLevel::warn: logging::warn(SHOWN_TARGET, text); break;
            case host::LogLevel::error: logging::error(SHOWN_TARGET, text); break;
        }
    }

private:
    // "ipc://localhost/<command>", the name percent-decoded ("plugin:fs|read_file" comes escaped).
    static std::string command_name(const std::string& url) {
        std::string_view rest = url;
        if (rest.starts_with(IPC_PREFIX)) rest.remove_prefix(IPC_PREFIX.size());
        rest = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
        return utf8::lossy(http::percent_decode(rest));
    }

    void new_page_channels(const std::string& label) {
        std::lock_guard<std::mutex> l(channels_mutex_);
        // Overwriting the entry drops the previous page's sink, and the weak references that
        // earlier calls hold then expire.
        channels_[label] = std::make_shared<PageChannels>(label);
    }

    std::weak_ptr<ChannelSink> page_channels(const std::string& label) {
        std::lock_guard<std::mutex> l(channels_mutex_);
        auto& sink = channels_[label];
        // Covers a call from a window for which no load start has been reported yet. The next load
        // start replaces this sink as well.
        if (!sink) sink = std::make_shared<PageChannels>(label);
        return sink;
    }

    // Never changes after construction, so command_call reads it without a lock.
    const std::string invoke_key_;
    // Guards channels_, which page_load and command_call both use.
    std::mutex channels_mutex_;
    // The lasting owner of each sink, as calls receive weak references only. Entries are replaced
    // per label and not removed.
    std::map<std::string, std::shared_ptr<PageChannels>> channels_;
};

std::string program_folder() {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0) return ".";
    // readlink writes no terminating NUL, so the buffer is cut to the length it reported.
    // "/opt/app/bin/tolvane" then gives "/opt/app/bin".
    path.resize(static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// A variable that is set but empty counts as absent.
bool names_a_display(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

}  // namespace

// Looks at the environment only; it does not try to connect, so starting the host can still fail
// when this is true.
bool display_present() { return names_a_display("DISPLAY") || names_a_display("WAYLAND_DISPLAY"); }

std::filesystem::path host_module_path() { return std::filesystem::path(program_folder()) / HOST_MODULE_NAME; }

tolvane::Status show_windows(const std::string& invoke_key) {
    // Once windows are shown, further calls succeed at once and their key is ignored.
    if (g_host.load()) return {};
    const std::filesystem::path path = host_module_path();
    // Kept loaded for the rest of the process: the host's code runs until the end.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* why = ::dlerror();
        return tolvane::fail("cannot load the window host " + path.string() + ": " + (why ? why : "unknown error"));
    }
    using Create = host::Host* (*)(int);
    auto create = reinterpret_cast<Create>(::dlsym(module, host::HOST_CREATE_SYMBOL));
    // The module is told which interface version the core was built with and may answer null. A
    // missing symbol ends in the same failure below.
    host::Host* made = create ? create(host::HOST_INTERFACE_VERSION) : nullptr;
    if (!made) return tolvane::fail("the window host module was built for another version of Tolvane");

    static Link* link = new Link(invoke_key);  // lives as long as the host
    host::StartOptions options;
    options.schemes.assign(std::begin(SERVED_SCHEMES), std::end(SERVED_SCHEMES));
    options.app_origin = APP_ORIGIN;
    options.invoke_key = invoke_key;
    options.console_to_stdout = logging::enabled(logging::Level::debug);
    std::string error;
    // A host that fails to start is deleted and g_host stays null, so windows_shown remains false
    // and the error text reaches the caller.
    if (!made->start(link, options, &error)) {
        delete made;
        return tolvane::fail(error);
    }
    // The theme is stored before g_host, so whoever sees the host published can also read a known
    // theme.
    g_system_theme.store(static_cast<int>(made->system_dark() == host::Dark::yes ? Theme::dark : Theme::light));
    g_host.store(made);
    // Registered after g_host is set and on the success path alone, so a failed start leaves no
    // sink behind.
    add_event_sink(std::make_shared<PageEvents>());
    logging::info(SHOWN_TARGET, "windows are shown by " + path.string());
    return {};
}

bool windows_shown() { return g_host.load() != nullptr; }

namespace detail {

host::Host* host() { return g_host.load(); }

std::optional<Theme> shown_system_theme() {
    const int theme = g_system_theme.load();
    // Negative is the unknown marker, kept until the host has started or reported a theme; it must
    // not be cast to Theme.
    if (theme < 0) return std::nullopt;
    return static_cast<Theme>(theme);
}

}  // namespace detail

}  // namespace platform
