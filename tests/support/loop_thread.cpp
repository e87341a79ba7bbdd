/*
 * The constructor wraps the test's hooks, starts a thread that runs the platform loop and blocks
 * until that thread reports ready or an exit code. Both sides talk through one State, guarded by
 * its mutex and signalled through its condition variable. The destructor asks a loop still running
 * to exit, then joins.
 */
#include "support/loop_thread.h"

namespace testing_support {

struct LoopThread::State {
    mutable std::mutex m;
    std::condition_variable changed;
    bool ready = false;
    std::optional<int> exit_code;
    std::thread::id main_thread;
    // Lives until the thread is joined: an exit request posted by the destructor that a loop
    // never ran must not end a later test's loop.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
};

platform::WindowConfig LoopThread::window_config(std::string label) {
    platform::WindowConfig config;
    config.label = std::move(label);
    return config;
}

LoopThread::LoopThread(std::vector<platform::WindowConfig> windows, platform::LoopHooks hooks)
    : state_(std::make_shared<State>()) {
    // The lambdas hold the State by shared ownership and not through `this`, so it lasts as long
    // as any hook that writes to it.
    auto state = state_;
    platform::LoopHooks loop_hooks;
    loop_hooks.setup = [state, windows = std::move(windows), setup = hooks.setup]() -> tolvane::Status {
        {
            std::lock_guard<std::mutex> l(state->m);
            state->main_thread = std::this_thread::get_id();
        }
        for (const auto& config : windows) {
            auto created = platform::create_window(config);
            // A window that cannot be made ends the setup here, and the test's own setup is not
            // run.
            if (!created) return created;
        }
        return setup ? setup() : tolvane::Status{};
    };
    loop_hooks.on_run_event = [state, on_run_event = hooks.on_run_event](platform::RunEvent& event) {
        // The test's hook sees the ready event before the flag is set, so its work for that event
        // is done when the constructor wakes.
        if (on_run_event) on_run_event(event);
        if (event.kind() == platform::RunEventKind::ready) {
            {
                std::lock_guard<std::mutex> l(state->m);
                state->ready = true;
            }
            state->changed.notify_all();
        }
    };
    loop_hooks.on_second_launch = std::move(hooks.on_second_launch);

    thread_ = std::thread([state, loop_hooks = std::move(loop_hooks)]() mutable {
        int code = platform::run_loop(std::move(loop_hooks));
        {
            std::lock_guard<std::mutex> l(state->m);
            state->exit_code = code;
        }
        state->changed.notify_all();
    });

    std::unique_lock<std::mutex> l(state_->m);
    // The exit code is part of the condition because a failed setup never sets `ready`. After 30
    // seconds the constructor returns anyway, with ready() still false.
    state_->changed.wait_for(l, std::chrono::seconds(30),
                             [&] { return state_->ready || state_->exit_code.has_value(); });
}

LoopThread::~LoopThread() {
    bool ended;
    {
        std::lock_guard<std::mutex> l(state_->m);
        ended = state_->exit_code.has_value();
    }
    if (!ended) {
        // The loop may end between the check above and this post. The request holds only a weak
        // pointer, so once `alive` is reset after the join, a late run of it does nothing.
        std::weak_ptr<int> alive = state_->alive;
        platform::post([alive] {
            if (alive.lock()) platform::exit(0);
        });
    }
    thread_.join();
    state_->alive.reset();
}

bool LoopThread::ready() const {
    std::lock_guard<std::mutex> l(state_->m);
    return state_->ready;
}

std::thread::id LoopThread::main_thread_id() const {
    std::lock_guard<std::mutex> l(state_->m);
    return state_->main_thread;
}

std::optional<int> LoopThread::wait_for_exit(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(state_->m);
    state_->changed.wait_for(l, timeout, [&] { return state_->exit_code.has_value(); });
    return state_->exit_code;
}

}  // namespace testing_support
