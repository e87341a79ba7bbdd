// The earlier build's `project-state.json` and `window-state.json`: each read first as its wrapped
// form and then, when that does not serve, as its bare form, from one strict parse of the text.
#include "project_records/legacy.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "ground/utf8.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "project_records/json_members.h"
#include "project_records/persisted_window.h"

namespace project_records {
namespace {

namespace jm = json_members;
using Ordered = nlohmann::ordered_json;
using Repeated = std::vector<json::RepeatedKey>;

constexpr std::string_view LEGACY_TARGET = "tolvane_desktop_lib::persistence";
constexpr const char* LEGACY_WINDOW_FILE = "window-state.json";
// The earlier build kept one agent setup per workspace, and its agent was Claude Code.
constexpr const char* LEGACY_SETUP_PROVIDER = "claude";

// A failure here does more than report a bad number: the wrapped readers pass it on, and their
// callers then try the bare form.
tolvane::Status read_version(const Ordered& value, std::uint32_t& into) {
    auto version = json::as_u32(json::Value(value));
    if (!version) return tolvane::fail(version.error());
    into = *version;
    return {};
}

// ---- project-state.json ----

tolvane::Result<LegacyProjectState> legacy_record_from_json(const Ordered& value, const Repeated& repeated,
                                                            const std::string& pointer) {
    if (!value.is_object()) return jm::invalid_type(value, "struct LegacyProjectState");
    // Checks just the two keys this record adds; `project_state_from_json` gets the same
    // `repeated` and `pointer` for the rest. Running before the reads, it reports a repeated
    // `model` as a duplicate even when the value kept has the wrong type.
    if (auto key = jm::repeated_among(repeated, pointer, {"model", "permission_mode"})) return jm::duplicate_field(*key);
    LegacyProjectState record;
    // An absent key and a null both leave the field empty, which `into_state` takes as nothing to
    // carry over.
    if (const auto model = value.find("model"); model != value.end()) {
        if (auto read = jm::read_optional_text(*model, record.model); !read) return tolvane::fail(read.error());
    }
    if (const auto mode = value.find("permission_mode"); mode != value.end()) {
        if (auto read = jm::read_optional_text(*mode, record.permission_mode); !read)
            return tolvane::fail(read.error());
    }
    // Every other member goes down the project state's chain.
    auto state = project_state_from_json(value, repeated, pointer);
    if (!state) return tolvane::fail(state.error());
    record.state = std::move(state).value();
    return record;
}

using LegacyRecords = std::map<std::string, LegacyProjectState>;

// A map from folder to record at `pointer`; the reader already kept the last of a repeated folder.
tolvane::Result<LegacyRecords> legacy_records_from_json(const Ordered& value, const Repeated& repeated,
                                                        const std::string& pointer) {
    if (!value.is_object()) return jm::invalid_type(value, "a map");
    LegacyRecords records;
    for (auto it = value.begin(); it != value.end(); ++it) {
        // The pointer has to match the one the reader recorded for this record, or its repeated
        // keys would go unnoticed. Folder "/home/a" is at "/projects/~1home~1a" in the wrapped
        // object form and at "/~1home~1a" in the bare form. One bad record fails the whole map.
        auto record = legacy_record_from_json(it.value(), repeated, jm::member_pointer(pointer, it.key()));
        if (!record) return tolvane::fail(record.error());
        records.insert_or_assign(it.key(), std::move(record).value());
    }
    return records;
}

// The defaults carry meaning: version 0 with no projects is how `legacy_records_of` recognises
// that the wrapped reading found nothing of its own.
struct WrappedProjects {
    std::uint32_t version = 0;
    LegacyRecords projects;
};

tolvane::Result<WrappedProjects> wrapped_projects_from_json(const Ordered& value, const Repeated& repeated) {
    WrappedProjects file;
    // Shared by the array and object forms, which differ only in the pointer at which the projects
    // sit. `file.projects` is set only when every record was read.
    const auto read_projects = [&](const Ordered& projects, const std::string& at) -> tolvane::Status {
        auto records = legacy_records_from_json(projects, repeated, at);
        if (!records) return tolvane::fail(records.error());
        file.projects = std::move(records).value();
        return {};
    };
    // The array form is positional, version then projects, and missing trailing elements keep
    // their defaults: `[]` gives version 0 and no projects, `[1]` gives version 1 and no projects.
    // The size checks also guard the indexing, since `value[0]` on an empty constant array is
    // undefined.
    if (value.is_array()) {
        if (value.size() > 2) {
            return tolvane::fail("invalid length " + std::to_string(value.size()) +
                                 ", expected struct LegacyProjectStateFile with 2 elements");
        }
        if (value.size() > 0) {
            if (auto read = read_version(value[0], file.version); !read) return tolvane::fail(read.error());
        }
        if (value.size() > 1) {
            if (auto read = read_projects(value[1], jm::element_pointer("", 1)); !read) return tolvane::fail(read.error());
        }
        return file;
    }
    if (!value.is_object()) return jm::invalid_type(value, "struct LegacyProjectStateFile");
    if (auto key = jm::repeated_among(repeated, "", {"version", "projects"})) return jm::duplicate_field(*key);
    // Keys other than these two are skipped without error, so a bare folder map also passes
    // through here successfully, with both members at their defaults.
    if (const auto version = value.find("version"); version != value.end()) {
        if (auto read = read_version(*version, file.version); !read) return tolvane::fail(read.error());
    }
    if (const auto projects = value.find("projects"); projects != value.end()) {
        if (auto read = read_projects(*projects, jm::member_pointer("", "projects")); !read)
            return tolvane::fail(read.error());
    }
    return file;
}

// Steps 1 to 3: the wrapped reading when it serves, else the bare one.
tolvane::Result<LegacyRecords> legacy_records_of(const json::Reported<Ordered>& parsed) {
    auto wrapped = wrapped_projects_from_json(parsed.value, parsed.repeated);
    // Success alone doesn't prove the wrapped form. A bare `{"/home/a": {...}}` reads without
    // error as version 0 and no projects, so it must go on to the bare reading or its folders
    // would be lost. `{"version": 1, "projects": {}}` does serve, as an empty map. When the
    // wrapped reading fails, its error is dropped and the caller sees the bare reading's result.
    if (wrapped && (wrapped->version != 0 || !wrapped->projects.empty())) return std::move(wrapped->projects);
    return legacy_records_from_json(parsed.value, parsed.repeated, "");
}

// ---- window-state.json ----

using Windows = std::vector<PersistedWindow>;

tolvane::Result<Windows> windows_from_json(const Ordered& value, const Repeated& repeated, const std::string& pointer) {
    if (!value.is_array()) return jm::invalid_type(value, "a sequence");
    Windows windows;
    windows.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // The pointer depends on the form that led here: the second window is at "/windows/1" in
        // the wrapped object, "/1/1" in the wrapped array and "/1" in the bare list. One
        // unreadable window fails the whole list.
        auto window = persisted_window_from_json(value[i], repeated, jm::element_pointer(pointer, i));
        if (!window) return tolvane::fail(window.error());
        windows.push_back(std::move(window).value());
    }
    return windows;
}

// The wrapped form; its `version` is read and not compared with anything.
tolvane::Result<Windows> wrapped_windows_from_json(const Ordered& value, const Repeated& repeated) {
    std::uint32_t version = 0;
    if (value.is_array()) {
        if (value.size() > 2) {
            return tolvane::fail("invalid length " + std::to_string(value.size()) +
                                 ", expected struct WindowStateFile with 2 elements");
        }
        // A bare list of one or two windows also gets this far. Its first element is then an
        // object, not a number, so this read fails and `legacy_windows_of` turns to the bare form.
        // Longer bare lists already stop at the length check.
        if (value.size() > 0) {
            if (auto read = read_version(value[0], version); !read) return tolvane::fail(read.error());
        }
        if (value.size() > 1) return windows_from_json(value[1], repeated, jm::element_pointer("", 1));
        return Windows{};
    }
    if (!value.is_object()) return jm::invalid_type(value, "struct WindowStateFile");
    if (auto key = jm::repeated_among(repeated, "", {"version", "windows"})) return jm::duplicate_field(*key);
    if (const auto v = value.find("version"); v != value.end()) {
        if (auto read = read_version(*v, version); !read) return tolvane::fail(read.error());
    }
    const auto windows = value.find("windows");
    // No `windows` key means an empty list, not an error.
    if (windows == value.end()) return Windows{};
    return windows_from_json(*windows, repeated, jm::member_pointer("", "windows"));
}

tolvane::Result<Windows> legacy_windows_of(std::string_view text) {
    auto parsed = json::parse_ordered_reporting(text);
    if (!parsed) return tolvane::fail(parsed.error().text());
    auto wrapped = wrapped_windows_from_json(parsed->value, parsed->repeated);
    // Any success is final here, even an empty list, unlike in `legacy_records_of`: the bare form
    // is an array, so an object can't be mistaken for it. If both readings fail, the error
    // returned is the bare one's.
    if (wrapped) return wrapped;
    return windows_from_json(parsed->value, parsed->repeated, "");
}

// Step 4: one ref per window, its folder as the store knows it.
std::vector<machine::WindowRef> refs_of(Windows windows, const FolderSpellings& spellings) {
    // Gathers the folders before the loop below moves them out of the windows, so that `spellings`
    // is called once for the whole list. Windows without a folder add nothing to it but still get
    // a ref.
    std::vector<std::string> folders;
    for (const auto& window : windows) {
        if (window.folder) folders.push_back(*window.folder);
    }
    const std::map<std::string, std::string> spelled = spellings(folders);
    std::vector<machine::WindowRef> refs;
    refs.reserve(windows.size());
    for (auto& window : windows) {
        machine::WindowRef ref{std::move(window.label), std::move(window.folder), std::nullopt};
        if (ref.folder) {
            // A link may resolve to bytes that are not text: such a folder keeps its spelling.
            const auto found = spelled.find(*ref.folder);
            // A folder that `spellings` has no entry for also stays as it was written, so no
            // window is dropped and the refs keep the order of the file.
            if (found != spelled.end() && utf8::valid(found->second)) ref.folder = found->second;
        }
        refs.push_back(std::move(ref));
    }
    return refs;
}

}  // namespace

// Consumes the record: `state` and any values carried over are moved out, so it must not be used
// afterwards.
ProjectState LegacyProjectState::into_state() && {
    ProjectState out = std::move(state);
    // Returns before the `last_setup[...]` below, which would otherwise add an empty "claude"
    // entry to a state that had no earlier setup to carry.
    if (!model && !permission_mode) return out;
    tolvane::ConversationSetup& setup = out.last_setup[LEGACY_SETUP_PROVIDER];
    // The earlier values only fill gaps, each on its own. If `last_setup` already has a "claude"
    // model "b" and the record says "a", "b" stays, while a permission mode missing there is still
    // taken from the record.
    if (!setup.model) setup.model = std::move(model);
    if (!setup.permission_mode) setup.permission_mode = std::move(permission_mode);
    return out;
}

// Errors go back to the caller, whereas `legacy_window_refs_with` logs its own and returns an
// empty list.
tolvane::Result<std::map<std::string, ProjectState>> parse_legacy_project_states(std::string_view text) {
    auto parsed = json::parse_ordered_reporting(text);
    if (!parsed) return tolvane::fail(parsed.error().text());
    auto records = legacy_records_of(*parsed);
    if (!records) return tolvane::fail(records.error());
    std::map<std::string, ProjectState> states;
    for (auto& [folder, record] : *records) states.emplace(folder, std::move(record).into_state());
    return states;
}

std::vector<machine::WindowRef> legacy_window_refs_with(const std::filesystem::path& earlier_layout,
                                                        const FolderSpellings& spellings) {
    const std::filesystem::path file = earlier_layout / LEGACY_WINDOW_FILE;
    // Used in the log messages alone, since a path's bytes need not be valid UTF-8; the file is
    // opened through `file` itself.
    const std::string shown = utf8::lossy(file.native());
    auto bytes = tolvane::read_regular_if_exists(file, tolvane::READ_OR_NONE_LIMIT);
    if (!bytes) {
        logging::error(LEGACY_TARGET, "could not read the window list of an earlier build at " + shown + ": " + bytes.error());
        return {};
    }
    // The outer result holds a read failure, the inner optional an absent file. Absence is the
    // ordinary case of no earlier window list, so it returns empty without logging.
    if (!bytes->has_value()) return {};
    auto windows = legacy_windows_of(**bytes);
    if (!windows) {
        logging::error(LEGACY_TARGET,
                       "could not parse the window list of an earlier build at " + shown + ": " + windows.error());
        return {};
    }
    return refs_of(std::move(windows).value(), spellings);
}

}  // namespace project_records
