// Delivering one call through the platform's whole call path (window check, access check,
// plugins or the command handler) and waiting for its answer.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/calls.h"

namespace testing_support {

struct CallAnswer {
    bool ok = false;
    platform::Json value;
};

inline CallAnswer call_and_wait(std::string name, platform::Json args = platform::Json::object(),
                                std::string window = "main", std::string origin = platform::APP_ORIGIN) {
    auto answered = std::make_shared<std::promise<CallAnswer>>();
    auto future = answered->get_future();
    platform::Call call;
    call.name = std::move(name);
    call.args = std::move(args);
    call.window = std::move(window);
    call.origin = std::move(origin);
    call.responder = platform::Responder(
        [answered](bool ok, const platform::Json& value) { answered->set_value(CallAnswer{ok, value}); });
    platform::deliver_call(std::move(call));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        throw std::runtime_error("the call was not answered in time");
    return future.get();
}

}  // namespace testing_support
