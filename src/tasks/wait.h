// Waiting for blocking work from an asynchronous command: the work runs on a blocking pool thread
// while the caller waits for its value, so a command's body never does file or process work on
// the thread that answers other calls.
//
// Thread-safety: may be called from any thread but the main thread (the wait would stall it). On a
// pool thread (an asynchronous command's body, a background task) the work runs right there: that
// thread would only wait for it, and with the pool at its limit the work could wait in the queue
// behind the very tasks that wait for it. Elsewhere it runs on a pool thread.
//
// A thrown failure comes back as its text, which the command words for its users; once the close at
// exit has begun the work is not run and the answer is the broken promise's text.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <string>

#include "ground/result.h"
#include "tasks/tasks.h"

namespace tasks {

// Runs `work` on a blocking pool thread (the calling one, when it is a pool thread) and answers
// its value. When the work throws, or cannot be started, the answer is the failure's text ("the
// task ended without a result" for an exception that carries none; the broken promise's text once
// the close at exit has begun); the caller words it for its own users.
template <class Work>
auto wait_blocking(Work work, const char* name) -> tolvane::Result<decltype(work())> {
    using Value = decltype(work());
    if (on_pool_thread()) {
        // As if the work were queued: once the close has begun, queued work never runs.
        if (closed_for_exit())
            return tolvane::fail(std::string(std::future_error(std::future_errc::broken_promise).what()));
        try {
            return tolvane::Result<Value>(work());
        } catch (const std::exception& e) {
            return tolvane::fail(std::string(e.what()));
        } catch (...) {
            return tolvane::fail(std::string("the task ended without a result"));
        }
    }
    auto promise = std::make_shared<std::promise<Value>>();
    std::future<Value> answer = promise->get_future();
    try {
        // The task alone holds the promise: a task the pool drops (its close at exit) breaks it,
        // and the wait below ends with that failure instead of lasting for ever.
        spawn_blocking(
            [promise = std::move(promise), work = std::move(work)]() mutable {
                try {
                    promise->set_value(work());
                } catch (...) {
                    promise->set_exception(std::current_exception());
                }
            },
            name);
        return answer.get();
    } catch (const std::exception& e) {
        return tolvane::fail(std::string(e.what()));
    } catch (...) {
        return tolvane::fail(std::string("the task ended without a result"));
    }
}

}  // namespace tasks
