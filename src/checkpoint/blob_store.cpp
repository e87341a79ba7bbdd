// A snapshot's new blobs: in one pack of their own when there are many, else loose, written from
// several threads.
#include "checkpoint/blob_store.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/files.h"
#include "libgit/libgit.h"
#include "platform/page_memory.h"
#include "tolvane_git/upkeep.h"

namespace checkpoint {

// A scratch lives on a reader thread of its own, whose heap the allocator keeps resident after the
// thread is gone (platform/page_memory.h): what it holds (zlib's streams, some 350 KiB, the
// compressed bytes and the objects waiting to be written) is mapped on its own instead, and goes
// back to the system with the scratch.
struct BlobStore::Scratch::State {
    // zlib clears its match table whenever a stream starts again: 64 KiB at its default sizes,
    // which costs more than compressing a small file. Small contents get a stream of their own
    // with a window and table to match (any zlib reader takes any window size).
    struct Sized {
        std::size_t below;  // for contents shorter than this
        int window_bits;
        int memory_level;
        z_stream stream{};
        bool ready = false;
    };
    std::array<Sized, 3> streams{{{1024, 10, 1}, {16 * 1024, 14, 5}, {SIZE_MAX, 15, 8}}};
    platform::PageString out;
    // A large content's deflated bytes, in a block of their own that goes back to the system once
    // they are written: `out` keeps its size from file to file, and a thread that met one large
    // file would otherwise hold that much for the rest of the walk.
    platform::PageBlock large_out;
    // Pack objects not written yet: which of the store's claims each is, and where it starts in
    // `pending`.
    struct Pending {
        std::uint32_t claim;
        std::uint32_t crc;
        std::uint64_t at;
    };
    platform::PageString pending;
    platform::PageVector<Pending> pending_objects;

    static voidpf zlib_allocate(voidpf, uInt items, uInt size) {
        return platform::allocate_pages(static_cast<std::size_t>(items) * static_cast<std::size_t>(size));
    }
    static void zlib_free(voidpf, voidpf block) { platform::free_pages(block); }

    // `content` deflated (at zlib's fastest level, git's own for loose objects), after `prefix`.
    tolvane::Result<std::string_view> deflate(std::string_view prefix, std::string_view content) {
        const std::size_t size = prefix.size() + content.size();
        Sized& sized = *std::find_if(streams.begin(), streams.end(), [&](const Sized& s) { return size < s.below; });
        z_stream& stream = sized.stream;
        if (!sized.ready) {
            stream.zalloc = zlib_allocate;
            stream.zfree = zlib_free;
            stream.opaque = nullptr;
            if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, sized.window_bits, sized.memory_level, Z_DEFAULT_STRATEGY) != Z_OK)
                return tolvane::fail("zlib could not start");
            sized.ready = true;
        } else if (deflateReset(&stream) != Z_OK) {
            return tolvane::fail("zlib could not start again");
        }
        const std::size_t bound = deflateBound(&stream, static_cast<uLong>(size)) + 16;
        char* into = nullptr;
        if (size >= BlobStore::LARGE_CONTENT) {
            large_out = platform::PageBlock(bound);
            into = large_out.data();
        } else {
            out.resize(bound);
            into = out.data();
        }
        stream.next_out = reinterpret_cast<Bytef*>(into);
        stream.avail_out = static_cast<uInt>(bound);
        for (std::string_view part : {prefix, content}) {
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
            stream.avail_in = static_cast<uInt>(part.size());
            const int rc = ::deflate(&stream, Z_NO_FLUSH);
            if ((rc != Z_OK && rc != Z_BUF_ERROR) || stream.avail_in != 0) return tolvane::fail("zlib failed");
        }
        if (::deflate(&stream, Z_FINISH) != Z_STREAM_END) return tolvane::fail("zlib could not finish");
        return std::string_view(into, bound - stream.avail_out);
    }

    ~State() {
        for (Sized& sized : streams)
            if (sized.ready) deflateEnd(&sized.stream);
    }
};

BlobStore::Scratch::Scratch() : state_(std::make_unique<State>()) {}
BlobStore::Scratch::~Scratch() = default;
BlobStore::~BlobStore() = default;

tolvane::Status blob_id(git_oid* out, std::string_view content) {
    if (int rc = git_odb_hash(out, content.data(), content.size(), GIT_OBJECT_BLOB); rc < 0)
        return tolvane::fail(libgit::error_text(rc));
    return {};
}

namespace {

namespace fs = std::filesystem;

using BlobOdb = libgit::Owned<git_odb, git_odb_free>;

std::string blob_system_text(const char* what, int err) { return std::string(what) + ": " + files::os_text(err); }

tolvane::Status blob_write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return tolvane::fail(blob_system_text("object write failed", n < 0 ? errno : EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

bool held_by_odb(git_odb* odb, const git_oid& id) {
    return git_odb_exists_ext(odb, &id, GIT_ODB_LOOKUP_NO_REFRESH) == 1;
}

// The blobs a pack took, each once, in the order they were claimed: the id, and once its object is
// written its place in the pack and its checksum (the place stays 0, the pack's header, for one the
// repository held already, which is not written). Found by id through a table of positions kept at
// most half full: 36 bytes or so a blob, where a hash set's node and a record beside it took 80.
class PackClaims {
public:
    struct Entry {
        git_oid id;
        std::uint32_t crc;
        std::uint64_t offset;
    };

    explicit PackClaims(std::size_t expected) {
        entries_.reserve(expected);
        slots_.assign(table_size_for(expected), 0);
    }

    // The position of `id`'s claim, and whether this call made it.
    std::pair<std::uint32_t, bool> claim(const git_oid& id) {
        if (2 * (entries_.size() + 1) > slots_.size()) grow();
        std::size_t slot = slot_of(id);
        for (; slots_[slot] != 0; slot = (slot + 1) & (slots_.size() - 1)) {
            const std::uint32_t at = slots_[slot] - 1;
            if (git_oid_equal(&entries_[at].id, &id)) return {at, false};
        }
        const auto at = static_cast<std::uint32_t>(entries_.size());
        entries_.push_back(Entry{id, 0, 0});
        slots_[slot] = at + 1;
        return {at, true};
    }

    Entry& operator[](std::uint32_t at) { return entries_[at]; }

    // The claims whose objects the pack holds, the table let go first.
    std::vector<Entry> written() && {
        std::vector<std::uint32_t>().swap(slots_);
        std::erase_if(entries_, [](const Entry& e) { return e.offset == 0; });
        return std::move(entries_);
    }

private:
    static std::size_t table_size_for(std::size_t count) {
        std::size_t size = 16;
        while (size < 2 * count) size *= 2;
        return size;
    }

    std::size_t slot_of(const git_oid& id) const {
        std::size_t hash = 0;
        std::memcpy(&hash, id.id, sizeof hash);  // an object id is evenly spread already
        return hash & (slots_.size() - 1);
    }

    void grow() {
        std::vector<std::uint32_t> old(table_size_for(entries_.size() + 1) * 2, 0);
        old.swap(slots_);
        for (std::uint32_t at = 0; at < entries_.size(); ++at) {
            std::size_t slot = slot_of(entries_[at].id);
            while (slots_[slot] != 0) slot = (slot + 1) & (slots_.size() - 1);
            slots_[slot] = at + 1;
        }
    }

    std::vector<Entry> entries_;
    std::vector<std::uint32_t> slots_;  // a claim's position + 1; 0 for an empty slot
};

// ---- loose objects ---------------------------------------------------------------------------

// Each blob in a file of its own, named by its id, written whole beside it first and then linked
// into place (an object that appears meanwhile is the same bytes).
class LooseStore : public BlobStore {
public:
    LooseStore(BlobOdb odb, fs::path objects) : odb_(std::move(odb)), objects_(std::move(objects)) {}

    tolvane::Status store(Scratch& scratch, const git_oid& id, std::string_view content) override {
        if (held_by_odb(odb_.get(), id)) return {};
        const std::string prefix = "blob " + std::to_string(content.size()) + std::string(1, '\0');
        auto deflated = scratch.state().deflate(prefix, content);
        if (!deflated) return tolvane::fail(deflated.error());
        std::string temporary = (objects_ / "tmp_obj_XXXXXX").string();
        const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0) return tolvane::fail(blob_system_text("object file could not be made", errno));
        (void)tolvane_git::own_temporary(fd);
        auto written = blob_write_all(fd, *deflated);
        scratch.state().large_out.release();
        ::fchmod(fd, 0444);
        if (::close(fd) != 0 && written) written = tolvane::fail(blob_system_text("object write failed", errno));
        if (!written) {
            ::unlink(temporary.c_str());
            return written;
        }
        const std::string hex = libgit::hex(id);
        const fs::path folder = objects_ / hex.substr(0, 2);
        const fs::path target = folder / hex.substr(2);
        int linked = ::link(temporary.c_str(), target.c_str());
        // The folder made again each time: the end of git's repack removes each object folder its
        // packing left empty, and may come between the folder's making and the link.
        for (int tried = 0; linked != 0 && errno == ENOENT && tried < 8; ++tried) {
            ::mkdir(folder.c_str(), 0777);
            linked = ::link(temporary.c_str(), target.c_str());
        }
        const int err = errno;
        ::unlink(temporary.c_str());
        if (linked != 0 && err != EEXIST) return tolvane::fail(blob_system_text("object could not be named", err));
        std::lock_guard<std::mutex> held(mutex_);
        ++written_;
        return {};
    }

    tolvane::Status flush(Scratch&) override { return {}; }
    tolvane::Status finish() override { return {}; }
    void abandon() override {}
    std::size_t written() const override {
        std::lock_guard<std::mutex> held(mutex_);
        return written_;
    }

private:
    BlobOdb odb_;
    fs::path objects_;
    mutable std::mutex mutex_;
    std::size_t written_ = 0;
};

// ---- one pack ---------------------------------------------------------------------------------

constexpr std::uint32_t PACK_BLOB_TYPE = 3;
// A thread writes its pack objects once it holds this many bytes of them (one write per object,
// made in turn by every thread, costs more than compressing a small file); an object this large
// or larger on its own is written at once, from where it was compressed.
constexpr std::size_t WRITE_EVERY = 64 * 1024;

void pack_put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}
void pack_put_u64(std::string& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// A pack object's header: its type and inflated size, four bits then seven at a time.
std::string pack_object_header(std::uint32_t type, std::uint64_t size) {
    std::string out;
    unsigned char byte = static_cast<unsigned char>((type << 4) | (size & 0x0f));
    size >>= 4;
    while (size != 0) {
        out.push_back(static_cast<char>(byte | 0x80));
        byte = static_cast<unsigned char>(size & 0x7f);
        size >>= 7;
    }
    out.push_back(static_cast<char>(byte));
    return out;
}

std::string pack_file_header(std::uint32_t count) {
    std::string out = "PACK";
    pack_put_u32(out, 2);
    pack_put_u32(out, count);
    return out;
}

// The pack's checksum through OpenSSL's SHA-1 digest functions, which OpenSSL 3 keeps beside its
// provider interface (and marks as old): the first digest fetched through that interface loads
// the library's configuration and default provider, which made a megabyte and a half of its code
// and tables resident for the one checksum of a pack.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class PackSha1 {
public:
    PackSha1() : ok_(SHA1_Init(&context_) == 1) {}
    PackSha1(const PackSha1&) = delete;
    PackSha1& operator=(const PackSha1&) = delete;
    bool ok() const { return ok_; }
    void update(std::string_view bytes) {
        if (ok_) ok_ = SHA1_Update(&context_, bytes.data(), bytes.size()) == 1;
    }
    // None when a step failed.
    std::optional<std::array<unsigned char, 20>> digest() {
        std::array<unsigned char, 20> out{};
        if (!ok_ || SHA1_Final(out.data(), &context_) != 1) return std::nullopt;
        return out;
    }

private:
    SHA_CTX context_{};
    bool ok_;
};
#pragma GCC diagnostic pop

std::string digest_hex(const std::array<unsigned char, 20>& digest) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : digest) {
        out.push_back(DIGITS[byte >> 4]);
        out.push_back(DIGITS[byte & 0x0f]);
    }
    return out;
}

// The pack's index is written a page at a time: from one large write the system keeps the file's
// pages in large pieces, each mapped whole into every process that touches one of its pages, and
// libgit2's lookups of the snapshot's objects then held the whole index resident, the checksums it
// never reads included (100,000 objects: 400 KB of them).
constexpr std::size_t INDEX_WRITE_PIECE = 4096;

// Every blob after the first in one pack file, written as it comes; `finish` puts the count in
// its header, its checksum at its end, writes the index git and libgit2 find its objects by, and
// names both after the checksum, the pack first: a pack is seen once its index is there.
class PackStore : public BlobStore {
public:
    PackStore(BlobOdb odb, fs::path pack_folder, std::string temporary, int fd, std::size_t expected)
        : odb_(std::move(odb)), folder_(std::move(pack_folder)), temporary_(std::move(temporary)), fd_(fd), claims_(expected) {}
    ~PackStore() override { abandon(); }

    tolvane::Status store(Scratch& scratch, const git_oid& id, std::string_view content) override {
        std::uint32_t claim = 0;
        {
            std::lock_guard<std::mutex> held(mutex_);
            const auto [at, added] = claims_.claim(id);
            if (!added) return {};
            claim = at;
        }
        // One the repository holds already (a file put back as it was, a copy of a stored one).
        if (held_by_odb(odb_.get(), id)) return {};
        Scratch::State& state = scratch.state();
        auto deflated = state.deflate({}, content);
        if (!deflated) return tolvane::fail(deflated.error());
        const std::string header = pack_object_header(PACK_BLOB_TYPE, content.size());
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(header.data()), static_cast<uInt>(header.size()));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(deflated->data()), static_cast<uInt>(deflated->size()));
        const std::size_t size = header.size() + deflated->size();
        if (size >= WRITE_EVERY) {
            auto written = write_object(claim, static_cast<std::uint32_t>(crc), header, *deflated);
            state.large_out.release();
            return written;
        }
        // Written before it would outgrow the room it was given once.
        if (state.pending.size() + size > WRITE_EVERY)
            if (auto flushed = flush(scratch); !flushed) return flushed;
        if (state.pending.capacity() < WRITE_EVERY) state.pending.reserve(WRITE_EVERY);
        state.pending_objects.push_back(Scratch::State::Pending{claim, static_cast<std::uint32_t>(crc), state.pending.size()});
        state.pending.append(header.data(), header.size());
        state.pending.append(deflated->data(), deflated->size());
        state.large_out.release();
        return {};
    }

    // One object written on its own at a place kept for it while the lock is held.
    tolvane::Status write_object(std::uint32_t claim, std::uint32_t crc, std::string_view header, std::string_view deflated) {
        std::uint64_t at = 0;
        {
            std::lock_guard<std::mutex> held(mutex_);
            if (failed_) return tolvane::fail(*failed_);
            at = offset_;
            offset_ += header.size() + deflated.size();
            PackClaims::Entry& entry = claims_[claim];
            entry.offset = at;
            entry.crc = crc;
            ++packed_;
        }
        for (std::string_view bytes : {header, deflated}) {
            if (auto put = write_at(bytes, at); !put) return put;
            at += bytes.size();
        }
        return {};
    }

    // `bytes` written at `at` in the pack; a failure fails the pack for good.
    tolvane::Status write_at(std::string_view bytes, std::uint64_t place) {
        while (!bytes.empty()) {
            const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(place));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                std::lock_guard<std::mutex> held(mutex_);
                failed_ = blob_system_text("pack write failed", n < 0 ? errno : EIO);
                return tolvane::fail(*failed_);
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
            place += static_cast<std::uint64_t>(n);
        }
        return {};
    }

    // The scratch's objects in one write, at a place kept for them while the lock is held.
    tolvane::Status flush(Scratch& scratch) override {
        Scratch::State& state = scratch.state();
        if (state.pending.empty()) return {};
        std::uint64_t at = 0;
        {
            std::lock_guard<std::mutex> held(mutex_);
            if (failed_) return tolvane::fail(*failed_);
            at = offset_;
            offset_ += state.pending.size();
            for (const Scratch::State::Pending& object : state.pending_objects) {
                PackClaims::Entry& entry = claims_[object.claim];
                entry.offset = at + object.at;
                entry.crc = object.crc;
            }
            packed_ += state.pending_objects.size();
        }
        if (auto put = write_at(state.pending, at); !put) return put;
        state.pending.clear();
        state.pending_objects.clear();
        return {};
    }

    tolvane::Status finish() override {
        if (fd_ < 0) return {};
        if (failed_) {
            abandon();
            return tolvane::fail(*failed_);
        }
        if (packed_ == 0) {
            abandon();
            return {};
        }
        auto checksum = close_pack();
        if (!checksum) {
            abandon();
            return tolvane::fail(checksum.error());
        }
        const std::string name = "pack-" + digest_hex(*checksum);
        auto index = write_index(*checksum);
        if (!index) {
            abandon();
            return tolvane::fail(index.error());
        }
        const fs::path index_temporary = *index;
        if (::rename(temporary_.c_str(), (folder_ / (name + ".pack")).c_str()) != 0) {
            const int err = errno;
            ::unlink(index_temporary.c_str());
            abandon();
            return tolvane::fail(blob_system_text("pack could not be named", err));
        }
        temporary_.clear();
        if (::rename(index_temporary.c_str(), (folder_ / (name + ".idx")).c_str()) != 0) {
            const int err = errno;
            ::unlink(index_temporary.c_str());
            ::unlink((folder_ / (name + ".pack")).c_str());
            return tolvane::fail(blob_system_text("pack index could not be named", err));
        }
        if (int rc = git_odb_refresh(odb_.get()); rc < 0) return tolvane::fail(libgit::error_text(rc));
        return {};
    }

    void abandon() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
        temporary_.clear();
    }

    std::size_t written() const override { return packed_; }

private:
    using Entry = PackClaims::Entry;

    // The header's count written in, the whole file read back for its checksum, which then ends it.
    tolvane::Result<std::array<unsigned char, 20>> close_pack() {
        const std::string header = pack_file_header(static_cast<std::uint32_t>(packed_));
        if (::pwrite(fd_, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
            return tolvane::fail(blob_system_text("pack write failed", errno));
        PackSha1 sha;
        if (!sha.ok()) return tolvane::fail("no SHA-1 to be had");
        std::string buffer(1 << 20, '\0');
        for (std::uint64_t at = 0; at < offset_;) {
            const ssize_t n = ::pread(fd_, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), offset_ - at)),
                                      static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return tolvane::fail(blob_system_text("pack read failed", n < 0 ? errno : EIO));
            sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            at += static_cast<std::uint64_t>(n);
        }
        const auto digest = sha.digest();
        if (!digest) return tolvane::fail("no SHA-1 to be had");
        const std::string_view trailer(reinterpret_cast<const char*>(digest->data()), digest->size());
        if (::pwrite(fd_, trailer.data(), trailer.size(), static_cast<off_t>(offset_)) != static_cast<ssize_t>(trailer.size()))
            return tolvane::fail(blob_system_text("pack write failed", errno));
        ::fchmod(fd_, 0444);
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return tolvane::fail(blob_system_text("pack write failed", errno));
        return *digest;
    }

    // Version 2 of git's pack index: counts by first byte, the sorted ids, their checksums, their
    // offsets (those past 2 GiB in a table of their own), the pack's checksum and its own.
    // Written to a temporary file beside the pack, whose path it answers.
    tolvane::Result<std::string> write_index(const std::array<unsigned char, 20>& pack_checksum) {
        std::vector<Entry> entries = std::move(claims_).written();
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return git_oid_cmp(&a.id, &b.id) < 0; });
        std::string out;
        out.reserve(8 + 256 * 4 + entries.size() * 28 + 40);
        out += "\377tOc";
        pack_put_u32(out, 2);
        std::array<std::uint32_t, 256> fanout{};
        for (const Entry& e : entries) ++fanout[e.id.id[0]];
        std::uint32_t running = 0;
        for (std::uint32_t& count : fanout) {
            running += count;
            pack_put_u32(out, running);
        }
        for (const Entry& e : entries) out.append(reinterpret_cast<const char*>(e.id.id), GIT_OID_RAWSZ);
        for (const Entry& e : entries) pack_put_u32(out, e.crc);
        std::vector<std::uint64_t> large;
        for (const Entry& e : entries) {
            if (e.offset < 0x80000000ull) {
                pack_put_u32(out, static_cast<std::uint32_t>(e.offset));
            } else {
                pack_put_u32(out, 0x80000000u | static_cast<std::uint32_t>(large.size()));
                large.push_back(e.offset);
            }
        }
        for (std::uint64_t offset : large) pack_put_u64(out, offset);
        out.append(reinterpret_cast<const char*>(pack_checksum.data()), pack_checksum.size());
        PackSha1 sha;
        if (!sha.ok()) return tolvane::fail("no SHA-1 to be had");
        sha.update(out);
        const auto own = sha.digest();
        if (!own) return tolvane::fail("no SHA-1 to be had");
        out.append(reinterpret_cast<const char*>(own->data()), own->size());
        std::string file = (folder_ / "tmp_idx_XXXXXX").string();
        const int fd = ::mkostemp(file.data(), O_CLOEXEC);
        if (fd < 0) return tolvane::fail(blob_system_text("pack index could not be made", errno));
        (void)tolvane_git::own_temporary(fd);
        tolvane::Status written;
        for (std::size_t at = 0; at < out.size() && written; at += INDEX_WRITE_PIECE)
            written = blob_write_all(fd, std::string_view(out).substr(at, INDEX_WRITE_PIECE));
        ::fchmod(fd, 0444);
        if (::close(fd) != 0 && written) written = tolvane::fail(blob_system_text("pack index write failed", errno));
        if (!written) {
            ::unlink(file.c_str());
            return tolvane::fail(written.error());
        }
        return file;
    }

    BlobOdb odb_;
    fs::path folder_;
    std::string temporary_;
    int fd_ = -1;
    std::mutex mutex_;
    PackClaims claims_;
    std::size_t packed_ = 0;     // objects written into the pack
    std::uint64_t offset_ = 12;  // past the header, written last
    std::optional<std::string> failed_;
};

}  // namespace

tolvane::Result<std::unique_ptr<BlobStore>> BlobStore::open(git_repository* repo, std::size_t expected) {
    git_odb* raw = nullptr;
    if (int rc = git_repository_odb(&raw, repo); rc < 0) return tolvane::fail(libgit::error_text(rc));
    BlobOdb odb(raw);
    const fs::path objects = fs::path(git_repository_commondir(repo)) / "objects";
    if (expected < PACK_FROM) return std::unique_ptr<BlobStore>(std::make_unique<LooseStore>(std::move(odb), objects));
    const fs::path folder = objects / "pack";
    ::mkdir(folder.c_str(), 0777);
    std::string temporary = (folder / "tmp_pack_XXXXXX").string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return tolvane::fail(blob_system_text("pack file could not be made", errno));
    // Owned while the descriptor is open: the repository's upkeep leaves it alone (a file system
    // without `flock` still has the upkeep's age rule, far longer than a pack takes to write).
    (void)tolvane_git::own_temporary(fd);
    const std::string header = pack_file_header(0);
    if (auto written = blob_write_all(fd, header); !written) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return tolvane::fail(written.error());
    }
    return std::unique_ptr<BlobStore>(std::make_unique<PackStore>(std::move(odb), folder, std::move(temporary), fd, expected));
}

}  // namespace checkpoint
