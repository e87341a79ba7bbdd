// Mounts a test makes for its own length (or a case's): a folder bound over another, a memory file
// system over a folder. Each is taken away lazily (MNT_DETACH) when the object goes, the last made
// first, so a case that fails half way leaves none behind. Tests run as root.
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <vector>

namespace testing_support {

class Mounts {
public:
    Mounts() = default;
    Mounts(const Mounts&) = delete;
    Mounts& operator=(const Mounts&) = delete;
    ~Mounts() { clear(); }

    // Takes every mount away now, the last made first.
    void clear() {
        for (auto it = at_.rbegin(); it != at_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
        at_.clear();
    }
    bool empty() const { return at_.empty(); }

    // `from` bound over `to`, with `flags` (MS_RDONLY, ...) set by a remount, as a bind mount takes
    // its own flags only so; false with errno set (a bind made whose flags failed stays in care).
    bool bind(const std::filesystem::path& from, const std::filesystem::path& to, unsigned long flags = 0) {
        if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
        at_.push_back(to);
        return flags == 0 || ::mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | flags, nullptr) == 0;
    }
    // A memory file system over `to`, mounted with `options`; false with errno set.
    bool memory(const std::filesystem::path& to, const char* options = "size=4m") {
        if (::mount("tolvane-test", to.c_str(), "tmpfs", 0, options) != 0) return false;
        at_.push_back(to);
        return true;
    }

private:
    std::vector<std::filesystem::path> at_;
};

}  // namespace testing_support
