#include "activity_capture/feed.h"

#include <mutex>

namespace activity_capture::feed {

struct ListingCache::Roots {
    mutable std::mutex mutex;
    std::uint64_t listings = 0;
    std::uint64_t parsed = 0;
    std::vector<std::filesystem::path> roots;
};

ListingCache::ListingCache() : roots_(std::make_shared<Roots>()) {}
ListingCache::~ListingCache() = default;

std::uint64_t ListingCache::parsed_files() const {
    std::lock_guard<std::mutex> lock(roots_->mutex);
    return roots_->parsed;
}

std::vector<std::filesystem::path> ListingCache::kept_roots() const {
    std::lock_guard<std::mutex> lock(roots_->mutex);
    return roots_->roots;
}

}  // namespace activity_capture::feed
