// The Trash: by path through GIO (g_file_trash writes the freedesktop Trash, files/ and info/ with
// its .trashinfo, on the item's own file system, without a daemon); by descriptor with our own
// writer of the same layout, which moves the very entry of an open folder.
#include "platform/trash.h"

#include "platform/dirfd.h"

#include "ground/utf8.h"
#include "lib/hook.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

namespace detail {
tolvane::Hook<void(const std::string& folder)> trash_chosen{[](const std::string&) {}};
}  // namespace detail

namespace {

std::string trash_os_text(int code) { return std::strerror(code); }

// Where the descriptor's folder now lies, as the system names it; none when /proc cannot say.
std::optional<std::string> folder_path_of(int fd) {
    std::string link(4096, '\0');
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(proc.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= link.size() || link[0] != '/') return std::nullopt;
    link.resize(static_cast<std::size_t>(n));
    return link;
}

std::string join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The user's data folder as GLib names it: $XDG_DATA_HOME when set, else ~/.local/share.
std::string data_home() {
    if (const char* value = std::getenv("XDG_DATA_HOME"); value && value[0] != '\0') return value;
    const char* home = std::getenv("HOME");
    return std::string(home && home[0] != '\0' ? home : "/") + "/.local/share";
}

// The folders one call made, taken away again (each only while still empty, the last made first)
// unless the entry moved: a trash that fails leaves nothing behind.
class MadeFolders {
public:
    MadeFolders() = default;
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;
    ~MadeFolders() {
        if (kept_) return;
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            ::unlinkat(it->parent.get() >= 0 ? it->parent.get() : AT_FDCWD, it->name.c_str(), AT_REMOVEDIR);
    }
    // `name` in the open folder `parent` (or, with -1, the path `name`) was just made.
    void made(int parent, const std::string& name) {
        made_.push_back(Made{Fd(parent >= 0 ? ::fcntl(parent, F_DUPFD_CLOEXEC, 0) : -1), name});
    }
    void keep() { kept_ = true; }

private:
    struct Made {
        Fd parent;
        std::string name;
    };
    std::vector<Made> made_;
    bool kept_ = false;
};

// Makes `path` and its missing parents with mode 0700; 0 or the errno.
int make_folders(const std::string& path, MadeFolders& made) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string so_far = path.substr(0, slash);
        if (::mkdir(so_far.c_str(), 0700) == 0) {
            made.made(-1, so_far);
        } else if (errno != EEXIST) {
            return errno;
        }
        if (slash == std::string::npos) break;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// The Path of a .trashinfo: every byte but the unreserved ones and "/" percent-encoded.
std::string escaped_path(const std::string& path) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::string deletion_date() {
    const std::time_t now = std::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// The n-th name tried in the Trash: the name itself, then "a.2.txt", "a.3.txt" ("b.2" without a
// dot), as GIO names them.
std::string unique_name(const std::string& name, unsigned n) {
    if (n == 1) return name;
    const auto dot = name.find('.');
    if (dot == std::string::npos) return name + "." + std::to_string(n);
    return name.substr(0, dot) + "." + std::to_string(n) + name.substr(dot);
}

constexpr std::string_view INFO_SUFFIX = ".trashinfo";

// The n-th name tried in the Trash for `name` where a name holds at most `longest` bytes: the
// unique name when it and its ".trashinfo" fit, else the name's start cut short (never inside a
// UTF-8 character), then ".<n>" from the second try on, then its last extension when that is
// short: "nnn…n.txt", "nnn…n.2.txt". The info's Path keeps the whole original name.
std::string trash_name(const std::string& name, unsigned n, std::size_t longest) {
    const std::string plain = unique_name(name, n);
    if (plain.size() + INFO_SUFFIX.size() <= longest) return plain;
    const auto dot = name.rfind('.');
    const std::string extension =
        dot != std::string::npos && dot > 0 && name.size() - dot <= 16 ? name.substr(dot) : std::string();
    const std::string mark = n == 1 ? std::string() : "." + std::to_string(n);
    const std::size_t room = longest - INFO_SUFFIX.size() - mark.size() - extension.size();
    std::size_t cut = std::min(room, name.size() - extension.size());
    // Back to the start of a UTF-8 character: at most three bytes, so a name that is not UTF-8 is
    // cut where it falls rather than to nothing.
    const auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80; };
    for (int back = 0; back < 3 && cut > 1 && continues(cut); ++back) --cut;
    return name.substr(0, cut) + mark + extension;
}

// The longest name the folder takes (255 on the usual file systems).
std::size_t longest_name_in(int folder) {
    const long most = ::fpathconf(folder, _PC_NAME_MAX);
    return most > static_cast<long>(INFO_SUFFIX.size()) + 32 ? static_cast<std::size_t>(most) : 255;
}

// The folder `name` in `parent`, made (mode 0700) when missing, opened without following a link,
// and ours: the folder the descriptor holds is the one judged, whatever is put at the name later.
Fd our_folder(int parent, const std::string& name, MadeFolders& made) {
    if (::mkdirat(parent, name.c_str(), 0700) == 0) {
        made.made(parent, name);
    } else if (errno != EEXIST) {
        return Fd();
    }
    Fd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return Fd();
    return folder;
}

// What the system says of the mount an object lies on: its id, and whether the object is the root
// of a mount, each when the system can tell (statx, Linux 5.8 on).
struct MountFacts {
    std::optional<std::uint64_t> id;
    std::optional<bool> root;
};

// The facts of `name` in the open folder `folder`, or of `folder` itself when `name` is empty; a
// link there is not followed (a mount on it counts).
MountFacts mount_facts(int folder, const std::string& name) {
    struct statx sx {};
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name.empty() ? AT_EMPTY_PATH : 0);
    MountFacts facts;
    if (::statx(folder, name.c_str(), flags, STATX_MNT_ID, &sx) != 0) return facts;
    if (sx.stx_mask & STATX_MNT_ID) facts.id = sx.stx_mnt_id;
    if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) facts.root = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return facts;
}

// Whether another file system (or another mount of one) is mounted at the entry `name` of
// `parent`, whose status is `item`: such an entry cannot be moved anywhere.
bool mounted_at(int parent, const std::string& name, const struct stat& item) {
    const MountFacts entry = mount_facts(parent, name);
    if (entry.root) return *entry.root;
    const MountFacts folder = mount_facts(parent, "");
    if (entry.id && folder.id) return *entry.id != *folder.id;
    struct stat above {};
    return ::fstat(parent, &above) == 0 && above.st_dev != item.st_dev;
}

// A mount point as /proc/self/mountinfo writes it: space, tab, line feed and backslash as \ooo.
std::string unescaped_mount_point(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](std::size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Where, below the folder at `folder`, another file system (or another mount of one) is mounted,
// relative to it: the first such mount point the system lists, or none. A folder moves with the
// mounts inside it, so in the Trash their contents would go with it when the Trash is emptied.
// Nothing is known when the system's list cannot be read.
std::optional<std::string> mount_inside(const std::string& folder) {
    std::ifstream mounts("/proc/self/mountinfo");
    const std::string below = folder == "/" ? folder : folder + "/";
    std::string line;
    while (std::getline(mounts, line)) {
        // "<id> <parent> <major:minor> <root> <mount point> ...": the fifth field.
        std::size_t start = 0;
        for (int field = 0; field < 4 && start != std::string::npos; ++field) {
            start = line.find(' ', start);
            if (start != std::string::npos) ++start;
        }
        if (start == std::string::npos) continue;
        const std::string point = unescaped_mount_point(line.substr(start, line.find(' ', start) - start));
        if (point.size() > below.size() && point.starts_with(below)) return point.substr(below.size());
    }
    return std::nullopt;
}

// Whether the open folder `fd` lies on the mount `mount` (unknown mounts count as the same).
bool on_mount(int fd, const std::optional<std::uint64_t>& mount) {
    if (!mount) return true;
    const MountFacts facts = mount_facts(fd, "");
    return !facts.id || *facts.id == *mount;
}

struct TrashPlace {
    std::string folder;              // the Trash folder (holding files/ and info/), for messages
    Fd open;                         // that folder, open
    std::optional<std::string> top;  // a volume's top folder: the Path is written relative to it
};

// A Trash folder of the volume's top folder (open as `top`, named `top_path`): ".Trash/<uid>" when
// the administrator made ".Trash" (a sticky folder, not a link), else ".Trash-<uid>"; each must be
// a folder of ours, not a link. Held open from the check on, so the owner of a shared ".Trash"
// swapping "<uid>" for a link afterwards changes nothing.
// Each must also lie on the item's mount (`mount`), which the entry can move within.
std::optional<TrashPlace> volume_trash(const std::string& top_path, int top, const std::optional<std::uint64_t>& mount,
                                       MadeFolders& made) {
    const std::string uid = std::to_string(::getuid());
    Fd admin(::openat(top, ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat shared {};
    if (admin.get() >= 0 && ::fstat(admin.get(), &shared) == 0 && (shared.st_mode & S_ISVTX) != 0 &&
        on_mount(admin.get(), mount)) {
        if (Fd mine = our_folder(admin.get(), uid, made); mine.get() >= 0 && on_mount(mine.get(), mount))
            return TrashPlace{join(top_path, ".Trash/" + uid), std::move(mine), top_path};
    }
    if (Fd mine = our_folder(top, ".Trash-" + uid, made); mine.get() >= 0 && on_mount(mine.get(), mount))
        return TrashPlace{join(top_path, ".Trash-" + uid), std::move(mine), top_path};
    return std::nullopt;
}

struct VolumeTop {
    std::string path;  // for messages and the info's Path
    Fd open;           // the folder the walk reached, used from here on
};

// The top folder of the mount holding the folder `fd` (its mount point), which must be on the
// item's file system (`device`, and `mount` where the system tells mounts apart): the walk goes up
// through ".." while both stay the same. Held by its descriptor: its path may name another folder
// by the time it is opened (one mounted over it).
std::optional<VolumeTop> volume_top(int fd, dev_t device, const std::optional<std::uint64_t>& mount) {
    Fd current(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) return std::nullopt;
    struct stat start {};
    if (::fstat(current.get(), &start) != 0 || start.st_dev != device || !on_mount(current.get(), mount))
        return std::nullopt;
    for (;;) {
        struct stat here {};
        if (::fstat(current.get(), &here) != 0) return std::nullopt;
        Fd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (up.get() < 0 || ::fstat(up.get(), &above) != 0) return std::nullopt;
        if (above.st_dev != device || !on_mount(up.get(), mount) ||
            (above.st_ino == here.st_ino && above.st_dev == here.st_dev)) {
            auto path = folder_path_of(current.get());
            if (!path) return std::nullopt;
            return VolumeTop{std::move(*path), std::move(current)};
        }
        current = std::move(up);
    }
}

// Whether the folder `path` would lie on the mount `mount`: the nearest of it and its parents that
// exists does (unknown mounts count as the same).
bool would_be_on_mount(std::string path, const std::optional<std::uint64_t>& mount) {
    if (!mount) return true;
    for (;;) {
        Fd open(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (open.get() >= 0) return on_mount(open.get(), mount);
        const auto slash = path.rfind('/');
        if (slash == std::string::npos || path == "/") return true;
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
}

// The Trash the entry of `parent` can move into (its file system `device`, its mount `mount`): the
// home Trash when it lies there (a folder bind-mounted into the home is another mount), else the
// Trash of the top of the entry's own mount. Folders it makes are noted in `made`, and only made
// once the place is known to be on the entry's mount.
tolvane::Result<TrashPlace> trash_for(int parent, dev_t device, const std::optional<std::uint64_t>& mount,
                                      const std::string& name, MadeFolders& made) {
    struct stat home {};
    const char* home_dir = std::getenv("HOME");
    const std::string home_trash = data_home() + "/Trash";
    if (home_dir && ::stat(home_dir, &home) == 0 && home.st_dev == device && would_be_on_mount(home_trash, mount)) {
        if (const int code = make_folders(home_trash, made); code != 0)
            return tolvane::fail("Unable to create trash directory " + home_trash + ": " + trash_os_text(code));
        Fd open(::open(home_trash.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (open.get() < 0)
            return tolvane::fail("Unable to create trash directory " + home_trash + ": " + trash_os_text(errno));
        return TrashPlace{home_trash, std::move(open), std::nullopt};
    }
    const auto top = volume_top(parent, device, mount);
    if (!top) return tolvane::fail("Unable to find toplevel directory to trash " + name);
    auto place = volume_trash(top->path, top->open.get(), mount, made);
    if (!place) return tolvane::fail("Unable to find or create trash directory for " + name);
    return std::move(*place);
}

// files/ or info/ of the open Trash folder, made when missing and opened without following a link.
tolvane::Result<Fd> trash_part(const TrashPlace& place, const char* part, MadeFolders& made) {
    const std::string path = place.folder + "/" + part;
    if (::mkdirat(place.open.get(), part, 0700) == 0) {
        made.made(place.open.get(), part);
    } else if (errno != EEXIST) {
        return tolvane::fail("Unable to create trash directory " + path + ": " + trash_os_text(errno));
    }
    Fd fd(::openat(place.open.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return tolvane::fail("Unable to create trash directory " + path + ": " + trash_os_text(errno));
    return fd;
}

}  // namespace

tolvane::Status move_to_trash(const std::string& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    const gboolean trashed = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (trashed) return {};
    std::string text = error && error->message ? error->message : "the item could not be moved to the Trash";
    if (error) g_error_free(error);
    return tolvane::fail(std::move(text));
}

tolvane::Status move_to_trash_at(const Fd& parent, const std::string& name, const std::string& path) {
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return tolvane::fail("Error trashing file " + path + ": " + trash_os_text(errno));
    // A mount point cannot move: refused before anything is made.
    if (mounted_at(parent.get(), name, st))
        return tolvane::fail("Unable to trash file " + name + ": another file system is mounted there; unmount it first");
    // Where the entry lies at this moment: the Path that a restore puts it back to.
    const std::string original = join(folder_path_of(parent.get()).value_or(path.substr(0, path.rfind('/'))), name);
    // A folder with a mount inside it would move, taking the mounted file system along: refused too.
    if (S_ISDIR(st.st_mode)) {
        if (const auto inside = mount_inside(original))
            return tolvane::fail("Unable to trash file " + name + ": another file system is mounted inside it, at " +
                                 utf8::lossy(*inside) + "; unmount it first");
    }
    // The entry lies on its folder's mount; the Trash must too, or the move could only fail.
    const std::optional<std::uint64_t> mount = mount_facts(parent.get(), "").id;
    MadeFolders made;
    auto place = trash_for(parent.get(), st.st_dev, mount, name, made);
    if (!place) return tolvane::fail(place.error());
    detail::trash_chosen(place->folder);
    auto files = trash_part(*place, "files", made);
    if (!files) return tolvane::fail(files.error());
    auto infos = trash_part(*place, "info", made);
    if (!infos) return tolvane::fail(infos.error());
    std::string recorded = original;
    if (place->top && recorded.rfind(*place->top + "/", 0) == 0) recorded = recorded.substr(place->top->size() + 1);
    const std::string info = "[Trash Info]\nPath=" + escaped_path(recorded) + "\nDeletionDate=" + deletion_date() + "\n";

    // A name that leaves no room for ".trashinfo" gets a shorter one in both files/ and info/.
    const std::size_t longest = std::min(longest_name_in(files->get()), longest_name_in(infos->get()));
    for (unsigned n = 1; n <= 10000; ++n) {
        const std::string trashed = trash_name(name, n, longest);
        const std::string info_name = trashed + ".trashinfo";
        // The info file reserves the name: made exclusively, before the entry moves.
        Fd info_fd(::openat(infos->get(), info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (info_fd.get() < 0) {
            if (errno == EEXIST) continue;
            return tolvane::fail("Unable to create trashing info file for " + name + ": " + trash_os_text(errno));
        }
        const bool written = write_all(info_fd, info).ok() && ::close(info_fd.release()) == 0;
        if (!written) {
            const int code = errno;
            ::unlinkat(infos->get(), info_name.c_str(), 0);
            return tolvane::fail("Unable to create trashing info file for " + name + ": " + trash_os_text(code));
        }
        // Never over an entry of files/: the kernel answers EEXIST for a name it sees before it asks
        // the file system about RENAME_NOREPLACE, so where that answers EINVAL or ENOSYS the name was
        // free a moment ago and the plain rename only races this user's own programs, which the
        // exclusive .trashinfo above already keeps off the name.
        int moved = ::renameat2(parent.get(), name.c_str(), files->get(), trashed.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && (errno == EINVAL || errno == ENOSYS))
            moved = ::renameat(parent.get(), name.c_str(), files->get(), trashed.c_str());
        if (moved == 0) {
            made.keep();
            return {};
        }
        const int code = errno;
        ::unlinkat(infos->get(), info_name.c_str(), 0);
        if (code == EEXIST) continue;
        if (code == EXDEV) return tolvane::fail("Unable to trash file " + name + " across filesystem boundaries");
        return tolvane::fail("Unable to trash file " + name + ": " + trash_os_text(code));
    }
    return tolvane::fail("Unable to trash file " + name + ": too many items of that name in the Trash");
}

}  // namespace platform
