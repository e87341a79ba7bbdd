// Resume titles: the account's memory of which title a harness session (an agent CLI's own chat
// session) had in the application, kept in `resume-titles.json` in the account data folder, so
// that the list of a harness's earlier chats can still name sessions whose conversations are gone.
// Entries are only ever added; a stored title is never replaced.
//
// Thread-safety: every function may be called from any thread. LOCK is held around each
// read-modify-write of the file (`add_at`) and each read for the titles command (`read_for`);
// nothing else is locked while it is held, and callers never hold it when they call in.
// `read_at` takes no lock: it is for use under LOCK only.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ground/result.h"
#include "lib/conversation.h"

namespace resume_titles {

// Harness session id to title.
using TitleMap = std::map<std::string, std::string>;

// The file's name in the account data folder.
inline constexpr const char* FILE_NAME = "resume-titles.json";

extern std::mutex LOCK;

// Whether a title is worth remembering: not empty and not exactly "New chat" (the default title)
// once Unicode white space is trimmed from both ends.
bool worth_remembering(const std::string& title);

// One entry per harness session of each conversation whose title is worth remembering, with the
// title as the conversation has it (untrimmed); a later conversation naming the same harness
// session wins.
TitleMap titles_of(const std::vector<tolvane::Conversation>& conversations);

// Remembers the titles of conversations that are being dropped; failures are logged.
void remember(const std::vector<tolvane::Conversation>& conversations);

// Merges `titles` into the file at `path`, keeping every stored title. Writes only when an entry
// was added; an empty map does not even read the file. A file that exists but cannot be read is
// never replaced: "read <log path>: <os text>". An unparsable file is set aside and the add starts
// afresh, unless it could not be moved: "<log path> could not be set aside (<os text>); it is not
// written". Otherwise the write's error text, with the file unchanged.
tolvane::Status add_at(const std::filesystem::path& path, const TitleMap& titles);

// The map stored at `path`; empty when the file is missing or cannot be read (nothing logged) or
// does not parse (logged at error level and set aside). Never fails.
TitleMap read_at(const std::filesystem::path& path);

// The stored titles of the given harness session ids only, from the current account's file; an
// empty map (logged) when there is no account data folder. Never fails.
TitleMap read_for(const std::set<std::string>& ids);

// First run: copies the titles of an older layout's per-session meta files (`<harness session
// id>.json` holding a `title`) in `sessions_folder` into `data_dir`'s file. Fails with
// "<folder path>: <os text>" when the folder cannot be listed, or with `add_at`'s text.
tolvane::Status adopt_legacy_in(const std::filesystem::path& sessions_folder, const std::filesystem::path& data_dir);

}  // namespace resume_titles
