// The diagnostic file: the index held in memory, kept consistent with the data file, the put
// operations, the listing and the fetch of one stored text.
#include "transcript/diagnostic/file.h"

#include <cerrno>
#include <limits>
#include <sys/stat.h>

#include "json/json.h"
#include "logging/logging.h"

namespace transcript::diagnostic {

namespace {

// Keeps a JSONL data file and its index in step, and serves listings and single texts from them.
// Opening loads the index into memory and compares the range it covers with the size of the data
// file; on a mismatch the data file is opened and the index completed or rebuilt by scanning. A
// put cuts the texts, appends one data line, and only then adds the matching entry to memory and
// the index. Listings walk the entries in memory, while a fetch finds an entry by key, reads its
// line and checks the number there, repairing the index once if they disagree.
constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();

// Stops at the maximum instead of wrapping to 0, so a running number can't start over. `write`
// takes a next number equal to the maximum as a full file.
std::uint64_t after(std::uint64_t n) { return n == MAX_U64 ? n : n + 1; }

// Names by hand the tags held in `RECORDS` in record.cpp, and the two must change together. A tag
// missing here leaves old `Opaque` entries of that kind in place; one listed here but not there
// would force a rebuild at each opening.
bool readable_tag(std::string_view tag) { return tag == "sys" || tag == "inv" || tag == "out" || tag == "bad"; }

IoError other(std::string message) { return IoError{IoKind::other, 0, std::move(message)}; }

// How the entries cover the data file: broken (overlap, numbers not growing, overflow), or the
// gaps between them and the end of the covered range.
struct Chain {
    // When this is set, `gaps` and `end` describe only the entries before the bad one.
    bool broken = false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
    std::uint64_t end = 0;
};

// Walks the entries in file order, with `end` as the first byte not yet covered. Entries at 0 with
// length 100 and at 150 with length 50 give one gap, 100 to 150, and an end of 200. No entries
// give no gaps and an end of 0, which fits an absent or empty data file.
Chain chain(const std::vector<DiagnosticIndexEntry>& entries) {
    Chain result;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        // Numbers must grow but may skip, since `scan` uses up a number for a line it can't parse.
        if (i > 0 && (e.off < result.end || e.n <= entries[i - 1].n)) {
            result.broken = true;
            return result;
        }
        if (e.off > result.end) result.gaps.emplace_back(result.end, e.off);
        // Compares by subtraction because `e.off + e.len` could wrap and make a huge entry look
        // like a short one.
        if (e.len > MAX_U64 - e.off) {
            result.broken = true;
            return result;
        }
        result.end = e.off + e.len;
    }
    return result;
}

const std::string* sys_hash(const Header& header) {
    if (auto* sys = std::get_if<SystemPromptHeader>(&header)) return &sys->hash;
    return nullptr;
}

// Decides from the header alone, so a search reads no file. `Opaque` and `Damaged` entries match
// no key.
bool matches(const DiagnosticIndexEntry& entry, const BodyKey& key) {
    const Header& h = entry.header;
    return std::visit(
        [&](const auto& k) -> bool {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, BodyKey::SystemPrompt>) {
                auto* sys = std::get_if<SystemPromptHeader>(&h);
                return sys && sys->hash == k.hash;
            } else if constexpr (std::is_same_v<K, BodyKey::Prompt> || std::is_same_v<K, BodyKey::PromptLayer>) {
                // A layer key matches on the turn only; whether the invocation has that layer is
                // found out in `body_of`, once the record is read.
                auto* inv = std::get_if<InvocationHeader>(&h);
                return inv && inv->s == k.seq;
            } else if constexpr (std::is_same_v<K, BodyKey::Output>) {
                auto* out = std::get_if<OutputHeader>(&h);
                return out && out->s == k.seq && out->blk == k.block;
            } else if constexpr (std::is_same_v<K, BodyKey::Input>) {
                auto* out = std::get_if<OutputHeader>(&h);
                // Requires a stored input, so an output record without one is passed over and a
                // later record of the same turn and block can still match.
                return out && out->s == k.seq && out->blk == k.block && out->in;
            } else {
                // Uses the entry's running number, because several malformed records may share one
                // turn.
                return std::holds_alternative<MalformedHeader>(h) && entry.n == k.n;
            }
        },
        key.value);
}

// The text a key names in the record it found; nothing when the record holds none.
std::optional<Body> body_of(const BodyKey& key, const DiagnosticRecord& record) {
    return std::visit(
        [&](const auto& k) -> std::optional<Body> {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, BodyKey::SystemPrompt>) {
                if (auto* r = std::get_if<SystemPrompt>(&record)) return Body{r->txt, r->cut};
            } else if constexpr (std::is_same_v<K, BodyKey::Prompt>) {
                if (auto* r = std::get_if<InvocationRecord>(&record)) return Body{r->prompt.txt, r->prompt.cut};
            } else if constexpr (std::is_same_v<K, BodyKey::PromptLayer>) {
                if (auto* r = std::get_if<InvocationRecord>(&record))
                    for (const auto& layer : r->prompt.layers)
                        if (layer.k == k.layer) return Body{layer.txt, layer.cut};
            } else if constexpr (std::is_same_v<K, BodyKey::Output>) {
                if (auto* r = std::get_if<OutputRecord>(&record)) return Body{r->txt, r->cut};
            } else if constexpr (std::is_same_v<K, BodyKey::Input>) {
                // The whole input, never cut, however long.
                if (auto* r = std::get_if<OutputRecord>(&record); r && r->in) return Body{json::compact(*r->in), false};
            } else {
                if (auto* r = std::get_if<MalformedRecord>(&record)) return Body{r->txt, r->cut};
            }
            return std::nullopt;
        },
        key.value);
}

// Only ever raises `cut`: a flag already set by the caller stays set even when the text fits the
// limit.
void cut_text(std::string& text, bool& cut) {
    auto kept = cut_at(text, TEXT_LIMIT);
    if (kept.cut) {
        text = std::move(kept.text);
        cut = true;
    }
}

}  // namespace

// What `reconcile` puts back when it fails.
struct DiagnosticFile::Saved {
    std::vector<DiagnosticIndexEntry> entries;
    std::set<std::string> system_keys;
    std::uint64_t next_n;
    bool needs_rebuild;
};

tolvane::Result<DiagnosticFile, IoError> DiagnosticFile::open(const std::filesystem::path& dir) {
    // The index is opened first, but the data file stays closed until the comparison below calls
    // for it.
    DiagnosticFile file(dir, IndexFile::open(dir / "diagnostic.idx"));
    const std::string idx_text = "[transcript] " + display_path(file.index_.path());
    for (const auto& line : file.index_.read_all()) {
        auto entry = read_index_line(line.bytes);
        if (!entry) {
            logging::error(LOG_TARGET, idx_text + ": line at byte " + std::to_string(line.offset) +
                                           " does not parse: " + entry.error());
            file.needs_rebuild_ = true;
            continue;
        }
        // `scan` stores `Opaque` for a version or tag it can't read. The test repeats the
        // conditions of `DiagnosticEnvelope::readable`, so an entry passes here only if a new scan
        // could give it a real header.
        if (auto* opaque = std::get_if<Opaque>(&entry->header); opaque && opaque->v < 2 && readable_tag(opaque->of)) {
            // Indexed by a build that did not read this kind; this one does.
            file.needs_rebuild_ = true;
            logging::info(LOG_TARGET, idx_text + ": entry " + std::to_string(entry->n) + " is a `" + opaque->of +
                                          "` this build reads; rebuilt");
        }
        file.entries_.push_back(std::move(entry).value());
    }
    for (const auto& e : file.entries_) {
        // Takes the maximum rather than the last entry's number, because the order of the entries
        // has not been checked yet.
        file.next_n_ = std::max(file.next_n_, after(e.n));
        if (auto* hash = sys_hash(e.header)) file.system_keys_.insert(*hash);
    }

    std::uint64_t size = 0;
    struct stat st {};
    // A missing data file counts as size 0. With an empty index that is a full match, so a new
    // folder opens without touching the data file.
    if (::stat(file.data_path().c_str(), &st) == 0) {
        size = static_cast<std::uint64_t>(st.st_size);
    } else if (errno != ENOENT) {
        return tolvane::Err{os_error(errno)};
    }
    Chain covered = chain(file.entries_);
    // A gap alone is enough to open the data file, even if it only holds lines that don't parse;
    // `reconcile` then reads the gap and may keep the index as it is.
    if (!covered.broken && covered.gaps.empty() && covered.end == size && !file.needs_rebuild_) return file;
    auto data = file.data();
    if (!data) return tolvane::Err{std::move(data).error()};
    return file;
}

tolvane::Result<JsonlFile*, IoError> DiagnosticFile::data() {
    // A file already open is handed back without another comparison. Code that sets
    // `needs_rebuild_` while it is open must therefore call `reconcile` itself.
    if (data_file_) return &*data_file_;
    auto opened = JsonlFile::open_unlocked(data_path());
    if (!opened) return tolvane::Err{std::move(opened).error()};
    auto reconciled = reconcile(*opened);
    if (!reconciled) return tolvane::Err{std::move(reconciled).error()};  // the file closes here
    // Stored only after reconciling succeeded, so a held data file always had its entries matched
    // to it, and a failed attempt is made afresh on the next call.
    data_file_.emplace(std::move(opened).value());
    return &*data_file_;
}

void DiagnosticFile::rebuild_because(std::string_view reason) {
    logging::warn(LOG_TARGET, "[transcript] " + display_path(index_.path()) + ": index " + std::string(reason) +
                                  "; rebuilt");
}

tolvane::Result<void, IoError> DiagnosticFile::reconcile(JsonlFile& file) {
    // Full copies, because `rebuild` clears these members before it knows whether the scan will
    // succeed.
    Saved saved{entries_, system_keys_, next_n_, needs_rebuild_};
    auto outcome = [&]() -> tolvane::Result<void, IoError> {
        if (needs_rebuild_) return rebuild(file);
        Chain covered = chain(entries_);
        if (covered.broken) {
            rebuild_because("is out of order");
            return rebuild(file);
        }
        // Entries reaching beyond the data can't be completed by reading on, so the whole index is
        // made again.
        if (covered.end > file.length()) {
            rebuild_because("points past the data");
            return rebuild(file);
        }
        for (const auto& [start, end] : covered.gaps) {
            auto lines = file.read_lines(start, end);
            if (!lines) return tolvane::Err{std::move(lines).error()};
            for (const auto& line : *lines) {
                // A gap may hold only lines without a readable envelope, which `scan` leaves out
                // of the index. One that parses should have had an entry, and adding it at the end
                // would break the growing offsets, hence the rebuild.
                if (read_envelope(line.bytes).ok()) {
                    rebuild_because("misses a record");
                    return rebuild(file);
                }
            }
        }
        // Lines written after the last indexed one (a run whose index had given up).
        return scan(file, covered.end);
    }();
    // Memory returns to its state before the attempt. The index file may already have been emptied
    // or partly refilled, so it no longer matches and is dropped.
    if (!outcome) {
        entries_ = std::move(saved.entries);
        system_keys_ = std::move(saved.system_keys);
        next_n_ = saved.next_n;
        needs_rebuild_ = saved.needs_rebuild;
        index_.drop_file();
    }
    return outcome;
}

tolvane::Result<void, IoError> DiagnosticFile::rebuild(JsonlFile& file) {
    index_.empty();
    system_keys_.clear();
    entries_.clear();
    next_n_ = 0;
    // Cleared before the scan; if the scan fails, `reconcile` restores the saved value and the
    // rebuild is still due.
    needs_rebuild_ = false;
    return scan(file, 0);
}

// Appends an entry for each line from byte `from` on whose envelope parses. It serves both a
// rebuild, from 0, and the completion of an index that stops early.
tolvane::Result<void, IoError> DiagnosticFile::scan(JsonlFile& file, std::uint64_t from) {
    const std::string data_text = "[transcript] " + display_path(data_path());
    auto lines = file.lines(from);
    while (auto item = lines.next()) {
        if (!item->ok()) return tolvane::Err{std::move(*item).error()};
        const RawLine& line = item->value();
        auto envelope = read_envelope(line.bytes);
        if (!envelope) {
            logging::error(LOG_TARGET, data_text + ": line at byte " + std::to_string(line.offset) + " does not parse");
            // After record 0 and one unreadable line the next number is 2, so number 1, which the
            // lost line may have carried, is not given out again.
            next_n_ = after(next_n_);  // as if the line had taken a number
            continue;
        }
        // A record of a newer version or unknown kind still gets an entry, so its bytes are
        // covered and its number counts.
        Header header = Opaque{envelope->v, envelope->t};
        if (envelope->readable()) {
            auto whole = read_data_line(line.bytes);
            if (whole) {
                header = header_of(whole->record);
            } else {
                // The envelope parses but the record doesn't. Without an entry, the line would
                // look like a missed record in `reconcile` and cause a rebuild at later openings.
                header = Damaged{envelope->v, envelope->t};
                logging::error(LOG_TARGET,
                               data_text + ": line at byte " + std::to_string(line.offset) + " does not parse");
            }
        }
        // The added 1 counts the line break, so an entry ends exactly where the next line begins.
        DiagnosticIndexEntry entry{envelope->n, line.offset, line.bytes.size() + 1, std::move(header)};
        if (index_.file()) {
            auto text = write_index_line(entry);
            if (!text) return tolvane::Err{other(text.error())};
            index_.append(*text);
        }
        // Passes false because the index line was appended just above; true would write it twice.
        add_entry(std::move(entry), false);
    }
    return {};
}

void DiagnosticFile::add_entry(DiagnosticIndexEntry entry, bool to_file) {
    if (to_file && index_.file()) {
        auto text = write_index_line(entry);
        if (text) {
            index_.append(*text);
        } else {
            // The record is already in the data file at this point, so a failure here costs only
            // the index file and is not reported to the caller of `write`.
            index_.give_up("entry not written", other(text.error()));
        }
    }
    next_n_ = std::max(next_n_, after(entry.n));
    if (auto* hash = sys_hash(entry.header)) system_keys_.insert(*hash);
    entries_.push_back(std::move(entry));
}

tolvane::Result<std::uint64_t, IoError> DiagnosticFile::write(const DiagnosticRecord& record) {
    // Must come before `next_n_` is read, since reconciling may find further records and raise it.
    auto file = data();
    if (!file) return tolvane::Err{std::move(file).error()};
    if (next_n_ == MAX_U64) return tolvane::Err{other("the diagnostic file is full")};
    const std::uint64_t n = next_n_;
    auto line = write_data_line(n, record);
    if (!line) return tolvane::Err{other(line.error())};
    auto offset = (*file)->append(*line);
    if (!offset) return tolvane::Err{std::move(offset).error()};
    // Added only after the append succeeded, so no entry points at a line that was not written.
    // The length counts the line break, as in `scan`.
    add_entry(DiagnosticIndexEntry{n, *offset, line->size() + 1, header_of(record)}, true);
    return n;
}

// ---- Put operations ----

tolvane::Result<std::string, IoError> DiagnosticFile::put_system_prompt(std::string_view text) {
    // The key is made from the whole text, before cutting, so two prompts that differ only beyond
    // the limit keep separate keys.
    std::string key = system_prompt_key(text);
    if (system_keys_.count(key)) return key;
    auto kept = cut_at(text, TEXT_LIMIT);
    auto written = write(SystemPrompt{key, std::move(kept.text), kept.cut});
    if (!written) return tolvane::Err{std::move(written).error()};
    return key;
}

tolvane::Result<InvocationMeta, IoError> DiagnosticFile::put_invocation(InvocationRecord record) {
    cut_text(record.prompt.txt, record.prompt.cut);
    for (auto& layer : record.prompt.layers) cut_text(layer.txt, layer.cut);
    // Taken after the cuts, so the byte counts in the answer are those of the stored texts.
    auto meta = InvocationMeta::from(invocation_header(record));
    auto written = write(record);
    if (!written) return tolvane::Err{std::move(written).error()};
    return meta;
}

tolvane::Result<OutputMeta, IoError> DiagnosticFile::put_output(OutputRecord record) {
    // Only the text is cut; the input in `in` is stored whole.
    cut_text(record.txt, record.cut);
    DiagnosticRecord stored = std::move(record);
    auto meta = OutputMeta::from(std::get<OutputHeader>(header_of(stored)));
    auto written = write(stored);
    if (!written) return tolvane::Err{std::move(written).error()};
    return meta;
}

tolvane::Result<MalformedMeta, IoError> DiagnosticFile::put_malformed(MalformedRecord record) {
    cut_text(record.txt, record.cut);
    DiagnosticRecord stored = std::move(record);
    // The header is taken before writing, but the summary has to wait for the running number that
    // `write` answers.
    auto header = std::get<MalformedHeader>(header_of(stored));
    auto written = write(stored);
    if (!written) return tolvane::Err{std::move(written).error()};
    return MalformedMeta::from(*written, std::move(header));
}

// ---- Reading ----

DiagnosticMeta DiagnosticFile::read_meta(std::uint64_t first, std::uint64_t last) const {
    DiagnosticMeta meta;
    // Walks all entries, as turns need not be in order, and returns matches in file order. System
    // prompts, `Opaque` and `Damaged` entries are left out, and `first` above `last` gives empty
    // lists.
    for (const auto& e : entries_) {
        if (auto* inv = std::get_if<InvocationHeader>(&e.header)) {
            if (inv->s >= first && inv->s <= last) meta.invocations.push_back(InvocationMeta::from(*inv));
        } else if (auto* out = std::get_if<OutputHeader>(&e.header)) {
            if (out->s >= first && out->s <= last) meta.outputs.push_back(OutputMeta::from(*out));
        } else if (auto* bad = std::get_if<MalformedHeader>(&e.header)) {
            if (bad->s >= first && bad->s <= last) meta.malformed.push_back(MalformedMeta::from(e.n, *bad));
        }
    }
    return meta;
}

tolvane::Result<std::optional<DiagnosticFile::Found>, IoError> DiagnosticFile::record_for(const BodyKey& key,
                                                                                          bool may_repair) {
    const DiagnosticIndexEntry* entry = nullptr;
    for (const auto& e : entries_) {
        if (matches(e, key)) {
            entry = &e;
            break;
        }
    }
    if (!entry) return std::optional<Found>{};
    // Copied out because `data()` may clear and refill `entries_`, which would leave `entry`
    // pointing at freed memory.
    const std::uint64_t off = entry->off;
    const std::uint64_t n = entry->n;
    Header header = entry->header;
    auto file = data();  // may rebuild the entries: nothing above is used after this
    if (!file) return tolvane::Err{std::move(file).error()};
    auto bytes = (*file)->read_line_at(off);
    if (!bytes) return tolvane::Err{std::move(bytes).error()};
    auto line = read_data_line(*bytes);
    // The number in the line must equal the entry's. This catches an index whose offset lands on a
    // valid line of another record.
    if (line && line->n == n) return std::optional<Found>{Found{std::move(header), std::move(line->record)}};
    if (!may_repair)
        return tolvane::Err{other("diagnostic record at byte " + std::to_string(off) + " does not name index entry " +
                                  std::to_string(n))};
    logging::warn(LOG_TARGET, "[transcript] " + display_path(index_.path()) + ": index entry " + std::to_string(n) +
                                  " does not name its line; rebuilt");
    needs_rebuild_ = true;
    if (data_file_) {
        // Called directly because `data()` returns the open file without reconciling it.
        auto reconciled = reconcile(*data_file_);
        if (!reconciled) {
            data_file_.reset();
            return tolvane::Err{std::move(reconciled).error()};
        }
    }
    // Searches again from the start, as the rebuilt entries may differ. Passing false limits the
    // repair to one round; a second mismatch becomes an error.
    return record_for(key, false);
}

tolvane::Result<std::optional<Body>, IoError> DiagnosticFile::read_body(const BodyKey& key) {
    auto found = record_for(key, true);
    if (!found) return tolvane::Err{std::move(found).error()};
    // An unknown key is an empty answer, not an error; errors are kept for failed reads and
    // repairs.
    if (!*found) return std::optional<Body>{};
    return body_of(key, (*found)->record);
}

}  // namespace transcript::diagnostic
