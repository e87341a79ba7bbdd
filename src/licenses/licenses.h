// Licence notices: the open-source notices text the settings view shows. The build writes
// THIRD-PARTY-NOTICES.txt into the resource folder; a development run also finds it in the
// source tree's "bundled" folder, and a build without it answers a fixed explanation.
//
// Thread-safety: reads files and the environment only; safe on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {
class Commands;
}

namespace licenses {

inline constexpr std::string_view NOTICES_FILE = "THIRD-PARTY-NOTICES.txt";

// Answered when no notices file can be read (168 bytes, no final line feed).
inline constexpr std::string_view FALLBACK_TEXT =
    "Open-source license notices are generated at build time and are not available in this build."
    "\n\n"
    "Run `npm run notices` to generate them, or see docs/license-compliance.md.";
static_assert(FALLBACK_TEXT.size() == 168);

// The files to try, in order: the resource folder's, then "<cwd>/src/bundled/" (a run from the
// root of the development tree) and "<cwd>/bundled/" (a run from the core's source folder). A
// folder that is unknown leaves its candidates out.
std::vector<std::filesystem::path> notice_candidates(const std::optional<std::filesystem::path>& resource_dir,
                                                     const std::optional<std::filesystem::path>& working_dir);

// The first candidate that reads as a whole file of valid UTF-8 (an empty file counts), unchanged;
// a missing, unreadable or non-UTF-8 candidate is skipped silently. Else FALLBACK_TEXT.
std::string read_first_notices(const std::vector<std::filesystem::path>& candidates);

// The answer of `read_third_party_notices`: the candidates of config::resource_dir() and the
// process's working folder. Never fails.
std::string read_third_party_notices();

// Registers `read_third_party_notices`.
void register_commands(tolvane::Commands& commands);

}  // namespace licenses
