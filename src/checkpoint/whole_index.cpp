// A session's index split or made sparse by the agent's git, made whole with the app's own git.
#include "checkpoint/whole_index.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/write_atomic.h"
#include "libgit/libgit.h"
#include "logging/logging.h"
#include "platform/dirfd.h"
#include "tolvane_git/runner.h"
#include "tolvane_git/stale_locks.h"

namespace checkpoint {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view WHOLE_INDEX_LOG = "tolvane_desktop_lib::checkpoint";

constexpr std::size_t HEADER = 12;
constexpr std::size_t CHECKSUM = 20;
// ctime, mtime (8 bytes each), dev, ino, mode, uid, gid, size (4 each), the object id, the flags.
constexpr std::size_t ENTRY_FIXED = 40 + 20 + 2;
constexpr std::uint16_t FLAG_EXTENDED = 0x4000;
constexpr std::uint16_t NAME_MASK = 0x0fff;

// The largest index file looked at (about 2.5 million entries); a larger one is libgit2's to judge.
constexpr std::uint64_t MOST_BYTES = std::uint64_t{256} << 20;

// The runs of the app's git against other gits that take the index's lock and let it go between
// them; past them the index is left to them.
constexpr int MOST_RUNS = 4;

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Past the entries from `at` on, `count` of them, ending at `end`; false for one not whole.
bool skip_entries(const unsigned char* data, std::size_t end, std::uint32_t version, std::uint32_t count,
                  std::size_t& at) {
    for (std::uint32_t i = 0; i < count; ++i) {
        if (end - at < ENTRY_FIXED) return false;
        const std::uint16_t flags = be16(data + at + ENTRY_FIXED - 2);
        std::size_t name_at = at + ENTRY_FIXED + ((flags & FLAG_EXTENDED) ? 2 : 0);
        if (name_at > end) return false;
        if (version == 4) {
            // The number of bytes taken off the previous name, a varint, then the rest, ended by a NUL.
            while (name_at < end && (data[name_at] & 0x80)) ++name_at;
            if (name_at++ >= end) return false;
        }
        const auto* nul = static_cast<const unsigned char*>(std::memchr(data + name_at, 0, end - name_at));
        if (!nul) return false;
        const std::size_t name_end = static_cast<std::size_t>(nul - data);
        if (version == 4) {
            at = name_end + 1;
            continue;
        }
        const std::size_t name_length = name_end - name_at;
        const std::size_t recorded = flags & NAME_MASK;
        if (recorded < NAME_MASK && name_length != recorded) return false;
        // The entry padded with one to eight NULs to a multiple of eight bytes.
        const std::size_t size = (name_at - at + name_length + 8) & ~std::size_t{7};
        if (end - at < size) return false;
        at += size;
    }
    return true;
}

std::string folder_text(git_repository* repo) {
    const char* workdir = git_repository_workdir(repo);
    std::string folder = workdir ? workdir : "";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

// The index set aside and made anew from HEAD, with its flags as the sparse checkout has them.
tolvane::Status made_anew(const tolvane_git::ProjectGit& git, const fs::path& worktree, const fs::path& index) {
    const tolvane::SetAside aside = tolvane::set_aside_unreadable(index);
    if (!aside.moved) return tolvane::fail(aside.error);
    const tolvane_git::Args args{"reset", "-q"};
    auto ran = git.report_in_worktree(worktree, args);
    if (!ran) return tolvane::fail(std::move(ran).error());
    if (!ran->success) return tolvane::fail(tolvane_git::failure_text(args, *ran));
    return {};
}

// Whether git stopped because another git held the index's lock ("Unable to create
// '…/index.lock': File exists.", in the C locale the app's git runs in) rather than because it
// cannot read the index.
bool stopped_by_the_lock(const std::string& failure) {
    return failure.find("index.lock': File exists") != std::string::npos;
}

// Whether the index file (as it stands now) holds an extension libgit2 refuses.
bool still_holds_a_required_extension(const fs::path& index) {
    auto bytes = platform::read_regular_file(index, MOST_BYTES);
    return bytes && holds_required_extension(*bytes);
}

}  // namespace

bool holds_required_extension(std::string_view bytes) {
    if (bytes.size() < HEADER + CHECKSUM || bytes.substr(0, 4) != "DIRC") return false;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::uint32_t version = be32(data + 4);
    if (version < 2 || version > 4) return false;
    const std::size_t end = bytes.size() - CHECKSUM;
    std::size_t at = HEADER;
    if (!skip_entries(data, end, version, be32(data + 8), at)) return false;
    while (end - at >= 8) {
        const unsigned char first = data[at];
        if (first < 'A' || first > 'Z') return true;
        const std::uint32_t size = be32(data + at + 4);
        at += 8;
        if (end - at < size) return false;
        at += size;
    }
    return false;
}

tolvane::Hook<void()> on_whole_index_run([] {});

namespace {

// The index file of a session worktree's handle; none for any other handle.
std::optional<fs::path> session_index_of(git_repository* repo) {
    if (git_repository_is_worktree(repo) != 1) return std::nullopt;
    git_buf path = GIT_BUF_INIT;
    if (git_repository_item_path(&path, repo, GIT_REPOSITORY_ITEM_INDEX) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    fs::path index(std::string(path.ptr, path.size));
    git_buf_dispose(&path);
    return index;
}

}  // namespace

bool index_holds_required_extension(git_repository* repo) {
    const auto index = session_index_of(repo);
    return index && still_holds_a_required_extension(*index);
}

std::string index_split_again_text(git_repository* repo) {
    return "The index of " + folder_text(repo) +
           " is split again by another git each time Tolvane makes it whole; try again once that git is done.";
}

tolvane::Status make_index_whole(git_repository* repo) {
    const auto session_index = session_index_of(repo);
    if (!session_index) return {};
    const fs::path& index = *session_index;
    if (!still_holds_a_required_extension(index)) return {};

    const fs::path worktree(folder_text(repo));
    const char* common = git_repository_commondir(repo);
    const tolvane_git::ProjectGit git{fs::path(common ? common : ""), worktree};
    const tolvane_git::Args args{"update-index", "--no-split-index"};
    const fs::path lock = index.string() + ".lock";
    const auto lock_stands = [&] {
        struct stat st {};
        return ::lstat(lock.c_str(), &st) == 0;
    };
    std::string failure;
    for (int run = 1;; ++run) {
        auto ran = git.report_in_worktree(worktree, args);
        on_whole_index_run();
        if (!ran) return tolvane::fail(std::move(ran).error());
        if (ran->success) {
            logging::info(WHOLE_INDEX_LOG, "Made the index of " + logging::outside_value(worktree.string()) +
                                               " whole again: a git outside the app had split it or made it sparse");
            return {};
        }
        failure = tolvane_git::failure_text(args, *ran);
        const bool stopped_by_a_lock = stopped_by_the_lock(failure) || lock_stands();
        if (!stopped_by_a_lock) break;
        // A lock a killed git left would stop every reader for good; one a live git holds is its.
        // One let go meanwhile leaves the index as that git wrote it, staged files and all: it is
        // made whole again, never anew from HEAD.
        std::optional<tolvane_git::FileHolder> holder;
        if (run == MOST_RUNS || (lock_stands() && !tolvane_git::sweep_lock_if_orphaned(lock, false, &holder))) {
            // The git that holds it named as every other refusal of a held lock names it.
            if (holder)
                return tolvane::fail("The index of " + worktree.string() + " is being written by another git: " +
                                     tolvane_git::held_text(lock, *holder));
            return tolvane::fail("The index of " + worktree.string() + " is being written by another git (" +
                                 lock.string() + " stands); try again once it is done: " + failure);
        }
        if (!still_holds_a_required_extension(index)) return {};
    }
    logging::warn(WHOLE_INDEX_LOG, "Making the index of " + logging::outside_value(worktree.string()) +
                                       " anew from HEAD: git cannot read it either: " +
                                       logging::outside_value(failure));
    return made_anew(git, worktree, index);
}

}  // namespace checkpoint
