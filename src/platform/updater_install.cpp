// The updater's install on Linux: the staged archive replaces the installed program folder as a
// whole. It is unpacked into a hidden sibling first, checked, and only then swapped in by two
// renames, so a failure at any step leaves the installed folder as it was.
//
// The writer gets absolute paths (the working folder is shared by every thread), so libarchive's
// own refusal of absolute paths cannot be asked for: the archive's own names are refused here when
// absolute or holding "..", before the top folder is stripped and the
// new folder put in front; libarchive then refuses ".." and any path through a symbolic link on
// the joined path.
#include "platform/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "lib/archive_entries.h"
#include "lib/uuid.h"
#include "logging/logging.h"
#include "platform/loop.h"
#include "platform/updater_install.h"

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

tolvane::Status copy_install_data(archive* in, archive* out) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
        const int r = archive_read_data_block(in, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        if (r < ARCHIVE_WARN) return tolvane::fail(tolvane::archives::error_text(in));
        if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN) return tolvane::fail(tolvane::archives::error_text(out));
    }
}

// Unpacks the gzip tar in `data` into the existing folder `into`, without its top folder.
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
    archive_entry* entry = nullptr;
    while (true) {
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return tolvane::fail(tolvane::archives::error_text(in.get()));
        const char* raw = archive_entry_pathname(entry);
        const std::string name = raw ? raw : "";
        if (auto why = tolvane::archives::refused_entry_name(name); !why.empty()) return tolvane::fail(why + ": " + name);
        // A program folder holds files, folders and links only: a device node or a pipe unpacked by
        // an install running as root would hand its device to whoever can open the folder.
        const auto type = archive_entry_filetype(entry);
        if (!archive_entry_hardlink(entry) && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return tolvane::fail("not a file, folder or link: " + name);
        auto rest = below_top_folder(name, top);
        if (!rest) return tolvane::fail(rest.error());
        if (rest->empty()) continue;  // the top folder itself: `into` stands in for it
        archive_entry_set_pathname(entry, (into / *rest).c_str());
        if (const char* link = archive_entry_hardlink(entry)) {
            const std::string target = link;
            if (auto why = tolvane::archives::refused_entry_name(target); !why.empty()) return tolvane::fail(why + ": " + target);
            auto target_rest = below_top_folder(target, top);
            if (!target_rest) return tolvane::fail(target_rest.error());
            archive_entry_set_hardlink(entry, (into / *target_rest).c_str());
        }
        // Modes come from the archive, set-id bits never: the install may run with more rights
        // than the archive's maker had.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & ~static_cast<mode_t>(S_ISUID | S_ISGID));
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return tolvane::fail(tolvane::archives::error_text(out.get()));
        if (archive_entry_size(entry) > 0) {
            if (auto copied = copy_install_data(in.get(), out.get()); !copied) return copied;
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

// Removes the unpacked folder of a failed install; answers the error to report.
Error abandon(const fs::path& unpacked, std::string text) {
    std::error_code ignored;
    fs::remove_all(unpacked, ignored);
    return install_error(std::move(text));
}

}  // namespace

tolvane::Hook<std::error_code(const fs::path& from, const fs::path& to)> install_rename{default_install_rename};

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
    const auto found = install_dir();
    if (!found || found->empty() || !found->has_parent_path())
        return tolvane::Err{install_error("there is no installed program folder to update")};
    const fs::path dir = found->lexically_normal();
    const fs::path program_dir = dir.filename().empty() ? dir.parent_path() : dir;
    const fs::path parent = program_dir.parent_path();
    const std::string name = program_dir.filename().string();
    const std::string id = tolvane::uuid_v4();
    const fs::path unpacked = parent / ("." + name + "." + id + ".new");
    const fs::path previous = parent / ("." + name + "." + id + ".old");

    std::error_code ec;
    if (!fs::is_directory(program_dir, ec))
        return tolvane::Err{install_error("there is no installed program folder to update")};
    if (!fs::create_directory(unpacked, ec) || ec)
        return tolvane::Err{install_error("could not make the folder " + unpacked.string() + ": " +
                                          (ec ? ec.message() : std::string("it exists")))};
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

    if (auto moved = install_rename(program_dir, previous))
        return tolvane::Err{abandon(unpacked, "could not move the installed program folder " + program_dir.string() +
                                                  " aside: " + moved.message())};
    if (auto placed = install_rename(unpacked, program_dir)) {
        if (auto back = install_rename(previous, program_dir))
            logging::error(TARGET, "[updater] could not put the program folder back from " + previous.string() + ": " +
                                       back.message());
        return tolvane::Err{abandon(unpacked, "could not put the new program folder in place at " +
                                                  program_dir.string() + ": " + placed.message())};
    }
    fs::remove_all(previous, ec);
    if (ec) logging::warn(TARGET, "[updater] could not remove the old program folder " + previous.string() + ": " + ec.message());
    // /proc/self/exe still names the replaced build's file: a restart must run the new one.
    platform::set_restart_program(program_dir / "bin" / "tolvane");
    logging::info(TARGET, "[updater] installed " + update.version + " at " + program_dir.string());
    return {};
}

}  // namespace platform::updater
