// Turn decoding: folding a slice's records into requests, agent turns with their block trees and
// asks, and notices; what is skipped and counted; and the check that the turn index lags.
#include "transcript/decode.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {
namespace decode_test {

using nlohmann::json;
using namespace transcript;

// Derives the turn id from the sequence number, so an opening record and an end built for the same
// number agree on both.
std::string tid(std::uint64_t s) { return "t" + std::to_string(s); }

// A user request with no attachments. The builders fill fields that the cases do not look at with
// fixed values, which keeps each case down to the order of its records.
Record req(std::uint64_t s) { return RequestRecord{s, tid(s), 1, Origin::user, std::nullopt, "hi", std::nullopt, {}}; }
Record turn(std::uint64_t s, std::string pv = "claude") { return TurnOpenRecord{s, tid(s), 10, std::move(pv), std::nullopt, std::nullopt}; }
Record note(std::uint64_t s) { return NoticeRecord{s, tid(s), 3, "interrupted", {}}; }
// With `delta` set, the text is added to what the earlier versions gave; without it, the version
// replaces them. Versions are joined by number and not by file order: 3 "c", 1 "a", 2 "b" still
// reads "abc", and a whole version 4 after 1 and 2 leaves just its own text.
Record text(std::uint64_t s, std::string id, std::uint32_t ver, bool fin, std::string txt, bool delta = false,
            std::optional<std::string> par = std::nullopt) {
    return BlockRecord{s, std::move(id), ver, fin, std::move(par), delta, BlockBody{BlockBody::Text{std::move(txt)}}};
}
// Finality follows from the status: a tool block is open while it is `run` and final in any other
// state.
Record tool(std::uint64_t s, std::string id, std::uint32_t ver, ToolStatus st, std::optional<std::string> par = std::nullopt) {
    return BlockRecord{s, std::move(id), ver, st != ToolStatus::run, std::move(par), false,
                       BlockBody{BlockBody::Tool{"Bash", std::nullopt, st, std::nullopt, std::nullopt}}};
}
// The default id is "<seq>-<block>", so two gates on one block of a turn share an id unless the
// caller names one. The cases use both ways: with "g-late" at 20 and "g-early" at 10 the later
// time wins although it stands first in the file, and with the shared id "1-t2" the second record
// replaces the first.
Record gate(std::uint64_t s, std::string blk, std::uint64_t at, std::optional<std::string> dec = std::nullopt,
            std::optional<std::string> id = std::nullopt) {
    GateRecord g{s, id ? *id : std::to_string(s) + "-" + blk, blk, GateKind::perm, at, std::nullopt, std::nullopt, std::nullopt};
    // A decided gate ends one unit after it was asked. Without a decision it stays open, which
    // shows as "wait" in a streaming turn and as "expired" once the turn counts as aborted.
    if (dec) {
        g.done = at + 1;
        g.res = Resolution{*dec, std::nullopt};
    }
    return g;
}
// An end carries no error, usage or message id here; the test for copied end values builds its own
// record.
Record end(std::uint64_t s, TurnStatus st, std::uint64_t at = 20) {
    return TurnEndRecord{s, tid(s), at, st, std::nullopt, std::nullopt, std::nullopt};
}
Record ckpt(std::uint64_t s, std::string id) { return CheckpointRecord{s, tid(s), std::move(id)}; }

// A short text of a decoded slice: turns as R<seq>, N<seq>, A<seq>:<status>(<blocks>), blocks as
// <id>'<text>' or <id>:<state>!<error>{children}?<ask kind>=<decision|wait>, "~" for streaming.
std::string show(const Block& b);
// The comma goes in as soon as `out` holds something, which works because a shown block is never
// empty: it has at least its quotes or its colon. This overload and the one for a single block
// call each other, hence the declaration above.
std::string show(const std::vector<Block>& blocks) {
    std::string out;
    for (const auto& b : blocks) out += (out.empty() ? "" : ",") + show(b);
    return out;
}
std::string show(const Block& b) {
    // Thinking text opens with two quotes instead of one, so a block that changes kind also
    // changes the expected string.
    if (const auto* t = std::get_if<TextBlock>(&b.value))
        return t->id + (t->thinking ? "''" : "'") + t->text + "'" + (t->streaming ? "~" : "");
    // What is not text must be a tool block; std::get throws otherwise and the test fails. The
    // parts come in a fixed order of error, children, streaming mark and ask, as in
    // t1:error!Interrupted?permission=expired.
    const auto& t = std::get<ToolBlock>(b.value);
    std::string out = t.id + ":" + std::string(text_of(t.status));
    if (t.error) out += "!" + *t.error;
    if (!t.children.empty()) out += "{" + show(t.children) + "}";
    if (t.streaming) out += "~";
    // An ask without a resolution prints "wait", which keeps an open ask apart from one that was
    // resolved as expired.
    if (t.ask) out += "?" + std::string(text_of(t.ask->kind)) + "=" + (t.ask->resolved ? t.ask->resolved->decision : "wait");
    return out;
}
std::string show(const Slice& slice) {
    std::string out;
    for (const auto& turn : slice.turns) {
        if (!out.empty()) out += " ";
        if (const auto* r = std::get_if<RequestTurn>(&turn.value)) {
            out += "R" + std::to_string(r->seq);
        } else if (const auto* n = std::get_if<NoticeTurn>(&turn.value)) {
            out += "N" + std::to_string(n->seq);
        } else {
            const auto& a = std::get<AgentTurn>(turn.value);
            out += "A" + std::to_string(a.seq) + ":" + std::string(text_of(a.status)) + "(" + show(a.blocks) + ")";
            // The checkpoint is printed after the closing bracket and only when there is one, as
            // in A4:complete()#ck.
            if (a.checkpoint_id) out += "#" + *a.checkpoint_id;
        }
    }
    // The counts are printed even for an empty slice, so a case cannot pass while records are
    // silently dropped or counted under the wrong heading.
    return out + " | orphans=" + std::to_string(slice.orphans) + " duplicates=" + std::to_string(slice.duplicates);
}

// Builds one turn in which block d0 is a root and each later block names the one before it as its
// parent, so `count` is also the depth. With 11 blocks, d0 to d8 fill the nine levels kept, and d9
// and d10 are counted as orphans. With asks, the gates of those two count as well, which makes 4
// orphans instead of 2.
std::vector<Record> chain_of_tools(std::size_t count, bool with_asks) {
    std::vector<Record> out{turn(1)};
    for (std::size_t i = 0; i < count; ++i) {
        // Stays empty for d0, which makes it the root of the chain.
        std::optional<std::string> par;
        if (i > 0) par = "d" + std::to_string(i - 1);
        out.push_back(tool(1, "d" + std::to_string(i), 1, ToolStatus::ok, par));
        if (with_asks) out.push_back(gate(1, "d" + std::to_string(i), i, "allow"));
    }
    out.push_back(end(1, TurnStatus::complete));
    return out;
}

TEST(Fold, DecodesPlacesAndCountsEveryRecord) {
    using V = std::vector<Record>;
    // The turn has no end record, so its state depends on the other arguments of the fold. "hel"
    // and the delta "lo" join to "hello", the tool is still running and its gate is undecided;
    // four cases read these same records in different ways.
    const auto streaming_turn = V{req(1), turn(2), text(2, "b1", 1, false, "hel"), text(2, "b1", 2, false, "lo", true),
                                  tool(2, "t1", 1, ToolStatus::run), gate(2, "t1", 5)};
    struct Case {
        const char* name;
        std::vector<Record> records;
        // An upper limit that is itself left out: with 3, turns 1 and 2 remain. Later records of a
        // kept turn still count, so with 5 the end and checkpoint of turn 4 apply although they
        // follow request 5. Setting a limit also rules out streaming, even for the turn that the
        // writer holds open.
        std::optional<std::uint64_t> before;
        // When given, an opening record whose number is not listed is dropped and counted as a
        // duplicate: request 1 against the list {2} gives duplicates=1. Without a value this check
        // does not take place.
        std::optional<std::vector<std::uint64_t>> indexed;
        // A turn without an end streams only if this names that very turn; with 7 instead of 2 it
        // is aborted and its running tool turns into an error. A turn that has an end keeps the
        // end's status even when it is named here.
        std::optional<std::uint64_t> open;
        const char* expected;
    };
    // A repeated header closes the way to the first turn: the block and the end after it become 2
    // orphans, and turn 2 stays aborted because that end never reaches it. In the longer cycle, C
    // names A, A names B and B names C. C appears first, so its link to A is cut and it becomes
    // the root, giving C{B{A,D}}. Blocks with an unusable parent are kept as roots and not counted
    // as orphans, whereas a gate on a text block or on no block is counted.
    const std::vector<Case> cases = {
        {"no records", {}, std::nullopt, std::nullopt, std::nullopt, " | orphans=0 duplicates=0"},
        {"an open turn read through its writer streams", streaming_turn, std::nullopt, std::vector<std::uint64_t>{1, 2}, 2,
         "R1 A2:streaming(b1'hello'~,t1:running~?permission=wait) | orphans=0 duplicates=0"},
        {"with `before` the same turn is aborted", streaming_turn, 3, std::vector<std::uint64_t>{1, 2}, 2,
         "R1 A2:aborted(b1'hello',t1:error!Interrupted?permission=expired) | orphans=0 duplicates=0"},
        {"read without a writer the same turn is aborted", streaming_turn, std::nullopt, std::nullopt, std::nullopt,
         "R1 A2:aborted(b1'hello',t1:error!Interrupted?permission=expired) | orphans=0 duplicates=0"},
        {"a writer holding another turn open", streaming_turn, std::nullopt, std::nullopt, 7,
         "R1 A2:aborted(b1'hello',t1:error!Interrupted?permission=expired) | orphans=0 duplicates=0"},
        {"failed and aborted ends interrupt running tools; complete keeps them",
         V{turn(1), tool(1, "t1", 1, ToolStatus::run), end(1, TurnStatus::failed), turn(2),
           tool(2, "t2", 1, ToolStatus::run), end(2, TurnStatus::complete)},
         std::nullopt, std::nullopt, 2,
         "A1:failed(t1:error!Interrupted) A2:complete(t2:running) | orphans=0 duplicates=0"},
        {"a block of a turn not in the slice, and of a request",
         V{req(1), text(1, "b1", 1, true, "x"), text(3, "b1", 1, true, "y"), turn(2)}, std::nullopt, std::nullopt,
         std::nullopt, "R1 A2:aborted() | orphans=2 duplicates=0"},
        {"a repeated header: the first wins, blocks after the second are orphans",
         V{turn(2), text(2, "b1", 1, true, "first"), turn(2, "openai"), text(2, "b2", 1, true, "second"),
           end(2, TurnStatus::complete)},
         std::nullopt, std::nullopt, std::nullopt, "A2:aborted(b1'first') | orphans=2 duplicates=1"},
        {"a sess after a repeated header is skipped uncounted",
         V{turn(2), turn(2), SessionRecord{"c", 1, "1"}, req(3)}, std::nullopt, std::nullopt, std::nullopt,
         "A2:aborted() R3 | orphans=0 duplicates=1"},
        {"a sess inside a slice is an orphan", V{SessionRecord{"c", 1, "1"}, req(1)}, std::nullopt, std::nullopt,
         std::nullopt, "R1 | orphans=1 duplicates=0"},
        {"an opening record the index does not name", V{req(1), turn(2)}, std::nullopt, std::vector<std::uint64_t>{2},
         std::nullopt, "A2:aborted() | orphans=0 duplicates=1"},
        {"end and ckpt of turn 4 after the request of turn 5",
         V{turn(4), req(5), end(4, TurnStatus::complete), ckpt(4, "ck")}, std::nullopt, std::nullopt, std::nullopt,
         "A4:complete()#ck R5 | orphans=0 duplicates=0"},
        {"the same with before 5", V{turn(4), req(5), end(4, TurnStatus::complete), ckpt(4, "ck")}, 5,
         std::nullopt, std::nullopt, "A4:complete()#ck | orphans=0 duplicates=0"},
        {"the latest checkpoint and end win",
         V{turn(4), end(4, TurnStatus::failed), ckpt(4, "a"), end(4, TurnStatus::complete), ckpt(4, "b")},
         std::nullopt, std::nullopt, std::nullopt, "A4:complete()#b | orphans=0 duplicates=0"},
        {"delta versions append, a whole version replaces",
         V{turn(1), text(1, "b1", 1, false, "a"), text(1, "b1", 2, false, "b", true), text(1, "b1", 3, false, "c", true),
           turn(2), text(2, "b1", 3, false, "c", true), text(2, "b1", 1, false, "a"), text(2, "b1", 2, false, "b", true),
           text(2, "b2", 1, false, "a"), text(2, "b2", 2, false, "b", true), text(2, "b2", 4, true, "whole")},
         std::nullopt, std::nullopt, std::nullopt, "A1:aborted(b1'abc') A2:aborted(b1'abc',b2'whole') | orphans=0 duplicates=0"},
        {"of two equal versions the later in the file is last",
         V{turn(1), text(1, "b1", 1, false, "x"), tool(1, "b1", 1, ToolStatus::ok), turn(2),
           tool(2, "b1", 1, ToolStatus::ok), text(2, "b1", 1, false, "y")},
         std::nullopt, std::nullopt, std::nullopt, "A1:aborted(b1:ok) A2:aborted(b1'y') | orphans=0 duplicates=0"},
        {"parents that are text, itself or missing leave roots",
         V{turn(1), text(1, "x", 1, true, "t"), tool(1, "a", 1, ToolStatus::ok, "x"), tool(1, "b", 1, ToolStatus::ok, "b"),
           tool(1, "c", 1, ToolStatus::ok, "nobody"), text(1, "d", 1, true, "in", false, "c")},
         std::nullopt, std::nullopt, std::nullopt, "A1:aborted(x't',a:ok,b:ok,c:ok{d'in'}) | orphans=0 duplicates=0"},
        {"two blocks naming each other: the first in the file becomes the root",
         V{turn(1), tool(1, "A", 1, ToolStatus::ok, "B"), tool(1, "B", 1, ToolStatus::ok, "A")}, std::nullopt,
         std::nullopt, std::nullopt, "A1:aborted(A:ok{B:ok}) | orphans=0 duplicates=0"},
        {"a longer cycle is cut at its first-appearing member",
         V{turn(1), tool(1, "x", 1, ToolStatus::ok), tool(1, "C", 1, ToolStatus::ok, "A"),
           tool(1, "A", 1, ToolStatus::ok, "B"), tool(1, "B", 1, ToolStatus::ok, "C"), tool(1, "D", 1, ToolStatus::ok, "B")},
         std::nullopt, std::nullopt, std::nullopt, "A1:aborted(x:ok,C:ok{B:ok{A:ok,D:ok}}) | orphans=0 duplicates=0"},
        {"eleven nested tool blocks keep nine levels", chain_of_tools(11, false), std::nullopt, std::nullopt,
         std::nullopt,
         "A1:complete(d0:ok{d1:ok{d2:ok{d3:ok{d4:ok{d5:ok{d6:ok{d7:ok{d8:ok}}}}}}}}) | orphans=2 duplicates=0"},
        {"and the asks of the dropped blocks count too", chain_of_tools(11, true), std::nullopt, std::nullopt,
         std::nullopt,
         "A1:complete(d0:ok{d1:ok{d2:ok{d3:ok{d4:ok{d5:ok{d6:ok{d7:ok{d8:ok?permission=allow}?permission=allow}"
         "?permission=allow}?permission=allow}?permission=allow}?permission=allow}?permission=allow}"
         "?permission=allow}?permission=allow) | orphans=4 duplicates=0"},
        {"the latest gate by time is the block's ask; the same gate id keeps the later record",
         V{turn(1), tool(1, "t1", 1, ToolStatus::ok), gate(1, "t1", 20, "deny", "g-late"), gate(1, "t1", 10, "allow", "g-early"),
           tool(1, "t2", 1, ToolStatus::ok), gate(1, "t2", 5, "allow"), gate(1, "t2", 6, "deny")},
         std::nullopt, std::nullopt, std::nullopt,
         "A1:aborted(t1:ok?permission=deny,t2:ok?permission=deny) | orphans=0 duplicates=0"},
        {"a gate on a text block, and a gate on no block",
         V{turn(1), text(1, "b1", 1, true, "x"), gate(1, "b1", 1), gate(1, "ghost", 2)}, std::nullopt, std::nullopt,
         std::nullopt, "A1:aborted(b1'x') | orphans=2 duplicates=0"},
        {"records at or above `before` are skipped uncounted",
         V{req(1), turn(2), text(2, "b1", 1, true, "x"), req(3), turn(4), text(4, "b1", 1, true, "y")}, 3,
         std::nullopt, std::nullopt, "R1 A2:aborted(b1'x') | orphans=0 duplicates=0"},
        {"notices and replay markers", V{note(1), ReplayedRecord{2, 0, false}, req(3), ReplayedRecord{4, 0, true}},
         std::nullopt, std::vector<std::uint64_t>{1, 2, 3, 4}, std::nullopt, "N1 R3 | orphans=0 duplicates=0"},
    };
    for (const auto& c : cases) {
        // No folder is passed because none of the requests in these cases has an attachment.
        const Slice slice = fold(c.records, c.before, c.indexed, c.open, std::nullopt);
        EXPECT_EQ(show(slice), c.expected) << c.name;
        // Stays false even in the cases where `before` leaves records out.
        EXPECT_FALSE(slice.has_more) << c.name;
        // Taken from the first turn that was kept, not from the first record read: when request 1
        // is dropped as unindexed, the oldest is 2. With no turns there is no value at all.
        if (!slice.turns.empty()) EXPECT_EQ(slice.oldest, slice.turns.front().seq()) << c.name;
        else EXPECT_FALSE(slice.oldest) << c.name;
    }
}

TEST(Fold, CopiesEndValuesAndResolvesAttachmentPaths) {
    // The time is 0 on purpose; the fold must turn it into an absent end time while it still
    // copies the error, the usage and the message id.
    TurnEndRecord failed{2, "t2", 0, TurnStatus::failed, TurnError{"usage_limit", 429, 60, "limit"},
                         Usage{1200, 200000, json{{"a", 1}}}, "u-9"};
    // One stored path is relative and one absolute, since the two are resolved differently.
    RequestRecord r{1, "t1", 5, Origin::system, "conflict", "fix", "u-1",
                    {AttachmentRecord{"a1", "x.txt", AttachmentKind::file, 3, std::nullopt, "attachments/x.txt"},
                     AttachmentRecord{"a2", "abs", AttachmentKind::folder, std::nullopt, 2, "/elsewhere/abs"}}};
    // The braces copy `r` into the list, so its attachments can still be read directly further
    // down.
    const Slice slice = fold({r, turn(2), failed}, std::nullopt, std::nullopt, std::nullopt,
                             std::filesystem::path("/conv/folder"));
    ASSERT_EQ(slice.turns.size(), 2u);
    const auto& request = std::get<RequestTurn>(slice.turns[0].value);
    EXPECT_EQ(request.attachments[0].path, "/conv/folder/attachments/x.txt");
    EXPECT_EQ(request.attachments[1].path, "/elsewhere/abs");
    EXPECT_EQ(request.reason, "conflict");
    const auto& agent = std::get<AgentTurn>(slice.turns[1].value);
    EXPECT_FALSE(agent.ended_at) << "an end at 0 has no time";
    // Both must be present before the lines below look inside them; an ASSERT stops the test here
    // where an EXPECT would go on.
    ASSERT_TRUE(agent.error && agent.usage);
    EXPECT_EQ(agent.error->code, 429);
    EXPECT_EQ(agent.error->retry_after, 60u);
    EXPECT_EQ(agent.usage->context_window, 200000u);
    EXPECT_EQ(agent.message_uuid, "u-9");
    // With no folder to join to, the relative path is passed on as stored.
    const auto without_folder = RequestAttachment::from_record(r.att[0], std::nullopt);
    EXPECT_EQ(without_folder.path, "attachments/x.txt");
    // The byte 0xff is not valid UTF-8. It is replaced by U+FFFD, the three bytes EF BF BD, so the
    // resulting path is valid text but no longer names the same folder.
    const auto lossy = RequestAttachment::from_record(r.att[0], std::filesystem::path("/bad\xff"));
    EXPECT_EQ(lossy.path, "/bad\xEF\xBF\xBD/attachments/x.txt");
}

TEST(HasUnindexedTurn, AnswersWhetherTheIndexLags) {
    const auto line = [](const Record& r) { return ParsedLine{ParsedLine::Known{Line{1, 0, r}}}; };
    // Stands for a line that could not be read as a known record. It may still carry a turn
    // number, and that number matters to the answer.
    const auto unknown = [](std::optional<std::uint64_t> s) { return ParsedLine{ParsedLine::Unknown{0, s}}; };
    const std::vector<std::uint64_t> one_to_five{1, 2, 3, 4, 5};
    struct Case {
        const char* name;
        std::vector<ParsedLine> lines;
        std::vector<std::uint64_t> indexed;
        std::optional<std::uint64_t> before;
        bool expected;
    };
    // An opening record is looked at only if it goes beyond the highest turn seen so far. Request
    // 3 after turn 5 is therefore passed over although the index {5} lacks it, and an unknown line
    // with 7 hides request 6 in the same way. Request 6 against an index of 1 to 5 gives true, but
    // with `before` 6 it falls outside and the answer is false. A replay marker counts as an
    // opening here, although the fold shows no turn for it.
    const std::vector<Case> cases = {
        {"a request beyond the index", {line(req(4)), line(turn(5)), line(req(6))}, one_to_five, std::nullopt, true},
        {"the same below `before` 6", {line(req(4)), line(turn(5)), line(req(6))}, one_to_five, 6, false},
        {"a repeated request is not examined", {line(turn(5)), line(req(3))}, {5}, std::nullopt, false},
        {"an unknown line raises the highest turn", {unknown(7), line(req(6))}, one_to_five, std::nullopt, false},
        {"records that open no turn are not examined", {line(end(9, TurnStatus::complete)), line(SessionRecord{})},
         one_to_five, std::nullopt, false},
        {"every opening is indexed", {line(req(1)), line(turn(2)), line(note(3))}, {1, 2, 3}, std::nullopt, false},
        {"a replay marker beyond the index", {line(req(1)), line(ReplayedRecord{2, 0, false})}, {1}, std::nullopt, true},
    };
    for (const auto& c : cases) EXPECT_EQ(has_unindexed_turn(c.lines, c.indexed, c.before), c.expected) << c.name;
}

}  // namespace decode_test
}  // namespace
