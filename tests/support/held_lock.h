// A lock file another program holds, as git holds `index.lock` open while it writes the index: made
// empty and held open by this process for the object's life, then closed and removed. The lock
// sweeps never take a lock some process holds open (a lock nobody may own is one a killed writer
// left, whatever its age, and goes).
//
// Thread-safety: one object belongs to one thread.
#pragma once

#include <filesystem>

namespace testing_support {

class HeldLock {
public:
    explicit HeldLock(std::filesystem::path path);
    ~HeldLock();
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace testing_support
