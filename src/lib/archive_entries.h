// What the core's libarchive readers and writers share: owning pointers, the library's error
// text, and the refusal of an entry name that would leave the folder it is unpacked into.
// Include only from the .cpp files that use libarchive (it pulls in <archive.h>).
#pragma once

#include <archive.h>

#include <memory>
#include <string>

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

}  // namespace tolvane::archives
