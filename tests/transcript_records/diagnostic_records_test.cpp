// Diagnostic records: the cap on stored texts, the system-prompt key, stored prompts, data and
// index lines (written exactly, read strictly), body keys and the UI's summaries.
#include "transcript/diagnostic/record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace {
namespace diagnostic_records_test {

using nlohmann::json;
using namespace transcript::diagnostic;

// Leaves the other fields at their defaults, so that a written line shows the least an invocation
// can hold.
InvocationRecord bare_invocation(std::uint64_t s, Prompt prompt) {
    InvocationRecord r;
    r.s = s;
    r.prompt = std::move(prompt);
    return r;
}

TEST(CutAt, KeepsWholeCharactersWithinTheLimit) {
    // Spelled as bytes because the limit counts bytes, not characters: this one takes two and the
    // next one four.
    const std::string two = "\xC3\xA9";            // é
    const std::string four = "\xF0\x9F\x98\x80";  // 😀
    struct Case {
        std::string text;
        std::size_t limit;
        // Length in bytes of what remains. It can be below the limit, as the cut moves back to the
        // start of a character that does not fit.
        std::size_t kept;
        bool cut;
    };
    // A text of exactly 262144 bytes is not cut; one byte more is. With 262141 letters and a
    // four-byte character the total is 262145, so the whole character goes and 262141 bytes stay.
    // When even the first character does not fit, the result is empty but still marked as cut,
    // unlike an empty input.
    const std::vector<Case> cases = {
        {std::string(262144, 'a'), TEXT_LIMIT, 262144, false},
        {std::string(262145, 'a'), TEXT_LIMIT, 262144, true},
        {std::string(262143, 'a') + two, TEXT_LIMIT, 262143, true},  // é would straddle the mark
        {std::string(262142, 'a') + two, TEXT_LIMIT, 262144, false},
        {std::string(262141, 'a') + four, TEXT_LIMIT, 262141, true},
        {"ab" + four, 5, 2, true},
        {"ab" + four, 6, 6, false},
        {"", 0, 0, false},
        {two, 1, 0, true},
    };
    for (const auto& c : cases) {
        const auto got = cut_at(c.text, c.limit);
        EXPECT_EQ(got.text.size(), c.kept) << c.text.size() << "/" << c.limit;
        EXPECT_EQ(got.cut, c.cut) << c.text.size() << "/" << c.limit;
        // What is kept must be an unchanged start of the input, with no mark or ellipsis added.
        EXPECT_EQ(got.text, c.text.substr(0, c.kept));
    }
}

TEST(SystemPromptKey, IsTheHexOfTheFirstHalfOfTheSha256OfTheWholeText) {
    // SHA-256 has 32 bytes; the key is the first 16 of them, written as 32 hex digits.
    EXPECT_EQ(system_prompt_key("abc"), "ba7816bf8f01cfea414140de5dae2223");
    EXPECT_EQ(system_prompt_key(""), "e3b0c44298fc1c149afbf4c8996fb924");
    // The two texts agree in their first TEXT_LIMIT bytes and differ only in the one after. The
    // key must therefore come from the text before it is cut, or two different prompts would share
    // one key.
    const std::string base(TEXT_LIMIT, 's');
    EXPECT_NE(system_prompt_key(base + "1"), system_prompt_key(base + "2"));
}

TEST(StoredPrompt, CutsEveryTextAndSummarisesTheLayers) {
    // The prompt is one byte over the limit and the second layer five, while the first layer fits.
    // Each text is cut and flagged on its own, so one long layer does not mark the others.
    transcript::wire::WirePrompt wire{std::string(TEXT_LIMIT + 1, 'p'),
                                      {{"context", "c", std::nullopt, std::nullopt},
                                       {"memories", std::string(TEXT_LIMIT + 5, 'm'), 3, 1}}};
    const Prompt p = prompt_from(wire);
    EXPECT_EQ(p.txt.size(), TEXT_LIMIT);
    EXPECT_TRUE(p.cut);
    ASSERT_EQ(p.layers.size(), 2u);
    EXPECT_EQ(p.layers[0], (PromptLayer{"context", "c", false}));
    EXPECT_EQ(p.layers[1].txt.size(), TEXT_LIMIT);
    EXPECT_TRUE(p.layers[1].cut);
    // A header gives the size in place of the text, and it is the size after the cut: TEXT_LIMIT,
    // not TEXT_LIMIT + 5.
    EXPECT_EQ(layer_headers(p), (std::vector<LayerHeader>{{"context", 1, false}, {"memories", TEXT_LIMIT, true}}));

    // A missing `cut` reads as false, but `bytes` has no default and its absence refuses the list.
    auto headers = read_layer_headers(json::array({{{"k", "context"}, {"bytes", 3}}}));
    ASSERT_TRUE(headers);
    EXPECT_FALSE((*headers)[0].cut);
    auto no_bytes = read_layer_headers(json::array({{{"k", "context"}}}));
    ASSERT_FALSE(no_bytes);
    EXPECT_EQ(no_bytes.error(), "missing field `bytes`");
    // `layers` is required even if there are none, which is why an invocation without layers still
    // writes an empty array.
    EXPECT_FALSE(read_prompt(json{{"txt", "x"}}));
}

TEST(DiagnosticDataLine, WritesExactlyAndReadsBack) {
    Prompt prompt{"hi", {{"context", "c", false}, {"memories", "m", true}}, false};
    struct Case {
        DiagnosticRecord record;
        const char* expected;
    };
    // Key order is part of the expected text. Absent optional fields are left out, and `cut`
    // appears only when true, in a layer as well as in the record. Inside `params` the keys come
    // out sorted, effort before model, although they were given the other way round.
    const std::vector<Case> cases = {
        {SystemPrompt{"abc", "You are", false}, R"({"v":1,"n":4,"t":"sys","hash":"abc","txt":"You are"})"},
        {SystemPrompt{"abc", "You", true}, R"({"v":1,"n":4,"t":"sys","hash":"abc","txt":"You","cut":true})"},
        {bare_invocation(2, Prompt{"hi", {}, false}),
         R"({"v":1,"n":4,"t":"inv","s":2,"prompt":{"txt":"hi","layers":[]}})"},
        {InvocationRecord{2, 1, "abc", prompt, json{{"model", "m"}, {"effort", "high"}}, "default", json{{"on", true}},
                          std::vector<std::string>{"Bash"}, std::vector<std::string>{"linear"}, "acc-1"},
         R"({"v":1,"n":4,"t":"inv","s":2,"req":1,"sys":"abc","prompt":{"txt":"hi","layers":[{"k":"context","txt":"c"},)"
         R"({"k":"memories","txt":"m","cut":true}]},"params":{"effort":"high","model":"m"},"mode":"default",)"
         R"("sandbox":{"on":true},"tools":["Bash"],"mcp":["linear"],"access":"acc-1"})"},
        {OutputRecord{2, "t1", std::nullopt, "out", std::nullopt, std::nullopt, false, std::nullopt},
         R"({"v":1,"n":4,"t":"out","s":2,"blk":"t1","txt":"out"})"},
        {OutputRecord{2, "t1", "Bash", "out", 5, 6, true, json{{"data", "x"}}},
         R"({"v":1,"n":4,"t":"out","s":2,"blk":"t1","nm":"Bash","txt":"out","at":5,"done":6,"cut":true,"in":{"data":"x"}})"},
        {MalformedRecord{3, "block", "a block without `final`", "{\"event\":\"block\"}", false},
         R"({"v":1,"n":4,"t":"bad","s":3,"ev":"block","msg":"a block without `final`","txt":"{\"event\":\"block\"}"})"},
    };
    for (const auto& c : cases) {
        // The number is passed in beside the record and ends up as `n`; the record itself does not
        // hold it.
        auto line = write_data_line(4, c.record);
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, c.expected);
        auto back = read_data_line(*line);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->n, 4u);
        EXPECT_EQ(back->v, 1u);
        // Comparing whole records shows that a field left out of the line comes back as absent and
        // not as an empty value.
        EXPECT_TRUE(back->record == c.record) << *line;
    }
}

// Unknown keys are accepted, but a repeated `t` is refused, where a plain nlohmann parse would
// quietly keep one of the two. Numbers are strict as well: -1 is an invalid value, and 1e3 is an
// invalid type because it is written as a floating-point number, although its value is whole.
TEST(DiagnosticDataLine, RefusesWhatBreaksTheReadingRules) {
    struct Case {
        const char* line;
        const char* message_part;  // empty: readable
    };
    const std::vector<Case> cases = {
        {R"({"v":1,"n":0,"t":"sys","hash":"h","txt":"x","extra":1})", ""},
        {R"({"v":1,"n":0,"hash":"h","txt":"x"})", "missing field `t`"},
        {R"({"v":1,"n":0,"t":"zzz","hash":"h","txt":"x"})", "unknown variant `zzz`"},
        {R"({"v":1,"n":0,"t":"sys","t":"sys","hash":"h","txt":"x"})", "t"},
        {R"({"v":1,"n":0,"t":"sys","txt":"x"})", "missing field `hash`"},
        {R"({"v":1,"t":"sys","hash":"h","txt":"x"})", "missing field `n`"},
        {R"({"n":0,"t":"sys","hash":"h","txt":"x"})", "missing field `v`"},
        {R"({"v":1,"n":0,"t":"inv","s":1})", "missing field `prompt`"},
        {R"({"v":1,"n":0,"t":"inv","s":1,"prompt":{"txt":"x"}})", "missing field `layers`"},
        {R"({"v":1,"n":0,"t":"inv","s":1,"prompt":{"txt":"x","layers":[{"k":"c"}]}})", "missing field `txt`"},
        {R"({"v":1,"n":0,"t":"out","s":1,"txt":"x"})", "missing field `blk`"},
        {R"({"v":1,"n":0,"t":"bad","s":1,"ev":"e","txt":"x"})", "missing field `msg`"},
        {R"({"v":1,"n":0,"t":"out","s":-1,"blk":"b","txt":"x"})", "invalid value"},
        {R"({"v":1,"n":0,"t":"out","s":1,"blk":"b","txt":"x","cut":"yes"})", "invalid type"},
        {R"({"v":1,"n":0,"t":"out","s":1,"blk":"b","txt":"x","at":1e3})", "invalid type"},
    };
    for (const auto& c : cases) {
        auto got = read_data_line(c.line);
        // Wrapped in a string so that the content is compared; two const char pointers would be
        // compared by address.
        if (std::string(c.message_part).empty()) {
            // The message after << is built only if the check fails, so error() is not called on a
            // result that holds a value.
            EXPECT_TRUE(got) << c.line << ": " << got.error();
        } else {
            ASSERT_FALSE(got) << c.line;
            EXPECT_NE(got.error().find(c.message_part), std::string::npos) << c.line << " gave " << got.error();
        }
    }
    // The writer leaves out `cut` when it is false, so the reader has to take a missing key as
    // false.
    auto out = read_data_line(R"({"v":1,"n":0,"t":"out","s":1,"blk":"b","txt":"x"})");
    ASSERT_TRUE(out);
    EXPECT_FALSE(std::get<OutputRecord>(out->record).cut);
}

TEST(DiagnosticEnvelope, TellsWhichLinesThisBuildReads) {
    struct Case {
        const char* line;
        bool readable;
    };
    // Only the version and the kind decide. An "inv" line without its own fields is still readable
    // at this level, and so is the lower version 0; version 2 is not, even with a complete body,
    // and neither is an unknown kind.
    const std::vector<Case> cases = {
        {R"({"v":1,"n":3,"t":"inv","whatever":true})", true},
        {R"({"v":0,"n":3,"t":"bad"})", true},
        {R"({"v":2,"n":3,"t":"inv","s":1,"prompt":{"txt":"x","layers":[]}})", false},
        {R"({"v":1,"n":3,"t":"new"})", false},
    };
    for (const auto& c : cases) {
        auto e = read_envelope(c.line);
        ASSERT_TRUE(e) << c.line;
        EXPECT_EQ(e->readable(), c.readable) << c.line;
    }
    // The line number is required: without `n` there is no envelope at all, which is different
    // from an envelope that is not readable.
    EXPECT_FALSE(read_envelope(R"({"v":1,"t":"inv"})"));
    // A newer line becomes an "unk" index entry that keeps its version and kind.
    auto newer = read_envelope(R"({"v":2,"n":3,"t":"inv"})");
    ASSERT_TRUE(newer);
    // Takes number, version and kind from the envelope, while the offset 120 and the length 40 are
    // supplied here. In the written line `t` is already used for "unk", so the original kind moves
    // to `of`.
    DiagnosticIndexEntry entry{newer->n, 120, 40, Opaque{newer->v, newer->t}};
    auto line = write_index_line(entry);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, R"({"n":3,"off":120,"len":40,"t":"unk","v":2,"of":"inv"})");
    auto back = read_index_line(*line);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, entry);
}

TEST(DiagnosticIndexLine, WritesHeadersAndReadsThemStrictly) {
    InvocationRecord bare = bare_invocation(2, Prompt{"hello", {}, false});
    // The last fields set an empty list against absent ones. `mcp` holds an empty list and is
    // written as [], while sandbox, tools and access are absent and leave no key, so the reader
    // can tell "none" from "not known".
    InvocationRecord rich{2, 1, "abc", Prompt{"hi", {{"context", "ctx", false}, {"memories", "m", true}}, true},
                          json{{"model", "m"}}, "plan", std::nullopt, std::nullopt, std::vector<std::string>{}, std::nullopt};
    struct Case {
        DiagnosticIndexEntry entry;
        const char* expected;
    };
    // The offsets follow on from each other as in a real data file: 0 + 50 = 50, 50 + 60 = 110,
    // 110 + 30 = 140 and 140 + 30 = 170. A header swaps each text for its size, so "hello" becomes
    // 5 and the layer "ctx" becomes 3. The input of an output record shrinks to a plain true, and
    // the cut mark of a malformed record is not carried over.
    const std::vector<Case> cases = {
        {{0, 0, 50, header_of(SystemPrompt{"abc", "text", false})}, R"({"n":0,"off":0,"len":50,"t":"sys","hash":"abc"})"},
        {{1, 50, 60, header_of(bare)}, R"({"n":1,"off":50,"len":60,"t":"inv","s":2,"bytes":5,"layers":[]})"},
        {{1, 50, 60, header_of(rich)},
         R"({"n":1,"off":50,"len":60,"t":"inv","s":2,"req":1,"sys":"abc","bytes":2,"cut":true,)"
         R"("layers":[{"k":"context","bytes":3},{"k":"memories","bytes":1,"cut":true}],"params":{"model":"m"},"mode":"plan","mcp":[]})"},
        {{2, 110, 30, header_of(OutputRecord{2, "t1", std::nullopt, "abcd", std::nullopt, std::nullopt, false, std::nullopt})},
         R"({"n":2,"off":110,"len":30,"t":"out","s":2,"blk":"t1","bytes":4})"},
        {{2, 110, 30, header_of(OutputRecord{2, "t1", "Bash", "abcd", 5, 6, true, json{{"x", 1}}})},
         R"({"n":2,"off":110,"len":30,"t":"out","s":2,"blk":"t1","nm":"Bash","bytes":4,"at":5,"done":6,"cut":true,"in":true})"},
        {{3, 140, 30, header_of(MalformedRecord{2, "ask", "why", "line", true})},
         R"({"n":3,"off":140,"len":30,"t":"bad","s":2,"ev":"ask","msg":"why","bytes":4})"},
        {{4, 170, 30, Damaged{1, "out"}}, R"({"n":4,"off":170,"len":30,"t":"dmg","v":1,"of":"out"})"},
    };
    for (const auto& c : cases) {
        auto line = write_index_line(c.entry);
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, c.expected);
        auto back = read_index_line(*line);
        ASSERT_TRUE(back) << back.error();
        // Compares with the entry built from the record, so a header field lost in writing or
        // reading shows up here.
        EXPECT_EQ(*back, c.entry) << *line;
    }
    // Nearly all of these are one step away from a good line: an unknown or missing kind, a
    // missing offset, a repeated `n`, a negative offset, or a single required field left out. A
    // layer without its size is enough to refuse the entry that contains it.
    const std::vector<const char*> unreadable = {
        R"({"n":0,"off":0,"len":5,"t":"xyz"})",
        R"({"n":0,"off":0,"len":5,"hash":"h"})",
        R"({"n":0,"len":5,"t":"sys","hash":"h"})",
        R"({"n":0,"n":1,"off":0,"len":5,"t":"sys","hash":"h"})",
        R"({"n":0,"off":0,"len":5,"t":"sys"})",
        R"({"n":0,"off":0,"len":5,"t":"inv","s":1,"bytes":2})",
        R"({"n":0,"off":0,"len":5,"t":"inv","s":1,"bytes":2,"layers":[{"k":"c"}]})",
        R"({"n":0,"off":0,"len":5,"t":"out","s":1,"bytes":2})",
        R"({"n":0,"off":0,"len":5,"t":"bad","s":1,"ev":"e","bytes":2})",
        R"({"n":0,"off":0,"len":5,"t":"unk","v":2})",
        R"({"n":0,"off":-1,"len":5,"t":"sys","hash":"h"})",
    };
    for (const char* line : unreadable) EXPECT_FALSE(read_index_line(line)) << line;
    // The unknown key `later` is ignored, and the two flags that the writer leaves out when false
    // come back as false.
    auto out = read_index_line(R"({"n":2,"off":1,"len":3,"t":"out","s":2,"blk":"t1","bytes":4,"later":1})");
    ASSERT_TRUE(out);
    EXPECT_FALSE(std::get<OutputHeader>(out->header).cut);
    EXPECT_FALSE(std::get<OutputHeader>(out->header).in);
}

TEST(BodyKey, ReadsTheSixKindsAndRefusesIncompleteKeys) {
    struct Case {
        json key;
        // Tied to the order of the alternatives in the key's variant, so adding or moving one
        // there means renumbering the cases.
        std::size_t variant;  // index of the alternative, or npos when refused
    };
    // The largest size_t value, which no index from 0 to 5 can be mistaken for.
    constexpr auto refused = std::string::npos;
    // Extra keys are ignored. A key is refused if a field its kind needs is missing, if a number
    // is negative, if the kind is unknown or absent, or if the value is not an object, such as the
    // array at the end.
    const std::vector<Case> cases = {
        {{{"kind", "system_prompt"}, {"hash", "abc"}}, 0},
        {{{"kind", "prompt"}, {"seq", 2}, {"extra", true}}, 1},
        {{{"kind", "prompt"}}, refused},
        {{{"kind", "prompt_layer"}, {"seq", 2}, {"layer", "memories"}}, 2},
        {{{"kind", "prompt_layer"}, {"seq", 2}}, refused},
        {{{"kind", "output"}, {"seq", 2}, {"block", "t1"}}, 3},
        {{{"kind", "input"}, {"seq", 2}, {"block", "t1"}}, 4},
        {{{"kind", "input"}, {"seq", -2}, {"block", "t1"}}, refused},
        {{{"kind", "malformed"}, {"n", 7}}, 5},
        {{{"kind", "other"}, {"n", 7}}, refused},
        {{{"seq", 2}}, refused},
        {json::array({"prompt"}), refused},
    };
    for (const auto& c : cases) {
        auto key = read_body_key(c.key);
        if (c.variant == refused) {
            EXPECT_FALSE(key) << c.key.dump();
        } else {
            ASSERT_TRUE(key) << c.key.dump() << ": " << key.error();
            EXPECT_EQ(key->value.index(), c.variant) << c.key.dump();
        }
    }
    auto missing = read_body_key(json{{"kind", "prompt"}});
    // The error names the missing field itself instead of saying only that the key is bad.
    EXPECT_EQ(missing.error(), "missing field `seq`");
}

TEST(DiagnosticSummaries, WriteTheirKeysInOrderAndHeadersInByteOrder) {
    InvocationRecord bare = bare_invocation(2, Prompt{"hello", {}, false});
    // Summaries are made from headers and not from records, so they hold sizes and flags but no
    // prompt text.
    const auto bare_meta = InvocationMeta::from(invocation_header(bare));
    // Has a start time but no end time, so that the expected text shows startedAt with no partner
    // key.
    const auto output = OutputMeta::from(
        std::get<OutputHeader>(header_of(OutputRecord{2, "t1", std::nullopt, "abc", 1, std::nullopt, false, std::nullopt})));
    // A malformed header does not know its own line number, so the 9 is handed in separately and
    // becomes `n`.
    const auto malformed = MalformedMeta::from(9, std::get<MalformedHeader>(header_of(MalformedRecord{3, "ask", "m", "xy", false})));
    // Fills each optional field, so that the long names used for the UI all appear: `sys` becomes
    // systemHash, `mode` becomes permissionMode and `mcp` becomes mcpServers.
    InvocationRecord rich{2, 1, "abc", Prompt{"hi", {{"context", "ctx", false}}, true}, json{{"model", "m"}}, "plan",
                          json{{"net", false}}, std::vector<std::string>{"Bash"}, std::vector<std::string>{"lin"}, "acc"};
    const auto rich_meta = InvocationMeta::from(invocation_header(rich));
    struct Case {
        const char* name;
        std::string got;
        const char* expected;
    };
    // The leading :: is needed because `json` alone means the nlohmann type in this namespace. The
    // free to_json keeps a chosen key order, seq first, while DiagnosticHeader sorts its keys and
    // places `kind` among them. Unlike the stored lines, invocation and output summaries write
    // their cut flags even when they are false.
    const std::vector<Case> cases = {
        {"bare invocation", ::json::compact(to_json(bare_meta)), R"({"seq":2,"promptBytes":5,"promptCut":false,"layers":[]})"},
        {"rich invocation", ::json::compact(to_json(rich_meta)),
         R"({"seq":2,"requestSeq":1,"systemHash":"abc","promptBytes":2,"promptCut":true,)"
         R"("layers":[{"kind":"context","bytes":3,"cut":false}],"params":{"model":"m"},"permissionMode":"plan",)"
         R"("sandbox":{"net":false},"tools":["Bash"],"mcpServers":["lin"],"access":"acc"})"},
        {"output", ::json::compact(to_json(output)),
         R"({"seq":2,"block":"t1","bytes":3,"startedAt":1,"cut":false,"hasInput":false})"},
        {"malformed", ::json::compact(to_json(malformed)),
         R"({"n":9,"seq":3,"event":"ask","message":"m","bytes":2})"},
        {"empty meta", ::json::compact(to_json(DiagnosticMeta{})), R"({"invocations":[],"outputs":[],"malformed":[]})"},
        {"body", ::json::compact(to_json(Body{"text", false})), R"({"text":"text","cut":false})"},
        {"invocation header", ::json::compact(DiagnosticHeader{bare_meta}.to_json()),
         R"({"kind":"invocation","layers":[],"promptBytes":5,"promptCut":false,"seq":2})"},
        {"output header", ::json::compact(DiagnosticHeader{output}.to_json()),
         R"({"block":"t1","bytes":3,"cut":false,"hasInput":false,"kind":"output","seq":2,"startedAt":1})"},
        {"malformed header", ::json::compact(DiagnosticHeader{malformed}.to_json()),
         R"({"bytes":2,"event":"ask","kind":"malformed","message":"m","n":9,"seq":3})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

}  // namespace diagnostic_records_test
}  // namespace
