// The strict JSON reader under one policy for repeated keys (FUZZ_DUPLICATES: refuse, keep_last or
// report), reading into both value kinds. Beyond surviving any bytes, it holds the reader to its
// promises: both value kinds accept the same texts, a read value is written and read back the
// same, no value is deeper than the limit, an error points inside the text, and the policies
// agree with each other (a text the refusing read accepts has no repeated key; the reporting read
// accepts what the last-value read accepts, and names repeats exactly when the refusing read fails
// for one).
#include <nlohmann/json.hpp>

#include <algorithm>

#include "fuzz_check.h"
#include "json/json.h"

namespace {

constexpr json::Duplicates POLICY = json::Duplicates::FUZZ_DUPLICATES;

// The first byte picks a small depth limit now and then, so the limit's edge is reached.
json::ReadOptions options_for(unsigned char first) {
    json::ReadOptions options{.duplicates = POLICY};
    if (first % 4 == 0) options.max_depth = 1 + first % 9;
    return options;
}

// A value of either kind as the byte-ordered kind, through the writer and the reader.
json::Value as_value(const json::Value& value) { return value; }
json::Value as_value(const json::Ordered& value) {
    auto read = json::parse(json::compact(value), {.duplicates = json::Duplicates::refuse, .max_depth = 100000});
    FUZZ_CHECK(read.ok());
    return std::move(read).value();
}

void check_error_position(std::string_view text, const json::ReadError& error) {
    FUZZ_CHECK(!error.message.empty());
    FUZZ_CHECK(error.line >= 1 && error.column >= 1);
    const std::size_t lines = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    FUZZ_CHECK(error.line <= lines);
    FUZZ_CHECK(error.column <= text.size() + 1);
}

template <class V>
void check_round_trip(const V& value, const json::ReadOptions& options) {
    FUZZ_CHECK(json::depth(as_value(value), options.max_depth) < options.max_depth);
    json::ReadOptions again{.duplicates = json::Duplicates::refuse, .max_depth = options.max_depth};
    for (const std::string& written : {json::compact(value), json::pretty(value)}) {
        auto reread = json::parse(written, again);
        FUZZ_CHECK(reread.ok());
        FUZZ_CHECK(*reread == as_value(value));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    const json::ReadOptions options = options_for(size > 0 ? data[0] : 0);

    if constexpr (POLICY == json::Duplicates::report) {
        auto value = json::parse_reporting(text, options);
        auto ordered = json::parse_ordered_reporting(text, options);
        FUZZ_CHECK(value.ok() == ordered.ok());
        if (!value) {
            check_error_position(text, value.error());
            FUZZ_CHECK(value.error().text() == ordered.error().text());
            return 0;
        }
        FUZZ_CHECK(value->repeated.size() == ordered->repeated.size());
        for (std::size_t i = 0; i < value->repeated.size(); ++i) {
            FUZZ_CHECK(value->repeated[i].object_pointer == ordered->repeated[i].object_pointer);
            FUZZ_CHECK(value->repeated[i].key == ordered->repeated[i].key);
        }
        check_round_trip(value->value, options);
        check_round_trip(ordered->value, options);
        // A repeat named here is what the refusing read refuses; none, and it accepts the text.
        json::ReadOptions refusing = options;
        refusing.duplicates = json::Duplicates::refuse;
        FUZZ_CHECK(json::parse(text, refusing).ok() == value->repeated.empty());
        return 0;
    }

    auto value = json::parse(text, options);
    auto ordered = json::parse_ordered(text, options);
    FUZZ_CHECK(value.ok() == ordered.ok());
    if (!value) {
        check_error_position(text, value.error());
        FUZZ_CHECK(value.error().text() == ordered.error().text());
        if constexpr (POLICY == json::Duplicates::refuse) {
            // Refused for a repeated key only when the reporting read names one.
            auto reported = json::parse_reporting(text, options);
            if (reported) FUZZ_CHECK(!reported->repeated.empty());
        }
        return 0;
    }
    FUZZ_CHECK(*value == as_value(*ordered));
    check_round_trip(*value, options);
    check_round_trip(*ordered, options);
    if constexpr (POLICY == json::Duplicates::keep_last) {
        auto reported = json::parse_reporting(text, options);
        FUZZ_CHECK(reported.ok());
        FUZZ_CHECK(reported->value == *value);
    }
    return 0;
}
