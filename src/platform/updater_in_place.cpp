#include "platform/updater_in_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "platform/updater_install.h"

namespace platform::updater::in_place {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view TARGET = "tolvane_desktop_lib::updater";
constexpr std::string_view PROGRAM = "bin/tolvane";
// A record names the entries of one build: far below this.
constexpr std::uint64_t MAX_RECORD_BYTES = std::uint64_t(64) << 20;

// One entry of the build, by its path below the build's top (generic form).
struct Entry {
    bool folder = false;
    std::string path;
};

// The unpacked build's entries: folders first (each before what it holds), then files and links
// by path, the program last.
tolvane::Result<std::vector<Entry>, std::string> list_build(const fs::path& unpacked) {
    std::vector<Entry> folders;
    std::vector<Entry> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(unpacked, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        const bool folder = it->symlink_status(type_ec).type() == fs::file_type::directory;
        if (type_ec) return tolvane::Err{it->path().string() + ": " + type_ec.message()};
        (folder ? folders : files).push_back({folder, it->path().lexically_relative(unpacked).generic_string()});
    }
    if (ec) return tolvane::Err{unpacked.string() + ": " + ec.message()};
    const auto by_path = [](const Entry& a, const Entry& b) {
        if ((a.path == PROGRAM) != (b.path == PROGRAM)) return b.path == PROGRAM;
        return a.path < b.path;
    };
    std::sort(folders.begin(), folders.end(), by_path);
    std::sort(files.begin(), files.end(), by_path);
    folders.insert(folders.end(), files.begin(), files.end());
    return folders;
}

// "d<path>\0" for a folder, "f<path>\0" for anything else: names never hold a NUL.
std::string record_text(const std::vector<Entry>& entries) {
    std::string text;
    for (const Entry& e : entries) {
        text += e.folder ? 'd' : 'f';
        text += e.path;
        text += '\0';
    }
    return text;
}

std::optional<std::vector<Entry>> parse_record(std::string_view text) {
    std::vector<Entry> entries;
    while (!text.empty()) {
        const auto end = text.find('\0');
        if (end == std::string_view::npos || end < 2 || (text[0] != 'd' && text[0] != 'f')) return std::nullopt;
        const std::string_view path = text.substr(1, end - 1);
        if (path.starts_with('/') || path == ".." || path.starts_with("../") || path.find("/../") != std::string_view::npos ||
            path.ends_with("/.."))
            return std::nullopt;
        entries.push_back({text[0] == 'd', std::string(path)});
        text.remove_prefix(end + 1);
    }
    return entries;
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string errno_text(int code) { return std::error_code(code, std::system_category()).message(); }

// fsync of a folder; a failure is only logged (the renames are made).
void flush_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = fd < 0 ? errno : (::fsync(fd) == 0 ? 0 : errno);
    if (fd >= 0) ::close(fd);
    if (err != 0)
        logging::warn(TARGET, "[updater] could not write the replaced files of " + folder.string() + " to disk: " +
                                  errno_text(err));
}

// The folders of the build, made in the program folder where they are missing (a file or link of
// the old build at such a name goes first), with the unpacked folder's mode. `made` gets each
// folder made, so that a replacement stopped before any file moved can take them away again.
tolvane::Status place_folders(const fs::path& program_dir, const fs::path& unpacked, const std::vector<Entry>& entries,
                              std::vector<fs::path>& made) {
    for (const Entry& e : entries) {
        if (!e.folder) continue;
        const fs::path target = program_dir / e.path;
        std::error_code ec;
        const fs::file_type type = fs::symlink_status(target, ec).type();
        if (type == fs::file_type::directory) continue;
        if (type != fs::file_type::not_found) fs::remove(target, ec);
        struct stat from {};
        const mode_t mode = ::lstat((unpacked / e.path).c_str(), &from) == 0 ? (from.st_mode & 07777) : 0755;
        if (::mkdir(target.c_str(), mode) != 0) {
            if (errno == EEXIST) continue;
            return tolvane::fail(e.path + ": " + errno_text(errno));
        }
        made.push_back(target);
    }
    return {};
}

// Moves each file and link still in the unpacked folder over its place, the program last: each
// one a single rename, so every name of the program folder holds the old entry or the new one.
// `moved` tells whether any was moved.
tolvane::Status place_files(const fs::path& program_dir, const fs::path& unpacked, const std::vector<Entry>& entries,
                            const std::vector<fs::path>& touched, bool& moved) {
    for (const Entry& e : entries) {
        if (e.folder) continue;
        const fs::path from = unpacked / e.path;
        std::error_code ec;
        if (fs::symlink_status(from, ec).type() == fs::file_type::not_found) continue;  // moved before
        const fs::path target = program_dir / e.path;
        // A folder of the old build where the new one has a file.
        if (fs::symlink_status(target, ec).type() == fs::file_type::directory) fs::remove_all(target, ec);
        // Whatever the program will find beside it is on disk before the program changes.
        if (e.path == PROGRAM)
            for (const fs::path& folder : touched) flush_folder(folder);
        if (auto renamed = install_rename(from, target)) return tolvane::fail(e.path + ": " + renamed.message());
        moved = true;
    }
    return {};
}

// Removes from the program folder what the build does not have. Names are compared without regard
// to case: on a case-insensitive folder a file renamed over another spelling keeps that spelling,
// and must not then be taken for the old build's.
void remove_the_rest(const fs::path& program_dir, const std::vector<Entry>& entries) {
    std::set<std::string> kept;
    for (const Entry& e : entries) kept.insert(lowered(e.path));
    std::vector<fs::path> rest;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(program_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (kept.count(lowered(it->path().lexically_relative(program_dir).generic_string()))) continue;
        rest.push_back(it->path());
        it.disable_recursion_pending();
    }
    for (const fs::path& path : rest) {
        std::error_code gone;
        fs::remove_all(path, gone);
        if (gone)
            logging::warn(TARGET, "[updater] could not remove " + path.string() + ", which the new build does not have: " +
                                      gone.message());
    }
}

// The folders whose entries a replacement renames: the program folder and each of the build's.
std::vector<fs::path> touched_folders(const fs::path& program_dir, const std::vector<Entry>& entries) {
    std::vector<fs::path> folders;
    for (const Entry& e : entries)
        if (e.folder) folders.push_back(program_dir / e.path);
    folders.push_back(program_dir);
    return folders;
}

// Moves the build in and removes the rest; then the record and the unpacked folder go. Stopped
// before any file moved, it takes away the folders it made, so the program folder is as it was.
tolvane::Status move_in(const fs::path& program_dir, const fs::path& unpacked, const std::vector<Entry>& entries,
                        bool& moved) {
    std::vector<fs::path> made;
    auto placed = place_folders(program_dir, unpacked, entries, made);
    const std::vector<fs::path> touched = touched_folders(program_dir, entries);
    if (placed) placed = place_files(program_dir, unpacked, entries, touched, moved);
    if (!placed) {
        std::error_code ec;
        if (!moved)
            for (auto folder = made.rbegin(); folder != made.rend(); ++folder) fs::remove(*folder, ec);
        return placed;
    }
    remove_the_rest(program_dir, entries);
    for (const fs::path& folder : touched) flush_folder(folder);
    std::error_code ec;
    fs::remove(record_for(unpacked), ec);
    flush_folder(unpacked.parent_path());
    fs::remove_all(unpacked, ec);
    return {};
}

}  // namespace

fs::path record_for(const fs::path& unpacked) {
    std::string name = unpacked.filename().string();
    if (name.ends_with(".new")) name.resize(name.size() - 4);
    return unpacked.parent_path() / (name + ".list");
}

tolvane::Result<void, Stopped> replace(const fs::path& program_dir, const fs::path& unpacked) {
    auto entries = list_build(unpacked);
    if (!entries) return tolvane::Err{Stopped{false, entries.error()}};
    const fs::path record = record_for(unpacked);
    if (auto written = tolvane::write_atomic(record, record_text(*entries)); !written)
        return tolvane::Err{Stopped{false, "the record " + record.string() + " could not be written: " + written.error()}};
    flush_folder(unpacked.parent_path());
    bool moved = false;
    if (auto done = move_in(program_dir, unpacked, *entries, moved); !done) {
        if (!moved) {
            std::error_code ec;
            fs::remove(record, ec);
        }
        return tolvane::Err{Stopped{moved, done.error()}};
    }
    return {};
}

tolvane::Status finish(const fs::path& program_dir, const fs::path& unpacked) {
    const fs::path record = record_for(unpacked);
    std::string text;
    if (const int err = tolvane::read_regular_file(record, text, MAX_RECORD_BYTES, false); err != 0)
        return tolvane::fail("the record " + record.string() + " could not be read: " +
                             tolvane::read_failure_text(err, MAX_RECORD_BYTES, false));
    const auto entries = parse_record(text);
    // A record without the program cannot be a build's: taken as one, it would empty the folder.
    const bool names_program = entries && std::any_of(entries->begin(), entries->end(), [](const Entry& e) {
        return !e.folder && e.path == PROGRAM;
    });
    if (!names_program) return tolvane::fail("the record " + record.string() + " could not be read: it is damaged");
    bool moved = false;
    return move_in(program_dir, unpacked, *entries, moved);
}

}  // namespace platform::updater::in_place
