// A zip archive held in memory, read entry by entry with libarchive. Only the reading is
// libarchive's: what a name means and where it may land is decided by the caller.
//
// Thread-safety: one reader is used by one thread. While a reader exists its thread reads names
// in a UTF-8 character type (see ScopedUtf8Names in zip.cpp), so use it on one thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ground/result.h"

namespace skills {

struct ZipEntry {
    // The stored name as bytes: UTF-8 for entries flagged so, the raw bytes otherwise.
    std::string name;
    // A link entry's stored bytes (its target); empty for any other entry. Such an entry is written
    // as a file holding these bytes, never as a link.
    std::string link_bytes;
};

class ZipReader {
public:
    // Starts reading `bytes`, which must outlive the reader. Fails with the reader's message
    // ("Unrecognized archive format") when the bytes are not a zip archive.
    static tolvane::Result<std::unique_ptr<ZipReader>> open(std::span<const unsigned char> bytes);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // The next entry, or none after the last; the failure text is the reader's message.
    tolvane::Result<std::optional<ZipEntry>> next();
    // Up to `into.size()` unpacked bytes of the current entry; 0 at its end.
    tolvane::Result<std::size_t> read(std::span<char> into);

private:
    struct State;
    explicit ZipReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The number of entries, stopping once it passes `limit` (so a huge archive is not walked to
// its end). Fails with the reader's message.
tolvane::Result<std::size_t> count_entries(std::span<const unsigned char> bytes, std::size_t limit);

}  // namespace skills
