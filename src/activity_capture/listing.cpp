// Listing activity entries.
#include "activity_capture/listing.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "activity_capture/frontmatter.h"
#include "activity_capture/requests/section.h"
#include "ground/utf8.h"
#include "lib/time_text.h"
#include "platform/dirfd.h"

namespace fs = std::filesystem;

namespace activity_capture::listing {

namespace {

// The caller's conditions in the form `listing_matches` compares. An absent field does not
// restrict, and `author_lower` must be set whenever `author` is, since it is read without a check.
struct ListingFilter {
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> author;  // as given, trimmed
    std::optional<std::string> author_lower;
    std::optional<std::string> file;
};

// Blank text counts as not given, so an argument of spaces gives none.
std::optional<std::string> listing_trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string out(utf8::trim_white_space(*text));
    if (out.empty()) return std::nullopt;
    return out;
}

// Tests the parsed entry against every condition, cheapest rejections first where they need no
// formatting. The source's label matters for the shared root folder, where entries of several
// folders may lie together. An author matches by exact id or by any part of the name, ignoring
// case.
bool listing_matches(const activity::read::SavedEntry& entry, const Source& source, const ListingFilter& filter) {
    if (source.label && entry.folder != *source.label) return false;
    if (filter.author && entry.author.id != *filter.author &&
        utf8::lower_case(entry.author.name).find(*filter.author_lower) == std::string::npos)
        return false;
    if (filter.file) {
        const std::string& test = *filter.file;
        const bool touched = std::any_of(entry.files.begin(), entry.files.end(), [&](const std::string& path) {
            // The slash check keeps a prefix to whole path components: "src" matches "src/a.cpp"
            // but not "srcs/a.cpp".
            return path == test || (path.size() > test.size() && path.starts_with(test) && path[test.size()] == '/');
        });
        if (!touched) return false;
    }
    if (filter.from || filter.to) {
        // The first ten characters are the date as YYYY-MM-DD, so comparing text compares days.
        // Both bounds are inclusive.
        const std::string day = tolvane::format_rfc3339_seconds(entry.saved_at).substr(0, 10);
        if (filter.from && day < *filter.from) return false;
        if (filter.to && day > *filter.to) return false;
    }
    return true;
}

// A newer day than `to`, judged by the name's first bytes alone; a cut inside a character never
// skips.
bool listing_after_day(std::string_view name, std::string_view to) {
    if (name.size() < to.size()) return false;
    // Bytes 0x80 to 0xBF continue a UTF-8 character, so the cut would fall inside one.
    if (name.size() > to.size() && (static_cast<unsigned char>(name[to.size()]) & 0xC0) == 0x80) return false;
    // With `to` "2024-05-02", a name starting "2024-05-03" is skipped, while one starting
    // "2024-05-02" is equal over the cut and stays.
    return name.substr(0, to.size()) > to;
}

Listing listing_answer(Listing::Outcome outcome, std::string text) {
    Listing out;
    out.outcome = outcome;
    out.text = std::move(text);
    return out;
}

// What `listing_sources` hands to `list`. When `early` is set it is the whole answer and the other
// fields are not used; `top` is set whenever `removed` is, and `list` relies on that.
struct ListingSources {
    std::vector<Source> sources;
    std::optional<std::string> folder;  // the answer's `folder`
    bool removed = false;
    std::optional<std::string> top;     // the asked-for top-level folder
    std::vector<std::string> unread;
    std::optional<Listing> early;       // an answer given before any entry is read
};

// Step 5: which entry folders the asked-for folder (or none) lists.
IoResult<ListingSources> listing_sources(const fs::path& work, const fs::path& canonical,
                                         const std::optional<std::string>& folder_arg) {
    ListingSources out;
    const fs::path root_dir = work / ".tolvane" / "activity";
    const auto folder = listing_trimmed(folder_arg);
    if (!folder) {
        auto dirs = entry_dirs(work);
        if (!dirs) return tolvane::Err(dirs.error());
        for (auto& dir : dirs.value()) {
            auto inside = is_inside(canonical, dir);
            if (!inside) return tolvane::Err(inside.error());
            // With no folder asked for, a directory that leads outside the workspace is reported
            // in `unread` instead of ending the listing.
            if (inside.value())
                out.sources.push_back(Source{std::move(dir), std::nullopt});
            else
                out.unread.push_back(from_root(work, dir));
        }
        std::sort(out.unread.begin(), out.unread.end());
        return out;
    }
    auto again = canonical_of(work);
    if (!again) return tolvane::Err(again.error());
    const auto relative = relative_of(work, again.value(), *folder);
    if (!relative) {
        out.early = listing_answer(Listing::Outcome::outside, *folder);
        return out;
    }
    // Only the first component counts: "lib/src" lists "lib". Without a slash, `find` gives npos
    // and the whole text is taken.
    const std::string top = relative->substr(0, relative->find('/'));
    // The workspace itself and ".tolvane" both mean the root entry folder, listed without a label.
    bool whole_top = top.empty() || top == ".tolvane";
    if (!whole_top) {
        auto dir = platform::open_folder(work);
        if (!dir) return tolvane::Err(dir.error());
        auto kind = platform::entry_kind_at(dir.value(), top);
        // An error that means the entry is absent is handled as a missing folder below; any other
        // error fails the listing.
        if (!kind && !is_absent(kind.error())) return tolvane::Err(kind.error());
        if (!kind || kind.value() == platform::EntryKind::missing) {
            // A folder that is gone has no entry folder of its own, so only root entries labelled
            // with its name can still be found.
            out.sources.push_back(Source{root_dir, top});
            out.folder = top;
            out.removed = true;
            out.top = top;
        } else if (kind.value() == platform::EntryKind::folder) {
            // An existing folder has two places to look: its own entry folder, taken whole, and
            // the root one, narrowed by label.
            out.sources.push_back(Source{work / top / ".tolvane" / "activity", std::nullopt});
            out.sources.push_back(Source{root_dir, top});
            out.folder = top;
            out.top = top;
        } else {
            // The name belongs to something other than a folder, such as a file at the top level,
            // so the root listing answers.
            whole_top = true;
        }
    }
    if (whole_top) {
        out.sources.push_back(Source{root_dir, std::nullopt});
        out.folder = "/";
    }
    // For an asked-for folder, one source leading outside turns the whole answer into `outside`,
    // before any entry is read.
    for (const auto& source : out.sources) {
        auto inside = is_inside(canonical, source.dir);
        if (!inside) return tolvane::Err(inside.error());
        if (!inside.value()) {
            out.early = listing_answer(Listing::Outcome::outside, from_root(work, source.dir));
            return out;
        }
    }
    return out;
}

}  // namespace

nlohmann::ordered_json to_json(const EntryRow& row) {
    nlohmann::ordered_json out;
    out["id"] = row.id;
    out["path"] = row.path;
    out["folder"] = row.folder;
    out["saved_by"] = row.saved_by;
    out["saved_at"] = row.saved_at;
    out["heading"] = row.heading;
    out["why"] = row.why;
    out["requests_pending"] = row.requests_pending;
    return out;
}

// The keys depend on the outcome; `text` is written as "id", "file" or "path" according to which
// answer it carries.
nlohmann::ordered_json to_json(const Listing& listing) {
    nlohmann::ordered_json out;
    switch (listing.outcome) {
    case Listing::Outcome::listed: {
        out["outcome"] = "listed";
        // Null when no folder was asked for, as distinct from "/" for the root.
        out["folder"] = listing.folder ? nlohmann::ordered_json(*listing.folder) : nlohmann::ordered_json();
        out["removed"] = listing.removed;
        auto rows = nlohmann::ordered_json::array();
        for (const auto& row : listing.entries) rows.push_back(to_json(row));
        out["entries"] = std::move(rows);
        out["more"] = listing.more;
        out["unread"] = listing.unread;
        break;
    }
    case Listing::Outcome::not_found:
        out["outcome"] = "not_found";
        out["folder"] = listing.folder.value_or("");
        break;
    case Listing::Outcome::unknown_entry:
        out["outcome"] = "unknown_entry";
        out["id"] = listing.text;
        break;
    case Listing::Outcome::no_file:
        out["outcome"] = "no_file";
        out["file"] = listing.text;
        break;
    case Listing::Outcome::outside:
        out["outcome"] = "outside";
        out["path"] = listing.text;
        break;
    }
    return out;
}

// Builds one row from the parsed entry and its raw text. The text is needed again because the
// heading and the waiting requests are taken from it, not from `entry`.
EntryRow row_of(const activity::read::SavedEntry& entry, std::string_view text, std::string path) {
    EntryRow row;
    // The entry's own reason wins; the request texts stand in only when it has none.
    if (entry.why) {
        row.why.push_back(*entry.why);
    } else {
        for (const auto& request : entry.requests)
            if (!request.text.empty()) row.why.push_back(request.text);
    }
    row.id = entry.id;
    row.folder = entry.folder;
    row.saved_by = entry.author.name;
    row.path = std::move(path);
    row.saved_at = tolvane::format_rfc3339_seconds(entry.saved_at);
    if (const auto front = frontmatter::parse(text)) {
        std::string_view body = front->body;
        while (!body.empty()) {
            const auto nl = body.find('\n');
            std::string_view line = body.substr(0, nl);
            if (line.ends_with('\r')) line.remove_suffix(1);
            // The first line starting "# " becomes the heading; "## Part" does not match. With no
            // such line the heading stays empty.
            if (line.size() >= 2 && line.starts_with("# ")) {
                row.heading = std::string(utf8::trim_white_space(line.substr(2)));
                break;
            }
            if (nl == std::string_view::npos) break;
            body.remove_prefix(nl + 1);
        }
    }
    row.requests_pending = requests::waiting_entry(text).has_value();
    return row;
}

// Tells whether any readable root entry carries this folder label, whatever the listing's filters
// are.
IoResult<bool> folder_was_saved(const fs::path& work, std::string_view name) {
    const fs::path root_dir = work / ".tolvane" / "activity";
    auto names = entry_names(root_dir);
    if (!names) return tolvane::Err(names.error());
    std::optional<IoFailure> first_failure;
    for (const auto& file : names.value()) {
        auto text = entry_text(root_dir / file);
        if (!text) {
            // A failed read is held back, since a later file may still prove the answer is true.
            // Without a match it is returned, because false would then be unproven.
            if (!first_failure) first_failure = text.error();
            continue;
        }
        if (!text.value()) continue;
        const auto entry = activity::read::parse_entry(*text.value(), file);
        if (entry && entry->folder == name) return true;
    }
    if (first_failure) return tolvane::Err(*first_failure);
    return false;
}

// Settles the filter, picks the sources, merges their file names newest first, then walks them
// once. While a cursor is pending the walk only looks for that entry; after it, matches fill the
// page. Name checks come before reading, so files ruled out by name are never opened.
IoResult<Listing> list(const fs::path& work, const Args& args) {
    auto canonical = canonical_of(work);
    if (!canonical) return tolvane::Err(canonical.error());

    ListingFilter filter;
    if (const auto file = listing_trimmed(args.file)) {
        const auto relative = relative_of(work, canonical.value(), *file);
        if (!relative) return listing_answer(Listing::Outcome::outside, *file);
        // An empty relative path is the workspace folder itself, which cannot serve as a file
        // filter.
        if (relative->empty()) return listing_answer(Listing::Outcome::no_file, *file);
        filter.file = *relative;
    }
    filter.author = listing_trimmed(args.author);
    if (filter.author) filter.author_lower = utf8::lower_case(*filter.author);
    filter.from = args.from;
    filter.to = args.to;

    auto chosen = listing_sources(work, canonical.value(), args.folder);
    if (!chosen) return tolvane::Err(chosen.error());
    if (chosen.value().early) return std::move(*chosen.value().early);
    const ListingSources& sources = chosen.value();

    std::vector<std::pair<std::string, std::size_t>> pairs;
    for (std::size_t i = 0; i < sources.sources.size(); ++i) {
        auto names = entry_names(sources.sources[i].dir);
        if (!names) return tolvane::Err(names.error());
        for (auto& name : names.value()) pairs.emplace_back(std::move(name), i);
    }
    // Descending name order across all sources; the stable sort keeps equal names in source order,
    // so pages do not shift between calls on unchanged folders. The early `break` below depends on
    // this order.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

    Listing out;
    out.folder = sources.folder;
    out.removed = sources.removed;
    out.unread = sources.unread;
    std::optional<std::string> cursor = args.before;
    for (const auto& [name, index] : pairs) {
        if (args.to && listing_after_day(name, *args.to)) continue;
        // Every later name is smaller still, so the walk can end. A name starting with the `from`
        // day itself is longer than the bound, hence greater, and stays.
        if (args.from && name < *args.from) break;
        if (cursor && !activity::file_name_matches(name, *cursor)) continue;
        const Source& source = sources.sources[index];
        auto text = entry_text(source.dir / name);
        // Unlike in `folder_was_saved`, a read error here fails the whole listing.
        if (!text) return tolvane::Err(text.error());
        if (!text.value()) continue;
        const auto entry = activity::read::parse_entry(*text.value(), name);
        if (!entry) continue;
        const bool matches = listing_matches(*entry, source, filter);
        if (cursor) {
            // The name only hints at the cursor, so the id decides. The entry must also pass the
            // filter, and it is not listed again itself.
            if (matches && entry->id == *cursor) cursor.reset();
            continue;
        }
        if (!matches) continue;
        // One match beyond the page proves there is more: with limit 2, the third match sets
        // `more` and is not added.
        if (out.entries.size() >= args.limit) {
            out.more = true;
            break;
        }
        out.entries.push_back(row_of(*entry, *text.value(), from_root(work, source.dir / name)));
    }
    // The cursor was never met, either because no such entry was found or because the filter or
    // day bounds left it out.
    if (cursor) return listing_answer(Listing::Outcome::unknown_entry, *args.before);

    if (sources.removed && !args.before && out.entries.empty()) {
        Listing not_found;
        not_found.outcome = Listing::Outcome::not_found;
        not_found.folder = sources.top;
        // With a filter, the empty page may be the filter's doing, so the root entries are
        // searched again without it. If the folder was saved, the answer is an empty listing
        // marked removed.
        if (!filter.author && !filter.file && !args.from && !args.to) return not_found;
        auto saved = folder_was_saved(work, *sources.top);
        if (!saved) return tolvane::Err(saved.error());
        if (!saved.value()) return not_found;
    }
    return out;
}

}  // namespace activity_capture::listing
