// Checkpoint after a turn: the chain of checkpoint tasks per conversation, the `ckpt` record and
// the "checkpoint" session-event.
#include "turn_hooks/checkpoint.h"

#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "accounts/accounts.h"
#include "checkpoint/checkpoint.h"
#include "checkpoint/setup.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "open_transcripts/completion.h"
#include "open_transcripts/open_transcripts.h"
#include "tasks/tasks.h"

namespace turn_hooks {

// The open writers and what every hook shares.
using open_transcripts::Checkpoint;
using open_transcripts::CompletionSender;
using open_transcripts::CompletionWatch;
using open_transcripts::OpenWriter;
using open_transcripts::TranscriptState;
using open_transcripts::emit;
using open_transcripts::retirements;
namespace {

constexpr const char* CHECKPOINT_TARGET = "tolvane_desktop_lib::transcript::hooks::checkpoint";

// What one checkpoint task works with, copied out of the open writer under the lock.
struct CheckpointJob {
    std::string folder;
    std::string window_label;
    std::string writer_conversation_id;  // the open writer's, for the event's id
    std::string conversation_id;         // the caller's, for the record
    std::uint64_t seq = 0;
    std::optional<Checkpoint> previous;
    // The account data folder current when the turn closed, and the folder's private repository in
    // it. A task still queued once another account is current commits nothing (the switch has
    // waited for it already); one that passed that test just before the switch still commits into
    // this repository, never into one worked out from the account current by then.
    std::optional<std::filesystem::path> data_root;
    tolvane::Result<std::filesystem::path> gitdir;
    std::uint64_t retirements = 0;  // `retirements()` when the turn closed
};

std::optional<std::filesystem::path> current_data_root() {
    try {
        auto data = accounts::data_dir();
        if (data) return *data;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Whether the account of the job's turn was left since (whether or not it is current again).
bool account_changed(const CheckpointJob& job) {
    return retirements() != job.retirements || current_data_root() != job.data_root;
}

std::string turn_text(std::uint64_t seq) {
    return std::string("[transcript] checkpoint of turn ").append(std::to_string(seq));
}

nlohmann::json event_payload(const CheckpointJob& job) {
    std::string id = job.window_label;
    id.append("__").append(job.writer_conversation_id).append("__ckpt");
    return nlohmann::json{{"event", "checkpoint"}, {"id", std::move(id)}, {"seq", job.seq}, {"path", job.folder}};
}

void add_checkpoint(nlohmann::json& payload, const ::checkpoint::Checkpoint& made) {
    payload["checkpointId"] = made.id;
    payload["files"] = made.files;
    payload["changes"] = made.changes ? ::checkpoint::to_json(*made.changes) : nlohmann::json(nullptr);
}

// Runs with no transcript lock held, apart from the append inside `with_conversation`.
void run_checkpoint(CheckpointJob& job) {
    if (job.previous) {
        job.previous->wait();  // whatever its outcome: the turns' order is what matters
        job.previous.reset();
    }
    if (::checkpoint::is_checkpointing_skipped(job.folder)) return;
    if (account_changed(job)) {
        logging::warn(CHECKPOINT_TARGET, turn_text(job.seq).append(" dropped: the account changed"));
        return;
    }
    if (!job.gitdir) {
        logging::warn(CHECKPOINT_TARGET, turn_text(job.seq).append(" failed: ").append(job.gitdir.error()));
        return;
    }
    auto made = ::checkpoint::checkpoint_changes(job.folder, *job.gitdir, {}, "Changes");
    if (!made) {
        logging::warn(CHECKPOINT_TARGET, turn_text(job.seq).append(" failed: ").append(made.error()));
        return;
    }
    if (account_changed(job)) {
        // The switch went on while this commit ran: the commit stays in its own account's
        // repository, but the conversation's log is closed by now, and its window label may name
        // one of the new account's windows.
        logging::warn(CHECKPOINT_TARGET, turn_text(job.seq).append(" written after the account changed: not reported"));
        return;
    }
    nlohmann::json payload = event_payload(job);
    if (made->over_budget) {
        payload["overBudget"] = true;
        emit(job.window_label, payload);
        return;
    }
    if (!made->checkpoint) return;  // nothing changed
    auto recorded = with_conversation(job.conversation_id, job.seq, made->checkpoint->id);
    if (!recorded) logging::error(CHECKPOINT_TARGET, turn_text(job.seq).append(" not recorded: ").append(recorded.error()));
    add_checkpoint(payload, *made->checkpoint);
    emit(job.window_label, payload);
}

}  // namespace

void checkpoint_turn(OpenWriter& open, const std::string& conversation_id, const std::string& folder,
                     const transcript::ClosedTurn& turn) {
    if (turn.replay || !turn.used_tools) return;
    CheckpointJob job{folder,
                      open.window_label,
                      open.conversation_id,
                      conversation_id,
                      turn.seq,
                      std::move(open.checkpoint),
                      current_data_root(),
                      ::checkpoint::project_gitdir(folder),
                      retirements()};
    open.checkpoint.reset();
    auto watch = std::make_shared<CompletionWatch>();
    auto sender = std::make_shared<CompletionSender>(watch);
    auto shared_job = std::make_shared<CheckpointJob>(std::move(job));
    tasks::spawn(
        [shared_job, sender] {
            try {
                run_checkpoint(*shared_job);
            } catch (const std::exception& e) {
                logging::error(CHECKPOINT_TARGET, turn_text(shared_job->seq).append(" failed: ").append(e.what()));
            } catch (...) {
                logging::error(CHECKPOINT_TARGET, turn_text(shared_job->seq).append(" failed: unknown exception"));
            }
            // Only now, after the record and the event: a waiting send then sees the checkpoint.
            sender->finish();
        },
        "checkpoint");
    open.checkpoint = Checkpoint{std::move(watch)};
}

void await_checkpoint(const std::string& conversation_id) {
    auto* transcripts = tolvane::managed::try_get<TranscriptState>();
    if (!transcripts) return;
    std::optional<Checkpoint> pending;
    {
        auto writers = transcripts->writers.lock();
        auto it = writers->find(conversation_id);
        if (it != writers->end()) pending = it->second.checkpoint;
    }
    if (pending) pending->wait();  // outside the lock: the task itself needs it for its record
}

tolvane::Status with_conversation(const std::string& conversation_id, std::uint64_t seq,
                                  const std::string& checkpoint_id) {
    auto* transcripts = tolvane::managed::try_get<TranscriptState>();
    if (!transcripts) return tolvane::fail("The conversation is closed");
    auto writers = transcripts->writers.lock();
    auto it = writers->find(conversation_id);
    if (it == writers->end()) return tolvane::fail("The conversation is closed");
    auto recorded = it->second.writer.record_checkpoint(seq, checkpoint_id);
    if (!recorded) return tolvane::fail(recorded.error().text());
    return {};
}

}  // namespace turn_hooks
