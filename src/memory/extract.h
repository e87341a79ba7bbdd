// Fact extraction through the sidecar: the conversation's own agent reads turns and proposes facts
// about the user. The core plans the turns into runs (one per agent), fetches the memory service's
// extraction prompt, sends one `extract_memories` side job per run, strictly one after another,
// and waits for each reply by its id in `REPLIES`; the caller filters the proposed facts with
// `facts_of` (disclosure test and redaction of memory/redact.h).
//
// A side job's id is "memory-extract__<conversation>__<n>", n from a process-wide counter, so ids
// are never reused while the application runs. Its replies (`memory_facts`, `memory_facts_error`)
// go by id to their waiter, never to a window.
//
// Nothing here logs a line, a prompt, a fact or a secret: the two log lines are `on_reply`'s,
// "[memory] an extraction reply is malformed; dropped" (warning) and "[memory] an extraction reply
// arrived that nobody waits on (late or unknown)" (information).
//
// Thread-safety: every function may be called from any thread. `extract`, `extract_run` and
// `await_reply` block (the prompt fetch, the sidecar's send, the reply wait): call them on pool
// threads. `REPLIES`'s mutex is held only to insert or remove one entry, never across a send, a
// wait or a delivery.
//
// Error texts: "no agent turn names a provider", "no facts within <limit in seconds>s", "the wait
// for the facts was dropped", "the reply carries no facts list", "the model gave no facts", the
// reply's `error`, and the texts of the prompt client, `sidecar::resolve_provider_bin`,
// `prompt::fill_prompt` and `sidecar::send_with_provider_bins`.
//
// - Extraction (`src/memory/extract`): `extract` plans the turns into runs (`prompt::runs`; a
//   `tolvane` run on the on-device source stays home, so nothing is fetched or sent), takes the
//   extraction prompt from the client's cache or the service, and sends one `extract_memories` side
//   job per run, one after another, through `sidecar::send_with_provider_bins` with the run's
//   resolved CLI path. The line is a plain (byte-ordered) `nlohmann::json` with the binding of
//   `access_choice::binding_json` and the four local keys of `tolvane_model::utility_model`. Its id
//   `memory-extract__<conversation>__<n>` comes from one process-wide counter; the waiter registers
//   in `REPLIES()` before the send and waits `reply_wait()` (60 s; `set_reply_wait` for tests)
//   after it; `on_reply` removes the entry under the table's mutex and delivers outside it, so a
//   late reply is logged at info and dropped. One failing run fails the extraction. `facts_of` runs
//   `keep` on each proposal. Nothing here logs a line, a prompt or a fact.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"
#include "memory/facts.h"
#include "memory/turns.h"

namespace tolvane_model {
struct UtilityModel;
enum class Source;
}

namespace memory::extract {

// ---- Outcomes ----

// Why an extraction failed; shown by its text.
struct ExtractError {
    enum class Kind { no_run, time_out, other };
    Kind kind = Kind::other;
    std::string text;

    // "no agent turn names a provider".
    static ExtractError no_run();
    // "no facts within 60s" for the default limit: the limit in seconds (a fraction when shorter
    // than a whole second, as tests set it), then "s".
    static ExtractError time_out(std::chrono::milliseconds limit);
    static ExtractError other(std::string text);
    bool operator==(const ExtractError&) const = default;
};

// Nothing was extracted: every run stays on the device.
struct OnDevice {
    bool operator==(const OnDevice&) const = default;
};

// What the model proposed: the extraction prompt's version and every raw fact of every run, in
// run order.
struct Proposed {
    std::string prompt_version;
    std::vector<RawFact> facts;
    bool operator==(const Proposed&) const = default;
};

// The result of `extract`.
using Extraction = std::variant<OnDevice, Proposed>;

// The kept facts of one extraction: the prompt version, the kept facts in proposal order and how
// many facts were proposed (kept or not).
struct FactsOutcome {
    std::string prompt_version;
    std::vector<Fact> facts;
    std::uint64_t proposed = 0;
    bool operator==(const FactsOutcome&) const = default;
};

// What the `extract_memories` command answers.
using Extracted = std::variant<OnDevice, FactsOutcome>;

// {"outcome":"onDevice"} or {"outcome":"facts","promptVersion":…,"facts":[…],"proposed":n}, keys
// in that order.
void to_json(nlohmann::ordered_json& out, const Extracted& extracted);

// `keep` on every raw fact, in order; `proposed` counts them all.
FactsOutcome facts_of(std::string prompt_version, const std::vector<RawFact>& raw);

// ---- Planning ----

// The runs to extract (borrowing from the planned turns), or the on-device outcome.
using Plan = std::variant<OnDevice, std::vector<prompt::Run>>;

// Groups the turns into runs and leaves out each `tolvane` run on the on-device source (its model
// read with `tolvane_model::parse_source`, else `effective_source`, asked afresh per run). Errors:
// the no-run case when no agent turn names a provider.
tolvane::Result<Plan, ExtractError> plan(std::span<const prompt::TurnText> turns,
                                         const std::function<tolvane_model::Source()>& effective_source);

// ---- The reply table ----

// One reply: the readable raw facts of a `memory_facts` line, or an error text.
using Reply = tolvane::Result<std::vector<RawFact>>;

// The two ends of one one-shot channel share this.
struct ReplySlot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Reply> value;
    bool closed = false;           // the sending end went away without a value
    bool receiver_alive = true;    // the waiter still listens
};

// The waiting end of one side job's channel; dropping it tells a later reply that nobody waits.
class ReplyReceiver {
public:
    explicit ReplyReceiver(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
    ~ReplyReceiver();
    ReplyReceiver(ReplyReceiver&&) = default;
    ReplyReceiver& operator=(ReplyReceiver&&) = default;

    // The delivered reply; "the wait for the facts was dropped" when the channel closed without
    // one; none when `limit` passed first.
    std::optional<Reply> wait(std::chrono::milliseconds limit);

private:
    std::shared_ptr<ReplySlot> slot_;
};

// The side jobs waiting for their reply, by extraction id.
class Replies {
public:
    // Registers `id` (replacing, and so closing, an earlier entry of the same id) and answers the
    // receiving end.
    ReplyReceiver expect(const std::string& id);
    // Removes `id`; its receiver, if still waiting, sees the channel closed.
    void forget(const std::string& id);
    // Removes `id` and hands it `reply`, outside the lock; false when no entry was found or its
    // receiver has gone.
    bool deliver(const std::string& id, Reply reply);
    // How many ids wait (tests).
    std::size_t waiting() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<ReplySlot>> entries_;
};

// The process-wide table shared by the memory writer and the `extract_memories` command.
Replies& REPLIES();

// The next side-job number (0 first), one atomic step.
std::uint64_t next_extraction();
// "memory-extract__<conversation>__<n>".
std::string extraction_id(const std::string& conversation_id, std::uint64_t n);

// The reply wait after the line was handed over: 60 s unless a test set another.
inline constexpr std::chrono::milliseconds REPLY_WAIT{60000};
std::chrono::milliseconds reply_wait();
// Sets the wait (tests); a negative value restores REPLY_WAIT.
void set_reply_wait(std::chrono::milliseconds wait);

// ---- One side job ----

// The `extract_memories` line: `binding`, `cmd`, `id`, `localApiKey`, `localBaseUrl`,
// `localModelId`, `modelSource`, `prompt`, `provider`, keys in that (byte) order, the four local
// keys null when the model gives none.
nlohmann::json extract_command(const std::string& id, const std::string& provider, const std::string& prompt,
                               const nlohmann::json& binding, const tolvane_model::UtilityModel& model);

// Registers `id`, runs `send`, then waits `reply_wait()` for the reply. A failed send forgets the
// id and is the error; a passed limit forgets the id and is the time-out.
tolvane::Result<std::vector<RawFact>, ExtractError> await_reply(const std::string& id,
                                                                 const std::function<tolvane::Status()>& send);

// One side job for `run`: the provider's CLI path, the filled prompt, the side-job model, the
// access binding, a new id, the line sent with the provider's path, and the reply.
tolvane::Result<std::vector<RawFact>, ExtractError> extract_run(const std::string& conversation_id,
                                                                 const std::string& prompt_text,
                                                                 const std::string& fence_tag,
                                                                 const prompt::Run& run);

// Plans the turns, then (unless on the device) takes the extraction prompt and runs the side
// jobs one after another; the first failing run fails the whole extraction.
tolvane::Result<Extraction, ExtractError> extract(const std::string& conversation_id,
                                                  std::span<const prompt::TurnText> turns);

// Hands one reply line to the extraction waiting for its `id` (the sidecar's output reader calls
// it for every `memory_facts` and `memory_facts_error` line). Unreadable elements of `facts` are
// skipped. A malformed line is logged at warning level and wakes nobody; a reply nobody waits for
// is logged at information level and dropped.
extern tolvane::Hook<void(const nlohmann::json& reply)> on_reply;

// The readable raw fact of one `facts` element: an object with string `text`, `category` and
// `label`, or an array of exactly three strings in that order.
std::optional<RawFact> raw_fact(const nlohmann::json& element);

}  // namespace memory::extract
