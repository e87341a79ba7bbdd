// The program: starts the core in a fixed order (the crash client, the plugins needed before any
// window, the managed states, the web views' schemes, the hooks, the configuration context, the
// build, the loop), or runs one of the bridge's command-line clients.
#include "app/run.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "activity_capture/feed.h"
#include "app/context.h"
#include "app/register_commands.h"
#include "app/setup.h"
#include "app/startup_trace.h"
#include "app/window_events.h"
#include "app_updates/install_lock.h"
#include "app_updates/staged_update/staged_update.h"
#include "app_updates/update_check.h"
#include "assets/assets.h"
#include "boot_trace/boot_trace.h"
#include "bridge/bridge.h"
#include "bridge/client.h"
#include "commands/commands.h"
#include "config/config.h"
#include "file_watcher/file_watcher.h"
#include "home_watcher/home_watcher.h"
#include "html_preview/html_preview.h"
#include "installs/registry.h"
#include "json/json.h"
#include "lib/app_state.h"
#include "lib/command_reference.h"
#include "lib/guarded.h"
#include "lib/managed.h"
#include "libgit/libgit.h"
#include "links/links.h"
#include "logging/logging.h"
#include "observability/observability.h"
#include "open_transcripts/open_transcripts.h"
#include "persistence/earlier_windows.h"
#include "platform/calls.h"
#include "platform/folders.h"
#include "platform/limits.h"
#include "platform/page_memory.h"
#include "platform/loop.h"
#include "platform/open_urls.h"
#include "platform/plugins.h"
#include "platform/port_holder.h"
#include "platform/shown_windows.h"
#include "platform/window_geometry.h"
#include "resource_cache/resource_cache.h"
#include "sealed_html/sealed_html.h"
#include "sidecar/process.h"
#include "sidecar/sidecar.h"
#include "streamed_write/streams.h"
#include "tasks/tasks.h"
#include "tolvane_model/slot.h"
#include "turn_hooks/turn_hooks.h"
#include "workspace_import/import.h"

namespace tolvane {
namespace {

constexpr int EXIT_FAILURE_STATUS = 1;
constexpr int EXIT_USAGE = 2;
constexpr std::string_view TARGET = "tolvane_desktop_lib";

// The usage, made of each client's lines and its paragraph: `tolvane --help` prints them all,
// `tolvane SUB --help` (and a usage error of SUB) only SUB's.
struct ClientUsage {
    std::string_view name;
    std::string_view lines;
    std::string_view about;
};

constexpr std::string_view LAUNCH_LINES =
    "  tolvane [--headless] [tolvane-app:LINK ...]\n"
    "                                          start Tolvane (or hand the links to the running one);\n"
    "                                          with a display its windows are shown, --headless keeps\n"
    "                                          them records that only the clients below reach\n"
    "  tolvane --version | -V                  print the version\n";

constexpr ClientUsage CLIENT_USAGES[] = {
    {"call",
     "  tolvane call [OPTIONS] [--json] [--lenient] CMD ['JSON']\n"
     "                                          call a command of the running core (JSON: {})\n"
     "  tolvane call --list | --help [CMD]      the command names, or one command's arguments\n",
     "`call` prints the answer's value on standard output (a text as plain text, anything else as\n"
     "JSON) and exits 0; an error answer goes to standard error, alone, and exits 1. An error is\n"
     "printed as a person reads it (without its \"[rs:…] \" origin tag or its user-message marker),\n"
     "with a hint on the next line where the client can tell more (the window that holds a session,\n"
     "the program that holds the sign-in's port). --json prints the answer as the JSON value it came\n"
     "as, tags and all (an error as its JSON string on standard error), with the same exit codes.\n"
     "A key the command does not take is a usage error, named on standard error with the closest\n"
     "key it takes, and nothing is sent; --lenient names it and sends the call as written.\n"
     "Arguments are camelCase; `tolvane call --help CMD` (and docs/commands.md) lists them.\n"
     "--list and --help need no running core.\n"},
    {"listen", "  tolvane listen [OPTIONS]                print the window's events and channel messages\n",
     "`listen` prints one JSON line per event or channel message until the core closes.\n"},
    {"fetch", "  tolvane fetch [OPTIONS] URL             print what a URL-scheme handler answers\n",
     "`fetch` prints the status line, the headers, an empty line and the body, and exits 0 below\n"
     "status 400, else 1.\n"},
    {"ui",
     "  tolvane ui [OPTIONS] ACTION [ARG]       act on the window as a person would, or show the\n"
     "                                          records: windows | menu | focus | minimize | reload |\n"
     "                                          navigate URL | theme light|dark | pick ID | close\n",
     "`ui` prints the answer as `call` does: a success on standard output with exit 0, an error on\n"
     "standard error with exit 1.\n"},
};

constexpr std::string_view USAGE_END =
    "OPTIONS: --window W (the window to attach to; main), --origin O (the origin the calls come\n"
    "from; tolvane://localhost).\n"
    "Connection and attach failures, and output that cannot be written, go to standard error with\n"
    "exit 1; a usage error prints the usage on standard error with exit 2; `tolvane CLIENT --help`\n"
    "(or -h) prints that client's usage alone.\n"
    "The clients reach the running core at $XDG_RUNTIME_DIR/tolvane/bridge.sock, else at\n"
    "/tmp/tolvane-<uid>/bridge.sock.\n";

// The whole usage, or one client's (`subcommand` names one of CLIENT_USAGES).
std::string usage_text(std::string_view subcommand = {}) {
    std::string lines = "usage:\n";
    std::string about;
    if (subcommand.empty()) lines += LAUNCH_LINES;
    for (const ClientUsage& client : CLIENT_USAGES) {
        if (!subcommand.empty() && client.name != subcommand) continue;
        lines += client.lines;
        about += client.about;
    }
    return lines + "\n" + about + std::string(USAGE_END);
}

int usage(std::string_view subcommand = {}) {
    std::fputs(usage_text(subcommand).c_str(), stderr);
    return EXIT_USAGE;
}

// Asked for: the usage goes to standard output and is no failure.
int help(std::string_view subcommand = {}) {
    std::fputs(usage_text(subcommand).c_str(), stdout);
    return 0;
}

bool is_client(std::string_view arg) {
    return std::any_of(std::begin(CLIENT_USAGES), std::end(CLIENT_USAGES),
                       [arg](const ClientUsage& client) { return client.name == arg; });
}

bool is_help_flag(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// A link of the app's own schemes (a release's or a development build's), in any case.
bool is_link(std::string_view arg) { return links::begins_with_link_scheme(arg); }

// ---- The core ----

constexpr int EXIT_CONTEXT_FAILED = 101;
constexpr std::size_t CONTEXT_STACK_BYTES = 8'388'608;

std::string current_folder() {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

Status init_logging() {
    if (Status s = platform::ensure_private_dir(platform::app_data_dir()); !s) return s;
    if (Status s = platform::ensure_private_dir(platform::log_dir()); !s) return s;
    logging::Settings settings;
    settings.max_level = boot_trace::log_level_from_env();
    settings.to_stdout = true;
    settings.log_folder = platform::log_dir();
    settings.max_file_bytes = 1'048'576;
    settings.keep_dated_files = 2;
    logging::init(settings);
    return {};
}

// The descriptor limit raised at the start, told once the log is set up.
void log_descriptor_limit(const Result<platform::DescriptorLimit>& limit) {
    if (!limit) {
        logging::warn(TARGET, "[boot] " + limit.error());
        return;
    }
    if (limit->soft != limit->soft_before)
        logging::info(TARGET, "[boot] open-file limit raised from " + std::to_string(limit->soft_before) + " to " +
                                  std::to_string(limit->soft) + " (the hard limit)");
}

// A plugin is named when it is added and set up, in the order added, when the app is built.
struct Plugin {
    std::string name;
    std::function<Status()> set_up;
};

// What the build leaves running until the loop ends.
struct Core {
    std::vector<Plugin> plugins;
    std::unique_ptr<bridge::Server> bridge;
    // Set by the single-instance plugin when a running instance took this launch.
    bool handed_over = false;
    // What the single-instance plugin chose or replaced, for the log once it is set up.
    std::vector<std::string> bridge_notes;
};

void add_startup_plugin(Core& core, std::string name, std::function<Status()> set_up) {
    record_startup_step("plugin " + name);
    core.plugins.push_back({std::move(name), std::move(set_up)});
}

// One instance per user: the bridge socket is the single-instance channel. A running instance
// takes this launch's argv (and passes on only its links); otherwise this one starts serving.
// The bridge's folder is judged first, so nothing goes to a socket another user put in the way.
Status set_up_single_instance(Core& core, const std::vector<std::string>& args) {
    auto folder = platform::prepare_runtime_folder();
    if (!folder) return fail(folder.error());
    const auto socket = folder->dir / platform::BRIDGE_SOCKET_NAME;
    auto instance = bridge::hand_over_or_start({.socket_path = socket}, args, current_folder());
    if (!instance) return fail(instance.error());
    if (!*instance) {
        core.handed_over = true;
        return {};
    }
    core.bridge = std::move(instance).value();
    if (!folder->note.empty()) core.bridge_notes.push_back(folder->note);
    for (const std::string& note : core.bridge->start_notes()) core.bridge_notes.push_back(note);
    // This is the first instance: the links it was started with are kept, filtered as a second
    // launch's are, for whoever opens links once the app is up.
    platform::set_launch_urls(second_launch_links(std::vector<std::string>(args.begin() + 1, args.end())));
    return {};
}

// Sets up every plugin in order; stops at the first failure and after a hand-over.
Status build(Core& core) {
    for (Plugin& plugin : core.plugins) {
        if (Status s = plugin.set_up(); !s) return s;
        if (core.handed_over) return {};
    }
    return {};
}

struct ContextJob {
    std::optional<context::Context> context;
    std::string error;
    std::size_t stack_bytes = 0;
};

void* build_context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        pthread_attr_t attr;
        if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
            ::pthread_attr_getstacksize(&attr, &job->stack_bytes);
            ::pthread_attr_destroy(&attr);
        }
        context::Context context = context::build_context();
        assets::register_app_scheme(context.assets, std::string(context.record.content_security_policy));
        job->context = std::move(context);
    } catch (const std::exception& e) {
        job->error = e.what();
    } catch (...) {
        job->error = "unknown exception";
    }
    return nullptr;
}

// The configuration context is built on a thread of its own with an 8 MiB stack, which the main
// thread waits for. Fails with the thread's creation error.
Result<ContextJob> build_context_on_own_thread() {
    ContextJob job;
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    int rc = ::pthread_attr_setstacksize(&attr, CONTEXT_STACK_BYTES);
    pthread_t thread;
    if (rc == 0) rc = ::pthread_create(&thread, &attr, build_context_thread, &job);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    ::pthread_join(thread, nullptr);
    return job;
}

void register_schemes() {
    const std::pair<const char*, platform::SchemeHandler> schemes[] = {
        {"tolvanepreview", html_preview::handle_request},
        {"tolvanesealed", sealed_html::handle_request},
        {"tolvanecache", resource_cache::handle_request},
    };
    for (const auto& [scheme, handler] : schemes) {
        platform::register_scheme(scheme, handler);
        record_startup_step(std::string("scheme ") + scheme);
    }
}

// The quit's last step for the sidecars: the one whose input the quit closed has its grace to end
// by itself; whatever this run started and still runs then is ended with its process group, and
// the turns it left open are closed as interrupted before the process ends. Its output reader,
// reaching the end of the output, does that as for any end; here it is waited for a while, and done
// in its place should it not get there.
void end_sidecars_left_running() {
    const std::vector<std::uint64_t> ended =
        sidecar::end_left_running(std::chrono::steady_clock::now() + sidecar::QUIT_GRACE);
    for (const std::uint64_t generation : ended) {
        const auto deadline = std::chrono::steady_clock::now() + sidecar::QUIT_GRACE;
        while (turn_hooks::open_turns_of(generation) > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        (void)turn_hooks::on_sidecar_exit(generation);
    }
}

// The windows a person sees, when there is a display to show them on and `--headless` was not
// given. Fails with the host's reason; the core then does not start.
Status show_windows_if_asked(const std::vector<std::string>& args) {
    if (std::find(args.begin() + 1, args.end(), "--headless") != args.end()) return {};
    if (!platform::display_present()) return {};
    auto key = bridge::make_launch_key();
    if (!key) return fail(key.error());
    return platform::show_windows(*key);
}

int run_core(const std::vector<std::string>& args) {
    // Before the threads start: what a large walk or a flood of calls frees goes back to the system.
    platform::keep_heaps_small();
    // Before anything opens a file: the soft limit on open descriptors goes up to the hard one.
    const auto descriptor_limit = platform::raise_descriptor_limit();
    // Before anything reads the machine state: a fresh one takes an earlier build's window list.
    persistence::install_earlier_windows();
    // 1. The crash-report client, first, so everything after it can be reported.
    auto crash_reports = observability::init();
    if (!crash_reports) {
        std::fprintf(stderr, "tolvane: %s\n", crash_reports.error().c_str());
        return EXIT_FAILURE_STATUS;
    }
    record_startup_step("crash client");
    // libgit2 once, before any checkpoint work can start on a pool thread.
    libgit::init();

    // 2. The plugins needed before any window; they are set up when the app is built.
    Core core;
    add_startup_plugin(core, "single-instance", [&core, &args] { return set_up_single_instance(core, args); });
    add_startup_plugin(core, "process", platform::add_process_plugin);
    add_startup_plugin(core, "logging", [&core, &descriptor_limit] {
        if (Status s = init_logging(); !s) return s;
        log_descriptor_limit(descriptor_limit);
        for (const std::string& note : core.bridge_notes) logging::warn(TARGET, "[bridge] " + note);
        return platform::add_log_plugin();
    });
    add_startup_plugin(core, "window-state", platform::add_window_state_plugin);

    // 3. The managed states, in their order; each later component adds its own here. They live
    // to the end of the process: `main` forgets them only once the task pool is closed, and a
    // test that runs this again in one process forgets them itself.
    managed::manage(std::make_shared<AppState>());
    record_startup_step("state AppState");
    managed::manage(std::make_shared<sidecar::SidecarState>());
    record_startup_step("state SidecarState");
    managed::manage(std::make_shared<open_transcripts::TranscriptState>());
    record_startup_step("state TranscriptState");
    managed::manage(std::make_shared<app_updates::PendingUpdate>());
    record_startup_step("state PendingUpdate");
    managed::manage(std::make_shared<app_updates::InstallLock>());
    record_startup_step("state InstallLock");
    managed::manage(std::make_shared<app_updates::staged_update::Staged>());
    record_startup_step("state Staged");
    managed::manage(std::make_shared<file_watcher::WatcherState>());
    record_startup_step("state WatcherState");
    managed::manage(std::make_shared<home_watcher::HomeWatcherState>());
    record_startup_step("state HomeWatcherState");
    managed::manage(std::make_shared<activity_capture::feed::ListingCache>());
    record_startup_step("state ListingCache");
    managed::manage(std::make_shared<tolvane_model::LocalServerState>());
    record_startup_step("state LocalServerState");
    managed::manage(std::make_shared<installs::InstallRegistry>());
    record_startup_step("state InstallRegistry");

    // 4. The web views' custom schemes, the sealed documents they serve, then the upload streams and
    // the folder imports.
    register_schemes();
    managed::manage(std::make_shared<sealed_html::SealedDocuments>());
    record_startup_step("state SealedDocuments");
    managed::manage(std::make_shared<streamed_write::Streams>());
    record_startup_step("state Streams");
    managed::manage(std::make_shared<workspace_import::ImportState>());
    record_startup_step("state ImportState");

    // 5. The hooks: setup, page load, window events, then the command dispatcher.
    platform::LoopHooks loop_hooks;
    loop_hooks.setup = run_setup;
    record_startup_step("hook setup");
    platform::set_page_load_hook(on_page_load);
    record_startup_step("hook page-load");
    platform::set_window_event_hook(on_window_event);
    record_startup_step("hook window-event");
    auto commands = std::make_shared<Commands>();
    register_all(*commands);
    install_dispatcher(commands);
    record_startup_step("hook invoke");

    // 6. The configuration context.
    auto context = build_context_on_own_thread();
    if (!context) {
        std::fprintf(stderr, "tolvane: %s\n", context.error().c_str());
        return EXIT_CONTEXT_FAILED;
    }
    record_startup_step("context thread (" + std::to_string(context->stack_bytes) + "-byte stack)");
    if (!context->context) {
        std::fprintf(stderr, "tolvane: the generated context failed during creation: %s\n", context->error.c_str());
        return EXIT_CONTEXT_FAILED;
    }

    // 7. The build: the plugins are set up.
    record_startup_step("build");
    if (Status built = build(core); !built) {
        std::fprintf(stderr, "error while building Tolvane Desktop: %s\n", built.error().c_str());
        logging::shutdown();
        return EXIT_FAILURE_STATUS;
    }
    if (core.handed_over) {
        // A notice, not output: whoever reads this launch's standard output gets nothing.
        std::fputs("Tolvane is already running; this launch was handed over to it.\n", stderr);
        return 0;
    }
    logging::info(TARGET, "command bridge at " + core.bridge->socket_path().string());
    if (Status shown = show_windows_if_asked(args); !shown) {
        std::fprintf(stderr, "tolvane: %s\n", shown.error().c_str());
        logging::error(TARGET, shown.error());
        core.bridge->stop();
        logging::shutdown();
        return EXIT_FAILURE_STATUS;
    }

    loop_hooks.on_run_event = on_run_event;
    loop_hooks.on_second_launch = on_second_launch;
    // A restart replaces the process without returning here: the sidecars end before it too (the
    // bridge stopped in its exit handler).
    loop_hooks.before_restart = [] { run_logged("sidecar::end_left_running", [] { end_sidecars_left_running(); }); };
    const int code = platform::run_loop(std::move(loop_hooks));

    core.bridge->stop();
    run_logged("sidecar::end_left_running", [] { end_sidecars_left_running(); });
    logging::info(TARGET, "Tolvane exits with code " + std::to_string(code));
    logging::shutdown();
    return code;
}

// ---- The command-line clients ----

struct ClientArgs {
    std::string window = "main";
    std::string origin = platform::APP_ORIGIN;
    std::vector<std::string> rest;
    // `call` only: the answer as its JSON value; a key the command does not take sent anyway.
    bool json = false;
    bool lenient = false;
};

// `[--window W] [--origin O] ARGS...`, and for `call` also `--json` and `--lenient`; absent when
// the options are malformed.
std::optional<ClientArgs> parse_client_args(const std::vector<std::string>& args, bool call_options) {
    ClientArgs out;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        if (call_options && (args[i] == "--json" || args[i] == "--lenient")) {
            (args[i] == "--json" ? out.json : out.lenient) = true;
            continue;
        }
        if (args[i] != "--window" && args[i] != "--origin") break;
        if (i + 1 >= args.size()) return std::nullopt;
        (args[i] == "--window" ? out.window : out.origin) = args[i + 1];
        ++i;
    }
    for (; i < args.size(); ++i) {
        if (args[i].starts_with("--")) return std::nullopt;
        out.rest.push_back(args[i]);
    }
    return out;
}

std::filesystem::path bridge_socket() {
    return platform::find_runtime_folder().dir / platform::BRIDGE_SOCKET_NAME;
}

std::optional<bridge::Client> connect_attached(const ClientArgs& a) {
    // Where the app is: a client that finds the usual folder taken by someone else says so once.
    const platform::RuntimeFolder folder = platform::find_runtime_folder();
    if (!folder.note.empty()) std::fprintf(stderr, "tolvane: %s\n", folder.note.c_str());
    const std::filesystem::path socket = folder.dir / platform::BRIDGE_SOCKET_NAME;
    auto client = bridge::Client::connect(socket);
    if (!client) {
        std::string text = client.error();
        // Most often nothing listens there: the app is not running (or runs with another
        // XDG_RUNTIME_DIR), so say where the client looked and how to start it.
        if (text.starts_with("cannot connect to "))
            text += "\nis Tolvane running? start it with `tolvane` (the client looked in " +
                    socket.parent_path().string() +
                    "/: $XDG_RUNTIME_DIR/tolvane/, else /tmp/tolvane-<uid>/)";
        std::fprintf(stderr, "%s\n", text.c_str());
        return std::nullopt;
    }
    auto key = client->attach(a.window, a.origin);
    if (!key) {
        std::fprintf(stderr, "%s\n", key.error().c_str());
        return std::nullopt;
    }
    return std::move(client).value();
}

// The first error a flush of standard output met: a failed flush drops what it held, so a later
// one succeeds and its errno says nothing.
int stdout_error = 0;

// Whether all that was printed so far reached standard output.
bool stdout_flushed() {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    if (stdout_error == 0) stdout_error = errno;
    return false;
}

// What a client or the help printed must have reached standard output: a full disk or a reader
// that went away (SIGPIPE is ignored, so the write just fails) is a failure, not exit 0 with the
// output cut short.
int with_output_written(int code) {
    if (stdout_flushed()) return code;
    std::fprintf(stderr, "tolvane: could not write to standard output%s%s\n", stdout_error ? ": " : "",
                 stdout_error ? std::strerror(stdout_error) : "");
    return EXIT_FAILURE_STATUS;
}

void print_text(std::string_view text, std::FILE* to = stdout) {
    std::fwrite(text.data(), 1, text.size(), to);
    std::fputc('\n', to);
}

// A failure text and a hint carry outside text as it is (a folder's name, a process's name): their
// control characters, C1 included, are printed as `\u{1b}`, so none can colour, move or retitle the
// terminal or forge a line. A failure keeps its own line feeds; a hint is one line.
std::string shown_on_terminal(std::string_view text, bool keep_line_feeds) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto code = static_cast<unsigned char>(text[i]);
        const bool c1 = code == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0 &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80;
        if (c1) code = static_cast<unsigned char>(text[++i]);
        if (c1 || ((code < 0x20 || code == 0x7f) && code != '\t' && !(keep_line_feeds && code == '\n'))) {
            out += "\\u{";
            if (code >= 0x10) out += HEX[code >> 4];
            out += HEX[code & 0xf];
            out += '}';
        } else {
            out += static_cast<char>(code);
        }
    }
    return out;
}

// Prints an answer's value (a text as plain text, anything else as compact JSON in the core's
// key order, as a web view would see it), from where it stands, not copied: a success on standard
// output with exit 0, an error answer alone on standard error with exit 1, so a script reads
// standard output only for what succeeded.
int print_answer(const Result<bridge::Client::Answer>& answer) {
    if (!answer) {
        std::fprintf(stderr, "%s\n", answer.error().c_str());
        return EXIT_FAILURE_STATUS;
    }
    std::FILE* to = answer->ok ? stdout : stderr;
    if (answer->value.is_string()) {
        print_text(answer->value.get_ref<const std::string&>(), to);
    } else if (auto text = answer->value_view()) {
        print_text(*text, to);
    } else {
        print_text(answer->value_text(), to);
    }
    return answer->ok ? 0 : EXIT_FAILURE_STATUS;
}

// A key, its case and its separators folded, so `session_id`, `SessionID` and `sessionId` meet.
std::string folded_key(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '_' || c == '-') continue;
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return out;
}

// The edits (insert, delete, replace one character) that turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The key of `keys` meant by a mistyped `key`: the one equal once folded, else the nearest within
// two edits of the folded forms (and fewer edits than the key has letters, so a short key is not
// matched to anything); the first in the reference's order on a tie.
std::optional<std::string> closest_key(std::string_view key, const std::vector<std::string>& keys) {
    constexpr std::size_t MOST_EDITS = 2;
    const std::string mistyped = folded_key(key);
    std::optional<std::string> best;
    std::size_t best_edits = MOST_EDITS + 1;
    for (const std::string& candidate : keys) {
        const std::size_t edits = edit_distance(mistyped, folded_key(candidate));
        if (edits < best_edits && edits < mistyped.size()) {
            best = candidate;
            best_edits = edits;
        }
    }
    return best;
}

// The core ignores a key its handler does not read, so a misspelt one would pass unseen: the
// client names each such key on standard error (from the compiled-in reference). Answers whether
// there was one. Nothing is said for a command the reference does not know.
bool name_unknown_keys(const std::string& command, const nlohmann::json& args) {
    if (!args.is_object()) return false;
    const auto keys = command_argument_keys(command);
    if (!keys) return false;
    bool unknown = false;
    for (const auto& [key, value] : args.items()) {
        if (std::find(keys->begin(), keys->end(), key) != keys->end()) continue;
        std::string text = "unknown key " + key + " for " + command;
        if (keys->empty())
            text += "; it takes no arguments";
        else if (auto meant = closest_key(key, *keys))
            text += "; did you mean " + *meant + "?";
        else
            text += "; `tolvane call --help " + command + "` lists the keys it takes";
        std::fprintf(stderr, "%s\n", text.c_str());
        unknown = true;
    }
    return unknown;
}

// The text a person reads, as the UI shows it: an origin tag ("[rs:<origin>] ") is taken off, and
// a user message is what follows its marker, trimmed.
std::string readable_text(std::string text) {
    constexpr std::string_view TAG = "[rs:";
    constexpr std::string_view USER_MESSAGE = "tolvane:user-message:";
    if (text.starts_with(TAG)) {
        if (const auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
    }
    if (text.starts_with(USER_MESSAGE)) {
        constexpr std::string_view BLANKS = " \t\r\n\f\v";
        text.erase(0, USER_MESSAGE.size());
        text.erase(0, std::min(text.size(), text.find_first_not_of(BLANKS)));
        text.erase(text.find_last_not_of(BLANKS) + 1);
    }
    return text;
}

// Whether the list of sessions that `label`'s window shows holds `session_id`; a window that
// cannot be reached is taken as not holding it.
bool window_holds_session(const ClientArgs& a, const std::string& label, const std::string& session_id) {
    auto client = bridge::Client::connect(bridge_socket());
    if (!client || !client->attach(label, a.origin)) return false;
    auto sessions = client->call("list_sessions", nlohmann::json::object());
    if (!sessions || !sessions->ok || !sessions->value.is_array()) return false;
    return std::any_of(sessions->value.begin(), sessions->value.end(), [&](const nlohmann::json& session) {
        return session.is_object() && session.value("id", "") == session_id;
    });
}

// After a "Session not found" or "No working directory" of a command that takes `sessionId`:
// the window that shows the session, else, for the latter, that the window shows no folder.
std::optional<std::string> session_hint(bridge::Client& client, const ClientArgs& a, const nlohmann::json& args,
                                        const std::string& failure) {
    const bool no_folder = failure.starts_with("No working directory");
    if (failure != "Session not found" && !no_folder) return std::nullopt;
    const auto keys = command_argument_keys(a.rest[0]);
    if (!keys || std::find(keys->begin(), keys->end(), "sessionId") == keys->end()) return std::nullopt;
    const auto id = args.is_object() ? args.find("sessionId") : args.end();
    if (id != args.end() && id->is_string()) {
        const std::string session_id = id->get<std::string>();
        auto windows = client.dump_windows();
        if (windows && windows->ok && windows->value.is_array()) {
            for (const nlohmann::json& window : windows->value) {
                const std::string label = window.is_object() ? window.value("label", "") : "";
                if (label.empty() || label == a.window) continue;
                if (window_holds_session(a, label, session_id))
                    return "session " + session_id + " is in window " + label + ": call with --window " + label;
            }
        }
    }
    if (no_folder) return "window " + a.window + " shows no folder";
    return std::nullopt;
}

// After the sign-in's "another program … is using the port it needs (P)": who holds P, when the
// system tells.
std::optional<std::string> port_hint(const std::string& failure) {
    constexpr std::string_view PORT_IN_USE = "is using the port it needs (";
    const auto at = failure.find(PORT_IN_USE);
    if (at == std::string::npos) return std::nullopt;
    const char* digits = failure.c_str() + at + PORT_IN_USE.size();
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(digits, failure.c_str() + failure.size(), port);
    if (error != std::errc() || end == digits || *end != ')') return std::nullopt;
    const auto holder = platform::port_holder(port);
    if (!holder) return std::nullopt;
    return platform::port_holder_text(*holder);
}

// An answer of `call`: with --json as the JSON value it came as; else as `print_answer` prints it,
// an error as a person reads it, followed by what the client can tell about it.
int print_call_answer(bridge::Client& client, const ClientArgs& a, const nlohmann::json& args,
                      const Result<bridge::Client::Answer>& answer) {
    if (!answer) return print_answer(answer);
    std::FILE* to = answer->ok ? stdout : stderr;
    if (a.json) {
        if (auto text = answer->value_view())
            print_text(*text, to);
        else
            print_text(answer->value_text(), to);
        return answer->ok ? 0 : EXIT_FAILURE_STATUS;
    }
    if (answer->ok || !answer->value.is_string()) return print_answer(answer);
    const std::string failure = readable_text(answer->value.get<std::string>());
    print_text(shown_on_terminal(failure, true), stderr);
    std::optional<std::string> hint = session_hint(client, a, args, failure);
    if (!hint && a.rest[0] == "start_tolvane_login") hint = port_hint(failure);
    if (hint) print_text(shown_on_terminal(*hint, false), stderr);
    return EXIT_FAILURE_STATUS;
}

int run_call(const ClientArgs& a) {
    if (a.rest.empty() || a.rest.size() > 2) return usage("call");
    nlohmann::json args = nlohmann::json::object();
    if (a.rest.size() == 2) {
        auto parsed = json::parse(a.rest[1]);
        if (!parsed) {
            std::fprintf(stderr, "invalid JSON arguments: %s\n", parsed.error().text().c_str());
            return EXIT_USAGE;
        }
        args = std::move(parsed).value();
    }
    // As bad JSON is, a key the command does not take is refused before anything is sent.
    if (name_unknown_keys(a.rest[0], args) && !a.lenient) {
        std::fputs("nothing was sent; --lenient sends the call as written\n", stderr);
        return EXIT_USAGE;
    }
    auto client = connect_attached(a);
    if (!client) return EXIT_FAILURE_STATUS;
    // The answer is printed as it came, never parsed: a listing of any size is held about once.
    return print_call_answer(*client, a, args, client->call(a.rest[0], args, std::nullopt, bridge::Client::Keep::text));
}

// `tolvane call --list` and `tolvane call --help NAME`: answered from the program itself, with no
// core running; absent for any other call.
std::optional<int> run_call_reference(const std::vector<std::string>& rest) {
    if (rest.empty()) return std::nullopt;
    if (rest.size() == 1 && rest[0] == "--list") {
        for (const CommandName& command : command_table()) print_text(std::string(command.name));
        return 0;
    }
    if (!is_help_flag(rest[0])) return std::nullopt;
    if (rest.size() == 1) return help("call");
    if (rest.size() != 2) return usage("call");
    auto entry = command_reference_entry(rest[1]);
    if (!entry || !command_kind(rest[1])) {
        std::fprintf(stderr, "tolvane: there is no command %s; `tolvane call --list` prints the names\n",
                     rest[1].c_str());
        return EXIT_USAGE;
    }
    print_text(*entry);
    return 0;
}

int run_listen(const ClientArgs& a) {
    if (!a.rest.empty()) return usage("listen");
    auto client = connect_attached(a);
    if (!client) return EXIT_FAILURE_STATUS;
    // Until the server closes the connection, or until a line cannot be written: a reader that
    // went away reads no more, and the caller says so (`with_output_written`).
    for (;;) {
        auto message = client->next_message();
        if (!message) return 0;
        const std::string line = json::compact(*message);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        if (!stdout_flushed()) return 0;
    }
}

int run_fetch(const ClientArgs& a) {
    if (a.rest.size() != 1) return usage("fetch");
    auto client = connect_attached(a);
    if (!client) return EXIT_FAILURE_STATUS;
    auto response = client->fetch(a.rest[0]);
    if (!response) {
        std::fprintf(stderr, "%s\n", response.error().c_str());
        return EXIT_FAILURE_STATUS;
    }
    std::string head = std::to_string(response->status) + "\n";
    for (const auto& [name, value] : response->headers) head += name + ": " + value + "\n";
    head += "\n";
    std::fwrite(head.data(), 1, head.size(), stdout);
    std::fwrite(response->body.data(), 1, response->body.size(), stdout);
    return response->status < 400 ? 0 : EXIT_FAILURE_STATUS;
}

int run_ui(const ClientArgs& a) {
    if (a.rest.empty()) return usage("ui");
    const std::string& action = a.rest[0];
    static const std::vector<std::string_view> WITHOUT_ARG = {"windows", "menu", "focus", "minimize", "reload",
                                                              "close"};
    static const std::vector<std::string_view> WITH_ARG = {"navigate", "theme", "pick"};
    const bool bare = std::find(WITHOUT_ARG.begin(), WITHOUT_ARG.end(), action) != WITHOUT_ARG.end();
    const bool with_arg = std::find(WITH_ARG.begin(), WITH_ARG.end(), action) != WITH_ARG.end();
    if (!(bare && a.rest.size() == 1) && !(with_arg && a.rest.size() == 2)) return usage("ui");
    if (action == "theme" && a.rest[1] != "light" && a.rest[1] != "dark") return usage("ui");
    auto client = connect_attached(a);
    if (!client) return EXIT_FAILURE_STATUS;
    if (action == "windows") return print_answer(client->dump_windows());
    if (action == "menu") return print_answer(client->dump_menu());
    if (action == "focus") return print_answer(client->focus_window());
    if (action == "minimize") return print_answer(client->minimize_window());
    if (action == "reload") return print_answer(client->reload_window());
    if (action == "close") return print_answer(client->close_window());
    if (action == "navigate") return print_answer(client->navigate(a.rest[1]));
    if (action == "theme") return print_answer(client->set_appearance(a.rest[1]));
    return print_answer(client->pick_menu_item(a.rest[1]));
}

int run_client(const std::string& subcommand, const std::vector<std::string>& rest) {
    if (subcommand == "call") {
        if (auto answered = run_call_reference(rest)) return *answered;
    } else if (rest.size() == 1 && is_help_flag(rest[0])) {
        return help(subcommand);
    }
    auto parsed = parse_client_args(rest, subcommand == "call");
    if (!parsed) return usage(subcommand);
    if (subcommand == "call") return run_call(*parsed);
    if (subcommand == "ui") return run_ui(*parsed);
    if (subcommand == "listen") return run_listen(*parsed);
    return run_fetch(*parsed);
}

}  // namespace

int run(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (args.empty()) args.emplace_back("tolvane");
    // A peer that goes away must fail a write, not end the process (clients included).
    tasks::ignore_sigpipe();
    try {
        if (args.size() == 2 && is_help_flag(args[1])) return with_output_written(help());
        if (args.size() == 2 && (args[1] == "--version" || args[1] == "-V")) {
            // Keep this line's form: the previous build's update install runs the new program so
            // and installs it only when it answers exactly this.
            std::printf("%s %s\n", std::string(config::PRODUCT_NAME).c_str(), std::string(config::VERSION).c_str());
            return with_output_written(0);
        }
        if (args.size() >= 2) {
            const std::string& sub = args[1];
            if (is_client(sub))
                return with_output_written(run_client(sub, std::vector<std::string>(args.begin() + 2, args.end())));
            // A launch may carry only deep links (the desktop opens them as `tolvane <link>`).
            for (std::size_t i = 1; i < args.size(); ++i) {
                if (!is_link(args[i]) && args[i] != "--headless") return usage();
            }
        }
        return run_core(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tolvane: %s\n", e.what());
        return EXIT_FAILURE_STATUS;
    }
}

}  // namespace tolvane
