// The bounded parallel probe: asks a question of many paths at once (is it a folder, what is its
// canonical form) and waits for the answers together under one deadline, so a folder on a hung
// mount (NFS, FUSE, a cloud provider that has not started) delays its caller by at most that.
//
// Thread-safety: `probe_each` may be called from any thread. The probe runs on one short-lived
// detached thread per distinct path, concurrently with the other probes, so it must be safe to call
// from several threads at once. A probe that outlives the deadline keeps running on its own; it
// owns its path and a share of the probe state, and its late answer is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tasks {

namespace probe_detail {

// Logs a probe that ended with an exception (it counts as a probe that did not answer).
void note_probe_failure(const std::string& path, std::string_view what);

// What the caller and its probe threads share. The caller may have returned long before the last
// probe thread ends, so the threads hold it through a shared pointer.
template <class Probe, class R>
struct ProbeState {
    explicit ProbeState(Probe p) : probe(std::move(p)) {}
    const Probe probe;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<std::string, R>> inbox;  // answers not yet taken by the caller
    std::size_t senders = 0;                       // probe threads that have not ended
    bool listening = true;                         // false once the caller has stopped waiting
};

// One probe thread: runs the probe and hands its answer over, unless the caller has gone.
template <class Probe, class R>
void run_probe(const std::shared_ptr<ProbeState<Probe, R>>& state, const std::string& path) {
    std::optional<R> answer;
    try {
        answer.emplace(state->probe(path));
    } catch (const std::exception& e) {
        note_probe_failure(path, e.what());
    } catch (...) {
        note_probe_failure(path, "unknown exception");
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    if (answer && state->listening) state->inbox.emplace_back(path, std::move(*answer));
    --state->senders;
    state->arrived.notify_all();
}

}  // namespace probe_detail

// Runs `probe` on each distinct path, each on its own detached thread, and answers the results
// that arrived within `deadline` of the call. Paths whose probe did not answer in time, threw, or
// could not be given a thread are simply absent: the caller supplies their default. Never fails.
template <class Probe, class R = std::decay_t<std::invoke_result_t<const Probe&, const std::string&>>>
std::map<std::string, R> probe_each(const std::vector<std::string>& paths, Probe probe,
                                    std::chrono::nanoseconds deadline) {
    using State = probe_detail::ProbeState<Probe, R>;
    const std::set<std::string> distinct(paths.begin(), paths.end());
    auto state = std::make_shared<State>(std::move(probe));
    const auto until = std::chrono::steady_clock::now() + deadline;

    for (const std::string& path : distinct) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            ++state->senders;
        }
        try {
            std::thread([state, path] { probe_detail::run_probe<Probe, R>(state, path); }).detach();
        } catch (const std::system_error&) {
            // No thread to spare: the path counts as one that did not answer.
            std::lock_guard<std::mutex> lock(state->mutex);
            --state->senders;
        }
    }

    std::map<std::string, R> answers;
    std::unique_lock<std::mutex> lock(state->mutex);
    while (answers.size() < distinct.size()) {
        if (state->inbox.empty()) {
            if (state->senders == 0) break;  // every probe has ended; nothing more can arrive
            if (state->arrived.wait_until(lock, until) == std::cv_status::timeout &&
                state->inbox.empty())
                break;
            continue;
        }
        for (auto& [path, value] : state->inbox) answers.emplace(path, std::move(value));
        state->inbox.clear();
    }
    state->listening = false;
    state->inbox.clear();
    return answers;
}

}  // namespace tasks
