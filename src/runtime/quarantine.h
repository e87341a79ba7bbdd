// The download quarantine mark of a freshly published install folder. Linux has no such mark, so
// removing it does nothing here; the publishers call it after every publish all the same, so each
// platform keeps one road.
//
// Thread-safety: pure; may be called from any thread.
#pragma once

#include <filesystem>

namespace runtime {

// Does nothing and starts no program.
void strip_quarantine(const std::filesystem::path& folder);

}  // namespace runtime
