// The front matter of Markdown files and the leading comment of HTML files, from each file's
// first HEAD_BYTES bytes.
#include "file_headers/file_headers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "ground/utf8.h"
#include "tasks/wait.h"

namespace file_headers {
namespace {

namespace fs = std::filesystem;

// The last named component of a path ("a/b.md/" names b.md); empty for none ("/", "..", ".").
std::string_view header_file_name(std::string_view path) {
    // The scan keeps the latest component that is neither empty nor ".", so "a/b.md/." still gives
    // b.md. A ".." further up is simply overwritten ("../x.md" gives x.md); only a final ".." is
    // turned into no name.
    std::string_view last;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        const auto part = path.substr(start, end - start);
        if (!part.empty() && part != ".") last = part;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return last == ".." ? std::string_view{} : last;
}

// Folds A to Z by byte value, without the locale, so the bytes of multi-byte UTF-8 characters pass
// through unchanged.
std::string header_ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Only `text` is folded, so `prefix` has to be given in lower case; an upper-case letter in it
// could never match.
bool header_starts_with_ascii_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && header_ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// The header's body: between the opening "---" line and the first line feed followed by "---".
std::optional<std::string_view> markdown_header_body(std::string_view text) {
    std::string_view rest;
    // The opening line must be exactly three dashes: "----" or "--- " opens nothing. The returned
    // view points into `text` and copies nothing.
    if (text.starts_with("---\n")) rest = text.substr(4);
    else if (text.starts_with("---\r\n")) rest = text.substr(5);
    else return std::nullopt;
    const auto close = rest.find("\n---");
    if (close == std::string_view::npos) return std::nullopt;
    return rest.substr(0, close);
}

// The body of the comment that comes first (after an optional doctype).
std::optional<std::string_view> html_header_body(std::string_view text) {
    text = utf8::trim_white_space(text);
    if (header_starts_with_ascii_case(text, "<!doctype")) {
        // The first '>' ends the doctype; what follows is trimmed again so that the comment may
        // start on a later line.
        const auto end = text.find('>');
        if (end == std::string_view::npos) return std::nullopt;
        text = utf8::trim_white_space(text.substr(end + 1));
    }
    if (!text.starts_with("<!--")) return std::nullopt;
    // The opening mark goes before the search for the end, so its own dashes cannot count as part
    // of "-->": "<!-->" alone is an unclosed comment.
    text.remove_prefix(4);
    const auto close = text.find("-->");
    if (close == std::string_view::npos) return std::nullopt;
    return text.substr(0, close);
}

// A space, a dot or a non-ASCII byte disqualifies a key, which keeps prose such as "See also: x"
// from becoming a field.
bool is_header_key(std::string_view key) {
    if (key.empty()) return false;
    for (const char c : key) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_';
        if (!plain) return false;
    }
    return true;
}

// One "key: value" line into `fields` (the first occurrence of a key wins).
void add_header_line(std::string_view line, Rules rules, Fields& fields) {
    // The trimmed view lies within `line`, so a different start pointer means that leading white
    // space was removed. HTML comment lines may be indented, hence the test of `rules` below.
    const std::string_view trimmed = utf8::trim_white_space(line);
    // An indented Markdown line is a nested value or a list item.
    if (rules == Rules::markdown && !line.empty() && trimmed.data() != line.data()) return;
    // The first colon splits the line and later ones stay in the value: "time: 10:30" gives "time"
    // and "10:30".
    const auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = trimmed.substr(0, colon);
    std::string_view value = utf8::trim_white_space(trimmed.substr(colon + 1));
    // One matching pair of quotes is taken off, with no escapes interpreted. The size test keeps a
    // lone quote from being matched with itself.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    // Tested after unquoting, so `title: ""` stores nothing and a later "title" line can still
    // supply the value. A space before the colon stays in the key and makes it fail.
    if (!is_header_key(key) || value.empty()) return;
    fields.try_emplace(std::string(key), std::string(value));
}

// At most HEAD_BYTES from the start of a regular file, opened without waiting; none when it
// cannot be opened, is anything but a regular file, or a read fails. A path holding a NUL byte
// names nothing (the system would read it cut short at the NUL).
std::optional<std::string> read_head(const fs::path& path) {
    if (path.native().find('\0') != std::string::npos) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> head;
    struct stat st {};
    // The type is asked of the open descriptor, not the path, so the file tested is the one read
    // even if the path is replaced in between.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string bytes(HEAD_BYTES, '\0');
        std::size_t got = 0;
        bool failed = false;
        // One read may return less than was asked for, so reading goes on until the buffer is full
        // or the file ends. A file of 1000 bytes sets `got` to 1000, the next read returns 0, and
        // the buffer is cut to 1000.
        while (got < HEAD_BYTES) {
            const ssize_t n = ::read(fd, bytes.data() + got, HEAD_BYTES - got);
            // A signal interrupted the read before it delivered anything; the same request is
            // repeated rather than counted as a failure.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failed = true;
                break;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (!failed) {
            // An empty file ends here with an empty string, which is distinct from none: it is
            // later parsed to no fields.
            bytes.resize(got);
            head = std::move(bytes);
        }
    }
    ::close(fd);
    return head;
}

}  // namespace

nlohmann::ordered_json to_json(const FileHeader& header) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["path"] = header.path;
    // Made an object explicitly, so that a file without fields answers {} and not null.
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    for (const auto& [key, value] : header.fields) fields[key] = value;
    out["fields"] = std::move(fields);
    return out;
}

Rules rules_for(std::string_view path) {
    const std::string_view name = header_file_name(path);
    const auto dot = name.rfind('.');
    // A dot in front is part of a hidden file's name, so ".md" selects no rules, while "a.b.MD"
    // selects Markdown.
    if (dot == std::string_view::npos || dot == 0) return Rules::none;
    const std::string extension = header_ascii_lower(name.substr(dot + 1));
    if (extension == "md") return Rules::markdown;
    if (extension == "htm" || extension == "html") return Rules::html;
    return Rules::none;
}

Fields parse_header(std::string_view head, Rules rules) {
    Fields fields;
    // The cut at HEAD_BYTES can fall inside a multi-byte character, so the bytes are decoded
    // leniently first. The views below all point into `text`, which must outlive them; the fields
    // hold copies.
    std::string text = utf8::lossy_by_subpart(head);
    std::string_view view = text;
    // A UTF-8 byte order mark would otherwise hide the opening "---" or "<!--".
    if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
    std::optional<std::string_view> body;
    if (rules == Rules::markdown) body = markdown_header_body(view);
    else if (rules == Rules::html) body = html_header_body(view);
    if (!body) return fields;
    std::string_view rest = *body;
    // The last line has no line feed, so it is handed on before the loop ends: "a: 1\nb: 2" takes
    // two passes. An empty body takes one pass, which adds nothing.
    while (true) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A carriage return is part of the line ending only when a line feed followed it; one at
        // the end of the body is left to the trimming in add_header_line.
        if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
        add_header_line(line, rules, fields);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return fields;
}

// `read_headers` depends on the two empty answers staying distinct: an empty map keeps the file in
// the list without fields, none drops it.
std::optional<Fields> read_fields(const fs::path& path) {
    const Rules rules = rules_for(path.native());
    if (rules == Rules::none) return Fields{};
    auto head = read_head(path);
    if (!head) return std::nullopt;
    return parse_header(*head, rules);
}

std::vector<FileHeader> read_headers(const std::vector<std::string>& paths) {
    std::vector<FileHeader> headers;
    for (const auto& path : paths) {
        auto fields = read_fields(path);
        if (fields) headers.push_back(FileHeader{path, std::move(*fields)});
    }
    return headers;
}

void register_commands(tolvane::Commands& commands) {
    commands.add("read_file_headers", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        auto paths = inv.required<std::vector<std::string>>("paths");
        using HeaderRead = tolvane::Result<std::vector<FileHeader>>;
        auto answer = tasks::wait_blocking(
            [&]() -> HeaderRead {
                // Exceptions become failure values inside the task, so a failed reading arrives as
                // a HeaderRead.
                try {
                    return read_headers(paths);
                } catch (const std::exception& e) {
                    return tolvane::fail(e.what());
                } catch (...) {
                    return tolvane::fail("the header reading task failed");
                }
            },
            "read_file_headers");
        // There are two layers of failure: `answer` fails when the waiting itself does, `read`
        // when the reading inside the task did.
        if (!answer) return tolvane::fail(answer.error());
        HeaderRead read = std::move(answer).value();
        if (!read) return tolvane::fail(read.error());
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& header : *read) out.push_back(to_json(header));
        return out;
    });
}

}  // namespace file_headers
