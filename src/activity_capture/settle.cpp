// Settling entries left waiting by an earlier run, when their workspace folder opens.
#include "activity_capture/settle.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

#include "accounts/accounts.h"
#include "activity_capture/activity/read.h"
#include "activity_capture/requests/section.h"
#include "activity_capture/requests_step.h"
#include "activity_capture/save_context.h"
#include "activity_capture/serial.h"
#include "auth/tokens.h"
#include "config/config.h"
#include "ground/utf8.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "platform/dirfd.h"
#include "tasks/tasks.h"
#include "workspaces/record.h"

namespace activity_capture::settle {
namespace {

constexpr std::string_view SETTLE_LOG_TARGET = "tolvane_desktop_lib::activity_capture";
// `pass` does nothing unless this flag is among the feature flags of the current token.
constexpr std::string_view SETTLE_FLAG = "desktop-activity-capture";
// Size of the first read of each candidate. A larger front matter is no error; its entry just gets
// read whole.
constexpr std::size_t SETTLE_QUICK_BYTES = 4096;

void settle_info(const std::string& message) { logging::info(SETTLE_LOG_TARGET, "[activity-capture] " + message); }
void settle_warn(const std::string& message) { logging::warn(SETTLE_LOG_TARGET, "[activity-capture] " + message); }

// The size check comes first because the subtraction would wrap round for a text shorter than the
// tail.
bool settle_ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Final entries (the common case) are told apart by their first bytes alone.
bool settle_clearly_final(std::string_view first_bytes) {
    // The cut at the byte limit can fall inside a multi-byte character, so the head is made valid
    // text before it is searched.
    const std::string head = utf8::lossy(first_bytes.substr(0, SETTLE_QUICK_BYTES));
    // Without the closing "---" line the front matter may go on past the head, and a field not
    // found there proves nothing, so the whole file has to be read.
    if (head.find("\n---\n") == std::string::npos) return false;
    // Only "requests_by: none" without a "requests_missing: " line leaves the entry open. An entry
    // with both has its reason recorded and is final, as is one with another `requests_by` value.
    return head.find("\nrequests_by: none\n") == std::string::npos || head.find("\nrequests_missing: ") != std::string::npos;
}

// A candidate's whole text, read only when its first 4,096 bytes do not show a final entry, so the
// diffs of final entries are never read. Nothing for a file that is missing, no regular file (a
// link, a pipe), final, or not UTF-8; an error for a file that could not be read.
listing::IoResult<std::optional<std::string>> settle_candidate_text(const platform::Fd& dir_fd,
                                                                    const std::filesystem::path& dir,
                                                                    const std::string& name) {
    auto head = platform::read_regular_head_at(dir_fd, name, SETTLE_QUICK_BYTES);
    if (!head) {
        if (listing::is_absent(head.error()) || head.error().code == ELOOP || head.error().code == EINVAL)
            return std::optional<std::string>();
        return tolvane::Err(head.error());
    }
    if (settle_clearly_final(head.value())) return std::optional<std::string>();
    return listing::entry_text(dir / name);
}

}  // namespace

// The insert tests and takes the key in one step under the lock, so of two passes with the same
// key only the first gets true. A disabled call stores nothing, which leaves the key free for a
// later pass once the flag is on.
bool Passes::claim(bool enabled, const std::string& key) {
    if (!enabled) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_.insert(key).second;
}

// Makes the key claimable again, so that the next open of the folder can start another pass.
// Releasing a key that is not held changes nothing.
void Passes::release(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_.erase(key);
}

// One registry for the whole process, built at the first call; claims last until they are released
// or the process ends.
Passes& passes() {
    static Passes registry;
    return registry;
}

// True only on proof: the path or a part of it does not exist, or something other than a directory
// stands there. Any other error, such as a denied permission, gives false, so a session is not
// dropped because its worktree could not be examined.
bool worktree_confirmed_missing(const std::filesystem::path& worktree) {
    std::error_code error;
    const auto status = std::filesystem::status(worktree, error);
    if (!error) return status.type() != std::filesystem::file_type::directory;
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// Collects the sessions whose entries may be settled, first from the saved record and then from
// the open windows. The second value is false when the record could not be read; the live sessions
// are still returned then, so part of the work can go on.
std::pair<std::vector<OwnedSession>, bool> owned_sessions(const std::string& folder) {
    std::vector<OwnedSession> owned;
    bool complete = true;
    auto record = workspaces::load_or_unread(folder);
    if (!record) {
        settle_warn("the workspace's saved state could not be read: " + logging::outside_value(record.error()));
        complete = false;
    } else if (*record) {
        for (const auto& saved : (*record)->state.sessions) {
            if (!worktree_confirmed_missing(saved.worktree_path)) owned.push_back({saved.id, saved.name});
        }
    }
    if (auto* app = tolvane::managed::try_get<tolvane::AppState>()) {
        app->windows.with([&](auto& windows) {
            for (const auto& [label, window] : windows) {
                if (!window.workspace_folder || window.workspace_folder->string() != folder) continue;
                for (const auto& live : window.sessions) {
                    auto found = std::find_if(owned.begin(), owned.end(), [&](const auto& o) { return o.id == live.id; });
                    if (found != owned.end()) {
                        // A live session's name replaces the saved one, since the record may be
                        // older than a rename. Live sessions that the record lacks are added
                        // without the worktree check.
                        found->name = live.name;
                    } else {
                        owned.push_back({live.id, live.name});
                    }
                }
            }
        });
    }
    return {std::move(owned), complete};
}

// Finds entries that still wait for their requests, were saved before `start` and belong to an
// owned session. A folder or file that cannot be read clears `complete` and the scan moves on to
// the next, so one bad item does not hide the others.
Scan waiting_before(const std::filesystem::path& folder, std::chrono::system_clock::time_point start,
                    const std::vector<OwnedSession>& owned) {
    Scan scan;
    const auto dirs = activity::read::activity_dirs(folder);
    scan.complete = dirs.complete;
    if (owned.empty()) return scan;
    // An entry folder that a link leads out of the workspace holds no entry of this workspace:
    // settling one would read and rewrite files elsewhere on the computer.
    const auto root = listing::canonical_of(folder);
    if (!root) {
        scan.complete = false;
        return scan;
    }
    for (const auto& dir : dirs.dirs) {
        const auto inside = listing::is_inside(root.value(), folder / dir);
        // A failed check counts as unread, while a folder known to lie outside is passed over
        // without clearing `complete`.
        if (!inside) scan.complete = false;
        if (!inside || !inside.value()) continue;
        std::error_code error;
        std::filesystem::directory_iterator items(folder / dir, error);
        if (error) {
            // A folder that has gone since it was listed holds nothing to settle, so it does not
            // make the scan incomplete.
            if (error != std::errc::no_such_file_or_directory) scan.complete = false;
            continue;
        }
        std::vector<std::string> candidates;
        for (auto it = items; it != std::filesystem::directory_iterator(); it.increment(error)) {
            if (error) {
                scan.complete = false;
                break;
            }
            std::error_code kind_error;
            // `symlink_status` does not follow links, so a link to a regular file is not taken as
            // a candidate.
            const auto kind = it->symlink_status(kind_error);
            if (kind_error) {
                scan.complete = false;
                continue;
            }
            const std::string name = it->path().filename().string();
            const std::string shown = utf8::lossy(name);
            // The tests run on the lossy copy, but the original name is stored, because only its
            // exact bytes open the file.
            if (kind.type() == std::filesystem::file_type::regular && settle_ends_with(shown, ".md") &&
                shown.rfind("activity-", 0) != 0)
                candidates.push_back(name);
        }
        // Directory iteration has no defined order; sorting makes the order of settling within a
        // folder repeatable.
        std::sort(candidates.begin(), candidates.end());
        if (candidates.empty()) continue;
        auto dir_fd = platform::open_folder(folder / dir);
        if (!dir_fd) {
            if (!listing::is_absent(dir_fd.error())) scan.complete = false;
            continue;
        }
        for (const auto& name : candidates) {
            auto text = settle_candidate_text(dir_fd.value(), folder / dir, name);
            if (!text) {
                scan.complete = false;
                continue;
            }
            if (!*text) continue;  // missing, final, or not UTF-8
            if (!requests::waiting_entry(**text)) continue;
            auto parsed = activity::read::parse_entry(**text, name);
            // An entry saved at or after `start` belongs to this run, whose own recording may
            // still be finding its requests, so it is left alone.
            if (!parsed || parsed->saved_at >= start) continue;
            const auto session = std::find_if(owned.begin(), owned.end(),
                                              [&](const auto& o) { return o.id == parsed->session_id; });
            if (session == owned.end()) continue;
            scan.waiting.push_back({dir + "/" + name, std::move(*parsed), session->id, session->name});
        }
    }
    return scan;
}

// Completes one waiting entry without a model call: it picks the activities, rebuilds the Save's
// values from the parsed entry and lets `requests_step::apply` write them with the reason
// `failed`. The result is false when the entry was not rewritten, and an error when the folder
// could not be read or the step failed. `pass` calls it while holding the session's turn.
tolvane::Result<bool> settle(const std::filesystem::path& folder, const Waiting& waiting,
                             const std::string& app_version) {
    const std::filesystem::path relative_dir = std::filesystem::path(waiting.path).parent_path();
    const auto dir = folder / relative_dir;
    // The entry is settled only when its whole activity folder reads, so an activity is never
    // rebuilt from part of its entries.
    auto names = listing::md_files(dir);
    if (!names) return tolvane::fail("list " + dir.string() + ": " + names.error().described());
    for (const auto& name : *names) {
        auto text = listing::entry_text(dir / name);
        if (!text) return tolvane::fail("read " + name + ": " + text.error().described());
        // An empty optional here means that the file gave no text, which is reported as an illegal
        // byte sequence; the entry then stays waiting.
        if (!*text) return tolvane::fail("read " + name + ": " + platform::os_error_text(EILSEQ));
    }
    const auto read = activity::read::read_dir(dir);
    const auto& saved = waiting.entry;

    assign::Assignment assignment;
    for (const auto& found : read.activities) {
        if (assignment.joined.size() == assign::MAX_GROUPS) break;
        // An activity that already has a row with this entry's id, in the same folder and session,
        // is joined again. This keeps a Save that was already listed from being assigned to a
        // different activity.
        const bool holds = found.folder == saved.folder && found.session_id == saved.session_id &&
                           std::any_of(found.saves.begin(), found.saves.end(),
                                       [&](const auto& row) { return row.id == saved.id; });
        if (holds) assignment.joined.push_back({found.title, {}, found.id, std::nullopt, false});
    }
    if (assignment.joined.empty()) {
        // No activity lists the entry yet, so it is assigned from its files and session titles,
        // against the activities that were open as of this entry and not those open now.
        assignment = assign::without_model(requests_step::open_activities_as_of(read, saved), saved.files,
                                           waiting.session_name,
                                           requests_step::session_titles(folder, waiting.session_id));
    }

    activity::Owner owner;
    owner.workspace = utf8::lossy(folder.filename().string());
    // The session's name as the scan found it, which can differ from the one written in the entry
    // when the session was renamed since.
    owner.session = waiting.session_name;
    owner.session_id = saved.session_id;
    owner.author = saved.author;
    owner.app = app_version;

    WrittenEntry written;
    written.id = saved.id;
    written.path = waiting.path;
    written.folder = saved.folder;
    written.agents = saved.agents;
    written.saved_at = saved.saved_at;
    // The parsed entry keeps only the paths, so each file is passed on as `changed` with no second
    // value.
    for (const auto& path : saved.files) written.files.push_back({path, std::nullopt, entry::Change::Kind::changed});

    auto applied = requests_step::apply(folder, owner, written, assignment,
                                        requests::Missing{entry::MissingReason::failed});
    if (!applied) return tolvane::fail(applied.error());
    return applied->rewrote_entry;
}

// Runs one settling pass: claim the key, scan, then settle session by session. The key stays
// claimed after a pass that read everything and met no failed entry, so opening the folder again
// in this process does not repeat the scan.
void pass(const std::string& folder, std::chrono::system_clock::time_point start) {
    const std::string version(config::VERSION);
    std::vector<std::string> flags;
    try {
        flags = auth::current_token_facts().feature_flags;
    } catch (const std::exception&) {
        // Without readable token facts the flag counts as off; nothing is claimed, and a later
        // open can try again.
        flags.clear();
    }
    // The current account is part of the key, so after a change of account the same folder gets a
    // pass of its own.
    const std::string key = accounts::current().value_or("") + "\n" + folder;
    const bool enabled = std::find(flags.begin(), flags.end(), SETTLE_FLAG) != flags.end();
    if (!passes().claim(enabled, key)) return;

    Scan scan;
    try {
        auto [owned, owned_complete] = owned_sessions(folder);
        scan = waiting_before(folder, start, owned);
        scan.complete = scan.complete && owned_complete;
    } catch (const std::exception&) {
        scan = Scan{{}, false};
    }
    if (!scan.complete) {
        settle_warn("the scan for saves left waiting could not read all of the workspace; it runs again at the next open");
        // Only the claim is given up here; the entries that were found are still settled below.
        passes().release(key);
    }

    std::vector<std::string> sessions;
    for (const auto& waiting : scan.waiting)
        if (std::find(sessions.begin(), sessions.end(), waiting.session_id) == sessions.end())
            sessions.push_back(waiting.session_id);
    bool failed = false;
    for (const auto& session_id : sessions) {
        // These pointers refer into `scan.waiting`, which must not change while they are in use.
        // The list has at least one item, because each session id was taken from there.
        std::vector<const Waiting*> mine;
        for (const auto& waiting : scan.waiting)
            if (waiting.session_id == session_id) mine.push_back(&waiting);
        const std::string name = logging::outside_value(mine.front()->session_name);
        std::vector<std::pair<std::string, tolvane::Result<bool>>> results;
        {
            // Takes a turn in the same queue as the session's Saves, so settling and recording do
            // not rewrite its activities at the same time. All its entries share this one turn,
            // and the end of the block drops the slot before the results are logged.
            auto slot = serial::enqueue(folder, session_id);
            slot.wait();
            try {
                for (const auto* waiting : mine)
                    results.emplace_back(waiting->entry.id, settle(folder, *waiting, version));
            } catch (const std::exception&) {
                // The worker's abnormal end gives no pairs.
            }
        }
        for (const auto& [id, result] : results) {
            const std::string entry_id = logging::outside_value(id);
            if (!result) {
                settle_warn("couldn't settle entry " + entry_id + " of '" + name +
                            "' left waiting by an earlier run: " + logging::outside_value(result.error()));
                failed = true;
            } else if (*result) {
                settle_info("settled entry " + entry_id + " of '" + name + "', left waiting by an earlier run, as a failed call");
            } else {
                // False is no failure: the entry was settled by other means between the scan and
                // this turn, so the claim stays.
                settle_info("entry " + entry_id + " of '" + name + "' was no longer waiting; left as it is");
            }
        }
    }
    // One failed entry is enough to free the key. At the next open the scan finds only what still
    // waits, so entries already settled are not done again.
    if (failed) passes().release(key);
}

tolvane::Hook<void(const std::string&)> spawn{[](const std::string& folder) {
    // Taken before the task is queued: a Save made while the task waits for a thread is then later
    // than `start` and is not mistaken for one from an earlier run.
    const auto start = std::chrono::system_clock::now();
    // `folder` is captured by copy, because the caller's string may be gone when the task runs.
    tasks::spawn([folder, start] { pass(folder, start); }, "activity settle");
}};

}  // namespace activity_capture::settle
