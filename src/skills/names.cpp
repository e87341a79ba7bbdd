// Slug and entry-name checks, and the quoted form of names in error texts.
#include "skills/names.h"

#include "ground/utf8.h"

namespace skills {
namespace {

// Components separated by `/`; empty ones (a doubled or trailing `/`) are not components.
std::vector<std::string_view> components(std::string_view name) {
    // The parts are views into `name` and must not outlive it. For "a//b/" they are "a" and "b".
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
    // Has to look at the name itself: `components` drops the empty piece before a leading `/`, so
    // "/etc" would look like "etc".
    if (name.starts_with('/')) return false;
    std::size_t depth = 0;
    for (const std::string_view part : parts) {
        if (part == "..") {
            // Checked at every step, not on the final depth: "a/../b" passes, while "../a/b" fails
            // at once although it ends deeper than it began.
            if (depth == 0) return false;
            --depth;
        } else if (part != ".") {
            ++depth;
        }
    }
    return true;
}

}  // namespace


tolvane::Status check_slug(std::string_view slug) {
    // The explicit length 3 keeps the NUL in the searched set; a plain literal would end before
    // it.
    const bool unsafe = slug.empty() || slug == "." || slug == ".." ||
                        slug.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
    if (unsafe) return tolvane::fail("unsafe skill slug: " + utf8::debug_quoted(slug));
    return {};
}

tolvane::Status check_entry_depth(std::string_view name) {
    std::size_t count = 0;
    for (const std::string_view part : components(name)) {
        // A `..` counts as a component, a `.` does not: "a/./b" has 2. The byte limit covers the
        // whole name, separators included.
        if (part != ".") ++count;
    }
    if (count <= MAX_ENTRY_COMPONENTS && name.size() <= MAX_ENTRY_NAME_BYTES) return {};
    constexpr std::size_t SHOWN = 200;
    return tolvane::fail("zip entry name too deep or too long (more than " + std::to_string(MAX_ENTRY_COMPONENTS) +
                         " path components or " + std::to_string(MAX_ENTRY_NAME_BYTES) +
                         " bytes): " + utf8::debug_quoted(name.substr(0, SHOWN)) + (name.size() > SHOWN ? "..." : ""));
}

tolvane::Result<EntryTarget> entry_target(std::string_view name, std::string_view slug) {
    const std::vector<std::string_view> parts = components(name);
    if (!stays_inside(name, parts)) return tolvane::fail("unsafe zip entry name");
    EntryTarget target;
    // Read from the stored name, since splitting has already lost a trailing `/`.
    target.folder = name.ends_with('/') || name.ends_with('\\');
    for (const std::string_view part : parts) {
        if (part == ".") continue;
        // Reached by names such as "a/../b", which stay inside but still hold a `..`.
        if (part == "..") return tolvane::fail("unsafe path component in " + utf8::debug_quoted(name));
        target.parts.emplace_back(part);
    }
    // Removed once, and after the `.` components are gone: for slug "pdf", "./pdf/pdf/x.md" gives
    // "pdf/x.md".
    if (!target.parts.empty() && target.parts.front() == slug) target.parts.erase(target.parts.begin());
    return target;
}

}  // namespace skills
