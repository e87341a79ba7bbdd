// Paths git printed, removed or written beneath a root one folder at a time, never through a link.
#include "sessions/folder_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

namespace sessions {
namespace {

// Removes or writes one file below a root folder and reports the outcome as a BeneathResult. Both
// operations first go through open_beneath_parent, which checks the path's text and then opens
// folder after folder, each relative to the descriptor of the one before, refusing links on the
// way. The last component is then acted on relative to the parent's open descriptor, so swapping a
// folder above it for a link in the meantime cannot redirect the operation. The last two functions
// hold no descriptor: they inspect full paths and only answer a question about them.
std::string beneath_error_text(int number) { return std::error_code(number, std::generic_category()).message(); }

bool is_dot_git_name(std::string_view name) {
    if (name.size() != 4 || name[0] != '.') return false;
    for (std::size_t i = 1; i < 4; ++i) {
        // Setting bit 0x20 folds ASCII upper case to lower, so ".GIT" and ".Git" match too, as
        // they name the same folder on a case-insensitive file system.
        const char c = char(name[i] | 0x20);
        if (c != "git"[i - 1]) return false;
    }
    return true;
}

std::vector<std::string> tree_path_components(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (;;) {
        const std::size_t slash = path.find('/', at);
        // Empty components are kept: "a//b" gives "a", "", "b" and "a/" gives "a", "".
        // is_safe_tree_path relies on this to refuse doubled and trailing slashes.
        parts.emplace_back(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    return parts;
}

// An owned descriptor.
class BeneathFd {
public:
    explicit BeneathFd(int fd = -1) : fd_(fd) {}
    // The source is left at -1, so exactly one object closes the descriptor.
    BeneathFd(BeneathFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    BeneathFd& operator=(BeneathFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    BeneathFd(const BeneathFd&) = delete;
    BeneathFd& operator=(const BeneathFd&) = delete;
    ~BeneathFd() { reset(); }
    int get() const { return fd_; }
    // Closes now and reports close's own failure (errno), as a write's last error may come there.
    int close_now() {
        const int rc = ::close(fd_);
        // Cleared even when close failed, so the destructor does not close the same number again
        // after it may have been reused.
        fd_ = -1;
        return rc;
    }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

BeneathResult beneath_result(BeneathOutcome outcome, int number = 0) {
    BeneathResult result;
    result.outcome = outcome;
    result.error_number = number;
    // Only Failed carries a text; the other outcomes are told apart by their enum value, with the
    // errno kept beside it where one was given.
    if (outcome == BeneathOutcome::Failed) result.error = beneath_error_text(number);
    return result;
}

// Why a parent `name` below `dir` could not be opened as a folder without following it.
BeneathResult beneath_parent_refusal(int dir, const std::string& name, int number) {
    if (number == ENOENT) return beneath_result(BeneathOutcome::Missing, number);
    // Systems differ in which of the two codes they give for a link opened with O_DIRECTORY and
    // O_NOFOLLOW, so the entry itself is looked at to tell a link from a plain file. If it is a
    // folder by now, or gone, the answer falls through to Failed.
    if (number == ELOOP || number == ENOTDIR) {
        struct stat info {};
        if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(info.st_mode)) return beneath_result(BeneathOutcome::ParentIsLink, number);
            if (!S_ISDIR(info.st_mode)) return beneath_result(BeneathOutcome::ParentNotFolder, number);
        }
    }
    return beneath_result(BeneathOutcome::Failed, number);
}

// The parent folder of the last component, reached from `root` without following a link; the
// last component's name in `last`.
struct BeneathParent {
    BeneathFd dir;
    std::string last;
};

std::variant<BeneathParent, BeneathResult> open_beneath_parent(const std::filesystem::path& root, std::string_view relative) {
    if (!is_safe_tree_path(relative)) return beneath_result(BeneathOutcome::RefusedPath);
    const std::vector<std::string> parts = tree_path_components(relative);
    // The root is opened without O_NOFOLLOW, so it may itself be a link; only components below it
    // are held to the rule.
    BeneathFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return beneath_result(BeneathOutcome::Failed, errno);
    // Stops before the last component: for "a/b/c" it opens "a" and "b" and leaves "c" to the
    // caller. A single name skips the loop, and the root is the parent.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        BeneathFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return beneath_parent_refusal(dir.get(), parts[i], errno);
        // The assignment closes the folder just left, so a deep path does not pile up descriptors.
        dir = std::move(next);
    }
    return BeneathParent{std::move(dir), parts.back()};
}

std::optional<mode_t> beneath_entry_type(int dir, const std::string& name) {
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return info.st_mode & S_IFMT;
}

}  // namespace

bool is_safe_tree_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    if (path.find('\0') != std::string_view::npos) return false;
    for (const std::string& part : tree_path_components(path))
        if (part.empty() || part == "." || part == ".." || is_dot_git_name(part)) return false;
    return true;
}

BeneathResult remove_beneath(const std::filesystem::path& root, std::string_view relative) {
    auto opened = open_beneath_parent(root, relative);
    if (auto* refused = std::get_if<BeneathResult>(&opened)) return *refused;
    auto& parent = std::get<BeneathParent>(opened);
    // Without AT_REMOVEDIR this does not remove a folder, and a link is removed itself while its
    // target stays.
    if (::unlinkat(parent.dir.get(), parent.last.c_str(), 0) == 0) return beneath_result(BeneathOutcome::Done);
    // Saved at once, because the type lookup below makes another system call that can overwrite
    // errno.
    const int number = errno;
    if (number == ENOENT) return beneath_result(BeneathOutcome::Missing, number);
    // The type is asked for since the errno for unlinking a folder varies between systems.
    if (beneath_entry_type(parent.dir.get(), parent.last) == S_IFDIR) return beneath_result(BeneathOutcome::FinalIsFolder, number);
    return beneath_result(BeneathOutcome::Failed, number);
}

BeneathResult write_beneath(const std::filesystem::path& root, std::string_view relative, std::string_view content) {
    auto opened = open_beneath_parent(root, relative);
    if (auto* refused = std::get_if<BeneathResult>(&opened)) {
        // A missing parent is not created: the write fails as the plain write would.
        if (refused->outcome == BeneathOutcome::Missing) return beneath_result(BeneathOutcome::Failed, ENOENT);
        return *refused;
    }
    auto& parent = std::get<BeneathParent>(opened);
    // O_NOFOLLOW makes a link in the last place fail instead of writing to its target. O_NONBLOCK
    // keeps the open from hanging on a FIFO nobody reads; it fails instead.
    BeneathFd file(::openat(parent.dir.get(), parent.last.c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (file.get() < 0) {
        const int number = errno;
        const auto type = beneath_entry_type(parent.dir.get(), parent.last);
        if (type == S_IFLNK) return beneath_result(BeneathOutcome::FinalIsLink, number);
        if (type == S_IFDIR) return beneath_result(BeneathOutcome::FinalIsFolder, number);
        return beneath_result(BeneathOutcome::Failed, number);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return beneath_result(BeneathOutcome::Failed, errno);
    // A device or a FIFO with a reader can still be opened, so anything but a regular file is
    // turned away before a byte is written.
    if (!S_ISREG(info.st_mode)) return beneath_result(BeneathOutcome::Failed, EINVAL);
    std::size_t written = 0;
    // A write may take fewer bytes than offered, so the loop goes on from what was accepted; an
    // interrupted call is simply repeated. Empty content skips the loop and leaves the file
    // truncated.
    while (written < content.size()) {
        const ssize_t wrote = ::write(file.get(), content.data() + written, content.size() - written);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return beneath_result(BeneathOutcome::Failed, errno);
        }
        written += std::size_t(wrote);
    }
    if (file.close_now() != 0) return beneath_result(BeneathOutcome::Failed, errno);
    return beneath_result(BeneathOutcome::Done);
}

tolvane::Status refuse_symlinked_destination(const std::filesystem::path& worktree, std::string_view relative) {
    std::filesystem::path at = worktree;
    for (const std::string& part : tree_path_components(relative)) {
        if (part.empty()) continue;
        at /= part;
        struct stat info {};
        // The final component is checked as well as the folders. A component that cannot be
        // examined, for instance because it does not exist yet, is not counted as a link.
        if (::lstat(at.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
            return tolvane::fail("Refusing to write a resolution through a symlink: " + std::string(relative));
    }
    return {};
}

bool deletion_settled_by_a_structural_change(const std::filesystem::path& path) {
    struct stat info {};
    // Something still at the path settles the deletion only if it is a folder; a file or a link
    // there does not.
    if (::lstat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
    if (errno == ENOENT) return true;
    // Reached for errors other than ENOENT, such as ENOTDIR when "a" in "a/b" has become a file.
    // The walk upwards looks for that non-folder; stat follows links, so a link to a folder counts
    // as a folder.
    for (std::filesystem::path ancestor = path.parent_path();; ancestor = ancestor.parent_path()) {
        struct stat up {};
        if (::stat(ancestor.c_str(), &up) == 0 && !S_ISDIR(up.st_mode)) return true;
        // The root, or the empty path for a relative one, is its own parent, which ends the walk.
        if (ancestor == ancestor.parent_path()) break;
    }
    return false;
}

}  // namespace sessions
