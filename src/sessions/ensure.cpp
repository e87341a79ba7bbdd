// Making sure a window works in a session.
#include "sessions/ensure.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "boot_trace/boot_trace.h"
#include "lib/app_state.h"
#include "lib/error_origin.h"
#include "logging/logging.h"
#include "persistence/persistence.h"
#include "sessions/context.h"
#include "sessions/create.h"

namespace sessions {
namespace {

constexpr std::string_view ENSURE_INNER_ORIGIN = "sessions::ensure_session_active_inner";
constexpr std::string_view ENSURE_ORIGIN = "sessions::ensure_session_active";
constexpr std::string_view NEW_CHAT_TITLE = "New chat";

tolvane::Err<std::string> ensure_window_not_found() {
    return tolvane::fail(error_origin::tag(ENSURE_INNER_ORIGIN, "Window not found"));
}

// Runs `change` on the window under the map's lock; "Window not found" (tagged) when it is gone.
template <class Change>
auto on_ensuring_window(tolvane::AppState& app, const std::string& label, Change change)
    -> tolvane::Result<decltype(change(std::declval<tolvane::WindowState&>()))> {
    auto windows = app.windows.lock();
    auto it = windows->find(label);
    if (it == windows->end()) return ensure_window_not_found();
    return change(it->second);
}

// The window's own tabs, taken out when one holds content (the window keeps an empty list
// either way), with the name of the session they move into.
struct HomeTabs {
    std::optional<tolvane::Conversations> taken;
    std::string name;
};

HomeTabs take_home_tabs(tolvane::WindowState& window) {
    HomeTabs home;
    bool content = false;
    for (const auto& conversation : window.conversations.conversations) content = content || holds_content(conversation);
    if (content) {
        home.name = migrated_session_name(window.conversations);
        home.taken = std::move(window.conversations);
    }
    window.conversations = tolvane::Conversations{};
    return home;
}

// Step 4a: the tabs with content move into a new session; when that fails they are put back.
tolvane::Status move_home_tabs(tolvane::AppState& app, const std::string& label, HomeTabs home) {
    tolvane::Conversations copy = *home.taken;
    auto created = create_session_for_label(app, label, home.name, std::move(home.taken));
    if (created) return {};
    auto restored = on_ensuring_window(app, label, [&](tolvane::WindowState& window) {
        window.conversations = std::move(copy);
        window.ensure_default_conversation();
        return true;
    });
    if (!restored) return tolvane::fail(restored.error());
    return tolvane::fail(error_origin::tag(ENSURE_ORIGIN, created.error()));
}

}  // namespace

nlohmann::ordered_json to_json(const EnsureSessionResult& result) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["migrated_home_tabs"] = result.migrated_home_tabs;
    out["active_session_id"] =
        result.active_session_id ? nlohmann::ordered_json(*result.active_session_id) : nlohmann::ordered_json(nullptr);
    if (result.first_session) {
        nlohmann::ordered_json first = nlohmann::ordered_json::object();
        first["error"] = *result.first_session ? nlohmann::ordered_json(**result.first_session)
                                               : nlohmann::ordered_json(nullptr);
        out["first_session"] = std::move(first);
    } else {
        out["first_session"] = nullptr;
    }
    return out;
}

bool holds_content(const tolvane::Conversation& conversation) {
    return !conversation.provider_sessions.empty() || conversation.title != NEW_CHAT_TITLE;
}

std::string migrated_session_name(const tolvane::Conversations& conversations) {
    const auto titled = [](const std::string& title) { return title == NEW_CHAT_TITLE ? std::string("Untitled") : title; };
    if (conversations.active_id) {
        if (const tolvane::Conversation* active = conversations.find(*conversations.active_id))
            return titled(active->title);
    }
    for (const auto& conversation : conversations.conversations)
        if (conversation.title != NEW_CHAT_TITLE) return conversation.title;
    return "Untitled";
}

tolvane::Result<EnsureSessionResult> ensure_session_active(tolvane::AppState& app, const std::string& label) {
    // 1–2. The boot-trace step, then the window's own lock for the whole call.
    auto step = boot_trace::first_call("ensure_session_active", label);
    const auto window_lock = app.window_lock(label);
    std::unique_lock<tasks::FairMutex> held(*window_lock);

    EnsureSessionResult result;
    // 3–4. A window without a folder has nothing to do; otherwise its own tabs are taken out.
    auto home = on_ensuring_window(app, label, [&](tolvane::WindowState& window) -> std::optional<HomeTabs> {
        if (!window.workspace_folder) return std::nullopt;
        return take_home_tabs(window);
    });
    if (!home) return tolvane::fail(home.error());
    if (!*home) return result;
    if ((*home)->taken) {
        auto moved = move_home_tabs(app, label, std::move(**home));
        if (!moved) return tolvane::fail(moved.error());
        result.migrated_home_tabs = true;
    }

    // 5. A window without sessions gets its first one; its failure is only reported.
    auto has_sessions = on_ensuring_window(app, label, [](tolvane::WindowState& window) { return !window.sessions.empty(); });
    if (!has_sessions) return tolvane::fail(has_sessions.error());
    if (!*has_sessions) {
        auto created = create_session_for_label(app, label, std::nullopt, std::nullopt);
        if (created) {
            result.first_session.emplace(std::nullopt);
        } else {
            logging::warn("tolvane_desktop_lib::sessions",
                          "[ensure_session_active] first session not created: " +
                              logging::outside_value(created.error()));
            result.first_session.emplace(created.error());
        }
    }

    // 6. Settle the active context.
    auto settled = on_ensuring_window(app, label, [](tolvane::WindowState& window) { return settle_active_context(window); });
    if (!settled) return tolvane::fail(settled.error());
    result.active_session_id = *settled;

    // 7. Save with the window map released.
    persistence::save_windows();
    return result;
}

}  // namespace sessions
