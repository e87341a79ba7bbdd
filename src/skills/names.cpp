// Slug and entry-name checks, and the quoted form of names in error texts.
#include "skills/names.h"

#include "lib/utf8.h"

namespace skills {
namespace {

// Components separated by `/`; empty ones (a doubled or trailing `/`) are not components.
std::vector<std::string_view> components(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t slash = name.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? name.size() : slash;
        if (end > start) parts.push_back(name.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Not absolute, and no `..` that takes the path above where it starts.
bool stays_inside(std::string_view name, const std::vector<std::string_view>& parts) {
    if (name.starts_with('/')) return false;
    std::size_t depth = 0;
    for (const std::string_view part : parts) {
        if (part == "..") {
            if (depth == 0) return false;
            --depth;
        } else if (part != ".") {
            ++depth;
        }
    }
    return true;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    const std::string shown = utf8::lossy(text);
    std::string out = "\"";
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const char c = shown[i];
        const auto byte = static_cast<unsigned char>(c);
        // U+0080 to U+009F (the C1 controls) are escaped like the C0 ones.
        if (byte == 0xc2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) < 0xa0) {
            const auto code = static_cast<unsigned char>(shown[++i]);
            out += "\\u{";
            out += HEX[code >> 4];
            out += HEX[code & 0xf];
            out += '}';
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += "\\u{";
                    if (byte >= 0x10) out += HEX[byte >> 4];
                    out += HEX[byte & 0xf];
                    out += '}';
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

tolvane::Status check_slug(std::string_view slug) {
    const bool unsafe = slug.empty() || slug == "." || slug == ".." ||
                        slug.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
    if (unsafe) return tolvane::fail("unsafe skill slug: " + debug_quoted(slug));
    return {};
}

tolvane::Result<EntryTarget> entry_target(std::string_view name, std::string_view slug) {
    const std::vector<std::string_view> parts = components(name);
    if (!stays_inside(name, parts)) return tolvane::fail("unsafe zip entry name");
    EntryTarget target;
    target.folder = name.ends_with('/') || name.ends_with('\\');
    for (const std::string_view part : parts) {
        if (part == ".") continue;
        if (part == "..") return tolvane::fail("unsafe path component in " + debug_quoted(name));
        target.parts.emplace_back(part);
    }
    if (!target.parts.empty() && target.parts.front() == slug) target.parts.erase(target.parts.begin());
    return target;
}

}  // namespace skills
