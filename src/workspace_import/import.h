// Folder import: files and folders dropped on a window are copied into a folder of the window's
// workspace, each under a name that overwrites nothing. The UI begins an import per dropped item
// (the item is created empty and a byte stream is opened on it under a fresh token), streams the
// item's folders and file chunks into it, then finishes (the item stays) or abandons it (the item
// is deleted). Every write goes through the byte streams, so their relative-path rule and limits
// (1073741824 bytes per file, 10000 files per item) hold here too.
//
// The destination is checked to lie inside the workspace on its resolved form, and the item is
// then made relative to that resolved folder opened once. Every later chunk, the measure at the
// finish and the deletion at an abandon reach the item beneath the workspace folder again, without
// following a link: a link on the destination's path, or a folder above it swapped for a link,
// after the check can lead neither the item nor any chunk out of the workspace (the chunk then
// fails). The answered path is still the destination as the UI named it, joined with the item's
// name. An import belongs to the window that began it: another window's request under its token
// is answered as for an unknown token.
//
// Thread-safety: `ImportState` guards its map with one lock, held only to insert, copy out or
// remove a record and never together with the streams' lock. All file work runs on blocking
// tasks; several imports may run at once, each with its own token, item and stream. Within one
// import the UI sends one request at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "ground/result.h"
#include "tasks/sync.h"

namespace streamed_write {
class Streams;
}

namespace workspace_import {

// The limits every import stream is opened with.
inline constexpr std::uint64_t IMPORT_MAX_BYTES = 1073741824;
inline constexpr std::uint64_t IMPORT_MAX_FILES = 10000;

// One running import.
struct ImportRoot {
    // The created item as answered to the UI: the destination as named, joined with the item's
    // name.
    std::filesystem::path path;
    bool is_folder = false;
    // The resolved folder that holds the item and the item's name in it. Finishing measures and
    // abandoning deletes through these, so a destination link re-pointed meanwhile leads nowhere.
    std::filesystem::path parent;
    std::string name;
    // The resolved workspace folder: chunks, the finish and the abandon reach `parent` beneath it,
    // so a link swapped onto the parent's path cannot lead them out of the workspace.
    std::filesystem::path workspace;
    // The label of the window that began the import.
    std::string window;
};

// The answer of `begin_workspace_import`: {"token", "path"}.
struct ImportHandle {
    std::string token;
    std::string path;
};

// The answer of `finish_workspace_import`: {"path", "files"}.
struct ImportedItem {
    std::string path;
    std::uint32_t files = 0;
};

// The managed map of running imports, token to record. Nothing of it is written to disk; nothing
// expires.
class ImportState {
public:
    void insert(const std::string& token, ImportRoot root);
    // A copy of the token's record, left in place; "The import is gone" when there is none, or
    // when another window than `window` began it.
    tolvane::Result<ImportRoot> peek(const std::string& token, const std::string& window);
    // Removes the token's record and hands it back; "The import is gone" as for `peek`.
    tolvane::Result<ImportRoot> take(const std::string& token, const std::string& window);

private:
    tasks::Guarded<std::map<std::string, ImportRoot>> roots_;
};

// The destination resolved inside the workspace.
struct ResolvedDest {
    std::filesystem::path home;  // the workspace folder, canonical
    std::filesystem::path dest;  // the destination, canonical, `home` or below it
};

// Resolves both folders (absolute paths only; links, "." and ".." resolved; they must exist; a
// NUL byte names no folder) and checks that the destination lies in the workspace, component by
// component (the workspace itself counts).
// Errors: "The workspace folder is gone", "The folder is gone", "The folder is outside the
// workspace".
tolvane::Result<ResolvedDest> ensure_in_workspace(const std::filesystem::path& home,
                                                  const std::filesystem::path& dest_dir);

// A fresh import token: a version 4 UUID as 32 lower-case hex digits.
std::string make_token();

// Creates the item under `safe_name(name, "Untitled")`, or its first free "copy" name, in the
// resolved destination (opened once, beneath the workspace) and opens the token's stream on that
// resolved destination, for a file and a folder alike: the item's own name is then part of every
// stream path, resolved beneath the destination without following a link, so an item swapped for
// a link after it was made takes no chunk out of the workspace.
// `dest_dir` is the destination as the UI named it; it only forms the answered path.
// Errors: "The folder is gone" (the destination is no folder now), "The folder is outside the
// workspace" (it left the workspace since the check), "Failed to add the item: <os error>".
// Nothing is created when it fails.
tolvane::Result<ImportRoot> begin_import(const std::filesystem::path& dest_dir, const ResolvedDest& resolved,
                                         const std::string& name, bool is_folder, const std::string& token,
                                         streamed_write::Streams& streams, const std::string& window = "");

// Maps the UI's relative path (starting with the dropped item's own name) to the stream's path,
// which is relative to the destination: for a folder import the item's name joined with what
// follows the first "/", once that rest has passed the relative-path rule ("Invalid file name"
// otherwise, e.g. for "Photos/" or "Photos/../x"); for a file import the item's own name, only for
// a file chunk whose path holds no "/". Else "The file is not part of this item".
tolvane::Result<std::string> stream_path(const ImportRoot& root, const std::string& relative, bool folder_entry);

// Closes the stream and counts the regular files of the item, reached beneath the workspace and
// following no link (none when it cannot be reached so).
ImportedItem finish_import(const ImportRoot& root, const std::string& token, streamed_write::Streams& streams);

// Closes the stream and deletes the item (a folder with everything in it), never following a
// link; a failure to delete is ignored.
void abandon_import(const ImportRoot& root, const std::string& token, streamed_write::Streams& streams);

// Runs `work` on a blocking task and waits for it; a task that ends without a result answers
// "Import task failed: <why>".
tolvane::Result<nlohmann::ordered_json> blocking(std::function<tolvane::Result<nlohmann::ordered_json>()> work);

// The answers as the UI reads them, keys in this order.
nlohmann::ordered_json to_json(const ImportHandle& handle);
nlohmann::ordered_json to_json(const ImportedItem& item);

}  // namespace workspace_import
