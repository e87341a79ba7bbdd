/*
 * Checks the JSON reader, the typed reads and the writers against exact values, error texts and
 * positions. The reader tests push text through the `parse` functions and mostly compare what
 * comes back with the text `compact` makes of it, so a change in that writer shows up in them too.
 * Many of the reader's rules sit in one table, whose rows are built by `reads` and `refuses` and
 * run by a single loop. The writer tests also build values in code, because the reader refuses the
 * invalid UTF-8 they need. The tests share no state and can run in any order.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The brackets stand without any space, so the text is already in compact form and serves both as
// input and as expected value: depth 3 gives `[[[]]]`.
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

using Repeated = std::vector<std::pair<std::string, std::string>>;

// What a read is expected to give: the value (compact form) and, when reporting, the repeated
// keys; or an error whose message contains `error_part`, placed at `line`/`column`.
struct Case {
    std::string name;
    std::string input;
    json::ReadOptions options;
    // The loop tells the two kinds of row apart by this field alone. That works because compact
    // JSON is never empty; even an empty string is written as two quotes.
    std::string value;  // empty: the read must fail
    Repeated repeated;
    std::string error_part;
    std::size_t line = 0;
    std::size_t column = 0;
};

// Builds a row that must be read. The values are given in the order of the fields of `Case`, so a
// field added or moved there has to be followed here and in `refuses`.
Case reads(std::string name, std::string input, std::string value, json::ReadOptions options = {},
           Repeated repeated = {}) {
    return {std::move(name), std::move(input), options, std::move(value), std::move(repeated),
            /*error_part=*/"", /*line=*/0, /*column=*/0};
}

// Builds a row that must fail. Line and column count from 1 and name the character at which the
// reader gave up, which is often the last one of the offending token.
Case refuses(std::string name, std::string input, std::string error_part, std::size_t line,
             std::size_t column, json::ReadOptions options = {}) {
    return {std::move(name), std::move(input), options, /*value=*/"", /*repeated=*/{},
            std::move(error_part), line, column};
}

TEST(JsonReader, OptionsAndErrorsFollowTheTable) {
    using D = json::Duplicates;
    const std::string twice = R"({"a":1,"a":2})";
    // Positions can be checked by counting. In `{"a":1,"a":2}` the second key closes at column 10,
    // and only there is it known to be a repeat. A lone high surrogate is reported at the closing
    // quote, since a low one could still have followed, while a lone low one fails at its own last
    // digit. Input that ends early is reported one past its end, so `[1,` gives column 4. A depth
    // limit of 3 refuses the third opening bracket and allows two levels, just as 127 levels pass
    // by default and the 128th is refused.
    const std::vector<Case> cases = {
        refuses("duplicate refused", twice, R"(duplicate key "a")", 1, 10),
        reads("duplicate keeps last", twice, R"({"a":2})", {D::keep_last}),
        reads("duplicate reported at root", twice, R"({"a":2})", {D::report}, {{"", "a"}}),
        reads("nested duplicates reported with their pointer",
              R"({"x":{"b":1,"b":2},"l":[0,{"c":0,"c":1,"c":2}],"a/b~":{"d":1,"d":[]}})",
              R"({"a/b~":{"d":[]},"l":[0,{"c":2}],"x":{"b":2}})", {D::report},
              {{"/x", "b"}, {"/l/1", "c"}, {"/a~1b~0", "d"}}),
        reads("same key in other objects", R"({"a":{"a":1},"b":[{"a":2}]})",
              R"({"a":{"a":1},"b":[{"a":2}]})"),
        refuses("nested duplicate refused on its line",
                "{\n  \"x\": {\n    \"k\": 1,\n    \"k\": 2\n  }\n}", R"(duplicate key "k")", 4, 7),
        reads("127 levels read", nested_arrays(127), nested_arrays(127)),
        refuses("128 levels refused", nested_arrays(128), "nesting too deep", 1, 128),
        refuses("depth cap counts objects", R"({"a":{"b":{}}})", "nesting too deep", 1, 11,
                {D::refuse, 3}),
        reads("scalars add no depth", R"([["x"]])", R"([["x"]])", {D::refuse, 3}),
        refuses("lone high surrogate", "[\n  \"ok\",\n  \"\\ud800\"\n]", "surrogate", 3, 10),
        refuses("lone low surrogate", R"(["\udc00"])", "surrogate", 1, 8),
        refuses("raw 0xFF in a string", "{\n  \"a\": \"x\xFFy\"\n}", "UTF-8", 2, 10),
        refuses("raw 0xFF outside strings", "[1,\n \xFF]", "invalid literal", 2, 2),
        refuses("control character in a string", "[\"a\tb\"]", "control character", 1, 4),
        refuses("trailing garbage", "{\"a\":1}\n x", "expected end of input", 2, 2),
        refuses("second value", "1 2", "expected end of input", 1, 3),
        refuses("empty input", "", "unexpected end of input", 1, 1),
        refuses("truncated input", "[1,", "unexpected end of input", 1, 4),
        refuses("number out of range", "[1e999]", "number overflow", 1, 6),
        refuses("comments refused", "[1] // no", "invalid literal", 1, 5),
        reads("white space around one value", " \n\t{\"a\":[true,null,\"\\u00e9\"]}\r\n ",
              "{\"a\":[true,null,\"\xC3\xA9\"]}"),
    };
    for (const Case& c : cases) {
        // Names the row in each failure message, as all rows share the same assertions.
        SCOPED_TRACE(c.name);
        const auto plain = json::parse(c.input, c.options);
        if (c.value.empty()) {
            ASSERT_FALSE(plain.ok());
            const json::ReadError& e = plain.error();
            EXPECT_NE(e.message.find(c.error_part), std::string::npos) << e.message;
            // These two checks keep the library's own prefixes out of the message, so that callers
            // see only the reason.
            EXPECT_EQ(e.message.find("json.exception"), std::string::npos) << e.message;
            EXPECT_EQ(e.message.find("parse error"), std::string::npos) << e.message;
            EXPECT_EQ(e.line, c.line) << e.text();
            EXPECT_EQ(e.column, c.column) << e.text();
            EXPECT_EQ(e.text(), e.message + " at line " + std::to_string(c.line) + ", column " +
                                    std::to_string(c.column));
            // A row that must fail ends here, because there is no value to compare.
            continue;
        }
        ASSERT_TRUE(plain.ok()) << plain.error().text();
        EXPECT_EQ(json::compact(*plain), c.value);
        // `parse` gives only the value, even with `report`. The list of repeated keys needs the
        // second reader, which must agree on the value as well.
        if (c.options.duplicates != D::report) continue;
        const auto reported = json::parse_reporting(c.input, c.options);
        ASSERT_TRUE(reported.ok()) << reported.error().text();
        EXPECT_EQ(json::compact(reported->value), c.value);
        // Turned into pairs so that one comparison covers pointers, keys and their order. Pointers
        // are JSON Pointers, where `~` becomes `~0` and `/` becomes `~1`: the key `a/b~` is listed
        // as `/a~1b~0`. A key given three times is listed once.
        Repeated repeated;
        for (const auto& r : reported->repeated) repeated.emplace_back(r.object_pointer, r.key);
        EXPECT_EQ(repeated, c.repeated);
    }
}

TEST(JsonReader, ReportingReaderReportsEvenWhenOptionsSayRefuse) {
    // No options are passed. The first row of the table shows that `parse` refuses a repeated key
    // by default, yet this reader must succeed and list it.
    const auto result = json::parse_ordered_reporting(R"({"b":1,"a":2,"b":3,"b":4})");
    ASSERT_TRUE(result.ok()) << result.error().text();
    // The later value replaces the earlier one in place; each repeated key is listed once.
    EXPECT_EQ(json::compact(result->value), R"({"b":4,"a":2})");
    ASSERT_EQ(result->repeated.size(), 1u);
    EXPECT_EQ(result->repeated[0].object_pointer, "");
    EXPECT_EQ(result->repeated[0].key, "b");
}

TEST(JsonReader, NumbersKeepTheirKind) {
    using T = json::Value::value_t;
    // The spelling decides the kind, not the value: no sign gives unsigned, a minus gives signed,
    // and a fraction or an exponent gives a float even for a whole number such as `1e3`. The two
    // long integers are the largest unsigned and the smallest signed 64-bit values, where a detour
    // through a float would lose digits.
    const std::vector<std::pair<std::string, T>> cases = {
        {"1", T::number_unsigned},
        {"0", T::number_unsigned},
        {"18446744073709551615", T::number_unsigned},
        {"-1", T::number_integer},
        {"-9223372036854775808", T::number_integer},
        {"1.0", T::number_float},
        {"1e3", T::number_float},
        {"-0.5", T::number_float},
    };
    for (const auto& [text, kind] : cases) {
        const auto v = json::parse(text);
        ASSERT_TRUE(v.ok()) << text;
        EXPECT_EQ(v->type(), kind) << text;
    }
    // A float stays a float on the way out, so a record read and written back keeps its kind.
    EXPECT_EQ(json::compact(*json::parse("[1e3,1.0,-1,1]")), "[1000.0,1.0,-1,1]");
}

TEST(JsonTypedReads, RefuseOtherKindsWithTheirDescription) {
    // One document serves all the reads below, and each key they look up must be present in it.
    const json::Value doc = *json::parse(
        R"({"neg":-1,"str":"x","flt":1.5,"big":4294967296,"u32":4294967295,
            "huge":18446744073709551615,"t":true,"nul":null,"map":{},"seq":["a",1],
            "list":["a","b"],"q":"say \"hi\""})");
    // Turns a read that wrongly succeeds into the text "ok", so the comparison fails with a
    // readable message instead of asking a successful result for its error.
    const auto error = [](const auto& result) { return result.ok() ? "ok" : result.error(); };

    // An integer outside the target's range is an invalid value, while any other kind of JSON
    // value is an invalid type.
    EXPECT_EQ(error(json::as_u64(doc["neg"])), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(error(json::as_u64(doc["str"])), "invalid type: string \"x\", expected u64");
    EXPECT_EQ(error(json::as_u64(doc["flt"])), "invalid type: floating point `1.5`, expected u64");
    // One more than the largest u32, 4294967295, which is accepted further down.
    EXPECT_EQ(error(json::as_u32(doc["big"])), "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(error(json::as_u32(doc["neg"])), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(error(json::as_i64(doc["huge"])),
              "invalid value: integer `18446744073709551615`, expected i64");
    EXPECT_EQ(error(json::as_i64(doc["flt"])), "invalid type: floating point `1.5`, expected i64");
    EXPECT_EQ(error(json::as_string(doc["t"])), "invalid type: boolean `true`, expected a string");
    EXPECT_EQ(error(json::as_bool(doc["nul"])), "invalid type: null, expected a boolean");
    EXPECT_EQ(error(json::as_f64(doc["map"])), "invalid type: map, expected f64");
    EXPECT_EQ(error(json::as_string(doc["seq"])), "invalid type: sequence, expected a string");
    // The error describes the first element that is not a string, here the 1 at index 1, and not
    // the list as a whole.
    EXPECT_EQ(error(json::as_string_list(doc["seq"])),
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(error(json::as_string_list(doc["str"])),
              "invalid type: string \"x\", expected a sequence");
    EXPECT_EQ(json::describe(doc["q"]), R"(string "say \"hi\"")");

    EXPECT_EQ(*json::as_u64(doc["huge"]), 18446744073709551615u);
    EXPECT_EQ(*json::as_u32(doc["u32"]), 4294967295u);
    EXPECT_EQ(*json::as_i64(doc["neg"]), -1);
    EXPECT_EQ(*json::as_f64(doc["neg"]), -1.0);  // integers are taken as floats
    EXPECT_EQ(*json::as_string(doc["str"]), "x");
    EXPECT_TRUE(*json::as_bool(doc["t"]));
    EXPECT_EQ(*json::as_string_list(doc["list"]), (std::vector<std::string>{"a", "b"}));
    // A value built in code holds a signed integer even when it is not negative.
    EXPECT_EQ(*json::as_u64(json::Value(5)), 5u);
}

TEST(JsonReader, OrderedValuesKeepKeyOrder) {
    const std::string text = R"({"z":1,"a":{"y":2,"b":3},"m":[]})";
    const auto ordered = json::parse_ordered(text);
    ASSERT_TRUE(ordered.ok());
    EXPECT_EQ(json::compact(*ordered), text);
    // The plain reader sorts keys at each level, so the same text comes back in another order.
    EXPECT_EQ(json::compact(*json::parse(text)), R"({"a":{"b":3,"y":2},"m":[],"z":1})");
}

TEST(JsonReader, ErrorTextStaysShortAndValidUtf8) {
    // nlohmann quotes the token it was reading; a long string with a bad byte at its end must
    // neither flood the message nor carry the bad byte into it.
    const std::string input = "[\"" + std::string(10000, 'a') + "\xFF\"]";
    const auto result = json::parse(input);
    ASSERT_FALSE(result.ok());
    const std::string& message = result.error().message;
    EXPECT_LT(message.size(), 200u) << message;
    // The bad byte is spelled out in plain characters, so the message still tells which byte it
    // was.
    EXPECT_NE(message.find("<0xFF>"), std::string::npos) << message;
    // `compact` throws on invalid UTF-8, so writing the error text as a JSON string proves that
    // the text is valid.
    EXPECT_NO_THROW(json::compact(json::Value(result.error().text())));
    // The bracket and the quote take columns 1 and 2 and the letters 3 to 10002, which puts the
    // bad byte at 10003. The shortened message must not shift the position.
    EXPECT_EQ(result.error().column, 10003u);
}

TEST(JsonWriters, PrettyIsTwoSpaceIndentedAndCompactHasNoSpace) {
    // Empty containers are included because they stay on one line as `{}` and `[]`, unlike filled
    // ones.
    const auto v = json::parse_ordered(R"({"b":[1,{"c":"d"}],"a":{},"e":[]})");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(json::pretty(*v),
              "{\n"
              "  \"b\": [\n"
              "    1,\n"
              "    {\n"
              "      \"c\": \"d\"\n"
              "    }\n"
              "  ],\n"
              "  \"a\": {},\n"
              "  \"e\": []\n"
              "}");
    EXPECT_EQ(json::compact(*v), R"({"b":[1,{"c":"d"}],"a":{},"e":[]})");
    EXPECT_EQ(json::pretty(json::Value("line\nbreak")), R"("line\nbreak")");
}

TEST(JsonWriters, InvalidUtf8ThrowsAClearRuntimeError) {
    const json::Value bad = {{"k", std::string("a\xFF")}};
    // The first byte of a two-byte sequence with nothing after it, so a cut-off character is
    // covered as well as a byte that is never valid.
    const json::Ordered bad_ordered = {{"k", std::string("\xC3")}};
    // The plus turns each lambda into a function pointer. Without it the two would have different
    // types and could not share one list.
    for (const auto& write : {+[](const json::Value& v) { return json::pretty(v); },
                              +[](const json::Value& v) { return json::compact(v); }}) {
        try {
            write(bad);
            // Reached only when the writer returns normally, which would otherwise pass unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            // The `rfind` with position 0 tests for a prefix. The library's own exceptions do not
            // derive from `std::runtime_error`, so reaching this handler also shows that the error
            // was translated.
            EXPECT_EQ(std::string(e.what()).rfind("cannot write JSON: invalid UTF-8", 0), 0u)
                << e.what();
        }
    }
    EXPECT_THROW(json::compact(bad_ordered), std::runtime_error);
    EXPECT_THROW(json::pretty(bad_ordered), std::runtime_error);
}

}  // namespace
