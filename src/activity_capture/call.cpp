// The summarize-activity exchange: the command line, the wait registered before the send, and the
// routing of reply lines to their waiters. Nothing here logs a command, a prompt, a reply body or
// a key: only the fixed texts of dropped replies.
#include "activity_capture/call.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <utility>

#include "access_choice/access_choice.h"
#include "logging/logging.h"
#include "sidecar/send.h"
#include "tolvane_model/tolvane_model.h"

namespace activity_capture::call {

// One wait's shared slot: the delivered value, and which end has gone.
struct Receiver::State {
    // Guards the three fields below, which both ends read and write from different threads.
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Delivery> value{};
    // Set only when a sender is dropped unsent: `send` empties its `state_` first, so its
    // destructor then does nothing.
    bool sender_gone = false;
    bool receiver_gone = false;
};

namespace {

constexpr std::string_view CALL_LOG_TARGET = "tolvane_desktop_lib::activity_capture::call";
constexpr std::string_view CALL_MALFORMED = "[activity-capture] a reply is malformed; dropped";
constexpr std::string_view CALL_NOBODY_WAITS =
    "[activity-capture] a reply arrived for an entry nobody waits on (late or unknown)";

nlohmann::json call_or_null(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The pointer refers into `line` and is valid only as long as that object lives unchanged; a
// missing key and a value that is not text both give null.
const std::string* call_text_at(const nlohmann::json& line, const char* key) {
    const auto found = line.find(key);
    return found != line.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// The delivery a well-formed reply line carries, or none for an event this exchange does not know.
std::optional<Delivery> call_delivery_of(const nlohmann::json& line, const std::string& event) {
    if (event == "activity_why") {
        const std::string* model = call_text_at(line, "model");
        const auto answer = line.find("answer");
        // A missing answer still becomes a delivery, so the waiter fails at once instead of
        // sitting until its deadline.
        if (answer == line.end() || !answer->is_object()) return Delivery(tolvane::fail("the reply carries no answer"));
        // The answer is copied out of `line`, so the reply does not depend on how long the reader
        // keeps the parsed line.
        return Delivery(Reply{model ? *model : std::string("default"), std::make_shared<const nlohmann::json>(*answer)});
    }
    if (event == "activity_why_error") {
        const std::string* error = call_text_at(line, "error");
        return Delivery(tolvane::fail(error ? *error : std::string("the model gave no answer")));
    }
    return std::nullopt;
}

// Turns one line into a delivery, then claims the waiter by `entryId`. For example, event
// `activity_why` with `entryId` "e1", an object answer and no model gives a `Reply` named
// "default" for the wait on "e1".
void route_call_reply(const nlohmann::json& line) {
    const std::string* event = line.is_object() ? call_text_at(line, "event") : nullptr;
    const std::string* entry_id = line.is_object() ? call_text_at(line, "entryId") : nullptr;
    std::optional<Delivery> delivery;
    if (event && entry_id) delivery = call_delivery_of(line, *event);
    if (!delivery) {
        logging::warn(CALL_LOG_TARGET, std::string(CALL_MALFORMED));
        return;
    }
    // `take` removes the registration, so a second reply for the same id finds nobody. Its lock is
    // released before the send and the log call.
    std::optional<Sender> sender = REPLIES().take(*entry_id);
    if (!sender || !sender->send(std::move(*delivery))) logging::info(CALL_LOG_TARGET, std::string(CALL_NOBODY_WAITS));
}

}  // namespace

std::string Error::display() const {
    // The wait is fixed at 90 s in the product; a shortened test wait still reads the same.
    return kind == Kind::Timeout ? std::string("no reply within 90s") : text;
}

Receiver::Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

Receiver& Receiver::operator=(Receiver&& other) noexcept {
    if (this != &other) {
        // Moving the old state into `gone` lets the destructor mark it `receiver_gone`;
        // overwriting the pointer alone would leave its sender believing someone still listens.
        Receiver gone(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

Receiver::~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
}

std::optional<Delivery> Receiver::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    // The predicate covers a value delivered before the wait began as well as spurious wake-ups.
    // The slot is checked again afterwards, so a value that arrives right at the deadline still
    // counts.
    state_->changed.wait_until(lock, deadline, [&] { return state_->value.has_value() || state_->sender_gone; });
    // This moves the value out but leaves the optional filled, so a receiver is good for one
    // successful wait.
    if (state_->value) return std::move(*state_->value);
    if (state_->sender_gone) return Delivery(tolvane::fail("the wait for the reply was replaced"));
    return std::nullopt;
}

Sender::Sender(std::shared_ptr<Receiver::State> state) : state_(std::move(state)) {}

Sender::~Sender() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        // Set under the lock so that a waiter cannot miss it between testing the predicate and
        // going to sleep.
        state_->sender_gone = true;
    }
    state_->changed.notify_all();
}

Sender& Sender::operator=(Sender&& other) noexcept {
    if (this != &other) {
        Sender gone(std::move(*this));  // an overwritten sender ends its wait like a dropped one
        state_ = std::move(other.state_);
    }
    return *this;
}

bool Sender::send(Delivery value) {
    auto state = std::move(state_);  // one value at most: this sender is spent either way
    if (!state) return false;
    {
        std::lock_guard lock(state->mutex);
        // Checked under the same lock that `~Receiver` takes, so the value is either stored while
        // the receiver exists or refused.
        if (state->receiver_gone) return false;
        state->value = std::move(value);
    }
    state->changed.notify_all();
    return true;
}

Replies::Expected Replies::expect(const std::string& entry_id) {
    // The token tells apart successive waits for one id, which `forget` depends on.
    const std::uint64_t token = next_token_.fetch_add(1);
    auto state = std::make_shared<Receiver::State>();
    std::optional<Sender> replaced;
    {
        std::lock_guard lock(mutex_);
        // No sender is made that could be dropped here: a dropped one would end this new wait.
        const auto at = waiting_.find(entry_id);
        if (at == waiting_.end()) {
            waiting_.emplace(entry_id, std::pair<std::uint64_t, Sender>(token, Sender(state)));
        } else {
            // Moving the old sender out first leaves an empty one in the map, so the assignment
            // below ends no wait while the map is locked.
            replaced.emplace(std::move(at->second.second));
            at->second.first = token;
            at->second.second = Sender(state);
        }
    }
    // `replaced` ends the earlier waiter here, outside the lock.
    return Expected{token, Receiver(std::move(state))};
}

// If wait 0 for "e1" was replaced by wait 1, the first caller's `forget("e1", 0)` finds token 1
// and leaves the newer registration alone.
void Replies::forget(const std::string& entry_id, std::uint64_t token) {
    // Declared outside the locked block so that the sender's destructor, which locks the wait's
    // own state and notifies, runs after the map is unlocked.
    std::optional<Sender> removed;
    {
        std::lock_guard lock(mutex_);
        const auto at = waiting_.find(entry_id);
        if (at == waiting_.end() || at->second.first != token) return;
        removed.emplace(std::move(at->second.second));
        waiting_.erase(at);
    }
}

// The caller owns the returned sender; dropping it without sending ends the wait with the
// "replaced" error.
std::optional<Sender> Replies::take(const std::string& entry_id) {
    std::lock_guard lock(mutex_);
    const auto at = waiting_.find(entry_id);
    if (at == waiting_.end()) return std::nullopt;
    std::optional<Sender> sender(std::move(at->second.second));
    waiting_.erase(at);
    return sender;
}

// The answer is a snapshot: another thread may add or remove the wait as soon as the lock is
// released.
bool Replies::waits(const std::string& entry_id) const {
    std::lock_guard lock(mutex_);
    return waiting_.contains(entry_id);
}

Replies& REPLIES() {
    static Replies* const replies = new Replies();  // never destroyed: the reader may outlive statics
    return *replies;
}

nlohmann::json summarize_activity_command(const Target& target, const std::string& prompt, const nlohmann::json& schema,
                                          const nlohmann::json& binding, const tolvane_model::UtilityModel& model) {
    nlohmann::json command = nlohmann::json::object();
    command["binding"] = binding;
    command["cmd"] = "summarize_activity";
    command["entryId"] = target.entry_id;
    command["id"] = "activity-why__" + target.entry_id;
    command["localApiKey"] = call_or_null(model.api_key);
    command["localBaseUrl"] = call_or_null(model.base_url);
    command["localModelId"] = call_or_null(model.model_id);
    command["modelSource"] = model.source ? nlohmann::json(std::string(tolvane_model::source_text(*model.source)))
                                          : nlohmann::json(nullptr);
    command["prompt"] = prompt;
    command["provider"] = target.provider;
    command["schema"] = schema;
    return command;
}

CallResult await_reply(const std::string& entry_id, const std::function<tolvane::Status()>& send,
                       std::chrono::milliseconds wait) {
    // Registering comes before sending because the reply may arrive on the reader thread before
    // `send` returns.
    auto [token, receiver] = REPLIES().expect(entry_id);
    if (auto sent = send(); !sent) {
        REPLIES().forget(entry_id, token);
        return tolvane::Err<Error>{Error::of(sent.error())};
    }
    // The steady clock keeps the deadline unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::optional<Delivery> delivered = receiver.wait_until(deadline);
    if (!delivered) {
        // A reply may have claimed the sender just after the deadline; `forget` then finds nothing
        // and the call still reports a timeout. The other outcomes need no cleanup: `take` already
        // erased the entry, or it belongs to a newer wait.
        REPLIES().forget(entry_id, token);
        return tolvane::Err<Error>{Error::timeout()};
    }
    if (!*delivered) return tolvane::Err<Error>{Error::of(std::move(*delivered).error())};
    return std::move(*delivered).value();
}

CallResult request_answer(const Target& target, const std::string& prompt, const nlohmann::json& schema,
                          const tolvane_model::UtilityModel& model, std::chrono::milliseconds wait) {
    const std::optional<std::string_view> access =
        target.access ? std::optional<std::string_view>(*target.access) : std::nullopt;
    // The command is built before the wait is registered, so an exception while building it leaves
    // no registration behind.
    const nlohmann::json command =
        summarize_activity_command(target, prompt, schema, access_choice::binding_json(target.provider, access), model);
    // Capturing by reference is sound because `await_reply` runs the send before it returns, while
    // `command` is still alive.
    return await_reply(target.entry_id, [&] { return sidecar::send_commands({command}); }, wait);
}

CallFn request_answer_with(const tolvane_model::UtilityModel& model, std::chrono::milliseconds wait) {
    // Model and wait are captured by value, so the returned function may outlive the arguments it
    // was made from.
    return [model, wait](const Target& target, const std::string& prompt, const nlohmann::json& schema) {
        return request_answer(target, prompt, schema, model, wait);
    };
}

tolvane::Hook<void(const nlohmann::json&)> on_reply{route_call_reply};

}  // namespace activity_capture::call
