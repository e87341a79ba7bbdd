// Memory write results: what a memory write did, or where it failed and what it had done by
// then. The writer makes them; the memory reports turn either into the "memory_written" event.
//
// Thread-safety: plain values; copy or move them freely between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace memory::write {

// How a write that raised no error ended, in the order the reports know them.
enum class Outcome { NothingNew, NoUserText, OnDevice, NoFacts, Sent };

// The report name: "nothing_new", "no_user_text", "on_device", "no_facts" or "sent".
std::string_view outcome_name(Outcome outcome);

// The record of a write.
struct Written {
    // The transcript seq up to which the write handled the conversation; absent when nothing was new.
    std::optional<std::uint64_t> turn_seq;
    // The posted facts' texts, in the order of the kept facts; empty unless the outcome is `Sent`.
    std::vector<std::string> facts;
    // The provider named by the last run of the turns handed over; absent when none were.
    std::optional<std::string> provider;
    // Turns handed to the extraction (0 when none were, also when every run stayed on the device).
    std::uint64_t turns_sent = 0;
    // Facts the model proposed, before filtering and redaction.
    std::uint64_t facts_extracted = 0;
    // Facts posted to the memory service.
    std::uint64_t facts_posted = 0;
    Outcome outcome = Outcome::NothingNew;

    bool operator==(const Written&) const = default;
};

// Where a write failed.
enum class Step { Read, Cursor, Extract, Send };

// The report name: "read", "cursor", "extract" or "send".
std::string_view step_name(Step step);

// A failed write: what failed, what it had established by then, and at which step.
struct WriteError {
    std::string message;
    // What the write had established before failing (turn, provider, counts); absent when nothing.
    std::optional<Written> after;
    Step step = Step::Read;

    // This error carrying `written` as its `after` record; a record it held before is dropped.
    WriteError with_after(Written written) &&;

    // What the error shows: its message alone, never its step or its record.
    const std::string& display() const { return message; }

    bool operator==(const WriteError&) const = default;
};

}  // namespace memory::write
