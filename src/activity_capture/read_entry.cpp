// Reading one entry in pages, or one activity whole.
#include "activity_capture/read_entry.h"

#include <nlohmann/json.hpp>

#include "lib/time_text.h"

namespace fs = std::filesystem;

namespace activity_capture::listing {

namespace {

Reading read_entry_answer(Reading::Outcome outcome) {
    Reading out;
    out.outcome = outcome;
    return out;
}

// In UTF-8 a byte of the form 10xxxxxx continues a character. Offset 0 and the offset just past
// the end count as boundaries, so reading from the end is allowed and gives an empty last page.
bool read_entry_continues_character(std::string_view text, std::size_t at) {
    return at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

ActivityRow read_entry_activity_row(const activity::Activity& activity, const fs::path& work, const fs::path& folder,
                                    const std::string& name, const std::vector<std::string>& entry_files) {
    ActivityRow row;
    row.id = activity.id;
    row.path = from_root(work, folder / name);
    row.folder = activity.folder;
    row.title = activity.title;
    row.description = activity.description;
    row.saved_by = activity.author.name;
    row.session = activity.session;
    row.started_at = tolvane::format_rfc3339_seconds(activity.started_at);
    row.last_saved_at = tolvane::format_rfc3339_seconds(activity.last_saved_at);
    row.key_files = activity.key_files;
    row.files = activity.files;
    for (const auto& save : activity.saves) {
        ActivitySave out;
        out.id = save.id;
        out.saved_at = tolvane::format_rfc3339_seconds(save.saved_at);
        out.gloss = save.gloss;
        // The first file name that matches the save's id wins. When none does, `path` stays empty
        // and the JSON shows null.
        for (const auto& entry_name : entry_files) {
            if (activity::file_name_matches(entry_name, save.id)) {
                out.path = from_root(work, folder / entry_name);
                break;
            }
        }
        row.saves.push_back(std::move(out));
    }
    return row;
}

}  // namespace

nlohmann::ordered_json to_json(const ActivityRow& row) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the answer.
    nlohmann::ordered_json out;
    out["id"] = row.id;
    out["path"] = row.path;
    out["folder"] = row.folder;
    out["title"] = row.title;
    out["description"] = row.description;
    out["saved_by"] = row.saved_by;
    out["session"] = row.session;
    out["started_at"] = row.started_at;
    out["last_saved_at"] = row.last_saved_at;
    out["key_files"] = row.key_files;
    auto saves = nlohmann::ordered_json::array();
    for (const auto& save : row.saves) {
        nlohmann::ordered_json s;
        s["id"] = save.id;
        s["saved_at"] = save.saved_at;
        // A default-built JSON value is null, so the key is present even when the save has no
        // gloss.
        s["gloss"] = save.gloss ? nlohmann::ordered_json(*save.gloss) : nlohmann::ordered_json();
        s["path"] = save.path ? nlohmann::ordered_json(*save.path) : nlohmann::ordered_json();
        saves.push_back(std::move(s));
    }
    out["saves"] = std::move(saves);
    out["files"] = row.files;
    return out;
}

// Writes only the members that belong to the outcome, so `length` appears with "bad_offset" alone
// and the text with "found" alone.
nlohmann::ordered_json to_json(const Reading& reading) {
    nlohmann::ordered_json out;
    switch (reading.outcome) {
    case Reading::Outcome::found:
        out["outcome"] = "found";
        out["entry"] = reading.entry ? to_json(*reading.entry) : nlohmann::ordered_json();
        out["text"] = reading.text;
        // Null tells the caller that this was the last page.
        out["next_offset"] = reading.next_offset ? nlohmann::ordered_json(*reading.next_offset) : nlohmann::ordered_json();
        break;
    case Reading::Outcome::found_activity:
        out["outcome"] = "found_activity";
        out["activity"] = reading.activity ? to_json(*reading.activity) : nlohmann::ordered_json();
        break;
    case Reading::Outcome::bad_offset:
        out["outcome"] = "bad_offset";
        out["length"] = reading.length;
        break;
    case Reading::Outcome::activity_offset:
        out["outcome"] = "activity_offset";
        break;
    case Reading::Outcome::not_found:
        out["outcome"] = "not_found";
        break;
    case Reading::Outcome::outside:
        out["outcome"] = "outside";
        break;
    }
    return out;
}

Page page(std::string_view text, std::size_t offset) {
    // substr throws when `offset` is past the end, so callers check it first, as `read` does. The
    // page is a view into `text` and must not outlive it.
    const std::string_view rest = text.substr(offset);
    if (rest.size() <= PAGE_BYTES) return Page{rest, std::nullopt};
    // The rest is longer than a page here, so `rest[limit]` is in range. If byte 49,152 is the
    // third byte of a character, the limit moves back to 49,150 and the whole character goes to
    // the next page.
    std::size_t limit = PAGE_BYTES;
    while (limit > 0 && (static_cast<unsigned char>(rest[limit]) & 0xC0) == 0x80) --limit;
    const auto nl = rest.substr(0, limit).rfind('\n');
    // The line feed stays on this page: one at index 49,000 gives a length of 49,001, and the next
    // page begins with a fresh line.
    const std::size_t length = nl == std::string_view::npos ? limit : nl + 1;
    return Page{rest.substr(0, length), offset + length};
}

// File system failures come back as errors, while a path that leads to nothing readable is an
// ordinary outcome. Names and text are asked for only after the folder has proved to lie inside
// `work`.
IoResult<Reading> read(const fs::path& work, std::string_view path, std::uint64_t offset) {
    // 1. Place.
    auto placed = entry_place(work, path);
    if (!placed) return tolvane::Err(placed.error());
    if (!placed.value()) return read_entry_answer(Reading::Outcome::outside);
    const Place place = *placed.value();
    // 2. Containment.
    auto canonical = canonical_of(work);
    if (!canonical) return tolvane::Err(canonical.error());
    auto inside = is_inside(canonical.value(), place.folder);
    if (!inside) return tolvane::Err(inside.error());
    if (!inside.value()) return read_entry_answer(Reading::Outcome::outside);

    const fs::path file = place.folder / place.name;
    // 3. Kind.
    if (!place.name.starts_with("activity-")) {
        auto names = entry_names(place.folder);
        if (!names) return tolvane::Err(names.error());
        if (std::find(names.value().begin(), names.value().end(), place.name) == names.value().end())
            return read_entry_answer(Reading::Outcome::not_found);
        auto text = entry_text(file);
        if (!text) return tolvane::Err(text.error());
        if (!text.value()) return read_entry_answer(Reading::Outcome::not_found);
        const std::string& whole = *text.value();
        // Parsing comes before the offset check, so a file that is no entry answers "not_found"
        // whatever the offset.
        const auto entry = activity::read::parse_entry(whole, place.name);
        if (!entry) return read_entry_answer(Reading::Outcome::not_found);
        // The size is compared in 64 bits before the cast, so the cast cannot cut off a large
        // offset.
        if (offset > whole.size() || read_entry_continues_character(whole, static_cast<std::size_t>(offset))) {
            Reading out = read_entry_answer(Reading::Outcome::bad_offset);
            out.length = whole.size();
            return out;
        }
        const Page cut = page(whole, static_cast<std::size_t>(offset));
        Reading out = read_entry_answer(Reading::Outcome::found);
        // The row is built from the whole text, so each page carries the same full entry row.
        out.entry = row_of(*entry, whole, from_root(work, file));
        // Copied because the page is a view into `text`, which ends with this block.
        out.text = std::string(cut.text);
        out.next_offset = cut.next_offset;
        return out;
    }

    auto md = md_files(place.folder);
    if (!md) return tolvane::Err(md.error());
    // One listing serves two ends: it shows whether the activity file is there, and it collects
    // the other names, in which the saves look for their entry files.
    std::vector<std::string> entry_files;
    bool listed = false;
    for (const auto& name : md.value()) {
        if (name.starts_with("activity-"))
            listed = listed || name == place.name;
        else
            entry_files.push_back(name);
    }
    if (!listed) return read_entry_answer(Reading::Outcome::not_found);
    auto text = entry_text(file);
    if (!text) return tolvane::Err(text.error());
    if (!text.value()) return read_entry_answer(Reading::Outcome::not_found);
    const auto activity = activity::Activity::parse(*text.value(), place.name);
    if (!activity) return read_entry_answer(Reading::Outcome::not_found);
    // Checked last, so a missing activity asked for at offset 5 answers "not_found" and not
    // "activity_offset".
    if (offset != 0) return read_entry_answer(Reading::Outcome::activity_offset);
    Reading out = read_entry_answer(Reading::Outcome::found_activity);
    out.activity = read_entry_activity_row(*activity, work, place.folder, place.name, entry_files);
    return out;
}

}  // namespace activity_capture::listing
