// What the core's libarchive readers and writers share: owning pointers, the library's error
// text, the refusal of an entry name that would leave the folder it is unpacked into, and the one
// entry rule of the two unpackers of programs (the tool installer and the app update).
// Include only from the .cpp files that use libarchive (it pulls in <archive.h>).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tolvane::archives {

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadFree>;
using Writer = std::unique_ptr<archive, WriteFree>;

// The library's last error text, or "unknown archive error".
inline std::string error_text(archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown archive error";
}

// Why an entry's own name may not be unpacked ("Empty path", "Path is absolute", "Path contains
// '..'"), or empty when it may.
inline std::string refused_entry_name(const std::string& name) {
    if (name.empty()) return "Empty path";
    if (name.front() == '/') return "Path is absolute";
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto slash = name.find('/', start);
        const auto end = slash == std::string::npos ? name.size() : slash;
        if (end - start == 2 && name.compare(start, 2, "..") == 0) return "Path contains '..'";
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return {};
}

// Whether a symbolic link whose own name is `name` stays inside the folder it is unpacked into
// when it points at `target`: the target is relative and not empty, and its ".." components come
// first and climb no higher than the link's own folder. A ".." after a name is refused too, as
// that name may itself be a link (through `d -> .`, `d/../x` is beside the folder, not in it).
// `stripped`: how many leading folders of `name` the unpacker drops.
inline bool link_stays_inside(std::string_view name, std::string_view target, std::size_t stripped) {
    if (target.empty() || target.front() == '/') return false;
    const auto each_component = [](std::string_view text, auto&& on) {
        while (!text.empty()) {
            const auto slash = text.find('/');
            const std::string_view part = text.substr(0, slash);
            if (!part.empty() && part != "." && !on(part)) return false;
            if (slash == std::string_view::npos) break;
            text.remove_prefix(slash + 1);
        }
        return true;
    };
    std::size_t depth = 0;  // the folders above the link, below the unpack folder
    std::size_t seen = 0;
    each_component(name, [&](std::string_view) {
        ++seen;
        return true;
    });
    if (seen > stripped + 1) depth = seen - stripped - 1;
    bool named = false;
    return each_component(target, [&](std::string_view part) {
        if (part != "..") {
            named = true;
            return true;
        }
        if (named || depth == 0) return false;
        --depth;
        return true;
    });
}

// The entry rule of an unpack into a folder of programs: why `entry` may not be unpacked, or empty
// when it may. In order: its name (`refused_entry_name`: "<why>: <name>"); its type, since only
// files, folders and links belong in such a folder and a device node or a pipe unpacked by an
// install running as root would hand the device to whoever can open the folder ("not a file,
// folder or link: <name>"); a hard link's target name ("<why>: <target>"); a symbolic link's
// target (`link_stays_inside`: "link leads out of the folder: <name> -> <target>").
inline std::string refused_entry(archive_entry* entry, std::size_t stripped = 0) {
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    if (auto why = refused_entry_name(name); !why.empty()) return why + ": " + name;
    const char* hardlink = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
        return "not a file, folder or link: " + name;
    if (hardlink) {
        if (auto why = refused_entry_name(hardlink); !why.empty()) return why + ": " + hardlink;
    } else if (type == AE_IFLNK) {
        const char* link = archive_entry_symlink(entry);
        const std::string target = link ? link : "";
        if (!link_stays_inside(name, target, stripped)) return "link leads out of the folder: " + name + " -> " + target;
    }
    return {};
}

}  // namespace tolvane::archives
