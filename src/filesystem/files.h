// The UI's commands on single files and folders: read a text file and write it back, read its
// modification stamp, read any file as base64, rename an item in its folder, move it to the Trash,
// create folders, test what stands at a path, and show or open an item in the file manager.
//
// Every function answers its value or the text the UI shows, unchanged. Only `delete_path` and
// `create_workspace_folder` are confined to the open workspaces (through
// `html_preview::is_within_open_workspace`); every other function acts on whatever path it is given.
// Reads never pass READ_LIMIT bytes, also for a file that grows while it is read.
//
// A path that may stand for an entry whose name is not UTF-8 (one of its names holds U+FFFD and
// its folder holds another entry shown so: the tree and the search mark that one `lossy_path`) is
// acted on by no function here but `create_directory`, `path_exists` and `file_exists`: each
// refuses it, before it looks at the item, with "“<name>” may stand for an item whose name is not
// valid UTF-8, which shows the same way. Nothing was changed — rename that item outside the app,
// then try again." (`detail::shown_alike_refusal`), so one entry is never read, renamed, trashed
// or shown for another. Nor is such a twin made: a new name (`rename_path`,
// `create_workspace_folder`) that an entry of the folder whose name is not UTF-8 already shows as
// is taken, "“<name>” already exists in this folder", as for an entry of that very name.
//
// Thread-safety: no function keeps state or takes a lock of its own; the two confined ones take the
// window map's lock through the open-workspace test. All may be called from any thread; the
// commands run the synchronous ones on the main thread and the other two on pool threads.
//
// - File operations (`files.h`): reads capped at 5,242,880 bytes also for a file that grows while
//   it is read; `write_file_contents` writes a temporary file `.<uuid>.tmp` (41 bytes whatever the
//   target's name, so a name of 255 bytes saves) in the folder with the target's mode, owner and
//   group, then renames it over the target; `rename_path` uses `renameat2` with `RENAME_NOREPLACE`
//   (a plain check-then-rename only where the filesystem refuses the flag); `write_file_contents`,
//   `create_directory` and `rename_path` refuse a relative path ("Path is not absolute"): it would
//   resolve against the app's working folder, which the UI never names; every command on an
//   existing item refuses, before it looks at the item, a path one of whose names holds U+FFFD
//   while the folder above holds another entry that shows as that name
//   (`detail::shown_alike_refusal`, "“<name>” may stand for an item whose name is not valid UTF-8,
//   …"), so one entry is never read, renamed or trashed for another; a path without U+FFFD costs
//   nothing more; `delete_path` only inside an open workspace, into the freedesktop Trash (never an
//   unlink): the item's folder is opened along its canonical path without following any link and
//   the entry in it must still be the item checked (device and inode), else "Item is outside any
//   open workspace"; then `platform::move_to_trash_at` moves that very entry by `renameat2` from
//   the open folder into the Trash of its file system (the home Trash when it is on `$HOME`'s
//   device and on the entry's own mount, else the volume's `.Trash/<uid>` or `.Trash-<uid>`), its
//   `.trashinfo` naming where the entry lies at that moment. An entry that is a mount point
//   (statx's mount root, else another mount id or device than its folder's) is refused before
//   anything is made ("…: another file system is mounted there; unmount it first"), and so is a
//   folder with a mount point anywhere below it (in `/proc/self/mountinfo`; it would move along,
//   its contents deleted with the Trash: "…: another file system is mounted inside it, at <path>;
//   unmount it first"), and Trash folders one call made are removed again when its move fails. The
//   volume's top is the folder the walk up through ".." reached while the device and the mount id
//   stay the entry's, held by that descriptor (never reopened by its path, which a folder mounted
//   over it since would answer for). A volume's Trash folder is opened beneath it without following
//   a link, judged (a folder of ours) on that descriptor and held open: `files/` and `info/` are
//   entered beneath it, so a shared sticky `.Trash` whose owner swaps `<uid>` for a link afterwards
//   changes nothing. The `.trashinfo` is made exclusively first and reserves the name; the entry
//   then moves with `RENAME_NOREPLACE` (a plain rename where the file system refuses the flag: the
//   kernel has already answered EEXIST for a name it sees). Where the name and ".trashinfo" would
//   pass the folder's longest name (a name of 246–255 bytes), both entries get a shortened name
//   instead: the name's start, cut between UTF-8 characters, then ".2", ".3"… for repeats, then its
//   last extension when that is at most 16 bytes with its dot; the `.trashinfo`'s `Path` keeps the
//   whole name. GIO's `g_file_trash` trashes by path only, so it serves the by-path `move_to_trash`
//   alone; reveal through `org.freedesktop.FileManager1.ShowItems` on the session bus within one
//   second, else `xdg-open` of the parent (`platform/reveal.h`); open through `xdg-open`. Programs
//   get the canonical path of the existing item as one argv element.
#pragma once

#include <cstdint>
#include <string>

#include "ground/result.h"
#include "lib/hook.h"

namespace tolvane {
struct AppState;
}

namespace filesystem {

// The most bytes of file content one read hands to the UI ("5 MB" in messages).
inline constexpr std::uint64_t READ_LIMIT = 5'242'880;

// What `read_file_base64` answers: the bytes in padded standard base64 and a media type from the
// name's extension. Sent as {"data":...,"mime":...} in that order.
struct Base64File {
    std::string data;
    std::string mime;
};

// The media type of the last extension of `path`'s file name, lower-cased: the image, PDF and font
// types the viewer shows, "application/octet-stream" for any other extension, none (".png" alone
// has none) or one that is not valid UTF-8.
std::string mime_for(const std::string& path);

// Reads the open descriptor `fd` to its end, at most READ_LIMIT + 1 bytes, and closes it. The
// buffer is sized once from the file's length (at most READ_LIMIT) plus one. Errors: the system
// text of a failed read; "File is too large. Maximum is 5.0 MB." when more than READ_LIMIT bytes
// were there.
tolvane::Result<std::string> read_bounded(int fd);

// The file's text. Errors: "Path is not a file" (missing, or not a regular file after following
// links); a system text when the size cannot be read or the read fails; "File is too large (<MB>
// MB). Maximum is 5 MB." for a size above READ_LIMIT; "File is too large. Maximum is 5.0 MB." when it
// grew past the limit after the size test; "Binary file — cannot display" for bytes that are not
// valid UTF-8.
tolvane::Result<std::string> read_file_contents(const std::string& path);

// Replaces an existing regular file (the canonical target: writing through a link replaces the
// linked-to file) by writing a temporary sibling ".<uuid>.tmp" and renaming it over the
// target. The temporary file gets the target's permission bits, and its owner and group where the
// process may set them, before the rename. Never creates a file. Errors, nothing changed on disk:
// "Path is not absolute", "Path is not a file", the system text of a failed canonical path, "Resolved path is not a file",
// "file has no parent directory", "file has no name", the system text of a failed write or
// rename (the temporary file is removed first).
tolvane::Status write_file_contents(const std::string& path, const std::string& contents);

// The modification time, following links, as whole seconds since the Unix epoch. Errors: the system
// text; "modification time is before the Unix epoch".
tolvane::Result<std::uint64_t> get_file_modified(const std::string& path);

// The work of `read_file_base64`. Errors: "Path is not a file", the system text of a failed
// canonical path, "Resolved path is not a file", the system text of a failed open or size read,
// "File is too large (<MB> MB). Maximum is 5.0 MB.", and the errors of `read_bounded`.
tolvane::Result<Base64File> read_file_base64_blocking(const std::string& path);

// Gives the item at `path` (a link itself, not its target) the trimmed `new_name` in its folder and
// answers the new path (invalid UTF-8 replaced). The same path answers at once. Another item at the
// new name is never replaced, also one that appears during the call. Errors: "Name can't be empty",
// "Name can't contain a slash", "Path is not absolute", "Item no longer exists", "Item has no parent directory",
// "“<name>” already exists in this folder", "Failed to rename: <system text>".
tolvane::Result<std::string> rename_path(const std::string& path, const std::string& new_name);

// Moves the item `path` leads to (links resolved) to the user's Trash. Errors: "Item no longer
// exists", the system text of a failed canonical path, "Item is outside any open workspace",
// "Failed to delete: <the Trash's text>". Nothing is ever deleted outright.
tolvane::Status delete_path(const std::string& path, tolvane::AppState& state);

// Creates the one folder `parent`/<trimmed name> inside an open workspace. Errors: "Name can't be
// empty", "Name can't contain a slash", "Choose a different name", "The folder no longer exists",
// "The folder is outside the open workspace", "“<name>” already exists in this folder", "Failed
// to create folder: <system text>".
tolvane::Status create_workspace_folder(const std::string& parent, const std::string& name,
                                        tolvane::AppState& state);

// Creates the folder `path` (unchanged) with every missing parent. Errors: "Path is not absolute",
// "A file or folder already exists at that path", "Failed to create folder: <system text>".
tolvane::Status create_directory(const std::string& path);

// True when the folder holds nothing but possibly ".DS_Store". Error: "Failed to read folder:
// <system text>" (also for a file).
tolvane::Result<bool> dir_is_empty(const std::string& path);

// Whether anything stands at `path`, following links (a broken link: false).
bool path_exists(const std::string& path);
// Whether `path` leads to a regular file, following links.
bool file_exists(const std::string& path);

// Shows the existing item in the file manager: its canonical path, one argument, to
// `platform::reveal`. Errors: "Path does not exist", the system text of a failed start.
tolvane::Status reveal_in_finder(const std::string& path);
// Opens the existing item (a folder in the file manager, a file in its application): `xdg-open`
// with its canonical path as the one argument. Errors: "Path does not exist", the text of a failed
// start.
tolvane::Status open_in_finder(const std::string& path);

namespace detail {
// For tests: runs between the size test and the bounded read of `read_file_contents` and
// `read_file_base64_blocking`, with the path about to be read (default: nothing).
extern tolvane::Hook<void(const std::string& path)> before_bounded_read;
// For tests: runs in `rename_path` after the existence check of the new path, before the rename
// (default: nothing).
extern tolvane::Hook<void(const std::string& new_path)> before_rename;
// For tests: runs in `delete_path` after the item was checked to lie inside an open workspace,
// right before it goes to the Trash, with its canonical path (default: nothing).
extern tolvane::Hook<void(const std::string& canonical)> before_trash;
}  // namespace detail

}  // namespace filesystem
