// Counting entry files by name, folder by folder.
#include "activity_capture/count.h"

namespace activity_capture::count {

// Sums the number of names listed for each folder from listing::entry_dirs. The first error
// returns at once and drops the sum so far.
listing::IoResult<std::uint64_t> entries_under(const std::filesystem::path& work) {
    auto dirs = listing::entry_dirs(work);
    if (!dirs) return tolvane::Err(dirs.error());
    std::uint64_t total = 0;
    for (const auto& dir : dirs.value()) {
        auto names = listing::entry_names(dir);
        if (!names) return tolvane::Err(names.error());
        total += names.value().size();
    }
    return total;
}

}  // namespace activity_capture::count
