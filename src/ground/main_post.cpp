#include "ground/main_post.h"

#include <deque>
#include <mutex>
#include <utility>

namespace ground {
namespace {

struct MainPostState {
    std::mutex m;
    MainPost post = nullptr;
    std::deque<std::function<void()>> waiting;  // posted while no body was set
};

MainPostState& main_post_state() {
    static MainPostState* s = new MainPostState;  // outlives every thread that may still post
    return *s;
}

}  // namespace

void set_main_post(MainPost post) {
    auto& s = main_post_state();
    std::lock_guard<std::mutex> l(s.m);
    s.post = post;
    if (!post) return;
    // Under the lock, so that work posted meanwhile cannot overtake what waited.
    while (!s.waiting.empty()) {
        std::function<void()> fn = std::move(s.waiting.front());
        s.waiting.pop_front();
        post(std::move(fn));
    }
}

void post_to_main(std::function<void()> fn) {
    auto& s = main_post_state();
    std::unique_lock<std::mutex> l(s.m);
    if (!s.post) {
        s.waiting.push_back(std::move(fn));
        return;
    }
    MainPost post = s.post;
    l.unlock();
    post(std::move(fn));
}

}  // namespace ground
