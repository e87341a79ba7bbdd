// Entries replaced whole: a copy written away from its place, then renamed over it.
#include "platform/write_beside.h"

#include <dirent.h>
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

#include "ground/utf8.h"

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

// An open folder's path as the system names it (and the journal spells its folders).
std::string proc_folder_name(int fd) {
    std::string target(4096, '\0');
    const ssize_t got = ::readlink(proc_link(fd).c_str(), target.data(), target.size());
    if (got <= 0) return {};
    target.resize(std::size_t(got));
    return target;
}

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

// The spelling under which `dir` lists the entry `name` reaches (below).
std::string listed_spelling(const Fd& dir, const std::string& name);

// The entry at `holder` in `folder`, taken out of its place by `name`, back under `spelling`, the
// one its folder listed it by, without replacing anything (through `name` where the folder's
// cache answers `spelling` as taken: `rename_to_spelling`); under `name` where that spelling is
// taken. A FUSE folder that gives every spelling one inode may answer the spelling the user's
// editor looked up in the last second from its cache, as though the entry still stood there: the
// entry then stands under the caller's spelling, not hidden under the stage's name.
bool put_back_spelled(const Fd& folder, const std::string& holder, const Fd& dir, const std::string& name,
                      const std::string& spelling) {
    auto back = rename_to_spelling(folder, holder, dir, spelling, name);
    if (!back && spelling != name && back.error().code == EEXIST)
        back = rename_without_replacing(folder, holder, dir, name);
    return back.ok();
}

}  // namespace

tolvane::Hook<void(const Fd&, const std::string&)> named_beside([](const Fd&, const std::string&) {});
tolvane::Hook<void(const Fd&, const std::string&)> past_last_check([](const Fd&, const std::string&) {});
tolvane::Hook<void(const Fd&, const std::string&)> taken_out_of_place([](const Fd&, const std::string&) {});

// ---- the stage ----------------------------------------------------------------------------------

WriteStage::WriteStage(const fs::path& spare, const fs::path& root) {
    std::random_device random;
    salt_ = (std::uint64_t(random()) << 32) ^ std::uint64_t(random()) ^ std::uint64_t(::getpid());
    if (spare.empty()) return;
    // What a killed writer named beside its entries goes, and what it took out of its place goes
    // back, before anything new is named.
    const JournalSweep swept = sweep_stage_journal(journal_of(spare), root);
    journal_.emplace(journal_of(spare), root);
    std::error_code ec;
    empty_spare_but(spare, swept);
    if (fs::create_directory(spare, ec); ec && !fs::is_directory(spare)) return;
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
    // The journal's end first: an entry a put back could not return stays where it is.
    const JournalSweep swept = journal_ ? journal_->finish() : JournalSweep{};
    spare_ = Fd();
    if (spare_path_.empty()) return;
    empty_spare_but(spare_path_, swept);
    std::error_code ec;
    fs::remove(spare_path_, ec);  // only when nothing stayed
}

void WriteStage::empty_spare_but(const fs::path& spare, const JournalSweep& swept) {
    // A user's entry the sweep could not put back (a new file took its name meanwhile) is kept,
    // listed in the journal, which the next sweep judges again.
    // Only the stage's own folder is emptied: a file or a link in its place goes, never followed.
    struct stat st {};
    if (::lstat(spare.c_str(), &st) != 0) return;
    std::error_code ec;
    if (!S_ISDIR(st.st_mode)) {
        fs::remove(spare, ec);
        return;
    }
    Fd folder(::open(spare.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return;
    std::set<std::string> kept;
    const std::string named = proc_folder_name(folder.get());
    for (const auto* list : {&swept.standing, &swept.theirs, &swept.elsewhere})
        for (const fs::path& path : *list)
            if (!named.empty() && path.parent_path() == fs::path(named)) kept.insert(path.filename().string());
    auto names = list_names(folder);
    if (!names) return;
    for (const std::string& name : *names)
        if (!kept.count(name)) (void)remove_tree_at(folder, name);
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

// A stage's form even in its own spare folder: the journal names an entry taken aside there, and a
// sweep acts only on names of that form.
std::string WriteStage::next_spare_name() { return next_beside_name(); }

SysResult<WriteStage::Holder> WriteStage::holder_for(const Fd& dir) {
    if (!names_beside(dir)) return Holder{&spare_, next_spare_name()};
    return Holder{&dir, next_beside_name()};
}

std::optional<bool> WriteStage::exchanges_in(const Fd& dir) const {
    struct stat st {};
    if (exchanges_.empty() || ::fstat(dir.get(), &st) != 0) return std::nullopt;
    const auto known = exchanges_.find({st.st_dev, mount_of(dir.get())});
    if (known == exchanges_.end()) return std::nullopt;
    return known->second;
}

void WriteStage::learned_exchange(const Fd& dir, bool works) {
    struct stat st {};
    if (::fstat(dir.get(), &st) == 0) exchanges_[{st.st_dev, mount_of(dir.get())}] = works;
}

SysResult<void> WriteStage::list_aside(const std::vector<StageJournal::Aside>& records, bool flush) {
    if (!journal_) return {};
    return journal_->aside(records, flush);
}

SysResult<WriteStage::Holder> WriteStage::removal_holder(const Fd& dir, const std::string& name) {
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return last_error();
    if (const auto reserved = removals_.find(RemovalKey{st.st_dev, st.st_ino, name}); reserved != removals_.end()) {
        Holder holder{names_beside(dir) ? &dir : &spare_, std::move(reserved->second)};
        removals_.erase(reserved);
        return holder;
    }
    auto holder = holder_for(dir);
    if (!holder) return holder;
    if (auto listed = list_aside({{holder->folder->get(), holder->name, dir.get(), name, std::nullopt}}, true); !listed)
        return tolvane::Err(listed.error());
    return holder;
}

SysResult<void> WriteStage::reserve_removals(const std::vector<std::pair<const Fd*, std::string>>& entries) {
    std::vector<StageJournal::Aside> records;
    std::vector<std::pair<RemovalKey, std::string>> keys;
    for (const auto& [dir, name] : entries) {
        struct stat st {};
        if (::fstat(dir->get(), &st) != 0) return last_error();
        auto holder = holder_for(*dir);
        if (!holder) return tolvane::Err(holder.error());
        records.push_back({holder->folder->get(), holder->name, dir->get(), name, std::nullopt});
        keys.emplace_back(RemovalKey{st.st_dev, st.st_ino, name}, holder->name);
    }
    if (auto listed = list_aside(records, true); !listed) return listed;
    for (auto& [key, holder] : keys) removals_[key] = std::move(holder);
    return {};
}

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

namespace {

// Removes an entry taken out of its place once it passed the caller's check: a file or a link, or
// a folder only while it is empty (what it holds is never removed for it).
void drop_checked(const Fd& folder, const std::string& name) {
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno == EISDIR)
        (void)::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR);
}


}  // namespace

const Fd& StagedEntry::copy_folder() const { return way_ == Way::spare ? stage_->spare_ : dir_; }

void StagedEntry::forget_placed() {
    placed_ = true;
    copy_.clear();
    file_ = Fd();
}

tolvane::Status StagedEntry::name_copy() {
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
        link_target_.clear();
        struct stat st {};
        if (::fstatat(dir_.get(), copy_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) stage_->made(copy_, st);
    }
    if (way_ == Way::unnamed && copy_.empty()) {
        // The name lives only until the rename below; what it is, is known before it is made.
        struct stat st {};
        if (::fstat(file_.get(), &st) == 0) stage_->made(listed_, st);
        if (auto made = named([&](const char* name) {
                return ::linkat(AT_FDCWD, proc_link(file_.get()).c_str(), dir_.get(), name, AT_SYMLINK_FOLLOW);
            });
            !made)
            return made;
    }
    return {};
}

tolvane::Status StagedEntry::put_in_place(const std::function<tolvane::Status()>& last_check) {
    return put_in_place(last_check, EntryCheck{});
}

tolvane::Status StagedEntry::put_in_place(const std::function<tolvane::Status()>& last_check,
                                          const EntryCheck& taken_out) {
    return put_in_place(last_check, taken_out, {});
}

tolvane::Status StagedEntry::put_in_place(const std::function<tolvane::Status()>& last_check,
                                          const EntryCheck& taken_out,
                                          const std::function<tolvane::Status()>& nothing_there) {
    if (last_check) {
        if (tolvane::Status checked = last_check(); !checked) {
            discard();
            return checked;
        }
    }
    if (auto named = name_copy(); !named) return named;
    if (way_ != Way::spare) named_beside(dir_, copy_);
    past_last_check(dir_, name_);
    if (taken_out) return replace_checked(last_check, taken_out, nothing_there);
    if (::renameat(copy_folder().get(), copy_.c_str(), dir_.get(), name_.c_str()) != 0) {
        const int error = errno;
        discard();
        return tolvane::fail(SysError{error}.text());
    }
    stage_->settled(copy_);
    forget_placed();
    return {};
}

tolvane::Status StagedEntry::replace_checked(const std::function<tolvane::Status()>& last_check,
                                             const EntryCheck& taken_out,
                                             const std::function<tolvane::Status()>& nothing_there) {
    struct stat copy {};
    if (::fstatat(copy_folder().get(), copy_.c_str(), &copy, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        discard();
        return tolvane::fail(SysError{error}.text());
    }
    // Written down before the exchange (for a group, with its flush): a process killed while the
    // entry stands at the copy's name has it put back by whatever runs next.
    // A folder whose file system refused an exchange before goes the other way at once.
    if (stage_->exchanges_in(dir_) == false) return replace_by_moving_aside(last_check, taken_out, copy, nothing_there);
    if (exchange_listed_ != copy_)
        if (auto listed = stage_->list_aside({{copy_folder().get(), copy_, dir_.get(), name_, copy}}, false); !listed) {
            discard();
            return tolvane::fail(listed.error().text());
        }
    if (::renameat2(copy_folder().get(), copy_.c_str(), dir_.get(), name_.c_str(), RENAME_EXCHANGE) == 0) {
        stage_->learned_exchange(dir_, true);
        return judge_exchanged(taken_out, copy);
    }
    const int error = errno;
    if (error == ENOENT) return place_where_nothing_stands(last_check, nothing_there);
    if (rename_flag_refused(error)) {
        stage_->learned_exchange(dir_, false);
        return replace_by_moving_aside(last_check, taken_out, copy, nothing_there);
    }
    discard();
    return tolvane::fail(SysError{error}.text());
}

tolvane::Status StagedEntry::judge_exchanged(const EntryCheck& taken_out, const struct stat& copy) {
    // The entry stands at the copy's name now, the copy in its place.
    taken_out_of_place(copy_folder(), copy_);
    if (tolvane::Status checked = taken_out(copy_folder(), copy_); !checked) {
        // Back only over the copy as it was written: a file the user wrote or saved at the name
        // meanwhile is theirs, and stays; the entry then stays where it is, listed, for the
        // journal's end (which puts it back once nothing else stands at its name).
        struct stat there {};
        const bool still_the_copy = ::fstatat(dir_.get(), name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                                    there.st_dev == copy.st_dev && there.st_ino == copy.st_ino &&
                                    there.st_size == copy.st_size && there.st_mtim.tv_sec == copy.st_mtim.tv_sec &&
                                    there.st_mtim.tv_nsec == copy.st_mtim.tv_nsec;
        if (!still_the_copy ||
            ::renameat2(copy_folder().get(), copy_.c_str(), dir_.get(), name_.c_str(), RENAME_EXCHANGE) != 0) {
            const int error = still_the_copy ? errno : EEXIST;
            keep_for_putting_back(copy_folder(), copy_);
            forget_placed();
            return tolvane::fail("Couldn't put " + name_ + " back: " + SysError{error}.text());
        }
        discard();  // the copy, at its own name again
        return checked;
    }
    // The entry was as checked: it goes.
    drop_checked(copy_folder(), copy_);
    stage_->settled(copy_);
    forget_placed();
    return {};
}

tolvane::Status StagedEntry::place_where_nothing_stands(const std::function<tolvane::Status()>& last_check,
                                                        const std::function<tolvane::Status()>& nothing_there) {
    // Nothing where the last check looked: the caller tells whether nothing was to stand there, or
    // the entry it checked went since (a removal the copy would undo).
    if (nothing_there)
        if (tolvane::Status checked = nothing_there(); !checked) {
            discard();
            return checked;
        }
    auto moved = rename_without_replacing(copy_folder(), copy_, dir_, name_);
    if (moved) {
        stage_->settled(copy_);
        forget_placed();
        return {};
    }
    const int error = moved.error().code;
    discard();
    // Something took the empty place since the last check: that check tells the caller what.
    if (error == EEXIST && last_check)
        if (tolvane::Status checked = last_check(); !checked) return checked;
    return tolvane::fail(SysError{error}.text());
}

bool StagedEntry::put_back(const Fd& folder, const std::string& holder) {
    if (!put_back_spelled(folder, holder, dir_, name_, taken_spelling_.empty() ? name_ : taken_spelling_))
        return false;
    stage_->settled(holder);
    return true;
}

void StagedEntry::keep_for_putting_back(const Fd& folder, const std::string& holder) {
    // Without it, an empty name with the copy gone would read as the copy's removal after it took
    // the entry's place, and the edit would stay aside.
    (void)stage_->list_aside({{folder.get(), holder, dir_.get(), name_, std::nullopt, true}}, true);
}

tolvane::Status StagedEntry::replace_by_moving_aside(const std::function<tolvane::Status()>& last_check,
                                                     const EntryCheck& taken_out, const struct stat& copy,
                                                     const std::function<tolvane::Status()>& nothing_there) {
    // No exchange here (FAT, exFAT, FUSE and network file systems): the entry is moved aside to a
    // name of the stage's, checked there, and only then does the copy take its empty place.
    WriteStage::Holder holder{nullptr, aside_};
    if (holder.name.empty()) {
        auto fresh = stage_->holder_for(dir_);
        if (!fresh) {
            discard();
            return tolvane::fail(fresh.error().text());
        }
        holder = *fresh;
        if (auto listed = stage_->list_aside({{holder.folder->get(), holder.name, dir_.get(), name_, copy}}, false);
            !listed) {
            discard();
            return tolvane::fail(listed.error().text());
        }
    } else {
        holder.folder = stage_->names_beside(dir_) ? &dir_ : &stage_->spare_;
    }
    const Fd& aside = *holder.folder;
    // The move by this spelling would take an entry renamed in case only since the last check; the
    // check, asked again, tells whether that spelling is an edit (it stays, the user's) or the path's.
    // An entry that goes back goes back under the spelling it is listed by now, also when whatever
    // runs after a kill puts it back.
    taken_spelling_ = listed_spelling(dir_, name_);
    if (taken_spelling_ != name_) {
        if (last_check)
            if (tolvane::Status again = last_check(); !again) {
                stage_->settled(holder.name);
                discard();
                return again;
            }
        if (auto listed = stage_->list_aside({{aside.get(), holder.name, dir_.get(), taken_spelling_, copy}}, true);
            !listed) {
            discard();
            return tolvane::fail(listed.error().text());
        }
    }
    if (::renameat(dir_.get(), name_.c_str(), aside.get(), holder.name.c_str()) != 0) {
        const int error = errno;
        if (error == ENOENT) return place_where_nothing_stands(last_check, nothing_there);
        discard();
        return tolvane::fail(SysError{error}.text());
    }
    taken_out_of_place(aside, holder.name);
    if (tolvane::Status checked = taken_out(aside, holder.name); !checked) {
        // One that cannot go back stays listed, for the journal's end.
        if (!put_back(aside, holder.name)) keep_for_putting_back(aside, holder.name);
        discard();
        return checked;
    }
    auto moved = rename_without_replacing(copy_folder(), copy_, dir_, name_);
    if (!moved) {
        const int error = moved.error().code;
        if (error == EEXIST) {
            // A new entry took the empty place: the old one, as checked, goes; the new one stays.
            if (::unlinkat(aside.get(), holder.name.c_str(), 0) == 0) stage_->settled(holder.name);
        } else {
            (void)put_back(aside, holder.name);
        }
        discard();
        if (error == EEXIST && last_check)
            if (tolvane::Status again = last_check(); !again) return again;
        return tolvane::fail(SysError{error}.text());
    }
    stage_->settled(copy_);
    forget_placed();
    drop_checked(aside, holder.name);
    stage_->settled(holder.name);
    return {};
}

namespace {

TakenAway taken(TakenAway::Outcome outcome, int error = 0, tolvane::Status check = {}) {
    TakenAway out;
    out.outcome = outcome;
    out.error = error;
    out.check = std::move(check);
    return out;
}

// The spelling under which `dir` lists the entry `name` reaches: `name` itself, or another one the
// folder takes for the same name (`utf8::caseless_key`) where the folder lists only that one. On a
// folder that folds case the user renamed it so (README.md to Readme.md) since the caller's last
// look, or saved another file over it under that spelling, and a move aside by `name` would still
// take it. The listing is read only where `name` with its case swapped reaches an entry too (a
// folder that tells case apart answers nothing for it, or another entry, which the listing then
// shows beside `name` itself); FUSE gives each spelling an inode number of its own, so the
// listing, not the inode, tells.
std::string listed_spelling(const Fd& dir, const std::string& name) {
    std::string other = name;
    for (char& c : other)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) c = static_cast<char>(c ^ 0x20);
    struct stat st {};
    // A name with no ASCII letter ("é") is probed by itself where a letter beyond ASCII may fold.
    const bool beyond_ascii =
        std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if ((other == name && !beyond_ascii) || ::fstatat(dir.get(), other.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return name;
    const int fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return name;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return name;
    }
    // The key folds more than a folder's own table ("straße" meets "Strasse", two files to exFAT):
    // a listed name that simple case folding meets too is this entry's spelling before any other.
    const std::string key = utf8::caseless_key(name);
    const std::string folded = utf8::simple_case_fold(name);
    std::string another;
    std::string nearest;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view listed(entry->d_name);
        if (listed == name) {
            ::closedir(listing);
            return name;
        }
        if (!nearest.empty() || utf8::caseless_key(listed) != key) continue;
        if (utf8::simple_case_fold(listed) == folded) nearest = listed;
        else if (another.empty()) another = listed;
    }
    ::closedir(listing);
    return !nearest.empty() ? nearest : another.empty() ? name : another;
}

}  // namespace

bool listed_under_another_spelling(const Fd& dir, const std::string& name) {
    return listed_spelling(dir, name) != name;
}

TakenAway take_away(WriteStage& stage, const Fd& dir, const std::string& name, const EntryCheck& taken_out,
                    const std::function<tolvane::Status()>& last_check) {
    using Outcome = TakenAway::Outcome;
    past_last_check(dir, name);
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? taken(Outcome::missing) : taken(Outcome::failed, errno);
    if (S_ISDIR(st.st_mode)) return taken(Outcome::folder);
    auto holder = stage.removal_holder(dir, name);
    if (!holder) return taken(Outcome::failed, holder.error().code);
    const Fd& aside = *holder->folder;
    // What goes back goes back under the spelling it is listed by when it is taken aside, also when
    // whatever runs after a kill puts it back.
    const std::string spelling = listed_spelling(dir, name);
    if (spelling != name) {
        if (last_check)
            if (tolvane::Status again = last_check(); !again) {
                stage.settled(holder->name);
                return taken(Outcome::changed, 0, std::move(again));
            }
        if (auto listed = stage.list_aside({{aside.get(), holder->name, dir.get(), spelling, std::nullopt}}, true);
            !listed) {
            stage.settled(holder->name);
            return taken(Outcome::failed, listed.error().code);
        }
    }
    if (::renameat(dir.get(), name.c_str(), aside.get(), holder->name.c_str()) != 0) {
        const int error = errno;
        stage.settled(holder->name);
        return error == ENOENT ? taken(Outcome::missing) : taken(Outcome::failed, error);
    }
    taken_out_of_place(aside, holder->name);
    const auto back = [&] {
        if (put_back_spelled(aside, holder->name, dir, name, spelling)) stage.settled(holder->name);
    };
    if (tolvane::Status checked = taken_out(aside, holder->name); !checked) {
        back();
        return taken(Outcome::changed, 0, std::move(checked));
    }
    if (::unlinkat(aside.get(), holder->name.c_str(), 0) != 0) {
        const int error = errno;
        back();
        return taken(Outcome::failed, error);
    }
    stage.settled(holder->name);
    return taken(Outcome::removed);
}

std::optional<struct stat> StagedEntry::copy_status() const {
    struct stat copy {};
    if (file_.get() >= 0) return ::fstat(file_.get(), &copy) == 0 ? std::optional<struct stat>(copy) : std::nullopt;
    if (copy_.empty()) return std::nullopt;
    if (::fstatat(copy_folder().get(), copy_.c_str(), &copy, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return copy;
}

SysResult<void> reserve_replacements(const std::vector<const StagedEntry*>& entries) {
    // Where each copy's putting in place may take its entry, written down with one flush per stage:
    // at the copy's own name after an exchange, at a name of its own where the entry is moved
    // aside. A link beside its entry, made only when it is put in place, is written down then.
    std::map<WriteStage*, std::vector<StageJournal::Aside>> records;
    std::vector<std::pair<const StagedEntry*, std::pair<std::string, std::string>>> listed;
    for (const StagedEntry* entry : entries) {
        const bool unnamed = entry->way_ == StagedEntry::Way::unnamed;
        if (entry->copy_.empty() && !unnamed) continue;
        struct stat copy {};
        if (entry->file_.get() >= 0 ? ::fstat(entry->file_.get(), &copy) != 0
                                    : ::fstatat(entry->copy_folder().get(), entry->copy_.c_str(), &copy,
                                                AT_SYMLINK_NOFOLLOW) != 0)
            return last_error();
        // Where the folder is known to exchange names, or known not to, only that road's record.
        const std::optional<bool> exchanges = entry->stage_->exchanges_in(entry->dir_);
        const std::string& at = unnamed ? entry->listed_ : entry->copy_;
        auto& group = records[entry->stage_];
        std::pair<std::string, std::string> names;
        if (exchanges != false) {
            group.push_back({entry->copy_folder().get(), at, entry->dir_.get(), entry->name_, copy});
            names.first = at;
        }
        if (exchanges != true) {
            auto holder = entry->stage_->holder_for(entry->dir_);
            if (!holder) return tolvane::Err(holder.error());
            group.push_back({holder->folder->get(), holder->name, entry->dir_.get(), entry->name_, copy});
            names.second = holder->name;
        }
        listed.push_back({entry, std::move(names)});
    }
    for (auto& [stage, group] : records)
        if (auto written = stage->list_aside(group, true); !written) return written;
    for (auto& [entry, names] : listed) {
        entry->exchange_listed_ = names.first;
        entry->aside_ = names.second;
    }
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
