// The updater's install on Linux: the staged archive replaces the installed program folder as a
// whole. It is unpacked into a hidden sibling first, checked (its program run once, with --version),
// given the old folder's owner and mode, written to disk, and only then swapped with the program
// folder in one step (RENAME_EXCHANGE), so
// a failure at any step leaves the installed folder as it was, and a kill or a power loss at any
// moment leaves a whole build in its place, the old or the new. Where the file system cannot swap,
// the files are replaced in place from a record (updater_in_place.h).
//
// The writer gets absolute paths (the working folder is shared by every thread), so libarchive's
// own refusal of absolute paths cannot be asked for: each entry passes the tool installer's entry
// rule (`refused_entry`: names absolute or holding "..", anything but files, folders and links,
// links leading out) before the top folder is stripped and the new folder put in front;
// libarchive then refuses ".." and any path through a symbolic link on the joined path.
#include "platform/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/archive_entries.h"
#include "lib/uuid.h"
#include "logging/logging.h"
#include "platform/folders.h"
#include "platform/held_folder.h"
#include "platform/loop.h"
#include "platform/updater_in_place.h"
#include "platform/updater_install.h"
#include "process/process.h"

extern char** environ;

namespace platform::updater {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view TARGET = "tolvane_desktop_lib::updater";

constexpr int INSTALL_UNPACK_FLAGS = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT;

std::mutex remembered_mutex;
std::optional<fs::path> remembered_dir;
bool remembered = false;

Error install_error(std::string text) { return Error{Error::Kind::other, std::move(text)}; }

// The name below the archive's one top folder ("tolvane-0.70.0/bin/tolvane" gives "bin/tolvane";
// the top folder's own entry gives ""). Every entry must share that top folder.
tolvane::Result<std::string, std::string> below_top_folder(const std::string& name, std::string& top) {
    std::string trimmed = name;
    while (trimmed.starts_with("./")) trimmed.erase(0, 2);
    if (trimmed.empty() || trimmed == ".") return std::string();  // the archive's root: "./"
    const auto slash = trimmed.find('/');
    const std::string first = trimmed.substr(0, slash);
    if (top.empty()) top = first;
    if (first != top) return tolvane::Err{std::string("the archive holds more than one top folder: ") + name};
    if (slash == std::string::npos) return std::string();
    std::string rest = trimmed.substr(slash + 1);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    return rest;
}

tolvane::Status copy_install_data(archive* in, archive* out, tolvane::archives::UnpackTally& tally) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
        const int r = archive_read_data_block(in, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        if (r < ARCHIVE_WARN) return tolvane::fail(tolvane::archives::error_text(in));
        if (auto why = tally.data(offset, size); !why.empty()) return tolvane::fail(why);
        if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN) return tolvane::fail(tolvane::archives::error_text(out));
    }
}

// Unpacks the gzip tar in `data` into the existing folder `into`, without its top folder, within
// the unpack limits (`install_unpack_limits`).
tolvane::Status unpack_program(std::string_view data, const fs::path& into) {
    std::unique_ptr<archive, tolvane::archives::ReadFree> in(archive_read_new());
    std::unique_ptr<archive, tolvane::archives::WriteFree> out(archive_write_disk_new());
    if (!in || !out) return tolvane::fail("cannot create the archive reader");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_memory(in.get(), data.data(), data.size()) != ARCHIVE_OK)
        return tolvane::fail(tolvane::archives::error_text(in.get()));
    archive_write_disk_set_options(out.get(), INSTALL_UNPACK_FLAGS);

    std::string top;
    tolvane::archives::UnpackTally tally(install_unpack_limits());
    archive_entry* entry = nullptr;
    while (true) {
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return tolvane::fail(tolvane::archives::error_text(in.get()));
        if (auto why = tally.entry(archive_entry_size(entry)); !why.empty()) return tolvane::fail(why);
        // The installer's entry rule, the top folder stripped: names, types and where links lead.
        if (auto why = tolvane::archives::refused_entry(entry, 1); !why.empty()) return tolvane::fail(why);
        const std::string name = archive_entry_pathname(entry);
        auto rest = below_top_folder(name, top);
        if (!rest) return tolvane::fail(rest.error());
        if (rest->empty()) continue;  // the top folder itself: `into` stands in for it
        archive_entry_set_pathname(entry, (into / *rest).c_str());
        if (const char* link = archive_entry_hardlink(entry)) {
            auto target_rest = below_top_folder(link, top);
            if (!target_rest) return tolvane::fail(target_rest.error());
            archive_entry_set_hardlink(entry, (into / *target_rest).c_str());
        }
        // Modes come from the archive, set-id bits never: the install may run with more rights
        // than the archive's maker had.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & ~static_cast<mode_t>(S_ISUID | S_ISGID));
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return tolvane::fail(tolvane::archives::error_text(out.get()));
        if (archive_entry_size(entry) > 0) {
            if (auto copied = copy_install_data(in.get(), out.get(), tally); !copied) return copied;
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return tolvane::fail(tolvane::archives::error_text(out.get()));
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN) return tolvane::fail(tolvane::archives::error_text(out.get()));
    return {};
}

std::error_code default_install_rename(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
}

std::string install_errno_text(int code) { return std::error_code(code, std::system_category()).message(); }

// The unpacked folder gets the old folder's owner, then its mode (a change of owner may clear the
// set-id bits). Made by this process, it would have the process's owner and the umask's mode:
// under umask 000, a program folder anyone could write to.
tolvane::Status take_owner_and_mode(int fd, const struct stat& old) {
    struct stat now {};
    if (::fstat(fd, &now) != 0)
        return tolvane::fail("could not read the new program folder: " + install_errno_text(errno));
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0)
        return tolvane::fail("could not give the new program folder the owner of the old one: " +
                             install_errno_text(errno));
    if (::fchmod(fd, old.st_mode & 07777) != 0)
        return tolvane::fail("could not give the new program folder the mode of the old one: " +
                             install_errno_text(errno));
    return {};
}

// fsync of one file or folder: 0, or the system's error of the open or the write.
int flush_one(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    const int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

// Writes the unpacked tree to disk before it is swapped in, each folder after what it holds: after
// a power loss the program folder must not hold files whose bytes never reached the disk. A file
// this process may not open (an archive may mark one unreadable) is covered by flushing the whole
// file system instead.
tolvane::Status flush_tree(const fs::path& root, int root_fd) {
    std::vector<fs::path> folders{root};
    bool whole_file_system = false;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::file_type type = it->symlink_status(ec).type();
        if (ec) break;
        if (type == fs::file_type::directory) {
            folders.push_back(it->path());
        } else if (type == fs::file_type::regular) {
            const int err = flush_one(it->path(), O_RDONLY);
            if (err == EACCES) whole_file_system = true;
            else if (err != 0) return tolvane::fail(it->path().string() + ": " + install_errno_text(err));
        }
    }
    if (ec) return tolvane::fail(root.string() + ": " + ec.message());
    if (whole_file_system && ::syncfs(root_fd) != 0)
        return tolvane::fail(root.string() + ": " + install_errno_text(errno));
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
        if (const int err = flush_one(*folder, O_RDONLY | O_DIRECTORY); err != 0)
            return tolvane::fail(folder->string() + ": " + install_errno_text(err));
    return {};
}

// Makes the rename of an entry of `folder` durable; a failure is only logged (the swap is done).
void flush_folder_entries(const fs::path& folder) {
    if (const int err = flush_one(folder, O_RDONLY | O_DIRECTORY); err != 0)
        logging::warn(TARGET, "[updater] could not write the swap in " + folder.string() + " to disk: " +
                                  install_errno_text(err));
}

// Whether `path` is `folder` or lies inside it, both taken as the disk resolves them.
bool lies_within(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) return false;
    const fs::path within = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    const fs::path rest = resolved.lexically_relative(within);
    return !rest.empty() && *rest.begin() != "..";
}

// What the program folder holds that is plainly not the app's: programs in its `bin` that the
// unpacked build does not have, and the app's data, cache or home folder inside it. The install
// replaces the folder as a whole and deletes the replaced one, so a program run from a folder it
// shares (~/.local/bin/tolvane makes ~/.local the program folder, with every app's data in
// ~/.local/share; /usr/bin/tolvane makes it /usr) would take all of that with it. Other files the
// build no longer has are the old build's own and go with it.
std::vector<std::string> held_beyond_the_build(const fs::path& program_dir, const fs::path& unpacked) {
    std::vector<std::string> beyond;
    std::error_code ec;
    for (fs::directory_iterator it(program_dir / "bin", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path name = fs::path("bin") / it->path().filename();
        std::error_code missing;
        if (!fs::exists(fs::symlink_status(unpacked / name, missing))) beyond.push_back(name.generic_string());
    }
    std::sort(beyond.begin(), beyond.end());
    std::vector<fs::path> own_folders;
    try {
        own_folders = {platform::app_data_dir(), platform::cache_dir()};
    } catch (const std::exception&) {
        // No home folder to resolve them from: nothing of it can lie in the program folder.
    }
    if (const char* home = std::getenv("HOME"); home && *home) own_folders.emplace_back(home);
    for (const fs::path& own : own_folders)
        if (lies_within(own, program_dir)) beyond.push_back(own.string());
    return beyond;
}

// The ELF header fields that say which machines run a program: the class (32 or 64 bits), the
// byte order and the machine type.
struct ProgramKind {
    unsigned char elf_class = 0;
    unsigned char byte_order = 0;
    std::uint16_t machine = 0;
    friend bool operator==(const ProgramKind&, const ProgramKind&) = default;
};

// The kind of the program file at `path`, or none when it is no ELF program (or cannot be read).
// `follow`: through a link (for /proc/self/exe, which is one), else never.
std::optional<ProgramKind> program_kind(const fs::path& path, bool follow = false) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return std::nullopt;
    unsigned char header[EI_NIDENT + 4] = {};
    const ssize_t n = ::pread(fd, header, sizeof header, 0);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, ELFMAG, SELFMAG) != 0) return std::nullopt;
    ProgramKind kind{header[EI_CLASS], header[EI_DATA], 0};
    // e_type (2 bytes) follows the identification, then e_machine, in the file's byte order.
    const unsigned char* machine = header + EI_NIDENT + 2;
    if (kind.byte_order == ELFDATA2LSB) kind.machine = static_cast<std::uint16_t>(machine[0] | machine[1] << 8);
    else if (kind.byte_order == ELFDATA2MSB) kind.machine = static_cast<std::uint16_t>(machine[0] << 8 | machine[1]);
    else return std::nullopt;
    return kind;
}

// "x86_64 (64-bit)": how a refusal names a kind of program.
std::string program_kind_text(const ProgramKind& kind) {
    static constexpr std::pair<std::uint16_t, std::string_view> NAMES[] = {
        {EM_386, "i386"},       {EM_ARM, "arm"},     {EM_X86_64, "x86_64"}, {EM_AARCH64, "aarch64"},
        {EM_RISCV, "riscv"},    {EM_PPC, "ppc"},     {EM_PPC64, "ppc64"},   {EM_S390, "s390"},
        {EM_MIPS, "mips"},      {EM_SPARCV9, "sparc64"}, {258, "loongarch"}};
    std::string machine = "machine type " + std::to_string(kind.machine);
    for (const auto& [number, name] : NAMES)
        if (number == kind.machine) machine = std::string(name);
    const char* bits = kind.elf_class == ELFCLASS64 ? "64-bit" : kind.elf_class == ELFCLASS32 ? "32-bit" : "unknown class";
    const char* order = kind.byte_order == ELFDATA2MSB ? ", big-endian" : "";
    return machine + " (" + bits + order + ")";
}

// The loader (PT_INTERP) a program of this process's own class and byte order names: none for a
// program without one (static), or an error text when its program headers cannot be read.
template <class Header, class Segment>
tolvane::Result<std::optional<std::string>, std::string> program_loader_as(int fd) {
    const std::string unreadable = "its program headers cannot be read";
    Header header{};
    if (::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return tolvane::Err{unreadable};
    if (header.e_phentsize < sizeof(Segment)) return tolvane::Err{unreadable};
    // The kernel reads at most 64 KiB of program headers; a longer list names no program it runs.
    if (std::uint64_t(header.e_phnum) * header.e_phentsize > 65536) return tolvane::Err{unreadable};
    for (std::uint64_t i = 0; i < header.e_phnum; ++i) {
        Segment segment{};
        const auto at = static_cast<off_t>(header.e_phoff + i * header.e_phentsize);
        if (::pread(fd, &segment, sizeof segment, at) != static_cast<ssize_t>(sizeof segment)) return tolvane::Err{unreadable};
        if (segment.p_type != PT_INTERP) continue;
        if (segment.p_filesz < 2 || segment.p_filesz > PATH_MAX) return tolvane::Err{unreadable};
        std::string loader(static_cast<std::size_t>(segment.p_filesz), '\0');
        if (::pread(fd, loader.data(), loader.size(), static_cast<off_t>(segment.p_offset)) !=
            static_cast<ssize_t>(loader.size()))
            return tolvane::Err{unreadable};
        loader.resize(std::strlen(loader.c_str()));
        return std::optional<std::string>(std::move(loader));
    }
    return std::optional<std::string>();
}

// Why the loader `program` names is not one this machine has, or nothing when it is (or it names
// none). `kind` is the program's, already found to be this process's own.
std::optional<std::string> missing_loader(const fs::path& program, const ProgramKind& kind) {
    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return "it cannot be read: " + install_errno_text(errno);
    auto loader = kind.elf_class == ELFCLASS64 ? program_loader_as<Elf64_Ehdr, Elf64_Phdr>(fd)
                                               : program_loader_as<Elf32_Ehdr, Elf32_Phdr>(fd);
    ::close(fd);
    if (!loader) return loader.error();
    if (!*loader) return std::nullopt;
    struct stat st {};
    if (::stat((*loader)->c_str(), &st) == 0 && S_ISREG(st.st_mode)) return std::nullopt;
    return "it needs the loader " + logging::outside_value(**loader) + ", which this machine does not have";
}

// Why the unpacked `program` cannot run on this machine, or nothing when it can: it must be an ELF
// program of the kind this process's own program file is, whose loader (for a program that names
// one) this machine has. A signed build for another platform (offered under this platform's entry
// of the unsigned manifest), or for another C library or system of the same processor, would
// otherwise replace a working app with one that cannot start.
std::optional<std::string> foreign_program(const fs::path& program) {
    static const std::optional<ProgramKind> own = program_kind("/proc/self/exe", true);
    const std::string refused = "the update archive's bin/tolvane is not a program for this machine: ";
    if (!own) return refused + "this program's own file could not be read to compare";
    const auto kind = program_kind(program);
    if (!kind) return refused + "it is not an ELF program";
    if (*kind != *own)
        return refused + "it is built for " + program_kind_text(*kind) + ", this machine runs " + program_kind_text(*own);
    if (const auto missing = missing_loader(program, *kind)) return refused + *missing;
    return std::nullopt;
}

// The most of each stream of the `--version` run that is kept: the answer is one short line.
constexpr std::size_t VERSION_OUTPUT_CAP = 64 * 1024;

std::string first_line(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

// "20 s", or "1500 ms" for a limit that is not whole seconds.
std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

// "SIGSEGV"; "an unknown signal" for a number the C library has no name for.
std::string signal_name(int signal) {
    const char* name = ::sigabbrev_np(signal);
    return name ? std::string("SIG") + name : std::string("an unknown signal");
}

// This process's environment without the dynamic loader's settings (LD_LIBRARY_PATH, LD_PRELOAD,
// every LD_ variable): a desktop entry, a log-in or another shell starts the installed program
// without those of the session the app happens to run in, so a library only they lead to must not
// make a build pass for one that runs here.
std::map<std::string, std::string> environment_without_loader_settings() {
    std::map<std::string, std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos || text.starts_with("LD_")) continue;
        env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return env;
}

// Why the unpacked build's program does not run on this machine, or nothing when it answers
// `--version` as the build of `version` does: exit 0 with "Tolvane Desktop <version>" as its first
// line of output. The header and loader checks cannot see a library this machine lacks, a newer C
// library or a file that is no program at all; only a run shows them. It runs as `bin/tolvane` in
// the unpacked folder, so what it loads beside itself is the new build's and the loader's messages
// name it briefly; `process::run` gives it no descriptor of ours (the folders' locks stay ours),
// stdin from /dev/null, a process group of its own that is killed at the limit, and capped output;
// and not the loader settings of this session (`environment_without_loader_settings`).
std::optional<std::string> does_not_run(const fs::path& unpacked, const std::string& version) {
    const std::string refused = "the update archive's bin/tolvane does not run on this machine: ";
    const std::string expected = std::string(config::PRODUCT_NAME) + " " + version;
    const std::chrono::milliseconds limit = install_version_limit();
    auto ran = process::run({.argv = {"bin/tolvane", "--version"}, .env = environment_without_loader_settings(), .cwd = unpacked},
                            limit, {}, VERSION_OUTPUT_CAP);
    if (!ran) return refused + "it could not be run: " + logging::outside_value(ran.error());
    if (ran->timed_out) return refused + "it did not answer --version within " + limit_text(limit);
    if (ran->status.signal != 0)
        return refused + "it was ended by signal " + std::to_string(ran->status.signal) + " (" +
               signal_name(ran->status.signal) + ")";
    if (ran->status.code != 0) {
        const std::string exited = refused + "it exited with code " + std::to_string(ran->status.code);
        const std::string why = first_line(ran->err);
        return why.empty() ? exited : exited + ": " + logging::outside_value(why);
    }
    const std::string answer = first_line(ran->out);
    if (answer != expected)
        return refused + "it answered \"" + logging::outside_value(answer) + "\", not \"" + expected + "\"";
    return std::nullopt;
}

// Removes the unpacked folder of a failed install; answers the error to report.
Error abandon(const fs::path& unpacked, std::string text) {
    std::error_code ignored;
    fs::remove_all(unpacked, ignored);
    return install_error(std::move(text));
}

// The program folder named by `found` without a trailing separator, or none when it has no parent.
std::optional<fs::path> program_folder_of(const std::optional<fs::path>& found) {
    if (!found || found->empty() || !found->has_parent_path()) return std::nullopt;
    const fs::path dir = found->lexically_normal();
    fs::path program_dir = dir.filename().empty() ? dir.parent_path() : dir;
    if (program_dir.filename().empty() || !program_dir.has_parent_path()) return std::nullopt;
    return program_dir;
}

// What an install of folder `name` leaves beside it: ".<name>.<uuid>.new" (the unpacked build),
// ".<name>.<uuid>.old" (a folder an earlier build's fallback set aside) and ".<name>.<uuid>.list"
// (the record of an in-place replacement).
enum class Sibling { none, unpacked, set_aside, record };

Sibling install_sibling(std::string_view entry, const std::string& name) {
    const std::string prefix = "." + name + ".";
    constexpr std::size_t UUID_LENGTH = 36;
    if (!entry.starts_with(prefix) || entry.size() < prefix.size() + UUID_LENGTH + 1) return Sibling::none;
    const std::string_view id = entry.substr(prefix.size(), UUID_LENGTH);
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = id[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return Sibling::none;
    }
    const std::string_view kind = entry.substr(prefix.size() + UUID_LENGTH);
    if (kind == ".new") return Sibling::unpacked;
    if (kind == ".old") return Sibling::set_aside;
    if (kind == ".list") return Sibling::record;
    return Sibling::none;
}

// Finishes every in-place replacement of `program_dir` that a kill or a failure interrupted (an
// unpacked folder beside its record, no live install holding it). The caller holds the program
// folder. Logs what it did; answers the first one that could not be finished ("<why>"), which stays
// for the next try.
tolvane::Status finish_interrupted_replacements(const fs::path& program_dir) {
    const std::string name = program_dir.filename().string();
    std::vector<fs::path> unpacked;
    std::error_code ec;
    for (fs::directory_iterator it(program_dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (install_sibling(it->path().filename().string(), name) == Sibling::unpacked &&
            it->symlink_status(type_ec).type() == fs::file_type::directory &&
            fs::is_regular_file(fs::symlink_status(in_place::record_for(it->path()), type_ec)))
            unpacked.push_back(it->path());
    }
    std::sort(unpacked.begin(), unpacked.end());
    tolvane::Status outcome;
    for (const fs::path& build : unpacked) {
        auto held = platform::hold_folder(build);
        if (!held) {
            // Another process's start-up clean-up looks at it, or no descriptor was left: not
            // finished now, either way.
            if (outcome) outcome = tolvane::fail(build.string() + ": " + install_errno_text(held.error()));
            continue;
        }
        if (auto finished = in_place::finish(program_dir, build); !finished) {
            logging::warn(TARGET, "[updater] could not finish the install that was interrupted in " + program_dir.string() +
                                      ": " + logging::outside_value(finished.error()));
            if (outcome) outcome = finished;
        } else {
            logging::info(TARGET, "[updater] finished the install that was interrupted in " + program_dir.string() +
                                      ", from " + build.string());
        }
    }
    return outcome;
}

}  // namespace

tolvane::Hook<std::error_code(const fs::path& from, const fs::path& to)> install_rename{default_install_rename};

std::error_code exchange_folders(const fs::path& a, const fs::path& b) { return platform::exchange_paths(a, b); }

tolvane::Hook<std::error_code(const fs::path& unpacked, const fs::path& program_dir)> install_swap{exchange_folders};

tolvane::Hook<tolvane::archives::UnpackLimits()> install_unpack_limits{[] { return tolvane::archives::UnpackLimits{}; }};

tolvane::Hook<std::chrono::milliseconds()> install_version_limit{
    [] { return std::chrono::milliseconds(std::chrono::seconds(20)); }};

void remember_install_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    std::optional<fs::path> dir;
    if (!ec && exe.parent_path().filename() == "bin") dir = exe.parent_path().parent_path();
    std::lock_guard<std::mutex> lock(remembered_mutex);
    if (remembered) return;
    remembered = true;
    remembered_dir = dir;
}

std::optional<fs::path> install_dir() {
    if (const char* v = std::getenv("TOLVANE_INSTALL_DIR"); v && *v) return fs::path(v);
    std::lock_guard<std::mutex> lock(remembered_mutex);
    return remembered_dir;
}

tolvane::Result<void, Error> install(const Update& update, std::string_view archive) {
    if (auto verified = verify(update, archive); !verified) return verified;
    const auto found = program_folder_of(install_dir());
    if (!found) return tolvane::Err{install_error("there is no installed program folder to update")};
    const fs::path program_dir = *found;
    const fs::path parent = program_dir.parent_path();
    const std::string name = program_dir.filename().string();
    const std::string id = tolvane::uuid_v4();
    const fs::path unpacked = parent / ("." + name + "." + id + ".new");

    struct stat program_st {};
    if (::stat(program_dir.c_str(), &program_st) != 0 || !S_ISDIR(program_st.st_mode))
        return tolvane::Err{install_error("there is no installed program folder to update")};
    // Held until the install ends: a second install of this folder (another process) is refused,
    // and the replaced build, wherever the swap moves it, is never taken for a leftover.
    auto held_program = platform::hold_folder(program_dir);
    if (!held_program) {
        if (held_program.error() == EWOULDBLOCK)
            return tolvane::Err{install_error("another install is replacing the program folder " +
                                              program_dir.string() + "; try again once it finishes")};
        return tolvane::Err{install_error("could not lock the program folder " + program_dir.string() + ": " +
                                          install_errno_text(held_program.error()))};
    }
    // An earlier in-place replacement that did not end is finished first: the folder then holds
    // one whole build again before this one is compared with it. One that cannot be finished stops
    // the install: its record would outlive this build and, finished at a later start, put the
    // older build's remaining files (its program among them) over this one's.
    if (auto finished = finish_interrupted_replacements(program_dir); !finished)
        return tolvane::Err{install_error("could not finish the install that was interrupted in " + program_dir.string() +
                                          ": " + logging::outside_value(finished.error()) + ". Nothing was changed")};
    // Private (0700) while it is filled; locked so that a start-up clean-up leaves it alone.
    if (::mkdir(unpacked.c_str(), 0700) != 0)
        return tolvane::Err{
            install_error("could not make the folder " + unpacked.string() + ": " + install_errno_text(errno))};
    auto held_unpacked = platform::hold_folder(unpacked);
    if (!held_unpacked)
        return tolvane::Err{abandon(unpacked, "could not lock the folder " + unpacked.string() + ": " +
                                                  install_errno_text(held_unpacked.error()))};
    if (auto done = unpack_program(archive, unpacked); !done)
        return tolvane::Err{abandon(unpacked, "the update archive could not be unpacked: " +
                                                  logging::outside_value(done.error()))};

    // `bin` itself must be a folder of the archive: through a link, the program a restart runs would
    // be a file outside the installed folder.
    struct stat bin_st {};
    struct stat st {};
    const fs::path program = unpacked / "bin" / "tolvane";
    if (::lstat((unpacked / "bin").c_str(), &bin_st) != 0 || !S_ISDIR(bin_st.st_mode) ||
        ::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
        return tolvane::Err{abandon(unpacked, "the update archive has no executable bin/tolvane")};
    if (const auto foreign = foreign_program(program)) return tolvane::Err{abandon(unpacked, *foreign)};
    // Before the swap, so that neither road (the swap or the files put in place one by one) ever
    // leaves a program that does not start.
    if (const auto fails = does_not_run(unpacked, update.version)) return tolvane::Err{abandon(unpacked, *fails)};
    if (const auto beyond = held_beyond_the_build(program_dir, unpacked); !beyond.empty()) {
        std::string listed;
        for (const std::string& entry : beyond) listed += (listed.empty() ? "" : ", ") + entry;
        return tolvane::Err{abandon(
            unpacked, "the program folder " + program_dir.string() + " holds more than the app (" +
                          logging::outside_value(listed) +
                          "): an update replaces the whole folder, so it installs only into a folder that holds "
                          "the app alone. Nothing was changed — move the app into a folder of its own")};
    }
    if (auto given = take_owner_and_mode(held_unpacked->fd(), program_st); !given)
        return tolvane::Err{abandon(unpacked, given.error())};
    if (auto flushed = flush_tree(unpacked, held_unpacked->fd()); !flushed)
        return tolvane::Err{abandon(unpacked, "could not write the new program folder to disk: " + flushed.error())};

    // One step: the program folder's name holds the old build until it holds the new one.
    if (auto swapped = install_swap(unpacked, program_dir)) {
        if (!platform::cannot_exchange(swapped))
            return tolvane::Err{abandon(unpacked, "could not swap the new program folder into place at " +
                                                      program_dir.string() + ": " + swapped.message())};
        // Where folders cannot be exchanged the folder stays, and its files are replaced one by one
        // (each a single rename), the program last: the program's path never goes missing.
        logging::warn(TARGET, "[updater] the file system of " + parent.string() +
                                  " cannot swap two folders in one step; replacing the program folder's files one by one");
        if (auto replaced = in_place::replace(program_dir, unpacked); !replaced) {
            const std::string why = "could not put the new build in place in the program folder " + program_dir.string() +
                                    ": " + logging::outside_value(replaced.error().why);
            if (!replaced.error().changed) return tolvane::Err{abandon(unpacked, why + ". Nothing was changed")};
            return tolvane::Err{install_error(
                why + ". The program folder holds part of the new build; the next start of the app completes it")};
        }
    } else {
        flush_folder_entries(parent);
        std::error_code ec;
        fs::remove_all(unpacked, ec);  // now the replaced build
        if (ec)
            logging::warn(TARGET, "[updater] could not remove the replaced program folder " + unpacked.string() + ": " +
                                      ec.message());
    }
    // /proc/self/exe still names the replaced build's file: a restart must run the new one.
    platform::set_restart_program(program_dir / "bin" / "tolvane");
    logging::info(TARGET, "[updater] installed " + update.version + " at " + program_dir.string());
    return {};
}

void clear_install_leftovers() {
    const auto found = program_folder_of(install_dir());
    if (!found) return;
    const fs::path program_dir = *found;
    const std::string name = program_dir.filename().string();
    // An in-place replacement a kill interrupted is finished, unless a live install holds the
    // program folder (it finishes it itself).
    if (auto held_program = platform::hold_folder(program_dir)) (void)finish_interrupted_replacements(program_dir);

    std::vector<fs::path> leftovers;
    std::vector<fs::path> records;
    std::error_code ec;
    for (fs::directory_iterator it(program_dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        const Sibling kind = install_sibling(it->path().filename().string(), name);
        const fs::file_type type = it->symlink_status(type_ec).type();
        if ((kind == Sibling::unpacked || kind == Sibling::set_aside) && type == fs::file_type::directory)
            leftovers.push_back(it->path());
        else if (kind == Sibling::record && type == fs::file_type::regular)
            records.push_back(it->path());
    }
    for (const fs::path& leftover : leftovers) {
        auto held = platform::hold_folder(leftover);
        if (!held) continue;  // another process's install works in it, or it is gone already
        std::error_code gone;
        // Killed between an earlier build's two renames: the folder set aside is the installed build.
        if (leftover.string().ends_with(".old") && !fs::exists(fs::symlink_status(program_dir, gone))) {
            std::error_code back;
            fs::rename(leftover, program_dir, back);
            if (back)
                logging::warn(TARGET, "[updater] could not put the program folder back from " + leftover.string() +
                                          ": " + back.message());
            else
                logging::info(TARGET, "[updater] put the program folder back from " + leftover.string() +
                                          ", left by an interrupted install");
            continue;
        }
        // A replacement's unpacked folder with its record is kept for the next try to finish.
        if (fs::exists(fs::symlink_status(in_place::record_for(leftover), gone))) continue;
        fs::remove_all(leftover, gone);
        if (gone)
            logging::warn(TARGET, "[updater] could not remove " + leftover.string() +
                                      ", left by an interrupted install: " + gone.message());
        else
            logging::info(TARGET, "[updater] removed " + leftover.string() + ", left by an interrupted install");
    }
    // A record whose unpacked folder is gone names nothing left to do.
    for (const fs::path& record : records) {
        std::string unpacked_name = record.filename().string();
        unpacked_name.replace(unpacked_name.size() - 5, 5, ".new");
        std::error_code gone;
        if (fs::exists(fs::symlink_status(record.parent_path() / unpacked_name, gone))) continue;
        fs::remove(record, gone);
    }
}

}  // namespace platform::updater
