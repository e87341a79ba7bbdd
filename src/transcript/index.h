// The index file kept beside a transcript data file (`log.idx`, `diagnostic.idx`).
//
// An index only speeds reading up: every failure to open, read, empty or write it is logged and
// leaves the index in memory only (no file) for the rest of the object's life; it never fails its
// owner, and the owner's next open completes or rebuilds the file from its data file. An index
// takes no lock: the lock of its data file guards it.
//
// Thread-safety: none; the owner of the data file serialises every call.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "transcript/jsonl.h"

namespace transcript {

// The index beside a data file. Never fails its owner: every failure is logged and leaves the
// index in memory only (no file) for the rest of this object's life.
class IndexFile {
public:
    // Opens (creating) without a lock and cuts a torn tail; on failure logs
    // "[transcript] <path>: does not open; the index stays in memory: <error>".
    static IndexFile open(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }
    // The open file, or null once opening, reading, emptying or writing it failed.
    JsonlFile* file() { return file_ ? &*file_ : nullptr; }

    // Appends one entry line; a failure gives up with "entry not written".
    void append(std::string_view line);
    // Logs "[transcript] <path>: <reason>; the next open completes the index: <error>" and
    // closes the file for good.
    void give_up(std::string_view reason, const IoError& error);
    // Closes the file for good without a message.
    void drop_file() { file_.reset(); }
    // Empties the file (length 0); a failure gives up with "does not truncate".
    void empty();
    // Every line of the file; a failure gives up with "does not read" and answers nothing.
    std::vector<RawLine> read_all();

private:
    std::filesystem::path path_;
    std::optional<JsonlFile> file_;
};

}  // namespace transcript
