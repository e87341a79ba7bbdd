// The program: starts the core (private folders, logging, single instance, managed states, the
// command dispatcher, the bridge, the main loop), or runs one of the bridge's command-line
// clients.
#include "lib/run.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "boot_trace/boot_trace.h"
#include "json/json.h"
#include "lib/app_state.h"
#include "lib/commands.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "platform/bridge.h"
#include "platform/bridge_client.h"
#include "platform/calls.h"
#include "platform/folders.h"
#include "platform/loop.h"
#include "platform/windows.h"
#include "tasks/tasks.h"

namespace tolvane {
namespace {

constexpr int EXIT_FAILURE_STATUS = 1;
// Kept apart from 1 so that a script can tell a mistyped command line, bad JSON arguments
// included, from a command that ran and failed.
constexpr int EXIT_USAGE = 2;
constexpr std::string_view LINK_SCHEME = "tolvane-app:";
constexpr std::string_view TARGET = "tolvane_desktop_lib";

constexpr const char* USAGE =
    "usage:\n"
    "  tolvane [tolvane-app:LINK ...]          start Tolvane (or hand the links to the running one)\n"
    "  tolvane call [--window W] CMD ['JSON']  call a command of the running core (W: main, JSON: {})\n"
    "  tolvane listen [--window W]             print the window's events and channel messages\n"
    "  tolvane fetch [--window W] URL          print the body a URL-scheme handler answers\n"
    "\n"
    "`call` prints the answer's value (a text as plain text, anything else as JSON) and exits 0\n"
    "for a success, 1 for an error answer; connection and attach failures go to standard error.\n";

int usage() {
    // Goes to standard error, which keeps standard output for results that a caller may be piping.
    std::fputs(USAGE, stderr);
    return EXIT_USAGE;
}

// substr clamps its count to the text, so an argument shorter than the scheme compares unequal
// instead of throwing. The match is case-sensitive and looks at the prefix only.
bool is_link(std::string_view arg) { return arg.substr(0, LINK_SCHEME.size()) == LINK_SCHEME; }

// ---- The core ----

std::string current_folder() {
    std::error_code ec;
    // The error_code overload does not throw when the folder has been deleted or cannot be read;
    // the launch then goes on with an empty text.
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

Status init_logging() {
    // Both folders must be ready before logging::init is given the log folder. The first failure
    // returns with logging not yet set up, which is why run_core reports it through stderr alone.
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

// The first window, so the bridge has something to attach to until the full start-up restores
// the saved windows.
Status setup() {
    // Uses the same label as open_empty_main_window, so once this window exists the restore hook
    // finds it and does not open another.
    platform::WindowConfig main;
    main.label = "main";
    main.page = "index.html";
    main.title = "Tolvane";
    return platform::create_window(main);
}

int run_core(const std::vector<std::string>& args) {
    if (Status s = init_logging(); !s) {
        std::fprintf(stderr, "tolvane: cannot prepare the app folders: %s\n", s.error().c_str());
        return EXIT_FAILURE_STATUS;
    }

    // Comes before any state, command or socket is set up, so a launch that is handed over leaves
    // without having built a second core. The answer has three outcomes: an error, true for handed
    // over, and false for no running instance to take it.
    auto handed = platform::bridge::hand_over_to_running_instance(platform::bridge::default_socket_path(), args,
                                                                 current_folder());
    // Not fatal: the launch goes on as a core of its own, and a real conflict over the bridge can
    // still end it at Server::start below.
    if (!handed) {
        logging::warn(TARGET, "could not reach a running instance: " + handed.error());
    } else if (*handed) {
        std::puts("Tolvane is already running; this launch was handed over to it.");
        logging::shutdown();
        return 0;
    }

    // The state and the dispatcher are installed before the bridge starts, because a client may
    // send a call as soon as the socket accepts connections.
    managed::manage(std::make_shared<AppState>());
    auto commands = std::make_shared<Commands>();
    register_all(*commands);
    install_dispatcher(commands);

    auto server = platform::bridge::Server::start({});
    if (!server) {
        // Written to both places, since whoever started the program from a terminal may not be
        // looking at the log. From init_logging onwards, each return in this function shuts
        // logging down first.
        std::fprintf(stderr, "tolvane: cannot start the command bridge: %s\n", server.error().c_str());
        logging::error(TARGET, "cannot start the command bridge: " + server.error());
        logging::shutdown();
        return EXIT_FAILURE_STATUS;
    }
    std::string started = "Tolvane ";
    started += TOLVANE_VERSION;
    started += " started; bridge at ";
    started += (*server)->socket_path().string();
    logging::info(TARGET, started);

    platform::LoopHooks hooks;
    // Passed as a hook, not called here, so the window is created by the loop that will serve it.
    hooks.setup = setup;
    // A launch hands over its whole argument list, program name included, so `tolvane` with one
    // link counts as 2 arguments.
    hooks.on_second_launch = [](const std::vector<std::string>& argv, const std::string&) {
        logging::info(TARGET, "second launch handed over with " + std::to_string(argv.size()) + " arguments");
    };
    // Holds this thread until the loop ends. The bridge is stopped next and logging last, so that
    // messages written while stopping still reach the log.
    const int code = platform::run_loop(std::move(hooks));

    (*server)->stop();
    logging::info(TARGET, "Tolvane exits with code " + std::to_string(code));
    logging::shutdown();
    return code;
}

// ---- The command-line clients ----

struct ClientArgs {
    std::string window = "main";
    std::vector<std::string> rest;
};

// `[--window W] ARGS...`; absent when the options are malformed.
std::optional<ClientArgs> parse_client_args(const std::vector<std::string>& args) {
    ClientArgs out;
    std::size_t i = 0;
    // Options are read only ahead of the other arguments, and a repeated one replaces the earlier:
    // `--window a --window b` gives b.
    while (i < args.size() && args[i] == "--window") {
        if (i + 1 >= args.size()) return std::nullopt;
        out.window = args[i + 1];
        i += 2;
    }
    for (; i < args.size(); ++i) {
        // Catches an option put too late: `call CMD --window W` gets the usage text instead of
        // having "--window" taken for the JSON argument.
        if (args[i].starts_with("--")) return std::nullopt;
        out.rest.push_back(args[i]);
    }
    return out;
}

// Prints the reason for a failure itself, so callers just return status 1 without adding a
// message.
std::optional<platform::bridge::Client> connect_attached(const std::string& window) {
    auto client = platform::bridge::Client::connect(platform::bridge::default_socket_path());
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().c_str());
        return std::nullopt;
    }
    // Only the success of attaching matters here; the key itself is not used by these clients.
    auto key = client->attach(window);
    if (!key) {
        std::fprintf(stderr, "%s\n", key.error().c_str());
        return std::nullopt;
    }
    return std::move(client).value();
}

void print_value(const nlohmann::json& value) {
    // A text is taken out of its JSON form: "a b" prints without quotes and a line break inside it
    // prints as one, while an object prints as compact JSON.
    const std::string text = value.is_string() ? value.get<std::string>() : json::compact(value);
    // fwrite goes by length, so a text holding a zero byte is not cut short there.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

int run_call(const ClientArgs& a) {
    // rest[0] is the command and rest[1], when given, its JSON arguments. Without the second, the
    // call sends an empty object.
    if (a.rest.empty() || a.rest.size() > 2) return usage();
    nlohmann::json args = nlohmann::json::object();
    if (a.rest.size() == 2) {
        // Parsed before connecting, so bad JSON exits with 2 whether or not a core is running.
        auto parsed = json::parse(a.rest[1]);
        if (!parsed) {
            std::fprintf(stderr, "invalid JSON arguments: %s\n", parsed.error().text().c_str());
            return EXIT_USAGE;
        }
        args = std::move(parsed).value();
    }
    auto client = connect_attached(a.window);
    if (!client) return EXIT_FAILURE_STATUS;
    auto answer = client->call(a.rest[0], args);
    // This is a failure to get an answer at all. An error answer from the command passes this
    // test, has its value printed to standard output like a success, and shows only in the exit
    // status.
    if (!answer) {
        std::fprintf(stderr, "%s\n", answer.error().c_str());
        return EXIT_FAILURE_STATUS;
    }
    print_value(answer->value);
    return answer->ok ? 0 : EXIT_FAILURE_STATUS;
}

int run_listen(const ClientArgs& a) {
    if (!a.rest.empty()) return usage();
    auto client = connect_attached(a.window);
    if (!client) return EXIT_FAILURE_STATUS;
    // Until the server closes the connection.
    for (;;) {
        auto message = client->next_message();
        // The end of the messages counts as a normal end, so the exit status is 0.
        if (!message) return 0;
        const std::string line = json::compact(*message);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        // Standard output to a pipe is buffered in blocks; without the flush a reader would get
        // messages late and in bursts.
        std::fflush(stdout);
    }
}

int run_fetch(const ClientArgs& a) {
    if (a.rest.size() != 1) return usage();
    auto client = connect_attached(a.window);
    if (!client) return EXIT_FAILURE_STATUS;
    auto response = client->fetch(a.rest[0]);
    if (!response) {
        std::fprintf(stderr, "%s\n", response.error().c_str());
        return EXIT_FAILURE_STATUS;
    }
    // No line break is added, so a redirected body is byte for byte what the handler answered. It
    // is printed for error statuses too: a 404 writes its body and exits 1, a 304 exits 0.
    std::fwrite(response->body.data(), 1, response->body.size(), stdout);
    return response->status < 400 ? 0 : EXIT_FAILURE_STATUS;
}

// Relies on run having let through only the three known names, so whatever is neither "call" nor
// "listen" is "fetch". A new subcommand needs a branch here as well as a place in run's test.
int run_client(const std::string& subcommand, const std::vector<std::string>& rest) {
    auto parsed = parse_client_args(rest);
    if (!parsed) return usage();
    if (subcommand == "call") return run_call(*parsed);
    if (subcommand == "listen") return run_listen(*parsed);
    return run_fetch(*parsed);
}

}  // namespace

int run(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // argc may be 0; the stand-by name keeps args[0] the program name, so real arguments start at
    // index 1.
    if (args.empty()) args.emplace_back("tolvane");
    // A peer that goes away must fail a write, not end the process (clients included).
    tasks::ignore_sigpipe();
    try {
        if (args.size() >= 2) {
            const std::string& sub = args[1];
            if (sub == "call" || sub == "listen" || sub == "fetch")
                return run_client(sub, std::vector<std::string>(args.begin() + 2, args.end()));
            // A launch may carry only deep links (the desktop opens them as `tolvane <link>`).
            for (std::size_t i = 1; i < args.size(); ++i) {
                // One argument that is not a link refuses the whole launch with status 2, before
                // any folder or log is touched.
                if (!is_link(args[i])) return usage();
            }
        }
        return run_core(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tolvane: %s\n", e.what());
        return EXIT_FAILURE_STATUS;
    }
}

}  // namespace tolvane
