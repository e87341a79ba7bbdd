// The requests step after a Save: its task body, its analytics report, and the guarded reads and
// writes of entries and activity files that keep a link in the user's folder from leading the
// step outside the workspace.
#include "activity_capture/requests_step.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <nlohmann/json.hpp>
#include <system_error>

#include "activity_capture/activity/read.h"
#include "activity_capture/before_entries.h"
#include "activity_capture/entry.h"
#include "activity_capture/requests/context.h"
#include "activity_capture/requests/description.h"
#include "activity_capture/requests/prompt.h"
#include "activity_capture/save_context.h"
#include "analytics/analytics.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "platform/dirfd.h"
#include "tolvane_model/tolvane_model.h"

namespace activity_capture::requests_step {
namespace {

// Entries are a few hundred kilobytes at most; a bigger file is not read whole.
constexpr std::uint64_t REQUESTS_STEP_MAX_ENTRY_BYTES = std::uint64_t(32) << 20;

constexpr std::string_view REQUESTS_STEP_LOG_TARGET = "tolvane_desktop_lib::activity_capture::requests_step";

void requests_step_info(const std::string& message) {
    logging::info(REQUESTS_STEP_LOG_TARGET, "[activity-capture] " + message);
}
void requests_step_warn(const std::string& message) {
    logging::warn(REQUESTS_STEP_LOG_TARGET, "[activity-capture] " + message);
}

// Whether `inner` is `outer` or lies below it, whole components compared.
bool requests_step_inside(const std::filesystem::path& outer, const std::filesystem::path& inner) {
    // Components are compared pairwise, so "/w/ab" is not inside "/w/a": the second components
    // differ as whole names, where a plain string prefix test would match. `inner` running out
    // first means it lies above `outer`, and its end is tested before it is dereferenced.
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

// The canonical workspace folder and the canonical parent of `relative` below it, which must lie
// inside; the texts name what is resolved ("entry", "activity").
struct RequestsStepPlace {
    // Built from the folder as the caller gave it, links unresolved. It supplies the file name and
    // is the path `guarded_entry` hands back, while `write_activity` builds its target from
    // `parent`.
    std::filesystem::path joined;
    std::filesystem::path parent;  // canonical
    platform::Fd parent_fd;        // opened beneath the workspace folder
};
tolvane::Result<RequestsStepPlace> requests_step_place(const std::filesystem::path& folder,
                                                       const std::filesystem::path& relative, std::string_view what,
                                                       std::string_view whose) {
    // An absolute `relative` replaces `folder` altogether, as the path operator defines it, so
    // nothing may be assumed about where `joined` lies until the inside check below has passed.
    const auto joined = folder / relative;
    std::error_code error;
    const auto workspace = std::filesystem::canonical(folder, error);
    if (error) return tolvane::fail("resolve the workspace folder: " + platform::os_error_text(error.value()));
    // An empty `relative` turns "/w" into "/w/", which has no file name and is refused here, as is
    // any path that ends in a separator. Everything after this relies on a last component naming
    // the file.
    if (!joined.has_parent_path() || !joined.has_filename() || joined.parent_path() == joined)
        return tolvane::fail(std::string(what) + " path has no parent");
    // Only the parent is resolved. The last component stays as written, so a link in the file's
    // own place is still visible as a link to the callers, which inspect it by name under
    // `parent_fd`.
    const auto parent = std::filesystem::canonical(joined.parent_path(), error);
    if (error)
        return tolvane::fail("resolve the " + std::string(whose) + " folder: " + platform::os_error_text(error.value()));
    const std::string outside = "the " + std::string(whose) + " folder resolves outside the workspace";
    if (!requests_step_inside(workspace, parent)) return tolvane::fail(outside);
    // The folders are entered again beneath the workspace, so one swapped for a link since the
    // check cannot lead the read or the write elsewhere.
    auto root = platform::open_folder(workspace);
    if (!root) return tolvane::fail("resolve the workspace folder: " + root.error().described());
    // Both paths are canonical and `parent` is inside, so the relative form has no ".." in it:
    // "/w" and "/w/notes/may" give "notes/may", and a parent equal to the workspace gives ".".
    auto below = platform::open_beneath(*root, parent.lexically_relative(workspace), O_RDONLY | O_DIRECTORY);
    if (!below) {
        // These two codes get the same text as the failed inside check, so a caller sees one
        // refusal whether the folder pointed elsewhere from the start or changed in between.
        if (below.error().code == EXDEV || below.error().code == ELOOP) return tolvane::fail(outside);
        return tolvane::fail("resolve the " + std::string(whose) + " folder: " + below.error().described());
    }
    return RequestsStepPlace{joined, parent, std::move(*below)};
}

std::string requests_step_label(entry::MissingReason reason) { return std::string(entry::missing_label(reason)); }

}  // namespace

std::string_view step_name(Step step) {
    switch (step) {
        case Step::boundary: return "boundary";
        case Step::slice: return "slice";
        case Step::call: return "call";
        case Step::timeout: return "timeout";
        case Step::write: return "write";
    }
    // Reached only with a value that matches no enumerator. The switch has no default, so
    // compilers that check for it can warn when a new step is added without a name.
    return "write";
}

void report(Step step) {
    // The step name is the whole payload, for example {"step": "timeout"}. Error texts go to the
    // log line in `run` and are not sent along.
    analytics::submit(analytics::command::Capture{"activity_capture_why_failed",
                                                  nlohmann::json{{"step", std::string(step_name(step))}}});
}

call::Target call_for(const WrittenEntry& written, const conversation::Conversation& conversation) {
    return call::Target{written.id, conversation.facts.provider, conversation.facts.model, std::nullopt};
}

namespace {

// Why an entry got no usable answer: the error text and the step it is reported under.
struct RequestsStepCallError {
    std::string error;
    Step step = Step::call;
};

// One entry: asks, assigns, and applies; the entry's files are written before this returns.
Outcome requests_step_entry(const std::filesystem::path& folder, const entry::SaveMeta& meta,
                            const WrittenEntry& written, const conversation::Conversation& conversation,
                            bool incomplete, bool with_diffs, const call::CallFn& call) {
    namespace prompt = requests::prompt;
    const std::filesystem::path relative_dir = std::filesystem::path(written.path).parent_path();
    // Activity files are kept beside the entry, so its parent folder is the one read. This
    // snapshot serves the prompt and the assignment only; `apply` reads the folder again, since
    // the model call in between can take long enough for files to change.
    const auto read = activity::read::read_dir(folder / relative_dir);
    const auto open = open_activities(read.open_for(meta.session_id, written.folder), read);

    std::vector<std::string> changed;
    // Every changed path is kept here, also those beyond the listing cap below, because the
    // assignment has to place the whole entry and not just what the prompt shows.
    for (const auto& file : written.files) changed.push_back(file.path);
    prompt::RequestsInput input;
    input.folder = written.folder;
    // The listing is cut at the cap and the rest is passed on as a number: with a cap of 40, an
    // entry of 55 files would list the first 40 and give 15 as unlisted. With fewer files than the
    // cap the number is 0.
    const std::size_t listed = std::min(written.files.size(), prompt::MAX_LISTED_FILES);
    input.files.assign(written.files.begin(), written.files.begin() + static_cast<std::ptrdiff_t>(listed));
    input.unlisted_files = written.files.size() - listed;
    input.open_activities = open;
    input.messages = conversation.messages;
    // The context is gathered over all of the entry's files, not only the listed ones.
    if (with_diffs) input.context = requests::context::gather(folder, written.files);
    input.with_diffs = with_diffs;
    std::vector<std::string> diff_paths;
    // Asked only once `input` is filled in, as the prompt is built from that same `input`. The
    // paths tell `with_model` which files had a diff in the call, and decide further down whether
    // the model's own description may start an activity.
    for (auto& [path, diff] : prompt::call_diffs(input)) diff_paths.push_back(std::move(path));

    const call::Target target = call_for(written, conversation);
    const auto answer = call(target, prompt::build_requests_prompt(input), prompt::answer_schema());

    std::optional<RequestsStepCallError> failed;
    // Two kinds of failure meet here: the call gave nothing, or it gave something without a
    // "requests" array. The object and key tests must come before `at`, which throws otherwise.
    // {"requests": []} passes as a usable answer and is handled below as "nothing led to this";
    // {"requests": null} does not pass.
    if (!answer) {
        const auto& error = answer.error();
        failed = RequestsStepCallError{error.display(),
                                       error.kind == call::Error::Kind::Timeout ? Step::timeout : Step::call};
    } else if (!answer->answer || !answer->answer->is_object() || !answer->answer->contains("requests") ||
               !answer->answer->at("requests").is_array()) {
        failed = RequestsStepCallError{"the answer has no requests list", Step::call};
    }

    // Kept as a lambda because `session_titles` reads the workspace's activity folders; that work
    // is done only on the two branches that fall back to grouping by path.
    const auto by_paths = [&] {
        return assign::without_model(open, changed, meta.session, session_titles(folder, meta.session_id));
    };
    assign::Assignment assignment;
    // The starting value is the outcome of a failed call, so the failed branch has only the
    // assignment to fill in. The entry is still settled in that case, and the failure is returned
    // after `apply`.
    requests::RequestsOutcome outcome = requests::Missing{entry::MissingReason::failed};
    if (failed) {
        assignment = by_paths();
    } else {
        const auto parsed = prompt::parse_answer(*answer->answer);
        assignment = assign::with_model(open, changed, diff_paths, parsed);
        // Activities the overlap rules folded work into or out of are described anew before
        // anything is written.
        repair_folded(target, open, assignment, input, call);
        // The label uses the model named in the answer, not the one in the conversation's facts
        // that `target` carries.
        const std::string label = agent_label(conversation.facts.provider, answer->model);
        if (!assignment.requests.empty()) {
            outcome = requests::Answered{label};
        } else {
            // An empty list proves that nothing led to the entry only if the whole conversation
            // was read. When part of it could not be read, the reason recorded is `failed` instead
            // of `no_reason`.
            const auto reason = incomplete ? entry::MissingReason::failed : entry::MissingReason::no_reason;
            // Taken out first because both branches below replace `assignment` as a whole. It is
            // put back afterwards, so the model's account of the changes survives even when the
            // grouping comes from the paths.
            auto changes = std::move(assignment.changes);
            // With nothing open in the folder and diffs shown, the model's description of the
            // changes starts the Save's activity, marked as the model's.
            const auto fresh = open.empty() && !diff_paths.empty() ? assign::from_changes(parsed) : std::nullopt;
            if (fresh) {
                assignment = assign::Assignment{{}, {*fresh}, {}};
                // The label travels with the outcome so that `apply` can pass it on as the model,
                // which marks the new activity's title as AI-written. The plain `Missing` of the
                // other branch carries none, and a new title is then marked as nobody's.
                outcome = requests::MissingWithLabel{reason, label};
            } else {
                assignment = by_paths();
                outcome = requests::Missing{reason};
            }
            assignment.changes = std::move(changes);
        }
    }

    const auto applied = apply_off_thread(folder, activity::Owner::from(meta), written, assignment, outcome);
    // The order of these tests sets which result wins. A write error hides an earlier call error;
    // an entry that stopped waiting is reported as such even if the call failed; then comes the
    // call error. What remains is `Written` for `Answered` and `NothingLed` for both kinds of
    // missing, including one whose reason is `failed` because the conversation was incomplete.
    if (!applied) return Failed{applied.error(), Step::write};
    if (!applied->rewrote_entry) return NoLongerWaiting{};
    if (failed) return Failed{failed->error, failed->step};
    if (const auto* answered = std::get_if<requests::Answered>(&outcome)) return Written{answered->model};
    return NothingLed{};
}

}  // namespace

EntryOutcomes write_requests_with(const std::filesystem::path& folder, const entry::SaveMeta& meta,
                                  const std::vector<WrittenEntry>& entries,
                                  const conversation::Conversation& conversation, bool incomplete, bool with_diffs,
                                  const call::CallFn& call) {
    EntryOutcomes outcomes;
    // One entry after the other: the next entry is asked only once this one's files are written.
    for (const auto& written : entries) {
        Outcome outcome = NothingLed{};
        // The guard sits inside the loop, so an exception costs one entry its result and the
        // following entries are still asked. Each entry adds exactly one outcome, which keeps the
        // result in the order of `entries`.
        try {
            outcome = requests_step_entry(folder, meta, written, conversation, incomplete, with_diffs, call);
        } catch (const std::exception&) {
            // The exception's text may quote the answer; only the fact is kept.
            outcome = Failed{"the requests step ended abnormally", Step::write};
        }
        outcomes.emplace_back(written.id, std::move(outcome));
    }
    return outcomes;
}

tolvane::Hook<EntryOutcomes(const std::filesystem::path&, const entry::SaveMeta&, const std::vector<WrittenEntry>&,
                            const conversation::Conversation&, bool, const tolvane_model::UtilityModel&, bool)>
    write_requests{[](const std::filesystem::path& folder, const entry::SaveMeta& meta,
                      const std::vector<WrittenEntry>& entries, const conversation::Conversation& conversation,
                      bool incomplete, const tolvane_model::UtilityModel& model, bool with_diffs) {
        // The default only turns `model` into a call function. `run` goes through the hook, so a
        // replacement takes over the whole loop, file writes included, and not just the model
        // call.
        return write_requests_with(folder, meta, entries, conversation, incomplete, with_diffs,
                                   call::request_answer_with(model));
    }};

void run(const std::filesystem::path& folder, const Recorded& recorded, const before_entries::BeforeEntries& before) {
    // With no entries there is nothing to settle, and this comes before the report, so a failed
    // transcript step is then neither logged nor sent.
    if (recorded.entries.empty()) return;
    const std::string session = logging::outside_value(recorded.meta.session);
    // Reported ahead of the conversation test because the two are independent: a step may have
    // failed while a conversation is still at hand, and the entries are then asked for as usual.
    if (before.failed_step) report(*before.failed_step);
    if (!before.conversation) {
        // The reason found while preparing the conversation comes first, then the one stored in
        // the Save's metadata, and `failed` stands in when neither is set.
        const auto reason = before.missing ? before.missing
                                           : recorded.meta.requests_missing;
        requests_step_info("the entries of the save of '" + session + "' were written with requests_missing: " +
                           requests_step_label(reason.value_or(entry::MissingReason::failed)));
        return;
    }
    const auto& conversation = *before.conversation;
    const auto model = tolvane_model::utility_model(conversation.facts.model, conversation.facts.provider);
    // A model on the device is asked without diffs, and `requests_step_entry` then skips gathering
    // the folder context as well.
    const bool with_diffs = model.source != tolvane_model::Source::on_device;
    const auto outcomes = write_requests(folder, recorded.meta, recorded.entries, conversation, before.incomplete,
                                         model, with_diffs);
    for (const auto& [id, outcome] : outcomes) {
        const std::string entry_id = logging::outside_value(id);
        if (const auto* written = std::get_if<Written>(&outcome)) {
            requests_step_info("wrote the requests of entry " + entry_id + " for the save of '" + session + "' (" +
                               logging::outside_value(written->label) + ")");
        } else if (std::holds_alternative<NothingLed>(outcome)) {
            requests_step_info("nothing in the conversation led to entry " + entry_id + " of '" + session +
                               "'; it keeps no requests");
        } else if (std::holds_alternative<NoLongerWaiting>(outcome)) {
            requests_step_info("entry " + entry_id + " of '" + session +
                               "' was no longer waiting for its requests; left as it is");
        } else {
            // The three other alternatives are handled above, so this `get` finds `Failed`. A new
            // alternative in `Outcome` needs its own branch before this one, or `get` throws
            // std::bad_variant_access out of `run`.
            const auto& failed = std::get<Failed>(outcome);
            requests_step_warn("couldn't write the requests of entry " + entry_id + " for the save of '" + session +
                               "' at the " + std::string(step_name(failed.step)) +
                               " step: " + logging::outside_value(failed.error));
            report(failed.step);
        }
    }
}

tolvane::Result<std::pair<std::filesystem::path, std::string>> guarded_entry(const std::filesystem::path& folder,
                                                                            const std::filesystem::path& relative) {
    auto place = requests_step_place(folder, relative, "entry", "entry's");
    if (!place) return tolvane::fail(place.error());
    const std::string name = place->joined.filename().string();
    auto kind = platform::entry_kind_at(place->parent_fd, name);
    if (!kind) return tolvane::fail("stat the entry: " + kind.error().described());
    // A missing entry is a successful lookup with its own kind, so the ENOENT text is added by
    // hand to make it read like any other failed stat.
    if (*kind == platform::EntryKind::missing)
        return tolvane::fail("stat the entry: " + platform::os_error_text(ENOENT));
    if (*kind != platform::EntryKind::other) return tolvane::fail("the entry is not a regular file");
    // The limit works out to 32 × 1,048,576 = 33,554,432 bytes. The read makes its own check of
    // what it opens, and EINVAL and ELOOP from it get the same text as the kind test above, so
    // something put in the entry's place between the two steps is named alike.
    auto text = platform::read_regular_at(place->parent_fd, name, REQUESTS_STEP_MAX_ENTRY_BYTES);
    if (!text) {
        if (text.error().code == EINVAL || text.error().code == ELOOP)
            return tolvane::fail("the entry is not a regular file");
        return tolvane::fail("read the entry: " + text.error().described());
    }
    return std::pair{place->joined, std::move(*text)};
}

tolvane::Status write_activity(const std::filesystem::path& folder, const std::filesystem::path& relative,
                               const std::string& text) {
    auto place = requests_step_place(folder, relative, "activity", "activity's");
    if (!place) return tolvane::fail(place.error());
    const std::string name = place->joined.filename().string();
    const auto target = place->parent / name;
    auto kind = platform::entry_kind_at(place->parent_fd, name);
    if (kind && *kind != platform::EntryKind::missing) {
        // A regular file is replaced; a link, a folder or a pipe never is.
        auto size = platform::regular_size_at(place->parent_fd, name);
        // Only these two codes mean that the thing there is not a regular file. Another error,
        // such as the file vanishing since the lookup, does not stop here; the write that follows
        // succeeds or reports its own error.
        if (!size && (size.error().code == EINVAL || size.error().code == ELOOP))
            return tolvane::fail("the activity is not a regular file");
    }
    auto written = tolvane::write_atomic(target, text);
    if (!written) return tolvane::fail("write the activity: " + written.error());
    return {};
}

std::vector<std::string> pending_requests(const activity::Activity& activity, const activity::read::Folder& folder) {
    if (activity.description_by == activity::DescriptionBy::person()) return {};
    std::vector<const activity::read::SavedEntry*> entries;
    for (const auto& saved : folder.entries)
        if (saved.belongs_to(activity.id)) entries.push_back(&saved);
    // The id breaks ties between entries saved at the same time, so the cut at
    // `description_through` below falls in the same place on each run.
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
        return std::tie(a->saved_at, a->id) < std::tie(b->saved_at, b->id);
    });
    // Everything up to and including the entry the description last covered is dropped: of e1, e2,
    // e3 with the mark on e2, only e3 stays. If the marked entry is no longer among this
    // activity's entries, nothing is dropped and all their requests count as pending.
    if (activity.description_through) {
        const auto through = std::find_if(entries.begin(), entries.end(),
                                          [&](const auto* e) { return e->id == *activity.description_through; });
        if (through != entries.end()) entries.erase(entries.begin(), std::next(through));
    }
    std::vector<std::string> texts;
    for (const auto* saved : entries) {
        for (std::size_t i = 0; i < saved->requests.size(); ++i) {
            // An entry can belong to several activities, so belonging is tested again for each
            // request. `request_activities` runs parallel to `requests` but may be shorter; a
            // request without a counterpart, or with no activity, is left out.
            if (i < saved->request_activities.size() && saved->request_activities[i] == activity.id)
                texts.push_back(saved->requests[i].text);
        }
    }
    return texts;
}

std::vector<assign::OpenActivity> open_activities(const std::vector<const activity::Activity*>& activities,
                                                  const activity::read::Folder& folder) {
    std::vector<assign::OpenActivity> open;
    for (const auto* found : activities) {
        // The rebuild works on a copy, leaving the folder's record as it was stored. What follows
        // mixes the two on purpose: contents and times come from the rebuilt copy, while pending
        // requests and who wrote each part are read from the stored record.
        activity::Activity rebuilt = *found;
        rebuilt.rebuild(folder.entries);
        assign::OpenActivity one;
        one.id = rebuilt.id;
        one.title = rebuilt.title;
        one.description = rebuilt.description;
        one.files = rebuilt.files;
        one.started_at = rebuilt.started_at;
        one.last_saved_at = rebuilt.last_saved_at;
        one.requests_since_description = pending_requests(*found, folder);
        one.title_frozen = found->title_by == activity::DescriptionBy::person();
        one.description_frozen = found->description_by == activity::DescriptionBy::person();
        // A person's choice of key files holds only while some of them remain after the rebuild.
        // Once the list is empty it counts as free again, the same rule `activities_to_write`
        // applies.
        one.key_files_frozen = found->key_files_by == activity::DescriptionBy::person() && !rebuilt.key_files.empty();
        open.push_back(std::move(one));
    }
    return open;
}

std::vector<assign::OpenActivity> open_activities_as_of(const activity::read::Folder& folder,
                                                        const activity::read::SavedEntry& entry) {
    activity::read::Folder then;
    for (const auto& saved : folder.entries) {
        // Time and id are compared together and the entry itself is included. For an entry saved
        // at 10 with id "b", (10, "a") and (10, "b") are kept, while (10, "c") and anything saved
        // at 11 are left out.
        if (saved.session_id == entry.session_id &&
            std::tie(saved.saved_at, saved.id) <= std::tie(entry.saved_at, entry.id))
            then.entries.push_back(saved);
    }
    for (const auto* found : folder.open_for(entry.session_id, entry.folder)) {
        const bool held = std::any_of(then.entries.begin(), then.entries.end(),
                                      [&](const auto& saved) { return saved.belongs_to(found->id); });
        // An activity that this entry started has `started_at` equal to the entry's `saved_at`, as
        // `activities_to_write` sets it, so it fails the time test and is let in because a kept
        // entry belongs to it. Later activities fail both tests.
        if (found->started_at < entry.saved_at || held) then.activities.push_back(*found);
    }
    // `open_for` is asked a second time, now against the past entries only. It returns pointers to
    // activities, so `then` must stay alive and unchanged until `open_activities` has made its
    // copies.
    return open_activities(then.open_for(entry.session_id, entry.folder), then);
}

std::vector<std::string> session_titles(const std::filesystem::path& folder, const std::string& session_id) {
    std::vector<std::string> titles;
    // The loop binds to a member of the returned temporary, which keeps the temporary alive for
    // the whole loop. Equal titles are not merged.
    for (const auto& dir : activity::read::activity_dirs(folder).dirs) {
        for (const auto& found : activity::read::activities_in(folder / dir))
            if (found.session_id == session_id) titles.push_back(found.title);
    }
    return titles;
}

std::vector<activity::read::SavedEntry> member(const activity::read::Folder& folder, const activity::Owner& owner,
                                               const WrittenEntry& written, const assign::Assignment& assignment,
                                               const std::vector<std::string>& activity_ids) {
    activity::read::SavedEntry saved;
    saved.id = written.id;
    saved.workspace = owner.workspace;
    saved.folder = written.folder;
    saved.session = owner.session;
    saved.session_id = owner.session_id;
    saved.author = owner.author;
    saved.app = owner.app;
    saved.agents = written.agents;
    // All the joined activities are recorded, also those that no request points to, as happens
    // when the entry was grouped by its paths.
    saved.activities = activity_ids;
    for (const auto& file : written.files) saved.files.push_back(file.path);
    saved.saved_at = written.saved_at;
    for (const auto& request : assignment.requests) {
        std::optional<std::string> title;
        std::optional<std::string> id;
        // `activity_ids` and `assignment.joined` must be in the same order, as one index is used
        // for both. A request with no activity or an index out of range keeps its text but gets
        // neither id nor title.
        if (request.activity && *request.activity < activity_ids.size()) {
            id = activity_ids[*request.activity];
            if (*request.activity < assignment.joined.size()) title = assignment.joined[*request.activity].title;
        }
        // The three lists grow together, one element per request, because readers such as
        // `pending_requests` match them by position.
        saved.requests.push_back({title, request.text});
        saved.request_files.push_back(request.files);
        saved.request_activities.push_back(id);
    }
    std::vector<activity::read::SavedEntry> entries;
    // An earlier saved form of this same entry is left out, so that a rebuild counts the entry
    // once, with its new contents.
    for (const auto& other : folder.entries)
        if (other.id != written.id) entries.push_back(other);
    entries.push_back(std::move(saved));
    return entries;
}

ToWrite activities_to_write(const activity::read::Folder& folder, const activity::Owner& owner,
                            const WrittenEntry& written, const assign::Assignment& assignment,
                            const std::optional<std::string>& model) {
    ToWrite out;
    // Maps an index in `assignment.joined` to the index among the activities kept. If the second
    // of three is gone, the map is 0, none, 1: a request pointing to index 2 is moved to 1, and
    // one pointing to index 1 loses its activity.
    std::vector<std::optional<std::size_t>> position(assignment.joined.size());
    std::vector<const assign::Joined*> kept;
    for (std::size_t i = 0; i < assignment.joined.size(); ++i) {
        const auto& joined = assignment.joined[i];
        activity::Activity record;
        if (joined.activity_id) {
            const auto found = std::find_if(folder.activities.begin(), folder.activities.end(),
                                            [&](const auto& a) { return a.id == *joined.activity_id; });
            if (found == folder.activities.end()) continue;  // gone since: its requests lose it
            record = *found;
            // A title is replaced only when a model is named, no person wrote the current one, and
            // it really differs. Without a model, grouping by paths leaves the title and its
            // recorded source alone.
            if (model && record.title_by != activity::DescriptionBy::person() && joined.title != record.title) {
                record.title = joined.title;
                record.title_by = activity::DescriptionBy::ai();
                record.generated_title = joined.title;
            }
            if (record.description_by != activity::DescriptionBy::person() && joined.description) {
                record.description = *joined.description;
                // Marks this entry as the last one the description covers, so `pending_requests`
                // starts counting after it.
                record.description_through = written.id;
                record.description_by = activity::DescriptionBy::ai();
                record.description_model = model;
            }
        } else {
            record.id = entry::new_entry_id();
            record.workspace = owner.workspace;
            record.session = owner.session;
            record.session_id = owner.session_id;
            record.author = owner.author;
            record.folder = written.folder;
            record.app = owner.app;
            record.title = joined.title;
            record.generated_title = joined.title;
            record.title_by = model ? activity::DescriptionBy::ai() : activity::DescriptionBy::none();
            record.description = joined.description.value_or("");
            // An empty description counts as none: its source stays unset and no entry is marked
            // as covered, so the requests of this entry remain pending for a later description.
            const bool described = joined.description && !joined.description->empty();
            record.description_by = described ? activity::DescriptionBy::ai() : activity::DescriptionBy::none();
            if (described) record.description_through = written.id;
            record.description_model = model;
            record.key_files_by = activity::DescriptionBy::none();
            record.started_at = written.saved_at;
            record.last_saved_at = written.saved_at;
        }
        // Read before the push, when the size is the index the record is about to get.
        // `activities`, `activity_ids` and `kept` grow together from here, and the last loop
        // depends on that.
        position[i] = out.activities.size();
        out.activity_ids.push_back(record.id);
        out.activities.push_back(std::move(record));
        kept.push_back(&joined);
    }
    for (const auto* joined : kept) out.assignment.joined.push_back(*joined);
    for (const auto& request : assignment.requests) {
        assign::Request renumbered = request;
        renumbered.activity = request.activity && *request.activity < position.size() ? position[*request.activity]
                                                                                      : std::nullopt;
        out.assignment.requests.push_back(std::move(renumbered));
    }
    out.assignment.changes = assignment.changes;
    // Must follow the renumbering, because `member` looks up ids by the new indexes. The rebuild
    // below thus sees the entry with its final activities and requests although nothing is on disk
    // yet.
    const auto entries = member(folder, owner, written, out.assignment, out.activity_ids);
    for (std::size_t i = 0; i < out.activities.size(); ++i) {
        auto& record = out.activities[i];
        record.rebuild(entries);
        if (record.key_files_by == activity::DescriptionBy::person() && !record.key_files.empty()) continue;
        // Comes after the rebuild because it needs the record's file list as that leaves it. When
        // none of the proposed key files are held, the record keeps the ones it has.
        auto held = activity::Activity::held_key_files(kept[i]->key_files, record.files);
        if (!held.empty()) {
            record.key_files = std::move(held);
            record.key_files_by = activity::DescriptionBy::ai();
        }
    }
    return out;
}

tolvane::Result<Applied> apply(const std::filesystem::path& folder, const activity::Owner& owner,
                               const WrittenEntry& written, const assign::Assignment& assignment,
                               const requests::RequestsOutcome& outcome) {
    // Tested before any activity is written, so an entry that no longer waits causes no file
    // changes. That case is a success with nothing written, not an error.
    auto first = guarded_entry(folder, written.path);
    if (!first) return tolvane::fail(first.error());
    if (!requests::waiting_entry(first->second)) return Applied{};
    const std::filesystem::path relative_dir = std::filesystem::path(written.path).parent_path();
    const auto read = activity::read::read_dir(folder / relative_dir);
    std::optional<std::string> model;
    if (const auto* answered = std::get_if<requests::Answered>(&outcome)) model = answered->model;
    // At most one of the two tests matches. A plain `Missing` leaves `model` empty, which keeps
    // existing titles and marks new ones as not written by a model.
    if (const auto* labelled = std::get_if<requests::MissingWithLabel>(&outcome)) model = labelled->label;
    auto to_write = activities_to_write(read, owner, written, assignment, model);
    Applied applied;
    // Activities go first and the entry last, so the entry does not name an activity whose file
    // has yet to be written. An error midway leaves the entry waiting, with the files already
    // written still in place.
    for (const auto& record : to_write.activities) {
        const std::string path = (relative_dir / record.file_name()).generic_string();
        auto done = write_activity(folder, path, record.render());
        if (!done) return tolvane::fail(done.error());
        applied.written.push_back(path);
    }
    // Read afresh because the entry may have been changed while the activities were written. The
    // rewrite starts from this text, as using the first one would undo such a change.
    auto again = guarded_entry(folder, written.path);
    if (!again) return tolvane::fail(again.error());
    if (!requests::waiting_entry(again->second)) return applied;
    auto text = requests::rewrite(
        again->second, requests::Rewrite::of(to_write.assignment, to_write.activity_ids, outcome));
    // If the text cannot be rewritten, the result is the same as for an entry that stopped
    // waiting: the activities are listed and `rewrote_entry` stays false.
    if (!text) return applied;
    auto replaced = tolvane::write_atomic(again->first, *text);
    if (!replaced) return tolvane::fail("write the entry: " + replaced.error());
    applied.written.push_back(written.path);
    applied.rewrote_entry = true;
    return applied;
}

tolvane::Result<Applied> apply_off_thread(const std::filesystem::path& folder, const activity::Owner& owner,
                                          const WrittenEntry& written, const assign::Assignment& assignment,
                                          const requests::RequestsOutcome& outcome) {
    try {
        // Runs on the calling thread; no other is started. Turning an exception into an error here
        // lets `requests_step_entry` return it as a failure of the write step.
        return apply(folder, owner, written, assignment, outcome);
    } catch (const std::exception& ended) {
        return tolvane::fail(std::string("the file work ended abnormally: ") + ended.what());
    }
}

std::pair<std::string, std::vector<std::pair<std::string, std::string>>> first_write(
    const std::filesystem::path& folder, const entry::SaveMeta& meta, const entry::Entry& entry,
    const WrittenEntry& written) {
    const std::filesystem::path relative_dir = std::filesystem::path(written.path).parent_path();
    const auto read = activity::read::read_dir(folder / relative_dir);
    const auto open = open_activities(read.open_for(meta.session_id, entry.folder), read);
    std::vector<std::string> changed;
    for (const auto& file : written.files) changed.push_back(file.path);
    // The same grouping that `requests_step_entry` falls back to, so an entry settled at once
    // joins activities by the same rules as one whose call failed.
    const auto assignment =
        assign::without_model(open, changed, meta.session, session_titles(folder, meta.session_id));
    // With no model named, a new activity's title is not marked as AI-written, and an existing
    // title is kept.
    auto to_write = activities_to_write(read, activity::Owner::from(meta), written, assignment, std::nullopt);
    std::vector<std::pair<std::string, std::string>> files;
    // Nothing is written here. The caller receives the texts and has to store the activity files
    // along with the entry, whose text refers to them by id.
    for (const auto& record : to_write.activities)
        files.emplace_back((relative_dir / record.file_name()).generic_string(), record.render());
    return {requests::render(entry, meta, to_write.activity_ids), std::move(files)};
}

}  // namespace activity_capture::requests_step
