// The user's Trash: moves a file or a whole folder there so it can be restored later, as the
// desktop's file manager does (the freedesktop Trash; no daemon needed).
//
// Thread-safety: may be called from any thread; it keeps no state. GIO reads XDG_DATA_HOME once per
// process, at its first use.
#pragma once

#include <string>

#include "ground/result.h"
#include "lib/hook.h"

namespace platform {

class Fd;

// Moves the item at `path` (not following a link at its last component) to the Trash of its
// file system: the home Trash in $XDG_DATA_HOME/Trash for the home's file system, else the
// volume's own. Nothing is ever deleted outright: where no Trash can be used the call fails with
// GIO's text and the item stays.
tolvane::Status move_to_trash(const std::string& path);

// Moves the entry `name` of the open folder `parent` (never following a link there) to the Trash of
// its file system, as `move_to_trash` does by path: whatever happens to the folders above `parent`
// meanwhile, the entry moved is the one in that folder. The Trash is one the entry can move into:
// the home Trash when it lies on the entry's own mount, else the Trash at the top of that mount (a
// folder bound into the home from elsewhere is a mount of its own). An entry where another file
// system, or another mount of one, is mounted cannot move anywhere and is refused before anything
// is made, and so is a folder with such a mount point anywhere below it (it would take that file
// system into the Trash with it; none is known when /proc cannot say); Trash folders made for a
// move that fails after all are taken away again. Its .trashinfo records where the entry lies at
// that moment (`path`, the caller's name for it, only when the system cannot say); a name with no
// room left for ".trashinfo" gets a shortened one in the Trash, its Path whole. Written by this
// layer, not GIO: GIO trashes by path only. Errors: "Error trashing file <path>: <system text>",
// "Unable to trash file <name>: another file system is mounted there; unmount it first", "Unable to
// trash file <name>: another file system is mounted inside it, at <path below it>; unmount it
// first", "Unable to create trash directory <folder>: <system text>", "Unable to find toplevel
// directory to trash <name>", "Unable to find or create trash directory for <name>", "Unable to
// create trashing info file for <name>: <system text>", "Unable to trash file <name>: <system
// text>", "Unable to trash file <name> across filesystem boundaries".
tolvane::Status move_to_trash_at(const Fd& parent, const std::string& name, const std::string& path);

namespace detail {
// Called by `move_to_trash_at` with the Trash folder's path once it is chosen and checked, before
// its files/ and info/ are entered; the default does nothing. Tests swap folders here.
extern tolvane::Hook<void(const std::string& folder)> trash_chosen;
}  // namespace detail

}  // namespace platform
