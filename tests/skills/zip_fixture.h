// Zip archives made in memory with libarchive's writer, for the skill-installation tests (unit
// and end to end), and their base64 text as the UI sends it.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sodium.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace skills_fixture {

struct Entry {
    std::string name;
    std::string bytes;             // the content of a file entry
    std::uint64_t zeros = 0;       // or this many zero bytes (streamed, so big entries stay cheap)
    bool folder = false;
    std::string link_target;       // non-empty: a symbolic-link entry
};

inline Entry file(std::string name, std::string bytes) {
    Entry e;
    e.name = std::move(name);
    e.bytes = std::move(bytes);
    return e;
}
inline Entry zeros(std::string name, std::uint64_t count) {
    Entry e;
    e.name = std::move(name);
    e.zeros = count;
    return e;
}
inline Entry folder(std::string name) {
    Entry e;
    e.name = std::move(name);
    e.folder = true;
    return e;
}
inline Entry link(std::string name, std::string target) {
    Entry e;
    e.name = std::move(name);
    e.link_target = std::move(target);
    return e;
}

inline la_ssize_t append_to(archive*, void* out, const void* bytes, size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), size);
    return static_cast<la_ssize_t>(size);
}

// The archive's bytes; deflated, so runs of zeros stay small.
inline std::string zip(const std::vector<Entry>& entries) {
    std::string out;
    // The writer converts names from the thread's character type: make it UTF-8 while writing.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    struct Restore {
        locale_t previous;
        ~Restore() { uselocale(previous); }
    } restore{uselocale(utf8)};
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    archive_write_zip_set_compression_deflate(writer);
    // Names are written as given (UTF-8 in these tests) and flagged so.
    archive_write_set_options(writer, "hdrcharset=UTF-8");
    if (archive_write_open(writer, &out, nullptr, append_to, nullptr) != ARCHIVE_OK) {
        throw std::runtime_error(archive_error_string(writer));
    }
    const std::string chunk(1 << 20, '\0');
    for (const Entry& e : entries) {
        archive_entry* header = archive_entry_new();
        archive_entry_copy_pathname(header, e.name.c_str());
        if (e.folder) {
            archive_entry_set_filetype(header, AE_IFDIR);
            archive_entry_set_perm(header, 0755);
        } else if (!e.link_target.empty()) {
            archive_entry_set_filetype(header, AE_IFLNK);
            archive_entry_set_perm(header, 0777);
            archive_entry_copy_symlink(header, e.link_target.c_str());
        } else {
            archive_entry_set_filetype(header, AE_IFREG);
            archive_entry_set_perm(header, 0644);
            archive_entry_set_size(header, static_cast<la_int64_t>(e.zeros ? e.zeros : e.bytes.size()));
        }
        if (archive_write_header(writer, header) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(writer));
        if (!e.bytes.empty()) archive_write_data(writer, e.bytes.data(), e.bytes.size());
        for (std::uint64_t left = e.zeros; left > 0;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
            archive_write_data(writer, chunk.data(), n);
            left -= n;
        }
        archive_entry_free(header);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

inline std::string base64(const std::string& bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

inline std::string zip_base64(const std::vector<Entry>& entries) { return base64(zip(entries)); }

}  // namespace skills_fixture
