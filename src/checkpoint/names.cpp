// The names and descriptions files of checkpoints: one JSON object of id -> text each, replaced
// whole through `write_atomic` under the lock of its file.
#include "checkpoint/names.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "ground/utf8.h"
#include "json/json.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "platform/limits.h"

namespace checkpoint {

std::mutex NAMES_LOCK;
std::mutex DESCRIPTIONS_LOCK;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view NAMES_LOG_TARGET = "tolvane_desktop_lib::checkpoint";
constexpr const char* NAMES_FILE = "checkpoint-names.json";
constexpr const char* DESCRIPTIONS_FILE = "checkpoint-descriptions.json";
// One short text per checkpoint; a longer file counts as unreadable.
constexpr std::uint64_t NAMES_FILE_LIMIT = 64ull << 20;

fs::path names_path(const fs::path& gitdir) { return gitdir / NAMES_FILE; }
fs::path descriptions_path(const fs::path& gitdir) { return gitdir / DESCRIPTIONS_FILE; }

// The file's bytes as UTF-8 text: none when missing, the system's text when unreadable.
tolvane::Result<std::optional<std::string>> read_text(const fs::path& path) {
    auto bytes = tolvane::read_regular_if_exists(path, NAMES_FILE_LIMIT);
    if (!bytes) return bytes;
    if (*bytes && !utf8::valid(**bytes)) return tolvane::fail("stream did not contain valid UTF-8");
    return bytes;
}

// One JSON object whose every member is a string; anything else does not parse.
tolvane::Result<TextMap> parse_text_map(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return tolvane::fail(value.error().text());
    if (!value->is_object()) return tolvane::fail("invalid type: " + json::describe(*value) + ", expected a map");
    TextMap map;
    for (const auto& [key, member] : value->items()) {
        auto entry = json::as_string(member);
        if (!entry) return tolvane::fail(entry.error() + " for key \"" + key + "\"");
        map.emplace(key, std::move(entry).value());
    }
    return map;
}

// Pretty, two-space indent, `{}` when empty, no line feed at the end.
tolvane::Result<std::string> serialize_text_map(const TextMap& map) {
    try {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [id, text] : map) object[id] = text;
        return json::pretty(object);
    } catch (const std::exception& e) {
        return tolvane::fail(e.what());
    }
}

// The folder may be missing for a gitdir made later; a failure shows in the write that follows.
void create_parent_folder(const fs::path& file) {
    std::error_code ignored;
    fs::create_directories(file.parent_path(), ignored);
}

// The names file as it stands, for a rewrite: an unreadable file stops the rewrite (it is kept), a
// broken one is set aside first so its bytes survive next to the fresh file.
tolvane::Result<TextMap> names_for_rewrite(const fs::path& path) {
    auto text = read_text(path);
    if (!text) return tolvane::fail("read " + path.string() + ": " + text.error());
    if (!*text) return TextMap{};
    auto parsed = parse_text_map(**text);
    if (parsed) return parsed;
    logging::warn(NAMES_LOG_TARGET,
                  "Failed to parse checkpoint name overrides at " + path.string() + " (" + parsed.error() + ")");
    const tolvane::SetAside aside = tolvane::set_aside_unreadable(path);
    if (!aside.moved)
        return tolvane::fail(path.string() + " could not be set aside (" + aside.error + "); it is not written");
    return TextMap{};
}

}  // namespace

namespace {

// The overrides, with `unless_short` failing ("read <path>: <error>") when the file could not be
// read for want of descriptors.
tolvane::Result<TextMap> lenient_name_overrides(const fs::path& gitdir, bool unless_short) {
    const fs::path path = names_path(gitdir);
    auto text = read_text(path);
    if (!text) {
        if (unless_short && platform::ends_in_descriptor_shortage(text.error()))
            return tolvane::fail("read " + path.string() + ": " + text.error());
        logging::warn(NAMES_LOG_TARGET, "Failed to read checkpoint name overrides at " + path.string() + " (" +
                                            text.error() + ")");
        return TextMap{};
    }
    if (!*text) return TextMap{};
    auto parsed = parse_text_map(**text);
    if (!parsed) {
        logging::warn(NAMES_LOG_TARGET, "Failed to parse checkpoint name overrides at " + path.string() + " (" +
                                            parsed.error() + ")");
        return TextMap{};
    }
    return parsed;
}

}  // namespace

TextMap load_name_overrides(const fs::path& gitdir) { return lenient_name_overrides(gitdir, false).value(); }

tolvane::Result<TextMap> load_name_overrides_unless_short(const fs::path& gitdir) {
    return lenient_name_overrides(gitdir, true);
}

tolvane::Status save_name_overrides(const fs::path& gitdir, const TextMap& names) {
    const fs::path path = names_path(gitdir);
    create_parent_folder(path);
    auto bytes = serialize_text_map(names);
    if (!bytes) return tolvane::fail(bytes.error());
    return tolvane::write_atomic(path, *bytes);
}

tolvane::Status rename_checkpoint(const fs::path& gitdir, const std::string& checkpoint_id, const std::string& name) {
    std::lock_guard held(NAMES_LOCK);
    auto names = names_for_rewrite(names_path(gitdir));
    if (!names) return tolvane::fail(names.error());
    (*names)[checkpoint_id] = name;
    return save_name_overrides(gitdir, *names);
}

tolvane::Result<TextMap> load_descriptions(const fs::path& gitdir) {
    const fs::path path = descriptions_path(gitdir);
    auto text = read_text(path);
    if (!text) return tolvane::fail("read " + path.string() + ": " + text.error());
    if (!*text) return TextMap{};
    auto parsed = parse_text_map(**text);
    if (!parsed) return tolvane::fail("parse " + path.string() + ": " + parsed.error());
    return parsed;
}

tolvane::Status save_descriptions(const fs::path& gitdir, const TextMap& descriptions) {
    const fs::path path = descriptions_path(gitdir);
    create_parent_folder(path);
    auto bytes = serialize_text_map(descriptions);
    if (!bytes) return tolvane::fail("serialize: " + bytes.error());
    return tolvane::write_atomic(path, *bytes);
}

tolvane::Status set_checkpoint_description(const fs::path& gitdir, const std::string& checkpoint_id,
                                           const std::string& description) {
    std::lock_guard held(DESCRIPTIONS_LOCK);
    auto descriptions = load_descriptions(gitdir);
    if (!descriptions) return tolvane::fail(descriptions.error());
    (*descriptions)[checkpoint_id] = description;
    return save_descriptions(gitdir, *descriptions);
}

tolvane::Status import_descriptions(const fs::path& gitdir, const TextMap& entries) {
    std::lock_guard held(DESCRIPTIONS_LOCK);
    auto descriptions = load_descriptions(gitdir);
    if (!descriptions) return tolvane::fail(descriptions.error());
    for (const auto& [id, text] : entries) (*descriptions)[id] = text;
    return save_descriptions(gitdir, *descriptions);
}

}  // namespace checkpoint
