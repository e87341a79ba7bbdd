/*
 * Rebuilds one activity for display from its activity file and the entry files that its save rows
 * point to. `read` locates and parses the activity file, then looks up each Save's entry,
 * gathering a record to show and, where the entry was found, the list of file changes. `Fold::of`
 * replays those lists in Save order into tracked files, `rows` turns them into ordered file rows,
 * and `to_json` writes the answer. Tracked files are referred to by their index in `Fold::files`,
 * which is only appended to, so an index stays valid while the vector grows; `Fold::at` maps
 * current paths to those indices.
 */
#include "activity_capture/opened.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "filesystem/tree.h"
#include "lib/time_text.h"

namespace fs = std::filesystem;

namespace activity_capture::opened {

using activity::Activity;
using activity::read::SavedEntry;

namespace {

bool opened_contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Pass 1 of a Save's renames: the tracked file each old path stands for. A path the fold never met
// is a file that existed before the activity; it joins the list but not yet the map.
std::vector<std::size_t> opened_rename_sources(Fold& fold, const std::vector<const Changes::value_type*>& renames) {
    std::vector<std::size_t> sources;
    for (const auto* rename : renames) {
        const std::string& old_path = rename->second.old_path;
        if (auto found = fold.at.find(old_path); found != fold.at.end()) {
            sources.push_back(found->second);
        } else {
            // Origin and path both start as the old path, so once the rename is applied the row
            // reads as renamed from it. The old path is being vacated by this same Save, which is
            // why `at` gets no entry for it.
            fold.files.push_back(Tracked::make(old_path, old_path));
            sources.push_back(fold.files.size() - 1);
        }
    }
    return sources;
}

}  // namespace

Tracked Tracked::make(std::optional<std::string> origin, std::string path) {
    Tracked file;
    // `names` takes copies before the moves below empty the arguments. Equal origin and path give
    // one name; no origin gives just the path.
    if (origin) file.names.push_back(*origin);
    if (!origin || *origin != path) file.names.push_back(path);
    file.origin = std::move(origin);
    file.path = std::move(path);
    return file;
}

std::pair<std::string, FileChange> Tracked::row() const {
    // Deletion is tested first and reported under the path the file had before the activity: a
    // renamed to b and then deleted shows as a, deleted. A file the activity itself made has no
    // origin and shows its last path.
    if (deleted) return {origin ? *origin : path, FileChange{FileChange::Kind::deleted, {}}};
    if (!origin) return {path, FileChange{FileChange::Kind::fresh, {}}};
    // Only the first and last paths count, so a file renamed from a to b and back to a shows as
    // edited.
    if (*origin == path) return {path, FileChange{FileChange::Kind::edited, {}}};
    return {path, FileChange{FileChange::Kind::renamed, *origin}};
}

void Fold::place(Tracked file) {
    // The path is copied first because the move on the next line empties `file`.
    const std::string path = file.path;
    files.push_back(std::move(file));
    at[path] = files.size() - 1;
}

Fold Fold::of(const std::vector<Changes>& saves) {
    Fold fold;
    for (const Changes& changes : saves) {
        // All renames of one Save are resolved before any is applied, so a Save that exchanges
        // or chains paths (a to b and b to a) follows each file.
        std::vector<const Changes::value_type*> renames;
        for (const auto& change : changes) {
            if (change.second.kind == entry::Change::Kind::renamed) renames.push_back(&change);
        }
        // Take a at index 0 and b at index 1, exchanged by one Save. The sources are resolved as 0
        // and 1 while `at` is still untouched, both old paths are erased, and then b maps to 0 and
        // a to 1. Resolving the second rename after applying the first would find file 0 under b
        // and follow the wrong file.
        const std::vector<std::size_t> sources = opened_rename_sources(fold, renames);
        for (std::size_t i = 0; i < renames.size(); ++i) {
            auto found = fold.at.find(renames[i]->second.old_path);
            if (found != fold.at.end() && found->second == sources[i]) fold.at.erase(found);
        }
        for (std::size_t i = 0; i < renames.size(); ++i) {
            // This reference stays valid because nothing is appended to `fold.files` in this loop.
            // `origin` is left alone, so a to b to c still ends as renamed from a.
            Tracked& file = fold.files[sources[i]];
            const std::string& new_path = renames[i]->first;
            file.path = new_path;
            if (!opened_contains(file.names, new_path)) file.names.push_back(new_path);
            // Takes the path over from whichever file held it; that earlier file stays in `files`
            // and can still be found through its names.
            fold.at[new_path] = sources[i];
        }
        for (const auto& [path, change] : changes) {
            // Other changes are looked up after the renames. If a Save renames a to b and adds a
            // new a, the path a is free by now, so the addition becomes a second tracked file
            // instead of an edit of the first.
            if (change.kind == entry::Change::Kind::renamed) continue;
            const bool removes = change.kind == entry::Change::Kind::deleted;
            if (auto found = fold.at.find(path); found != fold.at.end()) {
                // A deleted file keeps its place in `at`, so a later Save that adds the path again
                // finds it here and clears the flag. Its origin is kept, so a file that existed
                // before the activity then shows as edited, not new.
                fold.files[found->second].deleted = removes;
                continue;
            }
            // An unseen path that is added has no origin and will show as new. With another kind
            // of change the file must have existed before, so its origin is the path itself.
            Tracked file = change.kind == entry::Change::Kind::added ? Tracked::make(std::nullopt, path)
                                                                     : Tracked::make(path, path);
            file.deleted = removes;
            fold.place(std::move(file));
        }
    }
    return fold;
}

std::vector<std::pair<std::string, std::optional<FileChange>>> rows(const Fold& fold, const Activity& activity) {
    using Row = std::pair<std::string, std::optional<FileChange>>;
    const std::vector<std::string> held = Activity::held_key_files(activity.key_files, activity.files);
    // Indices of files that already have a row, so that no tracked file is shown twice.
    std::set<std::size_t> given;
    std::vector<Row> key_rows;
    for (const std::string& key : held) {
        std::optional<std::size_t> file;
        // The current holder of a path wins over former ones. After a becomes b and a new a is
        // added, key a means the new file; without the new one, the search through former names
        // leads to the file now at b. That search runs backwards, so among several files that once
        // had the name, the one met last is taken.
        if (auto found = fold.at.find(key); found != fold.at.end()) {
            file = found->second;
        } else {
            for (std::size_t i = fold.files.size(); i-- > 0;) {
                if (opened_contains(fold.files[i].names, key)) {
                    file = i;
                    break;
                }
            }
        }
        if (!file) {
            // No folded change touches this key file, so it keeps its row but carries no change.
            key_rows.emplace_back(key, std::nullopt);
        } else if (given.insert(*file).second) {
            // The row may show another path than the key, since it comes from the tracked file.
            // Two keys that lead to one file give a single row, at the position of the first.
            auto [path, change] = fold.files[*file].row();
            key_rows.emplace_back(std::move(path), std::move(change));
        }
    }
    std::vector<Row> other;
    for (std::size_t i = 0; i < fold.files.size(); ++i) {
        if (given.count(i)) continue;
        const auto& names = fold.files[i].names;
        // Matching on every name the file has had keeps it listed when the activity still records
        // it under an older path.
        const bool listed = std::any_of(names.begin(), names.end(),
                                        [&](const std::string& n) { return opened_contains(activity.files, n); });
        if (!listed) continue;
        auto [path, change] = fold.files[i].row();
        other.emplace_back(std::move(path), std::move(change));
    }
    // Adds the activity's files that no folded change mentions. Held key files are skipped because
    // the first loop already gave them a row.
    for (const std::string& path : activity.files) {
        const bool tracked = std::any_of(fold.files.begin(), fold.files.end(),
                                         [&](const Tracked& t) { return opened_contains(t.names, path); });
        if (tracked || opened_contains(held, path)) continue;
        other.emplace_back(path, std::nullopt);
    }
    // Two rows can share a path: if a becomes b, a new a is added and b is deleted, both files
    // show as a, one deleted and one new. The stable sort leaves them in the order first met. Key
    // rows are not sorted; they keep the order of `held`.
    std::stable_sort(other.begin(), other.end(), [](const Row& a, const Row& b) { return a.first < b.first; });
    key_rows.insert(key_rows.end(), std::make_move_iterator(other.begin()), std::make_move_iterator(other.end()));
    return key_rows;
}

OpenedSave save_of(const SavedEntry& entry, std::string_view activity_id) {
    OpenedSave save;
    save.id = entry.id;
    save.saved_at = tolvane::format_rfc3339_seconds(entry.saved_at);
    // Requests and their activities are parallel lists matched by index; a request beyond the end
    // of the shorter one has no known activity and is left out.
    for (std::size_t i = 0; i < entry.requests.size() && i < entry.request_activities.size(); ++i) {
        const auto& assigned = entry.request_activities[i];
        if (assigned && *assigned == activity_id && !entry.requests[i].text.empty()) {
            save.requests.push_back(entry.requests[i].text);
        }
    }
    // Files stand in only for an entry with no requests at all. An entry whose requests all belong
    // to other activities gets neither requests nor files.
    if (entry.requests.empty()) save.files = entry.files_for(activity_id);
    return save;
}

OpenedSave gone(const activity::SaveRow& row) {
    OpenedSave save;
    save.id = row.id;
    save.saved_at = tolvane::format_rfc3339_seconds(row.saved_at);
    // The row's gloss takes the place of the request texts; `files` stays empty.
    if (row.gloss) save.requests.push_back(*row.gloss);
    return save;
}

namespace {

struct OpenedSaveRead {
    OpenedSave save;
    std::optional<Changes> changes;  // none when the entry was not found
};

// The Save of one save row: the first Markdown name of the folder that carries the row's id and
// holds a well-formed entry of exactly that id; else the row as the activity file tells it.
listing::IoResult<OpenedSaveRead> opened_find_save(const fs::path& folder, const std::vector<std::string>& names,
                                                   const activity::SaveRow& row, const std::string& activity_id) {
    for (const std::string& name : names) {
        // The name is a filter applied before any text is read. Activity files lie in the same
        // folder and are passed over by their prefix.
        if (name.starts_with("activity-") || !activity::file_name_matches(name, row.id)) continue;
        auto text = listing::entry_text(folder / name);
        if (!text) return tolvane::Err<platform::SysError>{text.error()};
        if (!*text) continue;
        auto entry = activity::read::parse_entry(**text, name);
        // The id inside the entry decides, so a file whose name matches but whose content belongs
        // to another Save does not end the search.
        if (!entry || entry->id != row.id) continue;
        const std::vector<std::string> files = entry->files_for(activity_id);
        Changes kept;
        for (auto& change : activity::read::changes(**text)) {
            // An entry may cover more than this activity, so only changes to its own files are
            // kept. A rename is listed under its new path, and that is the path compared.
            if (opened_contains(files, change.first)) kept.push_back(std::move(change));
        }
        return OpenedSaveRead{save_of(*entry, activity_id), std::move(kept)};
    }
    return OpenedSaveRead{gone(row), std::nullopt};
}

}  // namespace

// Three kinds of result: a failure for an I/O error, an empty answer when the path leads to no
// readable activity file, and otherwise the opened activity.
listing::IoResult<std::optional<OpenedActivity>> read(const fs::path& workspace, std::string_view path) {
    using Answer = std::optional<OpenedActivity>;
    using Failure = tolvane::Err<platform::SysError>;
    // 1-2. Where the path leads, and the workspace's real path.
    auto place = listing::entry_place(workspace, path);
    if (!place) return Failure{place.error()};
    if (!*place) return Answer{};
    auto root = listing::canonical_of(workspace);
    if (!root) return Failure{root.error()};
    const std::string& name = (*place)->name;
    const fs::path& folder = (*place)->folder;
    // 3-5. An activity file of an activity folder inside the workspace.
    if (!name.starts_with("activity-")) return Answer{};
    // Checked against the real path of the workspace, and before the folder is listed or the
    // file's text is read.
    auto inside = listing::is_inside(*root, folder);
    if (!inside) return Failure{inside.error()};
    if (!*inside) return Answer{};
    auto names = listing::md_files(folder);
    if (!names) return Failure{names.error()};
    if (!opened_contains(*names, name)) return Answer{};
    // 6-7. Its text, parsed.
    auto text = listing::entry_text(folder / name);
    if (!text) return Failure{text.error()};
    if (!*text) return Answer{};
    auto activity = Activity::parse(**text, name);
    if (!activity) return Answer{};
    // 8. Each Save from its entry file, or from the activity's own row when the entry is gone.
    OpenedActivity opened;
    std::vector<Changes> found;
    for (const auto& row : activity->saves) {
        auto save = opened_find_save(folder, *names, row, activity->id);
        // One I/O failure ends the whole read, whereas an entry that is merely gone still yields a
        // Save from its row.
        if (!save) return Failure{save.error()};
        opened.saves.push_back(std::move(save->save));
        // `found` can be shorter than `opened.saves`, but it keeps the same order, which the fold
        // relies on to replay renames correctly.
        if (save->changes) found.push_back(std::move(*save->changes));
    }
    // 9-11. The fold, its rows, and whether each can be opened now.
    const Fold fold = Fold::of(found);
    filesystem::ListingCache memo;
    for (auto& [row_path, change] : rows(fold, *activity)) {
        const bool deleted = change && change->kind == FileChange::Kind::deleted;
        // A deleted row is never looked up, so it stays closed even if some file now exists at
        // that path. The other rows share one `memo`, which lives for this call only.
        const bool can_open = !deleted && filesystem::can_open(workspace, row_path, memo);
        opened.files.push_back(OpenedFile{row_path, change, can_open});
    }
    // 12. The activity's own values.
    opened.id = activity->id;
    opened.title = activity->title;
    opened.description = activity->description;
    opened.author_id = activity->author.id;
    opened.author_name = activity->author.name;
    opened.agents = activity->agents;
    return Answer{std::move(opened)};
}

nlohmann::ordered_json to_json(const OpenedActivity& opened) {
    using nlohmann::ordered_json;
    const auto change_json = [](const std::optional<FileChange>& change) -> ordered_json {
        // A file without a folded change gets an explicit null, so the key `change` is present in
        // each file object.
        if (!change) return nullptr;
        ordered_json out = ordered_json::object();
        switch (change->kind) {
            case FileChange::Kind::fresh: out["kind"] = "new"; break;
            case FileChange::Kind::edited: out["kind"] = "edited"; break;
            case FileChange::Kind::deleted: out["kind"] = "deleted"; break;
            case FileChange::Kind::renamed:
                out["kind"] = "renamed";
                out["from"] = change->from;
                break;
        }
        return out;
    };
    // `ordered_json` keeps insertion order, so the order of the assignments from here on is the
    // key order of the answer.
    ordered_json files = ordered_json::array();
    for (const auto& f : opened.files) {
        ordered_json file = ordered_json::object();
        file["path"] = f.path;
        file["change"] = change_json(f.change);
        file["can_open"] = f.can_open;
        files.push_back(std::move(file));
    }
    ordered_json saves = ordered_json::array();
    for (const auto& s : opened.saves) {
        ordered_json save = ordered_json::object();
        save["id"] = s.id;
        save["saved_at"] = s.saved_at;
        save["requests"] = s.requests;
        save["files"] = s.files;
        saves.push_back(std::move(save));
    }
    ordered_json out = ordered_json::object();
    out["id"] = opened.id;
    out["title"] = opened.title;
    out["description"] = opened.description;
    out["author_id"] = opened.author_id;
    out["author_name"] = opened.author_name;
    out["agents"] = opened.agents;
    out["files"] = std::move(files);
    out["saves"] = std::move(saves);
    return out;
}

}  // namespace activity_capture::opened
