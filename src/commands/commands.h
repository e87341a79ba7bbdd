// The command table and the dispatcher: the 235 command names the UI may call, each with its kind
// (synchronous on the main thread, or asynchronous on the task pool), and the handlers that the
// components register for them.
//
// A name in the table whose component has not registered a handler yet is answered exactly like an
// unknown name ("Command <name> not found"). A handler builds its arguments through the Invocation,
// in its parameter order; the first argument that fails answers the call with its text and the
// operation never runs. Exceptions escaping a handler are answered as their text: one faulty
// command never ends the process.
//
// Thread-safety: registration happens before the loop runs; dispatching reads the table only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ground/result.h"
#include "lib/managed.h"
#include "platform/calls.h"

namespace tolvane {

enum class CommandKind { sync, async };

struct CommandName {
    std::string_view name;
    CommandKind kind;
};

// All 235 names with their kinds.
std::span<const CommandName> command_table();
std::optional<CommandKind> command_kind(std::string_view name);

// An argument that could not be built; its text is the call's answer.
class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a handler sees of its call, and how it builds its arguments.
class Invocation {
public:
    explicit Invocation(platform::Call call);

    const std::string& command() const { return call_.name; }
    // The calling window's label.
    const std::string& window() const { return call_.window; }
    const platform::Call& call() const { return call_; }

    // JSON arguments under their camelCase key. Missing: "command <name> missing required key
    // <key>"; a value of the wrong kind: "invalid args `<key>` for command `<name>`: <message>";
    // a raw-bytes call: "command <name> expected a value for key <key> but the IPC call used a
    // bytes payload". Optional arguments sent as null are absent.
    // T is one of: std::string, bool, std::uint64_t, std::uint32_t, std::int64_t, double,
    // nlohmann::json, std::vector<std::string>, std::map<std::string, std::string>.
    template <class T>
    T required(std::string_view key);
    template <class T>
    std::optional<T> optional(std::string_view key);

    // For a parameter with its own decoder: `decode(const nlohmann::json&) -> Result<T>`.
    template <class T, class Decode>
    T required_as(std::string_view key, Decode decode) {
        const nlohmann::json& v = required_value(key);
        auto r = decode(v);
        if (!r) invalid(key, r.error());
        return std::move(r).value();
    }
    template <class T, class Decode>
    std::optional<T> optional_as(std::string_view key, Decode decode) {
        const nlohmann::json* v = optional_value(key);
        if (!v) return std::nullopt;
        auto r = decode(*v);
        if (!r) invalid(key, r.error());
        return std::optional<T>(std::move(r).value());
    }

    // The per-call channel under `key` (a "__CHANNEL__:N" reference).
    platform::Channel channel(std::string_view key);
    // The raw request of the three upload commands: body bytes (empty for a JSON call) and headers.
    const platform::Bytes& body() const;
    const platform::Headers& headers() const { return call_.headers; }

    // A managed state, by type. A state that was never registered fails the call ("state not
    // managed for field `<type>` for command `<name>`. ...") rather than stopping the process.
    template <class T>
    T& state() {
        T* s = managed::try_get<T>();
        if (!s) missing_state(typeid(T).name());
        return *s;
    }

    // For a handler whose answer is already compact JSON text (a large listing written while it
    // was walked): the call is answered with the text as it is once the handler returns a
    // success, whatever value it returns. See `platform::Responder::ok_json`.
    void answer_json(std::string json) { json_answer_ = std::move(json); }
    std::optional<std::string> take_json_answer() { return std::exchange(json_answer_, std::nullopt); }

    // For a handler whose work goes on after it returns (a chat message waiting for its turn at
    // the sidecar's stdin), so that no thread waits for it: the call's responder, to answer once
    // that work is done. A success the handler returns is then not answered; a failure it returns
    // or throws still is, unless the call was answered first.
    platform::Responder answer_later() {
        answers_later_ = true;
        return call_.responder;
    }
    bool answers_later() const { return answers_later_; }

    const nlohmann::json& required_value(std::string_view key);
    const nlohmann::json* optional_value(std::string_view key);
    [[noreturn]] void invalid(std::string_view key, const std::string& message) const;
    [[noreturn]] void missing_state(const char* type_name) const;

private:
    const nlohmann::json* member(std::string_view key);
    platform::Call call_;
    std::optional<std::string> json_answer_;
    bool answers_later_ = false;
};

// A handler answers the call's result, or its failure (a text for every command but one). The
// result keeps its keys in the order the handler wrote them; a `nlohmann::json` converts (keys
// then in byte order).
using CommandResult = Result<nlohmann::ordered_json, nlohmann::json>;
using Handler = std::function<CommandResult(Invocation&)>;

class Commands {
public:
    // Registers the handler of a command of the table. A name not in the table, or one registered
    // twice, is a programming error (std::logic_error).
    void add(std::string_view name, Handler handler);
    const Handler* find(std::string_view name) const;
    std::size_t size() const { return handlers_.size(); }

private:
    std::map<std::string, Handler, std::less<>> handlers_;
};

// Routes a call: false for a name that is not in the table or has no handler (the framework then
// answers "Command <name> not found"). A synchronous command runs here, on the calling (main)
// thread; an asynchronous one moves into a task and this returns at once.
bool dispatch_command(const Commands& commands, platform::Call& call);

// Installs the dispatcher over `commands` as the platform's command handler.
void install_dispatcher(std::shared_ptr<const Commands> commands);

}  // namespace tolvane
