/*
 * Turns date-time text into UTC instants, and instants back into text of whole seconds. The parser
 * moves a small reader over the text; the reader keeps the first fault it meets, so a run of
 * fields can be read in one go and checked once afterwards. Field ranges and the calendar are
 * checked only when the whole text has the right shape. Both formatters share one routine and
 * differ in the separator of the time part.
 */
#include "lib/time_text.h"

#include <cstdio>

namespace tolvane {

std::string_view fault_text(TimeTextFault fault) {
    switch (fault) {
        case TimeTextFault::out_of_range: return "input is out of range";
        case TimeTextFault::impossible: return "no possible date and time matching input";
        case TimeTextFault::not_enough: return "input is not enough for unique date and time";
        case TimeTextFault::invalid: return "input contains invalid characters";
        case TimeTextFault::too_short: return "premature end of input";
        case TimeTextFault::trailing: return "trailing input";
    }
    // Reached only by a value that is none of the enumerators, since each case returns.
    return "input contains invalid characters";
}

namespace {

// Walks the text once, left to right; the first fault met is the one reported.
class TimeTextReader {
public:
    explicit TimeTextReader(std::string_view text) : text_(text) {}

    std::optional<TimeTextFault> fault() const { return fault_; }
    bool at_end() const { return at_ >= text_.size(); }
    // Neither this nor skip checks for the end; callers must test at_end first.
    char peek() const { return text_[at_]; }
    void skip() { ++at_; }

    // Reads exactly `count` digits: "07" goes 0, then 0 * 10 + 7 = 7. After a fault it returns 0
    // and stays where it is, so the value means nothing until fault() has been checked.
    int digits(std::size_t count) {
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (fault_) return 0;
            if (at_end()) return fail(TimeTextFault::too_short), 0;
            const char c = text_[at_];
            if (c < '0' || c > '9') return fail(TimeTextFault::invalid), 0;
            value = value * 10 + (c - '0');
            ++at_;
        }
        return value;
    }
    void expect(std::string_view any_of) {
        if (fault_) return;
        if (at_end()) return fail(TimeTextFault::too_short);
        if (any_of.find(text_[at_]) == std::string_view::npos) return fail(TimeTextFault::invalid);
        ++at_;
    }
    void fail(TimeTextFault fault) {
        // Later faults are often results of the first, so they must not replace it.
        if (!fault_) fault_ = fault;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
    std::optional<TimeTextFault> fault_;
};

}  // namespace

Result<std::chrono::system_clock::time_point, TimeTextFault> parse_rfc3339_or_why(std::string_view text) {
    using namespace std::chrono;
    using Failure = Err<TimeTextFault>;
    TimeTextReader in(text);
    const int y = in.digits(4);
    in.expect("-");
    const int mo = in.digits(2);
    in.expect("-");
    const int d = in.digits(2);
    in.expect("Tt ");
    const int h = in.digits(2);
    in.expect(":");
    const int mi = in.digits(2);
    in.expect(":");
    const int s = in.digits(2);
    // One check covers all the reads above. Shape comes before range: "2025-13-01" is reported as
    // too_short for its missing time, not as out_of_range for month 13.
    if (in.fault()) return Failure{*in.fault()};
    nanoseconds fraction{0};
    if (!in.at_end() && in.peek() == '.') {
        in.skip();
        std::int64_t scale = 100'000'000;
        bool any = false;
        while (!in.at_end() && in.peek() >= '0' && in.peek() <= '9') {
            // Each digit is worth a tenth of the one before: ".123" adds 100,000,000 + 20,000,000
            // + 3,000,000 ns. After nine digits the scale is 0, so further digits are consumed but
            // add nothing.
            fraction += nanoseconds((in.peek() - '0') * scale);
            scale /= 10;
            in.skip();
            any = true;
        }
        // A point needs at least one digit: text ending at the point is too_short, and ".Z" is
        // invalid.
        if (!any) return Failure{in.at_end() ? TimeTextFault::too_short : TimeTextFault::invalid};
    }
    seconds offset{0};
    if (in.at_end()) return Failure{TimeTextFault::too_short};
    if (in.peek() == 'Z' || in.peek() == 'z') {
        in.skip();
    } else if (in.peek() == '+' || in.peek() == '-') {
        const int sign = in.peek() == '-' ? -1 : 1;
        in.skip();
        const int oh = in.digits(2);
        in.expect(":");
        const int om = in.digits(2);
        if (in.fault()) return Failure{*in.fault()};
        if (oh > 23 || om > 59) return Failure{TimeTextFault::out_of_range};
        offset = seconds(sign * (oh * 3600 + om * 60));
    } else {
        return Failure{TimeTextFault::invalid};
    }
    if (!in.at_end()) return Failure{TimeTextFault::trailing};
    // These limits ignore the month's length, so 2025-02-30 passes here and is caught by date.ok()
    // below as impossible. Second 60 passes too, and the sum below carries it over: 23:59:60
    // becomes 00:00:00 of the next day.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return Failure{TimeTextFault::out_of_range};
    const year_month_day date{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    if (!date.ok()) return Failure{TimeTextFault::impossible};
    const auto local = sys_days(date) + hours(h) + minutes(mi) + seconds(s) + fraction;
    // The offset is how far local time is ahead of UTC, so it is subtracted: 11:30 at +02:00 is
    // 09:30 UTC.
    return time_point_cast<system_clock::duration>(local - offset);
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
    auto parsed = parse_rfc3339_or_why(text);
    if (!parsed) return std::nullopt;
    return *parsed;
}

namespace {

std::string time_text_format(std::chrono::system_clock::time_point at, char time_separator) {
    using namespace std::chrono;
    // floor, not a cast that rounds toward zero: half a second before 1970 must give 23:59:59 of
    // the day before. It also keeps secs - day from going negative.
    const auto secs = floor<seconds>(at);
    const auto day = floor<days>(secs);
    const year_month_day date{day};
    const hh_mm_ss time{secs - day};
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d%c%02d%c%02dZ", int(date.year()), unsigned(date.month()),
                  unsigned(date.day()), int(time.hours().count()), time_separator, int(time.minutes().count()),
                  time_separator, int(time.seconds().count()));
    return text;
}

}  // namespace

std::string format_rfc3339_seconds(std::chrono::system_clock::time_point at) { return time_text_format(at, ':'); }

std::string format_stamp(std::chrono::system_clock::time_point at) { return time_text_format(at, '-'); }

}  // namespace tolvane
