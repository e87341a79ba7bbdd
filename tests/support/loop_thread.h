// Runs the platform's main loop on a thread of its own for a test: that thread is the main thread
// while the loop runs. The setup creates the given windows (by default one labelled "main") before
// the test's own setup runs; the constructor returns once the loop is ready (or has already ended,
// when a setup failed). The destructor ends a loop still running with `platform::exit(0)` and
// joins the thread.
// Thread-safety: use one LoopThread from the test's thread; `post_and_wait` may be called from
// any thread but the loop's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/loop.h"
#include "platform/windows.h"

namespace testing_support {

class LoopThread {
public:
    static platform::WindowConfig window_config(std::string label);

    // `hooks.setup`, when given, runs after the windows were created; the run-event and
    // second-launch hooks are passed on to the loop.
    explicit LoopThread(std::vector<platform::WindowConfig> windows = {window_config("main")},
                        platform::LoopHooks hooks = {});
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Whether the loop reached its ready event (false when the setup failed).
    bool ready() const;
    std::thread::id main_thread_id() const;

    // Runs `fn` on the main thread, waits for it, and answers its value (or rethrows what it threw).
    template <class F>
    auto post_and_wait(F fn) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto done = task->get_future();
        platform::post([task] { (*task)(); });
        if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            throw std::runtime_error("the main thread did not run the posted work in time");
        return done.get();
    }

    // Waits for run_loop to return (after the test ended the loop) and answers its exit code;
    // absent when it did not return in time.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace testing_support
