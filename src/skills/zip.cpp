// libarchive's zip reader over a memory buffer.
#include "skills/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <clocale>
#include <locale.h>

namespace skills {
namespace {

// libarchive converts names flagged UTF-8 into the thread's character type and gives up on every
// non-ASCII name in the "C" locale the app runs in. A UTF-8 character type for the reading thread
// (never the process-wide locale) keeps such names; unflagged names are passed on as raw bytes.
class ScopedUtf8Names {
public:
    ScopedUtf8Names() {
        static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (utf8) previous_ = ::uselocale(utf8);
    }
    ~ScopedUtf8Names() {
        if (previous_) ::uselocale(previous_);
    }
    ScopedUtf8Names(const ScopedUtf8Names&) = delete;
    ScopedUtf8Names& operator=(const ScopedUtf8Names&) = delete;

private:
    locale_t previous_ = nullptr;
};

std::string message_of(archive* reader) {
    const char* text = ::archive_error_string(reader);
    return text ? text : "unknown zip error";
}

struct ArchiveFree {
    void operator()(archive* a) const { ::archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

tolvane::Result<ArchivePtr> open_archive(std::span<const unsigned char> bytes) {
    ArchivePtr reader(::archive_read_new());
    if (!reader) return tolvane::fail("out of memory");
    ::archive_read_support_format_zip(reader.get());
    if (::archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return tolvane::fail(message_of(reader.get()));
    }
    return reader;
}

}  // namespace

struct ZipReader::State {
    ScopedUtf8Names names;
    ArchivePtr reader;
};

ZipReader::ZipReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipReader::~ZipReader() = default;

tolvane::Result<std::unique_ptr<ZipReader>> ZipReader::open(std::span<const unsigned char> bytes) {
    auto state = std::make_unique<State>();
    auto reader = open_archive(bytes);
    if (!reader) return tolvane::fail(reader.error());
    state->reader = std::move(*reader);
    return std::unique_ptr<ZipReader>(new ZipReader(std::move(state)));
}

tolvane::Result<std::optional<ZipEntry>> ZipReader::next() {
    archive_entry* entry = nullptr;
    const int rc = ::archive_read_next_header(state_->reader.get(), &entry);
    if (rc == ARCHIVE_EOF) return std::optional<ZipEntry>();
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return tolvane::fail(message_of(state_->reader.get()));
    const char* name = ::archive_entry_pathname(entry);
    // A warning that left no name (a name that cannot be converted) is a failure of this entry.
    if (!name) return tolvane::fail(message_of(state_->reader.get()));
    ZipEntry result{name, {}};
    if (::archive_entry_filetype(entry) == AE_IFLNK) {
        if (const char* target = ::archive_entry_symlink(entry)) result.link_bytes = target;
    }
    return std::optional<ZipEntry>(std::move(result));
}

tolvane::Result<std::size_t> ZipReader::read(std::span<char> into) {
    const la_ssize_t n = ::archive_read_data(state_->reader.get(), into.data(), into.size());
    if (n < 0) return tolvane::fail(message_of(state_->reader.get()));
    return static_cast<std::size_t>(n);
}

tolvane::Result<std::size_t> count_entries(std::span<const unsigned char> bytes, std::size_t limit) {
    const ScopedUtf8Names names;
    auto reader = open_archive(bytes);
    if (!reader) return tolvane::fail(reader.error());
    std::size_t count = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int rc = ::archive_read_next_header(reader->get(), &entry);
        if (rc == ARCHIVE_EOF) return count;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return tolvane::fail(message_of(reader->get()));
        if (++count > limit) return count;
        if (::archive_read_data_skip(reader->get()) != ARCHIVE_OK) return tolvane::fail(message_of(reader->get()));
    }
}

}  // namespace skills
