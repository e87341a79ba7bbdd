// Fact extraction through the sidecar: planning, the side-job line, the reply table and the
// routing of replies by id.
#include "memory/extract.h"

#include <nlohmann/json.hpp>

#include "access_choice/access_choice.h"
#include "logging/logging.h"
#include "memory/client.h"
#include "memory/redact.h"
#include "sidecar/send.h"
#include "tolvane_model/tolvane_model.h"

namespace memory::extract {
namespace {

// Turns conversation turns into raw facts by sending the sidecar one command line per run and
// waiting for the reply with the same id. extract plans the runs, gets the prompt and calls
// extract_run for one run after another; await_reply registers a slot in the process-wide reply
// table, sends the line and blocks. on_reply takes a reply line, builds its value and hands it to
// the waiting slot. The table's mutex guards the id map and each slot's mutex guards its value and
// flags; the table lock is released before a slot lock is taken.
constexpr std::string_view TARGET = "tolvane_desktop_lib::memory";
constexpr const char* DROPPED = "the wait for the facts was dropped";

std::atomic<std::uint64_t> next_counter{0};
std::atomic<std::int64_t> wait_ms{REPLY_WAIT.count()};

// "60" for whole seconds, else the shortest decimal ("0.25").
std::string seconds_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    std::string text = std::to_string(ms / 1000);
    auto rest = ms % 1000;
    if (rest == 0) return text;
    // Adding 1000 keeps the leading zeros: 250 becomes "1250", then "250", then "25" after
    // trimming, so 250 ms reads "0.25". For 5 ms the fraction is "005".
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    return text + "." + fraction;
}

bool stays_on_device(const prompt::Run& run, const std::function<tolvane_model::Source()>& effective_source) {
    if (run.provider != "tolvane") return false;
    std::optional<tolvane_model::Source> source;
    if (run.model) source = tolvane_model::parse_source(*run.model);
    // A model that parses as a source decides for its run. With no model, or one that is not a
    // source name, the effective source decides.
    if (!source) source = effective_source();
    return *source == tolvane_model::Source::on_device;
}

// The value a reply line carries for its waiter.
Reply reply_value(const std::string& event, const nlohmann::json& line) {
    if (event == "memory_facts") {
        const auto facts = line.find("facts");
        if (facts == line.end() || !facts->is_array()) return tolvane::fail("the reply carries no facts list");
        std::vector<RawFact> raw;
        for (const auto& element : *facts) {
            // Elements that cannot be read are skipped, not treated as a failure: three elements
            // with one malformed give two facts. An empty list is a success with no facts.
            if (auto fact = raw_fact(element)) raw.push_back(std::move(*fact));
        }
        return raw;
    }
    // Reached for the error event, as on_reply lets just two event names through. A missing or
    // non-string error still ends the wait, with a general text.
    const auto error = line.find("error");
    if (error != line.end() && error->is_string()) return tolvane::fail(error->get<std::string>());
    return tolvane::fail("the model gave no facts");
}

}  // namespace

// ---- Outcomes ----

ExtractError ExtractError::no_run() { return {Kind::no_run, "no agent turn names a provider"}; }

ExtractError ExtractError::time_out(std::chrono::milliseconds limit) {
    return {Kind::time_out, "no facts within " + seconds_text(limit) + "s"};
}

ExtractError ExtractError::other(std::string text) { return {Kind::other, std::move(text)}; }

void to_json(nlohmann::ordered_json& out, const Extracted& extracted) {
    out = nlohmann::ordered_json::object();
    if (std::holds_alternative<OnDevice>(extracted)) {
        out["outcome"] = "onDevice";
        return;
    }
    const auto& facts = std::get<FactsOutcome>(extracted);
    out["outcome"] = "facts";
    out["promptVersion"] = facts.prompt_version;
    auto list = nlohmann::ordered_json::array();
    for (const Fact& fact : facts.facts) list.push_back(fact);
    out["facts"] = std::move(list);
    out["proposed"] = facts.proposed;
}

// The proposed count is taken before filtering. If keep passes 3 of 5 raw facts, the outcome lists
// 3 and reports 5 proposed.
FactsOutcome facts_of(std::string prompt_version, const std::vector<RawFact>& raw) {
    FactsOutcome outcome{std::move(prompt_version), {}, raw.size()};
    for (const RawFact& fact : raw) {
        if (auto kept = keep(fact)) outcome.facts.push_back(std::move(*kept));
    }
    return outcome;
}

// ---- Planning ----

tolvane::Result<Plan, ExtractError> plan(std::span<const prompt::TurnText> turns,
                                         const std::function<tolvane_model::Source()>& effective_source) {
    std::vector<prompt::Run> all = prompt::runs(turns);
    // The two empty cases differ: no runs at all is an error, while runs that all stay on the
    // device give the OnDevice outcome below. In a mixed set the on-device runs are left out and
    // the others go on.
    if (all.empty()) return tolvane::Err<ExtractError>{ExtractError::no_run()};
    std::vector<prompt::Run> kept;
    for (prompt::Run& run : all) {
        if (!stays_on_device(run, effective_source)) kept.push_back(std::move(run));
    }
    if (kept.empty()) return Plan{OnDevice{}};
    return Plan{std::move(kept)};
}

// ---- The reply table ----

ReplyReceiver::~ReplyReceiver() {
    // A receiver that was moved from holds no slot and has nothing to mark. Otherwise the flag
    // tells deliver that nobody will read a value, so it returns false.
    if (!slot_) return;
    std::lock_guard<std::mutex> lock(slot_->mutex);
    slot_->receiver_alive = false;
}

std::optional<Reply> ReplyReceiver::wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(slot_->mutex);
    // The condition is checked before sleeping, so a reply delivered between the send and this
    // call is not missed, and a spurious wake-up does not end the wait. No value here means
    // time-out.
    const bool ended = slot_->ready.wait_for(lock, limit, [&] { return slot_->value.has_value() || slot_->closed; });
    if (!ended) return std::nullopt;
    // Tested ahead of the closed case, so a delivered value wins. It is moved out, so a second
    // wait would find a moved-from value.
    if (slot_->value) return std::move(*slot_->value);
    return Reply(tolvane::fail(DROPPED));
}

namespace {

void close(const std::shared_ptr<ReplySlot>& slot) {
    {
        std::lock_guard<std::mutex> lock(slot->mutex);
        // Set under the slot's mutex so that a waiter either sees the flag when it checks its
        // condition or is already asleep and gets the notification.
        slot->closed = true;
    }
    slot->ready.notify_all();
}

}  // namespace

ReplyReceiver Replies::expect(const std::string& id) {
    auto slot = std::make_shared<ReplySlot>();
    std::shared_ptr<ReplySlot> replaced;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto [it, inserted] = entries_.try_emplace(id, slot);
        // A repeated id hands the entry to the new slot. The earlier waiter is then closed and
        // gets the dropped text at once, without sitting out its limit.
        if (!inserted) {
            replaced = std::move(it->second);
            it->second = slot;
        }
    }
    if (replaced) close(replaced);
    return ReplyReceiver(std::move(slot));
}

void Replies::forget(const std::string& id) {
    std::shared_ptr<ReplySlot> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(id);
        // Finding nothing is normal: deliver may have taken the entry out just after the wait ran
        // out.
        if (it == entries_.end()) return;
        removed = std::move(it->second);
        entries_.erase(it);
    }
    close(removed);
}

bool Replies::deliver(const std::string& id, Reply reply) {
    std::shared_ptr<ReplySlot> slot;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return false;
        // Taking the entry out means an id is answered at most once per registration; a second
        // reply with the same id finds nothing and returns false.
        slot = std::move(it->second);
        entries_.erase(it);
    }
    {
        std::lock_guard<std::mutex> lock(slot->mutex);
        if (!slot->receiver_alive) return false;
        slot->value = std::move(reply);
    }
    slot->ready.notify_all();
    return true;
}

std::size_t Replies::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

Replies& REPLIES() {
    static Replies* replies = new Replies();  // never dropped: reader threads may outlive statics
    return *replies;
}

// fetch_add returns the value before the increment, so the first number is 0 and concurrent
// callers get different ones. This keeps the ids of two extractions of one conversation apart,
// such as "memory-extract__c1__0" and "memory-extract__c1__1".
std::uint64_t next_extraction() { return next_counter.fetch_add(1); }

std::string extraction_id(const std::string& conversation_id, std::uint64_t n) {
    return "memory-extract__" + conversation_id + "__" + std::to_string(n);
}

std::chrono::milliseconds reply_wait() { return std::chrono::milliseconds(wait_ms.load()); }

void set_reply_wait(std::chrono::milliseconds wait) {
    // A negative wait restores the default. Zero is kept: the wait then checks once and times out
    // unless the reply is already there.
    wait_ms.store(wait.count() < 0 ? REPLY_WAIT.count() : wait.count());
}

// ---- One side job ----

nlohmann::json extract_command(const std::string& id, const std::string& provider, const std::string& prompt,
                               const nlohmann::json& binding, const tolvane_model::UtilityModel& model) {
    // Absent model fields are written as null, so the line has the same set of keys for any model.
    const auto text_or_null = [](const std::optional<std::string>& value) {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    // A plain json object writes its keys in byte order, which is the line's order.
    nlohmann::json line = nlohmann::json::object();
    line["binding"] = binding;
    line["cmd"] = "extract_memories";
    line["id"] = id;
    line["localApiKey"] = text_or_null(model.api_key);
    line["localBaseUrl"] = text_or_null(model.base_url);
    line["localModelId"] = text_or_null(model.model_id);
    line["modelSource"] =
        model.source ? nlohmann::json(std::string(tolvane_model::source_text(*model.source))) : nlohmann::json(nullptr);
    line["prompt"] = prompt;
    line["provider"] = provider;
    return line;
}

tolvane::Result<std::vector<RawFact>, ExtractError> await_reply(const std::string& id,
                                                                 const std::function<tolvane::Status()>& send) {
    // Registered before the send, so a reply can never come before its waiter exists.
    ReplyReceiver receiver = REPLIES().expect(id);
    if (auto sent = send(); !sent) {
        // No reply is expected after a failed send, and without this the entry would stay in the
        // table.
        REPLIES().forget(id);
        return tolvane::Err<ExtractError>{ExtractError::other(sent.error())};
    }
    // Read once, so the time-out text names the limit that was really waited for even if
    // set_reply_wait changes it meanwhile.
    const auto limit = reply_wait();
    std::optional<Reply> reply = receiver.wait(limit);
    if (!reply) {
        // A reply that comes after this finds no entry, and on_reply logs it as late.
        REPLIES().forget(id);
        return tolvane::Err<ExtractError>{ExtractError::time_out(limit)};
    }
    // Two layers: the optional told whether the wait ended in time, and the reply inside is either
    // the facts or the failure text.
    if (!*reply) return tolvane::Err<ExtractError>{ExtractError::other(std::move(*reply).error())};
    return std::move(*reply).value();
}

tolvane::Result<std::vector<RawFact>, ExtractError> extract_run(const std::string& conversation_id,
                                                                 const std::string& prompt_text,
                                                                 const std::string& fence_tag,
                                                                 const prompt::Run& run) {
    // The provider's binary and the filled prompt come first, so a failure in either returns
    // before an id is drawn or a waiter registered.
    auto path = sidecar::resolve_provider_bin(run.provider);
    if (!path) return tolvane::Err<ExtractError>{ExtractError::other(path.error())};
    auto filled = prompt::fill_prompt(prompt_text, fence_tag, run.turns);
    if (!filled) return tolvane::Err<ExtractError>{ExtractError::other(filled.error())};
    const tolvane_model::UtilityModel model = tolvane_model::utility_model(run.model, run.provider);
    const nlohmann::json binding = access_choice::binding_json(run.provider);
    const std::string id = extraction_id(conversation_id, next_extraction());
    const nlohmann::json line = extract_command(id, run.provider, *filled, binding, model);
    const std::vector<std::pair<std::string, std::string>> paths = {{run.provider, *path}};
    // Capturing by reference is sound because await_reply calls the function before it returns,
    // while these locals still exist.
    return await_reply(id, [&] { return sidecar::send_with_provider_bins(paths, {line}); });
}

tolvane::Result<Extraction, ExtractError> extract(const std::string& conversation_id,
                                                  std::span<const prompt::TurnText> turns) {
    // Planning comes before the prompt is fetched, so turns without runs, or with on-device runs
    // alone, need neither a token nor a request.
    auto planned = plan(turns, [] { return tolvane_model::effective_source(); });
    if (!planned) return tolvane::Err<ExtractError>{std::move(planned).error()};
    if (std::holds_alternative<OnDevice>(*planned)) return Extraction{OnDevice{}};
    const auto& runs = std::get<std::vector<prompt::Run>>(*planned);

    auto extraction_prompt = client::extraction_prompt();
    if (!extraction_prompt) return tolvane::Err<ExtractError>{ExtractError::other(extraction_prompt.error())};

    // One prompt serves the whole loop, so this single version holds for the facts of all runs.
    Proposed proposed{extraction_prompt->version, {}};
    // Runs go one at a time, each with its own wait: at a limit of 60 s, three runs can spend up
    // to 180 s waiting for replies.
    for (const prompt::Run& run : runs) {
        auto facts = extract_run(conversation_id, extraction_prompt->prompt, extraction_prompt->fence_tag, run);
        // One failing run fails the whole extraction: the earlier runs' facts are not handed on.
        if (!facts) return tolvane::Err<ExtractError>{std::move(facts).error()};
        for (RawFact& fact : *facts) proposed.facts.push_back(std::move(fact));
    }
    return Extraction{std::move(proposed)};
}

// Accepts two shapes: an object with the three named strings, where further keys are ignored, or
// an array of exactly three strings in the order text, category, label. Other shapes give none,
// and reply_value skips them.
std::optional<RawFact> raw_fact(const nlohmann::json& element) {
    if (element.is_object()) {
        const auto text = element.find("text");
        const auto category = element.find("category");
        const auto label = element.find("label");
        if (text == element.end() || category == element.end() || label == element.end()) return std::nullopt;
        if (!text->is_string() || !category->is_string() || !label->is_string()) return std::nullopt;
        return RawFact{text->get<std::string>(), category->get<std::string>(), label->get<std::string>()};
    }
    if (element.is_array() && element.size() == 3 && element[0].is_string() && element[1].is_string() &&
        element[2].is_string()) {
        return RawFact{element[0].get<std::string>(), element[1].get<std::string>(), element[2].get<std::string>()};
    }
    return std::nullopt;
}

tolvane::Hook<void(const nlohmann::json&)> on_reply{[](const nlohmann::json& line) {
    const auto malformed = [] { logging::warn(TARGET, "[memory] an extraction reply is malformed; dropped"); };
    if (!line.is_object()) return malformed();
    const auto event = line.find("event");
    const auto id = line.find("id");
    // The type checks must precede get_ref below, which throws when the value is not a string.
    if (event == line.end() || !event->is_string() || id == line.end() || !id->is_string()) return malformed();
    const auto& name = event->get_ref<const std::string&>();
    if (name != "memory_facts" && name != "memory_facts_error") return malformed();
    // The value is built before deliver takes a lock. Error events and replies without a facts
    // list are delivered too, as failures, so their waiter ends at once and not at its time limit.
    if (!REPLIES().deliver(id->get<std::string>(), reply_value(name, line))) {
        logging::info(TARGET, "[memory] an extraction reply arrived that nobody waits on (late or unknown)");
    }
}};

}  // namespace memory::extract
