// Which activities a Save joins. After a Save is recorded, the requests step asks a model which of
// the person's requests led to it and which activity each continues or starts; `with_model` turns
// that answer into an `Assignment` under fixed rules (limits, keys, paths mapped back onto the
// changed paths, and file-overlap corrections that win over the model where the paths leave no
// doubt). `without_model` serves every Save no usable answer exists for: it joins an open
// activity, preferring one that shares changed paths, and starts a new one only when the folder
// has none. Beside them live the small text rules the whole activity feature shares: `tidy`,
// `readable` and `is_bookkeeping`.
//
// Thread-safety: pure functions of their arguments; no state, no files, no logging. None fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace activity_capture::assign {

using Time = std::chrono::system_clock::time_point;

// One still-open activity of the session in the entry's folder. Its position in the list,
// counted from 1, is its key for the model: "A1", "A2", ...
struct OpenActivity {
    std::string id;
    std::string title;
    std::string description;
    // Request texts of its Saves since its description was last written (empty when the
    // description is a person's).
    std::vector<std::string> requests_since_description;
    // The paths it has touched, as entries list changed paths.
    std::vector<std::string> files;
    Time started_at{};
    Time last_saved_at{};
    bool description_frozen = false;  // description_by is "person"
    bool title_frozen = false;        // title_by is "person"
    // key_files_by is "person" and its key-file list is not empty; the rules here do not read it.
    bool key_files_frozen = false;
    bool operator==(const OpenActivity&) const = default;
};

// The model's answer as parsed, before any limit or de-duplication.
struct AnswerRequest {
    std::string text;
    std::vector<std::string> files;  // paths as the model wrote them
    std::string activity;            // the key it names
    bool operator==(const AnswerRequest&) const = default;
};
struct AnswerActivity {
    std::string key;
    std::string title;
    std::string description;
    std::vector<std::string> files;  // the key files it picks
    bool operator==(const AnswerActivity&) const = default;
};
struct AnswerChange {
    std::string path;
    std::string summary;
    bool operator==(const AnswerChange&) const = default;
};
struct Answer {
    std::vector<AnswerRequest> requests;
    std::vector<AnswerActivity> activities;
    std::vector<AnswerChange> changes;
    bool operator==(const Answer&) const = default;
};

// Where a request goes: an open activity by its 0-based position, a new activity under the key
// the model gave (compared byte for byte), or nowhere.
struct Target {
    enum class Kind { existing, fresh, unassigned };
    Kind kind = Kind::unassigned;
    std::size_t index = 0;  // for `existing`
    std::string key;        // for `fresh`

    static Target existing(std::size_t index) { return {Kind::existing, index, {}}; }
    static Target fresh(std::string key) { return {Kind::fresh, 0, std::move(key)}; }
    static Target unassigned() { return {}; }
    bool operator==(const Target& other) const;
};

// A request while the rules run.
struct Pending {
    std::string text;                // tidied
    std::vector<std::string> files;  // resolved changed paths, each once, in the model's order
    Target asked;                    // what the model's key named
    Target target;                   // where it goes after the overlap corrections
    bool operator==(const Pending&) const = default;
};

// One activity the Save joins.
struct Joined {
    std::string title;
    // The model's key-file picks as written; empty when nothing is to change.
    std::vector<std::string> key_files;
    std::optional<std::string> activity_id;  // absent for a new activity
    std::optional<std::string> description;  // absent when the description stays
    // The overlap rules moved a request into or out of this open activity: its title,
    // description and key files stay as they are.
    bool reassigned = false;
    bool operator==(const Joined&) const = default;
};

// One request as the entry records it; `activity` is a position in `Assignment::joined`.
struct Request {
    std::optional<std::size_t> activity;
    std::string text;
    std::vector<std::string> files;
    bool operator==(const Request&) const = default;
};

struct Assignment {
    std::vector<Request> requests;  // in answer order, at most MAX_REQUESTS
    std::vector<Joined> joined;     // at most MAX_GROUPS with a model, exactly 1 without
    std::vector<std::pair<std::string, std::string>> changes;  // (changed path, summary)
    bool operator==(const Assignment&) const = default;
};

inline constexpr std::size_t MAX_REQUESTS = 8;
inline constexpr std::size_t MAX_GROUPS = 3;
inline constexpr std::size_t REQUEST_MAX = 500;
inline constexpr std::size_t TITLE_MAX = 120;
inline constexpr std::size_t DESCRIPTION_MAX = 600;
inline constexpr std::size_t SUMMARY_MAX = 300;
// The title of a new activity when nothing else gives one.
inline constexpr std::string_view SAVED_FILES_TITLE = "Saved files";

// Applies the model's answer. `changed` are the Save's changed paths in this folder; `diff_paths`
// the paths whose diffs the prompt showed (only those may get a change summary).
Assignment with_model(const std::vector<OpenActivity>& open, const std::vector<std::string>& changed,
                      const std::vector<std::string>& diff_paths, const Answer& answer);

// Without a usable answer: joins the best open activity unchanged, or starts one titled by
// `fallback_title` when the folder has none. No requests, one `Joined`, no changes.
Assignment without_model(const std::vector<OpenActivity>& open, const std::vector<std::string>& changed,
                         const std::string& session, const std::vector<std::string>& avoid_titles);

// The one activity the model describes when it gives no request (first one with a non-empty
// tidied title and description); none when it gave requests.
std::optional<Joined> from_changes(const Answer& answer);

// White space runs to one blank, trimmed; longer than `max` characters (Unicode scalar values):
// the first `max` and "…". Ill-formed UTF-8 reads as U+FFFD.
std::string tidy(std::string_view text, std::size_t max);

// A title from a file or folder name: "-", "_" and white space become single blanks, the first
// character upper-cased (full Unicode mapping), tidied to 120. "release-notes_final" gives
// "Release notes final".
std::string readable(std::string_view name);

// True when the path's file name, ASCII lower-cased and cut before its first ".", is "readme",
// "lessons" or "log": files that record the work rather than being it.
bool is_bookkeeping(std::string_view path);

// The changed path a model-written path means: an exact match, else a bare file name that is the
// last component of exactly one changed path; else none.
std::optional<std::string> resolve_path(std::string_view path, const std::vector<std::string>& changed);

// Positions (ascending) of the open activities sharing one of the paths that are not bookkeeping.
std::vector<std::size_t> sharing(const std::vector<OpenActivity>& open, const std::vector<std::string>& paths);

// Positions (ascending) of the open activities whose files are all bookkeeping (and not none) and
// include one of the paths.
std::vector<std::size_t> sharing_bookkeeping(const std::vector<OpenActivity>& open,
                                             const std::vector<std::string>& paths);

// Appends `candidate` unless it is empty or already listed.
void push_candidate(std::vector<std::string>& candidates, std::string candidate);

// The title of a new activity without a model: the session's name unless it is a default one,
// the shared parent folder, the first file's name; the first not among `avoid` (ASCII case
// folded), else the last candidate, else "Saved files".
std::string fallback_title(const std::string& session, const std::vector<std::string>& changed,
                           const std::vector<std::string>& avoid);

}  // namespace activity_capture::assign
