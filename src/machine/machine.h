// Machine state: the machine folders (`machine`, its agent and tool folders, the older `runtime`
// folder) and the machine-wide record `install.json`, read strictly, created on first use from an
// earlier build's files, and changed only through one locked read-modify-write that sends
// `install-changed`.
//
// Thread-safety: every function may be called from any thread. `LOCK` is a plain blocking lock
// held by every writer of `install.json` from the read to after the event; `get` takes it too, so
// `get` must never be called while it is held (debug builds assert this). Nothing is cached:
// every call reads the disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ground/result.h"
#include "legacy_layout/progress.h"
#include "lib/hook.h"

namespace machine {

// ---- Folders ----
// Each answers a path or an error text and logs nothing; each creates its folder at every call.

// <app data>/machine. Errors: "create <path>: <os text>".
tolvane::Result<std::filesystem::path> machine_dir();
// machine/agents/<name>. A name that is not a plain folder name fails with
// "not a folder name: <name>" and creates nothing.
tolvane::Result<std::filesystem::path> agent_dir(std::string_view name);
// machine/tools.
tolvane::Result<std::filesystem::path> tools_dir();
// The install folder of a tool (not created; its parent is): "llama-server" in the `mastra` agent
// folder, a harness id's agent folder joined with `runtime`, any other id inside `tools`. A tool
// id that is not a plain folder name fails with "not a folder name: <id>" and creates nothing.
tolvane::Result<std::filesystem::path> install_dir(std::string_view tool_id);
// <app data>/runtime, the older layout's runtime folder; never created.
tolvane::Result<std::filesystem::path> legacy_runtime_dir();

// ---- The record ----

struct WindowRef {
    std::string label;
    std::optional<std::string> folder;
    std::optional<std::string> account;
    bool operator==(const WindowRef&) const = default;
};

struct StagedUpdate {
    std::string version;
    std::optional<std::string> from;     // written as null when absent
    std::optional<std::string> channel;  // written as null when absent
    bool operator==(const StagedUpdate&) const = default;
};

// The UI's update bookkeeping: the `update` block, the payload of `install-changed` and the answer
// of `get_install_state`. Times are milliseconds since the Unix epoch.
struct UpdateState {
    std::optional<StagedUpdate> staged;
    std::optional<std::uint64_t> last_check_at;
    std::optional<std::uint64_t> last_runtime_check_at;
    std::optional<std::uint64_t> last_usage_check_at;
    bool operator==(const UpdateState&) const = default;
};

struct Install {
    std::uint32_t version = 1;
    std::optional<std::string> install_id;
    std::optional<std::string> account;
    std::map<std::string, std::string> backend_accounts;  // kept as read, never changed
    std::vector<WindowRef> windows;
    UpdateState update;
    bool legacy_keys_adopted = false;
    legacy_layout::Progress legacy_copy;
    bool operator==(const Install&) const = default;
};

// The block as JSON: absent members left out ({} when nothing is set); inside `staged`, `from` and
// `channel` always present (null when absent). Keys in the file's order, hence ordered.
nlohmann::ordered_json update_to_json(const UpdateState& update);
// Reads a block by the file's rules (unknown keys ignored, null counts as absent, times whole
// numbers 0..2^64-1, `staged` null or an object with a text `version`). Fails with the reader's
// message.
tolvane::Result<UpdateState> update_from_json(const nlohmann::json& value);

// The file's bytes: pretty JSON, two-space indent, no line break at the end; `version`, `windows`
// and `update` always written, everything else only when set.
std::string to_text(const Install& install);

// Why `read` gave no record.
enum class UnreadKind { Missing, Newer, Unreadable, Failed };
struct Unread {
    UnreadKind kind = UnreadKind::Missing;
    std::string error;  // Failed: the read error; Unreadable: the parse error; Newer: the version
};

// Reads and strictly parses `install.json` at `file` (the version is probed first: a newer file is
// never parsed further). Logs the warnings of each outcome; takes no lock.
tolvane::Result<Install, Unread> read(const std::filesystem::path& file);

// Writes the record with `write_atomic`; the error is write_atomic's text.
tolvane::Status write_file(const std::filesystem::path& file, const Install& install);

// The one lock of `install.json`. Use `Held` to take it: debug builds then catch a `get` called
// while this thread holds it.
class Lock {
public:
    void lock();
    void unlock();
    // Whether the calling thread holds it.
    bool held_here() const;

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};
extern Lock LOCK;
using Held = std::unique_lock<Lock>;

// The window list an earlier build left in its application folder `app_data`, with each folder
// spelled as the workspace store knows it, for a record created fresh. The reader of that list
// sits above this component, so the application sets this at start, before anything reads the
// record (`persistence::install_earlier_windows`). Default: none.
extern tolvane::Hook<std::vector<WindowRef>(const std::filesystem::path& app_data)> earlier_windows;

// The current record; never fails. Creates the file (seeded from an earlier build's
// `analytics-install-id` and the window list of `earlier_windows`) when it is missing, or unparsable and set aside.
// A newer or unreadable file, or one that could not be set aside, gives the default record and is
// left alone. Sends no event. Called with `LOCK` held it stops a debug build; a release build then
// logs an error and answers the default record rather than hanging.
Install get();

// The locked read-modify-write every writer of `install.json` uses: `get`, then under `LOCK`:
// read again (missing: default record; unparsable: set aside, or fail when it cannot be:
// "<path> could not be set aside (<error>); it is not written"; newer: "<path> is from a newer
// build; this build does not write it"; unreadable: "<path> could not be read (<error>); it is not
// written"), apply `change`, stamp version 1, write, send `install-changed`, and answer the record
// as written. `change` runs with `LOCK` held, so it must not call `get` or `update`.
tolvane::Result<Install> update(const std::function<void(Install&)>& change);

// The path of `install.json` (the machine folder is created).
tolvane::Result<std::filesystem::path> install_file();

// Sends `install-changed` with the block to every window; a failure to send is ignored.
void emit_install_changed(const UpdateState& update);

// Start-up: makes sure the machine folder and the window-geometry folder exist, then copies what
// is still useful from an older layout, once per machine. Logs its failures.
extern tolvane::Hook<void()> prepare;

}  // namespace machine
