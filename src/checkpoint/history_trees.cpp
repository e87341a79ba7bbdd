// Tree comparisons on trees read raw, for the History's helpers (see history_trees.h).
#include "checkpoint/history_trees.h"

#include <fcntl.h>
#include <git2/sys/odb_backend.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <string_view>
#include <unordered_set>

#include "platform/dirfd.h"

namespace checkpoint {

using Changed = std::vector<std::pair<std::string, MaybeEntry>>;
using OdbObject = libgit::Owned<git_odb_object, git_odb_object_free>;

namespace {

// One entry of a tree as its bytes hold it.
struct RawEntry {
    std::string_view name;
    std::uint32_t mode = 0;
    const unsigned char* id = nullptr;
    bool folder() const { return mode == 040000; }
};

}  // namespace

// A tree's bytes and its entries, which point into them.
struct RawTree {
    OdbObject object;
    std::unique_ptr<std::string> own;  // the tree's content when its loose file was read here
    std::vector<RawEntry> entries;
};

namespace {
// The mode at the start of `text` when it is one of git's own written as git writes it, and the
// length of its digits; none otherwise.
std::optional<std::pair<std::uint32_t, std::size_t>> canonical_mode(std::string_view text) {
    static constexpr std::pair<std::string_view, std::uint32_t> MODES[] = {
        {"40000 ", 040000}, {"100644 ", 0100644}, {"100755 ", 0100755},
        {"100664 ", 0100664}, {"120000 ", 0120000}, {"160000 ", 0160000}};
    for (const auto& [written, mode] : MODES) {
        if (text.substr(0, written.size()) == written) return std::make_pair(mode, written.size() - 1);
    }
    return std::nullopt;
}

// Git's order of two entries of one tree: by name, a folder's name read with a '/' after it.
int raw_order(const RawEntry& a, const RawEntry& b) {
    const std::size_t common = std::min(a.name.size(), b.name.size());
    if (const int by_name = std::memcmp(a.name.data(), b.name.data(), common); by_name != 0) return by_name;
    const unsigned char a_next = a.name.size() > common ? static_cast<unsigned char>(a.name[common]) : a.folder() ? '/' : 0;
    const unsigned char b_next = b.name.size() > common ? static_cast<unsigned char>(b.name[common]) : b.folder() ? '/' : 0;
    return a_next < b_next ? -1 : a_next > b_next ? 1 : 0;
}

// The largest loose tree file read here; a larger one gives way.
constexpr std::size_t MOST_LOOSE_TREE_BYTES = std::size_t{16} << 20;

// How the tree `id` lies in the store at `objects`: no loose file there and no alternate store (so
// libgit2 reads it from a pack, or finds it nowhere), `content` when its loose file reads whole
// here (a regular file, one zlib stream ending where the file ends, the header "tree <size>" with
// the size the content has, the content's hash `id`), and `odd` otherwise. libgit2's reading of a
// loose file cut short, or of a FIFO, never returns: a helper that met one would hold up the
// listing that waits for it, where the listing's own reading would never have come.
struct LooseTree {
    bool odd = false;
    std::unique_ptr<std::string> content;
};
// `look`: the file is looked for even when its folder was not there when the comparer began.
LooseTree loose_tree(const LooseFolders& store, const git_oid& id, bool look = false) {
    if (store.objects.empty()) return {};
    // No folder of loose objects for this id when the comparer began: not loose, with no look.
    if (!look && !store.folders[id.id[0]]) return {!store.no_alternates, nullptr};
    const std::string file = libgit::loose_object_path(store.objects, id);
    std::uint32_t kind = 0;
    auto read = platform::read_regular_file(file, MOST_LOOSE_TREE_BYTES, &kind);
    if (!read) {
        const bool absent = kind == 0 && read.error().code == ENOENT && store.no_alternates;
        return {!absent, nullptr};
    }
    std::string packed = std::move(*read);
    if (packed.empty()) return {true, nullptr};
    z_stream stream{};
    if (::inflateInit(&stream) != Z_OK) return {true, nullptr};
    stream.next_in = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_in = static_cast<uInt>(packed.size());
    std::string inflated;
    int rc = Z_OK;
    while (rc == Z_OK && inflated.size() <= MOST_LOOSE_TREE_BYTES * 8) {
        const std::size_t at = inflated.size();
        inflated.resize(at + 65536);
        stream.next_out = reinterpret_cast<Bytef*>(inflated.data() + at);
        stream.avail_out = 65536;
        rc = ::inflate(&stream, Z_NO_FLUSH);
        inflated.resize(at + 65536 - stream.avail_out);
    }
    const bool ended = rc == Z_STREAM_END && stream.avail_in == 0;
    ::inflateEnd(&stream);
    if (!ended) return {true, nullptr};
    const std::size_t zero = inflated.find('\0');
    if (zero == std::string::npos || inflated.compare(0, 5, "tree ") != 0) return {true, nullptr};
    const std::string digits = inflated.substr(5, zero - 5);
    if (digits.empty() || digits.size() > 12 || (digits.size() > 1 && digits[0] == '0') ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoull(digits) != inflated.size() - zero - 1)
        return {true, nullptr};
    auto content = std::make_unique<std::string>(inflated.substr(zero + 1));
    git_oid hashed{};
    if (git_odb_hash(&hashed, content->data(), content->size(), GIT_OBJECT_TREE) < 0 || !git_oid_equal(&hashed, &id))
        return {true, nullptr};
    return {false, std::move(content)};
}

std::optional<RawTree> read_raw_tree(git_odb* odb, const LooseFolders& objects, const git_oid& id) {
    RawTree tree;
    std::string_view rest;
    LooseTree loose = loose_tree(objects, id);
    if (loose.odd) return std::nullopt;
    if (loose.content) {
        tree.own = std::move(loose.content);
        rest = *tree.own;
    } else {
        // Not loose when looked for: from the packs alone, where the comparer reads loose trees itself.
        git_odb* from = objects.objects.empty() ? odb : objects.packs.get();
        git_odb_object* raw = nullptr;
        if (from && git_odb_read(&raw, from, &id) == 0) {
            tree.object.reset(raw);
            if (git_odb_object_type(raw) != GIT_OBJECT_TREE) return std::nullopt;
            rest = std::string_view(static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw));
        } else if (!objects.objects.empty() && !objects.folders[id.id[0]]) {
            // In no pack, and its folder was not there when the comparer began: one made since may
            // hold it loose, read here as any loose tree is.
            loose = loose_tree(objects, id, true);
            if (!loose.content) return std::nullopt;
            tree.own = std::move(loose.content);
            rest = *tree.own;
        } else {
            return std::nullopt;
        }
    }
    while (!rest.empty()) {
        const auto mode = canonical_mode(rest);
        if (!mode) return std::nullopt;
        rest.remove_prefix(mode->second + 1);
        const std::size_t nul = rest.find('\0');
        if (nul == std::string_view::npos || nul == 0 || nul > UINT16_MAX || rest.size() - nul - 1 < GIT_OID_RAWSZ)
            return std::nullopt;
        RawEntry entry{rest.substr(0, nul), mode->first, reinterpret_cast<const unsigned char*>(rest.data() + nul + 1)};
        if (!tree.entries.empty() && raw_order(tree.entries.back(), entry) >= 0) return std::nullopt;
        // Two entries of one name (a file and a folder) are in order but not as git writes them.
        if (!tree.entries.empty() && tree.entries.back().name == entry.name) return std::nullopt;
        tree.entries.push_back(entry);
        rest.remove_prefix(nul + 1 + GIT_OID_RAWSZ);
    }
    return tree;
}

git_oid oid_of(const unsigned char* raw) {
    git_oid id;
    std::memcpy(id.id, raw, GIT_OID_RAWSZ);
    return id;
}

// `entries_that_differ` (trees.h) over trees read raw: every non-folder path whose entry differs,
// a folder that replaced a file (or the other way round) as the file deleted or added and the
// folder's files one by one, descending only into folders whose ids differ. False when a tree
// cannot be taken raw.
//
// With `first` given, only the first differing path is put out; the walk still reads every folder
// that differs, so that a folder that cannot be read raw gives way as in the whole comparison (and
// then libgit2 names it). A pair of folders this comparer walked whole before is not walked again
// once that first path is found: each of a line's rows held against one tree shares most of its
// differing folders with its neighbour.
struct FirstOnly {
    std::unordered_set<std::string>& walked_whole;
};

std::string pair_key(const unsigned char* older, const unsigned char* newer) {
    static constexpr unsigned char NONE[GIT_OID_RAWSZ] = {};
    std::string key(2 * GIT_OID_RAWSZ, '\0');
    std::memcpy(key.data(), older ? older : NONE, GIT_OID_RAWSZ);
    std::memcpy(key.data() + GIT_OID_RAWSZ, newer ? newer : NONE, GIT_OID_RAWSZ);
    return key;
}

bool raw_differing(git_odb* odb, const LooseFolders& objects, const RawTree* older, const RawTree* newer,
                   const std::string& prefix, FirstOnly* first, Changed& out);

// The folders `older` and `newer` (either may be none) compared, unless only their readability is
// still asked and it is known.
bool raw_folders(git_odb* odb, const LooseFolders& objects, const unsigned char* older, const unsigned char* newer,
                 const std::string& path, FirstOnly* first, Changed& out) {
    std::string key;
    if (first) {
        key = pair_key(older, newer);
        if (!out.empty() && first->walked_whole.count(key)) return true;
    }
    std::optional<RawTree> old_tree, new_tree;
    if (older && !(old_tree = read_raw_tree(odb, objects, oid_of(older)))) return false;
    if (newer && !(new_tree = read_raw_tree(odb, objects, oid_of(newer)))) return false;
    if (!raw_differing(odb, objects, old_tree ? &*old_tree : nullptr, new_tree ? &*new_tree : nullptr, path + "/", first,
                       out))
        return false;
    if (first) first->walked_whole.insert(std::move(key));
    return true;
}

bool raw_one_side(git_odb* odb, const LooseFolders& objects, const RawEntry& entry, bool added, const std::string& path,
                  FirstOnly* first, Changed& out) {
    if (!entry.folder()) {
        if (first && !out.empty()) return true;
        if (added) {
            out.emplace_back(path, EntryValue{oid_of(entry.id), entry.mode});
        } else {
            out.emplace_back(path, std::nullopt);
        }
        return true;
    }
    return added ? raw_folders(odb, objects, nullptr, entry.id, path, first, out)
                 : raw_folders(odb, objects, entry.id, nullptr, path, first, out);
}

bool raw_differing(git_odb* odb, const LooseFolders& objects, const RawTree* older, const RawTree* newer,
                   const std::string& prefix, FirstOnly* first, Changed& out) {
    const std::size_t older_count = older ? older->entries.size() : 0;
    const std::size_t newer_count = newer ? newer->entries.size() : 0;
    std::size_t i = 0, j = 0;
    while (i < older_count || j < newer_count) {
        const RawEntry* old_entry = i < older_count ? &older->entries[i] : nullptr;
        const RawEntry* new_entry = j < newer_count ? &newer->entries[j] : nullptr;
        const int order = !old_entry ? 1 : !new_entry ? -1 : raw_order(*old_entry, *new_entry);
        if (order < 0) {
            if (!raw_one_side(odb, objects, *old_entry, false, prefix + std::string(old_entry->name), first, out)) return false;
            ++i;
            continue;
        }
        if (order > 0) {
            if (!raw_one_side(odb, objects, *new_entry, true, prefix + std::string(new_entry->name), first, out)) return false;
            ++j;
            continue;
        }
        const bool same = old_entry->mode == new_entry->mode && std::memcmp(old_entry->id, new_entry->id, GIT_OID_RAWSZ) == 0;
        if (!same) {
            const std::string path = prefix + std::string(new_entry->name);
            if (old_entry->folder()) {
                if (!raw_folders(odb, objects, old_entry->id, new_entry->id, path, first, out)) return false;
            } else if (!raw_one_side(odb, objects, *new_entry, true, path, first, out)) {
                // Same name and both files, links or submodules: a change or a type change.
                return false;
            }
        }
        ++i;
        ++j;
    }
    return true;
}

}  // namespace

LooseFolders::LooseFolders(std::string folder) : objects(std::move(folder)) {
    if (objects.empty()) return;
    no_alternates = libgit::names_no_alternates(objects);
    git_odb* store = nullptr;
    git_odb_backend* pack = nullptr;
    if (git_odb_new(&store) == 0) {
        packs.reset(store);
        // libgit2 keeps one open pack for every handle that names it by the same path, with its
        // locks, taken several times for each object read. Named through "./", the packs are the
        // comparer's own: the listing's thread, reading the commits from the same packs, no
        // longer waits on the helpers' locks, which was a fifth of a first listing.
        const std::string own_name = objects + "./";
        if (git_odb_backend_pack(&pack, own_name.c_str()) < 0) {
            packs.reset();
        } else if (git_odb_add_backend(store, pack, 1) < 0) {
            pack->free(pack);
            packs.reset();
        }
    }
    std::error_code failed;
    std::filesystem::directory_iterator entry(objects, failed), end;
    if (failed) {
        folders.set();  // unknown: each id's file is looked for
        return;
    }
    for (; entry != end; entry.increment(failed)) {
        if (failed) {
            folders.set();
            return;
        }
        const std::string name = entry->path().filename().string();
        unsigned value = 0;
        if (name.size() == 2 && std::from_chars(name.data(), name.data() + 2, value, 16).ptr == name.data() + 2)
            folders.set(value);
    }
}

RawTreeComparer::RawTreeComparer(git_odb* odb, std::string objects) : odb_(odb), objects_(std::move(objects)) {}
RawTreeComparer::~RawTreeComparer() = default;

std::optional<Changed> RawTreeComparer::compare(const git_oid& older_id, const git_oid& newer_id, bool first_only) {
    // The older side is the last newer one along a line of neighbours, or the same tree again
    // when each tree is held against one base.
    std::unique_ptr<RawTree> older;
    if (last_ && git_oid_equal(&last_id_, &older_id)) {
        older = std::move(last_);
    } else if (last_older_ && git_oid_equal(&last_older_id_, &older_id)) {
        older = std::move(last_older_);
    } else {
        auto read = read_raw_tree(odb_, objects_, older_id);
        if (!read) return std::nullopt;
        older = std::make_unique<RawTree>(std::move(*read));
    }
    last_.reset();
    last_older_.reset();
    auto newer = read_raw_tree(odb_, objects_, newer_id);
    if (!newer) return std::nullopt;
    Changed changed;
    FirstOnly first{walked_whole_};
    const bool walked = raw_differing(odb_, objects_, older.get(), &*newer, "", first_only ? &first : nullptr, changed);
    last_ = std::make_unique<RawTree>(std::move(*newer));
    last_id_ = newer_id;
    last_older_ = std::move(older);
    last_older_id_ = older_id;
    if (!walked) return std::nullopt;
    return changed;
}

}  // namespace checkpoint
