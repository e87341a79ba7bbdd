// Release notes: the feed address, the strict feed reader and the bounded fetch.
#include "whats_new/whats_new.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "config/settings.h"
#include "http/http.h"
#include "json/json.h"

namespace whats_new {
namespace {

// The order matters: the readers below use the index both to name a field in errors and to fill
// `ReleaseNote` by position.
constexpr const char* FIELDS[] = {"version", "date", "notes"};

// The address as an error may show it: no user name or password, no query or fragment.
std::string shown_address(std::string_view url) {
    // Cut first, so that a slash or an `@` inside the query can't be mistaken for part of the
    // host.
    url = url.substr(0, url.find_first_of("?#"));
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const auto host_start = scheme_end + 3;
    // `find` answers the largest possible value when there is no slash; `min` turns that into the
    // end of the address.
    const auto authority_end = std::min(url.find('/', host_start), url.size());
    // Searched only before the path, so an `@` in the path stays. The last one counts, as a
    // password may itself contain an `@`.
    const auto at = url.substr(0, authority_end).rfind('@');
    if (at == std::string_view::npos || at < host_start) return std::string(url);
    return std::string(url.substr(0, host_start)) + std::string(url.substr(at + 1));
}

// Every error of `read_feed` is built here, which keeps the address in it shortened by
// `shown_address`.
std::string decoding_error(std::string_view address, const std::string& what) {
    return "error decoding response body from " + shown_address(address) + ": " + what;
}

// "/<digits>": the pointer of an element of the top-level array.
bool is_element_pointer(std::string_view pointer) {
    // `/12` passes. `/12/notes` does not, because of the second slash, so repeats in nested
    // objects are left alone; nor does the empty pointer of the top level.
    if (pointer.size() < 2 || pointer[0] != '/') return false;
    return pointer.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

bool is_field(std::string_view key) {
    for (const char* f : FIELDS)
        if (key == f) return true;
    return false;
}

// The short form of a note: three strings known by position alone. The length must match exactly,
// so two or four entries are refused, while the object form ignores keys it doesn't know.
tolvane::Result<ReleaseNote> read_array_element(const json::Value& v) {
    if (v.size() != 3)
        return tolvane::fail("invalid length " + std::to_string(v.size()) +
                             ", expected an array of version, date and notes");
    std::string texts[3];
    for (std::size_t i = 0; i < 3; ++i) {
        auto text = json::as_string(v[i]);
        if (!text) return tolvane::fail(std::string(FIELDS[i]) + ": " + text.error());
        texts[i] = std::move(text).value();
    }
    return ReleaseNote{std::move(texts[0]), std::move(texts[1]), std::move(texts[2])};
}

// Looks the fields up in the order of `FIELDS` and stops at the first problem: an object lacking
// both `date` and `notes` is reported as missing `date`.
tolvane::Result<ReleaseNote> read_object_element(const json::Value& v) {
    std::string texts[3];
    for (std::size_t i = 0; i < 3; ++i) {
        const auto it = v.find(FIELDS[i]);
        if (it == v.end()) return tolvane::fail(std::string("missing field `") + FIELDS[i] + "`");
        auto text = json::as_string(*it);
        if (!text) return tolvane::fail(std::string(FIELDS[i]) + ": " + text.error());
        texts[i] = std::move(text).value();
    }
    return ReleaseNote{std::move(texts[0]), std::move(texts[1]), std::move(texts[2])};
}

tolvane::Result<ReleaseNote> read_element(const json::Value& v) {
    if (v.is_array()) return read_array_element(v);
    if (v.is_object()) return read_object_element(v);
    return tolvane::fail("invalid type: " + json::describe(v) + ", expected a release note");
}

}  // namespace

// A channel named `x` gives the base followed by `/desktop/whats-new-x.json`.
std::string feed_address(app_updates::UpdateChannel channel) {
    return config::download_base() + "/desktop/whats-new-" + std::string(channel.name()) + ".json";
}

// All or nothing: one bad element refuses the whole feed. Errors are looked for in the order
// syntax, repeated fields, top-level type, elements, and the first one found is reported.
tolvane::Result<std::vector<ReleaseNote>> read_feed(std::string_view body, std::string_view address) {
    // Repeated keys are reported rather than refused outright: only a repeat of one of the three
    // fields is an error; a repeat inside a skipped key's value is skipped with it.
    auto parsed = json::parse_reporting(body);
    if (!parsed) return tolvane::fail(decoding_error(address, parsed.error().text()));
    for (const json::RepeatedKey& r : parsed->repeated) {
        // Checked from the parser's report because the lookup in `read_object_element` finds one
        // value and can't tell that the key was repeated. For `/4`, dropping the slash gives
        // "element 4".
        if (is_element_pointer(r.object_pointer) && is_field(r.key))
            return tolvane::fail(
                decoding_error(address, "element " + r.object_pointer.substr(1) + ": duplicate field `" + r.key + "`"));
    }
    const json::Value& doc = parsed->value;
    // An empty array is valid and gives an empty list.
    if (!doc.is_array())
        return tolvane::fail(decoding_error(address, "invalid type: " + json::describe(doc) + ", expected a sequence"));

    std::vector<ReleaseNote> notes;
    notes.reserve(doc.size());
    for (std::size_t i = 0; i < doc.size(); ++i) {
        auto note = read_element(doc[i]);
        // Positions count from 0, and the inner text names the field, as in "element 0: date:
        // ...".
        if (!note) return tolvane::fail(decoding_error(address, "element " + std::to_string(i) + ": " + note.error()));
        notes.push_back(std::move(note).value());
    }
    return notes;
}

tolvane::Result<std::vector<ReleaseNote>> fetch_notes(const std::string& address) {
    const config::FeedLimits limits = config::whats_new_limits();
    http::Request request;
    request.url = address;
    // No limit on the whole exchange: a slow but live server may take its time. Silence and size
    // are what end a fetch.
    request.total_timeout = std::chrono::milliseconds(0);
    request.stall_timeout = limits.stall;
    request.max_body_bytes = limits.max_bytes;
    auto response = http::request(request);
    if (!response) return tolvane::fail(response.error());
    // A status outside 200 to 299, such as 404, counts as no notes rather than an error, so the
    // caller can't tell it from an empty feed. Only a failed exchange or an unreadable body is an
    // error.
    if (response->status < 200 || response->status > 299) return std::vector<ReleaseNote>{};
    return read_feed(response->body, address);
}

// The channel is checked before anything is requested. Failures of the fetch arrive as plain text
// and are wrapped, so both kinds reach the caller as one error type.
tolvane::Result<std::vector<ReleaseNote>, app_updates::Error> fetch_whats_new(std::string_view channel) {
    auto parsed = app_updates::UpdateChannel::parse(channel);
    if (!parsed) return tolvane::Err{parsed.error()};
    auto notes = fetch_notes(feed_address(*parsed));
    if (!notes) return tolvane::Err{app_updates::Error::message(notes.error())};
    return std::move(notes).value();
}

nlohmann::ordered_json to_json(const std::vector<ReleaseNote>& notes) {
    // Starts as an explicit array so that no notes give `[]`; a default value would be null. The
    // ordered type keeps the keys as inserted: version, date, notes.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const ReleaseNote& n : notes) out.push_back({{"version", n.version}, {"date", n.date}, {"notes", n.notes}});
    return out;
}

void register_commands(tolvane::Commands& commands) {
    commands.add("fetch_whats_new", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto channel = inv.required<std::string>("channel");
        auto notes = fetch_whats_new(channel);
        // The window receives the error as a plain JSON string, not as an object.
        if (!notes) return tolvane::Err{nlohmann::json(notes.error().text())};
        return to_json(*notes);
    });
}

}  // namespace whats_new
