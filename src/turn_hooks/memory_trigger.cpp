// The memory trigger: one timer per conversation that wakes at its due time, follows a due time
// that moved later, and hands the write to the memory component.
#include "turn_hooks/memory_trigger.h"

#include <atomic>
#include <cstdint>
#include <optional>

#include "lib/managed.h"
#include "memory/write.h"
#include "open_transcripts/open_transcripts.h"
#include "tasks/tasks.h"

namespace turn_hooks {

// The open writers and what every hook shares.
using open_transcripts::OpenWriter;
using open_transcripts::TranscriptState;
using open_transcripts::now_ms;
namespace {

std::atomic<std::int64_t> delay_ms{MEMORY_DELAY.count()};

void wake_at(const std::string& conversation_id, std::uint64_t due);

// A timer's wake: a due time moved later makes it sleep on; a cleared one (`retain` started the
// write itself) or a writer that is gone ends it.
void on_wake(const std::string& conversation_id) {
    auto* transcripts = tolvane::managed::try_get<TranscriptState>();
    if (!transcripts) return;
    std::optional<std::uint64_t> later;
    std::optional<std::string> workspace_key;
    {
        auto writers = transcripts->writers.lock();
        auto it = writers->find(conversation_id);
        if (it == writers->end() || !it->second.memory_due) return;
        OpenWriter& open = it->second;
        if (now_ms() < *open.memory_due) {
            later = open.memory_due;
        } else {
            open.memory_due.reset();
            workspace_key = open.workspace_key;
        }
    }
    if (later) {
        wake_at(conversation_id, *later);
        return;
    }
    memory::write::write_new_turns(*workspace_key, conversation_id, false);
}

// Sleeping is a timer of the runtime rather than a blocked pool thread: ten idle minutes per
// conversation would otherwise hold a thread each.
void wake_at(const std::string& conversation_id, std::uint64_t due) {
    const std::uint64_t now = now_ms();
    const std::uint64_t wait = due > now ? due - now : 0;
    tasks::after(std::chrono::milliseconds(static_cast<std::int64_t>(wait)),
                 [conversation_id] { on_wake(conversation_id); }, "memory timer");
}

}  // namespace

std::chrono::milliseconds memory_delay() { return std::chrono::milliseconds(delay_ms.load()); }

void set_memory_delay(std::chrono::milliseconds delay) {
    delay_ms.store(delay.count() < 0 ? MEMORY_DELAY.count() : delay.count());
}

void schedule_write(OpenWriter& open, const std::string& conversation_id) {
    const std::uint64_t due = now_ms() + static_cast<std::uint64_t>(memory_delay().count());
    const bool running = open.memory_due.has_value();
    open.memory_due = due;
    if (running) return;  // the running timer finds the later time when it wakes
    wake_at(conversation_id, due);
}

}  // namespace turn_hooks

// A closed chat's new turns go to memory at once, marked as its end.
tolvane::Hook<void(const std::string&, const std::string&)> open_transcripts::chat_closed{
    [](const std::string& workspace_key, const std::string& conversation_id) {
        memory::write::write_new_turns(workspace_key, conversation_id, true);
    }};
