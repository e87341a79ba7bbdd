// The workspace record file: reading, writing and the locked update.
#include "workspaces/record.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "accounts/accounts.h"
#include "comment_records/comment_records.h"
#include "ground/utf8.h"
#include "json/json.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "platform/file_system_kind.h"
#include "private_folders/private_folders.h"
#include "private_folders/project_hash.h"
#include "project_records/project_state.h"
#include "project_records/state_version.h"
#include "saved_version/saved_version.h"
#include "workspaces/file_bytes.h"
#include "workspaces/rebuild.h"
#include "workspaces/workspaces.h"

namespace workspaces {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view RECORD_TARGET = "tolvane_desktop_lib::workspaces";
// A record holds the UI's stored values and comments as well as the lists; a longer file (a link to
// a device, a huge sparse file) counts as one that cannot be read.
constexpr std::uint64_t RECORD_FILE_LIMIT = 64ull << 20;
// Where conversation_files keeps each conversation of a workspace: `<id>/conversation.json`.
constexpr const char* CONVERSATIONS_FOLDER = "conversations";
constexpr const char* CONVERSATION_FILE = "conversation.json";

constexpr std::array<std::string_view, 7> OWN_KEYS = {"version", "path",     "saved_as",    "storage",
                                                      "artifacts", "comments", "comment_sync"};
constexpr std::array<std::string_view, 7> ARTIFACT_KEYS = {"id",      "token",       "url",        "scopeType",
                                                           "scopeId", "contentHash", "publishedAt"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& keys, std::string_view key) {
    for (const auto k : keys) {
        if (k == key) return true;
    }
    return false;
}

constexpr std::array<std::string_view, 8> COMMENT_KEYS = {"id",     "selector",  "preview",  "body",
                                                          "author", "createdAt", "remoteId", "origin"};
constexpr std::array<std::string_view, 4> AUTHOR_KEYS = {"name", "initials", "color", "avatarUrl"};
constexpr std::array<std::string_view, 2> SYNC_KEYS = {"pageId", "cursor"};

// The reference tokens of a JSON pointer ("" has none); tokens stay escaped, which is enough to
// count and compare them.
std::vector<std::string_view> tokens_of(std::string_view pointer) {
    std::vector<std::string_view> tokens;
    while (!pointer.empty()) {
        pointer.remove_prefix(1);
        const auto end = pointer.find('/');
        tokens.push_back(pointer.substr(0, end));
        pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    }
    return tokens;
}

// Whether `key` belongs to the record that sits at `pointer`: the record's own keys at the top,
// an artifact record, a comment, a comment's author, a page binding.
bool claimed(std::string_view pointer, std::string_view key) {
    const auto t = tokens_of(pointer);
    if (t.empty()) return one_of(OWN_KEYS, key);
    if (t[0] == "artifacts") return t.size() == 2 && one_of(ARTIFACT_KEYS, key);
    if (t[0] == "comment_sync") return t.size() == 2 && one_of(SYNC_KEYS, key);
    if (t[0] == "comments") {
        if (t.size() == 3) return one_of(COMMENT_KEYS, key);
        if (t.size() == 4 && t[3] == "author") return one_of(AUTHOR_KEYS, key);
    }
    return false;
}

// A repeated key fails the read only where a record of this format claims it. The project state
// checks its own keys and those of the records inside it; maps (artifact keys included) and stored
// values keep the later value.
std::optional<std::string> own_repeated_key(const std::vector<json::RepeatedKey>& repeated) {
    for (const auto& r : repeated) {
        if (claimed(r.object_pointer, r.key)) return r.key;
    }
    return std::nullopt;
}

// The member `key`, when present and not null.
const json::Ordered* member(const json::Ordered& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

tolvane::Result<const json::Ordered*> object_member(const json::Ordered& object, const char* key) {
    const json::Ordered* value = member(object, key);
    if (value && !value->is_object())
        return tolvane::fail("invalid type: " + json::describe(json::Value(*value)) + ", expected a map");
    return value;
}

tolvane::Result<WorkspaceFile> decode(const json::Reported<json::Ordered>& parsed) {
    if (auto key = own_repeated_key(parsed.repeated)) return tolvane::fail("duplicate field `" + *key + "`");
    const json::Ordered& object = parsed.value;
    if (!object.is_object())
        return tolvane::fail("invalid type: " + json::describe(json::Value(object)) + ", expected struct WorkspaceFile");
    WorkspaceFile record;
    if (const auto* v = member(object, "version")) {
        auto version = json::as_u32(json::Value(*v));
        if (!version) return tolvane::fail(version.error());
        record.version = *version;
    }
    if (const auto* v = member(object, "path")) {
        auto path = json::as_string(json::Value(*v));
        if (!path) return tolvane::fail(path.error());
        record.path = std::move(path).value();
    }
    if (const auto* v = member(object, "saved_as")) {
        auto saved = json::as_string_list(json::Value(*v));
        if (!saved) return tolvane::fail(saved.error());
        record.saved_as = std::move(saved).value();
    }
    // Every member the record does not claim goes down the project state's reading chain.
    auto state = project_records::project_state_from_json(object, parsed.repeated, "");
    if (!state) return tolvane::fail(state.error());
    record.state = std::move(state).value();

    auto storage = object_member(object, "storage");
    if (!storage) return tolvane::fail(storage.error());
    if (*storage) {
        for (const auto& [key, value] : (*storage)->items()) record.storage[key] = json::Value(value);
    }
    auto published = object_member(object, "artifacts");
    if (!published) return tolvane::fail(published.error());
    if (*published) {
        for (const auto& [key, value] : (*published)->items()) {
            auto artifact = artifacts::from_json(json::Value(value));
            if (!artifact) return tolvane::fail(artifact.error());
            record.artifacts[key] = std::move(artifact).value();
        }
    }
    auto comments = object_member(object, "comments");
    if (!comments) return tolvane::fail(comments.error());
    if (*comments) {
        auto read = comment_records::comments_from_json(json::Value(**comments));
        if (!read) return tolvane::fail(read.error());
        record.comments = std::move(read).value();
    }
    auto sync = object_member(object, "comment_sync");
    if (!sync) return tolvane::fail(sync.error());
    if (*sync) {
        auto read = comment_records::comment_sync_from_json(json::Value(**sync));
        if (!read) return tolvane::fail(read.error());
        record.comment_sync = std::move(read).value();
    }
    return record;
}


// Whether `text` is valid UTF-8 but for its last one to three bytes, which begin a character and
// stop before its end: a text cut short, not one of another encoding.
bool cut_inside_a_character(std::string_view text) {
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto lead = static_cast<unsigned char>(text[text.size() - back]);
        if ((lead & 0xc0) == 0x80) continue;  // a continuation byte: the lead is further back
        const std::size_t length = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
        return length > back && utf8::valid(text.substr(0, text.size() - back));
    }
    return false;
}

// A stored `path` other than the caller's is another folder whose text has the same key.
bool names_another_folder(const WorkspaceFile& record, std::string_view folder, const fs::path& file) {
    if (record.path.empty() || record.path == folder) return false;
    logging::error(RECORD_TARGET, "workspaces: " + accounts::log_path(file) + " holds the record of " +
                                      logging::outside_value(record.path) + ", which has the same key as " +
                                      logging::outside_value(folder));
    return true;
}

std::vector<std::string> conversations_on_disk(const fs::path& workspace);

// The record a workspace's private folder still tells when its file does not parse: the folder,
// its conversations' ids and its sessions (`sessions_on_disk`), so neither a chat nor a session
// with its unsaved work leaves the app with the file.
WorkspaceFile rebuilt(const fs::path& workspace, std::string_view folder) {
    WorkspaceFile record;
    record.version = project_records::WORKSPACE_FILE_VERSION;
    record.path = std::string(folder);
    record.state.lists.ids = conversations_on_disk(workspace);
    record.state.sessions = sessions_on_disk(workspace);
    return record;
}

std::optional<WorkspaceFile> load_locked(const fs::path& root, std::string_view folder) {
    auto dir = private_folders::workspace_dir_in(root, folder);
    if (!dir) return std::nullopt;
    const fs::path file = *dir / RECORD_FILE;
    auto record = read(file);
    // Rebuilt here without writing: the next save sets the file aside and writes what it rebuilds.
    if (!record && record.error().kind == Unread::Kind::Unreadable) return rebuilt(*dir, folder);
    if (!record || names_another_folder(*record, folder, file)) return std::nullopt;
    return std::move(record).value();
}

// What tells one state of a file from another without reading it: a rename over it (every write
// of a record) gives it another inode and change time, an edit in place another size or times.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const fs::path& file) {
    struct stat found {};
    if (::stat(file.c_str(), &found) != 0 || !S_ISREG(found.st_mode)) return std::nullopt;
    const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    return FileStamp{found.st_dev, found.st_ino, found.st_size, ns(found.st_mtim), ns(found.st_ctim)};
}

// The record each file held when this process last wrote it, with its bytes and the file's stamp
// right after the write; guarded by LOCK. An update whose file still carries that stamp starts from
// this copy instead of reading and parsing the file again, and one whose bytes come out the same
// writes nothing: a save of every open window rewrites only the records that changed. A failed
// write forgets the file's entry, so the next update reads the file and writes it whole again.
// Until the stamp is `stamp_settled` (a write by another between the rename and the stamp falls in
// that time too) the stamp alone proves nothing: the update reads the file and takes the copy only
// while its bytes are still these. Nor does it ever on a file system whose change times only follow
// the modified time (FAT, exFAT, FUSE: `keeps_change_times` false), or one that could not be told:
// there an edit in place of the same size whose times were put back leaves the stamp as it was, so
// every update and `still_written` read the bytes again.
struct Remembered {
    FileStamp stamp;
    WorkspaceFile record;
    std::string bytes;
    bool trusted = false;
    // Whether a settled stamp may stand for the bytes: the kernel sets the file's change time.
    bool stamp_can_settle = false;
    // Told to the caller of the update that wrote it (or found it unchanged); a later write gives
    // another.
    std::uint64_t mark = 0;
};

std::uint64_t next_mark() {
    static std::uint64_t last = 0;
    return ++last;
}

// The remembered entry of `file` while the file still holds its bytes (LOCK held); forgotten when
// not.
Remembered* still_remembered(const fs::path& file);

// Keyed by the file's path as text: compared as text, not part by part.
std::map<std::string, Remembered>& remembered() {
    static std::map<std::string, Remembered> files;
    return files;
}

tolvane::Result<std::string> bytes_to_write(const WorkspaceFile& record);

// The ids of the conversations whose files lie in the workspace's `conversations` folder, sorted:
// only names that can be conversation ids (ASCII letters, digits, "-" and "_"), each folder
// holding a regular `conversation.json`. Anything unlistable is passed over.
std::vector<std::string> conversations_on_disk(const fs::path& workspace) {
    std::vector<std::string> ids;
    std::error_code ec;
    for (fs::directory_iterator it(workspace / CONVERSATIONS_FOLDER, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string id = it->path().filename().string();
        const bool usable = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        });
        std::error_code status_ec;
        if (usable && fs::is_regular_file(fs::symlink_status(it->path() / CONVERSATION_FILE, status_ec)))
            ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

std::string Unread::text() const {
    switch (kind) {
        case Kind::Missing: return "Missing";
        case Kind::Newer: return "Newer";
        case Kind::Unreadable: return "Unreadable";
        case Kind::Failed: return "Failed(" + utf8::debug_quoted(error) + ")";
    }
    return "Failed(" + utf8::debug_quoted(error) + ")";
}

tolvane::Result<WorkspaceFile, Unread> read(const fs::path& file) {
    const std::string shown = accounts::log_path(file);
    // Only a regular file: a pipe in its place would block the save for good, a link to a device
    // such as /dev/zero would never end.
    auto bytes = tolvane::read_regular_if_exists(file, RECORD_FILE_LIMIT);
    if (bytes && !*bytes) return tolvane::Err{Unread{Unread::Kind::Missing, {}}};
    std::string failure;
    if (!bytes) {
        failure = bytes.error();
    } else if (!utf8::valid(**bytes)) {
        if (cut_inside_a_character(**bytes)) {
            // A record cut short (a crash, a full disk, a sync tool) where a name's character
            // began: a text cut short like any other, set aside and rebuilt by the next save.
            logging::error(RECORD_TARGET, "Failed to parse " + shown + " (it ends inside a character)");
            return tolvane::Err{Unread{Unread::Kind::Unreadable, {}}};
        }
        failure = detail::NOT_UTF8;
    }
    if (!failure.empty()) {
        logging::error(RECORD_TARGET, "Failed to read " + shown + " (" + failure + ")");
        return tolvane::Err{Unread{Unread::Kind::Failed, failure}};
    }
    const std::string& text = **bytes;
    auto version = saved_version::probe(text);
    if (!version) {
        logging::error(RECORD_TARGET, "Failed to parse " + shown + " (" + logging::outside_value(version.error()) + ")");
        return tolvane::Err{Unread{Unread::Kind::Unreadable, {}}};
    }
    if (version->version > project_records::WORKSPACE_FILE_VERSION) {
        project_records::mark_state_unsupported(file, version->version);
        return tolvane::Err{Unread{Unread::Kind::Newer, {}}};
    }
    auto parsed = json::parse_ordered_reporting(text);
    tolvane::Result<WorkspaceFile> record =
        parsed ? decode(*parsed) : tolvane::Result<WorkspaceFile>(tolvane::fail(parsed.error().text()));
    if (!record) {
        // The error may quote the file's own text (an unknown variant's name).
        logging::error(RECORD_TARGET, "Failed to parse " + shown + " (" + logging::outside_value(record.error()) + ")");
        return tolvane::Err{Unread{Unread::Kind::Unreadable, {}}};
    }
    return std::move(record).value();
}

tolvane::Result<std::string> to_bytes(const WorkspaceFile& record) {
    try {
        json::Ordered out = json::Ordered::object();
        out["version"] = record.version;
        out["path"] = record.path;
        if (!record.saved_as.empty()) out["saved_as"] = record.saved_as;
        project_records::write_project_state(record.state, out);
        json::Ordered storage = json::Ordered::object();
        for (const auto& [key, value] : record.storage) storage[key] = json::Ordered(value);
        out["storage"] = std::move(storage);
        if (!record.artifacts.empty()) {
            json::Ordered published = json::Ordered::object();
            for (const auto& [key, artifact] : record.artifacts) published[key] = artifacts::to_json(artifact);
            out["artifacts"] = std::move(published);
        }
        if (!record.comments.empty()) out["comments"] = comment_records::comments_to_json(record.comments);
        if (!record.comment_sync.empty()) out["comment_sync"] = comment_records::comment_sync_to_json(record.comment_sync);
        return json::pretty(out);
    } catch (const std::exception& e) {
        return tolvane::fail(e.what());
    }
}

namespace {
tolvane::Result<std::string> bytes_to_write(const WorkspaceFile& record) {
    auto bytes = to_bytes(record);
    if (!bytes) return tolvane::fail(bytes.error());
    if (bytes->size() > RECORD_FILE_LIMIT)
        return tolvane::fail("the record would be larger than " + std::to_string(RECORD_FILE_LIMIT) +
                             " bytes; it is not written");
    return bytes;
}
}  // namespace

bool stamp_settled(std::int64_t modified_ns, std::int64_t changed_ns) {
    constexpr std::int64_t ROUND_NS = 10'000'000;
    constexpr std::int64_t FINE_NS = 50'000'000;
    constexpr std::int64_t COARSE_NS = 2'000'000'000;
    const bool coarse = modified_ns % ROUND_NS == 0 && changed_ns % ROUND_NS == 0;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t now_ns = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    return now_ns - std::max(modified_ns, changed_ns) >= (coarse ? COARSE_NS : FINE_NS);
}

tolvane::Status write_file(const fs::path& file, const WorkspaceFile& record) {
    auto bytes = bytes_to_write(record);
    if (!bytes) return tolvane::fail(bytes.error());
    return tolvane::write_atomic(file, *bytes);
}

std::optional<WorkspaceFile> load_in(const fs::path& root, std::string_view folder) {
    std::lock_guard lock(LOCK);
    return load_locked(root, folder);
}

std::optional<WorkspaceFile> load(std::string_view folder) {
    auto found = private_folders::root();
    if (!found) return std::nullopt;
    return load_in(*found, folder);
}

tolvane::Result<std::optional<WorkspaceFile>> load_or_unread(std::string_view folder) {
    auto found = private_folders::root();
    if (!found) return tolvane::fail(found.error());
    std::lock_guard lock(LOCK);
    auto dir = private_folders::workspace_dir_in(*found, folder);
    if (!dir) return tolvane::fail(dir.error());
    const fs::path file = *dir / RECORD_FILE;
    auto record = read(file);
    if (!record) {
        if (record.error().kind == Unread::Kind::Missing) return std::optional<WorkspaceFile>();
        return tolvane::fail(record.error().text());
    }
    if (names_another_folder(*record, folder, file))
        return tolvane::fail(accounts::log_path(file) + " belongs to another folder");
    return std::optional<WorkspaceFile>(std::move(record).value());
}

AllFiles all_files_in(const fs::path& root) {
    std::lock_guard lock(LOCK);
    AllFiles all;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return all;
        logging::error(RECORD_TARGET, "Failed to list the workspaces (" + ec.message() + ")");
        all.complete = false;
        return all;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        auto record = read(it->path() / RECORD_FILE);
        if (record) {
            all.records.push_back(std::move(record).value());
        } else if (record.error().kind == Unread::Kind::Failed) {
            all.complete = false;
        }
    }
    if (ec) all.complete = false;
    return all;
}

tolvane::Status update(std::string_view folder, const Change& change) {
    auto found = private_folders::root();
    if (!found) return tolvane::fail(found.error());
    return update_in(*found, folder, change);
}

tolvane::Status update_in(const fs::path& root, std::string_view folder, const Change& change) {
    std::uint64_t mark = 0;
    return update_in(root, folder, change, mark);
}

tolvane::Status update_in(const fs::path& root, std::string_view folder, const Change& change, std::uint64_t& mark) {
    mark = 0;
    auto dir = private_folders::workspace_dir_in(root, folder);
    if (!dir) return tolvane::fail(dir.error());
    const fs::path file = *dir / RECORD_FILE;
    const std::string shown = accounts::log_path(file);

    std::lock_guard lock(LOCK);
    WorkspaceFile record;
    std::optional<fs::path> set_aside;
    auto& known = remembered();
    Remembered* const kept = still_remembered(file);
    auto last = kept ? known.find(file.native()) : known.end();
    auto stored = last != known.end() ? tolvane::Result<WorkspaceFile, Unread>(last->second.record) : read(file);
    if (stored) {
        if (names_another_folder(*stored, folder, file))
            return tolvane::fail(shown + " belongs to another folder; it is not written");
        record = std::move(stored).value();
    } else {
        const Unread& why = stored.error();
        switch (why.kind) {
            case Unread::Kind::Missing:
                break;
            case Unread::Kind::Unreadable: {
                // Writing over a file that could not be moved would lose its only copy.
                const tolvane::SetAside aside = tolvane::set_aside_unreadable(file);
                if (!aside.moved)
                    return tolvane::fail(shown + " could not be set aside (" + aside.error + "); it is not written");
                set_aside = aside.new_path;
                record = rebuilt(*dir, folder);
                break;
            }
            case Unread::Kind::Newer:
                return tolvane::fail(shown + " is from a newer build; this build does not write it");
            case Unread::Kind::Failed:
                return tolvane::fail(shown + " could not be read (" + why.error + "); it is not written");
        }
    }
    record.version = project_records::WORKSPACE_FILE_VERSION;
    record.path = std::string(folder);
    // A record set aside whose rebuilt one is not written (a full disk) goes back to its place:
    // with no file there, the next start would find no record to rebuild, and the folder's
    // sessions would leave the app.
    const auto put_back = [&] {
        std::error_code ec;
        if (set_aside && !fs::exists(fs::symlink_status(file, ec))) fs::rename(*set_aside, file, ec);
    };
    try {
        change(record);
    } catch (const std::exception& e) {
        put_back();
        return tolvane::fail(e.what());
    }
    // Nothing changed since this process wrote the file: nothing to write.
    if (last != known.end() && record == last->second.record) {
        mark = last->second.mark;
        return {};
    }
    auto bytes = bytes_to_write(record);
    if (!bytes) {
        put_back();
        return tolvane::fail(bytes.error());
    }
    if (last != known.end() && last->second.bytes == *bytes) {
        mark = last->second.mark;
        return {};
    }
    if (last != known.end()) known.erase(last);
    auto written = tolvane::write_atomic(file, *bytes);
    if (!written) {
        put_back();
        return written;
    }
    mark = 0;
    if (const std::optional<FileStamp> now = stamp_of(file)) {
        mark = next_mark();
        const auto kind = platform::known_file_system_kind(file.parent_path());
        known.insert_or_assign(file.native(), Remembered{*now, std::move(record), std::move(*bytes), false,
                                                         kind && kind->keeps_change_times, mark});
    }
    return written;
}

bool still_written(const fs::path& root, std::string_view folder, std::uint64_t mark) {
    if (mark == 0) return false;
    const fs::path file = root / private_folders::project_hash_str(folder) / RECORD_FILE;
    std::lock_guard lock(LOCK);
    const Remembered* kept = still_remembered(file);
    return kept && kept->mark == mark;
}

namespace {

Remembered* still_remembered(const fs::path& file) {
    auto& known = remembered();
    auto last = known.find(file.native());
    if (last == known.end()) return nullptr;
    const std::optional<FileStamp> stamp = stamp_of(file);
    if (!stamp || !(*stamp == last->second.stamp)) {
        // Changed, moved or removed since this process wrote it: read again.
        known.erase(last);
        return nullptr;
    }
    if (!last->second.trusted) {
        // Read after the stamp: a change after the read comes later than a settled stamp's times.
        const auto now = tolvane::read_regular_if_exists(file, RECORD_FILE_LIMIT);
        if (!now || !*now || **now != last->second.bytes) {
            known.erase(last);
            return nullptr;
        }
        last->second.trusted =
            last->second.stamp_can_settle && stamp_settled(stamp->modified_ns, stamp->changed_ns);
    }
    return &last->second;
}

}  // namespace

}  // namespace workspaces
