// A conversation's diagnostic file: `diagnostic.jsonl` (one record per line, texts included) and
// its index `diagnostic.idx` (one header per record with the position of its line).
//
// Every header is held in memory, so a listing reads no file and a fetch reads one line at a known
// offset. The data file is opened only when a record is written or read, or when the index does
// not match it; then the index is compared with the data and completed or rebuilt. Data lines are
// never rewritten or removed (apart from a torn last line cut at opening); only the index is.
// Every stored text is capped at 262,144 bytes, and a system prompt is stored once under its key.
//
// Thread-safety: none; it belongs to one open transcript store, used by one thread at a time. It
// takes no file lock of its own: the store opens it only while holding the log's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "transcript/diagnostic/record.h"
#include "transcript/index.h"
#include "transcript/jsonl.h"

namespace transcript::diagnostic {

class DiagnosticFile {
public:
    // Reads the index in `dir` (the transcript folder); when it does not cover the data file
    // exactly, opens the data file at once and repairs the index. Fails only when the data file's
    // size cannot be read, or it cannot be opened or reconciled.
    static tolvane::Result<DiagnosticFile, IoError> open(const std::filesystem::path& dir);

    // Stores the prompt once per key; answers its key.
    tolvane::Result<std::string, IoError> put_system_prompt(std::string_view text);
    tolvane::Result<InvocationMeta, IoError> put_invocation(InvocationRecord record);
    tolvane::Result<OutputMeta, IoError> put_output(OutputRecord record);
    tolvane::Result<MalformedMeta, IoError> put_malformed(MalformedRecord record);
    // Writes one record (texts as given); answers its running number.
    tolvane::Result<std::uint64_t, IoError> write(const DiagnosticRecord& record);

    // The summaries of the records of turns `first` to `last`, both included; reads no file.
    DiagnosticMeta read_meta(std::uint64_t first, std::uint64_t last) const;
    // The text a key names, or nothing.
    tolvane::Result<std::optional<Body>, IoError> read_body(const BodyKey& key);

    const std::vector<DiagnosticIndexEntry>& entries() const { return entries_; }
    bool data_open() const { return data_file_.has_value(); }

private:
    explicit DiagnosticFile(std::filesystem::path dir, IndexFile index)
        : dir_(std::move(dir)), index_(std::move(index)) {}

    struct Saved;
    struct Found {
        Header header;
        DiagnosticRecord record;
    };

    std::filesystem::path data_path() const { return dir_ / "diagnostic.jsonl"; }
    tolvane::Result<JsonlFile*, IoError> data();
    tolvane::Result<void, IoError> reconcile(JsonlFile& file);
    tolvane::Result<void, IoError> rebuild(JsonlFile& file);
    tolvane::Result<void, IoError> scan(JsonlFile& file, std::uint64_t from);
    void add_entry(DiagnosticIndexEntry entry, bool to_file);
    tolvane::Result<std::optional<Found>, IoError> record_for(const BodyKey& key, bool may_repair);
    void rebuild_because(std::string_view reason);

    std::filesystem::path dir_;
    IndexFile index_;
    std::vector<DiagnosticIndexEntry> entries_;
    std::optional<JsonlFile> data_file_;
    std::set<std::string> system_keys_;
    std::uint64_t next_n_ = 0;
    bool needs_rebuild_ = false;
};

}  // namespace transcript::diagnostic
