// Resume titles: reading, merging and seeding the account's `resume-titles.json`.
#include "resume_titles/resume_titles.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "accounts/accounts.h"
#include "ground/utf8.h"
#include "json/json.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"

namespace resume_titles {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view TARGET = "tolvane_desktop_lib::resume_titles";
constexpr std::string_view DEFAULT_TITLE = "New chat";
// A title per closed conversation; a longer file counts as unreadable and is left alone.
constexpr std::uint64_t FILE_LIMIT = 64ull << 20;

// The stored map, or why the file must not be replaced: it exists but cannot be read, or it does
// not parse and could not be moved out of the way.
struct Loaded {
    TitleMap titles;
    std::optional<std::string> refusal;
};

tolvane::Result<TitleMap> parse_titles(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return tolvane::fail(parsed.error().text());
    const json::Value& value = *parsed;
    if (!value.is_object()) return tolvane::fail("invalid type: " + json::describe(value) + ", expected a map");
    TitleMap titles;
    for (const auto& [id, title] : value.items()) {
        if (!title.is_string())
            return tolvane::fail("invalid type: " + json::describe(title) + ", expected a string");
        titles.emplace(id, title.get<std::string>());
    }
    return titles;
}

Loaded load(const fs::path& path) {
    const std::string shown = accounts::log_path(path);
    auto read = tolvane::read_regular_if_exists(path, FILE_LIMIT);
    if (!read) return {{}, "read " + shown + ": " + read.error()};
    if (!*read) return {};
    // Text that is not UTF-8 was not written by this application's writer; it is left alone like
    // a file that cannot be read, rather than set aside as if it were a damaged copy of ours.
    if (!utf8::valid(**read)) return {{}, "read " + shown + ": stream did not contain valid UTF-8"};
    auto titles = parse_titles(**read);
    if (titles) return {std::move(*titles), std::nullopt};
    logging::error(TARGET, shown + ": unreadable (" + titles.error() + ")");
    const tolvane::SetAside aside = tolvane::set_aside_unreadable(path);
    if (aside.moved) return {};
    return {{}, shown + " could not be set aside (" + aside.error + "); it is not written"};
}

}  // namespace

std::mutex LOCK;

bool worth_remembering(const std::string& title) {
    if (!utf8::valid(title)) return !title.empty();
    const std::string_view trimmed = utf8::trim_white_space(title);
    return !trimmed.empty() && trimmed != DEFAULT_TITLE;
}

TitleMap titles_of(const std::vector<tolvane::Conversation>& conversations) {
    TitleMap titles;
    for (const auto& conversation : conversations) {
        if (!worth_remembering(conversation.title)) continue;
        for (const auto& [provider, session_id] : conversation.provider_sessions) titles[session_id] = conversation.title;
    }
    return titles;
}

TitleMap read_at(const fs::path& path) {
    Loaded loaded = load(path);
    if (loaded.refusal) return {};
    return std::move(loaded.titles);
}

tolvane::Status add_at(const fs::path& path, const TitleMap& titles) {
    if (titles.empty()) return {};
    std::lock_guard<std::mutex> hold(LOCK);
    Loaded stored = load(path);
    if (stored.refusal) return tolvane::fail(*stored.refusal);
    const std::size_t before = stored.titles.size();
    for (const auto& [id, title] : titles) stored.titles.emplace(id, title);
    if (stored.titles.size() == before) return {};
    std::string text;
    try {
        text = json::pretty(json::Value(stored.titles));
    } catch (const std::exception& e) {
        return tolvane::fail(e.what());
    }
    return tolvane::write_atomic(path, text);
}

void remember(const std::vector<tolvane::Conversation>& conversations) {
    const TitleMap titles = titles_of(conversations);
    if (titles.empty()) return;
    constexpr std::string_view FAILED = "Failed to keep the titles of the closed conversations: ";
    auto data = accounts::data_dir();
    if (!data) {
        logging::error(TARGET, std::string(FAILED) + data.error());
        return;
    }
    if (auto added = add_at(*data / FILE_NAME, titles); !added) logging::error(TARGET, std::string(FAILED) + added.error());
}

TitleMap read_for(const std::set<std::string>& ids) {
    auto data = accounts::data_dir();
    if (!data) {
        logging::error(TARGET, "Failed to read the titles of the closed conversations: " + data.error());
        return {};
    }
    TitleMap stored;
    {
        std::lock_guard<std::mutex> hold(LOCK);
        stored = read_at(*data / FILE_NAME);
    }
    TitleMap wanted;
    for (auto& [id, title] : stored) {
        if (ids.count(id)) wanted.emplace(id, std::move(title));
    }
    return wanted;
}

namespace {

// Far above any metadata file the older layout wrote.
constexpr std::uint64_t LEGACY_META_LIMIT = 16ull << 20;

// The title of an older layout's meta file, when it parses and holds one worth remembering.
// Only a regular file of a sane size is read: a pipe in its place would hold the start for good,
// and a link to an endless device would fill the memory.
std::optional<std::string> legacy_title(const fs::path& file) {
    std::string text;
    if (tolvane::read_regular_file(file, text, LEGACY_META_LIMIT, true) != 0 || !utf8::valid(text)) return std::nullopt;
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto title = parsed->find("title");
    if (title == parsed->end() || title->is_null() || !title->is_string()) return std::nullopt;
    std::string value = title->get<std::string>();
    if (!worth_remembering(value)) return std::nullopt;
    return value;
}

}  // namespace

tolvane::Status adopt_legacy_in(const fs::path& sessions_folder, const fs::path& data_dir) {
    std::error_code ec;
    fs::directory_iterator entries(sessions_folder, ec);
    if (ec) return tolvane::fail(utf8::lossy(sessions_folder.native()) + ": " + ec.message());
    TitleMap titles;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        if (ec) break;
        const fs::path& file = entries->path();
        if (file.extension() != ".json") continue;
        const std::string stem = file.stem().native();
        if (!utf8::valid(stem)) continue;
        if (auto title = legacy_title(file)) titles[stem] = std::move(*title);
    }
    return add_at(data_dir / FILE_NAME, titles);
}

}  // namespace resume_titles
