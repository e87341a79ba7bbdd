// Turn decoding: folding a slice's records into the decoded turns, and the UI's JSON of them.
#include "transcript/decode.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "ground/utf8.h"

namespace transcript {

// Records are first gathered by sequence number into a map of pending turns, and only once all of
// them are read is each pending turn turned into its decoded form. For an agent turn that second
// step settles the versions of each block, attaches gates as asks, links blocks to their parents,
// cuts cycles and then builds the tree from the roots. The order matters, because linking needs
// the settled last versions and building needs a tree without cycles. The counters of the slice
// are shared by reference down to the block builder, so records dropped at any depth end up in the
// same totals. The JSON half is a separate pass over the decoded values and changes nothing in
// them.
std::string_view text_of(AgentStatus v) {
    // Indexed by the enumerator's value, so the names must stay in the order of the enum:
    // `aborted` is 2 and yields "aborted".
    static constexpr std::array<std::string_view, 4> NAMES{"streaming", "complete", "aborted", "failed"};
    return NAMES[static_cast<std::size_t>(v)];
}

std::string_view text_of(AskKind v) {
    static constexpr std::array<std::string_view, 3> NAMES{"permission", "question", "plan"};
    return NAMES[static_cast<std::size_t>(v)];
}

std::string_view text_of(ToolState v) {
    static constexpr std::array<std::string_view, 4> NAMES{"running", "ok", "error", "denied"};
    return NAMES[static_cast<std::size_t>(v)];
}

// Without a folder the stored path is kept exactly as recorded, relative or not.
RequestAttachment RequestAttachment::from_record(const AttachmentRecord& record,
                                                 const std::optional<std::filesystem::path>& folder) {
    RequestAttachment a{record.id, record.nm, record.k, record.sz, record.files, record.path};
    if (folder) {
        const std::filesystem::path stored(record.path);
        const std::filesystem::path full = stored.is_absolute() ? stored : *folder / stored;
        a.path = utf8::lossy(full.native());
    }
    return a;
}

// Works for every alternative because each of the three turn types has its own `seq` field; a new
// alternative needs one too.
std::uint64_t Turn::seq() const {
    return std::visit([](const auto& t) { return t.seq; }, value);
}

// ---- fold ----

namespace {

// An agent turn while its records are still arriving. Nothing is interpreted here: all versions of
// a block are kept, and settling waits until the whole slice has been read.
struct PendingAgent {
    TurnOpenRecord turn;
    std::optional<TurnEndRecord> end;
    std::optional<std::string> checkpoint;
    std::unordered_map<std::string, std::vector<BlockRecord>> blocks;
    // The map of blocks has no usable order, so this list alone decides the order of blocks in the
    // output. Each id of `blocks` is in it exactly once.
    std::vector<std::string> order;  // block ids by first appearance
    std::map<std::string, GateRecord> gates;
};

using PendingTurn = std::variant<RequestRecord, NoticeRecord, PendingAgent>;

// Status codes: 0 streaming, 1 complete, 2 aborted, 3 failed.
using StatusCode = int;

// Saturating addition: the counter stops at its maximum instead of wrapping to a small number.
// With the counter at 4294967290 and an amount of 10, the room is 5, so it ends at 4294967295.
void add(std::uint32_t& counter, std::uint64_t amount) {
    const std::uint64_t room = std::numeric_limits<std::uint32_t>::max() - counter;
    counter += static_cast<std::uint32_t>(std::min(amount, room));
}

// The first opening of a sequence number wins. A later one is dropped and counted, whatever its
// kind, and the turn already pending keeps its contents.
void open_turn(std::map<std::uint64_t, PendingTurn>& pending, std::uint64_t s, PendingTurn turn,
               std::uint32_t& duplicates) {
    if (pending.count(s)) {
        add(duplicates, 1);
        return;
    }
    pending.emplace(s, std::move(turn));
}

// The return after the switch covers a value outside the enumerators; it has no default case,
// which lets compilers warn when a new enumerator is not handled.
ToolState state_of(ToolStatus st) {
    switch (st) {
        case ToolStatus::run: return ToolState::running;
        case ToolStatus::ok: return ToolState::ok;
        case ToolStatus::error: return ToolState::error;
        case ToolStatus::denied: return ToolState::denied;
    }
    return ToolState::running;
}

AskKind ask_kind_of(GateKind k) {
    switch (k) {
        case GateKind::perm: return AskKind::permission;
        case GateKind::ask: return AskKind::question;
        case GateKind::plan: return AskKind::plan;
    }
    return AskKind::permission;
}

bool is_tool(const BlockRecord& r) { return std::holds_alternative<BlockBody::Tool>(r.body.value); }

// Working state for building one agent turn. `settled` points into the block records of the
// pending agent, so that agent must outlive this and its blocks must not change. `asks` shrinks as
// asks are placed, and what remains at the end is counted as orphans.
struct TurnBlocks {
    std::unordered_map<std::string, Settled> settled;
    std::unordered_map<std::string, std::vector<std::string>> children;
    std::unordered_map<std::string, Ask> asks;
    StatusCode code = 2;
    std::uint32_t& orphans;
};

// Builds the block and, for a tool, its subtree by recursion. `id` must be among the settled
// blocks, and the parent links must be free of cycles. Asks are moved out of `t`, so each block
// can be built only once.
Block make_block(const std::string& id, TurnBlocks& t, int depth) {
    const Settled& settled = t.settled.at(id);
    const BlockRecord& last = *settled.last;
    // A block streams only while its whole turn does; its last version being final ends that
    // early.
    const bool streaming = t.code == 0 && !last.fin;
    if (const auto* tool = std::get_if<BlockBody::Tool>(&last.body.value)) {
        ToolBlock b;
        b.id = id;
        auto kids = t.children.find(id);
        if (kids != t.children.end()) {
            // Roots have depth 0, so blocks exist at depths 0 to 8, nine levels. A tool at depth 8
            // is still shown, but without its children.
            if (depth < 8) {
                for (const auto& child : kids->second) b.children.push_back(make_block(child, t, depth + 1));
            } else {
                // Nesting stops here: every descendant, and its ask, is counted and dropped.
                std::unordered_set<std::string> seen;
                std::vector<std::string> stack(kids->second.rbegin(), kids->second.rend());
                while (!stack.empty()) {
                    std::string cur = std::move(stack.back());
                    stack.pop_back();
                    // Counts each descendant at most once, even if it were reached twice.
                    if (!seen.insert(cur).second) continue;
                    add(t.orphans, 1);
                    // Erasing the ask here also keeps it out of the count of leftover asks made
                    // after the tree is built.
                    if (t.asks.erase(cur)) add(t.orphans, 1);
                    auto more = t.children.find(cur);
                    if (more != t.children.end())
                        for (auto it = more->second.rbegin(); it != more->second.rend(); ++it) stack.push_back(*it);
                }
            }
        }
        b.name = tool->nm;
        b.category = tool->cat;
        b.input = tool->in;
        // Nothing can still be running in a turn that was aborted (2) or failed (3), so the
        // recorded error, if any, is replaced as well. Under codes 0 and 1 the recorded state is
        // passed on.
        if ((t.code == 2 || t.code == 3) && tool->st == ToolStatus::run) {
            b.status = ToolState::error;
            b.error = "Interrupted";
        } else {
            b.status = state_of(tool->st);
            b.error = tool->err;
        }
        b.streaming = streaming;
        if (auto ask = t.asks.find(id); ask != t.asks.end()) {
            b.ask = std::move(ask->second);
            // Removal marks the ask as placed; otherwise it would later be counted as an orphan.
            t.asks.erase(ask);
        }
        return Block{std::move(b)};
    }
    // Text and thinking blocks take neither children nor asks. An ask that points at one stays in
    // `t.asks` and is counted by `agent_turn`.
    TextBlock b;
    b.thinking = std::holds_alternative<BlockBody::Thinking>(last.body.value);
    b.id = id;
    b.text = settled.text;
    b.streaming = streaming;
    return Block{std::move(b)};
}

// Removes one parent link from every cycle: the member whose first record comes first.
void cut_cycles(const std::vector<std::string>& order, std::unordered_map<std::string, std::string>& parent) {
    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < order.size(); ++i) position.emplace(order[i], i);
    std::unordered_set<std::string> known;
    for (const auto& start : order) {
        std::vector<std::string> path;
        std::unordered_map<std::string, std::size_t> on_path;
        std::string cur = start;
        while (!known.count(cur)) {
            if (auto again = on_path.find(cur); again != on_path.end()) {
                // The cycle starts where the repeated block stands on the path. Blocks before that
                // only lead into the cycle, so they keep their links and are not considered.
                std::size_t chosen = again->second;
                for (std::size_t i = again->second; i < path.size(); ++i)
                    if (position.at(path[i]) < position.at(path[chosen])) chosen = i;
                parent.erase(path[chosen]);
                break;
            }
            on_path.emplace(cur, path.size());
            path.push_back(cur);
            auto up = parent.find(cur);
            if (up == parent.end()) break;
            cur = up->second;
        }
        // Everything on the path now leads to a root, so later walks can stop on reaching it. This
        // spares walking shared ancestors again.
        known.insert(path.begin(), path.end());
    }
}

// Takes the agent by value because it moves strings out of it at the end. `streaming` matters only
// when no end record was read.
AgentTurn agent_turn(PendingAgent agent, bool streaming, std::uint32_t& orphans) {
    TurnBlocks t{{}, {}, {}, 2, orphans};
    // The recorded end status counts from 0, while code 0 is taken by streaming here, hence the
    // shift by one: a stored 0 becomes 1, complete. A turn without an end is aborted unless the
    // caller says it is still open.
    if (agent.end) t.code = static_cast<StatusCode>(agent.end->st) + 1;
    else t.code = streaming ? 0 : 2;

    std::vector<const GateRecord*> gates;
    for (const auto& [id, gate] : agent.gates) gates.push_back(&gate);
    // Oldest first, with the id as tie-breaker, so that the result does not depend on the order in
    // the file. The order has an effect below, where a later gate overwrites an earlier one on the
    // same block.
    std::stable_sort(gates.begin(), gates.end(), [](const GateRecord* a, const GateRecord* b) {
        if (a->at != b->at) return a->at < b->at;
        return a->id < b->id;
    });
    for (const GateRecord* g : gates) {
        // A gate whose block never appeared in this turn has nowhere to be shown.
        if (!agent.blocks.count(g->blk)) {
            add(orphans, 1);
            continue;
        }
        Ask ask;
        ask.kind = ask_kind_of(g->k);
        ask.payload = g->pay;
        ask.asked_at = g->at;
        ask.resolved_at = g->done;
        if (g->res) ask.resolved = Resolved{g->res->dec, g->res->ans};
        else if (t.code != 0) ask.resolved = Resolved{"expired", std::nullopt};
        // One ask per block: of two gates asked at 10 and 20 on the same block, the one from 20
        // remains.
        t.asks[g->blk] = std::move(ask);
    }

    for (const auto& id : agent.order) {
        std::vector<const BlockRecord*> versions;
        for (const auto& v : agent.blocks.at(id)) versions.push_back(&v);
        t.settled.emplace(id, settle(versions));
    }

    std::unordered_map<std::string, std::string> parent;
    for (const auto& id : agent.order) {
        // The parent comes from the last version, so a later version can move a block or make it a
        // root.
        const auto& par = t.settled.at(id).last->par;
        if (!par || *par == id) continue;
        auto p = t.settled.find(*par);
        // Only a tool block can hold children. A parent that is missing from this turn or is text
        // leaves the block as a root, so it is shown rather than lost.
        if (p != t.settled.end() && is_tool(*p->second.last)) parent.emplace(id, *par);
    }
    cut_cycles(agent.order, parent);

    std::vector<std::string> roots;
    // Going through `order` keeps siblings and roots in the order of their first appearance.
    for (const auto& id : agent.order) {
        auto p = parent.find(id);
        if (p != parent.end()) t.children[p->second].push_back(id);
        else roots.push_back(id);
    }

    AgentTurn out;
    for (const auto& id : roots) out.blocks.push_back(make_block(id, t, 0));
    // By now each tool has taken its ask and dropped blocks have had theirs erased, so the rest
    // belong to text or thinking blocks.
    add(orphans, t.asks.size());

    out.seq = agent.turn.s;
    out.id = std::move(agent.turn.id);
    out.provider = std::move(agent.turn.pv);
    out.model = std::move(agent.turn.md);
    out.provider_session_id = std::move(agent.turn.psid);
    // Valid because the codes 0 to 3 match the enumerators of `AgentStatus` in value and order.
    out.status = static_cast<AgentStatus>(t.code);
    out.started_at = agent.turn.at;
    if (agent.end) {
        // A recorded time of 0 stands for no end time and is left out.
        if (agent.end->at != 0) out.ended_at = agent.end->at;
        if (auto& e = agent.end->err) out.error = AgentError{e->k, e->code, e->retry, e->msg};
        if (auto& u = agent.end->usg) out.usage = AgentUsage{u->ctx, u->win, u->brk};
        out.message_uuid = std::move(agent.end->uid);
    }
    out.checkpoint_id = std::move(agent.checkpoint);
    return out;
}

// `sorted` must be in ascending order; callers pass the result of `sorted_copy`.
bool contains(const std::vector<std::uint64_t>& sorted, std::uint64_t s) {
    return std::binary_search(sorted.begin(), sorted.end(), s);
}

std::vector<std::uint64_t> sorted_copy(const std::vector<std::uint64_t>& v) {
    std::vector<std::uint64_t> out = v;
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

Settled settle(const std::vector<const BlockRecord*>& versions) {
    std::vector<const BlockRecord*> sorted = versions;
    // The stable sort keeps file order among equal versions, so the later one is applied last and
    // becomes `last`.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const BlockRecord* a, const BlockRecord* b) { return a->ver < b->ver; });
    Settled out;
    for (const BlockRecord* v : sorted) {
        const std::string* txt = nullptr;
        if (const auto* t = std::get_if<BlockBody::Text>(&v->body.value)) txt = &t->txt;
        else if (const auto* th = std::get_if<BlockBody::Thinking>(&v->body.value)) txt = &th->txt;
        // Tool versions add no text, but they still take part in choosing `last`.
        if (!txt) continue;
        // A delta extends the text so far and any other version replaces it. "He" followed by the
        // delta "llo" gives "Hello", and a full "Hi" after that gives "Hi".
        if (v->delta) out.text += *txt;
        else out.text = *txt;
    }
    out.last = sorted.empty() ? nullptr : sorted.back();
    return out;
}

// Reads the records once in order, then converts the pending turns. The order of the input
// matters: a turn must be opened before its blocks, gates, end and checkpoint, or these are
// counted as orphans.
Slice fold(std::vector<Record> records, std::optional<std::uint64_t> before,
           const std::optional<std::vector<std::uint64_t>>& indexed, std::optional<std::uint64_t> open,
           const std::optional<std::filesystem::path>& folder) {
    Slice slice;
    if (records.empty()) return slice;
    std::optional<std::vector<std::uint64_t>> index;
    if (indexed) index = sorted_copy(*indexed);

    std::map<std::uint64_t, PendingTurn> pending;
    // `repeated` is true while the latest opening is one whose sequence number was already
    // pending, and `latest` is the number of that opening. Together they keep the contents of the
    // second copy from mixing with the first.
    bool repeated = false;
    std::uint64_t latest = 0;
    // The limit is exclusive: with `before` at 7, turn 6 is decoded and turn 7 is not. Records cut
    // off this way are skipped without being counted.
    const auto cut_off = [&](std::uint64_t s) { return before && s >= *before; };

    for (auto& record : records) {
        if (std::holds_alternative<SessionRecord>(record)) {
            // A session record belongs to no turn and so counts as an orphan, except while a
            // repeated turn is being skipped.
            if (!repeated) add(slice.orphans, 1);
            continue;
        }
        // Session records were handled above; every record that gets here must have a sequence
        // number.
        const std::uint64_t s = *seq_of(record);
        if (turn_kind_of(record)) {
            latest = s;
            repeated = false;
            if (cut_off(s)) continue;
            // An opening that the index does not list counts as a duplicate and is not kept, so
            // its later records find no turn and count as orphans.
            if (index && !contains(*index, s)) {
                add(slice.duplicates, 1);
                continue;
            }
            // Must be read before `open_turn`, which would insert the number and make every turn
            // look repeated.
            repeated = pending.count(s) > 0;
            if (auto* req = std::get_if<RequestRecord>(&record)) {
                open_turn(pending, s, std::move(*req), slice.duplicates);
            } else if (auto* turn = std::get_if<TurnOpenRecord>(&record)) {
                PendingAgent agent;
                agent.turn = std::move(*turn);
                open_turn(pending, s, std::move(agent), slice.duplicates);
            } else if (auto* note = std::get_if<NoticeRecord>(&record)) {
                open_turn(pending, s, std::move(*note), slice.duplicates);
            }
            continue;
        }
        if (cut_off(s)) continue;
        // Only records of the repeated turn itself are dropped. Those with another sequence number
        // still reach their own turn.
        if (repeated && s == latest) {
            add(slice.orphans, 1);
            continue;
        }
        auto found = pending.find(s);
        // Only agent turns collect further records; one aimed at a request or notice is an orphan,
        // like one without any turn.
        PendingAgent* agent = found == pending.end() ? nullptr : std::get_if<PendingAgent>(&found->second);
        if (!agent) {
            add(slice.orphans, 1);
            continue;
        }
        if (auto* blk = std::get_if<BlockRecord>(&record)) {
            auto& versions = agent->blocks[blk->id];
            // The first version registers the id in `order`. This has to happen before the record
            // is moved from on the next line.
            if (versions.empty()) agent->order.push_back(blk->id);
            versions.push_back(std::move(*blk));
        } else if (auto* gate = std::get_if<GateRecord>(&record)) {
            // A later record with the same gate id replaces the earlier one entirely. For the end
            // and the checkpoint below, the last record wins too.
            agent->gates.insert_or_assign(gate->id, std::move(*gate));
        } else if (auto* end = std::get_if<TurnEndRecord>(&record)) {
            agent->end = std::move(*end);
        } else if (auto* ckpt = std::get_if<CheckpointRecord>(&record)) {
            agent->checkpoint = std::move(ckpt->ckpt);
        }
    }

    // The open turn may stream only when no upper limit was given. When `before` is set, a turn
    // without an end record is shown as aborted even if it is the open one.
    const bool allowance = open.has_value() && !before.has_value();
    // The map is ordered by sequence number, so its first key is the lowest turn kept, and the
    // loop below emits turns in ascending order. With no turn kept, `oldest` stays unset.
    if (!pending.empty()) slice.oldest = pending.begin()->first;
    for (auto& [s, turn] : pending) {
        if (auto* req = std::get_if<RequestRecord>(&turn)) {
            RequestTurn r;
            r.seq = s;
            r.id = std::move(req->id);
            r.origin = req->org;
            r.reason = std::move(req->rsn);
            r.text = std::move(req->txt);
            r.sent_at = req->at;
            r.message_uuid = std::move(req->uid);
            for (const auto& a : req->att) r.attachments.push_back(RequestAttachment::from_record(a, folder));
            slice.turns.push_back(Turn{std::move(r)});
        } else if (auto* note = std::get_if<NoticeRecord>(&turn)) {
            slice.turns.push_back(Turn{NoticeTurn{s, std::move(note->id), std::move(note->rsn), note->at,
                                                  std::move(note->facts)}});
        } else {
            const bool streaming = allowance && s == *open;
            slice.turns.push_back(Turn{agent_turn(std::move(std::get<PendingAgent>(turn)), streaming, slice.orphans)});
        }
    }
    return slice;
}

// Walks the lines with a running maximum and ignores openings that do not exceed it. With turns 3,
// 5, 4 and an index of 3 and 5, the 4 is skipped and the answer is false; with only 3 indexed, the
// 5 gives true unless `before` is 5 or less.
bool has_unindexed_turn(const std::vector<ParsedLine>& lines, const std::vector<std::uint64_t>& indexed,
                        std::optional<std::uint64_t> before) {
    const auto index = sorted_copy(indexed);
    std::uint64_t highest = 0;
    for (const auto& line : lines) {
        if (const auto* unknown = std::get_if<ParsedLine::Unknown>(&line.value)) {
            // Lines that could not be interpreted still raise the maximum when they carry a
            // number, so a lower opening after them is not reported.
            if (unknown->s) highest = std::max(highest, *unknown->s);
            continue;
        }
        const Record& record = std::get<ParsedLine::Known>(line.value).line.record;
        // Records inside a turn neither raise the maximum nor get checked.
        if (!turn_kind_of(record)) continue;
        const std::uint64_t s = *seq_of(record);
        if (s <= highest) continue;
        highest = s;
        if (!contains(index, s) && (!before || s < *before)) return true;
    }
    return false;
}

// ---- The UI's JSON ----

namespace {

using OJ = nlohmann::ordered_json;

// Converts between the two JSON types. The source keeps object keys sorted, so embedded values
// come out in alphabetical order and not in the order they were written.
OJ value_of(const nlohmann::json& v) { return OJ(v); }

OJ attachment_json(const RequestAttachment& a) {
    OJ o = OJ::object();
    o["id"] = a.id;
    o["name"] = a.name;
    o["kind"] = text_of(a.kind);
    if (a.size) o["size"] = *a.size;
    if (a.files) o["files"] = *a.files;
    o["path"] = a.path;
    return o;
}

OJ ask_json(const Ask& a) {
    OJ o = OJ::object();
    o["kind"] = text_of(a.kind);
    if (a.payload) o["payload"] = value_of(*a.payload);
    o["askedAt"] = a.asked_at;
    if (a.resolved_at) o["resolvedAt"] = *a.resolved_at;
    if (a.resolved) {
        OJ r = OJ::object();
        r["decision"] = a.resolved->decision;
        if (a.resolved->answers) r["answers"] = value_of(*a.resolved->answers);
        o["resolved"] = std::move(r);
    }
    return o;
}

// Mutually recursive with the block overload of `to_json`; the nesting limit applied in
// `make_block` bounds the depth for folded turns.
OJ blocks_json(const std::vector<Block>& blocks) {
    OJ out = OJ::array();
    for (const auto& b : blocks) out.push_back(to_json(b));
    return out;
}

}  // namespace

// The ordered type writes keys in the order they are first assigned, so moving an assignment
// changes the output.
OJ to_json(const Block& block) {
    OJ o = OJ::object();
    if (const auto* t = std::get_if<TextBlock>(&block.value)) {
        o["kind"] = t->thinking ? "thinking" : "text";
        o["id"] = t->id;
        o["text"] = t->text;
        o["streaming"] = t->streaming;
        return o;
    }
    const auto& t = std::get<ToolBlock>(block.value);
    o["kind"] = "tool";
    o["id"] = t.id;
    o["name"] = t.name;
    if (t.category) o["category"] = *t.category;
    o["status"] = text_of(t.status);
    if (t.input) o["input"] = value_of(*t.input);
    if (t.error) o["error"] = *t.error;
    // Written even when there are no children, as an empty array, unlike the optional keys around
    // it.
    o["children"] = blocks_json(t.children);
    o["streaming"] = t.streaming;
    if (t.ask) o["ask"] = ask_json(*t.ask);
    return o;
}

OJ to_json(const Turn& turn) {
    OJ o = OJ::object();
    if (const auto* r = std::get_if<RequestTurn>(&turn.value)) {
        o["role"] = "request";
        o["seq"] = r->seq;
        o["id"] = r->id;
        o["origin"] = text_of(r->origin);
        if (r->reason) o["reason"] = *r->reason;
        o["text"] = r->text;
        o["sentAt"] = r->sent_at;
        if (r->message_uuid) o["messageUuid"] = *r->message_uuid;
        // An empty list drops the key, as it does for the facts of a notice, whereas an agent turn
        // has its `blocks` array even when empty.
        if (!r->attachments.empty()) o["attachments"] = attachments_json(r->attachments);
    } else if (const auto* a = std::get_if<AgentTurn>(&turn.value)) {
        o["role"] = "agent";
        o["seq"] = a->seq;
        o["id"] = a->id;
        o["provider"] = a->provider;
        if (a->model) o["model"] = *a->model;
        if (a->provider_session_id) o["providerSessionId"] = *a->provider_session_id;
        o["blocks"] = blocks_json(a->blocks);
        o["status"] = text_of(a->status);
        o["startedAt"] = a->started_at;
        if (a->ended_at) o["endedAt"] = *a->ended_at;
        if (a->error) {
            OJ e = OJ::object();
            e["kind"] = a->error->kind;
            if (a->error->code) e["code"] = *a->error->code;
            if (a->error->retry_after) e["retryAfter"] = *a->error->retry_after;
            e["message"] = a->error->message;
            o["error"] = std::move(e);
        }
        if (a->usage) {
            OJ u = OJ::object();
            u["contextTokens"] = a->usage->context_tokens;
            if (a->usage->context_window) u["contextWindow"] = *a->usage->context_window;
            if (a->usage->breakdown) u["breakdown"] = value_of(*a->usage->breakdown);
            o["usage"] = std::move(u);
        }
        if (a->message_uuid) o["messageUuid"] = *a->message_uuid;
        if (a->checkpoint_id) o["checkpointId"] = *a->checkpoint_id;
    } else {
        const auto& n = std::get<NoticeTurn>(turn.value);
        o["role"] = "notice";
        o["seq"] = n.seq;
        o["id"] = n.id;
        o["reason"] = n.reason;
        o["at"] = n.at;
        if (!n.facts.empty()) o["facts"] = n.facts;
    }
    return o;
}

OJ attachments_json(const std::vector<RequestAttachment>& attachments) {
    OJ out = OJ::array();
    for (const auto& a : attachments) out.push_back(attachment_json(a));
    return out;
}

// The turns, the `hasMore` flag and both counters are present even for an empty slice; only
// `oldest` can be missing.
OJ to_json(const Slice& slice) {
    OJ o = OJ::object();
    OJ turns = OJ::array();
    for (const auto& t : slice.turns) turns.push_back(to_json(t));
    o["turns"] = std::move(turns);
    if (slice.oldest) o["oldest"] = *slice.oldest;
    o["hasMore"] = slice.has_more;
    o["orphans"] = slice.orphans;
    o["duplicates"] = slice.duplicates;
    return o;
}

}  // namespace transcript
