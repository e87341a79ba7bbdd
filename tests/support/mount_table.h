// Reading the process's mount table (/proc/self/mountinfo), for tests that mount folders of their
// own and must know when the mount stands or is gone.
//
// Thread-safety: any thread; each call reads the table afresh.
#pragma once

#include <filesystem>

namespace testing_support {

// Whether `folder` (an absolute path, spelled as the table spells it: no link in it) is the root of
// a mount.
bool is_mount_point(const std::filesystem::path& folder);
// Whether anything is mounted at `folder` or below it.
bool mounted_below(const std::filesystem::path& folder);

}  // namespace testing_support
