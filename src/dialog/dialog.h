// Native dialogs: the file and folder pickers the UI asks for, the "Can’t open workspace" alert
// other components show, the short workspace name their messages quote, and the identity of the
// running executable, recorded at launch so no picker opens once an update has replaced the
// program on disk.
//
// On this platform a dialog is a question to the bridge clients of a window
// (`platform::ask_dialog`). Pickers go to the calling window's clients with the kind
// "pick_folder", "pick_file" or "pick_files" and the options {"title", "defaultPath",
// "canCreateDirectories"}: `defaultPath` only when given, `canCreateDirectories` (true) only for a
// folder picker asked to offer folder creation, else the platform's default holds. A client
// answers with a path, or for "pick_files" an array of paths, each either a JSON string or an
// array of byte values 0-255 (the way to send a path that is not UTF-8). The alert goes to the
// focused workspace window's clients, else "main"'s, else the focused window's, else the first open
// window's, with the kind "message". A dialog no client answers is a cancel; an alert that no window
// showed is logged as a warning, "Could not show workspace alert: no window is open: <message>" or
// "Could not show workspace alert: no window could show it: <message>".
//
// Executable identity: the first call records the target of /proc/self/exe and reads its device
// and inode; later calls read the recorded path again. (Asking /proc/self/exe after the file was
// replaced would name the old, deleted file and its old inode, and the check would never fire.)
//
// Thread-safety: every function may be called from any thread, except that `run_system_picker`
// waits for the answer and must never run on the main thread (the commands run it in pool tasks).
// LAUNCH_EXECUTABLE is set once (the first `remember` wins) and read from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"

namespace tolvane {
class Commands;
}

namespace dialog {

// Which file on which device, after following symbolic links.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path` (symbolic links followed), or nothing when it cannot be read.
std::optional<FileIdentity> identity_of(const std::string& path);

// Remembers where the executable was at its first call and reads that file's identity at every
// call. `locate` answers the executable's path (or nothing); it is asked until it answers once.
class ExecutableRecord {
public:
    using Locate = std::function<std::optional<std::string>()>;
    explicit ExecutableRecord(Locate locate);
    std::optional<FileIdentity> identity();

private:
    std::mutex mutex_;
    Locate locate_;
    std::optional<std::string> path_;
};

// The target of /proc/self/exe, or nothing when it cannot be read.
std::optional<std::string> running_executable_path();

// The identity of the running executable through one process-wide ExecutableRecord over
// `running_executable_path`, or nothing when it cannot be read.
extern tolvane::Hook<std::optional<FileIdentity>()> executable_identity;

// The once-only record of the executable's identity at launch.
class LaunchExecutable {
public:
    // Keeps `identity` when nothing is kept yet; answers whether it was kept.
    bool remember(FileIdentity identity);
    std::optional<FileIdentity> get() const;

private:
    mutable std::mutex mutex_;
    std::optional<FileIdentity> identity_;
};
extern LaunchExecutable LAUNCH_EXECUTABLE;

inline constexpr std::string_view UPDATED_IN_BACKGROUND =
    "Tolvane was updated in the background. Restart Tolvane to finish the update, then try again.";
inline constexpr std::string_view PICKER_UNAVAILABLE =
    "Tolvane can’t show the file picker right now. Restart Tolvane and try again.";
inline constexpr std::string_view WARNING_ALERT_TITLE = "Can’t open workspace";

enum class PickerKind { folder, file, files };
// "pick_folder", "pick_file", "pick_files": the dialog's kind.
std::string_view picker_kind_name(PickerKind kind);

struct PickerRequest {
    PickerKind kind = PickerKind::file;
    std::string window;  // whose clients are asked
    std::string title;
    std::optional<std::string> default_path;
    std::optional<bool> can_create_directories;  // the folder picker's only
};

// The chosen paths (one for the folder and file pickers), or nothing for a cancel.
using Picked = std::optional<std::vector<std::string>>;

// One picker, waited for: when LAUNCH_EXECUTABLE holds an identity and `executable_identity`
// reads a different one, fails with UPDATED_IN_BACKGROUND and asks nothing; otherwise posts the
// question to the main thread and waits. Each answered path goes through `path_to_string`; a
// cancel (or no client) gives nothing; an answer of the wrong shape, a fault while asking, or a
// question dropped unanswered fails with PICKER_UNAVAILABLE. Every failure is tagged with the
// origin "dialog::run_system_picker".
tolvane::Result<Picked> run_system_picker(const PickerRequest& request);

// The last component of `path`; a trailing separator does not count. A path with no last
// component (the root alone, one ending in "..") is answered unchanged.
std::string workspace_name(std::string_view path);

// Posts the alert (warning level, title WARNING_ALERT_TITLE, body `message`, one button "OK") to
// the main thread and returns at once; its answer is ignored.
void show_warning_alert(std::string message);

// The path's bytes read as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string path_to_string(std::string_view path_bytes);

// Registers `pick_folder`, `pick_file` and `pick_files`.
void register_commands(tolvane::Commands& commands);

}  // namespace dialog
