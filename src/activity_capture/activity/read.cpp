// Activity folders, entry files and the places of paths in a working folder.
#include "activity_capture/activity/read.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include <nlohmann/json.hpp>

#include "activity_capture/frontmatter.h"
#include "ground/utf8.h"
#include "lib/app_state.h"
#include "lib/time_text.h"
#include "session_routing/session_routing.h"

namespace fs = std::filesystem;

namespace activity_capture::listing {

namespace {

// Reads activity folders and the entry files in them, and turns written paths into places under a
// working folder and back. The listing half answers with IoResult where it touches the disk, so a
// caller learns why a read failed; the read half passes over what it cannot open or parse and
// returns the rest. Text goes from a folder listing through a regular-file check and entry_text,
// which limits size and requires UTF-8, to a parser: names starting with "activity-" go to
// Activity::parse, other Markdown names to parse_entry. Nothing is kept between calls.
constexpr std::string_view read_ACTIVITY_PREFIX = "activity-";
// An entry of a few hundred kilobytes is large; a file past this size is no entry the core wrote
// and is refused rather than read into memory.
constexpr off_t read_MAX_FILE_BYTES = 32 * 1024 * 1024;

IoFailure read_failure(int code) { return IoFailure{code}; }

bool read_is_activity_name(std::string_view name) { return name.starts_with(read_ACTIVITY_PREFIX); }

// Markdown: the text after the last dot is exactly "md", and a name that is only ".md" has none.
bool read_has_md_extension(std::string_view name) {
    // Case counts: "a.b.md" passes on its last dot, "a.MD" does not. A dot at position 0 makes the
    // whole name a hidden file without an extension.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "md";
}

// The components of a path without empty ones (repeated or trailing separators) and without "."
// after the first, the way a path split by its components reads.
std::vector<fs::path> read_components(const fs::path& path) {
    // "a//b/./c/" gives a, b, c, while "./a" keeps its leading "." as a component. ".." is left as
    // it stands: this compares spelling and resolves nothing.
    std::vector<fs::path> out;
    for (const auto& part : path) {
        if (part.empty()) continue;
        if (part == "." && !out.empty()) continue;
        out.push_back(part);
    }
    return out;
}

// `path` without `prefix` as leading whole components; nothing when it is not one.
std::optional<fs::path> read_strip_prefix(const fs::path& path, const fs::path& prefix) {
    // Whole components are compared, so "/w/a" leads "/w/a/b" but not "/w/ab". Equal paths give an
    // empty path, which is different from nothing.
    const auto whole = read_components(path);
    const auto lead = read_components(prefix);
    // Must come before std::equal, which reads as many components from `whole` as `lead` has and
    // would run past the end of a shorter path.
    if (lead.size() > whole.size()) return std::nullopt;
    if (!std::equal(lead.begin(), lead.end(), whole.begin())) return std::nullopt;
    fs::path rest;
    for (std::size_t i = lead.size(); i < whole.size(); ++i) rest /= whole[i];
    return rest;
}

// One plain name that can be joined below a folder without leaving it: not empty, not "." or "..",
// and not the root.
bool read_is_ordinary(const fs::path& part) {
    return !part.empty() && part != "." && part != ".." && !part.has_root_directory() && part.native() != "/";
}

}  // namespace

// ENOTDIR counts as absence too: when a leading component is a file, nothing can exist below it.
bool is_absent(const IoFailure& failure) { return failure.code == ENOENT || failure.code == ENOTDIR; }

// Resolves links and needs the path to exist, so a missing path comes back as a failure that
// is_absent recognises.
IoResult<fs::path> canonical_of(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::canonical(path, ec);
    if (ec) return tolvane::Err(read_failure(ec.value()));
    return out;
}

tolvane::Result<std::string> turn_dir(const std::string& window, tolvane::AppState& app,
                                      const std::string& conversation_id) {
    // Both the lookup and the use of the found window happen inside the callback, so the iterator
    // into the map is never used after `with` returns.
    return app.windows.with([&](std::map<std::string, tolvane::WindowState>& windows) -> tolvane::Result<std::string> {
        const auto it = windows.find(window);
        if (it == windows.end()) return tolvane::fail("Window state not found");
        return session_routing::context_dir_for_conversation(it->second, conversation_id);
    });
}

// The working folder's own activity folder comes first, without a check that it exists, then one
// for each direct subfolder in listing order. Deeper folders are not searched. One failed open,
// listing or kind check fails the whole call, where activity_dirs would return a partial list.
IoResult<std::vector<fs::path>> entry_dirs(const fs::path& work) {
    std::vector<fs::path> out{work / ".tolvane" / "activity"};
    auto folder = platform::open_folder(work);
    if (!folder) return tolvane::Err(folder.error());
    auto names = platform::list_names(folder.value());
    if (!names) return tolvane::Err(names.error());
    for (const auto& name : names.value()) {
        auto kind = platform::entry_kind_at(folder.value(), name);
        if (!kind) return tolvane::Err(kind.error());
        if (kind.value() == platform::EntryKind::folder) out.push_back(work / name / ".tolvane" / "activity");
    }
    return out;
}

IoResult<std::vector<std::string>> md_files(const fs::path& folder_path) {
    std::vector<std::string> out;
    auto folder = platform::open_folder(folder_path);
    if (!folder) {
        // A folder that does not exist simply holds no files; other failures reach the caller.
        if (is_absent(folder.error())) return out;
        return tolvane::Err(folder.error());
    }
    auto names = platform::list_names(folder.value());
    if (!names) return tolvane::Err(names.error());
    for (const auto& name : names.value()) {
        if (!read_has_md_extension(name)) continue;
        // The own type, a link not followed: anything but a regular file is passed over.
        auto kind = platform::regular_size_at(folder.value(), name);
        if (!kind) {
            // EINVAL stands for something that is not a regular file. Absence here means the file
            // went away between the listing and this check, which must not fail the whole listing.
            if (kind.error().code == EINVAL || is_absent(kind.error())) continue;
            return tolvane::Err(kind.error());
        }
        // The size check above needs the raw name to find the file on disk; the caller gets the
        // text form, which may differ when the name is not valid UTF-8.
        out.push_back(utf8::lossy(name));
    }
    return out;
}

// The Markdown files of the folder that are not activity files, in the order md_files gives them;
// its failures pass through unchanged.
IoResult<std::vector<std::string>> entry_names(const fs::path& folder) {
    auto names = md_files(folder);
    if (!names) return names;
    std::vector<std::string> out;
    for (auto& name : names.value())
        if (!read_is_activity_name(name)) out.push_back(std::move(name));
    return out;
}

// Three outcomes: the text, an empty optional when there is no usable file, or an error. A missing
// folder counts as no file. The file is opened by name within its opened parent folder.
IoResult<std::optional<std::string>> entry_text(const fs::path& file) {
    auto folder = platform::open_folder(file.parent_path());
    if (!folder) {
        if (is_absent(folder.error())) return std::optional<std::string>();
        return tolvane::Err(folder.error());
    }
    // Never through a link, never waiting on a pipe, never past the cap.
    auto text = platform::read_regular_at(folder.value(), file.filename().string(), read_MAX_FILE_BYTES);
    if (!text) {
        // A link or anything but a regular file swapped in for the file reads as missing.
        if (is_absent(text.error()) || text.error().code == ELOOP || text.error().code == EINVAL)
            return std::optional<std::string>();
        return tolvane::Err(text.error());
    }
    // Text that is not UTF-8 is treated as no entry, so the parsers fed from here can rely on
    // valid UTF-8.
    if (!utf8::valid(text.value())) return std::optional<std::string>();
    return std::optional<std::string>(std::move(text).value());
}

// With work "/w", both "/w/.tolvane/activity/a.md" and ".tolvane/activity/a.md" give the folder
// "/w/.tolvane/activity" and the name "a.md". "sub/.tolvane/activity/a.md" is accepted as well,
// but "x/y/.tolvane/activity/a.md" has five components and gives nothing. Neither the file's
// existence nor its extension is checked.
IoResult<std::optional<Place>> entry_place(const fs::path& work, std::string_view raw) {
    const std::string text(utf8::trim_white_space(raw));
    fs::path relative(text);
    if (relative.is_absolute()) {
        auto rest = read_strip_prefix(relative, work);
        if (!rest) {
            // The disk is asked only when the spelling of `work` does not lead the path. This
            // covers an absolute path written in resolved form while `work` goes through a link.
            auto canonical = canonical_of(work);
            if (!canonical) return tolvane::Err(canonical.error());
            rest = read_strip_prefix(relative, canonical.value());
        }
        if (!rest) return std::optional<Place>();
        relative = *rest;
    }
    const auto parts = read_components(relative);
    // The working folder itself, or blank input, leaves no components.
    if (parts.empty()) return std::optional<Place>();
    for (const auto& part : parts) {
        // Refusing ".." and "." here lets the components be joined to `work` below without
        // stepping out of it; a leading "./" is refused too.
        if (!read_is_ordinary(part) || !utf8::valid(part.native())) return std::optional<Place>();
    }
    if (parts.size() == 3 && parts[0] == ".tolvane" && parts[1] == "activity")
        return std::optional<Place>(Place{work / ".tolvane" / "activity", parts[2].native()});
    if (parts.size() == 4 && parts[1] == ".tolvane" && parts[2] == "activity") {
        Place place{work / parts[0] / ".tolvane" / "activity", parts[3].native()};
        // The first component must be a folder or not exist yet. Absence is accepted at both steps
        // because a place can be named before anything is there; any other kind gives nothing.
        auto root = platform::open_folder(work);
        if (!root) {
            if (is_absent(root.error())) return std::optional<Place>(std::move(place));
            return tolvane::Err(root.error());
        }
        auto kind = platform::entry_kind_at(root.value(), parts[0].native());
        if (!kind) {
            if (is_absent(kind.error())) return std::optional<Place>(std::move(place));
            return tolvane::Err(kind.error());
        }
        if (kind.value() == platform::EntryKind::missing || kind.value() == platform::EntryKind::folder)
            return std::optional<Place>(std::move(place));
        return std::optional<Place>();
    }
    return std::optional<Place>();
}

// Works on text alone, without the disk, so the caller supplies the resolved form of `work`.
// "src/./a/../b.cpp" gives "src/b.cpp", "../x" gives nothing, and "a/.." gives an empty text
// rather than nothing.
std::optional<std::string> relative_of(const fs::path& work, const fs::path& canonical, std::string_view raw) {
    const std::string text(utf8::trim_white_space(raw));
    fs::path path(text);
    if (path.is_absolute()) {
        auto rest = read_strip_prefix(path, work);
        // The path may be written with either spelling of the working folder; the given one is
        // tried first.
        if (!rest) rest = read_strip_prefix(path, canonical);
        if (rest) {
            path = *rest;
        } else {
            // An absolute path outside the working folder keeps its components without the leading
            // separators: "/etc/hosts" becomes "etc/hosts". Separators alone become an empty path.
            const auto first = text.find_first_not_of("/\\");
            path = fs::path(first == std::string::npos ? std::string() : text.substr(first));
        }
    }
    std::vector<std::string> names;
    for (const auto& part : path) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." with no name left to remove would climb above the working folder, so the
            // whole path is refused.
            if (names.empty()) return std::nullopt;
            names.pop_back();
            continue;
        }
        if (!read_is_ordinary(part)) return std::nullopt;
        names.push_back(utf8::lossy(part.native()));
    }
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += '/';
        out += name;
    }
    return out;
}

// For a path under `work` the result is relative to it: "/w/a/b.md" gives "a/b.md", and `work`
// itself gives an empty text. A path elsewhere is written whole.
std::string from_root(const fs::path& work, const fs::path& path) {
    const fs::path rest = read_strip_prefix(path, work).value_or(path);
    std::string out;
    for (const auto& part : rest) {
        if (part.empty()) continue;
        // The root component already is a slash, so none is added after it: "/" then "etc" gives
        // "/etc", not "//etc".
        if (!out.empty() && out != "/") out += '/';
        out += part.native() == "/" ? std::string("/") : utf8::lossy(part.native());
    }
    return out;
}

// `canonical_work` must already be resolved, since it is compared with the resolved form of
// `path`; a link leading out of the folder therefore gives false. A path that does not exist
// counts as inside, so true does not show that it exists.
IoResult<bool> is_inside(const fs::path& canonical_work, const fs::path& path) {
    auto resolved = canonical_of(path);
    if (!resolved) {
        if (is_absent(resolved.error())) return true;
        return tolvane::Err(resolved.error());
    }
    return read_strip_prefix(resolved.value(), canonical_work).has_value();
}

}  // namespace activity_capture::listing

namespace activity_capture::activity::read {

namespace {

constexpr std::string_view read_APP_PREFIX = "tolvane-desktop ";

// The lines are views into `text` and must not outlive it. "a\r\nb\n" gives "a", "b" and a last
// empty line; an empty text gives one empty line.
std::vector<std::string_view> read_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::optional<std::uint32_t> read_u32(std::string_view text) {
    std::uint32_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The whole text must be digits that fit in 32 bits: "2" is read, while "2a", "+2", "-1", the
    // empty text and "4294967296" give nothing.
    if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
    return value;
}

// request_files: a JSON list of lists of texts, as long as the requests; paths kept only when
// they are among the entry's files.
std::vector<std::vector<std::string>> read_request_files(const std::optional<std::string>& value,
                                                         const SavedEntry& entry) {
    // The result is either as long as entry.requests, position by position, or empty; one item of
    // the wrong type drops it all. Requests and files must be filled in first. With files {a.cpp}
    // and two requests, [["a.cpp","b.cpp"],[]] gives {{a.cpp},{}}.
    if (!value) return {};
    // The false argument turns off exceptions: malformed JSON comes back as a discarded value,
    // tested next.
    nlohmann::json parsed = nlohmann::json::parse(*value, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array() || parsed.size() != entry.requests.size()) return {};
    std::vector<std::vector<std::string>> out;
    for (const auto& inner : parsed) {
        if (!inner.is_array()) return {};
        std::vector<std::string> paths;
        for (const auto& item : inner) {
            if (!item.is_string()) return {};
            const auto& path = item.get_ref<const std::string&>();
            if (std::find(entry.files.begin(), entry.files.end(), path) != entry.files.end()) paths.push_back(path);
        }
        out.push_back(std::move(paths));
    }
    return out;
}

std::vector<std::optional<std::string>> read_request_activities(const std::optional<std::string>& value,
                                                                const SavedEntry& entry) {
    if (!value) return {};
    const auto items = frontmatter::list(*value);
    // A list of another length cannot be matched to the requests by position, so it is dropped
    // whole.
    if (items.size() != entry.requests.size()) return {};
    std::vector<std::optional<std::string>> out;
    for (const auto& item : items) {
        // A "-" or an id missing from entry.activities still takes an empty slot; skipping it
        // would shift later ids onto the wrong requests. entry.activities must be filled before
        // this runs.
        if (item != "-" && std::find(entry.activities.begin(), entry.activities.end(), item) != entry.activities.end())
            out.emplace_back(item);
        else
            out.emplace_back(std::nullopt);
    }
    return out;
}

// Calls `fn` with the shown name and the text of each matching file. A folder or file that cannot
// be read is passed over without a report, so callers cannot tell an unreadable folder from an
// empty one.
template <class Fn>
void read_each_md(const fs::path& folder_path, bool activities_only, Fn&& fn) {
    auto folder = platform::open_folder(folder_path);
    if (!folder) return;
    auto names = platform::list_names(folder.value());
    if (!names) return;
    std::vector<std::string> kept;
    for (const auto& name : names.value()) {
        const std::string shown = utf8::lossy(name);
        if (!shown.ends_with(".md")) continue;
        if (activities_only && !shown.starts_with("activity-")) continue;
        if (!platform::regular_size_at(folder.value(), name)) continue;
        // The raw name is kept because it is what opens the file again below; the lossy form
        // serves the tests above and the callback.
        kept.push_back(name);
    }
    // Sorting makes the order of the callbacks, and so of the results, independent of the order in
    // which the disk lists names.
    std::sort(kept.begin(), kept.end());
    for (const auto& name : kept) {
        auto text = listing::entry_text(folder_path / name);
        if (!text || !text.value()) continue;
        fn(utf8::lossy(name), *text.value());
    }
}

}  // namespace

// The pointers lead into this Folder's own activities, so they hold only while the Folder lives
// and that list is unchanged. Both texts must match exactly.
std::vector<const Activity*> Folder::open_for(std::string_view session_id, std::string_view folder) const {
    std::vector<const Activity*> out;
    for (const auto& activity : activities)
        if (activity.session_id == session_id && activity.folder == folder) out.push_back(&activity);
    return out;
}

// The steps depend on their order: activities, files and requests are filled before the two
// per-request lists, which are checked against them. A missing required key or an unsupported
// schema refuses the whole entry, while bad per-request lists only come out empty.
std::optional<SavedEntry> parse_entry(std::string_view text, std::string_view file_name) {
    const auto front = frontmatter::parse(text);
    if (!front) return std::nullopt;
    const auto type = front->get("type");
    const auto kind = front->get("kind");
    const auto schema_text = front->get("schema");
    if (!type || !kind || !schema_text || *type != "activity" || *kind != "save") return std::nullopt;
    const auto schema = read_u32(*schema_text);
    // A schema above the one this program writes is refused rather than read by rules that may not
    // fit it.
    if (!schema || *schema < 1 || *schema > entry::SCHEMA) return std::nullopt;

    SavedEntry entry;
    entry.schema = *schema;
    const auto id = front->get("id");
    // The name must end with the id's tail: the id "ab12-cd34-ef56" needs a name ending in
    // "-cd34ef56.md". A file renamed or copied under another id is not read.
    if (!id || !file_name_matches(file_name, *id)) return std::nullopt;
    entry.id = *id;
    const auto saved_at = front->get("saved_at");
    if (!saved_at) return std::nullopt;
    const auto time = tolvane::parse_rfc3339(*saved_at);
    if (!time) return std::nullopt;
    entry.saved_at = *time;
    if (const auto v = front->get("activities")) entry.activities = frontmatter::list(*v);

    const std::string& body = front->body;
    // Sections are found after a line feed; the body begins right after the closing line.
    const std::string framed = "\n" + body;
    // Paths under Changes come first, then those under Files. The schema is passed along because
    // it decides how a heading's text is read.
    entry.files = headings(section(framed, "Changes"), entry.schema);
    for (auto& path : headings(section(framed, "Files"), entry.schema)) entry.files.push_back(std::move(path));
    entry.requests = requests_of(section(framed, "Requests"));
    entry.request_files = read_request_files(front->get("request_files"), entry);
    entry.request_activities = read_request_activities(front->get("request_activities"), entry);
    if (entry.schema == 1) {
        std::string why = section_text(section(framed, "Why"));
        // In a schema 1 entry the reason stands in the Why section. The fixed sentence marks the
        // lack of one, so `why` stays unset instead of holding it as a real reason.
        if (!why.empty() && why != "No reason recorded.") entry.why = std::move(why);
    }

    // Asks only that the key is present; the value is moved in without being examined.
    const auto required = [&](std::string_view key, std::string& into) {
        auto v = front->get(key);
        if (!v) return false;
        into = std::move(*v);
        return true;
    };
    std::string app;
    if (!required("workspace", entry.workspace) || !required("folder", entry.folder) ||
        !required("session", entry.session) || !required("session_id", entry.session_id) ||
        !required("author_id", entry.author.id) || !required("author_name", entry.author.name) ||
        !required("app", app))
        return std::nullopt;
    // "tolvane-desktop X" is kept as "X". A value without that prefix leaves `app` empty but does
    // not refuse the entry.
    entry.app = app.starts_with(read_APP_PREFIX) ? app.substr(read_APP_PREFIX.size()) : std::string();
    if (const auto v = front->get("agents")) entry.agents = frontmatter::list(*v);
    entry.why_model = front->get("why_model");
    return entry;
}

// Needs only a readable front matter: type, kind, id and file name are not checked as in
// parse_entry. A path with headings in both sections appears twice, the one from Changes first.
std::vector<std::pair<std::string, entry::Change>> changes(std::string_view text) {
    std::vector<std::pair<std::string, entry::Change>> out;
    const auto front = frontmatter::parse(text);
    if (!front) return out;
    const std::string framed = "\n" + front->body;
    // An entry without a schema that reads as a number is taken as written before plain headings.
    const auto schema_text = front->get("schema");
    const auto schema = schema_text ? read_u32(*schema_text).value_or(1) : 1;
    // A middle dot with a space on each side, in its UTF-8 bytes.
    constexpr std::string_view sep = " \xC2\xB7 ";
    for (const char* name : {"Changes", "Files"}) {
        const auto sec = section(framed, name);
        if (!sec) continue;
        for (const auto line : read_lines(*sec)) {
            if (!line.starts_with("#### ")) continue;
            const auto rest = line.substr(5);
            // The path ends at the first separator and the label at the last one: "#### a.cpp ·
            // LABEL · more" gives "a.cpp" and "LABEL". With a single separator the label runs to
            // the end of the line. A heading with no separator or no path is skipped.
            const auto first = rest.find(sep);
            if (first == std::string_view::npos || first == 0) continue;
            auto label = rest.substr(first + sep.size());
            if (const auto last = label.rfind(sep); last != std::string_view::npos) label = label.substr(0, last);
            auto change = entry::Change::from_label(entry::read_heading_field(label, schema));
            // A label that names no known change skips this heading only; the others are still
            // read.
            if (!change) continue;
            out.emplace_back(entry::read_heading_field(rest.substr(0, first), schema), std::move(*change));
        }
    }
    return out;
}

// One pass over the folder fills both lists, each in file name order. A file that does not parse
// is left out, and an "activity-" file that fails is not tried as an entry.
Folder read_dir(const fs::path& folder) {
    Folder out;
    read_each_md(folder, false, [&](const std::string& name, const std::string& text) {
        if (name.starts_with("activity-")) {
            if (auto activity = Activity::parse(text, name)) out.activities.push_back(std::move(*activity));
        } else if (auto entry = parse_entry(text, name)) {
            out.entries.push_back(std::move(*entry));
        }
    });
    return out;
}

// The paths are relative to the workspace, its own folder first and the subfolders sorted by name.
// `complete` tells whether the list can be taken as whole: it stays false when the workspace
// cannot be opened or listed, though the first path is still returned.
ActivityDirs activity_dirs(const fs::path& workspace) {
    ActivityDirs out;
    out.dirs.push_back(".tolvane/activity");
    auto folder = platform::open_folder(workspace);
    if (!folder) return out;
    auto names = platform::list_names(folder.value());
    if (!names) return out;
    out.complete = true;
    std::vector<std::string> tops;
    for (const auto& name : names.value()) {
        auto kind = platform::entry_kind_at(folder.value(), name);
        if (!kind) {
            // One entry of unknown kind may be a folder that is now missing from the list, so the
            // result is marked incomplete and the rest is still gathered.
            out.complete = false;
            continue;
        }
        if (kind.value() == platform::EntryKind::folder) tops.push_back(utf8::lossy(name));
    }
    std::sort(tops.begin(), tops.end());
    for (const auto& top : tops) out.dirs.push_back(top + "/.tolvane/activity");
    return out;
}

// Entry files are filtered out by name before their text is read, which makes this cheaper than
// read_dir when only activities are needed.
std::vector<Activity> activities_in(const fs::path& folder) {
    std::vector<Activity> out;
    read_each_md(folder, true, [&](const std::string& name, const std::string& text) {
        if (auto activity = Activity::parse(text, name)) out.push_back(std::move(*activity));
    });
    return out;
}

}  // namespace activity_capture::activity::read
