// Open-URL delivery: links the desktop hands to the running app (a second launch's
// `tolvane-app:` entries, later a native host's open-URL event) go to the listeners registered
// here. With no listener the links are logged and dropped, never queued: nothing would take them.
//
// Thread-safety: every function may be called from any thread. Listeners run on the thread that
// delivers, outside the listeners' lock, in the order they were added; what one throws is logged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

using OpenUrlListener = std::function<void(const std::vector<std::string>& urls)>;

// Answers an id for `remove_open_url_listener`.
std::uint64_t add_open_url_listener(OpenUrlListener listener);
void remove_open_url_listener(std::uint64_t id);

// Hands `urls` to every listener; nothing for an empty list.
void deliver_open_urls(const std::vector<std::string>& urls);

// The links that started this instance (its own argv entries, filtered as a second launch's
// are), kept for whoever starts listening later. Empty until `set_launch_urls`.
std::vector<std::string> launch_urls();
void set_launch_urls(std::vector<std::string> urls);

}  // namespace platform
