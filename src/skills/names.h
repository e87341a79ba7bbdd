// The name rules of skill installation: which slugs are safe, where an archive entry lands inside
// the skill's folder, and the quoted form in which error texts show a slug or an entry name.
//
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"

namespace skills {

// A slug names one folder inside `.claude/skills`: non-empty, no `/`, `\` or NUL, not `.` or `..`.
// Otherwise "unsafe skill slug: " and the quoted slug.
tolvane::Status check_slug(std::string_view slug);

// Where an entry lands below the skill's folder.
struct EntryTarget {
    // The path components; empty for the entry of the slug's own folder, which is skipped.
    std::vector<std::string> parts;
    // The stored name ends in `/` or `\`.
    bool folder = false;
};

// The entry's name as a path that stays inside the destination: not absolute and no `..` that
// climbs above the start ("unsafe zip entry name"); `.` components dropped and any `..` left
// refused ("unsafe path component in " and the quoted name); a leading component equal to the
// slug removed, so an archive may hold the files at its top or inside a folder named like the slug.
tolvane::Result<EntryTarget> entry_target(std::string_view name, std::string_view slug);

inline constexpr std::size_t MAX_ENTRY_COMPONENTS = 64;
inline constexpr std::size_t MAX_ENTRY_NAME_BYTES = 4096;

// An entry name of more than 64 components or more than 4,096 bytes: a real skill never needs one,
// and the folders it would make are too deep to be handled one level at a time. Fails with
// "zip entry name too deep or too long (more than 64 path components or 4096 bytes): " and the quoted name
// (its first 200 bytes, then "..." when cut).
tolvane::Status check_entry_depth(std::string_view name);

}  // namespace skills
