// Native dialogs on this platform: questions to a window's bridge clients. The pickers, the
// workspace alert, the executable's identity and the text of a chosen path.
#include "dialog/dialog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "ground/utf8.h"
#include "lib/app_state.h"
#include "lib/error_origin.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "platform/calls.h"
#include "platform/loop.h"
#include "platform/windows.h"
#include "tasks/tasks.h"
#include "workspace_windows/workspace_windows.h"

namespace dialog {
namespace {
constexpr std::string_view DIALOG_TARGET = "tolvane_desktop_lib::dialog";
constexpr std::string_view PICKER_ORIGIN = "dialog::run_system_picker";
constexpr std::string_view LOOP_NOT_RUNNING = "the main loop is not running";

// The record is built at the first call, and C++ makes that initialisation happen once even when
// threads race. All later calls share its remembered path.
ExecutableRecord& running_executable() {
    static ExecutableRecord record{running_executable_path};
    return record;
}

// One answered path: a JSON string, or an array of byte values 0-255.
std::optional<std::string> path_bytes_of(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_array()) return std::nullopt;
    std::string bytes;
    for (const auto& element : value) {
        // One element that is not an integer refuses the whole array; bytes are never skipped,
        // which would name a different path.
        if (!element.is_number_integer()) return std::nullopt;
        // An unsigned number is capped at 256 before the cast, so a huge one cannot wrap and still
        // fails the range check: 47 stays 47 and becomes "/", while 300 becomes 256 and is
        // refused.
        const std::int64_t value = element.is_number_unsigned()
                                       ? static_cast<std::int64_t>(std::min<std::uint64_t>(element.get<std::uint64_t>(), 256))
                                       : element.get<std::int64_t>();
        if (value < 0 || value > 255) return std::nullopt;
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

// The paths of a picker's answer, or nothing when the answer has the wrong shape.
std::optional<std::vector<std::string>> paths_of(PickerKind kind, const nlohmann::json& answer) {
    std::vector<std::string> paths;
    // A folder or file picker's answer is one path, so an array here is read as its bytes: [47,
    // 97] is "/a".
    if (kind != PickerKind::files) {
        auto one = path_bytes_of(answer);
        if (!one) return std::nullopt;
        paths.push_back(path_to_string(*one));
        return paths;
    }
    if (!answer.is_array()) return std::nullopt;
    // For several files each element is a path of its own: ["/a", [47, 98]] gives "/a" and "/b".
    // One malformed element refuses the whole answer rather than returning part of the choice.
    for (const auto& element : answer) {
        auto one = path_bytes_of(element);
        if (!one) return std::nullopt;
        paths.push_back(path_to_string(*one));
    }
    return paths;
}

nlohmann::json picker_options(const PickerRequest& request) {
    nlohmann::json options = {{"title", request.title}};
    if (request.default_path) options["defaultPath"] = *request.default_path;
    // Folder creation is switched on only when asked for; otherwise the platform's default holds.
    if (request.kind == PickerKind::folder && request.can_create_directories.value_or(false))
        options["canCreateDirectories"] = true;
    return options;
}

// True only when both identities are known and differ. With nothing remembered at launch, or a
// file that cannot be read now, the answer is false and the picker goes ahead.
bool updated_since_launch() {
    const std::optional<FileIdentity> launched = LAUNCH_EXECUTABLE.get();
    if (!launched) return false;
    const std::optional<FileIdentity> now = executable_identity();
    return now && *now != *launched;
}

// What the main-thread job hands back: the answer (absent: cancelled), or a fault.
struct PickerOutcome {
    // Check `fault` before this: a faulted outcome has no answer either and would otherwise pass
    // for a cancel.
    std::optional<nlohmann::json> answer;
    bool fault = false;
};

// The first outcome wins; a later one (an answer after a fault) is dropped.
void settle(std::promise<PickerOutcome>& promise, PickerOutcome outcome) {
    // A promise takes one value and throws std::future_error on a second. Swallowing it lets the
    // answer callback and the catch block below both settle without knowing which came first.
    try {
        promise.set_value(std::move(outcome));
    } catch (const std::future_error&) {
    }
}

// Posts the question and blocks the calling thread with no time limit. The job needs the main loop
// to run it, so a call from the main thread would wait for itself.
tolvane::Result<PickerOutcome> ask_on_main_thread(const PickerRequest& request) {
    // Checked before posting, because a job given to a loop that is not running could leave the
    // wait below without an answer.
    if (!platform::loop_running()) return tolvane::fail("Cannot dispatch picker: " + std::string(LOOP_NOT_RUNNING));
    auto promise = std::make_shared<std::promise<PickerOutcome>>();
    std::future<PickerOutcome> outcome = promise->get_future();
    const std::string kind(picker_kind_name(request.kind));
    // The job owns copies of the window label, the kind and the options, which are built here on
    // the calling thread, so it holds no reference to `request`.
    tasks::post_main([promise, kind, window = request.window, options = picker_options(request)] {
        // A fault while asking is caught here, never let through the loop.
        try {
            // The callback holds its own share of the promise, so it can settle after the job has
            // returned. An absent answer is passed on as a cancel, not a fault.
            platform::ask_dialog(window, kind, options, [promise](std::optional<nlohmann::json> answer) {
                settle(*promise, PickerOutcome{std::move(answer), false});
            });
        } catch (const std::exception& e) {
            logging::warn(DIALOG_TARGET, "the file picker failed: " + logging::outside_value(e.what()));
            settle(*promise, PickerOutcome{std::nullopt, true});
        }
    });
    try {
        return outcome.get();
    } catch (const std::future_error&) {  // the job was dropped without an answer
        return PickerOutcome{std::nullopt, true};
    }
}

// Does the work of `run_system_picker` with untagged errors. The update check comes first, so a
// replaced executable fails before anything is posted to the main thread.
tolvane::Result<Picked> picked_from(const PickerRequest& request) {
    if (updated_since_launch()) return tolvane::fail(std::string(UPDATED_IN_BACKGROUND));
    auto outcome = ask_on_main_thread(request);
    if (!outcome) return tolvane::fail(outcome.error());
    if (outcome->fault) return tolvane::fail(std::string(PICKER_UNAVAILABLE));
    // A cancel is a success that holds no paths, which callers must tell apart from an error.
    if (!outcome->answer) return Picked{};
    auto paths = paths_of(request.kind, *outcome->answer);
    if (!paths) {
        logging::warn(DIALOG_TARGET, "the file picker's answer is not a path: " +
                                         logging::outside_value(outcome->answer->dump()));
        return tolvane::fail(std::string(PICKER_UNAVAILABLE));
    }
    return Picked{std::move(*paths)};
}

// Turns a picker's result into the command's JSON: an error becomes a string, a cancel becomes
// null, several files become an array and a single choice becomes a string.
tolvane::CommandResult picker_command(tolvane::Invocation& call, PickerKind kind) {
    PickerRequest request;
    request.kind = kind;
    request.window = call.window();
    request.title = call.required<std::string>("title");
    request.default_path = call.optional<std::string>("defaultPath");
    if (kind == PickerKind::folder) request.can_create_directories = call.optional<bool>("canCreateDirectories");
    auto picked = run_system_picker(request);
    if (!picked) return tolvane::Err{nlohmann::json(picked.error())};
    if (!*picked) return nlohmann::ordered_json(nullptr);
    const std::vector<std::string>& paths = **picked;
    if (kind == PickerKind::files) return nlohmann::ordered_json(paths);
    // Guards `front()` against an empty list. `paths_of` gives a folder or file picker exactly one
    // path, so this is not the usual way to null.
    if (paths.empty()) return nlohmann::ordered_json(nullptr);
    return nlohmann::ordered_json(paths.front());
}

// Whose clients see the alert, among the open windows: the focused workspace window, else "main",
// else the focused window (Settings, say), else the first open one; none when no window is open.
std::optional<std::string> alert_window() {
    // Without a managed AppState the search simply moves on to the "main" window.
    if (auto* app = tolvane::managed::try_get<tolvane::AppState>())
        if (auto focused = tolvane::focused_workspace_window(*app)) return focused->first;
    if (platform::window_exists("main")) return std::string("main");
    const std::vector<std::string> open = platform::window_labels();
    for (const std::string& label : open) {
        const tolvane::Result<bool> focused = platform::is_focused(label);
        // A window whose focus cannot be read counts as unfocused and the search continues.
        if (focused && *focused) return label;
    }
    if (!open.empty()) return open.front();
    return std::nullopt;
}
}  // namespace

std::optional<FileIdentity> identity_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Both numbers are needed, since an inode is unique only within its device.
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

ExecutableRecord::ExecutableRecord(Locate locate) : locate_(std::move(locate)) {}

std::optional<FileIdentity> ExecutableRecord::identity() {
    std::string path;
    {
        // The lock covers finding the path but not the stat, which works on a copy. `locate_` runs
        // with the lock held, so it must not call `identity` on the same record. When it answers
        // nothing, `path_` stays empty and the next call asks again.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!path_) path_ = locate_();
        if (!path_) return std::nullopt;
        path = *path_;
    }
    return identity_of(path);
}

std::optional<std::string> running_executable_path() {
    std::string target(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", target.data(), target.size());
    // readlink cuts a long target without an error and adds no terminator. A length of 4096 fills
    // the buffer and may be cut, so it is refused; 4095 is the longest accepted.
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

tolvane::Hook<std::optional<FileIdentity>()> executable_identity{[] { return running_executable().identity(); }};

bool LaunchExecutable::remember(FileIdentity identity) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Test and assignment share one lock, so when two threads race exactly one gets true and the
    // kept identity never changes afterwards.
    if (identity_) return false;
    identity_ = identity;
    return true;
}

std::optional<FileIdentity> LaunchExecutable::get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return identity_;
}

LaunchExecutable LAUNCH_EXECUTABLE;

std::string_view picker_kind_name(PickerKind kind) {
    switch (kind) {
        case PickerKind::folder: return "pick_folder";
        case PickerKind::file: return "pick_file";
        case PickerKind::files: return "pick_files";
    }
    // Reached only by a value outside the enumerators. Leaving `default` out of the switch lets a
    // compiler warn when a new kind is not handled.
    return "pick_file";
}

tolvane::Result<Picked> run_system_picker(const PickerRequest& request) {
    auto picked = picked_from(request);
    // The one place where errors are tagged, so each failure path of `picked_from` carries the
    // origin exactly once.
    if (!picked) return tolvane::fail(error_origin::tag(PICKER_ORIGIN, picked.error()));
    return picked;
}

std::string workspace_name(std::string_view path) {
    std::string_view last;
    std::size_t start = 0;
    // `<=` gives a trailing separator one last, empty component, which is skipped: "/srv/proj/"
    // yields "", "srv", "proj", "" and answers "proj". An empty path makes one pass and is
    // answered as it is.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(start, end - start);
        // Empty components (repeated or trailing separators) and "." are not names.
        if (!component.empty() && component != ".") last = component;
        start = end + 1;
    }
    // "/" leaves `last` empty and "/srv/.." leaves "..", so both are answered whole.
    if (last.empty() || last == "..") return std::string(path);
    return std::string(last);
}

void show_warning_alert(std::string message) {
    if (!platform::loop_running()) {
        logging::warn(DIALOG_TARGET, "Could not show workspace alert: dispatch to main thread failed: " +
                                         std::string(LOOP_NOT_RUNNING));
        return;
    }
    tasks::post_main([message = std::move(message)] {
        const nlohmann::json options = {
            {"level", "warning"},
            {"title", WARNING_ALERT_TITLE},
            {"body", message},
            {"buttons", {"OK"}},
        };
        // An alert no window can show is kept in the log rather than dropped unseen.
        const auto unseen = [message](const std::string& why) {
            logging::warn(DIALOG_TARGET,
                          "Could not show workspace alert: " + why + ": " + logging::outside_value(message));
        };
        // Chosen when the job runs rather than when the alert was requested, so windows opened,
        // closed or focused in between are taken into account.
        const std::optional<std::string> window = alert_window();
        if (!window) return unseen("no window is open");
        // The callback carries its own copy of `unseen`, and with it the message, because the
        // answer may come after this job has ended.
        platform::ask_dialog(*window, "message", options, [unseen](std::optional<nlohmann::json> answer) {
            if (!answer) unseen("no window could show it");
        });
    });
}

std::string path_to_string(std::string_view path_bytes) { return utf8::lossy_by_subpart(path_bytes); }

// The three names equal what `picker_kind_name` gives for the same kinds, so a command and the
// dialog kind it asks for match. A new kind must be added in both places.
void register_commands(tolvane::Commands& commands) {
    commands.add("pick_folder", [](tolvane::Invocation& call) { return picker_command(call, PickerKind::folder); });
    commands.add("pick_file", [](tolvane::Invocation& call) { return picker_command(call, PickerKind::file); });
    commands.add("pick_files", [](tolvane::Invocation& call) { return picker_command(call, PickerKind::files); });
}

}  // namespace dialog
