// The names a write stage makes beside the entries it writes, listed before they are made.
#include "platform/stage_journal.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "ground/utf8.h"
#include "platform/open_for_writing.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// FAT keeps modification times to two seconds, exFAT (through FUSE) to the second: a name made
// right after its listing may read as older by that much.
constexpr std::int64_t COARSE_TIMES_NS = 2'000'000'000;

tolvane::Err<SysError> last_error() { return tolvane::Err(SysError{errno}); }

// ---- the lines --------------------------------------------------------------------------------

// Bytes that would break a line or a field, and '%' itself, as "%XX".
std::string escaped(std::string_view bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '%') {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> unescaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

template <class Int>
std::optional<Int> number(std::string_view text) {
    Int value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', at);
        out.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
        if (tab == std::string_view::npos) return out;
        at = tab + 1;
    }
}

// Whether `name` is one a stage makes: ".tolvane-" and 16 lower-case hexadecimal digits. A line
// naming anything else was not written by a stage, and is never acted on.
bool is_stage_name(std::string_view name) {
    constexpr std::string_view PREFIX = ".tolvane-";
    if (name.size() != PREFIX.size() + 16 || name.substr(0, PREFIX.size()) != PREFIX) return false;
    return std::all_of(name.begin() + std::ptrdiff_t(PREFIX.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct Identity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_s = 0, modified_ns = 0;
};

// An entry taken out of its place to a listed holder.
struct AsideOf {
    fs::path entry_folder;
    std::string entry;
    std::optional<Identity> copy;  // the copy that takes the entry's place; none for a removal
    // The spelling an earlier line of the holder gave the entry, where the folder (which folds case)
    // listed it under `entry` as it was taken away: the writer's, a name of the same entry there.
    std::string taken_as{};
};

struct Listed {
    fs::path folder;
    std::string name;
    std::int64_t listed_ns = 0;  // since the epoch
    std::optional<Identity> identity;
    std::optional<AsideOf> aside;
    // A sweep found something else at the aside entry's name after its writer's end: an empty name
    // later is that thing's removal, never the writer's step.
    bool place_taken = false;
    // The writer found the entry changed (an edit) and could not put it back: it goes back once
    // its name is free, whatever became of the copy.
    bool held_edit = false;
    // Where the user renamed the folder its line names since: that folder (`folder` is where the
    // name was found), which the sweep's own lines keep naming. Empty otherwise.
    fs::path recorded_folder{};
};

// A plain name of a folder's entry: what an "aside" line may name as its entry.
bool is_entry_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::optional<Identity> identity_of(const std::vector<std::string_view>& f, std::size_t at) {
    const auto device = number<std::uint64_t>(f[at]);
    const auto inode = number<std::uint64_t>(f[at + 1]);
    const auto size = number<std::uint64_t>(f[at + 2]);
    const auto ms = number<std::int64_t>(f[at + 3]);
    const auto mns = number<std::int64_t>(f[at + 4]);
    if (!device || !inode || !size || !ms || !mns) return std::nullopt;
    return Identity{*device, *inode, *size, *ms, *mns};
}

// The journal's names in the order they were listed, each with its last identity record.
std::vector<Listed> parsed(std::string_view text) {
    std::vector<Listed> listed;
    std::map<std::string, std::size_t, std::less<>> by_name;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) break;  // cut short: never flushed, so nothing was made after it
        const std::vector<std::string_view> f = fields(text.substr(at, end - at));
        at = end + 1;
        if (f.size() == 5 && f[0] == "name") {
            const auto s = number<std::int64_t>(f[1]);
            const auto ns = number<std::int64_t>(f[2]);
            auto folder = unescaped(f[3]);
            auto name = unescaped(f[4]);
            if (!s || !ns || !folder || !name || !is_stage_name(*name)) continue;
            by_name[*name] = listed.size();
            listed.push_back(
                Listed{fs::path(*folder), std::move(*name), *s * 1'000'000'000 + *ns, std::nullopt, std::nullopt});
        } else if (f.size() == 7 && f[0] == "made") {
            auto name = unescaped(f[1]);
            const auto found = name ? by_name.find(*name) : by_name.end();
            if (found == by_name.end()) continue;
            const auto device = number<std::uint64_t>(f[2]);
            const auto inode = number<std::uint64_t>(f[3]);
            const auto size = number<std::uint64_t>(f[4]);
            const auto ms = number<std::int64_t>(f[5]);
            const auto mns = number<std::int64_t>(f[6]);
            if (!device || !inode || !size || !ms || !mns) continue;
            listed[found->second].identity = Identity{*device, *inode, *size, *ms, *mns};
        } else if ((f.size() == 8 || f.size() == 12) && f[0] == "aside") {
            const auto s = number<std::int64_t>(f[1]);
            const auto ns = number<std::int64_t>(f[2]);
            auto folder = unescaped(f[3]);
            auto holder = unescaped(f[4]);
            auto entry_folder = unescaped(f[5]);
            auto entry = unescaped(f[6]);
            if (!s || !ns || !folder || !holder || !entry_folder || !entry || !is_stage_name(*holder) ||
                !is_entry_name(*entry))
                continue;
            AsideOf aside{fs::path(*entry_folder), std::move(*entry), std::nullopt};
            if (f.size() == 12) {
                aside.copy = identity_of(f, 7);
                if (!aside.copy) continue;
            } else if (f[7] != "-") {
                continue;
            }
            const auto found = by_name.find(*holder);
            if (found != by_name.end() && listed[found->second].folder == fs::path(*folder)) {
                const std::optional<AsideOf>& before = listed[found->second].aside;
                if (before && before->entry_folder == aside.entry_folder && before->entry != aside.entry &&
                    utf8::caseless_key(before->entry) == utf8::caseless_key(aside.entry))
                    aside.taken_as = before->taken_as.empty() ? before->entry : before->taken_as;
                listed[found->second].aside = std::move(aside);
                continue;
            }
            by_name[*holder] = listed.size();
            listed.push_back(Listed{fs::path(*folder), std::move(*holder), *s * 1'000'000'000 + *ns, std::nullopt,
                                    std::move(aside)});
        } else if (f.size() == 3 && (f[0] == "taken" || f[0] == "held")) {
            auto folder = unescaped(f[1]);
            auto holder = unescaped(f[2]);
            const auto found = holder ? by_name.find(*holder) : by_name.end();
            if (!folder || found == by_name.end() || listed[found->second].folder != fs::path(*folder) ||
                !listed[found->second].aside)
                continue;
            (f[0] == "taken" ? listed[found->second].place_taken : listed[found->second].held_edit) = true;
        }
    }
    return listed;
}

std::int64_t now_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t ns_of(const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::string folder_of(int dir) {
    std::string target(4096, '\0');
    const std::string link = "/proc/self/fd/" + std::to_string(dir);
    const ssize_t got = ::readlink(link.c_str(), target.data(), target.size());
    if (got <= 0) return {};
    target.resize(std::size_t(got));
    return target;
}

SysResult<std::string> read_all(int fd) {
    std::string text;
    char buffer[1 << 14];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return last_error();
        if (got == 0) return text;
        text.append(buffer, std::size_t(got));
        at += got;
    }
}

// ---- judging the names ----------------------------------------------------------------------

// `taken`: standing, something else at the aside entry's name (written down by the sweep).
enum class Verdict { gone, removed, put_back, theirs, standing, taken, elsewhere };

bool no_older_than(const struct stat& st, std::int64_t listed_ns) {
    return ns_of(st.st_mtim) + COARSE_TIMES_NS >= listed_ns && ns_of(st.st_ctim) + COARSE_TIMES_NS >= listed_ns;
}

bool is_the_stages(const struct stat& st, const Listed& listed) {
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return false;
    if (!listed.identity) return no_older_than(st, listed.listed_ns);
    const Identity& id = *listed.identity;
    if (std::uint64_t(st.st_size) != id.size) return false;
    if (std::uint64_t(st.st_dev) == id.device && std::uint64_t(st.st_ino) == id.inode) return true;
    return st.st_mtim.tv_sec == id.modified_s && st.st_mtim.tv_nsec == id.modified_ns &&
           no_older_than(st, listed.listed_ns);
}

// The folder of the names being judged, kept open while names of one folder follow each other (a
// stage lists a group's names folder by folder). With a root (the work tree the stage writes
// into), only a folder at or beneath it is opened, entered from the root without following a link:
// a folder the user replaced by a link since, or a line naming a folder elsewhere, leads nowhere.
class FolderAt {
public:
    explicit FolderAt(const fs::path& root) {
        if (root.empty()) return;
        confined_ = true;
        root_ = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Spelled as the journal spells its folders: as the system names an open folder.
        if (root_.get() >= 0) root_named_ = folder_of(root_.get());
    }

    // Whether `folder` lies outside the root (a sweep for another work tree judges it).
    bool outside(const fs::path& folder) const {
        if (!confined_ || root_named_.empty()) return false;
        const std::string& root = root_named_;
        const std::string prefix = root.back() == '/' ? root : root + "/";
        return folder.native() != root && folder.native().compare(0, prefix.size(), prefix) != 0;
    }

    // `folder` beneath the root, as a relative path ("" for the root itself); none without a root
    // or outside it.
    std::optional<fs::path> beneath_root(const fs::path& folder) const {
        if (!confined_ || root_named_.empty() || outside(folder)) return std::nullopt;
        const std::string& root = root_named_;
        if (folder.native() == root) return fs::path();
        const std::size_t skip = root.back() == '/' ? root.size() : root.size() + 1;
        return fs::path(folder.native().substr(skip));
    }

    // The open folder, or -1 with `errno` set (ENOENT for a folder outside the root).
    int open(const fs::path& folder) {
        if (folder != path_ || fd_.get() < 0) {
            path_ = folder;
            fd_ = confined_ ? beneath(folder) : Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            error_ = fd_.get() < 0 ? errno : 0;
        }
        errno = error_;
        return fd_.get();
    }
    const Fd& opened() const { return fd_; }

private:
    Fd beneath(const fs::path& folder) {
        if (root_.get() < 0 || root_named_.empty()) {
            errno = EIO;  // unsure: the names stand, to be swept again
            return Fd();
        }
        const std::string& root = root_named_;
        const std::string& path = folder.native();
        std::string below;
        if (path != root) {
            const std::string prefix = root.back() == '/' ? root : root + "/";
            if (path.compare(0, prefix.size(), prefix) != 0) {
                errno = ENOENT;
                return Fd();
            }
            below = path.substr(prefix.size());
        }
        auto opened = open_beneath_no_links(root_, below.empty() ? fs::path(".") : fs::path(below),
                                            O_RDONLY | O_DIRECTORY);
        if (!opened) {
            const int error = opened.error().code;
            // A link, or a ".." on the way: nothing of the work tree's is there.
            errno = error == ELOOP || error == EXDEV || error == ENOTDIR ? ENOENT : error;
            return Fd();
        }
        return std::move(*opened);
    }

    bool confined_ = false;
    Fd root_;
    std::string root_named_;
    fs::path path_;
    Fd fd_;
    int error_ = 0;
};

Verdict judge(const Listed& listed, FolderAt& folders) {
    if (folders.outside(listed.folder)) return Verdict::elsewhere;
    const int dir = folders.open(listed.folder);
    if (dir < 0) return errno == ENOENT || errno == ENOTDIR ? Verdict::gone : Verdict::standing;
    struct stat st {};
    if (::fstatat(dir, listed.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Verdict::gone : Verdict::standing;
    if (!is_the_stages(st, listed)) return Verdict::theirs;
    if (::unlinkat(dir, listed.name.c_str(), 0) != 0) return errno == ENOENT ? Verdict::gone : Verdict::standing;
    return Verdict::removed;
}

// The stage's spare folder beside a journal ("<spare>.journal"), as the system names it when open.
class SpareOf {
public:
    explicit SpareOf(const fs::path& journal) {
        const std::string& file = journal.native();
        constexpr std::string_view SUFFIX = ".journal";
        if (file.size() <= SUFFIX.size() || file.compare(file.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) != 0)
            return;
        fd_ = Fd(::open(file.substr(0, file.size() - SUFFIX.size()).c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd_.get() >= 0) named_ = folder_of(fd_.get());
    }
    // The spare folder; none when it cannot be opened.
    const Fd* folder() const { return fd_.get() >= 0 ? &fd_ : nullptr; }
    // The spare folder when `folder` names it, else none.
    const Fd* is(const fs::path& folder) const {
        return !named_.empty() && folder.native() == named_ ? &fd_ : nullptr;
    }

private:
    Fd fd_;
    std::string named_;
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Exactly the copy recorded: its device, inode, size and modification time.
bool is_copy_exactly(const struct stat& st, const Identity& id) {
    return std::uint64_t(st.st_dev) == id.device && std::uint64_t(st.st_ino) == id.inode &&
           std::uint64_t(st.st_size) == id.size && st.st_mtim.tv_sec == id.modified_s &&
           st.st_mtim.tv_nsec == id.modified_ns;
}

// The copy after its rename into place: exactly, or its size and time under another device or
// inode (a FUSE file system numbers a renamed name afresh).
bool is_copy_placed(const struct stat& st, const Identity& id) {
    if (is_copy_exactly(st, id)) return true;
    return std::uint64_t(st.st_size) == id.size && st.st_mtim.tv_sec == id.modified_s &&
           st.st_mtim.tv_nsec == id.modified_ns;
}

// The names the journal recorded the copy as made under (a "made" line of its device, inode and
// size): the copy's own, where nothing else of that size is ever written.
std::set<std::string> own_names_of(const Identity& copy, const std::vector<Listed>& names) {
    std::set<std::string> own;
    for (const Listed& listed : names)
        if (listed.identity && listed.identity->device == copy.device && listed.identity->inode == copy.inode &&
            listed.identity->size == copy.size)
            own.insert(listed.name);
    return own;
}

// What the journal holds to be another's than the copy's: the holders of entries taken aside (the
// entry is there, or another copy's name an exchange left its entry at), and the files it recorded
// as another copy or another name of its stage's (by device and inode). A copy of another file of
// the group, as long and written within the same tick of the clock, has the copy's very time.
struct NotTheCopy {
    std::set<std::string> names;
    std::set<std::pair<std::uint64_t, std::uint64_t>> files;
};

NotTheCopy not_the_copy(const Identity& copy, const std::vector<Listed>& names) {
    NotTheCopy others;
    const auto another = [&](const Identity& id) {
        if (id.device != copy.device || id.inode != copy.inode) others.files.insert({id.device, id.inode});
    };
    for (const Listed& listed : names) {
        if (listed.identity) another(*listed.identity);
        if (!listed.aside) continue;
        others.names.insert(listed.name);
        if (listed.aside->copy) another(*listed.aside->copy);
    }
    return others;
}

// Whether the copy still stands at a name of the stage's where a stage writes copies (its spare
// folder, or beside the entry in `entry_folder`), never put in the entry's place. True when a
// folder cannot be listed: as though it stood.
bool copy_still_staged(const Identity& copy, const std::set<std::string>& own_names, const NotTheCopy& others,
                       const SpareOf& spare, const Fd& entry_folder) {
    for (const Fd* folder : {spare.folder(), &entry_folder}) {
        if (!folder) continue;
        auto names = list_names(*folder);
        if (!names) return true;
        for (const std::string& name : *names) {
            struct stat st {};
            if (!is_stage_name(name) || ::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (is_copy_exactly(st, copy)) return true;
            if (!own_names.count(name) &&
                (others.names.count(name) || others.files.count({std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)})))
                continue;
            if (is_copy_placed(st, copy)) return true;
            // At the copy's own name by its size and a near time too: a FUSE file system numbers a
            // name afresh once it forgot it, and one over exFAT hands back the time the disk kept
            // (10 ms steps). Never at another of the stage's names: the entry taken aside, or the
            // copy of another file of the group, may be as long and as new, and taking it for the
            // copy would put the entry back over the removal of the copy from its place.
            if (own_names.count(name) && std::uint64_t(st.st_size) == copy.size &&
                std::llabs(ns_of(st.st_mtim) - (std::int64_t(copy.modified_s) * 1'000'000'000 +
                                                std::int64_t(copy.modified_ns))) <= COARSE_TIMES_NS)
                return true;
        }
    }
    return false;
}

// 0 when `name` in `dir` stands (not following a link) as the file system itself holds it now, else
// -1 with errno set: a FUSE folder answers a name looked up within its cache's time (a second) from
// that cache, which on a folder that folds case (exFAT) still shows an entry moved away through
// another spelling of its name, the spelling it goes back under. fstatat where statx is refused.
int look_now(int dir, const std::string& name) {
    struct statx sx {};
    if (::statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_TYPE, &sx) == 0) return 0;
    if (errno != ENOSYS && errno != EPERM) return -1;
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

// The entry at `holder` back under `entry` over the write's copy, which the sweep found standing
// there. Where the file system exchanges two names, the entry and what stands at the name trade
// places in one step, and what then stands at the holder is judged again: the copy is removed (a
// sweep killed before that finds it there, the copy exactly, and removes it), and anything else (a
// file the user saved at the name since the sweep looked) goes back, the entry aside again.
// Elsewhere the copy is looked at once more; a file is renamed over it, and a folder, which cannot
// be, goes into the name the copy's removal empties, without replacing (a sweep killed between the
// two finds the name empty, and a folder goes back then).
Verdict entry_back_over_copy(int holder_dir, const std::string& holder, bool folder, int entry_dir,
                             const std::string& entry, const Identity& copy) {
    const auto is_the_copy = [&](int dir, const std::string& name) {
        struct stat st {};
        return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
               is_copy_placed(st, copy) && !held_open_for_writing(dir, name);
    };
    if (::renameat2(holder_dir, holder.c_str(), entry_dir, entry.c_str(), RENAME_EXCHANGE) == 0) {
        if (is_the_copy(holder_dir, holder))
            return ::unlinkat(holder_dir, holder.c_str(), 0) == 0 || errno == ENOENT ? Verdict::put_back
                                                                                     : Verdict::standing;
        (void)::renameat2(holder_dir, holder.c_str(), entry_dir, entry.c_str(), RENAME_EXCHANGE);
        return Verdict::standing;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return Verdict::standing;
    if (!is_the_copy(entry_dir, entry)) return Verdict::standing;
    if (!folder) return ::renameat(holder_dir, holder.c_str(), entry_dir, entry.c_str()) == 0 ? Verdict::put_back
                                                                                           : Verdict::standing;
    if (::unlinkat(entry_dir, entry.c_str(), 0) != 0) return Verdict::standing;
    return rename_without_replacing(Fd(::fcntl(holder_dir, F_DUPFD_CLOEXEC, 0)), holder,
                                    Fd(::fcntl(entry_dir, F_DUPFD_CLOEXEC, 0)), entry)
                   .ok()
               ? Verdict::put_back
               : Verdict::standing;
}

// An entry a killed writer took aside to a listed holder, by the rules in the header.
Verdict judge_aside(const Listed& listed, FolderAt& holders, FolderAt& entries, const SpareOf& spare,
                    bool copy_staged, const KeptInACommit& kept) {
    const AsideOf& aside = *listed.aside;
    const Fd* in_spare = spare.is(listed.folder);
    if (entries.outside(aside.entry_folder) || (!in_spare && holders.outside(listed.folder))) return Verdict::elsewhere;
    const int holder_dir = in_spare ? in_spare->get() : holders.open(listed.folder);
    if (holder_dir < 0) return errno == ENOENT || errno == ENOTDIR ? Verdict::gone : Verdict::standing;
    struct stat held {};
    if (::fstatat(holder_dir, listed.name.c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Verdict::gone : Verdict::standing;
    const std::optional<Identity>& copy = aside.copy;
    const auto remove_holder = [&] {
        if (::unlinkat(holder_dir, listed.name.c_str(), 0) == 0) return Verdict::removed;
        return errno == ENOENT ? Verdict::gone : Verdict::standing;
    };
    // The copy never took the entry's place.
    if (copy && is_copy_exactly(held, *copy)) return remove_holder();
    // Anything else at the holder is the entry: back under its name.
    const int entry_dir = entries.open(aside.entry_folder);
    if (entry_dir < 0) return Verdict::standing;
    // Where it cannot go back, it need not stand aside for good when a commit holds its bytes.
    const auto left_aside = [&](Verdict verdict) {
        if (listed.held_edit || !kept) return verdict;
        // A program still writing into what it opened before the writer took it aside would write
        // its next lines into a removed file.
        if (held_open_for_writing(holder_dir, listed.name)) return verdict;
        const std::optional<fs::path> folder = entries.beneath_root(aside.entry_folder);
        if (!folder || !kept(holder_dir, listed.name, *folder / aside.entry)) return verdict;
        const Verdict removed = remove_holder();
        return removed == Verdict::standing ? verdict : removed;
    };
    const Fd& holder_folder = in_spare ? *in_spare : holders.opened();
    struct stat there {};
    const bool looked = look_now(entry_dir, aside.entry) == 0 &&
                        ::fstatat(entry_dir, aside.entry.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
    if (!looked && errno != ENOENT) return Verdict::standing;
    // A folder stacked on another answers a spelling the user looked at in the last second from
    // the lower mount's cache, which no flag reaches: where the writer took the entry away by
    // another spelling, the listing tells whether anything stands there.
    if (!looked || (!aside.taken_as.empty() && !lists_a_spelling_of(entries.opened(), aside.entry))) {
        // The name emptied after the writer's end (what a sweep found there since, or the copy of a
        // replacement, which then stands at none of the stage's names, removed by the agent while
        // the app was down or by a later write): that removal stands.
        // A folder taken aside never does: a write takes away no folder (one the user made where it
        // put a new file was taken by its exchange), so nothing removed it on purpose.
        if (!listed.held_edit && !S_ISDIR(held.st_mode) &&
            (listed.place_taken || (copy && !copy_staged)))
            return left_aside(Verdict::standing);
        return rename_to_spelling(holder_folder, listed.name, entries.opened(), aside.entry, aside.taken_as).ok()
                   ? Verdict::put_back
                   : Verdict::standing;
    }
    // Two names of one file (a hard link made for a rename that does not replace, its old name not
    // yet removed): the entry stands.
    if (same_file(there, held)) return remove_holder();
    // A copy a program opened for writing at the entry's name since would take that program's next
    // lines along: it stands, as what took the name.
    if (copy && is_copy_placed(there, *copy) && !S_ISDIR(there.st_mode) &&
        !held_open_for_writing(entry_dir, aside.entry)) {
        sweep_judged_copy(entry_dir, aside.entry);
        const Verdict back =
            entry_back_over_copy(holder_dir, listed.name, S_ISDIR(held.st_mode), entry_dir, aside.entry, *copy);
        if (back == Verdict::put_back) return back;
    }
    return left_aside(listed.held_edit || listed.place_taken ? Verdict::standing : Verdict::taken);
}

// ---- names in a folder the user renamed ------------------------------------------------------

// Looks for the `wanted` names in `dir` (spelled `spelled`, as the journal spells folders) and the
// folders beneath it, entered without following a link and passing over .git (what the repository
// holds is never a stage's in the work tree); each folder a name is found in goes into `found`
// (a user's copy of the folder holds it too, so the walk goes on past the first). A loop, not a call per level, and one spelling grown and cut as it
// goes: a user's tree may nest folders deeper than any stack or a path per level would hold (a
// level the descriptors no longer reach is passed over).
void look_for_names(const Fd& dir, const fs::path& spelled, const std::set<std::string, std::less<>>& wanted,
                    std::map<std::string, std::vector<fs::path>, std::less<>>& found) {
    struct Level {
        Fd own;  // none for the top, which the caller holds
        int fd;
        std::vector<std::string> names;
        std::size_t next = 0;
        std::size_t spelled_size;  // the spelling's length at this level
    };
    std::string at = spelled.native();
    std::vector<Level> levels;
    auto top_names = list_names(dir);
    if (!top_names) return;
    levels.push_back(Level{Fd(), dir.get(), std::move(*top_names), 0, at.size()});
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            levels.pop_back();
            continue;
        }
        const std::string& name = level.names[level.next++];
        at.resize(level.spelled_size);
        if (wanted.count(name)) found[name].emplace_back(at);
        if (name == ".git") continue;
        struct stat st {};
        if (::fstatat(level.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        Fd child(::openat(level.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.get() < 0) continue;
        auto names = list_names(child);
        if (!names) continue;
        if (at.empty() || at.back() != '/') at += '/';
        at += name;
        const int fd = child.get();
        levels.push_back(Level{std::move(child), fd, std::move(*names), 0, at.size()});
    }
}

// A name whose listed folder beneath `root` no longer holds it (or is gone) is judged where it is
// found in the work tree, as if its line named that folder: the user renamed the folder, and the
// name (unique, the stage's) went with it. An aside entry's folder follows a rename a found name of
// that folder shows. One walk for all such names, none while every name stands where listed.
void follow_renamed_folders(std::vector<Listed>& names, const fs::path& root, const std::set<std::string>& settled,
                            const SpareOf& spare) {
    if (root.empty()) return;
    FolderAt folders(root);
    std::set<std::string, std::less<>> missing;
    for (const Listed& listed : names) {
        if (settled.count(listed.name) || spare.is(listed.folder) || folders.outside(listed.folder)) continue;
        const int dir = folders.open(listed.folder);
        struct stat st {};
        if (dir < 0 ? errno == ENOENT || errno == ENOTDIR
                    : ::fstatat(dir, listed.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            missing.insert(listed.name);
    }
    if (missing.empty()) return;
    const Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string spelled = top.get() >= 0 ? folder_of(top.get()) : std::string();
    if (spelled.empty()) return;
    std::map<std::string, std::vector<fs::path>, std::less<>> found;
    look_for_names(top, fs::path(spelled), missing, found);
    // A name found in more than one place (the user copied the folder, then renamed it) is judged
    // in each, as the copy and the rename would have taken it had the write ended: a line per place.
    // Each renamed folder by the names found out of it; one whose names went apart is left as listed.
    std::map<fs::path, std::optional<fs::path>> renamed;
    std::vector<Listed> followed;
    followed.reserve(names.size());
    for (Listed& listed : names) {
        const auto at = found.find(listed.name);
        if (at == found.end() ||
            std::find(at->second.begin(), at->second.end(), listed.folder) != at->second.end()) {
            followed.push_back(std::move(listed));
            continue;
        }
        for (const fs::path& place : at->second) {
            const auto [was, fresh] = renamed.emplace(listed.folder, place);
            if (!fresh && was->second != place) was->second.reset();
            Listed moved = listed;
            moved.recorded_folder = listed.folder;
            moved.folder = place;
            // An entry taken aside beside its holder went with the holder's folder, this copy of it.
            if (moved.aside && moved.aside->entry_folder == moved.recorded_folder) moved.aside->entry_folder = place;
            followed.push_back(std::move(moved));
        }
    }
    names = std::move(followed);
    for (Listed& listed : names) {
        if (!listed.aside || !listed.recorded_folder.empty()) continue;
        const auto was = renamed.find(listed.aside->entry_folder);
        if (was != renamed.end() && was->second) listed.aside->entry_folder = *was->second;
    }
}

JournalSweep judge_all(const std::vector<Listed>& names, const fs::path& root, const fs::path& journal,
                       const std::set<std::string>& settled, std::vector<const Listed*>& taken,
                       const KeptInACommit& kept) {
    JournalSweep swept;
    FolderAt folders(root);
    FolderAt entries(root);
    const SpareOf spare(journal);
    // Where each replacement's copy stands is looked at before any name is judged: the sweep
    // removes a copy left at its own name (and one that never took the entry's place) as it goes.
    std::vector<bool> copy_staged(names.size(), false);
    {
        FolderAt at(root);
        for (std::size_t i = 0; i < names.size(); ++i) {
            const Listed& listed = names[i];
            if (!listed.aside || !listed.aside->copy || settled.count(listed.name)) continue;
            copy_staged[i] = at.open(listed.aside->entry_folder) < 0 ||
                             copy_still_staged(*listed.aside->copy, own_names_of(*listed.aside->copy, names),
                                               not_the_copy(*listed.aside->copy, names),
                                               spare, at.opened());
        }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const Listed& listed = names[i];
        if (settled.count(listed.name)) continue;
        switch (listed.aside ? judge_aside(listed, folders, entries, spare, copy_staged[i], kept) : judge(listed, folders)) {
            case Verdict::gone: break;
            case Verdict::removed: ++swept.removed; break;
            case Verdict::put_back: ++swept.put_back; break;
            case Verdict::theirs: swept.theirs.push_back(listed.folder / listed.name); break;
            case Verdict::standing: swept.standing.push_back(listed.folder / listed.name); break;
            case Verdict::taken:
                swept.standing.push_back(listed.folder / listed.name);
                taken.push_back(&listed);
                break;
            case Verdict::elsewhere: swept.elsewhere.push_back(listed.folder / listed.name); break;
        }
    }
    return swept;
}

// The journal at `file` opened and locked, checked to be the file the path still names (a sweep
// may have removed it while this waited for the lock). None when it is missing (`create` false)
// or, with `wait` false, while another holds its lock (`busy` set).
SysResult<Fd> open_locked(const fs::path& file, bool create, bool wait, bool& busy) {
    busy = false;
    for (;;) {
        Fd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600));
        if (fd.get() < 0) return last_error();
        int locked = 0;
        do {
            locked = ::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB));
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            if (errno == EWOULDBLOCK) busy = true;
            return last_error();
        }
        struct stat held {}, named {};
        if (::fstat(fd.get(), &held) != 0) return last_error();
        if (::stat(file.c_str(), &named) == 0) {
            if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) return fd;
        } else if (errno != ENOENT || !create) {
            return last_error();
        }
    }
}

// Judges the names of the open, locked journal (but those its own stage settled) and removes it
// when every one is settled.
JournalSweep sweep_open(const fs::path& file, const Fd& fd, const fs::path& root,
                        const std::set<std::string>& settled = {}, const KeptInACommit& kept = {}) {
    auto text = read_all(fd.get());
    if (!text) {
        JournalSweep unread;
        unread.error = text.error().text();
        return unread;
    }
    std::vector<Listed> names = parsed(*text);
    follow_renamed_folders(names, root, settled, SpareOf(file));
    std::vector<const Listed*> taken;
    JournalSweep swept = judge_all(names, root, file, settled, taken, kept);
    if (swept.standing.empty() && swept.elsewhere.empty()) {
        ::unlink(file.c_str());
        return swept;
    }
    // Best effort: a marker that cannot be written leaves the entry to be put back once the name
    // is free, as before.
    std::string lines;
    for (const Listed* listed : taken)
        lines += "taken\t" +
                 escaped((listed->recorded_folder.empty() ? listed->folder : listed->recorded_folder).native()) +
                 "\t" + escaped(listed->name) + "\n";
    if (!lines.empty()) (void)write_all(fd, "\n" + lines);
    return swept;
}

}  // namespace

tolvane::Hook<void(int, const std::string&)> sweep_judged_copy([](int, const std::string&) {});

fs::path journal_of(const fs::path& spare) {
    fs::path file = spare;
    file += ".journal";
    return file;
}

StageJournal::StageJournal(fs::path file, fs::path root) : file_(std::move(file)), root_(std::move(root)) {}

StageJournal::~StageJournal() {
    if (fd_.get() >= 0) (void)finish();
}

JournalSweep StageJournal::finish() {
    // Never opened by this stage: a journal a sweep kept before it still lists what stays.
    if (fd_.get() < 0) return sweep_stage_journal(file_, root_);
    JournalSweep swept = sweep_open(file_, fd_, root_, settled_);
    fd_ = Fd();
    return swept;
}

void StageJournal::settled(const std::string& name) {
    if (fd_.get() >= 0) settled_.insert(name);
}

void StageJournal::leave_as_killed() { fd_ = Fd(); }

SysResult<void> StageJournal::list(const std::vector<std::pair<int, std::string>>& names) {
    if (names.empty()) return {};
    if (auto opened = open_for_records(); !opened) return opened;
    const std::int64_t now = now_ns();
    const std::string s = std::to_string(now / 1'000'000'000);
    const std::string ns = std::to_string(now % 1'000'000'000);
    std::string lines;
    std::map<int, std::string> folders;
    for (const auto& [dir, name] : names) {
        auto& folder = folders[dir];
        if (folder.empty()) folder = escaped(folder_of(dir));
        if (folder.empty()) return tolvane::Err(SysError{EBADF});
        lines += "name\t" + s + "\t" + ns + "\t" + folder + "\t" + escaped(name) + "\n";
    }
    if (auto written = append(lines); !written) return written;
    if (::fdatasync(fd_.get()) != 0) return last_error();
    return {};
}

SysResult<void> StageJournal::open_for_records() {
    if (fd_.get() >= 0) return {};
    bool busy = false;
    auto opened = open_locked(file_, true, true, busy);
    if (!opened) return tolvane::Err(opened.error());
    fd_ = std::move(*opened);
    // The journal's own name must last as long as what it lists.
    if (auto folder = open_folder(file_.parent_path()); folder) (void)::fsync(folder->get());
    // Best effort, on the disk with the first listing's flush: a journal that names no work tree
    // is swept at start-up by its names' form alone, as before.
    if (!root_.empty())
        if (const Fd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); root.get() >= 0)
            if (const std::string named = folder_of(root.get()); !named.empty())
                (void)append("root\t" + escaped(named) + "\n");
    return {};
}

SysResult<void> StageJournal::append(std::string lines) {
    // After a write cut short, the file ends inside a line: the next line starts on its own.
    if (torn_) lines.insert(lines.begin(), '\n');
    auto written = write_all(fd_, lines);
    torn_ = !written.ok();
    return written;
}

namespace {

std::string identity_fields(const struct stat& st) {
    return std::to_string(std::uint64_t(st.st_dev)) + "\t" + std::to_string(std::uint64_t(st.st_ino)) + "\t" +
           std::to_string(std::uint64_t(st.st_size)) + "\t" + std::to_string(st.st_mtim.tv_sec) + "\t" +
           std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

SysResult<void> StageJournal::aside(const std::vector<Aside>& records, bool flush) {
    if (records.empty()) return {};
    if (auto opened = open_for_records(); !opened) return opened;
    const std::int64_t now = now_ns();
    const std::string when = std::to_string(now / 1'000'000'000) + "\t" + std::to_string(now % 1'000'000'000);
    std::string lines;
    std::map<int, std::string> folders;
    const auto folder = [&](int dir) -> const std::string& {
        auto& named = folders[dir];
        if (named.empty()) named = escaped(folder_of(dir));
        return named;
    };
    for (const Aside& record : records) {
        const std::string& holder_folder = folder(record.holder_dir);
        const std::string& entry_folder = folder(record.entry_dir);
        if (holder_folder.empty() || entry_folder.empty()) return tolvane::Err(SysError{EBADF});
        if (record.held_edit) {
            lines += "held\t" + holder_folder + "\t" + escaped(record.holder) + "\n";
            continue;
        }
        lines += "aside\t" + when + "\t" + holder_folder + "\t" + escaped(record.holder) + "\t" + entry_folder +
                 "\t" + escaped(record.entry) + "\t" + (record.copy ? identity_fields(*record.copy) : "-") + "\n";
    }
    if (auto written = append(lines); !written) return written;
    if (flush && ::fdatasync(fd_.get()) != 0) return last_error();
    return {};
}

void StageJournal::made(const std::string& name, const struct stat& st) {
    if (fd_.get() < 0) return;
    const std::string line = "made\t" + escaped(name) + "\t" + std::to_string(std::uint64_t(st.st_dev)) + "\t" +
                             std::to_string(std::uint64_t(st.st_ino)) + "\t" +
                             std::to_string(std::uint64_t(st.st_size)) + "\t" + std::to_string(st.st_mtim.tv_sec) +
                             "\t" + std::to_string(st.st_mtim.tv_nsec) + "\n";
    (void)append(line);
}

fs::path journal_work_tree(const fs::path& file) {
    const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return {};
    auto text = read_all(fd.get());
    if (!text) return {};
    fs::path tree;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) break;  // cut short
        const std::vector<std::string_view> f = fields(rest.substr(0, end));
        rest.remove_prefix(end + 1);
        if (f.size() != 2 || f[0] != "root") continue;
        if (auto named = unescaped(f[1]); named && !named->empty() && named->front() == '/') tree = *named;
    }
    return tree;
}

JournalSweep sweep_stage_journal(const fs::path& file, const fs::path& root, const KeptInACommit& kept) {
    bool busy = false;
    auto opened = open_locked(file, false, false, busy);
    if (!opened) {
        JournalSweep none;
        if (busy) {
            // A live writer's names: judged by nobody, left out by whoever reads the folder.
            Fd peek(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            auto text = peek.get() >= 0 ? read_all(peek.get()) : SysResult<std::string>(last_error());
            if (text)
                for (const Listed& listed : parsed(*text)) none.standing.push_back(listed.folder / listed.name);
        } else if (opened.error().code != ENOENT) {
            none.error = opened.error().text();
        }
        return none;
    }
    return sweep_open(file, *opened, root, {}, kept);
}

}  // namespace platform
