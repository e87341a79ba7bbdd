// The transcript store: where transcripts live, opening one whole or not at all, appends, slices
// with their index checks, and the display texts of its error.
#include "transcript/transcript.h"

#include <atomic>
#include <system_error>

namespace transcript {

namespace {

// Maps a workspace key and a conversation id to a log on disk, and appends to that log or reads
// slices of it. The store keeps the log and the diagnostic file open together; append and
// read_slice first call open_files(), so they also work after close_files(). A slice is read
// through the log's index, checked against the lines found, and read again after a rebuild if the
// two disagree. Failures inside the log come up as LogError and are turned into TranscriptError,
// which adds the path where the message needs it.
std::string path_text(const std::filesystem::path& path) { return display_path(path); }

// Merges several lambdas into one visitor for std::visit. As the lambdas used below name concrete
// types, an alternative without a handler fails to compile, so a new error kind cannot be
// forgotten.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Consumes the parsed lines and keeps the known records in their order. Lines that known() does
// not recognise are dropped without an error, so the result may be shorter than the input.
std::vector<Record> known_records(std::vector<ParsedLine> lines) {
    std::vector<Record> records;
    records.reserve(lines.size());
    for (auto& line : lines)
        if (auto known = std::move(line).known()) records.push_back(std::move(known->record));
    return records;
}

}  // namespace

std::string TranscriptError::text() const {
    return std::visit(
        Overloaded{
            [](const Io& e) { return "io: " + e.error.text(); },
            [](const Json& e) { return "json: " + e.message; },
            [](const InvalidId&) { return std::string("invalid conversation id or project hash"); },
            [](const NewerSchema& e) {
                return path_text(e.path) + ": schema version " + std::to_string(e.v) + " is newer than " +
                       std::to_string(e.supported);
            },
            [](const NotALog& e) { return path_text(e.path) + ": not a transcript log"; },
            [](const LogFull& e) { return path_text(e.path) + ": the log is full"; },
            [](const TurnOrder& e) {
                return path_text(e.path) + ": turn " + std::to_string(e.s) + " is not after turn " +
                       std::to_string(e.highest);
            },
            [](const WrongConversation& e) {
                return path_text(e.path) + ": the header names conversation " + e.found + ", not " + e.expected;
            },
            [](const MissingTurn& e) {
                // The held kind is printed as `Some(...)` around its display name, or as `None`
                // when there is none.
                std::string found = e.found ? "Some(" + std::string(display_name(*e.found)) + ")" : "None";
                return path_text(e.path) + ": " + e.tag + " record for turn " + std::to_string(e.s) +
                       ", which the log does not hold (last turn " + std::to_string(e.highest) + ", held " +
                       found + ")";
            },
            [](const InUse&) { return std::string(IN_USE_TEXT); },
        },
        value);
}

// Takes the error by value so that the visitor can move its strings out. The log's own errors
// carry neither the path nor the expected id, hence the two extra arguments.
TranscriptError log_error(LogError error, const std::filesystem::path& log_path, std::string_view expected_id) {
    using E = TranscriptError;
    return std::visit(
        Overloaded{
            [](LogError::Io& e) { return E{E::Io{std::move(e.error)}}; },
            [](LogError::Json& e) { return E{E::Json{std::move(e.message)}}; },
            [&](LogError::NewerSchema& e) { return E{E::NewerSchema{log_path, e.v, SCHEMA_VERSION}}; },
            [&](LogError::NotALog&) { return E{E::NotALog{log_path}}; },
            [&](LogError::WrongConversation& e) {
                return E{E::WrongConversation{log_path, std::move(e.cid), std::string(expected_id)}};
            },
            [&](LogError::LogFull&) { return E{E::LogFull{log_path}}; },
            [&](LogError::TurnOrder& e) { return E{E::TurnOrder{log_path, e.s, e.highest}}; },
            [&](LogError::MissingTurn& e) {
                return E{E::MissingTurn{log_path, std::move(e.tag), e.s, e.highest, e.found}};
            },
            [](LogError::InUse&) { return E{E::InUse{}}; },
        },
        error.value);
}

// Accepts a text only if it forms a single path component, because transcript_dir() joins it onto
// the root. `a/b`, `..` and an empty text are refused, and so is `/a`, since joining an absolute
// path would discard the root.
bool valid_id(std::string_view text) {
    if (text.find('\0') != std::string_view::npos || text.find(':') != std::string_view::npos ||
        text.find('\\') != std::string_view::npos)
        return false;
    // A separator at the end is no component of its own.
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (text.empty() || text == "." || text == "..") return false;
    return text.find('/') == std::string_view::npos;
}

tolvane::Result<std::filesystem::path, TranscriptError> transcript_dir(const std::filesystem::path& workspaces_root,
                                                                       std::string_view workspace_key,
                                                                       std::string_view conversation_id) {
    if (!valid_id(workspace_key) || !valid_id(conversation_id))
        return tolvane::Err{TranscriptError{TranscriptError::InvalidId{}}};
    return workspaces_root / std::string(workspace_key) / "conversations" / std::string(conversation_id) /
           "transcript";
}

// An invalid id is an error, but a failing status call answers false, just like a missing log.
// Nothing is created or opened here.
tolvane::Result<bool, TranscriptError> has_log(const std::filesystem::path& workspaces_root,
                                               std::string_view workspace_key, std::string_view conversation_id) {
    auto dir = transcript_dir(workspaces_root, workspace_key, conversation_id);
    if (!dir) return tolvane::Err{std::move(dir).error()};
    std::error_code ec;
    auto status = std::filesystem::status(*dir / "log.jsonl", ec);
    return !ec && std::filesystem::exists(status);
}

tolvane::Result<TranscriptStore, TranscriptError> TranscriptStore::open(const std::filesystem::path& workspaces_root,
                                                                        std::string_view workspace_key,
                                                                        std::string_view conversation_id,
                                                                        std::string_view app_version,
                                                                        std::uint64_t now) {
    auto dir = transcript_dir(workspaces_root, workspace_key, conversation_id);
    if (!dir) return tolvane::Err{std::move(dir).error()};
    // The transcript folder's parent is the conversation's folder, which fold() later receives.
    // The identity is kept in the store because reopening after close_files() needs it again.
    TranscriptStore store(*dir / "log.jsonl", dir->parent_path(),
                          Identity{std::string(conversation_id), std::string(app_version), now});
    if (auto opened = store.open_files(); !opened) return tolvane::Err{std::move(opened).error()};
    return store;
}

namespace {
std::atomic<std::uint64_t> store_uses{0};
}  // namespace

tolvane::Result<void, TranscriptError> TranscriptStore::open_files() {
    // Stamped before the early return, so a call on an already open store also counts as a use.
    // The counter is shared by all stores and atomic, so a larger number means a later use.
    last_use_ = ++store_uses;
    if (log_) return {};
    const std::filesystem::path dir = log_path_.parent_path();
    std::error_code ec;
    // Folders 0777 before the umask: the 0700 application data root above keeps them private.
    std::filesystem::create_directories(dir, ec);
    if (ec) return tolvane::Err{TranscriptError{TranscriptError::Io{os_error(ec.value())}}};
    auto log = LogFile::open(log_path_, identity_.conversation_id, identity_.app_version, identity_.opened_at);
    if (!log) return tolvane::Err{log_error(std::move(log).error(), log_path_, identity_.conversation_id)};
    // The log is open (and locked) first: the diagnostic file is only ever opened under its lock.
    auto diagnostic = diagnostic::DiagnosticFile::open(dir);
    if (!diagnostic) return tolvane::Err{TranscriptError{TranscriptError::Io{std::move(diagnostic).error()}}};
    // The members are set only after both opens have succeeded. A failure above leaves log_ empty,
    // so the next call tries again from the start and the early return never meets a log without
    // its diagnostic file.
    log_.emplace(std::move(log).value());
    diagnostic_.emplace(std::move(diagnostic).value());
    return {};
}

// Closes in the reverse order of opening, so the diagnostic file is let go while the log is still
// held.
void TranscriptStore::close_files() {
    diagnostic_.reset();
    log_.reset();
}

tolvane::Result<std::uint64_t, TranscriptError> TranscriptStore::append(const Record& record) {
    if (auto opened = open_files(); !opened) return tolvane::Err{std::move(opened).error()};
    auto offset = log_->append(record);
    if (!offset) return tolvane::Err{error_of(std::move(offset).error())};
    return *offset;
}

tolvane::Result<Slice, TranscriptError> TranscriptStore::read_slice(std::optional<std::uint64_t> before,
                                                                    std::uint32_t limit) {
    return read_slice(before, limit, std::nullopt);
}

tolvane::Result<Slice, TranscriptError> TranscriptStore::read_slice(std::optional<std::uint64_t> before,
                                                                    std::uint32_t limit,
                                                                    std::optional<std::uint64_t> open_turn) {
    if (auto opened = open_files(); !opened) return tolvane::Err{std::move(opened).error()};
    LogFile& log = *log_;
    auto bounds = log.slice_bounds(before, limit);
    // No range in the index is not an error: the caller gets an empty slice.
    if (!bounds) return Slice{};
    auto lines = log.read_between(bounds->start, bounds->end);
    if (!lines) return tolvane::Err{error_of(std::move(lines).error())};

    // The index must still describe the log: the range's first line is the turn its entry names,
    // so is the line at its end, and no turn inside the range is missing from the index.
    bool sound = log.names_line(bounds->start, lines->empty() ? nullptr : &lines->front());
    // Without an end there is no following line to compare, so this check is skipped.
    if (sound && bounds->end) {
        auto end_line = log.read_line_at(*bounds->end);
        if (end_line) {
            sound = log.names_line(*bounds->end, &*end_line);
        } else if (std::holds_alternative<LogError::Json>(end_line.error().value)) {
            sound = false;
        } else {
            return tolvane::Err{error_of(std::move(end_line).error())};
        }
    }
    if (sound) sound = !has_unindexed_turn(*lines, bounds->seqs, before);

    if (!sound) {
        // Drops the lines read through the old index before the log is scanned again; they are
        // replaced below.
        lines->clear();
        auto rebuilt = log.rebuild(log_path_);
        if (!rebuilt) return tolvane::Err{error_of(std::move(rebuilt).error())};
        // The old bounds came from the index just replaced, so they are computed anew before
        // reading. The second result is not checked again, which limits a call to one rebuild.
        bounds = log.slice_bounds(before, limit);
        if (!bounds) return Slice{};
        lines = log.read_between(bounds->start, bounds->end);
        if (!lines) return tolvane::Err{error_of(std::move(lines).error())};
    }

    // The lines and `seqs` must come from the same bounds, which holds on both paths because a
    // rebuild replaces the two together.
    Slice slice = fold(known_records(std::move(lines).value()), before, bounds->seqs, open_turn,
                       conversation_folder_);
    slice.has_more = bounds->has_more;
    return slice;
}

// Reads log_ without opening it, since the method is const, so the files must be open: call it
// after a successful open and not after close_files(). For a log without entries, first_seq and
// last_seq keep their defaults.
LogState TranscriptStore::log_state() const {
    LogState state;
    const LogFile& log = *log_;
    const auto& entries = log.entries();
    if (!entries.empty()) {
        state.first_seq = entries.front().s;
        state.last_seq = entries.back().s;
    }
    state.created_by_version = log.app();
    // Entries of other kinds are left out of the count, though they can still supply first_seq or
    // last_seq. So turn_count may be smaller than the number of entries.
    for (const auto& e : entries)
        if (e.t == TurnKind::req || e.t == TurnKind::turn || e.t == TurnKind::note) ++state.turn_count;
    state.corrupt_lines = log.corrupt_lines();
    state.unknown_lines = log.unknown_lines();
    state.replay_state = log.replay_state();
    return state;
}

}  // namespace transcript
