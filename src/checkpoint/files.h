// Small file-system helpers the checkpoint code shares: folder tests, resolved paths, a name's
// spelling in its folder's listing, system error texts, the file-creation mask and whole
// milliseconds for log lines.
// Thread-safety: pure or single file-system queries; any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "ground/utf8.h"

namespace checkpoint::files {

// Whether `path` is an existing folder (links followed); false on any error.
inline bool is_folder(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// The canonical form of an existing path; none when it cannot be resolved.
inline std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& path) {
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return canonical;
}

// Whether `text` holds a byte beyond ASCII (a letter there may have another case too).
inline bool beyond_ascii(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The name `name` has in the listing of `folder`: itself, else one that differs in letter case
// only (ASCII's letters, and those beyond it a folder that folds case takes for one: "Ärger.txt"
// for "ärger.txt", by `utf8::caseless_key`); none when neither is listed.
inline std::optional<std::string> listed_spelling(const std::filesystem::path& folder, const std::string& name) {
    std::error_code ec;
    std::optional<std::string> other;
    const bool wide = beyond_ascii(name);
    std::optional<std::string> key;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string listed = it->path().filename().native();
        if (listed == name) return listed;
        if (other) continue;
        if (listed.size() == name.size() &&
            std::equal(listed.begin(), listed.end(), name.begin(), [](unsigned char a, unsigned char b) {
                return std::tolower(a) == std::tolower(b);
            })) {
            other = listed;
        } else if (wide || beyond_ascii(listed)) {
            if (!key) key = utf8::caseless_key(name);
            if (utf8::caseless_key(listed) == *key) other = listed;
        }
    }
    return other;
}

// `name` with the case of its ASCII letters swapped ("Notes.txt": "nOTES.TXT"): on a folder that
// tells case apart it reaches another entry or none, on one that folds case the same one.
inline std::string swapped_case(const std::string& name) {
    std::string out = name;
    for (char& c : out)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) c = static_cast<char>(c ^ 0x20);
    return out;
}

// The other spelling under which `folder` lists `name`, where the folder looks names up without
// regard to case and the user renamed the entry in case only (Notes.txt for notes.txt, É for é):
// `name` reaches that entry, and a write or removal by `name` would undo the rename. None when the
// listing holds `name` itself or nothing like it, or when the folder tells case apart (`name` with
// its case swapped reaches nothing there, and the listing is not read). A name with no ASCII
// letter is probed by itself: where it reaches an entry the listing tells under which spelling
// (only where it holds a byte beyond ASCII: else it has no other).
inline std::optional<std::string> respelled_in_listing(const std::filesystem::path& folder, const std::string& name) {
    const std::string other = swapped_case(name);
    struct stat st {};
    if (other == name && !beyond_ascii(name)) return std::nullopt;
    if (::lstat((folder / other).c_str(), &st) != 0) return std::nullopt;
    auto listed = listed_spelling(folder, name);
    if (!listed || *listed == name) return std::nullopt;
    return listed;
}

// The system's text for an errno value.
inline std::string os_text(int err) { return std::system_category().message(err); }

// The process's file-creation mask, read without changing it (umask(2) cannot be read alone, and
// setting it even for a moment would race with other threads creating files).
inline mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

inline std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace checkpoint::files
