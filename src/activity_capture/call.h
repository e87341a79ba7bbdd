// The model call of the activity requests: one `summarize_activity` command line to the sidecar
// carrying a prompt and an answer schema, and the wait for its `activity_why` or
// `activity_why_error` reply line, which the sidecar's output reader hands to `on_reply`.
//
// Thread-safety: everything here may be called from any thread. `request_answer` and
// `await_reply` block their (pool) thread until the reply or the deadline. `on_reply` runs on the
// sidecar's output reader thread; the map of waiting replies is locked for one insert, removal or
// lookup only, never across a send, a wait or a log call.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <atomic>

#include "activity_capture/entry.h"
#include "ground/result.h"
#include "lib/hook.h"

namespace tolvane_model {
struct UtilityModel;
}

namespace activity_capture::call {

// One changed file of an entry as a model call sees it: its path as the entry lists it, its diff
// cut by `entry::call_diff` (absent for files without a text diff, and when no requests will be
// asked) and its change kind ("added", "changed", "deleted", "renamed" through `entry::kind_name`).
struct PromptFile {
    std::string path;
    std::optional<std::string> diff{};
    entry::Change::Kind change = entry::Change::Kind::changed;
    bool operator==(const PromptFile&) const = default;
};

// What one call is about. `entry_id` keys the wait and goes into the command's `entryId` and `id`
// (the requests call uses the entry's id; the description rewrite a key of its own); `provider`
// chooses the harness and its binding; `model` (the conversation's model text) is carried along,
// never sent; `access` replaces the provider's stored access choice in the binding when present.
struct Target {
    std::string entry_id;
    std::string provider;
    std::optional<std::string> model{};
    std::optional<std::string> access{};
};

// A successful answer: the name of the model that answered ("default" when the reply names none)
// and the structured answer, always a JSON object. The answer is shared and immutable so this
// header need not pull in the JSON library; it is never null in a Reply handed out by this file.
struct Reply {
    std::string model;
    std::shared_ptr<const nlohmann::json> answer;
};

// A failed call. `Timeout` always displays "no reply within 90s", also when a caller shortened
// the wait; `Text` displays its text (a failed send, the sidecar's error, a replaced wait).
struct Error {
    enum class Kind { Timeout, Text };
    Kind kind = Kind::Text;
    std::string text{};  // empty for Timeout

    static Error timeout() { return Error{Kind::Timeout, {}}; }
    static Error of(std::string text) { return Error{Kind::Text, std::move(text)}; }
    std::string display() const;
    bool operator==(const Error&) const = default;
};

using CallResult = tolvane::Result<Reply, Error>;

// The wait of one call, 90 seconds unless a caller (a test) shortens it.
inline constexpr std::chrono::milliseconds REPLY_WAIT{std::chrono::seconds(90)};

// What a waiter receives: the reply, or an error text.
using Delivery = tolvane::Result<Reply>;

// The receiving end of one wait's one-shot channel. `wait_until` ends with the delivery, or with
// nothing when the deadline passed first; a dropped sender (a later wait for the same entry
// replaced this one) ends it with "the wait for the reply was replaced".
class Receiver {
public:
    struct State;
    explicit Receiver(std::shared_ptr<State> state);
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept;
    ~Receiver();
    std::optional<Delivery> wait_until(std::chrono::steady_clock::time_point deadline);

private:
    std::shared_ptr<State> state_;
};

// The sending end: `send` hands the one value over and is false when the receiver is gone.
// Dropping a sender that never sent tells its receiver that the wait was replaced.
class Sender {
public:
    explicit Sender(std::shared_ptr<Receiver::State> state);
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept;
    ~Sender();
    bool send(Delivery value);

private:
    std::shared_ptr<Receiver::State> state_;
};

// Who waits for which entry: entry id -> (token, sender) behind one lock, and a token counter.
class Replies {
public:
    struct Expected {
        std::uint64_t token;
        Receiver receiver;
    };
    // Registers a wait for `entry_id`, replacing (and so ending) an earlier one for the same id.
    Expected expect(const std::string& entry_id);
    // Removes the registration of `entry_id` only when it still has this token.
    void forget(const std::string& entry_id, std::uint64_t token);
    // Removes and returns the sender registered for `entry_id`, if any.
    std::optional<Sender> take(const std::string& entry_id);
    // Whether a wait for `entry_id` is registered.
    bool waits(const std::string& entry_id) const;

private:
    std::atomic<std::uint64_t> next_token_{0};
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<std::uint64_t, Sender>> waiting_;
};

// The one instance for the process: created on first use, never destroyed.
Replies& REPLIES();

// The command line's object: `binding`, `cmd` "summarize_activity", `entryId`, `id`
// ("activity-why__" and the entry id), the side job's `localApiKey`, `localBaseUrl`,
// `localModelId`, `modelSource` (null when absent), `prompt`, `provider`, `schema`.
nlohmann::json summarize_activity_command(const Target& target, const std::string& prompt, const nlohmann::json& schema,
                                          const nlohmann::json& binding, const tolvane_model::UtilityModel& model);

// Registers the wait for `entry_id` on `REPLIES`, runs `send` (its error text fails the call and
// the registration is removed), then waits `wait` from the end of the send for the reply.
CallResult await_reply(const std::string& entry_id, const std::function<tolvane::Status()>& send,
                       std::chrono::milliseconds wait = REPLY_WAIT);

// Binds the target's provider (with its `access`), builds the command and sends it through
// `sidecar::send_commands` inside `await_reply`.
CallResult request_answer(const Target& target, const std::string& prompt, const nlohmann::json& schema,
                          const tolvane_model::UtilityModel& model, std::chrono::milliseconds wait = REPLY_WAIT);

// The call as the requests step and the description rewrite take it, so tests can replace it.
using CallFn = std::function<CallResult(const Target& target, const std::string& prompt, const nlohmann::json& schema)>;

// A CallFn that runs `request_answer` with this side-job model and wait.
CallFn request_answer_with(const tolvane_model::UtilityModel& model, std::chrono::milliseconds wait = REPLY_WAIT);

// Hands one reply line to the wait registered for its `entryId`: a line without a text `event`
// and `entryId`, or with another event, is logged as malformed at warn level and dropped; a reply
// nobody waits for is logged at info level and dropped. A hook so tests can watch the lines.
extern tolvane::Hook<void(const nlohmann::json& reply)> on_reply;

}  // namespace activity_capture::call
