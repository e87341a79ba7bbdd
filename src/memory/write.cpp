// The memory writer: one write at a time reads a conversation's new turns for the signed-in
// owner, extracts facts, posts the kept ones and moves the cursor past what it handled.
#include "memory/write.h"

#include <exception>
#include <utility>
#include <variant>

#include "accounts/accounts.h"
#include "bindings/bindings.h"
#include "logging/logging.h"
#include "memory/cache.h"
#include "memory/owner.h"
#include "memory/report.h"
#include "private_folders/private_folders.h"
#include "tasks/tasks.h"

namespace memory::write {

namespace {

// Runs one memory write from session check to report. The hook puts write on a pool thread, where
// it takes the lock, fixes the owner and calls write_bound. That reads the window at the stored
// cursor and hands write_window the real extract and send steps. write_window picks its path by
// the window's case and by what the extraction gives back, and advance is its sole way to move the
// cursor. Facts are sent before the cursor moves, so a failed send leaves the same turns to be
// read again. The result returns to write, which logs it, notes sent facts and reports.
constexpr std::string_view LOG_TARGET = "tolvane_desktop_lib::memory::write";

std::string head(const std::string& conversation_id) { return "[memory] " + logging::outside_value(conversation_id); }

// The optional record says how far the write got before it failed. It stays empty where nothing
// had been gathered yet, as with a failed read.
WriteError error_at(std::string message, Step step, std::optional<Written> after = std::nullopt) {
    return WriteError{std::move(message), std::move(after), step};
}

// The account's `workspaces` folder, created when missing.
tolvane::Result<std::filesystem::path> workspaces_root() {
    auto data = accounts::data_dir();
    if (!data) return tolvane::fail(data.error());
    auto root = private_folders::root_in(*data);
    if (!root) return tolvane::fail(root.error());
    return std::move(*root);
}

// The cursor moves only while the file still holds this owner at the seq the window was read at:
// a bind of another sender in between wins.
tolvane::Status advance(const std::filesystem::path& cursor_file, const Owner& owner, std::uint64_t from,
                        std::uint64_t to) {
    // The comparison runs inside the update callback, on the cursor as it stands at that moment
    // and not on the copy read before extraction. `from` is the seq expected there and `to` the
    // one to store.
    return cursor::update(cursor_file, [&](const std::optional<cursor::Cursor>& current) {
        return cursor::advance_change(current, owner, from, to);
    });
}

// The real extraction: the side jobs through the sidecar, then the disclosure test and redaction.
tolvane::Result<extract::Extracted, extract::ExtractError> extract_facts(const std::string& conversation_id,
                                                                       std::span<const prompt::TurnText> turns) {
    auto extraction = extract::extract(conversation_id, turns);
    if (!extraction) return tolvane::Err<extract::ExtractError>{std::move(extraction).error()};
    // An on-device outcome carries no proposal, so it is passed on as a bare marker and facts_of
    // is never called for it.
    if (std::holds_alternative<extract::OnDevice>(*extraction)) return extract::Extracted{extract::OnDevice{}};
    // This reference points into the local extraction, which lives until the return, so the prompt
    // version can be moved out of it.
    auto& proposed = std::get<extract::Proposed>(*extraction);
    return extract::Extracted{extract::facts_of(std::move(proposed.prompt_version), proposed.facts)};
}

}  // namespace

tasks::FairMutex WRITE_LOCK;

tolvane::Hook<void(const std::string&, const std::string&, bool)> write_new_turns{
    [](const std::string& workspace_key, const std::string& conversation_id, bool closing) {
        // The strings are captured by copy because the hook returns at once, and the caller's
        // references may be gone when the pool thread starts.
        tasks::spawn([workspace_key, conversation_id, closing] { write(workspace_key, conversation_id, closing); },
                     "memory write");
    }};

tolvane::Hook<void(const std::string&, const std::string&, std::uint64_t)> bind_to_sender{&cursor::bind_to_sender};

WriteResult write_window(const turns::Window& window, std::uint64_t from, const std::filesystem::path& cursor_file,
                         const Owner& owner, const std::string& conversation_id, const ExtractStep& extract_step,
                         const SendStep& send_step) {
    // With nothing new there is no seq to move to, so the cursor stays untouched and an empty
    // record counts as success.
    if (std::holds_alternative<turns::NothingNew>(window)) return Written{};

    if (const auto* none = std::get_if<turns::NoUserText>(&window)) {
        logging::info(LOG_TARGET,
                      head(conversation_id) + ": no text from the user up to turn " + std::to_string(none->last));
        // These turns hold nothing to extract from, yet the cursor must pass them or each later
        // write would meet them again. With the cursor at 4 and the last such turn at 7, it moves
        // from 4 to 7.
        auto moved = advance(cursor_file, owner, from, none->last);
        if (!moved) return tolvane::Err<WriteError>{error_at(moved.error(), Step::Cursor)};
        Written written;
        written.turn_seq = none->last;
        written.outcome = Outcome::NoUserText;
        return written;
    }

    const auto& turns = std::get<turns::Turns>(window);
    const std::string span = std::to_string(turns.first) + ".." + std::to_string(turns.last);
    const auto grouped = prompt::runs(turns.turns);
    // This check must come before back(), which is undefined on an empty list. The error returns
    // before any cursor move, so the turns stay unhandled.
    if (grouped.empty()) return tolvane::Err<WriteError>{error_at("no agent turn names a provider", Step::Extract)};
    // When the window spans several providers, the last run's provider stands for the whole
    // window, both in the record and in the submission's harness.
    const std::string provider = grouped.back().provider;

    // Holds what is known before the extraction. The later exits, failures included, start from
    // this record and add their own counts.
    Written partial;
    partial.turn_seq = turns.last;
    partial.provider = provider;
    partial.turns_sent = turns.turns.size();

    auto extracted = extract_step(turns.turns);
    if (!extracted) {
        return tolvane::Err<WriteError>{
            error_at("the extraction failed: " + extracted.error().text, Step::Extract, partial)};
    }

    // On the device or without kept facts the turns are handled: the cursor moves past them.
    auto handled = [&](Written record) -> WriteResult {
        auto moved = advance(cursor_file, owner, from, turns.last);
        // The record travels inside the error, so the outcome of the extraction is not lost when
        // only the cursor move failed.
        if (!moved) return tolvane::Err<WriteError>{error_at(moved.error(), Step::Cursor, std::move(record))};
        return record;
    };
    if (std::holds_alternative<extract::OnDevice>(*extracted)) {
        logging::info(LOG_TARGET, head(conversation_id) + ": turns " + span + " ran on device; no facts");
        Written record = partial;
        // The record was preset with the full number of turns; an on-device run counts none of
        // them as sent.
        record.turns_sent = 0;
        record.outcome = Outcome::OnDevice;
        return handled(std::move(record));
    }
    const auto& outcome = std::get<extract::FactsOutcome>(*extracted);
    if (outcome.facts.empty()) {
        logging::info(LOG_TARGET, head(conversation_id) + ": no facts in turns " + span);
        Written record = partial;
        // This counts the proposed facts, not the kept ones. If three were proposed and none kept,
        // the record says 3 extracted with the outcome NoFacts, and the cursor still moves on.
        record.facts_extracted = outcome.proposed;
        record.outcome = Outcome::NoFacts;
        return handled(std::move(record));
    }

    // The seq range names the first and last turn of the window, so the submission covers the same
    // turns that the cursor passes afterwards.
    client::Submission submission{owner,
                                  conversation_id,
                                  outcome.prompt_version,
                                  outcome.facts,
                                  std::string(bindings::harness_for(provider)),
                                  client::SeqRange{turns.first, turns.last}};
    auto sent = send_step(submission);
    // Returning here skips the advance below, so the next write reads and extracts these turns
    // again.
    if (!sent) {
        Written record = partial;
        record.facts_extracted = outcome.proposed;
        return tolvane::Err<WriteError>{error_at(sent.error(), Step::Send, std::move(record))};
    }
    // The move comes after the post, since moving first would lose the facts if the post then
    // failed. Unlike in `handled`, a failed move is only a warning here: the facts are already
    // posted, and the result stays Sent.
    auto moved = advance(cursor_file, owner, from, turns.last);
    if (!moved) {
        // The facts are in the service; the next write sends them again with the same turns.
        logging::warn(LOG_TARGET, head(conversation_id) + ": the cursor did not move after the send (" +
                                      logging::outside_value(moved.error()) + ")");
    }
    Written written = partial;
    // The texts are copied into the record because write passes them to the transcript notice.
    // With five proposed and three kept, the record ends with 5 extracted, 3 posted and three
    // texts.
    for (const auto& fact : outcome.facts) written.facts.push_back(fact.text);
    written.facts_extracted = outcome.proposed;
    written.facts_posted = outcome.facts.size();
    written.outcome = Outcome::Sent;
    return written;
}

std::optional<WriteResult> write_bound(const std::string& workspace_key, const std::string& conversation_id,
                                       const Owner& owner) {
    // Wraps the text as a present result holding an error, so the caller can tell a failed read
    // from the empty optional that means there is nothing to write for this owner.
    auto read_failed = [](std::string text) -> std::optional<WriteResult> {
        return WriteResult{tolvane::Err<WriteError>{error_at(std::move(text), Step::Read)}};
    };
    auto root = workspaces_root();
    if (!root) return read_failed(root.error());
    auto cursor_file = cursor::path(*root, workspace_key, conversation_id);
    if (!cursor_file) return read_failed(cursor_file.error());

    // The write already runs on a pool thread, which may block: the read runs here, and a throw
    // inside it counts as the failed read it is.
    std::optional<tolvane::Result<std::optional<ReadWindow>>> read;
    try {
        // The result is built in place inside the try but is needed after it, hence the optional
        // declared outside.
        read.emplace(read_window(*cursor_file, owner, conversation_id, workspace_key));
    } catch (const std::exception& e) {
        return read_failed(e.what());
    }
    // Two layers are left to open, in this order: the read's own error first, then the inner
    // optional, which is empty when there is no window for this owner.
    if (!*read) return read_failed(read->error());
    if (!read->value()) return std::nullopt;
    const ReadWindow& found = *read->value();

    // Both steps are called before write_window returns, so capturing the conversation id by
    // reference holds, and so does `found`, which points into `read`.
    return write_window(
        found.window, found.from, *cursor_file, owner, conversation_id,
        [&](std::span<const prompt::TurnText> turns) { return extract_facts(conversation_id, turns); },
        [](const client::Submission& submission) { return client::send_facts(submission); });
}

void write(const std::string& workspace_key, const std::string& conversation_id, bool closing) {
    std::lock_guard<tasks::FairMutex> one_at_a_time(WRITE_LOCK);

    const std::optional<Session> session = current_session();
    // This must precede the use of session below: memory_on takes the optional itself and has to
    // turn away an empty one before it is dereferenced.
    if (!memory_on(session)) return;
    // The owner is fixed here for the whole write; a sign-in that changes meanwhile does not alter
    // whose cursor and facts are handled.
    const Owner owner = session->owner;

    auto result = write_bound(workspace_key, conversation_id, owner);
    if (!result) return;  // not bound to this owner: the read said so

    if (*result) {
        // The first star opens the optional, the second the result inside it.
        const Written& written = **result;
        // Only a Sent outcome has put new facts in the service, so the other successes need
        // neither a refresh nor a notice.
        if (written.outcome == Outcome::Sent) {
            logging::info(LOG_TARGET,
                          head(conversation_id) + ": sent " + std::to_string(written.facts_posted) + " facts");
            cache::sync_after_write();
            // The lambda is called on the spot to turn an exception into a failed status. A notice
            // that cannot be written then costs a warning, and the report below still runs.
            tolvane::Status noted = [&]() -> tolvane::Status {
                try {
                    auto root = workspaces_root();
                    if (!root) return tolvane::fail(root.error());
                    return record_notice(*root, workspace_key, conversation_id, written.facts);
                } catch (const std::exception& e) {
                    return tolvane::fail(e.what());
                }
            }();
            if (!noted) {
                logging::warn(LOG_TARGET, head(conversation_id) + ": no notice of the sent facts (" +
                                              logging::outside_value(noted.error()) + ")");
            }
        }
    } else {
        logging::warn(LOG_TARGET, head(conversation_id) + ": no memories written (" +
                                      logging::outside_value(result->error().display()) + ")");
    }

    // A report belongs to the account the write was for: after a switch of account, none.
    const std::optional<Session> now = current_session();
    // The session is read anew because the write may have waited long on the extraction and the
    // service. Successes and failures are both reported; an unbound conversation has already
    // returned above.
    if (now && now->owner == owner) report::written(conversation_id, closing, *result);
}

}  // namespace memory::write
