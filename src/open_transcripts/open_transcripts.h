// The transcript hooks' state: one open writer per conversation whose transcript a hook needed in
// this run, the logs another copy of the application held at the last attempt, the conversations
// whose damage was reported, and the developer-annotations flag. Also what every hook shares:
// `route` (window label and conversation id to folders and provider), opening and registering a
// conversation's writer, `retain` (retiring writers of closed chats), `emit` and the clock.
//
// Thread-safety: every function may be called from any thread. Lock order: AppState's window map
// is never held while a transcript lock is taken (`route` releases it before it answers);
// `writers` may be held while `held` is taken, never the reverse; `damage_reported` is taken
// alone. Every append to a transcript runs under `writers`, and nothing under it waits on git,
// the network, the sidecar or a sleep (a log's 200 ms file-lock retries aside, when a writer's
// files are opened or opened again).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/hook.h"
#include "ground/result.h"
#include "tasks/sync.h"
#include "open_transcripts/completion.h"
#include "transcript/decode.h"
#include "transcript/transcript.h"
#include "transcript/writer.h"

namespace tolvane {
class Commands;
}

namespace open_transcripts {

// A chat send whose request is recorded and whose turn has not opened: what a failed turn in its
// place needs, and the generation of the sidecar its line was handed to, once it was.
struct AwaitedTurn {
    std::string window_label;
    std::string provider;
    std::optional<std::uint64_t> handed_to{};
};

// One conversation's open writer with its bookkeeping.
struct OpenWriter {
    // When the armed held-text flush timer fires; none while none is armed.
    std::optional<std::uint64_t> flush_due{};
    // When the armed memory-write timer fires; none while none is armed.
    std::optional<std::uint64_t> memory_due{};
    // Set once `retain` found the conversation closed and started its memory write.
    bool retired = false;
    transcript::Writer writer;
    std::string workspace_key;
    // The window given when the writer was registered; core-made events go there.
    std::string window_label;
    std::string conversation_id;
    // Permission mode of the current turn, and the modes sends recorded, by query id.
    std::optional<std::string> send_mode{};
    std::map<std::string, std::string> send_modes{};
    // The pending checkpoint of the conversation.
    std::optional<Checkpoint> checkpoint{};
    // The chat sends awaiting their turn, by query id (turn_hooks `await_turn`).
    std::map<std::string, AwaitedTurn> awaiting{};
};

using Writers = std::map<std::string, OpenWriter>;

// How many idle conversations keep their transcript files open: the ones used last. Every other
// idle writer has its files closed (three descriptors and the log's lock given back) and opened
// again when its conversation is next read or written, so hundreds of tabs cost descriptors only
// for the conversations at work.
inline constexpr std::size_t IDLE_WRITERS_OPEN = 16;

// Closes the files of the idle writers (`Writer::idle`) beyond the IDLE_WRITERS_OPEN whose
// stores were used last. Never throws.
void close_idle_files(Writers& writers) noexcept;

// The open writers behind their lock. Every hold of the lock ends, before the lock is released,
// with `close_idle_files`, so whatever a hold opened, idle files beyond the few used last are
// closed again.
class WriterTable {
public:
    class Locked {
    public:
        explicit Locked(WriterTable& table) : lock_(table.mutex_), writers_(&table.writers_) {}
        ~Locked() { close_idle_files(*writers_); }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
        Writers& operator*() { return *writers_; }
        Writers* operator->() { return writers_; }

    private:
        std::unique_lock<std::mutex> lock_;
        Writers* writers_;
    };

    Locked lock() { return Locked(*this); }
    // Runs `fn(writers)` with the lock held and answers what it answers.
    template <class Fn>
    auto with(Fn&& fn) {
        Locked held(*this);
        return fn(*held);
    }

private:
    std::mutex mutex_;
    Writers writers_;
};

// Conversation id to the time (ms since the epoch) before which no new open is tried.
using Held = std::map<std::string, std::int64_t>;

struct TranscriptState {
    WriterTable writers;
    tasks::Guarded<Held> held;
    tasks::Guarded<std::set<std::string>> damage_reported;
    // Whether diagnostic headers go to the windows; false at every start.
    std::atomic<bool> developer_annotations{false};
};

// What `route` resolves from a window label and a conversation id.
struct Route {
    std::string conversation_id;
    std::string workspace_key;
    std::string folder;
    // The worktree of the session holding the conversation, or `folder` for the window's own.
    std::string working_folder;
    std::optional<std::string> provider;
};

// "Window state not found", "No folder is open", "Conversation not found". Takes and releases
// the window map's lock.
tolvane::Result<Route> route(const std::string& window_label, const std::string& conversation_id);

// Why a writer could not be opened: the log is held by another copy (now or at an attempt less
// than the back-off ago; `text` is then the in-use text), or any other error's text.
struct OpenError {
    bool held = false;
    std::string text;
};

// Opens the route's writer, minding the held back-off; reports a held log (one warning and one
// crash report per attempt) and a log whose header names another conversation.
tolvane::Result<transcript::Writer, OpenError> open_writer(TranscriptState& state, const Route& route);

// The registered writer of the route's conversation, opened and registered under `window_label`
// when there is none; a registered writer whose files were closed has them opened again, minding
// the held back-off as `open_writer` does. The caller holds `writers`' lock and passes the locked
// map.
tolvane::Result<OpenWriter*, OpenError> find_or_register(TranscriptState& state, Writers& writers,
                                                        const Route& route,
                                                        const std::string& window_label);

// Runs `step` on the conversation's open writer under the `writers` lock, registering the
// writer first when needed. Held and open errors go back unchanged.
template <class Step>
auto with_entry(const Route& route, const std::string& window_label, Step&& step)
    -> tolvane::Result<decltype(step(std::declval<OpenWriter&>())), OpenError>;

// The same, with the held outcome as the in-use text, so callers see a result or a text.
template <class Step>
auto with_route(const Route& route, const std::string& window_label, Step&& step)
    -> tolvane::Result<decltype(step(std::declval<OpenWriter&>()))>;

// Retires the writers of conversations not in `open_ids`: ends an open turn as aborted with an
// "interrupted" notice, announces the closed chat once (`chat_closed`), and drops the writer
// (releasing the log) unless its checkpoint is still being written.
void retain(const std::set<std::string>& open_ids);

// What a chat's close sets off, called once per retirement under the `writers` lock (so it only
// starts work of its own): the memory write of its new turns with the closing flag, whose body is
// the turn hooks' (turn_hooks/memory_trigger.cpp).
extern tolvane::Hook<void(const std::string& workspace_key, const std::string& conversation_id)> chat_closed;

// Retires every writer before another account becomes current: as `retain` with no conversation
// open, then waits (up to `switch_checkpoint_wait` in all) for the pending checkpoints, names
// those still pending in one warning line and drops every writer, so no log stays open or locked.
// A checkpoint still queued then commits nothing, since its account is no longer current, and it
// stays given up even once that account is current again (`retirements` has moved on). Blocks.
void retire_every_writer();

// How many times `retire_every_writer` has given up the pending checkpoints: a checkpoint job
// notes it when made and neither commits nor reports once it has changed.
std::uint64_t retirements();

// Reports damage seen in a slice once per conversation and run.
void report_damage(const Route& route, const transcript::Slice& slice, const transcript::LogState& log);

// Sends `value` as compact JSON text in a `session-event` to one window; a failed emit is ignored.
void emit(const std::string& window_label, const nlohmann::json& value);

// Milliseconds since the Unix epoch; 0 before it. Reads `clock`.
std::uint64_t now_ms();

// Sets the flag and tells every window with `developer-annotations`.
void set_developer_annotations(bool value);
// The flag; false while no TranscriptState is registered.
bool developer_annotations();

// Registers the command `developer_annotations`.
void register_commands(tolvane::Commands& commands);

// Seams for tests: the wall clock (ms since the epoch), and how long a held log is left alone.
extern tolvane::Hook<std::uint64_t()> clock;
extern std::atomic<std::uint64_t> held_backoff_ms;  // 3,000
// How long an account switch waits, in all, for the previous account's pending checkpoints.
// Default: 10 s; a hook so tests can shorten it.
extern tolvane::Hook<std::chrono::milliseconds()> switch_checkpoint_wait;

// The registered transcript state.
TranscriptState& state();

template <class Step>
auto with_entry(const Route& route, const std::string& window_label, Step&& step)
    -> tolvane::Result<decltype(step(std::declval<OpenWriter&>())), OpenError> {
    using R = decltype(step(std::declval<OpenWriter&>()));
    TranscriptState& s = state();
    auto writers = s.writers.lock();
    auto entry = find_or_register(s, *writers, route, window_label);
    if (!entry) return tolvane::Err<OpenError>{entry.error()};
    if constexpr (std::is_void_v<R>) {
        step(**entry);
        return {};
    } else {
        return step(**entry);
    }
}

template <class Step>
auto with_route(const Route& route, const std::string& window_label, Step&& step)
    -> tolvane::Result<decltype(step(std::declval<OpenWriter&>()))> {
    using R = decltype(step(std::declval<OpenWriter&>()));
    auto answer = with_entry(route, window_label, std::forward<Step>(step));
    if (!answer) return tolvane::fail(answer.error().text);
    if constexpr (std::is_void_v<R>) {
        return {};
    } else {
        return std::move(answer).value();
    }
}

}  // namespace open_transcripts
