// gzip tar unpacking with libarchive. The writer gets absolute paths (the process's working folder
// is shared by every thread, so it is never changed): each entry passes the shared entry rule
// (`refused_entry`: its name, its type, where a link leads) before the canonical staging folder is
// put in front, and libarchive refuses ".." and any path through a symbolic link on the joined path.
#include "runtime/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <system_error>

#include "lib/archive_entries.h"
#include "lib/unpack_limits.h"
#include "platform/held_folder.h"
#include "runtime/publish.h"

namespace runtime {
namespace {

constexpr int TREE_UNPACK_FLAGS = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                             ARCHIVE_EXTRACT_SECURE_NODOTDOT;

tolvane::Status copy_tree_entry_data(archive* in, archive* out, tolvane::archives::UnpackTally& tally) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
        const int r = archive_read_data_block(in, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        if (r < ARCHIVE_WARN) return tolvane::fail("extract: " + tolvane::archives::error_text(in));
        if (auto why = tally.data(offset, size); !why.empty()) return tolvane::fail("extract: " + why);
        if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN)
            return tolvane::fail("extract: " + tolvane::archives::error_text(out));
    }
}

tolvane::Status unpack_tree_entries(archive* in, const std::filesystem::path& into, const UnpackLimits& limits) {
    std::error_code ec;
    const auto root = std::filesystem::canonical(into, ec);
    if (ec) return tolvane::fail("extract: " + into.string() + ": " + ec.message());
    std::unique_ptr<archive, tolvane::archives::WriteFree> out(archive_write_disk_new());
    if (!out) return tolvane::fail("extract: cannot create the archive writer");
    archive_write_disk_set_options(out.get(), TREE_UNPACK_FLAGS);

    archive_entry* entry = nullptr;
    tolvane::archives::UnpackTally tally(limits);
    while (true) {
        const int r = archive_read_next_header(in, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return tolvane::fail("extract: " + tolvane::archives::error_text(in));
        if (auto why = tally.entry(archive_entry_size(entry)); !why.empty()) return tolvane::fail("extract: " + why);
        if (auto why = tolvane::archives::refused_entry(entry); !why.empty()) return tolvane::fail("extract: " + why);
        const std::string name = archive_entry_pathname(entry);
        archive_entry_set_pathname(entry, (root / name).c_str());
        if (const char* link = archive_entry_hardlink(entry)) archive_entry_set_hardlink(entry, (root / link).c_str());
        // No set-id bits, and nothing writable by group or others: another user could swap a program.
        archive_entry_set_perm(entry,
                               archive_entry_perm(entry) & ~static_cast<mode_t>(S_ISUID | S_ISGID | S_IWGRP | S_IWOTH));
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            return tolvane::fail("extract: " + tolvane::archives::error_text(out.get()));
        if (archive_entry_size(entry) > 0) {
            if (auto copied = copy_tree_entry_data(in, out.get(), tally); !copied) return copied;
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return tolvane::fail("extract: " + tolvane::archives::error_text(out.get()));
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN) return tolvane::fail("extract: " + tolvane::archives::error_text(out.get()));
    return {};
}

std::unique_ptr<archive, tolvane::archives::ReadFree> gzip_tar_tree_reader() {
    std::unique_ptr<archive, tolvane::archives::ReadFree> in(archive_read_new());
    if (in) {
        archive_read_support_filter_gzip(in.get());
        archive_read_support_format_tar(in.get());
    }
    return in;
}

}  // namespace

tolvane::Status extract_into(std::string_view data, const std::filesystem::path& into, UnpackLimits limits) {
    auto in = gzip_tar_tree_reader();
    if (!in) return tolvane::fail("extract: cannot create the archive reader");
    if (archive_read_open_memory(in.get(), data.data(), data.size()) != ARCHIVE_OK)
        return tolvane::fail("extract: " + tolvane::archives::error_text(in.get()));
    return unpack_tree_entries(in.get(), into, limits);
}

tolvane::Status extract_file_into(const std::filesystem::path& archive_file, const std::filesystem::path& into,
                                  UnpackLimits limits) {
    auto in = gzip_tar_tree_reader();
    if (!in) return tolvane::fail("extract: cannot create the archive reader");
    if (archive_read_open_filename(in.get(), archive_file.c_str(), 1 << 16) != ARCHIVE_OK)
        return tolvane::fail("extract: " + tolvane::archives::error_text(in.get()));
    return unpack_tree_entries(in.get(), into, limits);
}

std::filesystem::path staging_dir_for(const std::filesystem::path& install_dir) {
    std::string name = install_dir.filename().string();
    if (name.empty()) name = "tool";
    return install_dir.parent_path() / ("." + name + ".tmp." + std::to_string(::getpid()));
}

tolvane::Status extract_tree(std::string_view data, const std::filesystem::path& install_dir) {
    namespace fs = std::filesystem;
    const fs::path parent = install_dir.parent_path();
    if (parent.empty()) return tolvane::fail("invalid runtime dir");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return tolvane::fail("create runtime dir: " + ec.message());
    // A killed install's leftovers go first, and a previous install it left aside comes back, so
    // that even an install that fails below leaves the tool in place.
    put_back_interrupted_install(install_dir);
    const fs::path staging = staging_dir_for(install_dir);
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    // Held until the publish ends: a repair of interrupted installs leaves a live one's folder alone.
    auto held = platform::make_held_folder(staging);
    if (!held) return tolvane::fail("create temp dir: " + std::error_code(held.error(), std::system_category()).message());
    if (auto unpacked = extract_into(data, staging); !unpacked) return unpacked;
    return publish_dir(staging, install_dir);
}

}  // namespace runtime
