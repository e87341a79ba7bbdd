// Reads in the placeholders of cloud-synced files (regular files of 1 to 10,485,759 bytes with no
// allocated blocks) before an unlimited snapshot, up to 16 at a time, so the snapshot finds their
// content on disk. Never fails: a file that cannot be read in stays as it is.
//
// Thread-safety: `prewarm_cloud_folder` runs on the snapshot's pool thread; `materialize_files`
// starts one reporter and up to 16 worker threads and joins them all before it returns. The set of
// folders being pre-loaded is process-wide behind one mutex held only to test-and-insert and remove.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "checkpoint/snapshot.h"
#include "lib/hook.h"

namespace checkpoint {

inline constexpr std::uint64_t PREWARM_WORKERS = 16;

// Whether `folder` lies in a cloud-synced location. Default: `references::detect_cloud_kind`;
// tests put their own detector in.
extern tolvane::Hook<bool(const std::filesystem::path& folder)> in_cloud_folder;

// Nothing unless the folder is cloud-synced and TOLVANE_SNAPSHOT_PREWARM is not exactly "off";
// skipped when another snapshot is pre-loading the same folder.
void prewarm_cloud_folder(const std::filesystem::path& folder, const CancelFlag& cancel, const Progress& progress);
// The placeholders, in walk order; none when the flag was found set.
std::optional<std::vector<std::filesystem::path>> collect_dataless_files(const std::filesystem::path& folder,
                                                                         const CancelFlag& cancel,
                                                                         const Progress& progress);
// How many files were done (read or not).
std::uint64_t materialize_files(const std::vector<std::filesystem::path>& files, const CancelFlag& cancel,
                                const Progress& progress);
// Linux has no coordinated read: both open the file and read it to its end, ignoring failures.
void materialize_one(const std::filesystem::path& file);
void plain_materialize(const std::filesystem::path& file);

}  // namespace checkpoint
