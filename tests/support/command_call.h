// Calls one registered command the way the framework would (through the dispatcher) and waits for
// its answer, whether the command runs inline or as a task. Also sets an environment variable for
// one test's lifetime.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commands/commands.h"

#include "platform/calls.h"

namespace testing_support {

struct CommandAnswer {
    bool ok = false;
    nlohmann::json value;
};

// Dispatches `name` with `args` from window "main" and the app's origin. A command that is not
// handled, or an answer that does not come within `limit`, fails the test and answers an error.
CommandAnswer call_command(const tolvane::Commands& commands, const std::string& name,
                           nlohmann::json args = nlohmann::json::object(),
                           std::chrono::milliseconds limit = std::chrono::seconds(60));

// An answer with its keys in the order the command wrote them.
struct OrderedAnswer {
    bool ok = false;
    platform::Answer value;
};

// Dispatches a call built by the test (its window, arguments or raw body and headers); the origin
// and the responder are set here. The same failures as `call_command`.
OrderedAnswer dispatch_call(const tolvane::Commands& commands, platform::Call call,
                            std::chrono::milliseconds limit = std::chrono::seconds(60));

// Sets (or, with nullopt, unsets) an environment variable; the old value comes back with the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace testing_support
