// Skill installation: decode, count, unpack into a staging folder, then move into place.
#include "skills/skills.h"

#include <sodium.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "commands/commands.h"
#include "ground/utf8.h"
#include "lib/uuid.h"
#include "platform/dirfd.h"
#include "skills/names.h"
#include "skills/zip.h"

namespace skills {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;
using platform::Fd;
using Parts = std::vector<std::string>;

// Reading stops one byte past the limit: enough to know the skill is too large.
constexpr std::uint64_t FIRST_BYTE_TOO_MANY = MAX_UNPACKED_BYTES + 1;
constexpr unsigned FOLDER_MODE = 0777;
// The staging folder is ours alone until it is removed.
constexpr unsigned STAGING_MODE = 0700;

std::string too_large() { return "skill exceeds " + std::to_string(MAX_UNPACKED_BYTES) + " bytes decompressed"; }

std::string too_many_entries() { return "zip has too many entries (> " + std::to_string(MAX_ENTRIES) + ")"; }

std::string sys_text(int code) { return platform::SysError{code}.text(); }

// Strict standard base64 with `=` padding; nothing is skipped inside the text.
tolvane::Result<std::vector<unsigned char>> decode_base64(std::string_view text) {
    std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    const int rc = ::sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                                       &end, sodium_base64_VARIANT_ORIGINAL);
    const auto stopped = static_cast<std::size_t>(end ? end - text.data() : 0);
    if (rc == 0 && end && stopped == text.size()) {
        bytes.resize(length);
        return bytes;
    }
    if (end && stopped < text.size()) {
        return tolvane::fail("Invalid symbol " + std::to_string(static_cast<unsigned char>(text[stopped])) +
                             ", offset " + std::to_string(stopped) + ".");
    }
    return tolvane::fail("Invalid padding");
}

// A path placed in the staging folder, kept for the move in archive order.
struct Placed {
    Parts parts;
    std::string entry_name;  // shown in error texts
    bool folder = false;
};

// Opens the folders `parts` below `start`, never following a link. With `create`, missing
// folders are made; without, a missing one ends the walk with no folder (the rest would be new).
tolvane::Result<std::optional<Fd>> walk(const Fd& start, std::span<const std::string> parts, bool create,
                                        const std::string& shown_name) {
    std::optional<Fd> owned;
    const Fd* current = &start;
    for (const std::string& part : parts) {
        auto next = platform::open_folder_at(*current, part);
        if (!next && next.error().code == ENOENT) {
            if (!create) return std::optional<Fd>();
            auto made = platform::make_folder_at(*current, part, FOLDER_MODE);
            if (!made && made.error().code != EEXIST) return tolvane::fail("mkdir failed: " + made.error().text());
            next = platform::open_folder_at(*current, part);
        }
        if (!next) {
            auto kind = platform::entry_kind_at(*current, part);
            if (kind && *kind == EntryKind::link) return tolvane::fail("unsafe path component in " + utf8::debug_quoted(shown_name));
            if (kind && *kind == EntryKind::other) return tolvane::fail("mkdir failed: " + sys_text(EEXIST));
            return tolvane::fail("mkdir failed: " + next.error().text());
        }
        owned = std::move(*next);
        current = &*owned;
    }
    if (!owned) {
        // No parts: the start itself, as a descriptor of its own.
        auto again = platform::open_folder_at(start, ".");
        if (!again) return tolvane::fail("mkdir failed: " + again.error().text());
        owned = std::move(*again);
    }
    return std::optional<Fd>(std::move(owned));
}

// The folder that holds a file's target, made when missing.
tolvane::Result<Fd> parent_folder(const Fd& start, const Parts& parts, const std::string& shown_name) {
    auto folder = walk(start, std::span(parts).first(parts.size() - 1), true, shown_name);
    if (!folder) return tolvane::fail(folder.error());
    return std::move(**folder);
}

// Copies the entry's unpacked bytes into `file` until its end or one byte past the size limit.
tolvane::Status copy_entry(ZipReader& zip, const ZipEntry& entry, const Fd& file, std::uint64_t& total) {
    if (!entry.link_bytes.empty()) {
        const std::string_view bytes =
            std::string_view(entry.link_bytes).substr(0, static_cast<std::size_t>(FIRST_BYTE_TOO_MANY - total));
        auto written = platform::write_all(file, bytes);
        if (!written) return tolvane::fail("write failed: " + written.error().text());
        total += bytes.size();
        return {};
    }
    std::vector<char> buffer(64 * 1024);
    while (total < FIRST_BYTE_TOO_MANY) {
        const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), FIRST_BYTE_TOO_MANY - total));
        auto n = zip.read(std::span(buffer).first(room));
        if (!n) return tolvane::fail("write failed: " + n.error());
        if (*n == 0) break;
        auto written = platform::write_all(file, std::string_view(buffer.data(), *n));
        if (!written) return tolvane::fail("write failed: " + written.error().text());
        total += *n;
    }
    return {};
}

// Unpacks every entry into `staging` with all checks and limits, recording what was placed.
tolvane::Status unpack(ZipReader& zip, const Fd& staging, const std::string& slug, std::vector<Placed>& placed) {
    std::uint64_t total = 0;
    std::set<Parts> seen;
    for (std::size_t index = 0;; ++index) {
        auto entry = zip.next();
        if (!entry) return tolvane::fail("zip entry " + std::to_string(index) + ": " + entry.error());
        if (!*entry) return {};
        auto target = entry_target((*entry)->name, slug);
        if (!target) return tolvane::fail(target.error());
        if (target->parts.empty()) continue;
        if (target->folder) {
            auto folder = walk(staging, target->parts, true, (*entry)->name);
            if (!folder) return tolvane::fail(folder.error());
        } else {
            auto parent = parent_folder(staging, target->parts, (*entry)->name);
            if (!parent) return tolvane::fail(parent.error());
            auto file = platform::create_file_at(*parent, target->parts.back());
            if (!file) return tolvane::fail("create failed: " + file.error().text());
            auto copied = copy_entry(zip, **entry, *file, total);
            if (!copied) return copied;
            if (total >= FIRST_BYTE_TOO_MANY) return tolvane::fail(too_large());
        }
        if (seen.insert(target->parts).second) {
            placed.push_back({std::move(target->parts), std::move((*entry)->name), target->folder});
        }
    }
}

// Before anything moves: every folder the move needs is a folder or missing (never a link or a
// file), and no file lands on a folder. Keeps the earlier install whole when the move would fail.
tolvane::Status check_destination(const Fd& destination, const std::vector<Placed>& placed) {
    for (const Placed& item : placed) {
        const std::size_t folders = item.folder ? item.parts.size() : item.parts.size() - 1;
        auto folder = walk(destination, std::span(item.parts).first(folders), false, item.entry_name);
        if (!folder) return tolvane::fail(folder.error());
        if (item.folder || !*folder) continue;
        auto kind = platform::entry_kind_at(**folder, item.parts.back());
        if (kind && *kind == EntryKind::folder) return tolvane::fail("create failed: " + sys_text(EISDIR));
    }
    return {};
}

// Moves the staged files into the destination; renameat replaces a file or a link at a target.
tolvane::Status move_into(const Fd& staging, const Fd& destination, const std::vector<Placed>& placed) {
    for (const Placed& item : placed) {
        if (item.folder) {
            auto folder = walk(destination, item.parts, true, item.entry_name);
            if (!folder) return tolvane::fail(folder.error());
            continue;
        }
        auto to = parent_folder(destination, item.parts, item.entry_name);
        if (!to) return tolvane::fail(to.error());
        auto from = parent_folder(staging, item.parts, item.entry_name);
        if (!from) return tolvane::fail(from.error());
        auto moved = platform::rename_at(*from, item.parts.back(), *to, item.parts.back());
        if (!moved) return tolvane::fail("create failed: " + moved.error().text());
    }
    return {};
}

// The skill's folder inside `skills`: checked, made when missing (`created` then set), moved into.
tolvane::Status place(const Fd& skills, const std::string& slug, const Fd& staging, const std::vector<Placed>& placed,
                      bool& created) {
    auto kind = platform::entry_kind_at(skills, slug);
    if (!kind) return tolvane::fail("mkdir failed: " + kind.error().text());
    if (*kind == EntryKind::link) return tolvane::fail("unsafe path component in " + utf8::debug_quoted(slug));
    if (*kind == EntryKind::other) return tolvane::fail("mkdir failed: " + sys_text(EEXIST));
    if (*kind == EntryKind::folder) {
        auto destination = platform::open_folder_at(skills, slug);
        if (!destination) return tolvane::fail("mkdir failed: " + destination.error().text());
        auto checked = check_destination(*destination, placed);
        if (!checked) return checked;
    } else {
        auto made = platform::make_folder_at(skills, slug, FOLDER_MODE);
        if (!made) return tolvane::fail("mkdir failed: " + made.error().text());
        created = true;
    }
    auto destination = platform::open_folder_at(skills, slug);
    if (!destination) return tolvane::fail("unsafe path component in " + utf8::debug_quoted(slug));
    return move_into(staging, *destination, placed);
}

// Before anything is written: no entry name too deep or too long, and no more folders and files
// to make than the entry limit allows (one deep entry makes a folder per component). A name that
// cannot be read is left for the unpack to report with its index.
tolvane::Status check_names(std::span<const unsigned char> bytes, const std::string& slug) {
    auto zip = ZipReader::open(bytes);
    if (!zip) return tolvane::fail("bad zip: " + zip.error());
    // Every folder and file to make, as (its folder's number, its name) -> its number.
    std::map<std::pair<std::size_t, std::string>, std::size_t> made;
    for (;;) {
        auto entry = (*zip)->next();
        if (!entry || !*entry) return {};
        if (auto shape = check_entry_depth((*entry)->name); !shape) return shape;
        auto target = entry_target((*entry)->name, slug);
        if (!target) continue;
        std::size_t folder = 0;
        for (const std::string& part : target->parts) {
            folder = made.try_emplace({folder, part}, made.size() + 1).first->second;
        }
        if (made.size() > MAX_ENTRIES) return tolvane::fail(too_many_entries());
    }
}

// Unpacks into a fresh staging sibling of the skill's folder and moves the result into place.
// Whatever fails, the staging folder goes; the skill's folder goes only when this install made it.
tolvane::Status unpack_and_place(ZipReader& zip, const fs::path& skills_path, const std::string& slug) {
    std::error_code ec;
    fs::create_directories(skills_path, ec);
    if (ec) return tolvane::fail("mkdir failed: " + ec.message());
    auto skills = platform::open_folder(skills_path);
    if (!skills) return tolvane::fail("mkdir failed: " + skills.error().text());
    // Of fixed length, so any slug the system accepts as a name leaves room for it.
    const std::string staging_name = ".tmp-" + tolvane::uuid_v4();
    auto made = platform::make_folder_at(*skills, staging_name, STAGING_MODE);
    if (!made) return tolvane::fail("mkdir failed: " + made.error().text());
    tolvane::Status result;
    bool created = false;
    if (auto staging = platform::open_folder_at(*skills, staging_name); !staging) {
        result = tolvane::fail("mkdir failed: " + staging.error().text());
    } else {
        std::vector<Placed> placed;
        result = unpack(zip, *staging, slug, placed);
        if (result) result = place(*skills, slug, *staging, placed, created);
    }
    const bool staging_gone = platform::remove_tree_at(*skills, staging_name);
    if (!result && created) platform::remove_tree_at(*skills, slug);
    if (result && !staging_gone) {
        return tolvane::fail("could not remove the staging folder " +
                             utf8::debug_quoted((skills_path / staging_name).string()) +
                             "; the skill's files are in place — remove that folder by hand");
    }
    return result;
}

}  // namespace

tolvane::Result<std::string> install_skill(const std::string& dir, const std::string& slug,
                                           const std::string& zip_base64) {
    if (auto safe = check_slug(slug); !safe) return tolvane::fail(safe.error());
    const fs::path destination = fs::path(dir) / ".claude" / "skills" / slug;

    const std::string_view text = utf8::valid(zip_base64) ? utf8::trim_white_space(zip_base64) : zip_base64;
    auto bytes = decode_base64(text);
    if (!bytes) return tolvane::fail("bad base64: " + bytes.error());

    auto count = count_entries(*bytes, MAX_ENTRIES);
    if (!count) return tolvane::fail("bad zip: " + count.error());
    if (*count > MAX_ENTRIES) return tolvane::fail(too_many_entries());
    if (auto names = check_names(*bytes, slug); !names) return tolvane::fail(names.error());
    auto zip = ZipReader::open(*bytes);
    if (!zip) return tolvane::fail("bad zip: " + zip.error());

    // A NUL would cut the path short at the system call and write somewhere else.
    if (dir.find('\0') != std::string::npos) return tolvane::fail("mkdir failed: " + sys_text(EINVAL));
    auto placed = unpack_and_place(**zip, destination.parent_path(), slug);
    if (!placed) return tolvane::fail(placed.error());
    return utf8::lossy(destination.string());
}

void register_commands(tolvane::Commands& commands) {
    commands.add("install_skill", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto dir = inv.required<std::string>("dir");
        const auto slug = inv.required<std::string>("slug");
        const auto zip_base64 = inv.required<std::string>("zipBase64");
        auto installed = install_skill(dir, slug, zip_base64);
        if (!installed) return tolvane::Err{nlohmann::json(installed.error())};
        return nlohmann::ordered_json(*installed);
    });
}

}  // namespace skills
