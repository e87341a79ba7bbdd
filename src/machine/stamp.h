// Where an install's stamp lies: the JSON file beside its install folder (machine::install_dir).
// The runtime reads and writes the stamps (runtime/runtime.h); the first run's copy of an earlier
// build's tools puts their stamps there too.
//
// Thread-safety: a pure function.
#pragma once

#include <filesystem>

namespace machine {

// The stamp beside an install folder: the folder's path with ".json" appended to its last
// component (never replacing an extension, so "python3.11" and "python3.12" get two stamps).
std::filesystem::path stamp_beside(const std::filesystem::path& install_folder);

}  // namespace machine
