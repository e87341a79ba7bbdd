// The activity listing commands: list_activity_entries and read_activity_entry. Each finds the
// conversation's working folder under the window map's brief lock, then does its file work in one
// blocking task that takes no lock.
#include <nlohmann/json.hpp>

#include "activity_capture/commands.h"
#include "activity_capture/listing.h"
#include "activity_capture/read_entry.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/time_text.h"
#include "tasks/wait.h"

namespace activity_capture {

namespace {

// Compares against the ASCII range directly, so the answer does not depend on the locale, and the
// `std::stoi` calls below receive nothing but digits.
bool listing_commands_digit(char c) { return c >= '0' && c <= '9'; }

// A calendar day written exactly YYYY-MM-DD; any other form is refused with the reason a time
// text gives for the same fault.
tolvane::Result<std::string> listing_commands_day(const nlohmann::json& value) {
    if (!value.is_string()) return tolvane::fail("invalid type: expected a date written YYYY-MM-DD");
    const auto& text = value.get_ref<const std::string&>();
    const auto why = [](tolvane::TimeTextFault fault) { return tolvane::fail(std::string(tolvane::fault_text(fault))); };
    constexpr std::string_view shape = "dddd-dd-dd";
    // Walks the shape rather than the text, so the first fault from the left decides the reason:
    // "2024-1" runs out at index 6 and is too short, while "2024/1" already fails at index 4 and
    // is invalid.
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i >= text.size()) return why(tolvane::TimeTextFault::too_short);
        const bool fits = shape[i] == 'd' ? listing_commands_digit(text[i]) : text[i] == '-';
        if (!fits) return why(tolvane::TimeTextFault::invalid);
    }
    if (text.size() > shape.size()) return why(tolvane::TimeTextFault::trailing);
    // The shape check has passed, so these fixed slices hold four, two and two digits and the
    // conversions can neither throw nor overflow.
    const int year = std::stoi(text.substr(0, 4));
    const unsigned month = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
    const unsigned day = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
    // Two reasons are kept apart here: month 13 or day 32 is out of range for any date, while
    // 2023-02-30 passes this test and is refused as impossible by the calendar check after it.
    if (month < 1 || month > 12 || day < 1 || day > 31) return why(tolvane::TimeTextFault::out_of_range);
    if (!std::chrono::year_month_day(std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)).ok())
        return why(tolvane::TimeTextFault::impossible);
    return text;
}

tolvane::CommandResult listing_commands_list(tolvane::Invocation& inv) {
    const auto conversation_id = inv.required<std::string>("conversationId");
    listing::Args args;
    args.folder = inv.optional<std::string>("folder");
    args.author = inv.optional<std::string>("author");
    args.file = inv.optional<std::string>("file");
    args.from = inv.optional_as<std::string>("from", listing_commands_day);
    args.to = inv.optional_as<std::string>("to", listing_commands_day);
    args.limit = inv.required<std::uint64_t>("limit");
    args.before = inv.optional<std::string>("before");
    auto& app = inv.state<tolvane::AppState>();

    auto work = listing::turn_dir(inv.window(), app, conversation_id);
    if (!work) return tolvane::fail(std::move(work).error());
    // The closure owns copies of the folder and the arguments, so the blocking task refers to
    // neither the invocation nor the application state.
    auto done = tasks::wait_blocking([folder = std::filesystem::path(work.value()), args] { return listing::list(folder, args); },
                                     "list_activity_entries");
    // Two layers can fail: the outer result is that of running the task, the inner one an I/O
    // failure inside the listing. Outcomes such as `not_found` are neither; they go back to the
    // caller as an ordinary JSON answer.
    if (!done) return tolvane::fail(std::move(done).error());
    if (!done.value()) return tolvane::fail(done.value().error().described());
    return listing::to_json(done.value().value());
}

tolvane::CommandResult listing_commands_read(tolvane::Invocation& inv) {
    const auto conversation_id = inv.required<std::string>("conversationId");
    const auto path = inv.required<std::string>("path");
    // A missing offset counts as 0. The path is handed on exactly as received, and `listing::read`
    // gets it together with the working folder.
    const auto offset = inv.optional<std::uint64_t>("offset").value_or(0);
    auto& app = inv.state<tolvane::AppState>();

    auto work = listing::turn_dir(inv.window(), app, conversation_id);
    if (!work) return tolvane::fail(std::move(work).error());
    auto done = tasks::wait_blocking(
        [folder = std::filesystem::path(work.value()), path, offset] { return listing::read(folder, path, offset); },
        "read_activity_entry");
    if (!done) return tolvane::fail(std::move(done).error());
    if (!done.value()) return tolvane::fail(done.value().error().described());
    return listing::to_json(done.value().value());
}

}  // namespace

// The names are what callers invoke the commands by, so a rename here must be matched there.
void register_listing_commands(tolvane::Commands& commands) {
    commands.add("list_activity_entries", listing_commands_list);
    commands.add("read_activity_entry", listing_commands_read);
}

}  // namespace activity_capture
