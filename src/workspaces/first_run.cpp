/*
 * Carries the saved state of a legacy directory over into the workspace records and files of a
 * data directory. `prepare` drives it: it finds the records root, copies the states and stores,
 * and then reads the records back to list the spellings under which each folder is known. Shares
 * and project directories are adopted by that list, so it has to be made after the copy. Existing
 * records and target files are kept, which lets a failed run be repeated. Failures are logged and
 * returned as flags, and the steps do not depend on shared variables in memory.
 */
#include "workspaces/first_run.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "ground/utf8.h"
#include "json/json.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "private_folders/private_folders.h"
#include "project_records/legacy.h"
#include "resume_titles/resume_titles.h"
#include "workspaces/first_run/shares.h"
#include "workspaces/legacy.h"
#include "workspaces/legacy_folders.h"
#include "workspaces/record.h"
#include "workspaces/workspaces.h"

namespace workspaces::first_run {

namespace {

namespace fs = std::filesystem;

using Store = std::map<std::string, nlohmann::json>;
using Stores = std::map<std::string, Store>;

// `project-storage.json`: an object whose every value is an object. Repeated keys keep the last
// value, as every generic value of the UI's stores does.
tolvane::Result<Stores> parse_stores(std::string_view text) {
    auto read = json::parse(text, json::ReadOptions{json::Duplicates::keep_last});
    if (!read) return tolvane::fail(read.error().text());
    const json::Value& top = *read;
    if (!top.is_object()) return tolvane::fail("invalid type: " + json::describe(top) + ", expected a map");
    Stores stores;
    for (const auto& [key, value] : top.items()) {
        // One value that is not an object refuses the whole file; no partial set of stores is
        // returned.
        if (!value.is_object()) return tolvane::fail("invalid type: " + json::describe(value) + ", expected a map");
        Store store;
        for (const auto& [name, item] : value.items()) store.emplace(name, item);
        stores.emplace(key, std::move(store));
    }
    return stores;
}

// Appends each item of `more` whose identity is not in `into` yet, judged against the list as it
// grows, so an item given twice in `more` is added once.
template <class List, class Id>
void append_missing(List& into, const List& more, Id id) {
    std::set<std::string> seen;
    for (const auto& item : into) seen.insert(id(item));
    for (const auto& item : more) {
        // insert reports whether the identity was new, so one call both tests and remembers it.
        // With "a", "b" in `into` and "b", "c", "c" in `more`, the result is "a", "b", "c".
        if (seen.insert(id(item)).second) into.push_back(item);
    }
}

// A later key's state added to a record made from an earlier key of the same folder: list items
// and setups that are missing are added; the single-valued fields keep the record's values.
void merge_state(project_records::ProjectState& into, const project_records::ProjectState& more) {
    const auto self = [](const std::string& text) { return text; };
    append_missing(into.lists.ids, more.lists.ids, self);
    append_missing(into.lists.conversations.conversations, more.lists.conversations.conversations,
                   [](const tolvane::Conversation& c) { return c.id; });
    append_missing(into.lists.tabs, more.lists.tabs, [](const project_records::PersistedTab& t) { return t.id; });
    append_missing(into.lists.past_conversation_ids, more.lists.past_conversation_ids, self);
    append_missing(into.sessions, more.sessions, [](const project_records::PersistedSession& s) { return s.id; });
    append_missing(into.referenced_folders, more.referenced_folders,
                   [](const persistence::ReferencedFolder& f) { return f.path; });
    // emplace leaves a provider that is already there alone, so the setup from the earlier key
    // wins.
    for (const auto& [provider, setup] : more.last_setup) into.last_setup.emplace(provider, setup);
}

// Existing keys keep their value: {a: 1} with {a: 2, b: 3} added becomes {a: 1, b: 3}. This makes
// it harmless to run the copy again over a record that has been used since.
void add_missing_store_keys(Store& into, const Store& more) {
    for (const auto& [key, value] : more) into.emplace(key, value);
}

// Adds the key just once, so repeated runs do not make the list grow.
void add_spelling(std::vector<std::string>& saved_as, const std::string& key) {
    if (std::find(saved_as.begin(), saved_as.end(), key) == saved_as.end()) saved_as.push_back(key);
}

// The saved keys that open as one folder, in ascending byte order.
struct Group {
    // The path the folder opens as, under which the record is stored. It need not be among `keys`.
    std::string path;
    std::vector<std::string> keys;
};

// Writes the "app" store to `storage.json` unless the file is there already. The lock is held from
// the check to the end of the write: the UI's own writes of that file take it too.
bool copy_app_store(const fs::path& data, const Store& app) {
    std::lock_guard<std::mutex> lock(workspaces::LOCK);
    const fs::path target = data / "storage.json";
    std::error_code ec;
    (void)fs::symlink_status(target, ec);
    // No error means something has that name. symlink_status looks at the link itself, so a
    // dangling link also counts as there and is not replaced.
    if (!ec) return true;
    // An exception while the text is built or written becomes a logged failure and a false, so it
    // does not end the whole first run.
    try {
        json::Value object = json::Value::object();
        for (const auto& [key, value] : app) object[key] = value;
        const auto written = tolvane::write_atomic(target, json::pretty(object));
        if (written) return true;
        logging::warn(TARGET, "workspaces: the app's keyed facts are not copied: " + written.error());
    } catch (const std::exception& e) {
        logging::warn(TARGET, std::string("workspaces: the app's keyed facts are not copied: ") + e.what());
    }
    return false;
}

bool is_session_copy(const std::string& path, const fs::path& legacy) {
    return legacy_session_copy(fs::path(path), legacy).has_value();
}

// A list of {"name", "path"} records, or of [name, path] arrays; other keys are ignored, a repeated
// key or a missing one refuses the list.
tolvane::Result<std::vector<std::pair<std::string, std::string>>> parse_recents(std::string_view text) {
    auto read = json::parse(text);
    if (!read) return tolvane::fail(read.error().text());
    if (!read->is_array()) return tolvane::fail("invalid type: " + json::describe(*read) + ", expected a sequence");
    std::vector<std::pair<std::string, std::string>> list;
    for (const json::Value& item : *read) {
        // Both shapes of an item are reduced to the same two pointers, name first and path second,
        // so the conversions below serve either.
        const json::Value* fields[2] = {nullptr, nullptr};
        if (item.is_array()) {
            if (item.size() != 2) {
                return tolvane::fail("invalid length " + std::to_string(item.size()) +
                                     ", expected struct RecentProject with 2 elements");
            }
            fields[0] = &item[0];
            fields[1] = &item[1];
        } else if (item.is_object()) {
            const char* names[2] = {"name", "path"};
            for (int i = 0; i < 2; ++i) {
                const auto found = item.find(names[i]);
                if (found == item.end()) return tolvane::fail(std::string("missing field `") + names[i] + "`");
                fields[i] = &*found;
            }
        } else {
            return tolvane::fail("invalid type: " + json::describe(item) + ", expected struct RecentProject");
        }
        auto name = json::as_string(*fields[0]);
        if (!name) return tolvane::fail(name.error());
        auto path = json::as_string(*fields[1]);
        if (!path) return tolvane::fail(path.error());
        list.emplace_back(std::move(*name), std::move(*path));
    }
    return list;
}

}  // namespace

std::optional<RecordsCopy> copy_workspace_records(const fs::path& legacy, const fs::path& data, const fs::path& root) {
    const fs::path states_file = legacy / "project-state.json";
    auto states = read_legacy<std::map<std::string, project_records::ProjectState>>(
        states_file, [](std::string_view text) { return project_records::parse_legacy_project_states(text); });
    // Without the states nothing is written at all. An empty optional differs from a result with
    // `all_copied` false: prepare stops on the first and carries on with its other steps on the
    // second.
    if (!states) {
        logging::warn(TARGET, "workspaces: " + utf8::lossy(states_file.string()) +
                                  " is not read; the copy runs again on the next start");
        return std::nullopt;
    }
    RecordsCopy answer;
    auto read_stores = read_legacy<Stores>(legacy / "project-storage.json", parse_stores);
    // Unread stores do not stop the states from being copied. The flag reports the run as
    // incomplete, and a later run can still add the store keys to the records made now.
    if (!read_stores) answer.all_copied = false;
    Stores stores = read_stores ? std::move(*read_stores) : Stores{};

    // A key may occur in just one of the two files, so the union of both is taken. "app" is left
    // out because its store goes to a file of its own at the end.
    std::set<std::string> saved;
    for (const auto& entry : *states) saved.insert(entry.first);
    for (const auto& entry : stores) {
        if (entry.first != "app") saved.insert(entry.first);
    }

    // The keys are gathered first so that one call resolves them all. Empty keys and session
    // copies are kept out by the same test that drops them in the loop below.
    std::vector<std::string> probed;
    for (const std::string& key : saved) {
        if (!key.empty() && !is_session_copy(key, legacy)) probed.push_back(key);
    }
    const std::map<std::string, std::string> opened = probed.empty() ? std::map<std::string, std::string>{}
                                                                     : workspaces::opened_as_each(probed);

    // The keys of one folder are merged and written together: a record half made from one
    // spelling would be taken for an older record at the next run, and the others never merged.
    std::vector<Group> groups;
    // Holds positions in `groups` and not pointers, since push_back may move the elements.
    std::map<std::string, std::size_t> group_of;
    for (const std::string& key : saved) {
        if (key.empty() || is_session_copy(key, legacy)) {
            logging::info(TARGET, "workspaces: " + utf8::debug_quoted(key) + " is not a workspace; its saved state is dropped");
            continue;
        }
        const auto found = opened.find(key);
        // A key with no answer in `opened` stands for itself, so its state is still copied under
        // the path as saved.
        const std::string path = found == opened.end() ? key : found->second;
        // emplace adds a group just for a path not seen yet. If "/link/app" and "/work/app" both
        // open as "/work/app", the first makes the group, the second joins it, and `copied` gets a
        // pair for each.
        auto [at, added] = group_of.emplace(path, groups.size());
        if (added) groups.push_back(Group{path, {}});
        groups[at->second].keys.push_back(key);
        // The pair is noted before anything is written. Should the write fail, known_spellings
        // leaves it out, because it accepts pairs whose record it finds under the root.
        answer.copied.emplace_back(key, path);
    }

    // A key known from the stores alone has no state and gets an empty one; store_of does the same
    // the other way round.
    const auto state_of = [&](const std::string& key) {
        const auto found = states->find(key);
        return found == states->end() ? project_records::ProjectState{} : found->second;
    };
    const auto store_of = [&](const std::string& key) {
        const auto found = stores.find(key);
        return found == stores.end() ? Store{} : found->second;
    };

    for (const Group& group : groups) {
        // Read once, before the update, because the update itself creates the record; asked later,
        // a new record could be taken for an old one.
        const bool existed = workspaces::load_in(root, group.path).has_value();
        if (existed) {
            // An existing record needs no write when each key is the path itself and has no store:
            // there is neither a spelling nor a store key to add. A differing key or a filled
            // store leads on to the update.
            const bool nothing_to_add = std::all_of(group.keys.begin(), group.keys.end(), [&](const std::string& key) {
                return key == group.path && store_of(key).empty();
            });
            if (nothing_to_add) continue;
        }
        auto dir = private_folders::workspace_dir_in(root, group.path);
        if (!dir) {
            logging::warn(TARGET, "workspaces: " + logging::outside_value(group.path) + " is not copied: " + dir.error());
            // One folder that fails clears the flag and is skipped; the remaining groups are still
            // copied.
            answer.all_copied = false;
            continue;
        }
        const auto change = [&](WorkspaceFile& record) {
            for (std::size_t i = 0; i < group.keys.size(); ++i) {
                const std::string& key = group.keys[i];
                // A record that was there before keeps its state untouched. It gains missing store
                // keys and spellings, so work done in the workspace since an earlier run is not
                // overwritten by the old state.
                if (existed) {
                    add_missing_store_keys(record.storage, store_of(key));
                } else if (i == 0) {
                    // The first key in byte order supplies the whole state, including the
                    // single-valued fields that merge_state does not change. Later keys can merely
                    // fill gaps, so the order of the keys decides which value wins.
                    record.state = state_of(key);
                    record.storage = store_of(key);
                } else {
                    merge_state(record.state, state_of(key));
                    add_missing_store_keys(record.storage, store_of(key));
                }
                // A spelling that differs from the record's path is kept in the record, so
                // known_spellings can find it on a run that copies nothing.
                if (key != group.path) add_spelling(record.saved_as, key);
            }
        };
        const auto updated = workspaces::update_in(root, group.path, change);
        if (!updated) {
            logging::warn(TARGET, "workspaces: " + logging::outside_value(group.path) + " is not copied: " + updated.error());
            answer.all_copied = false;
        }
    }

    const auto app = stores.find("app");
    if (app != stores.end() && !copy_app_store(data, app->second)) answer.all_copied = false;
    return answer;
}

Spellings known_spellings(const fs::path& root, const Spellings& copied, const fs::path& legacy) {
    // The paths that have a record under the root; the pairs from `copied` are checked against it.
    std::set<std::string> kept;
    Spellings pairs;
    for (const WorkspaceFile& record : workspaces::all_files_in(root).records) {
        if (record.path.empty() || is_session_copy(record.path, legacy)) continue;
        kept.insert(record.path);
        // Each pair runs from a spelling to the path of its record. The path is also paired with
        // itself, so a lookup by the record's own path succeeds too.
        for (const std::string& other : record.saved_as) pairs.emplace_back(other, record.path);
        pairs.emplace_back(record.path, record.path);
    }
    for (const auto& pair : copied) {
        // Drops the pairs whose record was not written, so no spelling leads to a path without a
        // record.
        if (kept.count(pair.second) > 0) pairs.push_back(pair);
    }
    // The same pair can come from a record and from `copied`. std::unique removes neighbours
    // alone, so the list has to be sorted before it.
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    // Longest spelling first, with byte order kept among equal lengths: "/a", "/a/b" and "/c"
    // become "/a/b", "/a", "/c". The stable sort is what preserves the earlier order.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return pairs;
}

bool adopt_recents(const fs::path& legacy, const fs::path& data) {
    const fs::path source = legacy / "recent-projects.json";
    const fs::path target = data / "recents.json";
    std::error_code ec;
    // No regular file at the source means there is nothing to adopt, which counts as done.
    if (!fs::is_regular_file(source, ec)) return true;
    (void)fs::symlink_status(target, ec);
    // A list already in place is left alone, even when it is a dangling link.
    if (!ec) return true;

    // The workspace list refuses a `recents.json` longer than it reads, not UTF-8 or not a list of
    // recents, and then cannot write a list again: such a file is passed over, never copied.
    const auto passed_over = [&](const std::string& why) {
        logging::warn(TARGET, "workspaces: the recents are passed over: " + source.string() + ": " +
                                  logging::outside_value(why));
        return true;
    };
    std::string text;
    // The limit is enforced while reading, and EFBIG is how an oversized file shows up. It is
    // passed over; other errors may go away, so they return false.
    if (const int err = tolvane::read_regular_file(source, text, tolvane::READ_OR_NONE_LIMIT, true); err != 0) {
        if (err == EFBIG) return passed_over("larger than 64 MiB");
        logging::warn(TARGET, "workspaces: the recents are not copied: " + source.string() + ": " +
                                  std::system_category().message(err));
        return false;
    }
    if (!utf8::valid(text)) return passed_over("stream did not contain valid UTF-8");
    auto list = parse_recents(text);
    if (!list) return passed_over(list.error());
    std::vector<std::string> paths;
    for (const auto& entry : *list) paths.push_back(entry.second);
    const std::map<std::string, std::string> opened =
        paths.empty() ? std::map<std::string, std::string>{} : workspaces::opened_as_each(paths);
    std::set<std::string> seen;
    json::Ordered out = json::Ordered::array();
    for (const auto& [name, path] : *list) {
        const auto found = opened.find(path);
        const std::string spelled = found == opened.end() ? path : found->second;
        // Entries are compared by the folder they open as, and the first one wins. If "A" at
        // "/link/app" and "B" at "/work/app" both open as "/work/app", the list gets "A" with the
        // path "/work/app" and no "B".
        if (!seen.insert(spelled).second) continue;
        json::Ordered entry = json::Ordered::object();
        entry["name"] = name;
        entry["path"] = spelled;
        out.push_back(std::move(entry));
    }
    try {
        const std::string pretty = json::pretty(out);
        // Checked again although the source was within the limit: indentation and the opened paths
        // can make the new text longer.
        if (pretty.size() > tolvane::READ_OR_NONE_LIMIT) return passed_over("its list is larger than 64 MiB");
        // The workspace list writes its own file of these, each entry with the time it was last
        // opened: one it could not read back would break the list for good.
        constexpr std::string_view TIME_MEMBER = ",\n    \"last_opened_at\": 18446744073709551615";
        // Reckons with the longest possible time member, 44 bytes with a 20-digit number, for
        // every entry. A list of 1000 entries must leave 44,000 bytes free below the limit.
        if (pretty.size() + out.size() * TIME_MEMBER.size() > tolvane::READ_OR_NONE_LIMIT)
            return passed_over("the workspace list made of them would be larger than 64 MiB");
        const auto written = tolvane::write_atomic(target, pretty);
        if (written) return true;
        logging::warn(TARGET, "workspaces: the recents are not copied: " + written.error());
    } catch (const std::exception& e) {
        logging::warn(TARGET, std::string("workspaces: the recents are not copied: ") + e.what());
    }
    return false;
}

namespace {

Outcome prepare(const fs::path& legacy, const fs::path& data, bool records_copied) {
    // Without a root nothing can be stored. The caller's own `records_copied` is handed back, so
    // records copied earlier are not reported as undone.
    auto root = private_folders::root_in(data);
    if (!root) {
        logging::warn(TARGET, "workspaces: the copy runs again on the next start: " + root.error());
        return Outcome{records_copied, false};
    }
    bool records_ok = true;
    Spellings copied;
    if (!records_copied) {
        auto records = copy_workspace_records(legacy, data, *root);
        // Both flags are false and no later step runs, as the list of spellings would lack the
        // records that were not copied.
        if (!records) return Outcome{false, false};
        records_ok = records->all_copied;
        copied = std::move(records->copied);
    }
    // Read from the records on disk, so it also covers those of earlier runs; `copied` is empty
    // when the copy was skipped.
    const Spellings known = known_spellings(*root, copied, legacy);
    // When the records were copied before, the project directories are the one step repeated;
    // shares, titles and recents are not touched again.
    if (records_copied) return Outcome{true, folders::adopt_project_dirs(legacy, *root, known)};

    const bool shares_ok = shares::adopt_shares(legacy, *root, known);
    bool titles_ok = true;
    std::error_code ec;
    // No "sessions" directory means no titles to adopt, and `titles_ok` stays true.
    if (fs::is_directory(legacy / "sessions", ec)) {
        const auto adopted = resume_titles::adopt_legacy_in(legacy / "sessions", data);
        if (!adopted) {
            logging::warn(TARGET, "workspaces: the titles are not copied: " + adopted.error());
            titles_ok = false;
        }
    }
    const bool recents_ok = adopt_recents(legacy, data);
    const bool data_done = folders::adopt_project_dirs(legacy, *root, known);
    // Each step has already run into its own flag, so a failure in one does not keep the later
    // ones from running. The project directories are reported apart, in the second value.
    return Outcome{records_ok && shares_ok && titles_ok && recents_ok, data_done};
}

}  // namespace

// The hook starts out with `prepare`, which has internal linkage, so code outside reaches it
// through this object.
tolvane::Hook<Outcome(const std::filesystem::path&, const std::filesystem::path&, bool)> prepare_in{prepare};

tolvane::Hook<std::optional<std::filesystem::path>(const std::filesystem::path&, const std::filesystem::path&)>
    legacy_copy_gitdir{[](const std::filesystem::path& folder, const std::filesystem::path& legacy) {
        return legacy_copy_gitdir_of(folder, legacy);
    }};

}  // namespace workspaces::first_run
