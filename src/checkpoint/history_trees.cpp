// Tree comparisons on trees read raw, for the History's helpers (see history_trees.h).
#include "checkpoint/history_trees.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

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

std::optional<RawTree> read_raw_tree(git_odb* odb, const git_oid& id) {
    git_odb_object* raw = nullptr;
    if (git_odb_read(&raw, odb, &id) < 0) return std::nullopt;
    RawTree tree{OdbObject(raw), {}};
    if (git_odb_object_type(raw) != GIT_OBJECT_TREE) return std::nullopt;
    std::string_view rest(static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw));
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
bool raw_differing(git_odb* odb, const RawTree* older, const RawTree* newer, const std::string& prefix, Changed& out);

bool raw_one_side(git_odb* odb, const RawEntry& entry, bool added, const std::string& path, Changed& out) {
    if (!entry.folder()) {
        if (added) {
            out.emplace_back(path, EntryValue{oid_of(entry.id), entry.mode});
        } else {
            out.emplace_back(path, std::nullopt);
        }
        return true;
    }
    auto tree = read_raw_tree(odb, oid_of(entry.id));
    if (!tree) return false;
    return added ? raw_differing(odb, nullptr, &*tree, path + "/", out)
                 : raw_differing(odb, &*tree, nullptr, path + "/", out);
}

bool raw_differing(git_odb* odb, const RawTree* older, const RawTree* newer, const std::string& prefix, Changed& out) {
    const std::size_t older_count = older ? older->entries.size() : 0;
    const std::size_t newer_count = newer ? newer->entries.size() : 0;
    std::size_t i = 0, j = 0;
    while (i < older_count || j < newer_count) {
        const RawEntry* old_entry = i < older_count ? &older->entries[i] : nullptr;
        const RawEntry* new_entry = j < newer_count ? &newer->entries[j] : nullptr;
        const int order = !old_entry ? 1 : !new_entry ? -1 : raw_order(*old_entry, *new_entry);
        if (order < 0) {
            if (!raw_one_side(odb, *old_entry, false, prefix + std::string(old_entry->name), out)) return false;
            ++i;
            continue;
        }
        if (order > 0) {
            if (!raw_one_side(odb, *new_entry, true, prefix + std::string(new_entry->name), out)) return false;
            ++j;
            continue;
        }
        const bool same = old_entry->mode == new_entry->mode && std::memcmp(old_entry->id, new_entry->id, GIT_OID_RAWSZ) == 0;
        if (!same) {
            const std::string path = prefix + std::string(new_entry->name);
            if (old_entry->folder()) {
                auto old_tree = read_raw_tree(odb, oid_of(old_entry->id));
                if (!old_tree) return false;
                auto new_tree = read_raw_tree(odb, oid_of(new_entry->id));
                if (!new_tree) return false;
                if (!raw_differing(odb, &*old_tree, &*new_tree, path + "/", out)) return false;
            } else if (!raw_one_side(odb, *new_entry, true, path, out)) {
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

RawTreeComparer::RawTreeComparer(git_odb* odb) : odb_(odb) {}
RawTreeComparer::~RawTreeComparer() = default;

std::optional<Changed> RawTreeComparer::compare(const git_oid& older_id, const git_oid& newer_id) {
    std::unique_ptr<RawTree> older;
    if (last_ && git_oid_equal(&last_id_, &older_id)) {
        older = std::move(last_);
    } else {
        last_.reset();
        auto read = read_raw_tree(odb_, older_id);
        if (!read) return std::nullopt;
        older = std::make_unique<RawTree>(std::move(*read));
    }
    last_.reset();
    auto newer = read_raw_tree(odb_, newer_id);
    if (!newer) return std::nullopt;
    Changed changed;
    const bool walked = raw_differing(odb_, older.get(), &*newer, "", changed);
    last_ = std::make_unique<RawTree>(std::move(*newer));
    last_id_ = newer_id;
    if (!walked) return std::nullopt;
    return changed;
}

}  // namespace checkpoint
