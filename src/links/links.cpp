// Deep links: accepting a link, choosing its window, the waiting queues, and the listener that
// brings links in.
#include "links/links.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <tuple>

#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "platform/calls.h"
#include "platform/loop.h"
#include "platform/open_urls.h"
#include "platform/windows.h"
#include "tasks/tasks.h"
#include "window_cycle/window_cycle.h"
#include "workspace_windows/workspace_windows.h"

namespace links {
namespace {

// Takes deep links from the system and hands each to one workspace window. Links come from the
// open-URL listener, which posts them to the main thread, or from the launch arguments that
// `start` reads; both paths meet in `receive`, which picks a window and calls `deliver`. A link
// waits in that window's queue in the shared WaitingLinks until the page collects it with
// `take_waiting_links`; the event sent to the window only announces it.
constexpr std::string_view LINKS_TARGET = "tolvane_desktop_lib::links";
constexpr std::string_view MAIN_LABEL = "main";

// Serialises the first registration of WaitingLinks, so two first users cannot both register it.
std::mutex waiting_links_registration;
// The open-URL listener `start` added, removed when the loop ends.
std::atomic<std::uint64_t> link_listener_id{0};

WaitingLinks& waiting_links() {
    // The lock spans both the lookup and the registration. The returned reference relies on the
    // registry keeping the object, since `made` ends with this call.
    std::lock_guard<std::mutex> lock(waiting_links_registration);
    if (WaitingLinks* existing = tolvane::managed::try_get<WaitingLinks>()) return *existing;
    auto made = std::make_shared<WaitingLinks>();
    tolvane::managed::manage(made);
    return *made;
}

void receive_each(const std::vector<Url>& urls) {
    tolvane::AppState* app = tolvane::managed::try_get<tolvane::AppState>();
    // Looked up when the posted task runs, not when the link arrived; without an AppState the
    // links are dropped.
    if (!app) return;
    for (const Url& url : urls) receive(*app, url);
}

// A list holding a URL that does not parse is no list of URLs: ignored without a log line.
void on_open_urls(const std::vector<std::string>& texts) {
    std::vector<Url> urls;
    for (const std::string& text : texts) {
        auto url = parse_url(text);
        if (!url) return;
        urls.push_back(std::move(url).value());
    }
    if (urls.empty()) return;
    try {
        // The list is moved into the task because it runs after this callback has returned.
        tasks::post_main([urls = std::move(urls)] { receive_each(urls); });
    } catch (const std::exception& e) {
        logging::warn(LINKS_TARGET, std::string("[links] could not hand over a link: ") + e.what());
    }
}

void listen_for_links() {
    const std::uint64_t id = platform::add_open_url_listener(on_open_urls);
    // Zero means no listener. If a first call stored 5 and a second gets 8, the second stores 8
    // and removes 5.
    if (const std::uint64_t before = link_listener_id.exchange(id)) platform::remove_open_url_listener(before);
    platform::on_exit([id] {
        std::uint64_t expected = id;
        // Removes the listener only while it is still the current one: after 5 was replaced by 8,
        // the handler for 5 finds 8 and does nothing, so no id is removed twice.
        if (link_listener_id.compare_exchange_strong(expected, 0)) platform::remove_open_url_listener(id);
    });
}

void receive_launch_links(tolvane::AppState& app) {
    for (const std::string& text : platform::launch_urls()) {
        auto url = parse_url(text);
        if (!url) {
            logging::warn(LINKS_TARGET, "[links] could not read the link that started the app: " +
                                            logging::outside_value(url.error()));
            // Unlike in `on_open_urls`, one unreadable text does not discard the others.
            continue;
        }
        receive(app, *url);
    }
}

}  // namespace

bool WaitingLinks::push(const std::string& label, const std::string& link) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string>& queue = queues_[label];
    // A full queue refuses the new link and keeps the older ones.
    if (queue.size() >= MAX_WAITING_LINKS) return false;
    queue.push_back(link);
    return true;
}

std::vector<std::string> WaitingLinks::take(const std::string& label) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_.find(label);
    if (it == queues_.end()) return {};
    std::vector<std::string> taken = std::move(it->second);
    // Erasing the entry makes a second take answer an empty list and keeps labels of past windows
    // from piling up.
    queues_.erase(it);
    return taken;
}

// The queues are registered and the listener added before the launch links are handled, so a link
// arriving meanwhile has somewhere to go.
tolvane::Hook<void()> start{[] {
    waiting_links();
    listen_for_links();
    if (tolvane::AppState* app = tolvane::managed::try_get<tolvane::AppState>()) receive_launch_links(*app);
}};

void receive(tolvane::AppState& app, const Url& url) {
    if (!is_tolvane_link(url)) {
        logging::warn(LINKS_TARGET, "[links] ignored a URL that is not a Tolvane link");
        return;
    }
    std::optional<std::string> label = workspace_window(app);
    if (!label) {
        tolvane::open_empty_window(app);
        // Asked again because `open_empty_window` reports nothing: only a new lookup shows whether
        // a window now exists.
        label = workspace_window(app);
    }
    if (!label) {
        logging::warn(LINKS_TARGET, "[links] no workspace window can take the link");
        return;
    }
    deliver(app, *label, url.text);
}

std::optional<std::string> workspace_window(tolvane::AppState& app) {
    // Only labels and folder flags are copied out inside the callback, so the platform calls below
    // run after `with` has returned.
    std::vector<std::pair<std::string, bool>> registered = app.windows.with([](const auto& windows) {
        std::vector<std::pair<std::string, bool>> copied;
        for (const auto& [label, state] : windows) copied.emplace_back(label, state.workspace_folder.has_value());
        return copied;
    });
    std::vector<Candidate> candidates;
    for (auto& [label, has_folder] : registered) {
        // A label can be registered without a platform window behind it; such an entry must not
        // win the link. A focus state that cannot be read counts as unfocused.
        if (!platform::window_exists(label)) continue;
        const bool focused = platform::is_focused(label).value_or(false);
        candidates.push_back(Candidate{std::move(label), focused, has_folder});
    }
    return pick_window(candidates);
}

std::optional<std::string> pick_window(const std::vector<Candidate>& candidates) {
    auto key = [](const Candidate& c) {
        // The conditions are negated because false sorts before true: a folder counts first, then
        // focus, then the label "main". An unfocused "window-2" with a folder therefore beats a
        // focused "main" without one. The label itself breaks ties, so the order of the candidates
        // does not matter.
        return std::make_tuple(!c.has_folder, !c.focused, c.label != MAIN_LABEL, c.label);
    };
    auto best = std::min_element(candidates.begin(), candidates.end(),
                                 [&](const Candidate& a, const Candidate& b) { return key(a) < key(b); });
    if (best == candidates.end()) return std::nullopt;
    return best->label;
}

void deliver(tolvane::AppState&, const std::string& label, const std::string& link) {
    // Queued before the event goes out, so a page that answers the event at once finds the link.
    // When the queue is full the window is still raised and told, which gives it a reason to empty
    // the queue.
    if (!waiting_links().push(label, link))
        logging::warn(LINKS_TARGET, "[links] dropped a link: the window holds " + std::to_string(MAX_WAITING_LINKS) +
                                        " already");
    if (platform::window_exists(label)) {
        if (tolvane::Status brought = window_cycle::bring_to_front(label); !brought)
            logging::warn(LINKS_TARGET, "[links] could not bring the window to the front: " + brought.error());
    }
    try {
        platform::emit_to(label, LINK_ARRIVED, nullptr);
    } catch (const std::exception& e) {
        logging::warn(LINKS_TARGET, std::string("[links] could not tell the window about the link: ") + e.what());
    }
}

tolvane::Hook<void(const std::string&)> forget_window{[](const std::string& label) {
    // Uses `try_get` so that closing a window does not create the queues. Discarding what was
    // waiting keeps a later window with the same label from receiving old links.
    if (WaitingLinks* waiting = tolvane::managed::try_get<WaitingLinks>()) (void)waiting->take(label);
}};

void register_commands(tolvane::Commands& commands) {
    commands.add("take_waiting_links", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        // The label comes from the invocation, not from an argument, so a page empties the queue
        // of its own window.
        return nlohmann::json(waiting_links().take(inv.window()));
    });
    commands.add("pass_link_to_session", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto session_id = inv.required<std::string>("sessionId");
        const auto link = inv.required<std::string>("link");
        return nlohmann::json(pass_link_to_session(inv.state<tolvane::AppState>(), inv.window(), session_id, link));
    });
}

}  // namespace links
