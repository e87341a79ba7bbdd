// The transcript log: opening and checking, numbering and placing records, the turn index and
// the slice ranges.
#include "transcript/logfile.h"

#include <algorithm>
#include <limits>

#include "json/json.h"
#include "logging/logging.h"

namespace transcript {

namespace {

// Reserved as a number: a record holding it has no successor, since adding 1 would wrap to 0. It
// is refused as an `n` in `scan` and `append`, and as an `s` in `check_place`.
constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();

// The kinds that use up the `limit` of `slice_bounds`. Other indexed kinds, such as the replay
// markers, travel with a page without counting towards it.
bool counts_as_turn(TurnKind kind) {
    return kind == TurnKind::req || kind == TurnKind::turn || kind == TurnKind::note;
}

LogError io(IoError error) { return LogError{LogError::Io{std::move(error)}}; }

LogError from_line_error(const LineError& error) {
    if (error.is_newer()) return LogError{LogError::NewerSchema{error.newer_version()}};
    return LogError{LogError::Json{error.text()}};
}

std::string log_path_text(const std::filesystem::path& path) { return "[transcript] " + display_path(path); }

// The index kind of a known record that opens a turn.
std::optional<TurnKind> opening_kind(const ParsedLine& line) {
    // A record of an unknown kind never gets an index entry, even when it carries an `s`; `scan`
    // keeps that number in `unknown_seq_` instead.
    if (!line.is_known()) return std::nullopt;
    return turn_kind_of(std::get<ParsedLine::Known>(line.value).line.record);
}

}  // namespace

// ---- Opening ----

tolvane::Result<LogFile, LogError> LogFile::open(const std::filesystem::path& path,
                                                 std::string_view conversation_id,
                                                 std::string_view app_version, std::uint64_t at) {
    // The lock comes first, so the index file is opened only by the holder of the log.
    auto file = JsonlFile::open_locked(path);
    if (!file) {
        if (file.error().busy) return tolvane::Err{LogError{LogError::InUse{}}};
        return tolvane::Err{io(file.error().io)};
    }
    auto idx_path = path;
    idx_path.replace_extension("idx");
    LogFile log(std::move(file).value(), IndexFile::open(idx_path), std::string(app_version));

    // Also true when the file held nothing but a torn first line, which opening has already cut.
    // The header goes through `append` while `next_n_` is still 0, so it takes `n` 0 and the first
    // real record takes 1.
    if (log.file_.length() == 0) {
        log.index_.empty();
        auto header = log.append(SessionRecord{std::string(conversation_id), at, std::string(app_version)});
        if (!header) return tolvane::Err{std::move(header).error()};
        return log;
    }

    // Damage is tolerated in later lines but not here: a header that does not parse fails the
    // open, because nothing else ties the log to its conversation.
    auto first = log.read_line_at(0);
    if (!first) return tolvane::Err{std::move(first).error()};
    auto known = first->known();
    if (!known || !std::holds_alternative<SessionRecord>(known->record))
        return tolvane::Err{LogError{LogError::NotALog{}}};
    const auto& header = std::get<SessionRecord>(known->record);
    if (header.cid != conversation_id) return tolvane::Err{LogError{LogError::WrongConversation{header.cid}}};
    // From here `app()` answers the version written in the header, not that of the running build.
    log.app_ = header.app;

    std::uint64_t scan_from = 0;
    log.load_index();
    if (!log.entries_.empty()) {
        // The last entry must name its line; otherwise the index is stale and is rebuilt.
        const auto& last = log.entries_.back();
        // Only the last entry is compared with its line; the earlier ones have passed just the
        // range and order checks of `load_index`. `rebuild` serves an entry found wrong later.
        auto line = log.file_.read_line_at(last.off);
        if (!line) return tolvane::Err{io(std::move(line).error())};
        auto parsed = parse_line(*line);
        bool sound = parsed.ok() && log.names_line(last.off, &*parsed);
        if (sound) {
            // The scan starts on the last indexed line, not after it, so that its `n` is seen.
            // With a last entry of `n` 7 at byte 900, reading byte 900 raises `next_n_` to 8. The
            // damaged and unknown line counts then cover only this tail of the log.
            scan_from = last.off;
        } else {
            log.entries_.clear();
        }
    }
    // Reached with a missing, empty, unsound or stale index. The file is emptied before the scan,
    // as `index_turn` only appends and new entries would otherwise follow the old ones.
    if (log.entries_.empty()) {
        log.index_.empty();
        scan_from = 0;
    }
    auto scanned = log.scan(path, scan_from);
    if (!scanned) return tolvane::Err{std::move(scanned).error()};
    if (log.unknown_lines_ > 0)
        logging::warn(LOG_TARGET, log_path_text(path) + ": " + std::to_string(log.unknown_lines_) +
                                      " record(s) of a type this build does not know");
    return log;
}

void LogFile::load_index() {
    if (!index_.file()) return;
    for (const auto& line : index_.read_all()) {
        auto entry = read_index_entry(line.bytes);
        // Both `off` and `s` must strictly increase, because the binary searches run over
        // `entries_` by either one. An offset at or past the complete length points at a line that
        // has been cut away.
        bool accepted = entry.ok() && entry->off < file_.length() &&
                        (entries_.empty() || (entry->off > entries_.back().off && entry->s > entries_.back().s));
        if (!accepted) {
            entries_.clear();
            return;
        }
        entries_.push_back(*entry);
    }
}

// ---- Scanning ----

tolvane::Result<void, LogError> LogFile::scan(const std::filesystem::path& path, std::uint64_t from) {
    const bool had_entries = !entries_.empty();
    const std::uint64_t last_off = had_entries ? entries_.back().off : 0;
    std::uint64_t highest = highest_turn();
    auto lines = file_.lines(from);
    while (auto item = lines.next()) {
        if (!item->ok()) return tolvane::Err{io(std::move(*item).error())};
        const RawLine& line = item->value();
        auto parsed = parse_line(line.bytes);
        // A line that does not parse gives neither `n` nor `s`, so it leaves the numbering as it
        // was. One of a newer schema ends the scan instead of being skipped.
        if (!parsed) {
            if (parsed.error().is_newer())
                return tolvane::Err{LogError{LogError::NewerSchema{parsed.error().newer_version()}}};
            ++corrupt_lines_;
            logging::error(LOG_TARGET, log_path_text(path) + ": line at byte " + std::to_string(line.offset) +
                                           " does not parse: " + parsed.error().text());
            continue;
        }
        const std::uint64_t n = parsed->n();
        if (n == MAX_U64) return tolvane::Err{LogError{LogError::LogFull{}}};
        // The maximum, not the latest value, so a number already read is not given out again:
        // lines numbered 5, 9, 7 leave `next_n_` at 10.
        next_n_ = std::max(next_n_, n + 1);
        if (!parsed->is_known()) {
            ++unknown_lines_;
            // An unknown record still occupies its turn number. If one with `s` 12 follows turn
            // 11, a later known turn must have at least 13 to be indexed.
            if (auto s = parsed->s()) {
                unknown_seq_ = std::max(unknown_seq_, *s);
                highest = std::max(highest, *s);
            }
            continue;
        }
        // This test stands after the update of `next_n_`, so the reread last line counts for the
        // numbering but is not indexed twice.
        if (had_entries && line.offset <= last_off) continue;  // already indexed
        auto kind = opening_kind(*parsed);
        if (!kind) continue;
        // A missing `s` becomes 0, which is never above `highest`, so such a record falls into the
        // out-of-order branch. Indexed turns therefore start at 1.
        const std::uint64_t s = parsed->s().value_or(0);
        if (s > highest) {
            index_turn(*kind, s, n, line.offset);
            highest = s;
        } else {
            // Leaving the entry out keeps `entries_` sorted. For turns 1, 2, 2, 3 the second 2 is
            // counted and logged, and 3 is still indexed; the line itself stays in the log.
            ++corrupt_lines_;
            logging::error(LOG_TARGET, log_path_text(path) + ": turn " + std::to_string(s) + " at byte " +
                                           std::to_string(line.offset) + " is out of order; not indexed");
        }
    }
    return {};
}

// The caller must have checked that `s` and `off` lie above those of the last entry; nothing is
// checked here. Lookups read `entries_`, not the index file.
void LogFile::index_turn(TurnKind kind, std::uint64_t s, std::uint64_t n, std::uint64_t off) {
    TurnIndexEntry entry{kind, s, n, off};
    index_.append(write_index_entry(entry));
    entries_.push_back(entry);
}

// ---- Appending ----

std::uint64_t LogFile::highest_turn() const {
    // Entries are in strictly increasing order of `s`, so the last one holds the greatest.
    std::uint64_t last = entries_.empty() ? 0 : entries_.back().s;
    return std::max(last, unknown_seq_);
}

tolvane::Result<void, LogError> LogFile::check_place(const Record& record) const {
    auto s = seq_of(record);
    if (!s) return {};  // the header
    if (*s == MAX_U64) return tolvane::Err{LogError{LogError::LogFull{}}};
    const std::uint64_t highest = highest_turn();
    if (turn_kind_of(record)) {
        if (*s <= highest) return tolvane::Err{LogError{LogError::TurnOrder{*s, highest}}};
        return {};
    }
    // A record that opens no turn may name any earlier agent turn, not just the latest. With
    // entries 4 (`req`) and 5 (`turn`), `s` 5 passes, 4 is refused with `found` set to `req`, and
    // 6 is refused with `found` empty.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), *s,
                               [](const TurnIndexEntry& e, std::uint64_t v) { return e.s < v; });
    std::optional<TurnKind> found;
    if (it != entries_.end() && it->s == *s) found = it->t;
    if (found == TurnKind::turn) return {};
    return tolvane::Err{LogError{LogError::MissingTurn{std::string(tag_of(record)), *s, highest, found}}};
}

tolvane::Result<std::uint64_t, LogError> LogFile::append(const Record& record) {
    // All refusals come before the write, and `next_n_` moves only after it succeeds, so a refused
    // or failed record uses up no number.
    auto placed = check_place(record);
    if (!placed) return tolvane::Err{std::move(placed).error()};
    const std::uint64_t n = next_n_;
    if (n == MAX_U64) return tolvane::Err{LogError{LogError::LogFull{}}};
    auto line = write_line(n, record);
    if (!line) return tolvane::Err{LogError{LogError::Json{line.error()}}};
    auto offset = file_.append(*line);
    if (!offset) return tolvane::Err{io(std::move(offset).error())};
    next_n_ = n + 1;
    // The entry follows its line, never the reverse. If the process stops between the two, the
    // next `open` scans on from the last entry and indexes the turn then.
    if (auto kind = turn_kind_of(record)) index_turn(*kind, *seq_of(record), n, *offset);
    return *offset;
}

// ---- Reading ----

tolvane::Result<ParsedLine, LogError> LogFile::read_line_at(std::uint64_t offset) {
    auto bytes = file_.read_line_at(offset);
    if (!bytes) return tolvane::Err{io(std::move(bytes).error())};
    auto parsed = parse_line(*bytes);
    if (!parsed) return tolvane::Err{from_line_error(parsed.error())};
    return std::move(parsed).value();
}

tolvane::Result<std::vector<ParsedLine>, LogError> LogFile::read_between(std::uint64_t from,
                                                                         std::optional<std::uint64_t> to) {
    auto lines = file_.read_lines(from, to);
    if (!lines) return tolvane::Err{io(std::move(lines).error())};
    std::vector<ParsedLine> out;
    out.reserve(lines->size());
    for (const auto& line : *lines) {
        auto parsed = parse_line(line.bytes);
        if (parsed) {
            out.push_back(std::move(parsed).value());
        } else if (parsed.error().is_newer()) {
            // One line of a newer schema fails the whole range, and the lines already gathered are
            // dropped.
            return tolvane::Err{from_line_error(parsed.error())};
        } else {
            // Counts meetings, not distinct lines: reading a range twice adds its damaged lines
            // twice.
            ++corrupt_lines_;
        }
    }
    return out;
}

std::optional<SliceBounds> LogFile::slice_bounds(std::optional<std::uint64_t> before,
                                                 std::uint32_t limit) const {
    // `count` is the exclusive end of the page within `entries_`; with `before`, only entries
    // whose `s` is below it belong to the page.
    std::size_t count = entries_.size();
    if (before) {
        count = static_cast<std::size_t>(
            std::lower_bound(entries_.begin(), entries_.end(), *before,
                             [](const TurnIndexEntry& e, std::uint64_t v) { return e.s < v; }) -
            entries_.begin());
    }
    if (count == 0) return std::nullopt;
    const std::uint32_t wanted = limit == 0 ? 1 : limit;
    std::uint32_t turns = 0;
    std::size_t first = count;
    // Walks back until `wanted` turns are found, or to the first entry if there are fewer. For
    // `req` 1, `turn` 2, `rps` 3, `turn` 4 and a limit of 2 it stops at `turn` 2, so the page is
    // 2, 3, 4 and `has_more` is true because of 1.
    while (first > 0) {
        --first;
        if (counts_as_turn(entries_[first].t) && ++turns == wanted) break;
    }
    if (turns == 0) return std::nullopt;
    SliceBounds bounds;
    bounds.start = entries_[first].off;
    // Lists only the page's own entries, though the byte range may reach further. With `req` and
    // `turn` alternating over 1 to 6, `before` 5 and limit 2, `seqs` is 3, 4, while `end` is the
    // offset of 6, so the line of 5 lies in the range too.
    for (std::size_t i = first; i < count; ++i) bounds.seqs.push_back(entries_[i].s);
    for (std::size_t i = 0; i < first; ++i) {
        if (counts_as_turn(entries_[i].t)) {
            bounds.has_more = true;
            break;
        }
    }
    if (before) {
        // The entry at `count` is the first at or after `before`; the range stops at the next
        // request or agent turn after it, so notices and markers that follow the page stay in it.
        for (std::size_t i = count + 1; i < entries_.size(); ++i) {
            if (entries_[i].t == TurnKind::req || entries_[i].t == TurnKind::turn) {
                bounds.end = entries_[i].off;
                break;
            }
        }
    }
    return bounds;
}

bool LogFile::names_line(std::uint64_t offset, const ParsedLine* line) const {
    if (!line) return false;
    auto it = std::lower_bound(entries_.begin(), entries_.end(), offset,
                               [](const TurnIndexEntry& e, std::uint64_t v) { return e.off < v; });
    if (it == entries_.end() || it->off != offset) return false;
    auto kind = opening_kind(*line);
    // All four fields must agree, so an offset that happens to hit some other line is not taken
    // for a match. A line without an `s` never matches.
    return kind && *kind == it->t && line->s() == it->s && line->n() == it->n;
}

tolvane::Result<bool, LogError> LogFile::holds_unreadable_records() {
    auto header = file_.read_line_at(0);
    if (!header) return tolvane::Err{io(std::move(header).error())};
    // The header comes back without its line feed, hence the added 1: a header of 120 bytes puts
    // the next line at byte 121.
    auto lines = file_.lines(header->size() + 1);
    while (auto item = lines.next()) {
        if (!item->ok()) return tolvane::Err{io(std::move(*item).error())};
        auto parsed = parse_line(item->value().bytes);
        // Lines that are merely damaged do not count; the walk ends at the first unknown kind or
        // newer schema.
        if (parsed ? !parsed->is_known() : parsed.error().is_newer()) return true;
    }
    return false;
}

// ---- Clearing and rebuilding ----

tolvane::Result<void, LogError> LogFile::clear() {
    auto header = file_.read_line_at(0);
    if (!header) return tolvane::Err{io(std::move(header).error())};
    // The header's line feed must lie within the complete length, since `cut_to` may not go past
    // it. An empty log is refused here as well.
    if (header->size() >= file_.length())
        return tolvane::Err{io(IoError{IoKind::invalid_input, 0, "a cut past the end of the file"})};
    const std::uint64_t cut = header->size() + 1;
    // The result equals `cut` only if the last byte kept is a line feed, which proves that the cut
    // falls between two lines.
    auto complete = complete_length(file_.fd(), cut);
    if (!complete) return tolvane::Err{io(std::move(complete).error())};
    if (*complete != cut) return tolvane::Err{io(IoError{IoKind::invalid_input, 0, "a cut inside a line"})};
    auto cut_done = file_.cut_to(cut);
    if (!cut_done) return tolvane::Err{io(std::move(cut_done).error())};
    // The index is emptied only once the log is cut, so a failed cut leaves everything as it was.
    // If the process stops in between, `load_index` rejects the old entries, whose offsets now lie
    // past the end.
    index_.empty();
    entries_.clear();
    next_n_ = 1;
    unknown_seq_ = 0;
    corrupt_lines_ = 0;
    unknown_lines_ = 0;
    return {};
}

tolvane::Result<void, LogError> LogFile::rebuild(const std::filesystem::path& path) {
    logging::warn(LOG_TARGET, log_path_text(path) + ": an index entry does not name its line; rebuilt");
    index_.empty();
    // The former state is set aside because `scan` changes these members as it goes. They must
    // start out blank: with entries present, `scan` would skip every line up to the last of them.
    auto entries = std::move(entries_);
    const auto next_n = next_n_;
    const auto unknown_seq = unknown_seq_;
    const auto corrupt = corrupt_lines_;
    const auto unknown = unknown_lines_;
    entries_.clear();
    // Zero, unlike the 1 in `clear`, because this scan starts at byte 0 and the header line itself
    // raises it.
    next_n_ = 0;
    unknown_seq_ = 0;
    corrupt_lines_ = 0;
    unknown_lines_ = 0;
    auto scanned = scan(path, 0);
    if (!scanned) {
        entries_ = std::move(entries);
        next_n_ = next_n;
        unknown_seq_ = unknown_seq;
        corrupt_lines_ = corrupt;
        unknown_lines_ = unknown;
        // The index file has been emptied and perhaps partly refilled, so it no longer matches the
        // entries just put back.
        index_.drop_file();
        return scanned;
    }
    return {};
}

// ---- Replay markers ----

std::optional<TurnKind> LogFile::last_replay_marker() const {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        if (it->t == TurnKind::rps || it->t == TurnKind::rpe) return it->t;
    return std::nullopt;
}

ReplayState LogFile::replay_state() const {
    auto marker = last_replay_marker();
    if (!marker) return ReplayState::none;
    // The latest marker decides: after `rps`, `rpe`, `rps` the answer is `cut_short`, although an
    // earlier replay did end.
    return *marker == TurnKind::rpe ? ReplayState::done : ReplayState::cut_short;
}

}  // namespace transcript
