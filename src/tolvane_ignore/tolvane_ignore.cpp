// The junk-name table, its predicates and the managed block of `info/exclude`.
#include "tolvane_ignore/tolvane_ignore.h"

#include <array>
#include <optional>
#include <system_error>

#include "ground/utf8.h"
#include "lib/write_atomic.h"

namespace tolvane_ignore {
namespace {

namespace fs = std::filesystem;

// In the order the block lists them. A trailing `*` makes a prefix entry. ".fuse_hidden*" is the
// name a FUSE file system (exfat-fuse, ntfs-3g: a USB stick, an SD card) gives a file removed while
// still open, until the last descriptor closes: the file system's, never the user's.
constexpr std::array<std::string_view, 11> JUNK = {
    ".DS_Store", "._*", ".Spotlight-V100", ".Trashes", ".fseventsd",
    ".TemporaryItems", "Thumbs.db", "ehthumbs.db", "desktop.ini", "~$*", ".fuse_hidden*",
};

constexpr std::string_view BEGIN_MARKER = "# BEGIN Tolvane managed ignores (OS metadata) \xE2\x80\x94 do not edit inside";
constexpr std::string_view END_MARKER = "# END Tolvane managed ignores";
// The private repository's exclude file: the managed block and a few lines of git's own.
constexpr std::uint64_t EXCLUDE_FILE_LIMIT = 16ull << 20;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool matches(std::string_view entry, std::string_view name) {
    if (entry.ends_with('*')) {
        const std::string_view prefix = entry.substr(0, entry.size() - 1);
        return name.size() >= prefix.size() && equal_ignoring_ascii_case(name.substr(0, prefix.size()), prefix);
    }
    return equal_ignoring_ascii_case(name, entry);
}

// Each letter becomes "[xX]", so git matches the name in any case on case-sensitive disks too.
std::string pattern_of(std::string_view entry) {
    std::string pattern;
    for (char c : entry) {
        if (is_ascii_letter(c)) {
            pattern += '[';
            pattern += ascii_lower(c);
            pattern += ascii_upper(c);
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

// The line without its trailing Unicode white space (a CR or spaces after a marker). The line
// is valid UTF-8: the whole file was checked first.
std::string_view without_trailing_white_space(std::string_view line) {
    const std::string_view trimmed = utf8::trim_white_space(line);
    if (trimmed.empty()) return {};
    return line.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - line.data()));
}

// The file's lines: split at "\n", a "\r\n" ending dropped whole, a last line without "\n" taken
// as it is, no empty line after a final "\n". Each is retained unless it lies in an old block.
std::string retained_lines(std::string_view content) {
    std::string kept;
    kept.reserve(content.size());
    bool inside = false;
    std::size_t start = 0;
    while (start < content.size()) {
        const std::size_t end = content.find('\n', start);
        std::string_view line;
        if (end == std::string_view::npos) {
            line = content.substr(start);
            start = content.size();
        } else {
            line = content.substr(start, end - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            start = end + 1;
        }
        const std::string_view compared = without_trailing_white_space(line);
        if (compared == BEGIN_MARKER) {
            inside = true;
        } else if (inside) {
            if (compared == END_MARKER) inside = false;
        } else {
            kept += line;
            kept += '\n';
        }
    }
    return kept;
}

std::string os_text(const std::error_code& error) { return error.message(); }

}  // namespace

bool is_junk_name(std::string_view name) {
    if (name.empty()) return false;
    for (std::string_view entry : JUNK)
        if (matches(entry, name)) return true;
    return false;
}

bool is_junk_path(const fs::path& path) {
    for (const fs::path& part : path) {
        const std::string& text = part.native();
        if (text.empty() || text == "/" || text == "." || text == "..") continue;
        if (is_junk_name(utf8::valid(text) ? text : utf8::lossy(text))) return true;
    }
    return false;
}

std::string managed_block() {
    std::string block;
    block.reserve(512);
    block += BEGIN_MARKER;
    block += '\n';
    for (std::string_view entry : JUNK) {
        bool has_letter = false;
        for (char c : entry) has_letter = has_letter || is_ascii_letter(c);
        if (has_letter) {
            block += "# ";
            block += entry;
            block += '\n';
        }
        block += pattern_of(entry);
        block += '\n';
    }
    block += END_MARKER;
    block += '\n';
    return block;
}

tolvane::Status ensure_excludes(const fs::path& repository) {
    const fs::path info = repository / "info";
    std::error_code error;
    fs::create_directories(info, error);
    if (error) return tolvane::fail("create " + quoted_path(info) + ": " + os_text(error));

    const fs::path file = info / "exclude";
    auto read = tolvane::read_regular_if_exists(file, EXCLUDE_FILE_LIMIT);
    if (!read) return tolvane::fail("read " + quoted_path(file) + ": " + read.error());
    const std::string current = read->value_or(std::string());
    if (!utf8::valid(current))
        return tolvane::fail(quoted_path(file) + " is not valid UTF-8; refusing to overwrite it");

    std::string wanted = retained_lines(current);
    wanted += managed_block();
    // This runs on every repository check: a current file costs one read and is never rewritten.
    if (read->has_value() && wanted == current) return {};
    return tolvane::write_atomic(file, wanted);
}

std::string quoted_path(const fs::path& path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    const std::string& bytes = path.native();
    std::string out = "\"";
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t run_end = i;
        while (run_end < bytes.size()) {
            const std::size_t n = utf8::sequence_length(bytes, run_end);
            if (n == 0) break;
            run_end += n;
        }
        if (run_end > i) {
            const std::string run = utf8::debug_quoted(std::string_view(bytes).substr(i, run_end - i));
            out.append(run, 1, run.size() - 2);  // without its own quotes
            i = run_end;
            continue;
        }
        const auto byte = static_cast<unsigned char>(bytes[i++]);
        out += "\\x";
        out += HEX[byte >> 4];
        out += HEX[byte & 0xf];
    }
    out += '"';
    return out;
}

}  // namespace tolvane_ignore
