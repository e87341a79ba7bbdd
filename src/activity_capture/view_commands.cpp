// The activity view commands: the feed of a window's workspace and one opened activity. Each finds
// the window's folder under the window map's brief lock, then does all its file work in one
// blocking task that takes no lock.
#include <nlohmann/json.hpp>

#include "activity_capture/commands.h"
#include "activity_capture/feed.h"
#include "activity_capture/opened.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "tasks/wait.h"

namespace activity_capture {

namespace {

using nlohmann::json;

// A list of texts, as the UI sends `folders` and `people`.
tolvane::Result<std::vector<std::string>> view_cmd_texts(const json& value, std::string_view field) {
    // view_cmd_filter passes a null value for a key that is absent, so an absent list, an explicit
    // null and [] all give an empty list.
    if (value.is_null()) return std::vector<std::string>{};
    if (!value.is_array()) return tolvane::fail("invalid type for `" + std::string(field) + "`: expected a sequence");
    std::vector<std::string> texts;
    for (const auto& item : value) {
        // One bad item fails the whole list: ["a", 3] is an error, and the "a" already collected
        // is dropped.
        if (!item.is_string()) return tolvane::fail("invalid type for an item of `" + std::string(field) + "`: expected a string");
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

// `before`: {"lastSavedAt","id"} or ["<lastSavedAt>","<id>"]; both required.
tolvane::Result<feed::Cursor> view_cmd_cursor(const json& value) {
    const json* at = nullptr;
    const json* id = nullptr;
    if (value.is_object()) {
        if (auto f = value.find("lastSavedAt"); f != value.end()) at = &*f;
        if (auto f = value.find("id"); f != value.end()) id = &*f;
        // Only absence is caught here; a field that is present but null goes on to the string
        // check below. An empty object reports `lastSavedAt`, the first one checked.
        if (!at) return tolvane::fail("missing field `lastSavedAt`");
        if (!id) return tolvane::fail("missing field `id`");
    } else if (value.is_array()) {
        // The length is checked before indexing, because reading past the end of a const json
        // array is undefined.
        if (value.size() != 2) return tolvane::fail("invalid length " + std::to_string(value.size()) + ", expected 2 elements");
        at = &value[0];
        id = &value[1];
    } else {
        return tolvane::fail("invalid type: expected struct Cursor");
    }
    // The time is checked for its type alone: a string that is no valid time passes through
    // unchanged.
    if (!at->is_string()) return tolvane::fail("invalid type for `lastSavedAt`: expected a string");
    if (!id->is_string()) return tolvane::fail("invalid type for `id`: expected a string");
    return feed::Cursor{at->get<std::string>(), id->get<std::string>()};
}

// `filter`: {"folders","people"} (each may be absent) or an array of up to two lists.
tolvane::Result<feed::Filter> view_cmd_filter(const json& value) {
    feed::Filter filter;
    // The null value both lists fall back to; it has to live as long as the pointers below.
    const json none;
    const json* folders = &none;
    const json* people = &none;
    if (value.is_object()) {
        if (auto f = value.find("folders"); f != value.end()) folders = &*f;
        if (auto f = value.find("people"); f != value.end()) people = &*f;
    } else if (value.is_array()) {
        if (value.size() > 2) return tolvane::fail("invalid length " + std::to_string(value.size()) + ", expected at most 2 elements");
        // An empty array leaves both lists empty, and [["a"]] sets the folders to "a" and leaves
        // the people empty.
        if (value.size() > 0) folders = &value[0];
        if (value.size() > 1) people = &value[1];
    } else {
        return tolvane::fail("invalid type: expected struct Filter");
    }
    auto f = view_cmd_texts(*folders, "folders");
    if (!f) return tolvane::fail(f.error());
    auto p = view_cmd_texts(*people, "people");
    if (!p) return tolvane::fail(p.error());
    filter.folders = std::move(*f);
    filter.people = std::move(*p);
    return filter;
}

// The parser stores a non-negative integer as unsigned, but a value built from a signed C++
// integer stays signed, so both forms are taken. 5 passes, while -1 and 5.0 are refused.
tolvane::Result<std::uint64_t> view_cmd_limit(const json& value) {
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
        return tolvane::fail("invalid value: expected a non-negative integer");
    }
    return value.get<std::uint64_t>();
}

tolvane::CommandResult list_activity_feed_command(tolvane::Invocation& inv) {
    const auto before = inv.optional_as<feed::Cursor>("before", view_cmd_cursor);
    const auto limit = inv.required_as<std::uint64_t>("limit", view_cmd_limit);
    const auto filter = inv.required_as<feed::Filter>("filter", view_cmd_filter);
    auto& app = inv.state<tolvane::AppState>();
    auto& cache = inv.state<feed::ListingCache>();
    auto folder = feed::window_folder(app, inv.window());
    if (!folder) return tolvane::fail(folder.error());
    // The task owns copies of its arguments, while the cache is shared application state used by
    // reference, so it must outlive the task.
    auto done = tasks::wait_blocking(
        [folder = *folder, before, limit, filter, &cache]() { return feed::list(folder, before, limit, cache, filter); },
        "list_activity_feed");
    // There are two results to unwrap: the outer one fails when the task itself could not deliver,
    // the inner one when the listing failed.
    if (!done) return tolvane::fail(done.error());
    if (!*done) return tolvane::fail(done->error());
    return feed::to_json(**done);
}

tolvane::CommandResult read_opened_activity_command(tolvane::Invocation& inv) {
    const auto path = inv.required<std::string>("path");
    auto& app = inv.state<tolvane::AppState>();
    auto folder = feed::window_folder(app, inv.window());
    if (!folder) return tolvane::fail(folder.error());
    auto done = tasks::wait_blocking([folder = *folder, path]() { return opened::read(folder, path); },
                                     "read_opened_activity");
    // Three layers are unwrapped in turn: the task, the read, and an optional that may be empty.
    // The empty case becomes an error with a fixed text, so the caller gets no null result.
    if (!done) return tolvane::fail(done.error());
    if (!*done) return tolvane::fail(done->error().described());
    if (!**done) return tolvane::fail(std::string(opened::NO_ACTIVITY));
    return opened::to_json(***done);
}

}  // namespace

void register_view_commands(tolvane::Commands& commands) {
    commands.add("list_activity_feed", list_activity_feed_command);
    commands.add("read_opened_activity", read_opened_activity_command);
}

}  // namespace activity_capture
