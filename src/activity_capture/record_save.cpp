// Save recording: the seam the Save calls, and the git steps that read what a Save changed.
#include "activity_capture/record_save.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "activity_capture/before_entries.h"
#include "activity_capture/requests/section.h"
#include "activity_capture/serial.h"
#include "analytics/analytics.h"
#include "platform/calls.h"
#include "tasks/tasks.h"
#include "tolvane_git/locks.h"
#include "activity_capture/requests_step.h"
#include "checkpoint/folder_snapshot.h"
#include "ground/utf8.h"
#include "platform/dirfd.h"

#include "home_changes/home_changes.h"
#include "logging/logging.h"
#include "tolvane_git/runner.h"

namespace activity_capture {

namespace {

// An optional leading "+", then decimal digits only, no overflow past 64 bits.
std::optional<std::uint64_t> record_save_count(std::string_view text, std::string* why = nullptr) {
    // from_chars takes no plus sign, so one is removed here: "+5" gives 5, while "++5" and a lone
    // "+" are refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so "12a" is caught by comparing
    // `end` with the end of the text. The "-" that git prints for a binary file fails here too,
    // which is how `parse_numstat` comes to have no counts for it.
    if (text.empty() || ec == std::errc::invalid_argument || (ec == std::errc() && end != text.data() + text.size())) {
        if (why) *why = "invalid digit found in string";
        return std::nullopt;
    }
    if (ec == std::errc::result_out_of_range) {
        if (why) *why = "number too large to fit in target type";
        return std::nullopt;
    }
    return value;
}

// A revision handed to git: refused when git would read it as an option.
tolvane::Result<std::string> record_save_revision(const std::string& revision) {
    if (revision.empty() || revision.front() == '-')
        return tolvane::fail("not a revision: " + logging::outside_value(revision));
    return revision;
}

// The prefix is git's pathspec magic for taking a path word for word. Without it, a file named
// "a*.txt" would also match "ab.txt".
std::string record_save_literal(const std::string& path) { return ":(literal)" + path; }

}  // namespace

// When the requests were read, the entry's text is already settled and is rendered here. Otherwise
// the entry itself is carried along, and `write_and_commit` has its text made by `first_write` at
// the moment of writing.
Prepared prepare(const entry::SaveMeta& meta, const entry::Entry& entry) {
    if (!meta.requests_missing) return Prepared(requests::render(entry, meta, {}));
    return Prepared(entry);
}

// Gathers what the steps after the writing need to know of an entry. The diffs are included only
// when the requests were read.
WrittenEntry written_entry(const entry::SaveMeta& meta, const entry::Entry& entry) {
    WrittenEntry out;
    out.path = entry.relative_path(meta);
    out.id = entry.id;
    out.folder = entry.folder;
    for (const auto& file : entry.files) {
        call::PromptFile prompt;
        prompt.path = file.path;
        prompt.change = file.change.kind;
        if (!meta.requests_missing) prompt.diff = entry::call_diff(file);
        out.files.push_back(std::move(prompt));
    }
    out.saved_at = meta.saved_at;
    out.agents = meta.agents;
    return out;
}

std::string commit_message(const entry::SaveMeta& meta) { return "Activity: save of session " + meta.session; }

// Writes all entries and then makes one commit for them, so a Save gives at most one commit here.
// The first failing write returns at once, with nothing committed and the files written before it
// left on disk. `record_save` calls this with the repository lock held.
tolvane::Result<Recorded, RecordError> write_and_commit(const std::filesystem::path& folder,
                                                        const std::filesystem::path& gitdir,
                                                        const std::vector<std::pair<WrittenEntry, Prepared>>& entries,
                                                        const entry::SaveMeta& meta, const std::string& message) {
    auto write_error = [](std::string text) {
        return tolvane::Err(RecordError{RecordError::Step::write, std::move(text)});
    };
    Recorded recorded;
    recorded.meta = meta;
    std::vector<std::string> written_paths;
    for (const auto& [written, prepared] : entries) {
        const std::filesystem::path relative(written.path);
        // An entry lives in a folder of its own below the workspace, so a bare file name is
        // refused before anything is created for it.
        if (!relative.has_parent_path()) return write_error("entry path has no parent");
        if (auto made = make_entry_folder(folder, relative.parent_path()); !made) return write_error(made.error());
        std::string text;
        if (const auto* rendered = std::get_if<std::string>(&prepared)) {
            text = *rendered;
        } else {
            // The entry has no text yet: `first_write` gives it together with the activity files
            // that go with it. Those are written first, then the entry file. Their paths join the
            // list as well, since a file missing from it would stay out of the commit.
            auto [entry_text, activities] =
                requests_step::first_write(folder, meta, std::get<entry::Entry>(prepared), written);
            for (const auto& [path, activity_text] : activities) {
                if (auto wrote = requests_step::write_activity(folder, path, activity_text); !wrote)
                    return write_error(wrote.error());
                written_paths.push_back(path);
            }
            text = std::move(entry_text);
        }
        // The activity writer's guard: canonical parent inside the workspace, target no link.
        if (auto wrote = requests_step::write_activity(folder, relative, text); !wrote)
            return write_error("write " + (folder / relative).string() + ": " + wrote.error());
        written_paths.push_back(written.path);
        recorded.entries.push_back(written);
    }
    checkpoint::SnapshotScope scope;
    scope.kind = checkpoint::SnapshotScope::Kind::paths;
    // Limits the commit to the files written above, so other changes in the workspace stay out of
    // it.
    scope.paths = written_paths;
    // Nothing sets this flag, so the commit cannot be cancelled once it has begun.
    checkpoint::CancelFlag never{false};
    auto committed = checkpoint::snapshot_folder_to_main(folder, gitdir, checkpoint::UNLIMITED_SNAPSHOT_BUDGET, scope,
                                                         message, never, {});
    if (!committed) return tolvane::Err(RecordError{RecordError::Step::commit, committed.error()});
    // False is no failure: the files are written, but the workspace ignores them, and
    // `record_save_task` logs that case on its own.
    recorded.committed = committed.value();
    return recorded;
}

std::string workspace_name(const std::filesystem::path& folder) {
    std::filesystem::path last;
    for (const auto& part : folder)
        if (!part.empty()) last = part;  // "a/b/" ends in an empty part: skip it
    const std::string name = last.string();
    // "a/b/" gives "b". A path that ends in ".." or is only the root has no name to show and gives
    // an empty string.
    if (name == ".." || name == "/" || name.empty()) return {};
    return utf8::lossy(name);
}

// Works in two passes. The first refuses a folder that resolves outside the workspace before
// anything is created. The second walks down from the root through open folder handles, creating
// what is missing. Folders that already exist are accepted, so a repeated call succeeds.
tolvane::Status make_entry_folder(const std::filesystem::path& folder, const std::filesystem::path& relative_dir) {
    namespace fs = std::filesystem;
    const std::string outside = "the entry's folder resolves outside the workspace";
    if (relative_dir.is_absolute()) return tolvane::fail(outside);
    for (const auto& part : relative_dir)
        if (part == "..") return tolvane::fail(outside);
    std::error_code ec;
    // canonical fails for a path that does not exist, so the workspace folder itself is never
    // created here.
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return tolvane::fail("create " + folder.string() + ": " + platform::os_error_text(ec.value()));
    // The deepest ancestor that exists, links followed, must resolve inside the workspace.
    fs::path existing = folder / relative_dir;
    while (!fs::exists(existing, ec) && existing != folder) existing = existing.parent_path();
    // With the workspace at /w, the folder "a/b" and "a" a link to /tmp, the loop stops at /w/a.
    // This resolves to /tmp, which the comparison below refuses.
    const fs::path resolved = fs::weakly_canonical(existing, ec);
    if (ec) return tolvane::fail("create " + existing.string() + ": " + platform::os_error_text(ec.value()));
    // Compares whole path parts, not characters, so /work does not count as inside /w. All parts
    // of the root must match for `root_end` to reach its end. The form with four iterators also
    // stops in time when `resolved` is the shorter path.
    const auto [root_end, resolved_at] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    if (root_end != root.end()) return tolvane::fail(outside);
    (void)resolved_at;
    // Then one folder at a time, never through a link.
    auto at = platform::open_folder(root);
    if (!at) return tolvane::fail("create " + folder.string() + ": " + at.error().described());
    platform::Fd current = std::move(at).value();
    // Used only in messages; the folders are opened through `current`.
    fs::path shown = folder;
    for (const auto& part : relative_dir) {
        if (part.empty() || part == ".") continue;
        shown /= part;
        auto next = platform::open_folder_at(current, part.string());
        // Only a missing folder is created. Another process may create it between the two calls,
        // so EEXIST is accepted, and the folder is then opened the same way as one that was there
        // from the start. Other errors of the first open fall through to the check below.
        if (!next && next.error().code == ENOENT) {
            auto made = platform::make_folder_at(current, part.string(), 0777);
            if (!made && made.error().code != EEXIST)
                return tolvane::fail("create " + shown.string() + ": " + made.error().described());
            next = platform::open_folder_at(current, part.string());
        }
        if (!next) return tolvane::fail("create " + shown.string() + ": " + next.error().described());
        // The next part is opened relative to this handle, so renaming a parent folder meanwhile
        // does not lead the walk elsewhere.
        current = std::move(next).value();
    }
    return {};
}

std::string_view step_name(RecordError::Step step) {
    switch (step) {
        case RecordError::Step::diff: return "diff";
        case RecordError::Step::write: return "write";
        case RecordError::Step::commit: return "commit";
    }
    // Reached only with a value outside the enum.
    return "diff";
}

// Reads numstat output with NUL-ended fields. "3<tab>1<tab>a.txt" gives a.txt the counts 3 and 1,
// and a binary file, shown with "-" for both numbers, is listed without counts. A rename is listed
// under its new path, the same key `collect_changes` looks up.
Numstat parse_numstat(std::string_view output) {
    Numstat out;
    // Takes fields off the shared view `output`, so the two extra fields of a rename, read inside
    // the loop, are not seen again as records. A last field without its closing NUL is still
    // returned.
    auto next_field = [&output]() -> std::optional<std::string_view> {
        if (output.empty()) return std::nullopt;
        const auto nul = output.find('\0');
        std::string_view field = output.substr(0, nul);
        output.remove_prefix(nul == std::string_view::npos ? output.size() : nul + 1);
        return field;
    };
    while (auto record = next_field()) {
        const auto tab1 = record->find('\t');
        // A field without both tabs is no record and is passed over.
        if (tab1 == std::string_view::npos) continue;
        const auto tab2 = record->find('\t', tab1 + 1);
        if (tab2 == std::string_view::npos) continue;
        const auto added = record_save_count(record->substr(0, tab1));
        const auto removed = record_save_count(record->substr(tab1 + 1, tab2 - tab1 - 1));
        std::string path(record->substr(tab2 + 1));
        if (path.empty()) {
            // A rename: the old path, then the new path, follow as their own fields.
            const auto old_path = next_field();
            const auto new_path = next_field();
            // The output ended in the middle of a rename, so there is no new path to file the
            // counts under.
            if (!old_path || !new_path) break;
            path = std::string(*new_path);
        }
        std::optional<std::pair<std::uint64_t, std::uint64_t>> counts;
        // Both numbers or none: one unreadable count drops the pair, but the path is still listed.
        if (added && removed) counts = std::make_pair(*added, *removed);
        out.insert_or_assign(std::move(path), counts);
    }
    return out;
}

std::set<std::string> top_level_folders(std::string_view output) {
    std::set<std::string> out;
    while (!output.empty()) {
        const auto nul = output.find('\0');
        std::string_view name = output.substr(0, nul);
        if (!name.empty()) out.emplace(name);
        // The last name may lack its NUL, and then there is nothing more to step over.
        if (nul == std::string_view::npos) break;
        output.remove_prefix(nul + 1);
    }
    return out;
}

// Drops the header lines git puts before the first hunk, and the line feeds at the end. A diff
// without hunks, such as that of a file renamed with its content unchanged, gives an empty string.
std::string hunks_of(std::string_view diff) {
    std::string_view kept;
    if (diff.starts_with("@@")) {
        kept = diff;
    } else {
        const auto at = diff.find("\n@@");
        // The line feed in the search makes sure that "@@" begins a line; the + 1 then leaves that
        // line feed out.
        if (at != std::string_view::npos) kept = diff.substr(at + 1);
    }
    while (!kept.empty() && kept.back() == '\n') kept.remove_suffix(1);
    return std::string(kept);
}

tolvane::Result<std::uint64_t> blob_size(const std::filesystem::path& gitdir, const std::string& revision,
                                         const std::string& path) {
    // The revision begins the argument below, so one starting with "-" would reach git as an
    // option.
    auto rev = record_save_revision(revision);
    if (!rev) return tolvane::fail(rev.error());
    auto out = tolvane_git::git_in_gitdir(gitdir, {"cat-file", "-s", revision + ":" + path});
    if (!out) return tolvane::fail(out.error());
    // git ends the number with a line feed, which the strict digit check would refuse, so
    // whitespace is trimmed first.
    std::string_view text = out.value();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    std::string why;
    const auto size = record_save_count(text, &why);
    if (!size) return tolvane::fail("size of " + path + " at " + revision + ": " + why);
    return *size;
}

// Joins two runs of git diff by path: the first tells the kind of each change, the second its line
// counts. Both use -M on the same two revisions, so they agree on what is a rename and both name
// it by its new path.
tolvane::Result<std::vector<entry::ChangedFile>> collect_changes(const std::filesystem::path& gitdir,
                                                                 const std::string& base, const std::string& saved) {
    for (const auto* revision : {&base, &saved}) {
        auto checked = record_save_revision(*revision);
        if (!checked) return tolvane::fail(checked.error());
    }
    auto names = tolvane_git::git_in_gitdir(gitdir, {"diff", "--name-status", "-M", "-z", base, saved});
    if (!names) return tolvane::fail(names.error());
    auto numstat = tolvane_git::git_in_gitdir(gitdir, {"diff", "--numstat", "-M", "-z", base, saved});
    if (!numstat) return tolvane::fail(numstat.error());
    const Numstat counts = parse_numstat(numstat.value());
    std::vector<entry::ChangedFile> out;
    for (const auto& record : home_changes::parse_name_status(names.value())) {
        entry::ChangedFile file;
        file.path = record.path;
        if (record.change_type == "added") {
            file.change = entry::Change::added();
        } else if (record.change_type == "deleted") {
            file.change = entry::Change::deleted();
        } else if (record.change_type == "renamed" && record.previous_path) {
            file.change = entry::Change::renamed(*record.previous_path);
        } else {
            // Takes every other kind, including a rename that came without its old path.
            file.change = entry::Change::changed();
        }
        const auto it = counts.find(record.path);
        // The path may be missing, or be there without counts, as a binary file is. In both cases
        // the line numbers of `file` are left as they were.
        if (it != counts.end() && it->second) {
            file.lines_added = it->second->first;
            file.lines_removed = it->second->second;
        }
        out.push_back(std::move(file));
    }
    return out;
}

// Gives the hunks of a text file, or the sizes before and after for a binary one. The empty state
// of the variant is never returned from here.
tolvane::Result<std::variant<std::monostate, std::string, entry::BinarySizes>> file_content(
    const std::filesystem::path& gitdir, const std::string& base, const std::string& saved,
    const entry::ChangedFile& file) {
    using State = std::variant<std::monostate, std::string, entry::BinarySizes>;
    for (const auto* revision : {&base, &saved}) {
        auto checked = record_save_revision(*revision);
        if (!checked) return tolvane::fail(checked.error());
    }
    const std::string spec = record_save_literal(file.path);
    // With rename detection off and one literal path, the answer is a single record at most, so
    // its first characters are enough to tell a binary file.
    auto numstat = tolvane_git::git_in_gitdir(gitdir, {"diff", "--numstat", "--no-renames", base, saved, "--", spec});
    if (!numstat) return tolvane::fail(numstat.error());
    if (numstat.value().starts_with("-\t-\t")) {
        entry::BinarySizes sizes;
        const auto kind = file.change.kind;
        // An added file has no old size and a deleted one no new size. Asking git for the missing
        // side would fail the whole Save, so that size stays unset. A renamed file has its old
        // size under its old path.
        if (kind != entry::Change::Kind::added) {
            const std::string& old_path = kind == entry::Change::Kind::renamed ? file.change.old_path : file.path;
            auto old_size = blob_size(gitdir, base, old_path);
            if (!old_size) return tolvane::fail(old_size.error());
            sizes.old_size = old_size.value();
        }
        if (kind != entry::Change::Kind::deleted) {
            auto new_size = blob_size(gitdir, saved, file.path);
            if (!new_size) return tolvane::fail(new_size.error());
            sizes.new_size = new_size.value();
        }
        return State(sizes);
    }
    // An external diff tool or forced colours in the user's git settings would change the output,
    // and `hunks_of` would then not find "@@" at the start of a line.
    tolvane_git::Args args{"diff", "-M", "--no-ext-diff", "--no-color", base, saved, "--", spec};
    // git pairs a rename only when both paths are in the pathspec. With the new path alone, the
    // whole file would show as added.
    if (file.change.kind == entry::Change::Kind::renamed) args.push_back(record_save_literal(file.change.old_path));
    auto diff = tolvane_git::git_in_gitdir(gitdir, args);
    if (!diff) return tolvane::fail(diff.error());
    return State(hunks_of(diff.value()));
}

tolvane::Result<Recorded, RecordError> record_save(const std::filesystem::path& folder,
                                                   const std::filesystem::path& gitdir,
                                                   std::vector<entry::Entry> entries, const entry::SaveMeta& meta) {
    // Built before the lock is taken, so that other git work on this repository does not wait for
    // the rendering.
    std::vector<std::pair<WrittenEntry, Prepared>> prepared;
    for (const auto& one : entries) prepared.emplace_back(written_entry(meta, one), prepare(meta, one));
    const std::string message = commit_message(meta);
    using Outcome = tolvane::Result<Recorded, RecordError>;
    // The write runs on this pool thread under the repository lock; an exception escaping it is
    // the worker's abnormal end, its text the message of step "commit".
    using Clock = std::chrono::steady_clock;
    const auto asked = Clock::now();
    // Held until the function returns, which covers the files written and the commit. Waiting and
    // working are timed apart, so the log shows which of them was slow.
    tolvane_git::PathLockGuard guard(tolvane_git::index_lock_for(gitdir, folder));
    const auto granted = Clock::now();
    tolvane_git::log_locked_timing("index lock wait", folder, granted - asked);
    // Exceptions become an outcome inside this lambda, so the timing line after it is logged for a
    // failed write too.
    Outcome outcome = [&]() -> Outcome {
        try {
            return write_and_commit(folder, gitdir, prepared, meta, message);
        } catch (const std::exception& e) {
            return tolvane::Err(RecordError{RecordError::Step::commit, e.what()});
        } catch (...) {
            return tolvane::Err(RecordError{RecordError::Step::commit, "the write task ended abnormally"});
        }
    }();
    tolvane_git::log_locked_timing("index lock work", folder, Clock::now() - granted);
    return outcome;
}

// Collects everything one Save needs, then hands it to `record_save`. What fails before that is
// reported as step "diff". What was read of the conversation is returned in each case, because the
// caller needs it for the requests step after a success.
std::pair<before_entries::BeforeEntries, tolvane::Result<Recorded, RecordError>> read_then_record(
    const std::filesystem::path& gitdir, const std::string& folder, const std::string& base, const std::string& saved,
    const SaveContext& context, std::chrono::system_clock::time_point saved_at, serial::Slot& slot) {
    auto diff_error = [](std::string text) {
        return tolvane::Err(RecordError{RecordError::Step::diff, std::move(text)});
    };
    auto [before, agents] = before_entries::read_conversation(context, folder);
    // A Save without a conversation is grouped into activities while it is written, so it
    // follows every earlier Save of its queue before it reads anything.
    if (!before.conversation) slot.wait();
    entry::SaveMeta meta;
    meta.workspace = workspace_name(folder);
    meta.session_id = context.session_id;
    meta.session = context.session;
    meta.agents = std::move(agents);
    meta.author = entry::Author{context.author_id, context.author_name};
    meta.app_version = context.app_version;
    meta.commit = saved;
    meta.save_id = entry::new_entry_id();
    meta.saved_at = saved_at;
    // This field steers the rest: when it is set, `prepare` leaves the text for the writing and
    // `written_entry` leaves out the diffs. A conversation missing without a stated reason counts
    // as failed.
    if (!before.conversation) meta.requests_missing = before.missing.value_or(entry::MissingReason::failed);

    auto changes = collect_changes(gitdir, base, saved);
    if (!changes) return {before, diff_error(changes.error())};
    auto entries = entry::split_by_folder(changes.value());
    // Nothing to record is a success with an empty list, returned before the lock is asked for.
    if (entries.empty()) {
        Recorded nothing;
        nothing.meta = meta;
        return {before, nothing};
    }
    auto listing = record_save_revision(saved);
    if (!listing) return {before, diff_error(listing.error())};
    // Without -r, ls-tree stays at the top level, and -d keeps only folders, so this lists the top
    // folders as they are in the saved revision.
    auto folders = tolvane_git::git_in_gitdir(gitdir, {"ls-tree", "-d", "-z", "--name-only", saved});
    if (!folders) return {before, diff_error(folders.error())};
    entry::place_entries(entries, top_level_folders(folders.value()));
    for (auto& one : entries) {
        // Each file costs at least two runs of git, so an entry with more files than the limit is
        // recorded without diffs. One with exactly the limit still gets them.
        if (one.files.size() > entry::MAX_DIFFED_FILES) continue;
        for (auto& file : one.files) {
            auto content = file_content(gitdir, base, saved, file);
            if (!content) return {before, diff_error(content.error())};
            file.diff = std::move(content).value();
        }
    }
    return {before, record_save(folder, gitdir, std::move(entries), meta)};
}

namespace {

void record_save_task(std::shared_ptr<serial::Slot> held, const std::filesystem::path& gitdir,
                      const std::string& folder, const std::string& base, const std::string& saved,
                      const SaveContext& context, std::chrono::system_clock::time_point saved_at) {
    // The slot stays held until this task ends, however it ends, and passes the turn on then.
    const std::shared_ptr<serial::Slot> slot = std::move(held);
    auto [before, outcome] = read_then_record(gitdir, folder, base, saved, context, saved_at, *slot);
    const std::string session = logging::outside_value(context.session);
    if (!outcome) {
        const std::string step(step_name(outcome.error().step));
        logging::warn("tolvane_desktop_lib::activity_capture",
                      "[activity-capture] couldn't record the save of '" + session + "' at the " + step +
                          " step: " + logging::outside_value(outcome.error().message));
        // Only the name of the step goes to analytics; the message, which may hold paths, stays in
        // the log.
        analytics::submit(analytics::command::Capture{"activity_capture_entry_failed", {{"step", step}}});
        return;
    }
    const Recorded& recorded = outcome.value();
    const std::size_t count = recorded.entries.size();
    const std::string entries = std::to_string(count) + (count == 1 ? " entry" : " entries");
    // The order of the branches matters: a Save with no entries is told apart from one whose files
    // were written but stayed untracked, and only the former ends the task early.
    if (recorded.committed) {
        logging::info("tolvane_desktop_lib::activity_capture",
                      "[activity-capture] wrote " + entries + " for the save of '" + session + "' and committed them");
        try {
            platform::emit("activity-capture-entries-committed", platform::Json{{"root", folder}});
        } catch (...) {
            // A window that cannot be told changes nothing about the recording.
        }
    } else if (count == 0) {
        logging::info("tolvane_desktop_lib::activity_capture",
                      "[activity-capture] the save of '" + session + "' changed nothing to record");
        return;
    } else {
        logging::info("tolvane_desktop_lib::activity_capture",
                      "[activity-capture] wrote " + entries + " for the save of '" + session +
                          "' but the workspace keeps them untracked (ignored by its .gitignore)");
    }
    // The requests step runs in queue order, after the earlier Saves, for untracked entries as
    // well as committed ones. A Save without a conversation has already waited in
    // `read_then_record`, so this is its second wait on the same slot.
    slot->wait();
    requests_step::run(folder, recorded, before);
}

}  // namespace

tolvane::Hook<void(const std::filesystem::path&, const std::string&, const std::string&, const std::string&,
                   const SaveContext&)>
    spawn_record_save{[](const std::filesystem::path& gitdir, const std::string& folder, const std::string& base,
                         const std::string& published, const SaveContext& context) {
        // The place in the queue is taken here, in the caller's thread, so Saves keep the order of
        // the calls however the pool starts their tasks.
        auto slot = std::make_shared<serial::Slot>(serial::enqueue(folder, context.session_id));
        // Taken now, so the recorded time is that of the Save and not of a task that had to wait.
        const auto saved_at = std::chrono::system_clock::now();
        tasks::spawn(
            [slot = std::move(slot), gitdir, folder, base, published, context, saved_at]() mutable {
                // The slot is moved out of the closure so that the task alone holds it; a copy
                // left behind would keep the turn until the closure is destroyed. The other values
                // are captured by copy, since the caller's references may be gone by the time the
                // task runs.
                record_save_task(std::move(slot), gitdir, folder, base, published, context, saved_at);
            },
            "activity capture recording");
    }};

}  // namespace activity_capture
