// Open-URL delivery to the registered listeners.
#include "platform/open_urls.h"

#include <cstdint>
#include <map>
#include <mutex>

#include "logging/logging.h"

namespace platform {
namespace {

constexpr std::string_view OPEN_URLS_TARGET = "tolvane_desktop_lib::platform";

struct Listeners {
    std::mutex mutex;
    std::uint64_t last_id = 0;
    std::map<std::uint64_t, OpenUrlListener> by_id;  // ids grow, so this is the order of adding
    // Set and read on its own: delivery neither reads nor fills it.
    std::vector<std::string> at_launch;
};

Listeners& listeners() {
    static Listeners* l = new Listeners;  // delivery may run on threads that outlive main
    return *l;
}

}  // namespace

std::uint64_t add_open_url_listener(OpenUrlListener listener) {
    auto& l = listeners();
    std::lock_guard<std::mutex> lock(l.mutex);
    // Incremented before use, so the first id is 1 and a removed listener's id is not handed out
    // again.
    const std::uint64_t id = ++l.last_id;
    l.by_id.emplace(id, std::move(listener));
    return id;
}

void remove_open_url_listener(std::uint64_t id) {
    auto& l = listeners();
    std::lock_guard<std::mutex> lock(l.mutex);
    // An unknown id is ignored. A delivery that has already copied this listener can still call it
    // after the removal returns, so what it captures must stay valid until then.
    l.by_id.erase(id);
}

void deliver_open_urls(const std::vector<std::string>& urls) {
    if (urls.empty()) return;
    std::vector<OpenUrlListener> current;
    {
        auto& l = listeners();
        std::lock_guard<std::mutex> lock(l.mutex);
        // Copied under the lock and called after it is released: a listener may then add or remove
        // listeners without deadlocking on this mutex. One added meanwhile misses the current
        // batch.
        for (const auto& [id, listener] : l.by_id) current.push_back(listener);
    }
    if (current.empty()) {
        // The links themselves are not logged: they may carry tokens.
        logging::info(OPEN_URLS_TARGET, "[links] " + std::to_string(urls.size()) +
                                  " link(s) arrived with no one to open them; dropped");
        return;
    }
    for (const auto& listener : current) {
        // Caught per listener, so one that throws doesn't keep the links from those after it.
        try {
            listener(urls);
        } catch (const std::exception& e) {
            logging::error(OPEN_URLS_TARGET, std::string("an open-URL listener failed: ") + e.what());
        } catch (...) {
            logging::error(OPEN_URLS_TARGET, "an open-URL listener failed with an unknown exception");
        }
    }
}

std::vector<std::string> launch_urls() {
    auto& l = listeners();
    std::lock_guard<std::mutex> lock(l.mutex);
    // Answers a copy and leaves the list in place, so a later caller gets the same links.
    return l.at_launch;
}

void set_launch_urls(std::vector<std::string> urls) {
    auto& l = listeners();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.at_launch = std::move(urls);
}

}  // namespace platform
