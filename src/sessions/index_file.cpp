// A plain reading of a git index file: its entries' flags and the root of its cache of trees.
#include "sessions/index_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "libgit/libgit.h"
#include "platform/dirfd.h"

namespace sessions::index_file {
namespace {

constexpr std::size_t HEADER = 12;
constexpr std::size_t CHECKSUM = 20;
constexpr std::size_t OID = 20;
// ctime, mtime (8 bytes each), dev, ino, mode, uid, gid, size (4 each), the object id, the flags.
constexpr std::size_t ENTRY_FIXED = 40 + OID + 2;

// The largest file read: an index of about 2.5 million entries.
constexpr std::uint64_t MOST_BYTES = std::uint64_t{256} << 20;

constexpr std::uint16_t FLAG_EXTENDED = 0x4000;
constexpr std::uint16_t NAME_MASK = 0x0fff;
constexpr std::uint16_t EXTENDED_INTENT_TO_ADD = 0x2000;
constexpr std::uint16_t EXTENDED_SKIP_WORKTREE = 0x4000;
constexpr std::uint16_t EXTENDED_KNOWN = EXTENDED_INTENT_TO_ADD | EXTENDED_SKIP_WORKTREE;

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The whole file, opened as the platform opens a regular file (no link followed, no waiting on
// a FIFO put in its place); none when it cannot be read whole. A missing file is an empty string.
std::optional<std::string> whole_file(const std::filesystem::path& file, bool& missing) {
    const auto none = [&](const platform::SysError& error) {
        missing = error.code == ENOENT;
        return missing ? std::optional<std::string>(std::string()) : std::nullopt;
    };
    missing = false;
    auto folder = platform::open_folder(file.parent_path());
    if (!folder) return none(folder.error());
    // A file far beyond any index this reading is for (a huge sparse file put in its place) is
    // libgit2's to map, never read into memory here.
    auto bytes = platform::read_regular_at(*folder, file.filename().string(), MOST_BYTES);
    if (!bytes) return none(bytes.error());
    return std::move(*bytes);
}

// A decimal number as git's cache of trees writes it: digits, or "-1"; `at` moves past it.
std::optional<long> tree_number(std::string_view data, std::size_t& at) {
    std::size_t i = at;
    const bool negative = i < data.size() && data[i] == '-';
    if (negative) ++i;
    const std::size_t digits = i;
    long value = 0;
    while (i < data.size() && data[i] >= '0' && data[i] <= '9' && i - digits < 9) value = value * 10 + (data[i++] - '0');
    if (i == digits || (i < data.size() && data[i] >= '0' && data[i] <= '9')) return std::nullopt;
    if (negative && value != 1) return std::nullopt;
    at = i;
    return negative ? -1 : value;
}

// The cache of trees read through whole: each record a name, its entry count ("-1" when it is not
// valid), its number of subtrees and, when valid, its tree id, the subtrees following it. False
// when a record is not whole or bytes are left over; `root` the first record's tree when valid.
bool read_tree_cache(std::string_view data, std::optional<std::array<unsigned char, OID>>& root) {
    std::size_t at = 0;
    std::vector<long> pending{1};  // records still to read at each depth
    bool first = true;
    while (!pending.empty()) {
        if (pending.back() == 0) {
            pending.pop_back();
            continue;
        }
        --pending.back();
        const std::size_t name_end = data.find('\0', at);
        if (name_end == std::string_view::npos) return false;
        if (first && name_end != at) return false;  // the root record has no name
        at = name_end + 1;
        const auto count = tree_number(data, at);
        if (!count || at >= data.size() || data[at] != ' ') return false;
        ++at;
        const auto subtrees = tree_number(data, at);
        if (!subtrees || *subtrees < 0 || at >= data.size() || data[at] != '\n') return false;
        ++at;
        if (*count >= 0) {
            if (data.size() - at < OID) return false;
            if (first) {
                std::array<unsigned char, OID> id{};
                std::memcpy(id.data(), data.data() + at, OID);
                root = id;
            }
            at += OID;
        }
        first = false;
        if (pending.size() > 4096) return false;
        pending.push_back(*subtrees);
    }
    return at == data.size();
}

// The entries from `at` on, `count` of them; `at` moves past them. False for an entry this
// reading cannot vouch for.
bool read_entries(std::string_view bytes, std::uint32_t version, std::uint32_t count, std::size_t& at, Facts& facts) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t end = bytes.size() - CHECKSUM;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (end - at < ENTRY_FIXED) return false;
        const std::uint16_t flags = be16(data + at + ENTRY_FIXED - 2);
        std::size_t fixed = ENTRY_FIXED;
        if (flags & FLAG_EXTENDED) {
            if (version < 3 || end - at < ENTRY_FIXED + 2) return false;
            const std::uint16_t extended = be16(data + at + ENTRY_FIXED);
            if (extended & ~EXTENDED_KNOWN) return false;
            facts.skip_worktree |= (extended & EXTENDED_SKIP_WORKTREE) != 0;
            facts.intent_to_add |= (extended & EXTENDED_INTENT_TO_ADD) != 0;
            fixed += 2;
        }
        facts.unmerged |= ((flags >> 12) & 0x3) != 0;
        const std::size_t name_at = at + fixed;
        const auto* nul = static_cast<const unsigned char*>(std::memchr(data + name_at, 0, end - name_at));
        if (!nul) return false;
        const std::size_t name_length = static_cast<std::size_t>(nul - (data + name_at));
        const std::size_t recorded = flags & NAME_MASK;
        if (name_length == 0 || (recorded < NAME_MASK ? name_length != recorded : name_length < NAME_MASK)) return false;
        // The entry padded with one to eight NULs to a multiple of eight bytes.
        const std::size_t size = (fixed + name_length + 8) & ~std::size_t{7};
        if (end - at < size) return false;
        for (std::size_t pad = fixed + name_length; pad < size; ++pad)
            if (data[at + pad] != 0) return false;
        at += size;
    }
    facts.entries = count;
    return true;
}

// The extensions from `at` to the checksum. False for one libgit2 would read and this reading does
// not (resolve-undo, conflict names), one git marks required (a small first letter: a split or
// sparse index), or one not whole.
bool read_extensions(std::string_view bytes, std::size_t at, Facts& facts) {
    const std::size_t end = bytes.size() - CHECKSUM;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    while (at < end) {
        if (end - at < 8) return false;
        const std::string_view signature = bytes.substr(at, 4);
        const std::uint32_t size = be32(data + at + 4);
        at += 8;
        if (end - at < size) return false;
        if (signature[0] < 'A' || signature[0] > 'Z' || signature == "REUC" || signature == "NAME") return false;
        if (signature == "TREE" && !read_tree_cache(bytes.substr(at, size), facts.tree)) return false;
        at += size;
    }
    return true;
}

}  // namespace

std::optional<Facts> read(const std::filesystem::path& file) {
    bool missing = false;
    const auto bytes = whole_file(file, missing);
    if (!bytes) return std::nullopt;
    if (missing) return Facts{};
    if (bytes->size() < HEADER + CHECKSUM || bytes->compare(0, 4, "DIRC") != 0) return std::nullopt;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
    const std::uint32_t version = be32(data + 4);
    if (version != 2 && version != 3) return std::nullopt;
    if (!libgit::ends_in_its_checksum(*bytes)) return std::nullopt;
    Facts facts;
    std::size_t at = HEADER;
    if (!read_entries(*bytes, version, be32(data + 8), at, facts)) return std::nullopt;
    if (!read_extensions(*bytes, at, facts)) return std::nullopt;
    return facts;
}

}  // namespace sessions::index_file
