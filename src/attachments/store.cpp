// The attachment store: staging, listing and discarding a conversation's attachments.
#include "attachments/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "ground/utf8.h"
#include "json/json.h"
#include "lib/uuid.h"
#include "lib/write_atomic.h"
#include "platform/dirfd.h"
#include "streamed_write/files.h"
#include "streamed_write/streams.h"

namespace attachments {
namespace fs = std::filesystem;
using transcript::AttachmentKind;

namespace detail {
tolvane::Hook<void(const fs::path&, std::string_view)> before_discard{[](const fs::path&, std::string_view) {}};
}  // namespace detail

namespace {

// A metadata file is two short texts; anything larger is not one of ours.
constexpr std::uint64_t STORE_META_LIMIT = 64 * 1024;
constexpr const char* STORE_FALLBACK_NAME = "attachment";
constexpr const char* STORE_TOO_LARGE = "A file can be at most 1024 MB";

std::string store_os(int code) { return platform::os_error_text(code); }

fs::path store_meta_path(const fs::path& folder, std::string_view id, const char* suffix) {
    return folder / (std::string(id) + suffix);
}

std::optional<Meta> store_meta_from(const json::Value& value) {
    if (value.is_array()) {
        if (value.size() != 2 || !value[1].is_string()) return std::nullopt;
        auto kind = transcript::read_attachment_kind(value[0]);
        if (!kind) return std::nullopt;
        return Meta{*kind, value[1].get<std::string>()};
    }
    if (!value.is_object()) return std::nullopt;
    auto kind = value.find("kind");
    auto name = value.find("name");
    if (kind == value.end() || name == value.end() || !name->is_string()) return std::nullopt;
    auto read_kind = transcript::read_attachment_kind(*kind);
    if (!read_kind) return std::nullopt;
    return Meta{*read_kind, name->get<std::string>()};
}

// The store only ever writes a name `safe_name` kept; a metadata file naming anything else (such
// as "../x", edited or planted by hand) would lead content paths out of the attachment folder, so
// it does not read.
std::optional<Meta> store_checked(std::optional<Meta> meta) {
    if (!meta || meta->name.empty() || streamed_write::safe_name(meta->name, "") != meta->name) return std::nullopt;
    if (meta->name == "." || meta->name == "..") return std::nullopt;
    return meta;
}

// Last path component the way a user names a picked item: trailing "/" and "." ignored; none for
// the root or a path ending in "..".
std::optional<std::string> store_last_component(const fs::path& source) {
    std::optional<std::string> last;
    for (const auto& part : source.relative_path()) {
        const std::string text = part.string();
        if (text.empty() || text == ".") continue;
        last = text;
    }
    if (!last || *last == "..") return std::nullopt;
    return last;
}

// Copies one regular file into `name` inside the attachment folder. The source is opened once
// without waiting (a FIFO never blocks the copy) and checked through that descriptor, and the
// copy stops past the size limit, so a file swapped or grown after the check cannot run on.
// Answers "" or the message.
std::string store_copy_file(const fs::path& source, const fs::path& attachment_folder, const std::string& name) {
    // A pipe or a device is refused before it is opened: opening one acts on it (a program waiting
    // to write into the pipe goes on, to find its reader gone).
    struct stat before {};
    if (::stat(source.c_str(), &before) == 0 && !S_ISREG(before.st_mode))
        return "Failed to copy: " + store_os(S_ISDIR(before.st_mode) ? EISDIR : EINVAL);
    platform::Fd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) return "Failed to copy: " + store_os(errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return "Failed to copy: " + store_os(errno);
    if (!S_ISREG(st.st_mode)) return "Failed to copy: " + store_os(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (static_cast<std::uint64_t>(st.st_size) > streamed_write::MAX_FILE_BYTES) return STORE_TOO_LARGE;
    // Back to blocking reads: a regular file never waits, and some file systems refuse O_NONBLOCK
    // reads.
    ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);

    auto dir = platform::open_folder(attachment_folder);
    if (!dir) return "Failed to copy: " + dir.error().described();
    auto out = platform::create_file_at(*dir, name);
    if (!out) return "Failed to copy: " + out.error().described();
    std::string buffer(1 << 20, '\0');
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return "Failed to copy: " + store_os(errno);
        }
        if (got == 0) break;
        total += static_cast<std::uint64_t>(got);
        if (total > streamed_write::MAX_FILE_BYTES) return STORE_TOO_LARGE;
        auto written = platform::write_all(*out, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        if (!written) return "Failed to copy: " + written.error().described();
    }
    return {};
}

}  // namespace

std::string meta_json(const Meta& meta) {
    json::Ordered out = json::Ordered::object();
    out["kind"] = std::string(transcript::text_of(meta.kind));
    out["name"] = utf8::lossy(meta.name);
    return json::compact(out);
}

std::optional<Meta> parse_meta(std::string_view text) {
    // Unknown keys may repeat; only a second "kind" or "name" makes the file ambiguous.
    auto read = json::parse_reporting(text, json::ReadOptions{json::Duplicates::report});
    if (!read) return std::nullopt;
    for (const auto& repeated : read->repeated) {
        if (repeated.object_pointer.empty() && (repeated.key == "kind" || repeated.key == "name")) return std::nullopt;
    }
    return store_checked(store_meta_from(read->value));
}

void to_json(nlohmann::json& out, const AttachmentRef& ref) { out = json::parse(ref_json(ref)).value(); }

// The JSON writer refuses invalid UTF-8; every name here was checked already, but a path shown to
// the UI is arbitrary bytes, so text values go through utf8::lossy (unchanged when valid).
std::string ref_json(const AttachmentRef& ref) {
    json::Ordered out = json::Ordered::object();
    out["id"] = utf8::lossy(ref.id);
    out["name"] = utf8::lossy(ref.name);
    out["kind"] = std::string(transcript::text_of(ref.kind));
    out["path"] = utf8::lossy(ref.path);
    if (ref.size) out["size"] = *ref.size;
    return json::compact(out);
}

bool valid_id(std::string_view id) {
    if (id.empty()) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

tolvane::Result<fs::path> attachment_root(const fs::path& folder, std::string_view id) {
    if (!valid_id(id)) return tolvane::fail("Invalid attachment");
    return folder / std::string(id);
}

bool is_pending(const fs::path& folder, std::string_view id) {
    if (!valid_id(id)) return false;
    std::error_code ec;
    return fs::is_regular_file(store_meta_path(folder, id, ".pending"), ec);
}

std::optional<Meta> read_meta_at(const fs::path& file) {
    std::string text;
    if (tolvane::read_regular_file(file, text, STORE_META_LIMIT, true) != 0) return std::nullopt;
    return parse_meta(text);
}

std::optional<Meta> read_meta(const fs::path& folder, std::string_view id) {
    if (!valid_id(id)) return std::nullopt;
    if (auto meta = read_meta_at(store_meta_path(folder, id, ".pending"))) return meta;
    return read_meta_at(store_meta_path(folder, id, ".json"));
}

tolvane::Result<Meta> pending_meta(const fs::path& folder, std::string_view id) {
    auto root = attachment_root(folder, id);
    if (!root) return tolvane::fail(root.error());
    auto meta = read_meta_at(store_meta_path(folder, id, ".pending"));
    if (!meta) return tolvane::fail("The attachment is gone");
    return *meta;
}

std::optional<SoleEntry> sole_entry(const fs::path& attachment_folder) {
    std::error_code ec;
    fs::directory_iterator it(attachment_folder, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        const std::string name = it->path().filename().string();
        if (!utf8::valid(name)) return std::nullopt;
        std::error_code kind_ec;
        return SoleEntry{name, it->is_directory(kind_ec)};
    }
    return std::nullopt;
}

tolvane::Result<Reserved> reserve(const fs::path& folder, AttachmentKind kind, const std::string& name) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return tolvane::fail("Failed to create the attachments folder: " + store_os(ec.value()));
    auto dir = platform::open_folder(folder);
    if (!dir) return tolvane::fail("Failed to create the attachments folder: " + dir.error().described());

    Reserved reserved{tolvane::uuid_v7_hex(), {}};
    reserved.folder = folder / reserved.id;
    // Made exclusively: an id that somehow exists already is never shared.
    auto made = platform::make_folder_at(*dir, reserved.id, 0777);
    if (!made) return tolvane::fail("Failed to start the attachment: " + made.error().described());

    auto marker = platform::create_file_at(*dir, reserved.id + ".pending");
    auto written = marker ? platform::write_all(*marker, meta_json(Meta{kind, name}))
                          : platform::SysResult<void>(tolvane::Err<platform::SysError>{marker.error()});
    if (!written) {
        platform::remove_tree_at(*dir, reserved.id);
        return tolvane::fail("Failed to start the attachment: " + written.error().described());
    }
    return reserved;
}

bool inside(const Meta& meta, std::string_view relative_path) {
    if (meta.kind != AttachmentKind::folder) return relative_path == meta.name;
    const auto slash = relative_path.find('/');
    if (slash == std::string_view::npos) return false;
    return relative_path.substr(0, slash) == meta.name && slash + 1 < relative_path.size();
}

AttachmentRef reference(const fs::path& attachment_folder, const std::string& id, AttachmentKind kind,
                        const std::string& name) {
    const fs::path content = attachment_folder / name;
    AttachmentRef ref{id, name, kind, utf8::lossy(content.string()), std::nullopt};
    if (kind != AttachmentKind::folder) {
        struct stat st {};
        if (::stat(content.c_str(), &st) == 0) ref.size = static_cast<std::uint64_t>(st.st_size);
    }
    return ref;
}

tolvane::Result<AttachmentRef> begin(const fs::path& folder, const std::string& name, AttachmentKind kind,
                                     streamed_write::Streams& streams) {
    const std::string safe = streamed_write::safe_name(name, STORE_FALLBACK_NAME);
    auto reserved = reserve(folder, kind, safe);
    if (!reserved) return tolvane::fail(reserved.error());
    if (kind == AttachmentKind::folder) {
        auto own = platform::open_folder(reserved->folder);
        auto made = own ? platform::make_folder_at(*own, safe, 0777)
                        : platform::SysResult<void>(tolvane::Err<platform::SysError>{own.error()});
        if (!made) {
            discard(folder, reserved->id);
            return tolvane::fail("Failed to start the attachment: " + made.error().described());
        }
    }
    streams.open(reserved->id, reserved->folder, streamed_write::MAX_FILE_BYTES, streamed_write::MAX_FILES);
    return reference(reserved->folder, reserved->id, kind, safe);
}

tolvane::Result<std::uint64_t> append(const fs::path& folder, std::string_view id, const std::string& relative_path,
                                      std::string_view bytes, streamed_write::Streams& streams) {
    auto meta = pending_meta(folder, id);
    if (!meta) return tolvane::fail(meta.error());
    if (!inside(*meta, relative_path)) return tolvane::fail("The file is not part of this attachment");
    return streams.append(std::string(id), relative_path, bytes);
}

tolvane::Status make_dir(const fs::path& folder, std::string_view id, const std::string& relative_path,
                         streamed_write::Streams& streams) {
    auto meta = pending_meta(folder, id);
    if (!meta) return tolvane::fail(meta.error());
    if (meta->kind != AttachmentKind::folder || !inside(*meta, relative_path)) {
        return tolvane::fail("The folder is not part of this attachment");
    }
    return streams.make_dir(std::string(id), relative_path);
}

tolvane::Result<AttachmentRef> finish(const fs::path& folder, std::string_view id, streamed_write::Streams& streams) {
    // Closed before anything else, so no chunk can land after the answer; only a stream rooted at
    // this attachment's own folder, never a folder import's that a caller names by its token.
    streams.close(std::string(id), folder / std::string(id));
    auto root = attachment_root(folder, id);
    if (!root) return tolvane::fail(root.error());
    auto meta = pending_meta(folder, id);
    if (!meta) return tolvane::fail(meta.error());
    struct stat st {};
    if (::stat((*root / meta->name).c_str(), &st) != 0) return tolvane::fail("The attachment is empty");
    return reference(*root, std::string(id), meta->kind, meta->name);
}

tolvane::Result<AttachmentRef> add_bytes(const fs::path& folder, const std::string& name, AttachmentKind kind,
                                         std::string_view bytes) {
    if (bytes.size() > streamed_write::MAX_FILE_BYTES) return tolvane::fail(STORE_TOO_LARGE);
    const std::string safe = streamed_write::safe_name(name, STORE_FALLBACK_NAME);
    auto reserved = reserve(folder, kind, safe);
    if (!reserved) return tolvane::fail(reserved.error());
    auto own = platform::open_folder(reserved->folder);
    auto file = own ? platform::create_file_at(*own, safe)
                    : platform::SysResult<platform::Fd>(tolvane::Err<platform::SysError>{own.error()});
    auto written = file ? platform::write_all(*file, bytes)
                        : platform::SysResult<void>(tolvane::Err<platform::SysError>{file.error()});
    if (!written) {
        discard(folder, reserved->id);
        return tolvane::fail("Failed to write the attachment: " + written.error().described());
    }
    return reference(reserved->folder, reserved->id, kind, safe);
}

tolvane::Result<AttachmentRef> add_text(const fs::path& folder, const std::string& name, std::string_view text) {
    return add_bytes(folder, name, AttachmentKind::text, text);
}

tolvane::Result<AttachmentRef> add_from_path(const fs::path& folder, const fs::path& source) {
    std::error_code ec;
    const auto status = fs::status(source, ec);
    if (ec || !fs::exists(status)) return tolvane::fail("The file is gone");
    const bool is_folder = fs::is_directory(status);
    auto component = store_last_component(source);
    if (!component || !utf8::valid(*component)) return tolvane::fail("The file has no name");
    const std::string safe = streamed_write::safe_name(*component, STORE_FALLBACK_NAME);
    const AttachmentKind kind = is_folder ? AttachmentKind::folder : AttachmentKind::file;
    auto reserved = reserve(folder, kind, safe);
    if (!reserved) return tolvane::fail(reserved.error());

    std::string failure;
    if (is_folder) {
        std::uint64_t files = 0;
        auto copied = streamed_write::copy_tree_counted(source, reserved->folder / safe, files);
        if (!copied) failure = copied.error();
    } else {
        failure = store_copy_file(source, reserved->folder, safe);
    }
    if (!failure.empty()) {
        discard(folder, reserved->id);
        return tolvane::fail(failure);
    }
    return reference(reserved->folder, reserved->id, kind, safe);
}

std::vector<AttachmentRef> list(const fs::path& folder) {
    std::vector<AttachmentRef> refs;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return refs;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string id = it->path().filename().string();
        std::error_code kind_ec;
        if (!valid_id(id) || !it->is_directory(kind_ec)) continue;
        auto meta = read_meta(folder, id);
        if (!meta) {
            auto entry = sole_entry(it->path());
            if (!entry) continue;
            meta = Meta{entry->is_folder ? AttachmentKind::folder : AttachmentKind::file, entry->name};
        }
        refs.push_back(reference(it->path(), id, meta->kind, meta->name));
    }
    std::stable_sort(refs.begin(), refs.end(), [](const AttachmentRef& a, const AttachmentRef& b) { return a.id < b.id; });
    return refs;
}

tolvane::Status remove(const fs::path& folder, std::string_view id, streamed_write::Streams& streams) {
    auto root = attachment_root(folder, id);
    if (!root) return tolvane::fail(root.error());
    streams.close(std::string(id), *root);
    if (!is_pending(folder, id)) return {};
    detail::before_discard(folder, id);
    withdraw(folder, id);
    return {};
}

bool withdraw(const fs::path& folder, std::string_view id) {
    if (!valid_id(id)) return false;
    // The `.pending` marker is claimed in one step before anything else goes: a send commits an
    // attachment by renaming that same marker, so of a withdrawal and a send racing each other
    // exactly one wins it. A marker already gone means the send won: the sent attachment stays.
    if (::unlink(store_meta_path(folder, id, ".pending").c_str()) != 0) return false;
    if (auto dir = platform::open_folder(folder)) platform::remove_tree_at(*dir, std::string(id));
    return true;
}

void discard(const fs::path& folder, std::string_view id) {
    if (!valid_id(id)) return;
    std::error_code ec;
    if (auto dir = platform::open_folder(folder)) platform::remove_tree_at(*dir, std::string(id));
    fs::remove(store_meta_path(folder, id, ".pending"), ec);
    fs::remove(store_meta_path(folder, id, ".json"), ec);
}

}  // namespace attachments
