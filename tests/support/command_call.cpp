/*
 * Turns the dispatcher's callback into a blocking call: the responder fulfils a promise and the
 * test waits on its future. `call_command` builds a plain call and goes through `dispatch_call`.
 * `ScopedEnv` stands apart and works on the environment of the whole process.
 */
#include "support/command_call.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <memory>

#include "platform/calls.h"

namespace testing_support {

OrderedAnswer dispatch_call(const tolvane::Commands& commands, platform::Call call, std::chrono::milliseconds limit) {
    // Shared with the responder, so an answer that comes after the wait has timed out still finds
    // a live promise. It takes one answer; a second `set_value` would throw.
    auto answer = std::make_shared<std::promise<OrderedAnswer>>();
    auto got = answer->get_future();
    const std::string name = call.name;
    call.origin = platform::APP_ORIGIN;
    call.responder = platform::Responder([answer](bool ok, const platform::Answer& value) {
        answer->set_value(OrderedAnswer{ok, value});
    });
    if (!tolvane::dispatch_command(commands, call)) {
        ADD_FAILURE() << "command " << name << " was not handled";
        return {false, "not handled"};
    }
    if (got.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "command " << name << " did not answer in time";
        return {false, "no answer"};
    }
    return got.get();
}

CommandAnswer call_command(const tolvane::Commands& commands, const std::string& name, nlohmann::json args,
                           std::chrono::milliseconds limit) {
    platform::Call call;
    call.name = name;
    call.args = std::move(args);
    call.window = "main";
    OrderedAnswer answer = dispatch_call(commands, std::move(call), limit);
    // The plain `json` type sorts object keys, so tests that check key order use `dispatch_call`.
    return CommandAnswer{answer.ok, nlohmann::json(answer.value)};
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // Copied before the change, since `setenv` may invalidate the pointer `getenv` gave. A
    // variable that was unset leaves `saved_` empty, which the destructor tells apart from one set
    // to "".
    if (const char* old = ::getenv(name_.c_str())) saved_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (saved_)
        ::setenv(name_.c_str(), saved_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

}  // namespace testing_support
