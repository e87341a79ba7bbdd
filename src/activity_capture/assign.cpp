/*
 * Sorts requests and changed files into activities, either open ones or new ones, with or without
 * a model's answer to go by. With an answer, each request first gets the target its key asks for.
 * Two correcting passes, whose order matters, then redirect targets by file overlap, and only
 * after that are the groups built and the requests pointed at them by position. Without an answer,
 * one activity is picked by shared files and recency, or a title is made up from the session name
 * and paths. Both ways rest on the same text tidying, path resolving and overlap helpers. No state
 * is kept between calls.
 */
#include "activity_capture/assign.h"

#include <algorithm>
#include <tuple>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "ground/utf8.h"
#include "session_names/session_names.h"

namespace activity_capture::assign {

namespace {

// Byte length of the UTF-8 character starting at `i`; text given to it is already well-formed.
std::size_t assign_char_len(std::string_view text, std::size_t i) {
    const std::size_t n = utf8::sequence_length(text, i);
    // A length of 0 is turned into 1 so that loops stepping by this value always move forward.
    return n == 0 ? 1 : n;
}

std::string_view assign_trim_ascii(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Model texts arrive as JSON strings; trimming by Unicode white space needs well-formed text.
std::string assign_trim(std::string_view text) {
    // Text that is not well-formed UTF-8 loses only its ASCII blanks and keeps its other bytes, so
    // it can still be compared with a key or a path.
    if (!utf8::valid(text)) return std::string(assign_trim_ascii(text));
    return std::string(utf8::trim_white_space(text));
}

std::string_view assign_last_component(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool assign_contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The first answer activity whose trimmed key is `key`, when its tidied title is not empty. Only
// the first entry with the key counts, even when a later one has a title.
const AnswerActivity* assign_titled_entry(const Answer& answer, std::string_view key) {
    for (const auto& activity : answer.activities) {
        if (assign_trim(activity.key) != key) continue;
        // Returning here, title or not, is what makes the first matching entry final; an entry
        // with a blank title makes the key count as untitled.
        return tidy(activity.title, TITLE_MAX).empty() ? nullptr : &activity;
    }
    return nullptr;
}

// Reads a key as "A" plus a 1-based position among the open activities: with two open, "A2" gives
// index 1. "A0", "A01" and "A3" are no such positions and fall through to the titled-entry check,
// so "A3" can still name a new activity if the answer gives it a title. A key that is neither ends
// up unassigned.
Target assign_target_of(const Answer& answer, std::string_view key, std::size_t open_count) {
    if (key.size() >= 2 && key[0] == 'A' && key[1] != '0' && key.size() <= 21) {
        const auto digits = key.substr(1);
        if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            std::size_t n = 0;
            bool fits = true;
            for (const char c : digits) {
                // Stops before the multiplication could wrap: up to this bound, n * 10 + 9 still
                // fits. Without it a long digit string could wrap round to a small, valid-looking
                // position.
                if (n > (SIZE_MAX - 9) / 10) {
                    fits = false;
                    break;
                }
                n = n * 10 + static_cast<std::size_t>(c - '0');
            }
            if (fits && n >= 1 && n <= open_count) return Target::existing(n - 1);
        }
    }
    if (assign_titled_entry(answer, key) != nullptr) return Target::fresh(std::string(key));
    return Target::unassigned();
}

std::vector<Pending> assign_pendings(const std::vector<OpenActivity>& open, const std::vector<std::string>& changed,
                                     const Answer& answer) {
    std::vector<Pending> pendings;
    for (const auto& request : answer.requests) {
        std::string text = tidy(request.text, REQUEST_MAX);
        // Blank requests are skipped before the limit is tested, so they use up none of the
        // MAX_REQUESTS places.
        if (text.empty()) continue;
        if (pendings.size() == MAX_REQUESTS) break;
        Pending pending;
        pending.text = std::move(text);
        for (const auto& path : request.files) {
            auto resolved = resolve_path(path, changed);
            // Paths that do not resolve to a changed file are dropped, and two spellings of one
            // file, such as its full path and its bare name, are kept once.
            if (resolved && !assign_contains(pending.files, *resolved)) pending.files.push_back(std::move(*resolved));
        }
        // `asked` keeps the model's choice while `target` may be changed by the later passes;
        // assign_group compares the two to see whether a group's membership has shifted.
        pending.asked = assign_target_of(answer, assign_trim(request.activity), open.size());
        pending.target = pending.asked;
        pendings.push_back(std::move(pending));
    }
    return pendings;
}

// A new key whose requests' files overlap exactly one open activity continues that one.
void assign_continue_new_keys(const std::vector<OpenActivity>& open, std::vector<Pending>& pendings) {
    // Keys are copied out first because the loop below overwrites the targets they come from.
    std::vector<std::string> keys;
    for (const auto& pending : pendings) {
        if (pending.target.kind == Target::Kind::fresh && !assign_contains(keys, pending.target.key)) {
            keys.push_back(pending.target.key);
        }
    }
    for (const auto& key : keys) {
        // The files of all requests under one key are pooled, so the key moves as a whole or not
        // at all. If its requests touch a.cpp and b.cpp and only open activity 0 holds either,
        // both go to 0; if activity 1 holds b.cpp, two activities overlap and the key stays new.
        std::vector<std::string> files;
        for (const auto& pending : pendings) {
            if (pending.target == Target::fresh(key)) files.insert(files.end(), pending.files.begin(), pending.files.end());
        }
        const auto shared = sharing(open, files);
        if (shared.size() != 1) continue;
        for (auto& pending : pendings) {
            if (pending.target == Target::fresh(key)) pending.target = Target::existing(shared.front());
        }
    }
}

// A request whose own files overlap exactly one open activity goes there, whatever the model said.
void assign_move_by_overlap(const std::vector<OpenActivity>& open, std::vector<Pending>& pendings) {
    for (auto& pending : pendings) {
        // Requests still under a new key are left alone, since the pass before has judged that key
        // by its pooled files. Running this pass first would skip requests whose key is about to
        // become an open activity.
        if (pending.target.kind == Target::Kind::fresh) continue;
        const auto shared = sharing(open, pending.files);
        if (shared.size() == 1) pending.target = Target::existing(shared.front());
    }
}

// Builds the activity for one target from the answer entry that describes it. A new key without a
// titled entry gives nothing; an open activity always gives a result, falling back on its own
// stored title.
std::optional<Joined> assign_group(const std::vector<OpenActivity>& open, const Answer& answer,
                                   const std::vector<Pending>& pendings, const Target& target) {
    if (target.kind == Target::Kind::fresh) {
        const AnswerActivity* entry = assign_titled_entry(answer, target.key);
        if (entry == nullptr) return std::nullopt;
        Joined joined;
        joined.title = tidy(entry->title, TITLE_MAX);
        auto description = tidy(entry->description, DESCRIPTION_MAX);
        if (!description.empty()) joined.description = std::move(description);
        joined.key_files = entry->files;
        return joined;
    }
    const OpenActivity& activity = open[target.index];
    // The entry is looked up under the 1-based key, the reverse of the parsing in
    // assign_target_of: index 0 is "A1".
    const AnswerActivity* entry = assign_titled_entry(answer, "A" + std::to_string(target.index + 1));
    Joined joined;
    joined.activity_id = activity.id;
    // True when some request was moved into or out of this target. If a request asked for "A1" but
    // was moved to "A2", both groups count as reassigned. The entry's title, description and files
    // were then written for a different set of requests, so none of them are used.
    joined.reassigned = std::any_of(pendings.begin(), pendings.end(), [&](const Pending& p) {
        return (p.asked == target) != (p.target == target);
    });
    const bool answered = entry != nullptr && !joined.reassigned;
    // A frozen title wins even over a usable answer. The description has its own frozen flag and,
    // when it is frozen, blank or not answered, is left unset rather than filled from the open
    // activity.
    joined.title = (activity.title_frozen || !answered) ? activity.title : tidy(entry->title, TITLE_MAX);
    if (answered) joined.key_files = entry->files;
    if (answered && !activity.description_frozen) {
        auto description = tidy(entry->description, DESCRIPTION_MAX);
        if (!description.empty()) joined.description = std::move(description);
    }
    return joined;
}

std::vector<std::pair<std::string, std::string>> assign_changes(const std::vector<std::string>& changed,
                                                                const std::vector<std::string>& diff_paths,
                                                                const Answer& answer) {
    std::vector<std::pair<std::string, std::string>> changes;
    if (diff_paths.empty()) return changes;
    for (const auto& change : answer.changes) {
        auto path = resolve_path(change.path, changed);
        // A path must resolve among the changed files and also be one of the diff paths; a summary
        // for any other file is dropped.
        if (!path || !assign_contains(diff_paths, *path)) continue;
        auto summary = tidy(change.summary, SUMMARY_MAX);
        // Tested before the duplicate check, so a blank summary does not block a later, usable one
        // for the same path. Among usable ones the first wins.
        if (summary.empty()) continue;
        const bool seen = std::any_of(changes.begin(), changes.end(), [&](const auto& c) { return c.first == *path; });
        if (!seen) changes.emplace_back(std::move(*path), std::move(summary));
    }
    return changes;
}

char assign_ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds A to Z only; other letters must match byte for byte.
bool assign_equal_ascii_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (assign_ascii_lower(a[i]) != assign_ascii_lower(b[i])) return false;
    }
    return true;
}

std::string assign_upper_first(std::string_view text) {
    if (text.empty()) return {};
    const std::size_t n = assign_char_len(text, 0);
    std::string upper;
    // The root locale keeps the result independent of the user's language. Upper-casing can change
    // the length ("ß" becomes "SS"), so the character is rebuilt in a new string instead of being
    // replaced in place.
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(n)))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(upper);
    upper.append(text.substr(n));
    return upper;
}

}  // namespace

// Compares only the field that the kind uses, so a leftover index or key in the other field cannot
// make equal targets differ; two unassigned targets are equal.
bool Target::operator==(const Target& other) const {
    if (kind != other.kind) return false;
    if (kind == Kind::existing) return index == other.index;
    if (kind == Kind::fresh) return key == other.key;
    return true;
}

// Collapses white space and cuts to `max` characters, counted as UTF-8 characters and not bytes.
// The ellipsis comes on top: with a max of 3, "abc" stays whole and "abcd" becomes "abc…", four
// characters long. Malformed bytes are replaced first so that a cut falls between characters.
std::string tidy(std::string_view text, std::size_t max) {
    const std::string collapsed = utf8::collapse_white_space(utf8::valid(text) ? std::string(text) : utf8::lossy(text));
    std::size_t chars = 0;
    for (std::size_t i = 0; i < collapsed.size(); i += assign_char_len(collapsed, i)) {
        if (chars == max) return collapsed.substr(0, i) + "\u2026";
        ++chars;
    }
    return collapsed;
}

std::string readable(std::string_view name) {
    std::string spaced(name);
    std::replace(spaced.begin(), spaced.end(), '-', ' ');
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    // Upper-casing reads a whole first character, so the text has to be well-formed and free of
    // leading blanks before that step.
    const std::string clean = utf8::valid(spaced) ? spaced : utf8::lossy(spaced);
    return tidy(assign_upper_first(utf8::collapse_white_space(clean)), TITLE_MAX);
}

bool is_bookkeeping(std::string_view path) {
    std::string name(assign_last_component(path));
    std::transform(name.begin(), name.end(), name.begin(), assign_ascii_lower);
    // Cuts at the first dot, so "README.de.md" counts as "readme", while "changelog.md" does not
    // match and ".log" has an empty stem.
    const auto dot = name.find('.');
    const std::string_view stem = std::string_view(name).substr(0, dot);
    return stem == "readme" || stem == "lessons" || stem == "log";
}

// An exact match wins; otherwise a bare file name is accepted if just one changed path ends in it.
// "main.cpp" finds "a/main.cpp", but gives nothing once "b/main.cpp" has changed too. A text with
// a slash must match exactly.
std::optional<std::string> resolve_path(std::string_view path, const std::vector<std::string>& changed) {
    const std::string trimmed = assign_trim(path);
    if (trimmed.empty()) return std::nullopt;
    if (assign_contains(changed, trimmed)) return trimmed;
    if (trimmed.find('/') != std::string::npos) return std::nullopt;
    std::optional<std::string> found;
    for (const auto& candidate : changed) {
        if (assign_last_component(candidate) != trimmed) continue;
        // A second hit ends the search with nothing, even if it is the same path listed twice, so
        // `changed` should hold no duplicates.
        if (found) return std::nullopt;
        found = candidate;
    }
    return found;
}

// Gives the positions, in ascending order, of open activities holding at least one of the paths.
// Bookkeeping files are ignored, since a shared readme says little about what the work was; paths
// made up of such files alone match nothing.
std::vector<std::size_t> sharing(const std::vector<OpenActivity>& open, const std::vector<std::string>& paths) {
    std::vector<std::string> meaningful;
    for (const auto& path : paths) {
        if (!is_bookkeeping(path)) meaningful.push_back(path);
    }
    std::vector<std::size_t> positions;
    if (meaningful.empty()) return positions;
    for (std::size_t i = 0; i < open.size(); ++i) {
        const auto& files = open[i].files;
        if (std::any_of(files.begin(), files.end(), [&](const std::string& f) { return assign_contains(meaningful, f); })) {
            positions.push_back(i);
        }
    }
    return positions;
}

// The counterpart for work that touched only bookkeeping files: it matches open activities whose
// own files are all of that sort, so a readme edit does not pull in an activity that also holds
// source files.
std::vector<std::size_t> sharing_bookkeeping(const std::vector<OpenActivity>& open,
                                             const std::vector<std::string>& paths) {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < open.size(); ++i) {
        const auto& files = open[i].files;
        if (files.empty()) continue;
        if (!std::all_of(files.begin(), files.end(), [](const std::string& f) { return is_bookkeeping(f); })) continue;
        if (std::any_of(files.begin(), files.end(), [&](const std::string& f) { return assign_contains(paths, f); })) {
            positions.push_back(i);
        }
    }
    return positions;
}

void push_candidate(std::vector<std::string>& candidates, std::string candidate) {
    if (candidate.empty() || assign_contains(candidates, candidate)) return;
    candidates.push_back(std::move(candidate));
}

// Candidates are gathered in order of preference: the session's own name, the folder shared by the
// files, then the first file's name. The first one not in `avoid` is used.
std::string fallback_title(const std::string& session, const std::vector<std::string>& changed,
                           const std::vector<std::string>& avoid) {
    std::vector<std::string> candidates;
    if (!session_names::is_default_name(session)) push_candidate(candidates, tidy(session, TITLE_MAX));

    std::vector<std::string> chosen;
    for (const auto& path : changed) {
        if (!is_bookkeeping(path)) chosen.push_back(path);
    }
    // When only bookkeeping files changed, they have to serve as the source of the title after
    // all.
    if (chosen.empty()) chosen = changed;

    if (chosen.size() >= 2) {
        std::optional<std::string_view> parent;
        bool same = true;
        for (const auto& path : chosen) {
            const auto slash = path.rfind('/');
            if (slash == std::string::npos) {
                same = false;
                break;
            }
            // The whole folder path must be the same for each file: "src/ui/a.cpp" and
            // "src/ui/b.cpp" give "Ui", but "src/ui/a.cpp" and "src/b.cpp" give no folder title. A
            // file at the top level rules it out as well.
            const std::string_view own = std::string_view(path).substr(0, slash);
            if (parent && *parent != own) {
                same = false;
                break;
            }
            parent = own;
        }
        if (same && parent) {
            const std::string_view name = assign_last_component(*parent);
            if (!name.empty()) push_candidate(candidates, readable(name));
        }
    }
    if (!chosen.empty()) {
        std::string_view name = assign_last_component(chosen.front());
        const auto dot = name.rfind('.');
        // Only the last extension is removed ("a.test.ts" gives "a.test"), and a leading dot is
        // kept so that ".gitignore" does not become empty.
        if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
        push_candidate(candidates, readable(name));
    }

    for (const auto& candidate : candidates) {
        const bool avoided = std::any_of(avoid.begin(), avoid.end(),
                                         [&](const std::string& t) { return assign_equal_ascii_folded(candidate, t); });
        if (!avoided) return candidate;
    }
    // With each candidate on the avoid list, the last and most specific to the files is returned
    // anyway, so the result can repeat an avoided title.
    if (!candidates.empty()) return candidates.back();
    return std::string(SAVED_FILES_TITLE);
}

Assignment with_model(const std::vector<OpenActivity>& open, const std::vector<std::string>& changed,
                      const std::vector<std::string>& diff_paths, const Answer& answer) {
    std::vector<Pending> pendings = assign_pendings(open, changed, answer);
    assign_continue_new_keys(open, pendings);
    assign_move_by_overlap(open, pendings);

    Assignment result;
    std::vector<Target> groups;
    std::vector<Target> considered;
    for (const auto& pending : pendings) {
        const Target& target = pending.target;
        if (target.kind == Target::Kind::unassigned) continue;
        if (groups.size() == MAX_GROUPS) break;
        if (std::find(considered.begin(), considered.end(), target) != considered.end()) continue;
        // Remembered before the group is built, so a target that yields no group is not tried
        // again for its later requests.
        considered.push_back(target);
        auto joined = assign_group(open, answer, pendings, target);
        if (!joined) continue;
        // `groups` and `result.joined` must grow together: a position in one is used below as the
        // index into the other.
        groups.push_back(target);
        result.joined.push_back(std::move(*joined));
    }
    for (auto& pending : pendings) {
        Request request;
        const auto at = std::find(groups.begin(), groups.end(), pending.target);
        // Requests that are unassigned, whose target gave no group, or that came after the
        // MAX_GROUPS limit keep their text and files but get no activity.
        if (at != groups.end()) request.activity = static_cast<std::size_t>(at - groups.begin());
        request.text = std::move(pending.text);
        request.files = std::move(pending.files);
        result.requests.push_back(std::move(request));
    }
    result.changes = assign_changes(changed, diff_paths, answer);
    return result;
}

std::optional<Joined> from_changes(const Answer& answer) {
    // Applies only to an answer without requests. The first activity with both a title and a
    // description is taken, and no activity id is set on it.
    if (!answer.requests.empty()) return std::nullopt;
    for (const auto& activity : answer.activities) {
        auto title = tidy(activity.title, TITLE_MAX);
        auto description = tidy(activity.description, DESCRIPTION_MAX);
        if (title.empty() || description.empty()) continue;
        Joined joined;
        joined.title = std::move(title);
        joined.description = std::move(description);
        joined.key_files = activity.files;
        return joined;
    }
    return std::nullopt;
}

Assignment without_model(const std::vector<OpenActivity>& open, const std::vector<std::string>& changed,
                         const std::string& session, const std::vector<std::string>& avoid_titles) {
    std::vector<std::size_t> candidates = sharing(open, changed);
    // Also true for an empty `changed`, but the look-up then finds nothing and the choice falls to
    // all open activities.
    if (candidates.empty() && std::all_of(changed.begin(), changed.end(), [](const std::string& p) { return is_bookkeeping(p); })) {
        candidates = sharing_bookkeeping(open, changed);
    }
    if (candidates.empty()) {
        // Without any overlap the work still joins an open activity; a new title is made only when
        // none is open.
        for (std::size_t i = 0; i < open.size(); ++i) candidates.push_back(i);
    }

    Assignment result;
    Joined joined;
    if (!candidates.empty()) {
        std::size_t best = candidates.front();
        const auto rank = [&](std::size_t i) {
            // Latest save first, then latest start, then the greater id, so the choice does not
            // depend on list order unless all three are equal.
            return std::tie(open[i].last_saved_at, open[i].started_at, open[i].id);
        };
        for (const std::size_t i : candidates) {
            if (rank(i) >= rank(best)) best = i;  // a complete tie goes to the later one
        }
        joined.title = open[best].title;
        joined.activity_id = open[best].id;
    } else {
        joined.title = fallback_title(session, changed, avoid_titles);
    }
    result.joined.push_back(std::move(joined));
    return result;
}

}  // namespace activity_capture::assign
