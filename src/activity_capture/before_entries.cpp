// Reading what the session's conversations said since its previous Save.
#include "activity_capture/before_entries.h"

#include <algorithm>
#include <exception>

#include "logging/logging.h"
#include "open_transcripts/reader.h"
#include "private_folders/project_hash.h"

namespace activity_capture::before_entries {
namespace {

constexpr std::string_view BEFORE_ENTRIES_LOG_TARGET = "tolvane_desktop_lib::activity_capture";

void before_entries_info(const std::string& message) {
    logging::info(BEFORE_ENTRIES_LOG_TARGET, "[activity-capture] " + message);
}
void before_entries_warn(const std::string& message) {
    logging::warn(BEFORE_ENTRIES_LOG_TARGET, "[activity-capture] " + message);
}

}  // namespace

std::pair<std::vector<conversation::Contribution>, bool> read_contributions(
    const std::string& workspace_key, const std::vector<SavedConversation>& conversations, std::uint64_t since_ms) {
    std::vector<conversation::Contribution> contributions;
    bool incomplete = false;
    for (const auto& saved : conversations) {
        // The result has three layers: the outer one fails when the read itself fails, the
        // optional inside is empty when there is no transcript, and the innermost is what
        // `collect` returned. The branches below peel them in that order, so `***read` is reached
        // only when all three hold.
        auto read = open_transcripts::reader::with_conversation(
            workspace_key, saved.id,
            [&](transcript::ReadSlices& slices) { return conversation::collect(slices, since_ms); });
        if (!read) {
            before_entries_warn("couldn't read conversation " + logging::outside_value(saved.id) +
                                " for the requests: " + logging::outside_value(read.error()));
            // The loop goes on after a failure, so contributions from the other conversations are
            // still returned beside the flag.
            incomplete = true;
        } else if (!*read) {
            before_entries_info("conversation " + logging::outside_value(saved.id) +
                                " has no transcript; nothing to read for the requests");
        } else if (!**read) {
            before_entries_warn("couldn't read conversation " + logging::outside_value(saved.id) +
                                " for the requests: " + logging::outside_value((**read).error()));
            incomplete = true;
        } else {
            conversation::Contribution contribution = std::move(***read);
            // `collect` is given only the slices and the time, so the label is set here; `spoke`
            // relies on it.
            contribution.agent = saved.agent;
            contributions.push_back(std::move(contribution));
        }
    }
    return {std::move(contributions), incomplete};
}

std::vector<std::string> spoke(const std::vector<conversation::Contribution>& contributions) {
    // The pointers refer to labels inside `contributions`, which must stay unchanged until the
    // copies into `labels` are made.
    std::vector<std::pair<std::uint64_t, const std::string*>> first_said;
    for (const auto& contribution : contributions) {
        // `back()` supplies the oldest statement's time, so `said` has to run from newest to
        // oldest. The emptiness check must come first, as `back()` on an empty list is undefined.
        if (!contribution.said.empty()) first_said.emplace_back(contribution.said.back().at, &contribution.agent);
    }
    // Compares times only, so speakers with equal times keep the order of their conversations.
    std::stable_sort(first_said.begin(), first_said.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> labels;
    for (const auto& [at, label] : first_said) {
        // Searching after the sort keeps each label at its earliest place: A at 30, B at 10 and A
        // at 20 sort to B, A, A and give B, A.
        if (std::find(labels.begin(), labels.end(), *label) == labels.end()) labels.push_back(*label);
    }
    return labels;
}

std::pair<BeforeEntries, std::vector<std::string>> read_conversation(const SaveContext& context,
                                                                     const std::string& folder) {
    const std::string session = logging::outside_value(context.session);
    BeforeEntries result;
    std::vector<std::string> agents = context.agents;
    if (context.since.kind == Boundary::Kind::unreadable) {
        before_entries_warn("where the last Save of '" + session + "' sits could not be read; no requests are asked for");
        result.missing = entry::MissingReason::failed;
        result.failed_step = requests_step::Step::boundary;
        return {std::move(result), std::move(agents)};
    }
    // The unreadable kind has already returned, so 0 never stands in for a boundary that could not
    // be read.
    const std::uint64_t since_ms = context.since.kind == Boundary::Kind::from_time ? context.since.ms : 0;
    std::pair<std::vector<conversation::Contribution>, bool> read;
    try {
        read = read_contributions(private_folders::project_hash_str(folder), context.conversations, since_ms);
    } catch (const std::exception& ended) {
        before_entries_warn("the transcript read for the requests of '" + session +
                            "' did not finish: " + logging::outside_value(ended.what()));
        result.missing = entry::MissingReason::failed;
        result.failed_step = requests_step::Step::slice;
        return {std::move(result), std::move(agents)};
    }
    auto& [contributions, incomplete] = read;
    result.incomplete = incomplete;
    if (incomplete) {
        result.failed_step = requests_step::Step::slice;
    } else {
        // Labels are taken only after a complete read; otherwise a speaker could be missing, so
        // `spoke` stays unset and the context's agents are kept.
        auto labels = spoke(contributions);
        // The copy must come before the move on the next line. With no speakers the context's
        // agents stay, while `result.spoke` holds an empty list.
        if (!labels.empty()) agents = labels;
        result.spoke = std::move(labels);
    }
    // Merging also runs after a partial read, so a result can carry a conversation together with
    // `incomplete` and the slice step.
    auto merged = conversation::merge(contributions);
    if (std::holds_alternative<conversation::NothingSaid>(merged)) {
        before_entries_info("nothing was said in '" + session + "' since its last Save; no requests are asked for");
        // After a partial read, silence proves nothing, since the unread conversation may have
        // held statements; the reason is then `failed`.
        result.missing = incomplete ? entry::MissingReason::failed : entry::MissingReason::nothing_said;
    } else if (std::holds_alternative<conversation::NoProvider>(merged)) {
        before_entries_warn("no agent turn in '" + session + "' names a provider; no requests are asked for");
        result.missing = incomplete ? entry::MissingReason::failed : entry::MissingReason::no_provider;
    } else {
        result.conversation = std::move(std::get<conversation::Conversation>(merged));
    }
    return {std::move(result), std::move(agents)};
}

}  // namespace activity_capture::before_entries
