// The seed of a fresh `install.json`'s window list: the machine state asks for the window list of
// an earlier build through a hook, since its reader and the workspace store's folder spellings sit
// above it; this sets that hook to them.
//
// Thread-safety: may be called from any thread; the application calls it once at start, before
// anything reads the machine state.
#pragma once

namespace persistence {

// Sets `machine::earlier_windows` to `legacy_window_refs_with` over the earlier build's folder,
// with each folder spelled by `workspaces::opened_as_each`. Calling it again changes nothing.
void install_earlier_windows();

}  // namespace persistence
