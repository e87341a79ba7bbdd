// Entries replaced whole: a copy written away from its place, then renamed over it.
#include "platform/write_beside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view BESIDE_PREFIX = ".tolvane-";

tolvane::Err<SysError> last_error() { return tolvane::Err(SysError{errno}); }

// The mount an open file's fdinfo names ("mnt_id:", since Linux 3.15), or 0.
std::uint64_t mount_in_fdinfo(int fd) {
    const auto info = read_regular_file("/proc/self/fdinfo/" + std::to_string(fd), 64 * 1024);
    if (!info) return 0;
    constexpr std::string_view KEY = "mnt_id:";
    const std::string_view all(*info);
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = std::min(all.find('\n', at), all.size());
        const std::string_view line = all.substr(at, end - at);
        at = end + 1;
        if (line.substr(0, KEY.size()) != KEY) continue;
        std::string_view digits = line.substr(KEY.size());
        while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
        std::uint64_t id = 0;
        const auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
        return ec == std::errc() && stop == digits.data() + digits.size() ? id : 0;
    }
    return 0;
}

// The mount an open file lies on, or 0 where the kernel does not say. A rename between two mounts
// fails (EXDEV) even where both show one file system's device: a folder bound elsewhere (a bind
// mount) is another mount of the same device. Before Linux 5.8 statx names no mount, and a
// sandbox's seccomp profile may refuse statx altogether; the fdinfo names the same id.
std::uint64_t mount_of(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) != 0)
        return sx.stx_mnt_id;
    return mount_in_fdinfo(fd);
}

// Whether a rename can move an entry of one open folder into the other. Mounts not known are not
// taken for one: a copy staged beside its entry lands wherever it is, one in the spare folder only
// on the folder's own mount.
bool same_mount(int a, int b) {
    struct stat one {}, two {};
    if (::fstat(a, &one) != 0 || ::fstat(b, &two) != 0 || one.st_dev != two.st_dev) return false;
    const std::uint64_t mount = mount_of(a);
    return mount != 0 && mount == mount_of(b);
}

int duplicate(const Fd& fd) { return ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0); }

std::string proc_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Failures of an unnamed copy's link that say the system cannot name it this way.
bool cannot_name_unnamed(int error) {
    return error == ENOENT || error == EOPNOTSUPP || error == EXDEV || error == EPERM || error == EACCES;
}

// Fills a copy just made: its bytes, then its permission bits. Its write-back starts at once, so
// that a flush later mostly finds it done (a group flushed together then costs about one commit
// of the file system's journal instead of one each).
// A file system that keeps no permission bits (exFAT, vfat) refuses or ignores a chmod.
bool keeps_no_modes(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOTSUP; }

SysResult<void> fill_copy(const Fd& file, std::string_view bytes, unsigned mode) {
    if (auto written = write_all(file, bytes); !written) return written;
    if (::fchmod(file.get(), static_cast<mode_t>(mode & 07777)) != 0 && !keeps_no_modes(errno)) return last_error();
    (void)::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return {};
}

}  // namespace

tolvane::Hook<void(const Fd&, const std::string&)> named_beside([](const Fd&, const std::string&) {});

// ---- the stage ----------------------------------------------------------------------------------

WriteStage::WriteStage(const fs::path& spare, const fs::path& root) {
    std::random_device random;
    salt_ = (std::uint64_t(random()) << 32) ^ std::uint64_t(random()) ^ std::uint64_t(::getpid());
    if (spare.empty()) return;
    // What a killed writer named beside its entries goes before anything new is named.
    (void)sweep_stage_journal(journal_of(spare), root);
    journal_.emplace(journal_of(spare), root);
    std::error_code ec;
    fs::remove_all(spare, ec);
    if (fs::create_directory(spare, ec); ec) return;
    spare_path_ = spare;
    auto opened = open_folder(spare);
    auto root_folder = open_folder(root);
    if (!opened || !root_folder || !same_mount(opened->get(), root_folder->get())) return;
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) return;
    spare_device_ = st.st_dev;
    spare_mount_ = mount_of(opened->get());
    spare_ = std::move(*opened);
}

WriteStage::~WriteStage() {
    spare_ = Fd();
    if (spare_path_.empty()) return;
    std::error_code ec;
    fs::remove_all(spare_path_, ec);
}

bool WriteStage::names_beside(const Fd& dir) const {
    if (!uses_spare()) return true;
    struct stat st {};
    return ::fstat(dir.get(), &st) != 0 || st.st_dev != spare_device_ || mount_of(dir.get()) != spare_mount_;
}

SysResult<void> WriteStage::reserve(const std::vector<const Fd*>& dirs) {
    if (!journal_) return {};
    std::vector<std::pair<int, std::string>> names;
    std::vector<std::pair<dev_t, ino_t>> folders;
    for (const Fd* dir : dirs) {
        if (!names_beside(*dir)) continue;
        struct stat st {};
        if (::fstat(dir->get(), &st) != 0) return last_error();
        names.emplace_back(dir->get(), next_beside_name());
        folders.emplace_back(st.st_dev, st.st_ino);
    }
    if (auto listed = journal_->list(names); !listed) return listed;
    for (std::size_t i = 0; i < names.size(); ++i) reserved_[folders[i]].push_back(std::move(names[i].second));
    return {};
}

SysResult<std::string> WriteStage::name_for(const Fd& dir) {
    if (!journal_) return next_beside_name();
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return last_error();
    if (auto found = reserved_.find({st.st_dev, st.st_ino}); found != reserved_.end() && !found->second.empty()) {
        std::string name = std::move(found->second.back());
        found->second.pop_back();
        return name;
    }
    std::string name = next_beside_name();
    if (auto listed = journal_->list({{dir.get(), name}}); !listed) return tolvane::Err(listed.error());
    return name;
}

void WriteStage::made(const std::string& name, const struct stat& st) {
    if (journal_) journal_->made(name, st);
}

void WriteStage::settled(const std::string& name) {
    if (journal_) journal_->settled(name);
}

tolvane::Result<bool, SysError> WriteStage::can_name_unnamed(const Fd& dir) {
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return last_error();
    const std::pair<dev_t, std::uint64_t> key{st.st_dev, mount_of(dir.get())};
    if (const auto known = unnamed_.find(key); known != unnamed_.end()) return known->second;
    auto probed = probe_unnamed(dir);
    if (!probed) return probed;
    unnamed_.emplace(key, *probed);
    return *probed;
}

tolvane::Result<bool, SysError> WriteStage::probe_unnamed(const Fd& dir) {
    // A file named once and unnamed again can never be named again: the probe is a throwaway.
    Fd probe(::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (probe.get() < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return false;
        return last_error();
    }
    auto name = name_for(dir);
    if (!name) return tolvane::Err(name.error());
    struct stat st {};
    if (::fstat(probe.get(), &st) == 0) made(*name, st);
    if (::linkat(AT_FDCWD, proc_link(probe.get()).c_str(), dir.get(), name->c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (cannot_name_unnamed(errno)) return false;
        return last_error();
    }
    if (::unlinkat(dir.get(), name->c_str(), 0) == 0) settled(*name);
    return true;
}

std::string WriteStage::next_spare_name() { return std::to_string(counter_++); }

std::string WriteStage::next_beside_name() {
    std::uint64_t x = salt_ + 0x9E3779B97F4A7C15ull * ++counter_;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(x));
    return std::string(BESIDE_PREFIX) + hex;
}

// ---- a staged entry -----------------------------------------------------------------------------

StagedEntry::StagedEntry(WriteStage& stage, Fd dir, std::string name, Way way)
    : stage_(&stage), dir_(std::move(dir)), name_(std::move(name)), way_(way) {}

StagedEntry::StagedEntry(StagedEntry&& other) noexcept
    : stage_(other.stage_),
      dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      way_(other.way_),
      copy_(std::move(other.copy_)),
      link_target_(std::move(other.link_target_)),
      listed_(std::move(other.listed_)),
      file_(std::move(other.file_)),
      placed_(other.placed_) {
    other.copy_.clear();
    other.placed_ = true;
}

StagedEntry& StagedEntry::operator=(StagedEntry&& other) noexcept {
    if (this != &other) {
        discard();
        stage_ = other.stage_;
        dir_ = std::move(other.dir_);
        name_ = std::move(other.name_);
        way_ = other.way_;
        copy_ = std::move(other.copy_);
        link_target_ = std::move(other.link_target_);
        listed_ = std::move(other.listed_);
        file_ = std::move(other.file_);
        placed_ = other.placed_;
        other.copy_.clear();
        other.placed_ = true;
    }
    return *this;
}

StagedEntry::~StagedEntry() { discard(); }

void StagedEntry::discard() {
    if (!placed_ && !copy_.empty()) {
        const int folder = way_ == Way::spare ? stage_->spare_.get() : dir_.get();
        if (folder >= 0 && ::unlinkat(folder, copy_.c_str(), 0) == 0 && way_ != Way::spare) stage_->settled(copy_);
    }
    copy_.clear();
    file_ = Fd();
    placed_ = true;
}

SysResult<void> StagedEntry::flush() {
    if (file_.get() < 0) return {};
    if (::fdatasync(file_.get()) != 0) return last_error();
    return {};
}

tolvane::Status StagedEntry::put_in_place(const std::function<tolvane::Status()>& last_check) {
    if (last_check) {
        if (tolvane::Status checked = last_check(); !checked) {
            discard();
            return checked;
        }
    }
    // The name beside the entry, listed when the entry was staged; another one (listed now) in the
    // unlikely case something already stands there.
    const auto named = [&](const std::function<int(const char*)>& make) -> tolvane::Status {
        for (std::string name = std::move(listed_);;) {
            if (make(name.c_str()) == 0) {
                copy_ = std::move(name);
                return {};
            }
            const int error = errno;
            if (error != EEXIST) {
                discard();
                // Only a link is made here before the rename (an unnamed copy is named by linkat).
                if (!link_target_.empty() && holds_no_links(error))
                    return tolvane::fail(std::string(NO_LINKS_HELD_TEXT));
                return tolvane::fail(SysError{error}.text());
            }
            auto fresh = stage_->name_for(dir_);
            if (!fresh) {
                discard();
                return tolvane::fail(fresh.error().text());
            }
            name = std::move(*fresh);
        }
    };
    if (!link_target_.empty()) {
        // A link beside its entry is made only now, its name living until the rename below: made
        // when staged, it stood in the user's folder through the whole group's writes and flush.
        if (auto made = named([&](const char* name) { return ::symlinkat(link_target_.c_str(), dir_.get(), name); });
            !made)
            return made;
        struct stat st {};
        if (::fstatat(dir_.get(), copy_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) stage_->made(copy_, st);
    }
    if (way_ == Way::unnamed) {
        // The name lives only until the rename below; what it is, is known before it is made.
        struct stat st {};
        if (::fstat(file_.get(), &st) == 0) stage_->made(listed_, st);
        if (auto made = named([&](const char* name) {
                return ::linkat(AT_FDCWD, proc_link(file_.get()).c_str(), dir_.get(), name, AT_SYMLINK_FOLLOW);
            });
            !made)
            return made;
    }
    const int from = way_ == Way::spare ? stage_->spare_.get() : dir_.get();
    if (way_ != Way::spare) named_beside(dir_, copy_);
    if (::renameat(from, copy_.c_str(), dir_.get(), name_.c_str()) != 0) {
        const int error = errno;
        discard();
        return tolvane::fail(SysError{error}.text());
    }
    if (way_ != Way::spare) stage_->settled(copy_);
    placed_ = true;
    copy_.clear();
    file_ = Fd();
    return {};
}

SysResult<void> flush_staged(const std::vector<const StagedEntry*>& entries) {
    // Each copy's bytes out to the device, waited for (its write-back began when it was written).
    std::vector<std::pair<dev_t, int>> last_on;  // a descriptor on each file system, the last one met
    for (const StagedEntry* entry : entries) {
        const int fd = entry->file_.get() >= 0 ? entry->file_.get()
                       : entry->way_ == StagedEntry::Way::spare ? entry->stage_->spare_.get()
                                                                 : entry->dir_.get();
        constexpr unsigned WRITTEN_OUT =
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
        if (entry->file_.get() >= 0 && ::sync_file_range(fd, 0, 0, WRITTEN_OUT) != 0) return last_error();
        struct stat st {};
        if (::fstat(fd, &st) != 0) return last_error();
        const auto known =
            std::find_if(last_on.begin(), last_on.end(), [&](const auto& d) { return d.first == st.st_dev; });
        if (known == last_on.end()) {
            last_on.emplace_back(st.st_dev, fd);
        } else {
            known->second = fd;
        }
    }
    // Then one full flush per file system: it commits the journal that holds every copy's size and
    // blocks, and empties the disk's cache.
    for (const auto& [device, fd] : last_on)
        if (::fsync(fd) != 0) return last_error();
    return {};
}

// ---- staging --------------------------------------------------------------------------------------

SysResult<StagedEntry> stage_file(WriteStage& stage, const Fd& dir, const std::string& name, std::string_view bytes,
                                  unsigned mode) {
    Fd dir_copy(duplicate(dir));
    if (dir_copy.get() < 0) return last_error();

    // A spare folder on the same file system first; else an unnamed file if this folder's file
    // system can name one later; else a short hidden name beside the entry.
    const bool spare = !stage.names_beside(dir);
    if (!spare) {
        auto unnamed = stage.can_name_unnamed(dir);
        if (!unnamed) return tolvane::Err(unnamed.error());
        if (*unnamed) {
            StagedEntry entry(stage, std::move(dir_copy), name, StagedEntry::Way::unnamed);
            auto listed = stage.name_for(dir);
            if (!listed) return tolvane::Err(listed.error());
            entry.listed_ = std::move(*listed);
            entry.file_ = Fd(::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
            if (entry.file_.get() < 0) return last_error();
            if (auto filled = fill_copy(entry.file_, bytes, mode); !filled) return tolvane::Err(filled.error());
            return entry;
        }
    }

    StagedEntry entry(stage, std::move(dir_copy), name, spare ? StagedEntry::Way::spare : StagedEntry::Way::beside);
    const int folder = spare ? stage.spare_.get() : entry.dir_.get();
    for (;;) {
        if (spare) {
            entry.copy_ = stage.next_spare_name();
        } else {
            auto listed = stage.name_for(dir);
            if (!listed) return tolvane::Err(listed.error());
            entry.copy_ = std::move(*listed);
        }
        entry.file_ =
            Fd(::openat(folder, entry.copy_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (entry.file_.get() >= 0) break;
        const int error = errno;
        entry.copy_.clear();
        if (error != EEXIST) return tolvane::Err(SysError{error});
    }
    if (auto filled = fill_copy(entry.file_, bytes, mode); !filled) return tolvane::Err(filled.error());
    if (!spare) {
        struct stat st {};
        if (::fstat(entry.file_.get(), &st) == 0) stage.made(entry.copy_, st);
    }
    return entry;
}

bool holds_no_links(int error) { return error == ENOSYS || error == EPERM || error == EOPNOTSUPP; }

SysResult<StagedEntry> stage_link(WriteStage& stage, const Fd& dir, const std::string& name, std::string_view target) {
    Fd dir_copy(duplicate(dir));
    if (dir_copy.get() < 0) return last_error();
    const std::string to(target);
    const bool spare = !stage.names_beside(dir);
    StagedEntry entry(stage, std::move(dir_copy), name,
                      spare ? StagedEntry::Way::spare : StagedEntry::Way::beside);
    if (!spare) {
        // Nothing to write or flush: the link is made when it is put in place, under a name listed now.
        auto listed = stage.name_for(dir);
        if (!listed) return tolvane::Err(listed.error());
        entry.listed_ = std::move(*listed);
        entry.link_target_ = to;
        return entry;
    }
    for (;;) {
        entry.copy_ = stage.next_spare_name();
        if (::symlinkat(to.c_str(), stage.spare_.get(), entry.copy_.c_str()) == 0) break;
        const int error = errno;
        entry.copy_.clear();
        if (error != EEXIST) return tolvane::Err(SysError{error});
    }
    return entry;
}

tolvane::Status write_file_whole(WriteStage& stage, const Fd& dir, const std::string& name, std::string_view bytes,
                                 unsigned mode) {
    auto staged = stage_file(stage, dir, name, bytes, mode);
    if (!staged) return tolvane::fail(staged.error().text());
    if (auto flushed = flush_staged({&*staged}); !flushed) return tolvane::fail(flushed.error().text());
    return staged->put_in_place();
}

unsigned replacing_mode(unsigned replaced, bool executable) {
    unsigned mode = replaced & 0666;
    if (!executable) return mode;
    mode |= S_IXUSR;
    if (mode & S_IRGRP) mode |= S_IXGRP;
    if (mode & S_IROTH) mode |= S_IXOTH;
    return mode;
}

}  // namespace platform
