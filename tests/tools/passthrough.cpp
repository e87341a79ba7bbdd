// tolvane_passthrough: a view of a source folder mounted through FUSE, every operation passed on to
// the source, for tests that need a folder whose file system behaves otherwise than the temporary
// folder's. A test program, built with the tests and never installed.
//
//   tolvane_passthrough [--write-delay-ms N] [--no-exchange] [--no-noreplace] [--no-tmpfile] [--fold-case]
//                       [--read-gate NAME] [--foreground] [--until-closed FD] SOURCE MOUNT_POINT
//
// --write-delay-ms N  each write and each fsync (of a file or a folder) waits N ms before it is
//                     passed on: a slow USB stick or network disk. The kernel hands a large write
//                     over in parts of up to 1 MiB, and each part waits; reads do not wait.
// --no-exchange       renameat2(RENAME_EXCHANGE) answers EINVAL, as on exFAT, vfat and many FUSE
//                     mounts; RENAME_NOREPLACE still works.
// --no-noreplace      renameat2(RENAME_NOREPLACE) answers EINVAL, as on some FUSE and network file
//                     systems; a plain rename still works.
// --no-tmpfile        O_TMPFILE answers EOPNOTSUPP. It does so in every mode: the kernel asks a FUSE
//                     file system for an unnamed file with a request of its own, which this libfuse
//                     answers "not implemented", and the kernel turns that into EOPNOTSUPP. The
//                     option only says so on the command line.
// --fold-case         names are looked up without regard to case (Unicode simple case folding),
//                     kept as written when made, as exFAT does: `README.md` opens `Readme.md`, the
//                     listing shows `Readme.md`, and a rename to another spelling of a name takes
//                     that spelling. Unlike exfat-fuse, every spelling of a file reads the source's
//                     one inode number.
// --read-gate NAME    each read of a file waits while a file NAME stands at the source's top, and
//                     makes NAME.waiting there first: a test knows a reader has opened and measured
//                     its file and is held inside its read, changes the file in the source, then
//                     removes NAME to let the read go on.
// --foreground        stays in the foreground; otherwise the program goes into the background once
//                     the mount stands (its parent then ends with 0) with no descriptor of its
//                     starter but FD below.
// --until-closed FD   FD is a pipe's read end: once its other end closes (the starter ended, even
//                     killed), the program unmounts the view lazily and ends.
//
// Inode numbers, modes, owners and times are the source's. Files made through the view belong to
// the caller (the program runs as root), and the kernel checks permissions (default_permissions).
// Nothing is cached by the kernel beyond one operation, so changes made in the source directly show
// at once. The program ends when the view is unmounted (umount, or SIGTERM/SIGINT to it).
#define FUSE_USE_VERSION 312

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Settings {
    std::string source;
    std::string mount_point;
    unsigned write_delay_ms = 0;
    bool no_exchange = false;
    bool no_noreplace = false;
    bool no_tmpfile = false;
    bool fold_case = false;
    std::string read_gate;
    bool foreground = false;
    int until_closed = -1;
};

Settings settings;
int source_root = -1;  // O_PATH descriptor of the source folder; every operation goes through it
// Held by every operation that makes, removes or renames a name: with case folding, finding the
// name's spelling and acting on it must not interleave with another spelling being made.
std::mutex names;

// ---- Names --------------------------------------------------------------------------------------

// A name's code points after simple case folding; a byte that is no UTF-8 stands for itself.
std::vector<int> folded(const std::string& name) {
    std::vector<int> out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
    const int32_t length = static_cast<int32_t>(name.size());
    for (int32_t i = 0; i < length;) {
        const int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        out.push_back(c < 0 ? -1 - bytes[at] : u_foldCase(c, U_FOLD_CASE_DEFAULT));
        if (c < 0) i = at + 1;
    }
    return out;
}

std::string joined(const std::string& dir, const std::string& name) { return dir == "." ? name : dir + "/" + name; }

// The entry of source folder `dir` that `name` reaches: the name itself when the source has it,
// else an entry spelled otherwise that folds to the same, else `name` (a name to be made).
std::string spelling_in(const std::string& dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(source_root, joined(dir, name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return name;
    const int fd = ::openat(source_root, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return name;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return name;
    }
    const std::vector<int> wanted = folded(name);
    std::string found = name;
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (folded(entry->d_name) == wanted) {
            found = entry->d_name;
            break;
        }
    }
    ::closedir(listing);
    return found;
}

// The source path (relative to the source's root, "." for the root) of a path the kernel gave
// ("/a/B"). With case folding each part is spelled as the source spells it.
std::string source_path(const char* path) {
    std::string out = ".";
    // A path the source holds as spelled is its own spelling in every part: one look, where the
    // look part by part costs a folder as deep as a hundred some five thousand.
    if (settings.fold_case) {
        const char* at = path;
        while (*at == '/') ++at;
        struct stat st {};
        if (*at != '\0' && ::fstatat(source_root, at, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            std::string whole(at);
            while (!whole.empty() && whole.back() == '/') whole.pop_back();
            if (whole.find("//") == std::string::npos) return whole;
        }
    }
    for (const char* at = path; *at != '\0';) {
        while (*at == '/') ++at;
        const char* end = at;
        while (*end != '\0' && *end != '/') ++end;
        if (end == at) break;
        const std::string part(at, end);
        out = joined(out, settings.fold_case ? spelling_in(out, part) : part);
        at = end;
    }
    return out;
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string last_part(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int failed() { return -errno; }

// A name made through the view belongs to whoever made it, not to this program.
void give_to_caller(const std::string& path) {
    const fuse_context* caller = ::fuse_get_context();
    if (::geteuid() == 0 && caller != nullptr && (caller->uid != 0 || caller->gid != 0))
        (void)::fchownat(source_root, path.c_str(), caller->uid, caller->gid, AT_SYMLINK_NOFOLLOW);
}

void delay() {
    if (settings.write_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settings.write_delay_ms));
}

int file_of(const fuse_file_info* fi) { return static_cast<int>(fi->fh); }

// ---- Operations ---------------------------------------------------------------------------------

void* on_init(fuse_conn_info*, fuse_config* config) {
    // The source's inode numbers; nothing cached past an operation (another spelling, or the
    // source changed directly, must show at once); an unlinked open file really goes (no hidden
    // ".fuse_hidden" names in the source), its operations going through its descriptor.
    config->use_ino = 1;
    config->hard_remove = 1;
    config->nullpath_ok = 1;
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    config->attr_timeout = 0;
    return nullptr;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (fi != nullptr) return ::fstat(file_of(fi), st) == 0 ? 0 : failed();
    if (path == nullptr) return -ENOENT;
    return ::fstatat(source_root, source_path(path).c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : failed();
}

int on_readlink(const char* path, char* buffer, size_t size) {
    if (size == 0) return -EINVAL;
    const ssize_t n = ::readlinkat(source_root, source_path(path).c_str(), buffer, size - 1);
    if (n < 0) return failed();
    buffer[n] = '\0';
    return 0;
}

int on_mkdir(const char* path, mode_t mode) {
    std::lock_guard<std::mutex> hold(names);
    const std::string at = source_path(path);
    if (::mkdirat(source_root, at.c_str(), mode) != 0) return failed();
    give_to_caller(at);
    return 0;
}

int on_unlink(const char* path) {
    std::lock_guard<std::mutex> hold(names);
    return ::unlinkat(source_root, source_path(path).c_str(), 0) == 0 ? 0 : failed();
}

int on_rmdir(const char* path) {
    std::lock_guard<std::mutex> hold(names);
    return ::unlinkat(source_root, source_path(path).c_str(), AT_REMOVEDIR) == 0 ? 0 : failed();
}

int on_symlink(const char* target, const char* path) {
    std::lock_guard<std::mutex> hold(names);
    const std::string at = source_path(path);
    if (::symlinkat(target, source_root, at.c_str()) != 0) return failed();
    give_to_caller(at);
    return 0;
}

int on_rename(const char* from, const char* to, unsigned int flags) {
    if ((flags & RENAME_EXCHANGE) != 0 && settings.no_exchange) return -EINVAL;
    if ((flags & RENAME_NOREPLACE) != 0 && settings.no_noreplace) return -EINVAL;
    std::lock_guard<std::mutex> hold(names);
    const std::string old_path = source_path(from);
    const std::string new_path = source_path(to);
    if ((flags & RENAME_EXCHANGE) != 0 || !settings.fold_case)
        return ::renameat2(source_root, old_path.c_str(), source_root, new_path.c_str(), flags) == 0 ? 0 : failed();
    // With case folding, the name takes the spelling asked for ("to"'s last part), as exFAT does.
    const std::string asked = joined(parent_of(new_path), last_part(to));
    if (new_path == old_path) {
        // Another spelling of the same entry: only the spelling changes.
        if ((flags & RENAME_NOREPLACE) != 0) return -EEXIST;
        return ::renameat(source_root, old_path.c_str(), source_root, asked.c_str()) == 0 ? 0 : failed();
    }
    if (::renameat2(source_root, old_path.c_str(), source_root, new_path.c_str(), flags) != 0) return failed();
    // It replaced an entry spelled otherwise: respell it (the file is in place either way).
    if (new_path != asked) (void)::renameat(source_root, new_path.c_str(), source_root, asked.c_str());
    return 0;
}

int on_link(const char* from, const char* to) {
    std::lock_guard<std::mutex> hold(names);
    return ::linkat(source_root, source_path(from).c_str(), source_root, source_path(to).c_str(), 0) == 0 ? 0
                                                                                                         : failed();
}

int on_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    if (fi != nullptr) return ::fchmod(file_of(fi), mode) == 0 ? 0 : failed();
    return ::fchmodat(source_root, source_path(path).c_str(), mode, 0) == 0 ? 0 : failed();
}

int on_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    if (fi != nullptr) return ::fchown(file_of(fi), uid, gid) == 0 ? 0 : failed();
    return ::fchownat(source_root, source_path(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : failed();
}

int on_truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (fi != nullptr) return ::ftruncate(file_of(fi), size) == 0 ? 0 : failed();
    const int fd = ::openat(source_root, source_path(path).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failed();
    const int rc = ::ftruncate(fd, size) == 0 ? 0 : failed();
    ::close(fd);
    return rc;
}

int on_utimens(const char* path, const struct timespec times[2], fuse_file_info* fi) {
    if (fi != nullptr) return ::futimens(file_of(fi), times) == 0 ? 0 : failed();
    return ::utimensat(source_root, source_path(path).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : failed();
}

int on_open(const char* path, fuse_file_info* fi) {
    // The kernel has followed any link already: the name it gives is the file itself.
    const int fd = ::openat(source_root, source_path(path).c_str(), fi->flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failed();
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int on_create(const char* path, mode_t mode, fuse_file_info* fi) {
    std::lock_guard<std::mutex> hold(names);
    const std::string at = source_path(path);
    const int fd = ::openat(source_root, at.c_str(), fi->flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return failed();
    give_to_caller(at);
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

// Holds a read while the gate file stands, having said so with NAME.waiting.
void wait_at_read_gate() {
    if (settings.read_gate.empty()) return;
    struct stat st {};
    if (::fstatat(source_root, settings.read_gate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    const std::string waiting = settings.read_gate + ".waiting";
    const int fd = ::openat(source_root, waiting.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    while (::fstatat(source_root, settings.read_gate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int on_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    wait_at_read_gate();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(file_of(fi), buffer + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed();
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int on_write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    delay();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(file_of(fi), buffer + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done > 0 ? static_cast<int>(done) : failed();
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int on_statfs(const char*, struct statvfs* st) { return ::fstatvfs(source_root, st) == 0 ? 0 : failed(); }

int on_flush(const char*, fuse_file_info* fi) {
    // A close of one of the caller's descriptors: the source's file answers what its close would.
    const int copy = ::dup(file_of(fi));
    if (copy < 0) return failed();
    return ::close(copy) == 0 ? 0 : failed();
}

int on_release(const char*, fuse_file_info* fi) {
    ::close(file_of(fi));
    return 0;
}

int on_fsync(const char*, int data_only, fuse_file_info* fi) {
    delay();
    const int rc = data_only != 0 ? ::fdatasync(file_of(fi)) : ::fsync(file_of(fi));
    return rc == 0 ? 0 : failed();
}

// An open folder: its listing, and the position the kernel last read up to.
struct Listing {
    DIR* dir = nullptr;
    off_t position = 0;
};

int on_opendir(const char* path, fuse_file_info* fi) {
    const int fd = ::openat(source_root, source_path(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failed();
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int rc = failed();
        ::close(fd);
        return rc;
    }
    fi->fh = reinterpret_cast<uint64_t>(new Listing{dir, 0});
    return 0;
}

int on_readdir(const char*, void* buffer, fuse_fill_dir_t fill, off_t offset, fuse_file_info* fi,
               fuse_readdir_flags) {
    auto* listing = reinterpret_cast<Listing*>(fi->fh);
    if (offset != listing->position) {
        if (offset == 0)
            ::rewinddir(listing->dir);
        else
            ::seekdir(listing->dir, offset);
        listing->position = offset;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing->dir);
        if (entry == nullptr) return errno != 0 ? failed() : 0;
        struct stat st {};
        st.st_ino = entry->d_ino;
        st.st_mode = DTTOIF(entry->d_type);
        const off_t next = ::telldir(listing->dir);
        if (fill(buffer, entry->d_name, &st, next, static_cast<fuse_fill_dir_flags>(0)) != 0) {
            // The kernel's buffer is full: this entry comes first in its next read.
            ::seekdir(listing->dir, listing->position);
            return 0;
        }
        listing->position = next;
    }
}

int on_fsyncdir(const char*, int data_only, fuse_file_info* fi) {
    delay();
    const int fd = ::dirfd(reinterpret_cast<Listing*>(fi->fh)->dir);
    const int rc = data_only != 0 ? ::fdatasync(fd) : ::fsync(fd);
    return rc == 0 ? 0 : failed();
}

int on_releasedir(const char*, fuse_file_info* fi) {
    auto* listing = reinterpret_cast<Listing*>(fi->fh);
    ::closedir(listing->dir);
    delete listing;
    return 0;
}

fuse_operations operations() {
    fuse_operations ops{};
    ops.init = on_init;
    ops.getattr = on_getattr;
    ops.readlink = on_readlink;
    ops.mkdir = on_mkdir;
    ops.unlink = on_unlink;
    ops.rmdir = on_rmdir;
    ops.symlink = on_symlink;
    ops.rename = on_rename;
    ops.link = on_link;
    ops.chmod = on_chmod;
    ops.chown = on_chown;
    ops.truncate = on_truncate;
    ops.utimens = on_utimens;
    ops.open = on_open;
    ops.create = on_create;
    ops.read = on_read;
    ops.write = on_write;
    ops.statfs = on_statfs;
    ops.flush = on_flush;
    ops.release = on_release;
    ops.fsync = on_fsync;
    ops.opendir = on_opendir;
    ops.readdir = on_readdir;
    ops.fsyncdir = on_fsyncdir;
    ops.releasedir = on_releasedir;
    return ops;
}

// ---- The program --------------------------------------------------------------------------------

int usage(const char* why) {
    std::fprintf(stderr,
                 "tolvane_passthrough: %s\n"
                 "usage: tolvane_passthrough [--write-delay-ms N] [--no-exchange] [--no-noreplace] [--no-tmpfile] [--fold-case]\n"
                 "                           [--read-gate NAME] [--foreground] [--until-closed FD] SOURCE MOUNT_POINT\n",
                 why);
    return 2;
}

bool number(const char* text, long max, long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && out >= 0 && out <= max;
}

// Reads the command line into `settings`; 0, or the exit code of a wrong one.
int read_arguments(int argc, char** argv) {
    std::vector<std::string> places;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        long value = 0;
        if (arg == "--write-delay-ms" || arg == "--until-closed") {
            if (i + 1 >= argc || !number(argv[i + 1], arg == "--until-closed" ? 1 << 20 : 600000, value))
                return usage((arg + " needs a number").c_str());
            ++i;
            if (arg == "--write-delay-ms")
                settings.write_delay_ms = static_cast<unsigned>(value);
            else
                settings.until_closed = static_cast<int>(value);
        } else if (arg == "--no-exchange") {
            settings.no_exchange = true;
        } else if (arg == "--no-noreplace") {
            settings.no_noreplace = true;
        } else if (arg == "--no-tmpfile") {
            settings.no_tmpfile = true;
        } else if (arg == "--fold-case") {
            settings.fold_case = true;
        } else if (arg == "--read-gate") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0' || std::strchr(argv[i + 1], '/') != nullptr)
                return usage("--read-gate needs a name");
            settings.read_gate = argv[++i];
        } else if (arg == "--foreground") {
            settings.foreground = true;
        } else if (arg.starts_with("-")) {
            return usage(("unknown option " + arg).c_str());
        } else {
            places.push_back(arg);
        }
    }
    if (places.size() != 2) return usage("needs a source folder and a mount point");
    if (settings.until_closed >= 0 && ::fcntl(settings.until_closed, F_GETFD) < 0)
        return usage("--until-closed names no open descriptor");
    for (std::string* place : {&settings.source, &settings.mount_point}) {
        const std::string& given = places[place == &settings.source ? 0 : 1];
        char* real = ::realpath(given.c_str(), nullptr);
        if (real == nullptr) return usage((given + ": " + std::strerror(errno)).c_str());
        *place = real;
        std::free(real);
    }
    return 0;
}

// Waits for the other end of the starter's pipe to close, then takes the view away lazily: the
// loop ends once nothing holds the mount any more.
void watch_starter() {
    pollfd end{settings.until_closed, POLLIN, 0};
    while (::poll(&end, 1, -1) < 0 && errno == EINTR) {
    }
    (void)::umount2(settings.mount_point.c_str(), MNT_DETACH);
}

}  // namespace

int main(int argc, char** argv) {
    if (const int rc = read_arguments(argc, argv); rc != 0) return rc;
    source_root = ::open(settings.source.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (source_root < 0) return usage((settings.source + ": " + std::strerror(errno)).c_str());
    // Modes arrive with the caller's umask applied already; this program's own must not cut more.
    ::umask(0);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &files);
    }

    // Anyone may use the view (a test may drop to nobody), the kernel checking the source's modes.
    std::vector<std::string> fuse_argv{argv[0], "-o",
                                       "allow_other,default_permissions,fsname=tolvane_passthrough,"
                                       "subtype=tolvane_passthrough"};
    std::vector<char*> pointers;
    for (std::string& arg : fuse_argv) pointers.push_back(arg.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(pointers.size()), pointers.data());
    const fuse_operations ops = operations();
    fuse* view = ::fuse_new(&args, &ops, sizeof(ops), nullptr);
    ::fuse_opt_free_args(&args);
    if (view == nullptr) return 3;
    if (::fuse_mount(view, settings.mount_point.c_str()) != 0) {
        ::fuse_destroy(view);
        return 4;
    }
    fuse_session* session = ::fuse_get_session(view);
    if (::fuse_daemonize(settings.foreground ? 1 : 0) != 0 || ::fuse_set_signal_handlers(session) != 0) {
        ::fuse_unmount(view);
        ::fuse_destroy(view);
        return 5;
    }
    if (settings.until_closed >= 0) std::thread(watch_starter).detach();
    fuse_loop_config* loop = ::fuse_loop_cfg_create();
    ::fuse_loop_cfg_set_max_threads(loop, 16);
    const int rc = ::fuse_loop_mt(view, loop);
    ::fuse_loop_cfg_destroy(loop);
    ::fuse_remove_signal_handlers(session);
    ::fuse_unmount(view);
    ::fuse_destroy(view);
    // A positive answer is the signal that ended the loop (SIGTERM, SIGINT): an ordinary end too.
    return rc >= 0 ? 0 : 7;
}
