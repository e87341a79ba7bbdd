// Streams: each chunk resolves its file beneath the root's descriptor without following a link,
// tests the limits from the size on disk, then opens, appends and closes.
#include "streamed_write/streams.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/dirfd.h"
#include "streamed_write/files.h"

namespace streamed_write {
namespace {

constexpr unsigned streams_folder_mode = 0777;
constexpr std::uint64_t streams_mebibyte = 1048576;

std::string streams_folder_failure(int code) { return "Failed to create folder: " + platform::os_error_text(code); }

// The root's own folder, its last name entered without following a link: the folders above it
// are the opener's choice (a data folder may be reached through a link), but a root swapped for a
// link after the opener chose it must not take the stream's writes elsewhere.
platform::SysResult<platform::Fd> streams_enter_root(const std::filesystem::path& root) {
    const std::filesystem::path normal = root.lexically_normal();
    const std::filesystem::path last = normal.has_filename() ? normal : normal.parent_path();
    const std::string name = last.filename().string();
    if (name.empty() || name == "." || name == "..") return platform::open_folder(root);
    auto parent = platform::open_folder(last.parent_path().empty() ? std::filesystem::path(".") : last.parent_path());
    if (!parent) return parent;
    auto folder = platform::open_folder_at(*parent, name);
    if (folder) return folder;
    auto kind = platform::entry_kind_at(*parent, name);
    if (kind && *kind == platform::EntryKind::link) return tolvane::Err<platform::SysError>{platform::SysError{ELOOP}};
    return folder;
}

// A stream's root below the folder it was opened within, as a relative path ("" for that folder
// itself); none when the root does not lie below it.
std::optional<std::filesystem::path> streams_below(const Stream& stream) {
    const auto below = stream.root.lexically_relative(*stream.within);
    if (below.empty() || *below.begin() == "..") return std::nullopt;
    return below == "." ? std::filesystem::path() : below;
}

// The root of a stream opened within a folder: beneath that folder, no link followed on the way.
platform::SysResult<platform::Fd> streams_root_within(const Stream& stream) {
    const auto below = streams_below(stream);
    if (!below) return tolvane::Err<platform::SysError>{platform::SysError{EXDEV}};
    auto top = platform::open_folder(*stream.within);
    if (!top) return top;
    return platform::open_beneath_no_links(*top, *below, O_RDONLY | O_DIRECTORY);
}

platform::SysResult<platform::Fd> streams_enter(const Stream& stream) {
    return stream.within ? streams_root_within(stream) : streams_enter_root(stream.root);
}

// The root, made when missing (beneath the folder the stream was opened within, when it was).
tolvane::Result<platform::Fd> streams_open_root(const Stream& stream) {
    auto fd = streams_enter(stream);
    if (fd) return std::move(*fd);
    if (fd.error().code != ENOENT) return tolvane::fail(streams_folder_failure(fd.error().code));
    if (stream.within) {
        auto top = platform::open_folder(*stream.within);
        if (!top) return tolvane::fail(streams_folder_failure(top.error().code));
        auto made = platform::make_folders_beneath(*top, streams_below(stream).value_or(std::filesystem::path()),
                                                   streams_folder_mode);
        if (!made) return tolvane::fail(streams_folder_failure(made.error().code));
    } else {
        std::error_code ec;
        std::filesystem::create_directories(stream.root, ec);
        if (ec) return tolvane::fail(streams_folder_failure(ec.value()));
    }
    auto again = streams_enter(stream);
    if (!again) return tolvane::fail(streams_folder_failure(again.error().code));
    return std::move(*again);
}

// The size of the file already at `relative`, or none when there is none to continue (missing,
// or anything that cannot be reached without a link: the open then fails with the system's text).
std::optional<std::uint64_t> streams_existing_size(const platform::Fd& root, const std::string& relative) {
    auto fd = platform::open_beneath_no_links(root, relative, O_PATH);
    if (!fd) return std::nullopt;
    auto size = platform::size_of(*fd);
    if (!size) return std::nullopt;
    return *size;
}

}  // namespace

void Streams::open(const std::string& token, std::filesystem::path root, std::uint64_t max_bytes,
                   std::uint64_t max_files, std::optional<std::filesystem::path> within) {
    Stream stream{std::move(root), max_bytes, max_files, 0, std::move(within)};
    std::lock_guard lock(mutex_);
    streams_.insert_or_assign(token, std::move(stream));
}

std::optional<Stream> Streams::get(const std::string& token) const {
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(token);
    if (found == streams_.end()) return std::nullopt;
    return found->second;
}

std::optional<Stream> Streams::close(const std::string& token) {
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(token);
    if (found == streams_.end()) return std::nullopt;
    Stream stream = std::move(found->second);
    streams_.erase(found);
    return stream;
}

std::optional<Stream> Streams::close(const std::string& token, const std::filesystem::path& root) {
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(token);
    if (found == streams_.end() || found->second.root != root) return std::nullopt;
    Stream stream = std::move(found->second);
    streams_.erase(found);
    return stream;
}

void Streams::count_new_file(const std::string& token) {
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(token);
    // Closed meanwhile: there is nothing left to count into.
    if (found != streams_.end()) ++found->second.files;
}

tolvane::Result<std::uint64_t> Streams::append(const std::string& token, const std::string& relative,
                                               std::string_view bytes) {
    // 1-3. The record, the cleaned path, the root.
    const auto stream = get(token);
    if (!stream) return tolvane::fail("The item is gone");
    auto cleaned = validate_relative(relative);
    if (!cleaned) return tolvane::Err<std::string>{cleaned.error()};
    // A missing root is made only once the chunk has passed the limits: a refused chunk touches
    // nothing.
    auto root = streams_enter(*stream);
    if (!root && root.error().code != ENOENT) return tolvane::fail(streams_folder_failure(root.error().code));

    // 4-5. A new file or the continuation of one, and the limits, before anything is touched.
    const auto existing = root ? streams_existing_size(*root, *cleaned) : std::nullopt;
    const bool is_new = !existing;
    const std::uint64_t base = existing.value_or(0);
    if (is_new && stream->files >= stream->max_files) {
        return tolvane::fail("A folder can hold at most " + std::to_string(stream->max_files) + " files");
    }
    if (bytes.size() > stream->max_bytes || base > stream->max_bytes - bytes.size()) {
        return tolvane::fail("A file can be at most " + std::to_string(stream->max_bytes / streams_mebibyte) + " MB");
    }

    // 6-9. The folders on the way, then one open, one complete write and one close.
    if (!root) {
        auto made = streams_open_root(*stream);
        if (!made) return tolvane::Err<std::string>{made.error()};
        root = std::move(*made);
    }
    const std::filesystem::path target(*cleaned);
    auto parent = platform::make_folders_beneath(*root, target.parent_path(), streams_folder_mode);
    if (!parent) return tolvane::fail(streams_folder_failure(parent.error().code));
    auto file = platform::open_append_at(*parent, target.filename().string());
    if (!file) return tolvane::fail("Failed to open file: " + file.error().described());
    if (auto written = platform::write_all(*file, bytes); !written) {
        return tolvane::fail("Failed to write file: " + written.error().described());
    }

    // 10-11.
    if (is_new) count_new_file(token);
    return base + bytes.size();
}

tolvane::Status Streams::make_dir(const std::string& token, const std::string& relative) {
    const auto stream = get(token);
    if (!stream) return tolvane::fail("The item is gone");
    auto cleaned = validate_relative(relative);
    if (!cleaned) return tolvane::Err<std::string>{cleaned.error()};
    auto root = streams_open_root(*stream);
    if (!root) return tolvane::Err<std::string>{root.error()};
    auto folder = platform::make_folders_beneath(*root, *cleaned, streams_folder_mode);
    if (!folder) return tolvane::fail(streams_folder_failure(folder.error().code));
    return {};
}

}  // namespace streamed_write
