#include "activity_capture/activity/activity_file.h"

#include <algorithm>

#include "activity_capture/assign.h"
#include "activity_capture/frontmatter.h"
#include "activity_capture/plain_text.h"
#include "activity_capture/saved_entry.h"
#include "ground/utf8.h"
#include "lib/time_text.h"

namespace activity_capture::activity {

namespace {

constexpr std::string_view activity_file_separator = " \u00b7 ";  // " · "
constexpr std::size_t activity_file_title_max = 120;
constexpr std::size_t activity_file_description_max = 600;

// Ids are written bare. One that could break its line, or lose a quote to the reader, is written
// quoted instead: the reader unquotes every value, so it still reads back as itself.
std::string activity_file_bare(std::string_view value) {
    const bool risky = value.find_first_of("\n\r") != std::string_view::npos ||
                       (value.size() >= 2 && value.front() == '"' && value.back() == '"');
    return risky ? entry::yaml_scalar(value) : std::string(value);
}

// "2025-01-02 03:04" in UTC: the whole-second form cut at the minute.
std::string activity_file_minute(Time at) {
    auto text = tolvane::format_rfc3339_seconds(at).substr(0, 16);
    text[10] = ' ';
    return text;
}

// The inverse of `activity_file_minute`: exactly "YYYY-MM-DD HH:MM", a real day, in UTC. The time
// reader takes a blank between date and time, so the text is completed to a whole time for it.
std::optional<Time> activity_file_parse_minute(std::string_view text) {
    if (text.size() != 16 || text[10] != ' ') return std::nullopt;
    return tolvane::parse_rfc3339(std::string(text) + ":00Z");
}

// A Save line: time, entry id and, after the second separator, the gloss with any further
// separators. Split on the untrimmed line, so a line ending in the second separator keeps its
// empty gloss.
std::optional<SaveRow> activity_file_save_row(std::string_view rest) {
    const auto first = rest.find(activity_file_separator);
    if (first == std::string_view::npos) return std::nullopt;
    const auto at = activity_file_parse_minute(frontmatter::trimmed(rest.substr(0, first)));
    if (!at) return std::nullopt;
    rest.remove_prefix(first + activity_file_separator.size());
    SaveRow row;
    row.saved_at = *at;
    const auto second = rest.find(activity_file_separator);
    row.id = std::string(frontmatter::trimmed(rest.substr(0, second)));
    if (second != std::string_view::npos) {
        row.gloss = plain_text::read(frontmatter::trimmed(rest.substr(second + activity_file_separator.size())));
    }
    return row;
}

// Where the writer puts the sections: "Files" last, "Saves" before it, "Key files" (when there
// are key files) before that, and the description between the title and the first of them. They
// are looked for from the end, so a description that reads like a heading (a person's, or one
// written before model text was escaped) opens no section.
struct ActivityFileSections {
    std::string_view description;  // everything after the title line, up to the first section
    std::optional<std::string> key_files;
    std::optional<std::string> saves;
    std::optional<std::string> files;
};

// The last "\n## <name>\n" that starts before `before`, or npos.
std::size_t activity_file_heading(std::string_view body, std::string_view name, std::size_t before) {
    if (before == 0) return std::string_view::npos;
    const std::string opening = "\n## " + std::string(name) + "\n";
    return body.rfind(opening, before == std::string_view::npos ? before : before - 1);
}

// The text after the heading at `at` up to the next line that starts with "## ", or to `end`.
std::optional<std::string> activity_file_section_at(std::string_view body, std::size_t at, std::string_view name,
                                                    std::size_t end) {
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = at + name.size() + 5;
    if (end != std::string_view::npos && end < start) return std::string();  // the next heading shares its line feed
    auto rest = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const auto next = rest.find("\n## ");
    return std::string(next == std::string_view::npos ? rest : rest.substr(0, next + 1));
}

ActivityFileSections activity_file_sections(std::string_view body, std::size_t description_from) {
    ActivityFileSections out;
    const auto files_at = activity_file_heading(body, "Files", std::string_view::npos);
    const auto saves_at = activity_file_heading(body, "Saves", files_at);
    const auto keys_at = activity_file_heading(body, "Key files", saves_at != std::string_view::npos ? saves_at : files_at);
    out.files = activity_file_section_at(body, files_at, "Files", std::string_view::npos);
    out.saves = activity_file_section_at(body, saves_at, "Saves", files_at);
    out.key_files = activity_file_section_at(body, keys_at, "Key files", saves_at);
    // The description stops at the first section that follows it.
    std::size_t end = body.size();
    for (const auto at : {keys_at, saves_at, files_at})
        if (at != std::string_view::npos && at >= description_from) end = std::min(end, at);
    if (description_from <= end) out.description = body.substr(description_from, end - description_from);
    return out;
}

std::vector<SaveRow> activity_file_save_rows(const std::optional<std::string>& section) {
    std::vector<SaveRow> rows;
    if (!section) return rows;
    for (const auto line : frontmatter::lines(*section)) {
        if (line.substr(0, 2) != "- ") continue;
        if (auto row = activity_file_save_row(line.substr(2))) rows.push_back(std::move(*row));
    }
    return rows;
}

std::string activity_file_title(std::string_view body) {
    for (const auto line : frontmatter::lines(body)) {
        if (line.substr(0, 2) == "# ") return std::string(frontmatter::trimmed(line.substr(2)));
    }
    return {};
}

// Where the description begins: after the first line that starts with "# " and follows a line
// feed; none when there is no such line or it is the last one.
std::size_t activity_file_description_start(std::string_view body) {
    for (std::size_t from = 0;;) {
        const auto nl = body.find('\n', from);
        if (nl == std::string_view::npos) return std::string_view::npos;
        if (body.substr(nl + 1, 2) == "# ") {
            const auto end = body.find('\n', nl + 1);
            return end == std::string_view::npos ? std::string_view::npos : end + 1;
        }
        from = nl + 1;
    }
}

std::string activity_file_description(std::string_view text) {
    std::string description(frontmatter::trimmed(text));
    return description == NO_DESCRIPTION ? std::string() : description;
}

std::optional<Time> activity_file_time(const frontmatter::Parsed& front, std::string_view key) {
    const auto value = front.get(key);
    if (!value) return std::nullopt;
    return tolvane::parse_rfc3339(*value);
}

// The items are paths, names the agent chose: plain text, so no HTML or link in one is live and no
// line break in one ends its line.
std::string activity_file_bullets(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += "- " + plain_text::written_field(item) + "\n";
    return out;
}

// A plain list's items are taken whole: white space at either end is part of a file's name
// (" notes.md" is not "notes.md"). A list of the schema before is read as it was, trimmed.
std::vector<std::string> activity_file_paths(const std::optional<std::string>& section, bool plain) {
    if (!plain) return read::bullets(section);
    std::vector<std::string> paths;
    if (!section) return paths;
    for (const auto line : frontmatter::lines(*section)) {
        if (!line.starts_with("- ") || line.size() == 2) continue;
        paths.push_back(plain_text::read_field(line.substr(2)));
    }
    return paths;
}

}  // namespace

std::optional<DescriptionBy> DescriptionBy::parse(std::string_view label) {
    if (label == "none") return none();
    if (label == "ai") return ai();
    if (label == "person") return person();
    return std::nullopt;
}

std::string_view DescriptionBy::label() const {
    switch (value) {
        case Value::ai: return "ai";
        case Value::person: return "person";
        case Value::none: break;
    }
    return "none";
}

Owner Owner::from(const entry::SaveMeta& meta) {
    return Owner{meta.workspace, meta.session_id, meta.session, meta.author, meta.app_version};
}

std::string stamp(Time time) { return tolvane::format_stamp(time); }

std::string id_tail(std::string_view id) {
    std::string tail;
    for (auto it = id.rbegin(); it != id.rend() && tail.size() < 8; ++it) {
        if (*it != '-') tail.insert(tail.begin(), *it);
    }
    return tail;
}

bool file_name_matches(std::string_view file_name, std::string_view id) {
    const std::string suffix = "-" + id_tail(id) + ".md";
    return file_name.size() >= suffix.size() && file_name.substr(file_name.size() - suffix.size()) == suffix;
}

std::vector<std::string> Activity::held_key_files(const std::vector<std::string>& listed,
                                                  const std::vector<std::string>& files) {
    std::vector<std::string> held;
    for (const auto& path : listed) {
        if (held.size() == KEY_FILES_MAX) break;
        // A name may begin or end with white space: such a file is held by its own name, and
        // the trimmed form counts only for a listed name that is no file of the activity.
        const bool listed_as_is = std::find(files.begin(), files.end(), path) != files.end();
        const std::string candidate = listed_as_is ? path : std::string(frontmatter::trimmed(path));
        if (!listed_as_is && std::find(files.begin(), files.end(), candidate) == files.end()) continue;
        if (std::find(held.begin(), held.end(), candidate) != held.end()) continue;
        held.push_back(candidate);
    }
    return held;
}

std::string Activity::file_name() const {
    // A tail can only hold what a file name may: an id from outside with "/" or NUL in its last
    // characters must not lead the writer into another folder.
    std::string tail = id_tail(id);
    std::replace(tail.begin(), tail.end(), '/', '_');
    std::replace(tail.begin(), tail.end(), '\0', '_');
    return "activity-" + stamp(started_at) + "-" + tail + ".md";
}

std::string Activity::render() const {
    std::vector<std::string> lines = {
        "---",
        "type: activity",
        "schema: " + std::string(ACTIVITY_SCHEMA),
        "kind: activity",
        "id: " + activity_file_bare(id),
        "workspace: " + entry::yaml_scalar(workspace),
        "folder: " + entry::yaml_scalar(folder),
        "session: " + entry::yaml_scalar(session),
        "session_id: " + entry::yaml_scalar(session_id),
        "author_id: " + entry::yaml_scalar(author.id),
        "author_name: " + entry::yaml_scalar(author.name),
        "agents: " + entry::yaml_list(agents),
        "started_at: " + tolvane::format_rfc3339_seconds(started_at),
        "last_saved_at: " + tolvane::format_rfc3339_seconds(last_saved_at),
        "saves: " + std::to_string(saves.size()),
        "files_changed: " + std::to_string(files.size()),
        "description_by: " + std::string(description_by.label()),
        "title_by: " + std::string(title_by.label()),
        "key_files_by: " + std::string(key_files_by.label()),
    };
    if (generated_title) lines.push_back("generated_title: " + entry::yaml_scalar(*generated_title));
    if (description_through) lines.push_back("description_through: " + activity_file_bare(*description_through));
    if (description_model && description_by == DescriptionBy::ai()) {
        lines.push_back("description_model: " + entry::yaml_scalar(*description_model));
    }
    lines.push_back("app: " + entry::yaml_scalar(std::string(APP_PREFIX) + app));
    lines.push_back("---");

    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\n") + lines[i];
    text += "\n\n";

    const std::string shown_title = title_by == DescriptionBy::person() ? std::string(frontmatter::trimmed(title))
                                                                        : assign::tidy(title, activity_file_title_max);
    // A person's title and description are their own Markdown; anything else is plain text.
    text += "# " + (title_by == DescriptionBy::person() ? shown_title : plain_text::written(shown_title)) + "\n\n";
    std::string shown_description = description_by == DescriptionBy::person()
                                        ? std::string(frontmatter::trimmed(description))
                                        : plain_text::written(assign::tidy(description, activity_file_description_max));
    if (shown_description.empty()) shown_description = NO_DESCRIPTION;
    text += shown_description + "\n\n";
    if (!key_files.empty()) text += "## Key files\n\n" + activity_file_bullets(key_files) + "\n";
    text += "## Saves\n\n";
    for (const auto& row : saves) {
        text += "- " + activity_file_minute(row.saved_at);
        text += std::string(activity_file_separator) + frontmatter::one_line(row.id);
        if (row.gloss) {
            text += std::string(activity_file_separator) +
                    plain_text::written(assign::tidy(*row.gloss, activity_file_title_max));
        }
        text += "\n";
    }
    text += "\n## Files\n\n" + activity_file_bullets(files);
    return text;
}

std::optional<Activity> Activity::parse(std::string_view text, std::string_view file_name) {
    const auto front = frontmatter::parse(text);
    if (!front) return std::nullopt;
    const auto schema = front->get("schema");
    if (front->get("type") != "activity" || front->get("kind") != "activity" || !schema ||
        (*schema != ACTIVITY_SCHEMA && *schema != ACTIVITY_RAW_LISTS_SCHEMA)) {
        return std::nullopt;
    }
    const bool plain_lists = *schema == ACTIVITY_SCHEMA;
    Activity a;
    const auto id = front->get("id");
    if (!id || !file_name_matches(file_name, *id)) return std::nullopt;
    a.id = *id;

    const std::string_view body = front->body;
    const std::string title = activity_file_title(body);
    const auto description_start = activity_file_description_start(body);
    const auto sections = activity_file_sections(body, description_start);
    const std::string description =
        description_start == std::string_view::npos ? std::string() : activity_file_description(sections.description);
    a.saves = activity_file_save_rows(sections.saves);
    a.files = activity_file_paths(sections.files, plain_lists);
    a.key_files = activity_file_paths(sections.key_files, plain_lists);

    // The title and description read as the plain text they were written from, unless a person
    // wrote them: their Markdown stays as it is, byte for byte.
    a.generated_title = front->get("generated_title");
    const auto title_key = front->get("title_by");
    a.title = plain_text::read(title);
    if (title_key == "person" || (a.generated_title && *a.generated_title != a.title)) {
        a.title_by = DescriptionBy::person();
        a.title = title;
    } else if (title_key == "none") {
        a.title_by = DescriptionBy::none();
    } else {
        a.title_by = DescriptionBy::ai();
    }

    const auto workspace = front->get("workspace");
    const auto folder = front->get("folder");
    const auto session = front->get("session");
    const auto session_id = front->get("session_id");
    const auto author_id = front->get("author_id");
    const auto author_name = front->get("author_name");
    if (!workspace || !folder || !session || !session_id || !author_id || !author_name) return std::nullopt;
    a.workspace = *workspace;
    a.folder = *folder;
    a.session = *session;
    a.session_id = *session_id;
    a.author = entry::Author{*author_id, *author_name};
    if (const auto agents = front->get("agents")) a.agents = frontmatter::list(*agents);

    const auto started = activity_file_time(*front, "started_at");
    const auto last = activity_file_time(*front, "last_saved_at");
    if (!started || !last) return std::nullopt;
    a.started_at = *started;
    a.last_saved_at = *last;

    const auto description_by = front->get("description_by");
    if (!description_by) return std::nullopt;
    const auto by = DescriptionBy::parse(*description_by);
    if (!by) return std::nullopt;
    a.description_by = *by;
    a.description = *by == DescriptionBy::person() ? description : plain_text::read(description);
    a.description_model = front->get("description_model");
    const auto app = front->get("app");
    if (!app) return std::nullopt;
    if (std::string_view(*app).substr(0, APP_PREFIX.size()) == APP_PREFIX) a.app = app->substr(APP_PREFIX.size());
    if (const auto key_files_by = front->get("key_files_by")) {
        const auto parsed = DescriptionBy::parse(*key_files_by);
        if (!parsed) return std::nullopt;
        a.key_files_by = *parsed;
    }
    a.description_through = front->get("description_through");
    return a;
}

void Activity::rebuild(const std::vector<read::SavedEntry>& entries) {
    std::vector<const read::SavedEntry*> kept;
    for (const auto& entry : entries) {
        if (entry.belongs_to(id)) kept.push_back(&entry);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const read::SavedEntry* x, const read::SavedEntry* y) {
        if (x->saved_at != y->saved_at) return x->saved_at < y->saved_at;
        return x->id < y->id;
    });

    saves.clear();
    agents.clear();
    std::vector<std::string> changed;
    for (const auto* entry : kept) {
        SaveRow row;
        row.id = entry->id;
        row.saved_at = entry->saved_at;
        for (std::size_t i = 0; i < entry->requests.size() && i < entry->request_activities.size(); ++i) {
            if (entry->request_activities[i] == id) {
                row.gloss = entry->requests[i].text;
                break;
            }
        }
        saves.push_back(std::move(row));
        for (const auto& agent : entry->agents) {
            if (std::find(agents.begin(), agents.end(), agent) == agents.end()) agents.push_back(agent);
        }
        const auto paths = entry->files_for(id);
        changed.insert(changed.end(), paths.begin(), paths.end());
    }
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    files = std::move(changed);
    last_saved_at = saves.empty() ? started_at : saves.back().saved_at;
    key_files = held_key_files(key_files, files);
}

}  // namespace activity_capture::activity
