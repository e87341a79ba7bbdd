// The local model server: the endpoint of each source, the one llama-server child with its
// health probes, the orphan and idle reapers.
#include "tolvane_model/server.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "config/settings.h"
#include "ground/utf8.h"
#include "http/http.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "platform/processes.h"
#include "runtime/runtime.h"
#include "tasks/tasks.h"
#include "tolvane_model/models.h"
#include "tolvane_model/selection.h"
#include "tolvane_model/self_hosted.h"
#include "tolvane_model/text.h"

namespace tolvane_model {
namespace {

constexpr std::string_view SERVER_TARGET = "tolvane_desktop_lib::tolvane_model::server";
constexpr const char* SERVER_HOST = "127.0.0.1";
constexpr const char* SERVER_CONTEXT_TOKENS = "8192";

// An environment variable as set, when it is valid UTF-8 and not blank after trimming.
std::optional<std::string> server_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    const std::string_view text(value);
    if (!utf8::valid(text) || trimmed(text).empty()) return std::nullopt;
    return std::string(text);
}

// The endpoint of the override, the cloud or the self-hosted source; none for the local source.
std::optional<tolvane::Result<std::string>> server_endpoint_without_process(Source source) {
    if (auto url = server_env("TOLVANE_LOCAL_OPENAI_BASE_URL")) {
        emit_server_status("ready");
        return tolvane::Result<std::string>(std::move(*url));
    }
    if (source == Source::self_hosted) {
        auto stored = read_self_hosted();
        if (!stored) return tolvane::Result<std::string>(tolvane::fail(std::move(stored).error()));
        auto url = normalize_base_url(stored->base_url);
        if (!url) return tolvane::Result<std::string>(tolvane::fail(std::move(url).error()));
        emit_server_status("ready");
        return url;
    }
    if (source == Source::cloud) {
        emit_server_status("ready");
        return tolvane::Result<std::string>(config::api_base() + "/llm/v1");
    }
    return std::nullopt;
}

// process::start says "spawn <program>: <text>"; the user is told "spawn llama-server: <text>".
std::string server_spawn_text(const std::string& error, const std::string& program) {
    const std::string prefix = "spawn " + program + ": ";
    if (error.compare(0, prefix.size(), prefix) == 0) return "spawn llama-server: " + error.substr(prefix.size());
    return "spawn llama-server: " + error;
}

// One health request, bounded as a whole so a server that accepts and never answers cannot hold
// the slot's lock.
bool server_probe_once(std::uint16_t port, std::chrono::milliseconds limit) {
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    request.total_timeout = limit;
    request.connect_timeout = limit;
    request.follow_redirects = false;
    request.max_body_bytes = 64 * 1024;
    request.direct = true;  // our own loopback server: a proxy of the environment cannot reach it
    const auto answer = http::request(request);
    return answer && answer->status >= 200 && answer->status <= 299;
}

// Up to `health_attempts` probes; a failed one is followed by the pause, the last one too.
bool server_wait_healthy(const LocalServerState& state, std::uint16_t port) {
    const auto& pacing = state.pacing();
    for (int attempt = 0; attempt < pacing.health_attempts; ++attempt) {
        if (server_probe_once(port, pacing.probe_timeout)) return true;
        state.sleep(pacing.health_pause);
    }
    return false;
}

void server_schedule_reaper(std::weak_ptr<LocalServerState> weak, std::chrono::milliseconds period) {
    tasks::after(
        period,
        [weak, period] {
            auto state = weak.lock();
            if (!state) return;
            reap_idle_pass(*state, state->now());
            server_schedule_reaper(weak, period);
        },
        "local server idle reaper");
}

// Whether `value` names a file directly inside `folder` (compared as written, normalized).
bool server_file_in(const std::string& value, const std::filesystem::path& folder) {
    const auto file = std::filesystem::path(value).lexically_normal();
    if (!file.is_absolute() || !file.has_filename()) return false;
    return file.parent_path() == folder.lexically_normal();
}

// Our server's command line: "-m" with a model file of this machine's folder and "--host"
// "127.0.0.1", wherever the interpreter or program puts them.
bool server_cmdline_is_ours(const std::vector<std::string>& args, const std::filesystem::path& folder) {
    bool model = false;
    bool host = false;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-m" && server_file_in(args[i + 1], folder)) model = true;
        if (args[i] == "--host" && args[i + 1] == SERVER_HOST) host = true;
    }
    return model && host;
}

bool server_process_is_orphan(const platform::ProcessInfo& info, const std::filesystem::path& folder) {
    const uid_t uid = platform::own_uid();
    return info.pid != platform::own_pid() && info.real_uid == uid && info.effective_uid == uid &&
           server_cmdline_is_ours(info.cmdline, folder);
}

// Steps 5 to 14 of a local start, under the slot's lock. Answers the base URL of a server now held
// in the slot, and whether it was reused.
struct ServerHanded {
    std::string base_url;
    bool started = false;
};

tolvane::Result<ServerHanded> server_start_or_reuse(LocalServerState& state) {
    auto slot = state.server.lock();
    if (slot->has_value()) {
        LocalServer& held = **slot;
        if (!held.child->try_wait()) {
            held.last_used = state.now();
            return ServerHanded{held.base_url, false};
        }
        slot->reset();
    }

    auto folder = models_dir();
    if (!folder) return tolvane::fail(std::move(folder).error());
    const ModelEntry& entry = selected_model();
    const std::filesystem::path model = *folder / std::string(entry.file);
    // Only what the catalog calls downloaded is served: a folder, a FIFO, a link to a device or a
    // file of another length at the model's name would start a server that can never load it.
    if (!is_downloaded(entry)) return tolvane::fail("The on-device model isn't downloaded yet.");

    auto program = resolve_llama_server();
    if (!program) return tolvane::fail(std::move(program).error());
    reap_orphan_servers(*folder);
    auto port = platform::free_port();
    if (!port) return tolvane::fail(std::move(port).error());

    emit_server_status("loading");
    state.register_exit_handler_once();
    process::Options options{
        .argv = {program->program.string(), "-m", model.string(), "--host", SERVER_HOST, "--port",
                 std::to_string(*port), "-c", SERVER_CONTEXT_TOKENS, "--reasoning", "on"},
        .stdout_mode = process::Stdio::null,
        .stderr_mode = process::Stdio::null,
        .kill_on_drop = true,
    };
    if (program->library_dir) options.env_set["LD_LIBRARY_PATH"] = program->library_dir->string();
    auto started = process::start(options);
    if (!started) return tolvane::fail(server_spawn_text(started.error(), options.argv.front()));
    auto child = std::make_shared<process::Child>(std::move(started).value());
    // Tracked before the probes, so an exit during a long start still kills it.
    state.track_child(child);

    if (!server_wait_healthy(state, *port)) {
        child.reset();
        return tolvane::fail("llama-server did not become healthy in time");
    }
    std::string base_url = "http://127.0.0.1:" + std::to_string(*port) + "/v1";
    slot->reset();
    slot->emplace(LocalServer{std::move(child), base_url, state.now()});
    return ServerHanded{std::move(base_url), true};
}

}  // namespace

tolvane::Result<std::string> ensure_local_server_in(LocalServerState& state, Source source) {
    if (auto answered = server_endpoint_without_process(source)) return std::move(*answered);
    auto handed = server_start_or_reuse(state);
    if (!handed) return tolvane::fail(std::move(handed).error());
    if (handed->started && !state.reaper_started.exchange(true)) {
        server_schedule_reaper(state.weak_from_this(), state.pacing().reaper_period);
    }
    emit_server_status("ready");
    return std::move(handed->base_url);
}

tolvane::Result<std::string> serve_local_endpoint(Source source) {
    if (auto* state = tolvane::managed::try_get<LocalServerState>()) return ensure_local_server_in(*state, source);
    if (auto answered = server_endpoint_without_process(source)) return std::move(*answered);
    return tolvane::fail("the local model server is not set up");
}

tolvane::Result<LlamaServerProgram> resolve_llama_server() {
    if (auto bin = server_env("TOLVANE_LLAMA_SERVER_BIN")) {
        LlamaServerProgram found{std::filesystem::path(*bin), std::nullopt};
        if (auto libdir = server_env("TOLVANE_LLAMA_SERVER_LIBDIR")) {
            found.library_dir = std::filesystem::path(*libdir);
        } else if (found.program.has_parent_path()) {
            found.library_dir = found.program.parent_path();
        }
        return found;
    }
    auto installed = runtime::managed("llama-server");
    if (!installed) return tolvane::fail("The on-device model runtime (llama-server) isn't installed yet.");
    return LlamaServerProgram{installed->program, installed->program.parent_path()};
}

int reap_orphan_servers(const std::filesystem::path& models_folder) {
    auto processes = platform::list_processes();
    if (!processes) {
        logging::warn(SERVER_TARGET,
                      "tolvane model: cannot list processes, orphan servers stay alive: " + processes.error());
        return 0;
    }
    int killed = 0;
    for (const auto& info : *processes) {
        if (!server_process_is_orphan(info, models_folder)) continue;
        auto signalled = platform::kill_process_if(
            info.pid, [&](const platform::ProcessInfo& now) { return server_process_is_orphan(now, models_folder); });
        if (!signalled) {
            logging::warn(SERVER_TARGET, "tolvane model: cannot stop an orphan server: " + signalled.error());
        } else if (*signalled) {
            ++killed;
        }
    }
    return killed;
}

bool reap_idle_pass(LocalServerState& state, std::chrono::steady_clock::time_point now) {
    auto slot = state.server.lock();
    if (!slot->has_value()) return false;
    const LocalServer& held = **slot;
    const bool ended = held.child->try_wait().has_value();
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - held.last_used);
    if (!ended && idle < state.pacing().idle_limit) return false;
    slot->reset();
    emit_server_status("stopped");
    return true;
}

bool server_running(LocalServerState& state) {
    auto slot = state.server.lock();
    return slot->has_value() && !(*slot)->child->try_wait();
}

}  // namespace tolvane_model
