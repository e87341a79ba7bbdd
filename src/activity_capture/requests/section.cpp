#include "activity_capture/requests/section.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "activity_capture/plain_text.h"
#include "ground/utf8.h"

namespace activity_capture::requests {

namespace {

// Every run of white space made one blank, none at the ends (ASCII white space only for a text
// that is not UTF-8).
std::string section_collapse(std::string_view text) {
    if (utf8::valid(text)) return utf8::collapse_white_space(text);
    std::string out;
    constexpr std::string_view blanks = " \t\n\v\f\r";
    while (true) {
        const auto start = text.find_first_not_of(blanks);
        if (start == std::string_view::npos) break;
        auto end = text.find_first_of(blanks, start);
        if (end == std::string_view::npos) end = text.size();
        if (!out.empty()) out += ' ';
        out += text.substr(start, end - start);
        text = text.substr(end);
    }
    return out;
}

// Overlapping occurrences: two adjacent "\nrequests_by: none\n" lines share their line feed and
// still count as two.
std::size_t section_count(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

std::string section_replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Replaces the first `from`; false when there is none.
bool section_replace_first(std::string& text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    if (at == std::string::npos) return false;
    text.replace(at, from.size(), to);
    return true;
}

std::string section_request_line(const assign::Request& request) {
    std::string line = "- " + plain_text::written(section_replace_all(section_collapse(request.text), " \u00b7 ", " - "));
    std::vector<std::string> files;
    for (const auto& file : request.files) {
        if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
    }
    if (!files.empty()) {
        line += " \u00b7 ";
        // File names the agent chose: no HTML or link in them is live, and no " · " in one is
        // taken for the line's last separator, which ends the request's text.
        for (std::size_t i = 0; i < files.size(); ++i) line += (i > 0 ? ", " : "") + plain_text::written_field(files[i]);
    }
    return line + "\n";
}

std::string section_requests_text(const std::vector<Group>& groups) {
    std::string out = "## Requests\n\n";
    for (const auto& group : groups) {
        if (group.requests.empty()) continue;
        if (group.title) out += "### " + plain_text::written(assign::tidy(*group.title, assign::TITLE_MAX)) + "\n";
        for (const auto& request : group.requests) out += section_request_line(request);
        out += "\n";
    }
    return out;
}

// Activity ids are written as they are; one read back from a hand-edited or agent-written activity
// file could hold a line break, a comma or a quote that would end the line or split the list, so
// such an id alone is written quoted.
std::string section_id_item(const std::string& id) {
    for (const char c : id) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"' || c == ',' || c == '[' || c == ']') {
            return entry::yaml_scalar(id);
        }
    }
    return id;
}

// The schemas whose entries wait: 2, written before plain file headings, and the writer's own.
constexpr std::uint32_t SECTION_OLDEST_WAITING_SCHEMA = 2;

// The schema a waiting entry's front matter names on a line of its own, when it is one that waits.
std::optional<std::uint32_t> section_waiting_schema(std::string_view front) {
    for (std::uint32_t schema = SECTION_OLDEST_WAITING_SCHEMA; schema <= entry::SCHEMA; ++schema) {
        if (front.find("\nschema: " + std::to_string(schema) + "\n") != std::string_view::npos) return schema;
    }
    return std::nullopt;
}

std::string section_missing_lines(entry::MissingReason reason) {
    return "\nrequests_by: none\nrequests_missing: " + std::string(entry::missing_label(reason)) + "\n";
}

}  // namespace

Rewrite Rewrite::of(const assign::Assignment& assignment, std::vector<std::string> activity_ids,
                    RequestsOutcome outcome) {
    Rewrite rewrite;
    rewrite.activity_ids = std::move(activity_ids);
    rewrite.outcome = std::move(outcome);
    rewrite.changes = assignment.changes;
    Group loose;
    for (const auto& request : assignment.requests) {
        if (!request.activity || *request.activity >= assignment.joined.size()) loose.requests.push_back(request);
    }
    if (!loose.requests.empty()) rewrite.groups.push_back(std::move(loose));
    for (std::size_t i = 0; i < assignment.joined.size(); ++i) {
        Group group{assignment.joined[i].title, {}};
        for (const auto& request : assignment.requests) {
            if (request.activity == i) group.requests.push_back(request);
        }
        if (!group.requests.empty()) rewrite.groups.push_back(std::move(group));
    }
    return rewrite;
}

std::string activities_line(const std::vector<std::string>& ids) {
    std::string line = "activities: [";
    for (std::size_t i = 0; i < ids.size(); ++i) line += (i > 0 ? ", " : "") + section_id_item(ids[i]);
    return line + "]";
}

std::string render(const entry::Entry& entry, const entry::SaveMeta& meta, const std::vector<std::string>& activity_ids) {
    auto lines = entry::shared_header(entry, meta);
    lines.push_back(activities_line(activity_ids));
    if (meta.requests_missing) lines.emplace_back("request_activities: []");
    lines.emplace_back("requests_by: none");
    if (meta.requests_missing) lines.push_back("requests_missing: " + std::string(entry::missing_label(*meta.requests_missing)));
    lines.push_back("app: " + entry::yaml_scalar("tolvane-desktop " + meta.app_version));
    lines.emplace_back("---");
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    out += "\n";
    out += entry::heading(meta);
    out += WAITING_MARKER;
    out += "## Changes\n\n";
    out += entry::file_sections(entry, meta);
    return out;
}

std::optional<std::pair<std::string_view, std::string_view>> waiting_entry(std::string_view text) {
    if (text.size() <= 3 || text.substr(0, 4) != "---\n") return std::nullopt;
    const auto close = text.find("\n---\n", 4);
    if (close == std::string_view::npos) return std::nullopt;
    const auto front = text.substr(0, close + 5);
    const auto body = text.substr(close + 5);
    if (!section_waiting_schema(front)) return std::nullopt;
    if (front.find("\nkind: save\n") == std::string_view::npos) return std::nullopt;
    if (section_count(front, "\nrequests_by: none\n") != 1) return std::nullopt;
    if (front.find("\nrequests_missing: ") != std::string_view::npos) return std::nullopt;
    if (section_count(front, "\nactivities: ") != 1) return std::nullopt;
    if (section_count(body, WAITING_MARKER) != 1) return std::nullopt;
    return std::pair{front, body};
}

std::optional<std::string> rewrite(std::string_view text, const Rewrite& rewrite) {
    const auto waiting = waiting_entry(text);
    if (!waiting) return std::nullopt;
    std::string front(waiting->first);
    std::string body(waiting->second);
    const std::uint32_t schema = *section_waiting_schema(front);

    // The activities the Save joined replace whatever the line held.
    const auto activities_at = front.find("\nactivities: ");
    const auto activities_end = front.find('\n', activities_at + 1);
    if (activities_end == std::string::npos) return std::nullopt;
    front = front.substr(0, activities_at) + "\n" + activities_line(rewrite.activity_ids) + front.substr(activities_end);

    // How the requests were obtained.
    std::string outcome_lines;
    if (const auto* answered = std::get_if<Answered>(&rewrite.outcome)) {
        outcome_lines = "\nrequests_by: ai\nrequests_model: " + entry::yaml_scalar(answered->model) + "\n";
    } else if (const auto* missing = std::get_if<Missing>(&rewrite.outcome)) {
        outcome_lines = section_missing_lines(missing->reason);
    } else {
        outcome_lines = section_missing_lines(std::get<MissingWithLabel>(rewrite.outcome).reason);
    }
    section_replace_first(front, "\nrequests_by: none\n", outcome_lines);

    // Which activity each request belongs to, and its files.
    std::vector<const assign::Request*> all;
    for (const auto& group : rewrite.groups) {
        for (const auto& request : group.requests) all.push_back(&request);
    }
    std::string items;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& at = all[i]->activity;
        items += (i > 0 ? ", " : "") +
                 (at && *at < rewrite.activity_ids.size() ? section_id_item(rewrite.activity_ids[*at]) : entry::yaml_scalar("-"));
    }
    section_replace_first(front, "\nrequests_by:", "\nrequest_activities: [" + items + "]\nrequests_by:");
    if (!all.empty()) {
        auto files = nlohmann::json::array();
        for (const auto* request : all) files.push_back(request->files);
        // A path that is not UTF-8 is written with U+FFFD rather than failing the rewrite.
        const auto json_text = files.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        section_replace_first(front, "\nrequests_by:", "\nrequest_files: " + entry::yaml_scalar(json_text) + "\nrequests_by:");
    }

    // The requests section.
    if (!all.empty()) section_replace_first(body, WAITING_MARKER, section_requests_text(rewrite.groups));

    // One summary paragraph under each changed file's heading, looked for only where the file
    // headings stand: in the changes section.
    const auto changes_at = body.find("\n## Changes\n");
    for (const auto& [path, summary] : rewrite.changes) {
        if (changes_at == std::string::npos) break;
        const auto at = body.find("\n#### " + entry::heading_field(path, schema) + " \u00b7 ", changes_at);
        if (at == std::string::npos) continue;
        const auto line_end = body.find('\n', at + 1);
        if (line_end == std::string::npos || body.compare(line_end, 2, "\n\n") != 0) continue;
        body.insert(line_end + 2, plain_text::written(section_collapse(summary)) + "\n\n");
    }
    return front + body;
}

}  // namespace activity_capture::requests
