// Transcript log lines: reading every kind through `parse_line` (known, unknown, newer and
// unreadable lines), the block and gate records with their two-name enumerations, and writing
// records with their keys in the fixed order.
#include "transcript/record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {
namespace record_lines_test {

using nlohmann::json;
using namespace transcript;

// The outcome of one line as a short text: "known <tag> n=<n>", "unknown n=<n> s=<s|->",
// "newer <v>" or "json".
std::string outcome(std::string_view line) {
    // The line is parsed once and the results are told apart in order: an error first, then a
    // known record, then what is left, an unknown kind.
    auto parsed = parse_line(line);
    if (!parsed) {
        // A newer version also comes back as an error, so it has to be split off before the
        // general case. Without this check a version 2 line would be reported as "json" instead of
        // "newer 2".
        if (parsed.error().is_newer()) return "newer " + std::to_string(parsed.error().newer_version());
        // The table does not spell out the wording of a refusal, so this asks at least that there
        // is one. The check does not stop the function, and the caller still gets "json".
        EXPECT_FALSE(parsed.error().text().empty());
        return "json";
    }
    const auto s = parsed->s();
    // `known()` is empty for a kind the reader does not recognise, which then falls through to the
    // last return. The tag is taken from the decoded record and not from the line, so a row also
    // shows that the right record type was picked.
    if (auto known = parsed->known()) return "known " + std::string(tag_of(known->record)) + " n=" + std::to_string(known->n);
    // A missing `s` prints as "-", which keeps it apart from a number: kind zzz with s 5 gives
    // "s=5", and without s it gives "s=-".
    return "unknown n=" + std::to_string(parsed->n()) + " s=" + (s ? std::to_string(*s) : "-");
}

TEST(LogLine, ReadsEveryOutcomeOfOneLine) {
    struct Case {
        const char* line;
        const char* expected;
    };
    // Both n and t must be present before the version counts: version 2 without either is "json",
    // while version 1000 with both is "newer 1000", although that request has no body. An array
    // gives v, n, t and an optional s by position, enough for an unknown kind but not for a known
    // one. Numbers are tried just past a range (18446744073709551616 is 2 to the 64th, 4294967296
    // is 2 to the 32nd), and 1.0 or 1e3 is not taken as an integer. A null is refused for `att`
    // and `delta` but accepted for `pay`, `done` and `res`.
    const std::vector<Case> cases = {
        // Versions: 0 and 1 are read; 2 or more is newer even for a valid known record.
        {R"({"v":0,"n":3,"t":"note","s":2,"id":"t2","at":5,"rsn":"cancelled"})", "known note n=3"},
        {R"({"v":2,"n":3,"t":"note","s":2,"id":"t2","at":5,"rsn":"cancelled"})", "newer 2"},
        {R"({"v":1000,"n":3,"t":"req"})", "newer 1000"},
        {R"({"v":-1,"n":3,"t":"note","s":2,"id":"t2","at":5,"rsn":"x"})", "json"},
        {R"({"v":1.5,"n":3,"t":"note","s":2,"id":"t2","at":5,"rsn":"x"})", "json"},
        {R"({"v":"1","n":3,"t":"note","s":2,"id":"t2","at":5,"rsn":"x"})", "json"},
        {R"({"v":2,"t":"req"})", "json"},
        {R"({"v":2,"n":1})", "json"},
        // Unknown kinds keep only n and s.
        {R"({"v":1,"n":9,"t":"zzz","s":5,"extra":true})", "unknown n=9 s=5"},
        {R"({"v":1,"n":9,"t":"zzz"})", "unknown n=9 s=-"},
        {R"({"v":1,"t":"zzz","s":5})", "json"},
        {R"({"v":1,"n":9,"t":"zzz","s":-5})", "json"},
        {R"({"v":1,"n":9,"t":"zzz","s":18446744073709551616})", "json"},
        // Other JSON values and the array envelope.
        {"7", "json"},
        {R"("req")", "json"},
        {"null", "json"},
        {"{not json", "json"},
        {R"({"v":1,"n":1,"t":"zzz"} x)", "json"},
        {R"(  {"v":1,"n":1,"t":"zzz"}  )", "unknown n=1 s=-"},
        {R"([1,3,"zzz"])", "unknown n=3 s=-"},
        {R"([1,3,"zzz",4])", "unknown n=3 s=4"},
        {R"([1,3,"req",2])", "json"},
        {R"([1,3])", "json"},
        {R"([3,3,"req",2])", "newer 3"},
        // Known kinds.
        {R"({"v":1,"n":0,"t":"sess","s":4,"cid":"c","at":1,"app":"1.0"})", "known sess n=0"},
        {R"({"v":1,"n":1,"t":"req","s":1,"id":"t1","at":1,"org":"user","txt":"hi"})", "known req n=1"},
        {R"({"v":1,"n":1,"t":"req","s":1,"id":"t1","at":1,"org":"user","txt":"hi","att":[]})", "known req n=1"},
        {R"({"v":1,"n":1,"t":"req","s":1,"id":"t1","at":1,"org":"user","txt":"hi","att":null})", "json"},
        {R"({"v":1,"n":1,"t":"req","s":1,"id":"t1","at":1,"org":"robot","txt":"hi"})", "json"},
        {R"({"v":1,"n":1,"t":"req","s":1,"id":"t1","at":1,"org":"user","txt":"hi","att":[{"id":"a","nm":"v","k":"video","path":"p"}]})",
         "json"},
        {R"({"v":1,"n":1,"t":"req","s":1,"id":"t1","at":1,"org":"user","txt":"hi","att":[{"id":"a","nm":"d","k":"folder","files":4294967296,"path":"p"}]})",
         "json"},
        {R"({"v":1,"n":1,"t":"req","id":"t1","at":1,"org":"user","txt":"hi"})", "json"},
        {R"({"v":1,"n":1,"t":"req","s":18446744073709551616,"id":"t1","at":1,"org":"user","txt":"hi"})", "json"},
        {R"({"v":1,"n":2,"t":"turn","s":2,"id":"t2","at":1})", "json"},
        {R"({"v":1,"n":2,"t":"turn","s":2,"id":"t2","at":1,"pv":"claude","extra":{"x":1}})", "known turn n=2"},
        {R"({"v":1,"n":2,"t":"note","s":2,"id":"t2","at":1})", "json"},
        {R"({"v":1,"n":2,"t":"rpl","s":2,"at":1})", "json"},
        {R"({"v":1,"n":2,"t":"ckpt","s":2,"id":"t2"})", "json"},
        {R"({"v":1,"n":2,"t":"end","s":2,"id":"t2","at":1,"st":"finished"})", "json"},
        {R"({"v":1,"n":2,"t":"end","s":2,"id":"t2","at":1,"st":"failed","err":{"k":"provider","code":70000,"msg":"m"}})",
         "json"},
        {R"({"v":1,"n":2,"t":"end","s":2,"id":"t2","at":1,"st":"complete"})", "known end n=2"},
        {R"({"v":1,"n":2,"t":"end","s":2,"id":"t2","at":1.0,"st":"complete"})", "json"},
        {R"({"v":1,"n":2,"t":"end","s":2,"id":"t2","at":1e3,"st":"complete"})", "json"},
        // Block and gate lines.
        {R"({"v":1,"n":5,"t":"blk","s":2,"id":"b1","ver":1,"fin":false,"k":"thinking","txt":"x"})", "json"},
        {R"({"v":1,"n":5,"t":"blk","s":2,"id":"b1","ver":1,"fin":false,"delta":null,"k":"text","txt":"x"})", "json"},
        {R"({"v":1,"n":5,"t":"blk","s":2,"id":"b1","ver":1,"k":"text","txt":"x"})", "json"},
        {R"({"v":1,"n":5,"t":"blk","s":2,"id":"b1","ver":4294967296,"fin":false,"k":"text","txt":"x"})", "json"},
        {R"({"v":1,"n":5,"t":"blk","s":2,"id":"b1","ver":1,"fin":false,"k":"text"})", "json"},
        {R"({"v":1,"n":5,"t":"blk","s":2,"id":"t1","ver":1,"fin":false,"k":"tool","st":"run"})", "json"},
        {R"({"v":1,"n":5,"t":"blk","s":2,"id":"t1","ver":1,"fin":false,"k":"tool","nm":"Bash","st":"paused"})", "json"},
        {R"({"v":1,"n":5,"t":"blk","s":2,"id":"t1","ver":1,"fin":false,"k":"tool","nm":"Bash","st":"running","txt":"x"})",
         "known blk n=5"},
        {R"({"v":1,"n":6,"t":"gate","s":2,"id":"2-t1","blk":"t1","k":"perm"})", "json"},
        {R"({"v":1,"n":6,"t":"gate","s":2,"id":"2-t1","blk":"t1","k":"maybe","at":3})", "json"},
        {R"({"v":1,"n":6,"t":"gate","s":2,"id":"2-t1","blk":"t1","k":"perm","at":3,"res":{"dec":"allow","decision":"allow"}})",
         "json"},
        {R"({"v":1,"n":6,"t":"gate","s":2,"id":"2-t1","blk":"t1","k":"perm","at":3,"res":{"ans":{},"answers":{},"dec":"a"}})",
         "json"},
        {R"({"v":1,"n":6,"t":"gate","s":2,"id":"2-t1","blk":"t1","k":"perm","at":3,"res":{"answers":{}}})", "json"},
        {R"({"v":1,"n":6,"t":"gate","s":2,"id":"2-t1","blk":"t1","k":"perm","at":3,"done":-1,"res":{"dec":"a"}})", "json"},
        {R"({"v":1,"n":6,"t":"gate","s":2,"id":"2-t1","blk":"t1","k":"perm","at":3,"pay":null,"done":null,"res":null})",
         "known gate n=6"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports each failing row, with its
    // line as the label.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.line), c.expected) << c.line;
}

// Reads one line and returns its record as a T. The line goes through `parse_line`, then
// `known()`, then `std::get_if`; a miss at any of these steps is recorded as a test failure and
// yields a default T, so T must be default constructible.
template <class T>
T record_of(std::string_view line) {
    auto parsed = parse_line(line);
    EXPECT_TRUE(parsed) << line << ": " << (parsed ? "" : parsed.error().text());
    // The ASSERT macros cannot be used in a function that returns a value. Failures are therefore
    // recorded with EXPECT, and the function has to leave by hand before it touches a value that
    // is not there.
    if (!parsed) return T{};
    // `parsed` is given up here and must not be read again. The result needs a local of its own
    // because the pointer taken below points into it.
    auto known = std::move(parsed).value().known();
    EXPECT_TRUE(known) << line;
    // The pointer is null both for an unknown kind and for a record of another type, so the one
    // check below covers the two.
    const T* r = known ? std::get_if<T>(&known->record) : nullptr;
    EXPECT_NE(r, nullptr) << line;
    // The record is copied out while `known` is still alive; handing back the pointer would leave
    // it dangling.
    return r ? *r : T{};
}

TEST(LogLine, ReadsValuesDefaultsAndTheLastOfARepeatedKey) {
    // The same key given twice is allowed, and the later value wins. A null `rsn` reads as an
    // empty optional, and a missing `att` reads as an empty list.
    const auto req = record_of<RequestRecord>(
        R"({"v":1,"n":1,"t":"req","s":4,"id":"t4","at":9,"org":"user","rsn":null,"txt":"first","txt":"last"})");
    EXPECT_EQ(req.txt, "last");
    EXPECT_FALSE(req.rsn);
    EXPECT_TRUE(req.att.empty());

    // Keys left out of the line stay empty instead of turning into zeros or empty texts, so a
    // reader of the record can tell "not given" from a value.
    const auto end = record_of<TurnEndRecord>(R"({"v":1,"n":2,"t":"end","s":2,"id":"t2","at":1,"st":"aborted"})");
    EXPECT_FALSE(end.err);
    EXPECT_FALSE(end.usg);
    EXPECT_FALSE(end.uid);

    // `par` is null and `delta` is missing: the first reads as an empty optional, the second as
    // false.
    const auto tool = record_of<BlockRecord>(
        R"({"v":1,"n":5,"t":"blk","s":2,"id":"t1","ver":1,"fin":false,"par":null,"k":"tool","nm":"Bash","st":"running"})");
    EXPECT_FALSE(tool.par);
    EXPECT_FALSE(tool.delta);
    // "running" is accepted as a second name for the status that is written as "run".
    EXPECT_EQ(std::get<BlockBody::Tool>(tool.body.value).st, ToolStatus::run);

    // The value of `k` selects the body, here the one with just a text. `nm` is a key of tool
    // blocks, and in a text block it is passed over instead of refused.
    const auto text = record_of<BlockRecord>(
        R"({"v":1,"n":5,"t":"blk","s":2,"id":"b1","ver":2,"fin":true,"delta":true,"k":"text","txt":"x","nm":"ignored"})");
    EXPECT_TRUE(text.delta);
    EXPECT_EQ(std::get<BlockBody::Text>(text.body.value).txt, "x");

    // This line uses the longer names, "permission" for "perm" and `decision` for `dec`, and they
    // end up in the same enumerator and field as the short ones.
    const auto gate = record_of<GateRecord>(
        R"({"v":1,"n":6,"t":"gate","s":2,"id":"2-t1","blk":"t1","k":"permission","at":3,"done":4,"res":{"decision":"allow"}})");
    EXPECT_EQ(gate.k, GateKind::perm);
    // ASSERT ends the test here if `res` is empty, because the lines below dereference it.
    ASSERT_TRUE(gate.res);
    EXPECT_EQ(gate.res->dec, "allow");
    EXPECT_FALSE(gate.res->ans);

    const auto waiting = record_of<GateRecord>(R"({"v":1,"n":6,"t":"gate","s":2,"id":"2-t1","blk":"t1","k":"ask","at":3})");
    EXPECT_FALSE(waiting.done);
    EXPECT_FALSE(waiting.res);

    // Unlike the repeated `txt` above, these are two names of one field, and neither wins: allow
    // and deny together make the line an error. The message uses the short name `dec`, although
    // the second key is spelled `decision`.
    auto dup = parse_line(
        R"({"v":1,"n":6,"t":"gate","s":2,"id":"2-t1","blk":"t1","k":"perm","at":3,"res":{"dec":"allow","decision":"deny"}})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().text(), "duplicate field `dec`");

    auto missing = parse_line(R"({"v":1,"n":2,"t":"turn","s":2,"id":"t2","at":1})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "missing field `pv`");

    // The kind is unknown and there is no `s`, yet the version decides first. Such an error has a
    // readable text besides the number that `newer_version()` returns.
    auto newer = parse_line(R"({"v":2,"n":3,"t":"zzz"})");
    ASSERT_FALSE(newer);
    EXPECT_EQ(newer.error().text(), "schema version 2 is newer than 1");
}

// Writes a record, or records a test failure with the writer's own message. The empty string
// returned then cannot equal an expected line, so the caller's comparison fails as well.
std::string written(std::uint64_t n, const Record& r) {
    auto line = write_line(n, r);
    EXPECT_TRUE(line) << (line ? "" : line.error());
    return line ? *line : std::string();
}

TEST(LogLine, WritesKeysInTheirOrderAndLeavesEmptyOnesOut) {
    // The two attachments fill opposite optionals: the file has size 12 and no file count, the
    // folder has 3 files and no size. Each must write its own key and leave the other one out.
    AttachmentRecord file{"a1", "notes.txt", AttachmentKind::file, 12, std::nullopt, "attachments/a1"};
    AttachmentRecord folder{"a2", "src", AttachmentKind::folder, std::nullopt, 3, "/abs/src"};
    // The input keys are given as b, a and z, y. Objects in `nlohmann::json` keep their keys
    // sorted, so the line shows a before b and y before z whatever the order in which they were
    // added.
    BlockRecord tool{2, "t1", 1, false, std::nullopt, false,
                     BlockBody{BlockBody::Tool{"Bash", "shell", ToolStatus::run, json{{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}}, std::nullopt}}};
    struct Case {
        Record record;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {SessionRecord{"c-1", 5, "1.2.3"}, R"({"v":1,"n":7,"t":"sess","cid":"c-1","at":5,"app":"1.2.3"})"},
        {RequestRecord{4, "t4", 9, Origin::user, std::nullopt, "hi", std::nullopt, {}},
         R"({"v":1,"n":7,"t":"req","s":4,"id":"t4","at":9,"org":"user","txt":"hi"})"},
        {RequestRecord{4, "t4", 9, Origin::system, "conflict", "fix", "u-1", {file, folder}},
         R"({"v":1,"n":7,"t":"req","s":4,"id":"t4","at":9,"org":"system","rsn":"conflict","txt":"fix","uid":"u-1",)"
         R"("att":[{"id":"a1","nm":"notes.txt","k":"file","sz":12,"path":"attachments/a1"},)"
         R"({"id":"a2","nm":"src","k":"folder","files":3,"path":"/abs/src"}]})"},
        {TurnOpenRecord{2, "t2", 1, "claude", std::nullopt, "sess-1"},
         R"({"v":1,"n":7,"t":"turn","s":2,"id":"t2","at":1,"pv":"claude","psid":"sess-1"})"},
        {BlockRecord{4, "b1", 3, true, std::nullopt, true, BlockBody{BlockBody::Text{"end\n\"q\"\t\x01"}}},
         R"({"v":1,"n":7,"t":"blk","s":4,"id":"b1","ver":3,"fin":true,"delta":true,"k":"text","txt":"end\n\"q\"\t\u0001"})"},
        {BlockRecord{4, "b2", 1, false, "t1", false, BlockBody{BlockBody::Thinking{"ü→"}}},
         R"({"v":1,"n":7,"t":"blk","s":4,"id":"b2","ver":1,"fin":false,"par":"t1","k":"think","txt":"ü→"})"},
        {tool, R"({"v":1,"n":7,"t":"blk","s":2,"id":"t1","ver":1,"fin":false,"k":"tool","nm":"Bash","cat":"shell","st":"run",)"
               R"("in":{"a":{"y":2,"z":1},"b":1}})"},
        {GateRecord{7, "7-b3", "b3", GateKind::ask, 10, json{{"questions", json::array()}}, std::nullopt, std::nullopt},
         R"({"v":1,"n":7,"t":"gate","s":7,"id":"7-b3","blk":"b3","k":"ask","at":10,"pay":{"questions":[]}})"},
        {GateRecord{7, "7-b3", "b3", GateKind::perm, 10, std::nullopt, 11, Resolution{"expired", std::nullopt}},
         R"({"v":1,"n":7,"t":"gate","s":7,"id":"7-b3","blk":"b3","k":"perm","at":10,"done":11,"res":{"dec":"expired"}})"},
        {TurnEndRecord{2, "t2", 3, TurnStatus::failed, TurnError{"usage_limit", 429, 60, "slow down"},
                       Usage{1200, 200000, json{{"tools", 5}, {"system", 7}}}, "u-2"},
         R"({"v":1,"n":7,"t":"end","s":2,"id":"t2","at":3,"st":"failed","err":{"k":"usage_limit","code":429,"retry":60,"msg":"slow down"},)"
         R"("usg":{"ctx":1200,"win":200000,"brk":{"system":7,"tools":5}},"uid":"u-2"})"},
        {TurnEndRecord{2, "t2", 3, TurnStatus::complete, TurnError{"provider", std::nullopt, std::nullopt, "m"},
                       Usage{1, std::nullopt, std::nullopt}, std::nullopt},
         R"({"v":1,"n":7,"t":"end","s":2,"id":"t2","at":3,"st":"complete","err":{"k":"provider","msg":"m"},"usg":{"ctx":1}})"},
        {NoticeRecord{5, "t5", 8, "cancelled", {}}, R"({"v":1,"n":7,"t":"note","s":5,"id":"t5","at":8,"rsn":"cancelled"})"},
        {NoticeRecord{5, "t5", 8, "memory_saved", {"a", "b"}},
         R"({"v":1,"n":7,"t":"note","s":5,"id":"t5","at":8,"rsn":"memory_saved","facts":["a","b"]})"},
        {CheckpointRecord{2, "t2", "ck-1"}, R"({"v":1,"n":7,"t":"ckpt","s":2,"id":"t2","ckpt":"ck-1"})"},
        {ReplayedRecord{6, 0, false}, R"({"v":1,"n":7,"t":"rpl","s":6,"at":0,"done":false})"},
    };
    for (const auto& c : cases) {
        const std::string line = written(7, c.record);
        // The comparison is made on text because parsed objects would compare equal whatever order
        // their keys were written in.
        EXPECT_EQ(line, c.expected);
        // Every written line reads back as the same record.
        auto back = parse_line(line);
        ASSERT_TRUE(back) << line << ": " << back.error().text();
        auto known = std::move(back).value().known();
        ASSERT_TRUE(known);
        EXPECT_EQ(known->n, 7u);
        // This also shows that leaving keys out loses nothing: block b2 is written without `delta`
        // and has to come back with false, and a request without `att` has to come back with an
        // empty list.
        EXPECT_TRUE(known->record == c.record) << line;
    }
    // The byte 0xff cannot occur in UTF-8, so this text has no valid JSON form. The writer reports
    // that through its result, which callers have to check before they use the line.
    EXPECT_FALSE(write_line(1, NoticeRecord{1, "t1", 1, std::string("bad \xff byte"), {}}));
}

TEST(LogLine, TurnKindsAndTheirNames) {
    // One record type stands for two turn kinds, and its `done` flag picks between them: false
    // gives rps, true gives rpe.
    EXPECT_EQ(turn_kind_of(ReplayedRecord{1, 0, false}), TurnKind::rps);
    EXPECT_EQ(turn_kind_of(ReplayedRecord{1, 0, true}), TurnKind::rpe);
    EXPECT_EQ(turn_kind_of(RequestRecord{}), TurnKind::req);
    // A checkpoint is a record without a turn kind, so the result is an optional that callers must
    // test.
    EXPECT_FALSE(turn_kind_of(CheckpointRecord{}));
    EXPECT_EQ(display_name(TurnKind::rps), "ReplayStart");
    EXPECT_EQ(text_of(TurnKind::rpe), "rpe");
    EXPECT_EQ(turn_kind_from("note"), TurnKind::note);
    EXPECT_EQ(system_reason_from("conflict"), SystemReason::conflict);
    // A reason outside the enumeration gives an empty result and not an error or a default.
    EXPECT_FALSE(system_reason_from("other"));
    // Reading takes the longer name but writing gives the short one, so a status read as "running"
    // goes back out as "run".
    EXPECT_EQ(tool_status_from("running"), ToolStatus::run);
    EXPECT_EQ(text_of(ToolStatus::run), "run");
    EXPECT_EQ(gate_kind_from("question"), GateKind::ask);
}

TEST(LogLine, CutsOnlyToolInputsLongerThanTheLimit) {
    // The opening {"data":" takes 9 bytes and the closing "} takes 2, hence the 11: a total of
    // 262144 leaves 262133 letters. A total below 11 would wrap around, since the type is
    // unsigned.
    const auto sized = [](std::size_t total) {  // {"data":"aaa…"} whose compact text is `total` bytes
        return json{{"data", std::string(total - 11, 'a')}};
    };
    // An input of exactly the limit is still stored whole; the cut starts one byte later.
    const auto exact = stored_tool_input(sized(262144));
    EXPECT_FALSE(exact.cut);
    EXPECT_EQ(exact.value, sized(262144));

    // At 37856 bytes over the limit the input is replaced by an object with the keys `bytes`,
    // `cut` and `head`.
    const auto big = stored_tool_input(sized(300000));
    EXPECT_TRUE(big.cut);
    // `bytes` keeps the length of the full text, not of the part that was kept, so the size of the
    // loss can still be worked out.
    EXPECT_EQ(big.value["bytes"], 300000u);
    EXPECT_EQ(big.value["cut"], true);
    // `head` is the beginning of the compact text and stops in the middle of a value. It is
    // therefore stored as a string and cannot be parsed back into the input.
    EXPECT_EQ(big.value["head"].get<std::string>().size(), 262144u);
    EXPECT_EQ(big.value["head"].get<std::string>().substr(0, 9), "{\"data\":\"");
    auto line = write_line(1, BlockRecord{1, "t1", 1, false, std::nullopt, false,
                                          BlockBody{BlockBody::Tool{"Bash", std::nullopt, ToolStatus::run, big.value, std::nullopt}}});
    ASSERT_TRUE(line);
    // The quotes inside `head` are escaped once more, because JSON text is here held in a JSON
    // string. The search covers just the start of the value, as the whole line is longer than
    // 262144 bytes.
    EXPECT_NE(line->find(R"("in":{"bytes":300000,"cut":true,"head":"{\"data\":\"aaa)"), std::string::npos);
}

}  // namespace record_lines_test
}  // namespace
