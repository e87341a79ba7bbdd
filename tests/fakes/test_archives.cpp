// Gzip tar archives made in memory with libarchive's writer.
#include "fakes/test_archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace testing_support {

namespace {

// libarchive's write callback: `out` is the string passed to archive_write_open. The return value
// is the number of bytes taken, so returning the full length tells libarchive that nothing is left
// to resend.
la_ssize_t append_to_string(struct archive*, void* out, const void* buffer, size_t length) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

// libarchive's codes grow more negative with severity, so warnings pass and only ARCHIVE_FAILED
// and ARCHIVE_FATAL throw. The error text can be null, hence the fallback.
void check_archive(struct archive* a, int rc, const char* step) {
    if (rc < ARCHIVE_WARN) {
        const char* text = archive_error_string(a);
        throw std::runtime_error(std::string("test archive: ") + step + ": " + (text ? text : "unknown error"));
    }
}

// The words go between single quotes, so the shell prints them unexpanded; they must not contain a
// single quote themselves.
std::string print_script(std::string_view words) {
    return "#!/bin/sh\necho '" + std::string(words) + "'\n";
}

}  // namespace

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
    // Declared before the archive handle so that it is destroyed after it: when a step throws,
    // freeing the handle may still write through the callback into this string.
    std::string out;
    std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_write_new(), archive_write_free);
    // Filter and format have to be chosen before the archive is opened, because opening starts the
    // output.
    check_archive(a.get(), archive_write_add_filter_gzip(a.get()), "gzip");
    check_archive(a.get(), archive_write_set_format_pax_restricted(a.get()), "format");
    check_archive(a.get(), archive_write_open(a.get(), &out, nullptr, append_to_string, nullptr), "open");
    for (const auto& e : entries) {
        std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> entry(archive_entry_new(),
                                                                                     archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.path.c_str());
        // Constant time and owner, so the entries do not depend on when or by whom the test is
        // run.
        archive_entry_set_mtime(entry.get(), 1700000000, 0);
        archive_entry_set_uid(entry.get(), 0);
        archive_entry_set_gid(entry.get(), 0);
        switch (e.type) {
            case TarEntry::Type::file:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
                break;
            case TarEntry::Type::folder:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
            case TarEntry::Type::symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), e.link_target.c_str());
                break;
            case TarEntry::Type::hardlink:
                // In libarchive a hard link is a regular entry with a link name set. Its size is 0
                // because the bytes belong to the entry it names, and no data is written for it
                // below.
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_hardlink(entry.get(), e.link_target.c_str());
                archive_entry_set_size(entry.get(), 0);
                break;
            case TarEntry::Type::char_device:
                archive_entry_set_filetype(entry.get(), AE_IFCHR);
                archive_entry_set_rdevmajor(entry.get(), 1);
                archive_entry_set_rdevminor(entry.get(), 3);
                break;
            case TarEntry::Type::block_device:
                archive_entry_set_filetype(entry.get(), AE_IFBLK);
                archive_entry_set_rdevmajor(entry.get(), 8);
                archive_entry_set_rdevminor(entry.get(), 0);
                break;
            case TarEntry::Type::fifo:
                archive_entry_set_filetype(entry.get(), AE_IFIFO);
                break;
        }
        // Sets only the permission part and leaves the file type chosen above; 04755 keeps its
        // set-uid bit.
        archive_entry_set_perm(entry.get(), e.mode);
        check_archive(a.get(), archive_write_header(a.get(), entry.get()), "header");
        if (e.type == TarEntry::Type::file && !e.content.empty()) {
            // A successful call returns a byte count, not a status code, so a negative result is
            // passed on as ARCHIVE_FATAL to make check_archive throw.
            if (archive_write_data(a.get(), e.content.data(), e.content.size()) < 0)
                check_archive(a.get(), ARCHIVE_FATAL, "data");
        }
    }
    // Closing writes the end of the tar and of the gzip stream, so `out` is complete only after
    // it. It is called explicitly because the handle's deleter would discard an error.
    check_archive(a.get(), archive_write_close(a.get()), "close");
    return out;
}

// For tool "demo" and version "1.2", the script runs echo 'demo 1.2' and the README reads "data of
// demo 1.2". Folders come before the files inside them.
std::string tool_archive(std::string_view tool, std::string_view bin, std::string_view version) {
    const std::string words = std::string(tool) + " " + std::string(version);
    return make_tar_gz({
        {"bin/", TarEntry::Type::folder, 0755, "", ""},
        {"bin/" + std::string(bin), TarEntry::Type::file, 0755, print_script(words), ""},
        {"share/", TarEntry::Type::folder, 0755, "", ""},
        {"share/data/", TarEntry::Type::folder, 0755, "", ""},
        {"share/data/README", TarEntry::Type::file, 0644, "data of " + words + "\n", ""},
    });
}

// The script's exec replaces the shell, so the caller gets git's own exit status, and "$@" keeps
// arguments with spaces whole. Running it needs /usr/bin/git on the machine.
std::string git_archive() {
    return make_tar_gz({
        {"bin/", TarEntry::Type::folder, 0755, "", ""},
        {"bin/git", TarEntry::Type::file, 0755, "#!/bin/sh\nexec /usr/bin/git \"$@\"\n", ""},
        {"share/", TarEntry::Type::folder, 0755, "", ""},
        {"share/data/", TarEntry::Type::folder, 0755, "", ""},
        {"share/data/README", TarEntry::Type::file, 0644, "managed git of the tests\n", ""},
    });
}

// Order matters: "lib" must come before "lib/victim", or there is no link to write through when
// the file is unpacked. `outside` must be an absolute path for the last entry to have an absolute
// name.
std::string hostile_archive(const std::filesystem::path& outside) {
    return make_tar_gz({
        {"bin/", TarEntry::Type::folder, 0755, "", ""},
        {"bin/hostile", TarEntry::Type::file, 04755, print_script("hostile-tool 1.0.0"), ""},
        {"bin/setgid", TarEntry::Type::file, 02755, print_script("setgid"), ""},
        {"lib", TarEntry::Type::symlink, 0777, "", outside.string()},
        {"lib/victim", TarEntry::Type::file, 0644, "written through the link\n", ""},
        {"../escape", TarEntry::Type::file, 0644, "written above the staging folder\n", ""},
        {(outside / "absolute-victim").string(), TarEntry::Type::file, 0644, "written by an absolute name\n", ""},
    });
}

std::string gzip_bytes(std::string_view bytes) {
    z_stream zs{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead
    // of its own.
    if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("gzip: cannot start");
    // The buffer is sized for the worst case up front, so a single deflate call with Z_FINISH can
    // finish the stream and no output loop is needed.
    std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    // total_out is the real compressed size. The result in `rc` is checked only after deflateEnd,
    // so the zlib state is freed on failure too.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip: cannot compress");
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("sha256: cannot hash");
    std::string out;
    char digits[3];
    for (unsigned int i = 0; i < size; ++i) {
        // Two digits per byte keep leading zeros: 0x0a gives "0a". SHA-256's 32 bytes thus always
        // give 64 characters.
        std::snprintf(digits, sizeof digits, "%02x", digest[i]);
        out += digits;
    }
    return out;
}

}  // namespace testing_support
