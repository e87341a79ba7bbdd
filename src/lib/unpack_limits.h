// The most one archive of programs may unpack, shared by the tool installer and the app update. An
// archive is signed before it is unpacked, but a gzip body of a few hundred MiB can still stand for
// a terabyte or a million tiny files, and the disk and the folder's listing would fill before
// anything looked. The limits are far past any tool's or any build's.
//
// Thread-safety: an `UnpackTally` belongs to one unpack; the functions keep no state.
#pragma once

#include <cstdint>
#include <string>

namespace tolvane::archives {

struct UnpackLimits {
    std::uint64_t entries = 500'000;
    std::uint64_t bytes = std::uint64_t(32) << 30;
};

// Counts one unpack against its limits. Each call answers why the unpack must stop ("too many
// entries (over <N>)", "too large unpacked (over <N> bytes)"), or empty while it may go on.
class UnpackTally {
public:
    explicit UnpackTally(UnpackLimits limits) : limits_(limits) {}

    // A new entry, of the size its header declares (a sparse file's whole size, holes included):
    // refused before any of it is written when that size alone passes the bytes left.
    std::string entry(std::int64_t declared_size) {
        entry_end_ = 0;
        if (++entries_ > limits_.entries) return "too many entries (over " + std::to_string(limits_.entries) + ")";
        if (declared_size > 0 && static_cast<std::uint64_t>(declared_size) > limits_.bytes - bytes_)
            return too_large();
        return {};
    }

    // A block of the current entry's data at `offset`: what it adds to the entry's extent counts,
    // so a block past a hole counts the hole too.
    std::string data(std::int64_t offset, std::uint64_t size) {
        const std::uint64_t start = offset > 0 ? static_cast<std::uint64_t>(offset) : 0;
        if (size > UINT64_MAX - start) return too_large();
        const std::uint64_t end = start + size;
        if (end <= entry_end_) return {};
        const std::uint64_t grows = end - entry_end_;
        if (grows > limits_.bytes - bytes_) return too_large();
        bytes_ += grows;
        entry_end_ = end;
        return {};
    }

private:
    std::string too_large() const { return "too large unpacked (over " + std::to_string(limits_.bytes) + " bytes)"; }

    UnpackLimits limits_;
    std::uint64_t entries_ = 0;
    std::uint64_t bytes_ = 0;      // never above limits_.bytes
    std::uint64_t entry_end_ = 0;  // the current entry's extent so far
};

}  // namespace tolvane::archives
