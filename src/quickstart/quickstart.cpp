// The quick-start report: its record's reader, the analytics event and the UI command.
#include "quickstart/quickstart.h"

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "analytics/analytics.h"
#include "commands/commands.h"
#include "json/json.h"

namespace quickstart {
namespace {

// Turns the UI's account of a quick start, given as an object or an array, into a `QuickstartOpen`
// and submits one analytics event for it. The command decodes its argument with `open_from_json`,
// which picks the reader by JSON type, and passes the result to `report_open`; `parse_open`
// reaches the same readers from text. In both forms the kind is read first, since it decides
// whether the two booleans are required.
constexpr const char* EXPECTED_KINDS = "expected one of `opened`, `created`";

tolvane::Result<QuickstartOpen::Kind> read_kind(const nlohmann::json& value) {
    auto text = json::as_string(value);
    if (!text) return tolvane::fail(text.error());
    if (*text == "opened") return QuickstartOpen::Kind::Opened;
    if (*text == "created") return QuickstartOpen::Kind::Created;
    return tolvane::fail("unknown variant `" + *text + "`, " + EXPECTED_KINDS);
}

// A required boolean member of the object form.
tolvane::Result<bool> read_flag(const nlohmann::json& object, const char* key) {
    // Uses `find` because `operator[]` on a const object requires the key to exist.
    const auto member = object.find(key);
    if (member == object.end()) return tolvane::fail(std::string("missing field `") + key + "`");
    return json::as_bool(*member);
}

tolvane::Result<QuickstartOpen> from_object(const nlohmann::json& object) {
    const auto tag = object.find("kind");
    if (tag == object.end()) return tolvane::fail("missing field `kind`");
    auto kind = read_kind(*tag);
    if (!kind) return tolvane::fail(kind.error());
    QuickstartOpen open;
    open.kind = *kind;
    // For "opened" the booleans are not looked at: {"kind": "opened", "withGuide": 7} is accepted
    // and both flags stay false.
    if (open.kind == QuickstartOpen::Kind::Created) {
        auto guide = read_flag(object, "withGuide");
        if (!guide) return tolvane::fail(guide.error());
        auto with_template = read_flag(object, "withTemplate");
        if (!with_template) return tolvane::fail(with_template.error());
        open.with_guide = *guide;
        open.with_template = *with_template;
    }
    return open;
}

// [kind] or [kind, withGuide, withTemplate].
tolvane::Result<QuickstartOpen> from_array(const nlohmann::json& array) {
    // Must come before `array[0]`, which is undefined on an empty const array.
    if (array.empty()) return tolvane::fail("invalid length 0, expected a kind");
    auto kind = read_kind(array[0]);
    if (!kind) return tolvane::fail(kind.error());
    QuickstartOpen open;
    open.kind = *kind;
    // Counts the fields after the kind, as the error text does: ["created", true] has size 2 where
    // 3 is needed, so it reports length 1, expected 2. The exact match refuses surplus items and
    // also makes `array[1]` and `array[2]` valid below.
    const std::size_t fields = open.kind == QuickstartOpen::Kind::Created ? 2 : 0;
    if (array.size() != fields + 1)
        return tolvane::fail("invalid length " + std::to_string(array.size() - 1) + ", expected " +
                             std::to_string(fields) + " fields after the kind");
    if (open.kind == QuickstartOpen::Kind::Created) {
        auto guide = json::as_bool(array[1]);
        if (!guide) return tolvane::fail(guide.error());
        auto with_template = json::as_bool(array[2]);
        if (!with_template) return tolvane::fail(with_template.error());
        open.with_guide = *guide;
        open.with_template = *with_template;
    }
    return open;
}

std::string rfc3339_millis(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // `floor` rounds towards the past, where a plain cast rounds towards zero. Half a second
    // before 1970 thus becomes second -1 plus 500 ms, and the fraction never turns negative.
    const auto ms = floor<milliseconds>(when);
    const auto secs = floor<seconds>(ms);
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm utc{};
    // `gmtime_r` fills the caller's own `tm`; `gmtime` would share one buffer between threads, and
    // reports may come from any thread.
    gmtime_r(&t, &utc);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
    char fraction[8];
    // `strftime` has no milliseconds, so they are added here, padded to three digits: 5 ms gives
    // ".005". The value stays within 0 to 999, so the text fits the buffer.
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>((ms - secs).count()));
    return std::string(date) + fraction + "Z";
}

}  // namespace

tolvane::Result<QuickstartOpen> open_from_json(const nlohmann::json& value) {
    if (value.is_object()) return from_object(value);
    if (value.is_array()) return from_array(value);
    return tolvane::fail("invalid type: " + json::describe(value) + ", expected a quick-start record");
}

tolvane::Result<QuickstartOpen> parse_open(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return tolvane::fail(value.error().text());
    return open_from_json(*value);
}

tolvane::Hook<std::chrono::system_clock::time_point()> now{[] { return std::chrono::system_clock::now(); }};

void report_open(const QuickstartOpen& open) {
    const std::string at = rfc3339_millis(now());
    nlohmann::json properties = nlohmann::json::object();
    // An "opened" event leaves these two out instead of sending false for choices that do not
    // apply to it.
    if (open.kind == QuickstartOpen::Kind::Created) {
        properties["with_guide"] = open.with_guide;
        properties["with_template"] = open.with_template;
    }
    // Sent with each report, not just the first: nothing here remembers earlier ones, so keeping
    // the earliest time is left to the receiver's handling of `$set_once`.
    properties["$set_once"] = analytics::first_touch("first_workspace_opened", at);
    const char* event = open.kind == QuickstartOpen::Kind::Created ? "quickstart_workspace_created"
                                                                    : "quickstart_workspace_opened";
    analytics::submit(analytics::command::Capture{event, std::move(properties)});
}

void register_commands(tolvane::Commands& commands) {
    commands.add("report_quickstart_open", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto open = inv.required_as<QuickstartOpen>("open", open_from_json);
        report_open(open);
        return nlohmann::json(nullptr);
    });
}

}  // namespace quickstart
