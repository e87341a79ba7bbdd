// Skill installation: a skill arrives from the UI as a base64 zip archive and is unpacked into
// `<dir>/.claude/skills/<slug>`, where the agent harnesses pick it up, with strict checks on
// names, the number of entries and the unpacked size.
//
// The archive is first unpacked into a fresh hidden sibling (`.claude/skills/.tmp-<uuid>`)
// where every check and limit applies; only a complete unpack is moved into the skill's folder,
// file by file, so a failed reinstall leaves the earlier install as it was. The move never follows
// a link at or below the skill's folder (the user's own folder, which receives agent changes):
// a link where a folder is needed is refused and a link where a file goes is replaced. Links at
// `.claude` and `skills` are followed. Files in the skill's folder that the archive does not name
// stay.
//
// Thread-safety: `install_skill` is the body of a synchronous command, so installs never overlap;
// it takes no lock and switches its own thread's character type while it reads the archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ground/result.h"

namespace tolvane {
class Commands;
}

namespace skills {

inline constexpr std::size_t MAX_ENTRIES = 10'000;
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = 52'428'800;

// Installs the archive and answers the skill's folder as text (ill-formed UTF-8 replaced), or one
// of the error texts: "unsafe skill slug: …", "bad base64: …", "bad zip: …",
// "zip has too many entries (> 10000)" (folders made on the way count as entries too),
// "zip entry name too deep or too long (more than 64 path components or 4096 bytes): …" (both
// before anything is written), "mkdir failed: …", "zip entry <i>: …",
// "unsafe zip entry name", "unsafe path component in …", "create failed: …", "write failed: …",
// "skill exceeds 52428800 bytes decompressed", "could not remove the staging folder …" (after an
// otherwise complete install). When the skill's folder did not exist before, a
// failure leaves none; the `.claude` and `skills` folders made on the way stay.
tolvane::Result<std::string> install_skill(const std::string& dir, const std::string& slug,
                                           const std::string& zip_base64);

// Registers `install_skill` (arguments `dir`, `slug`, `zipBase64`).
void register_commands(tolvane::Commands& commands);

}  // namespace skills
