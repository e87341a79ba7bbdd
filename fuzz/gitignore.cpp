// The gitignore matcher: the bytes before the first NUL are an ignore file's text, the lines after
// it paths below the file's folder (a trailing "/" marks a folder). Beyond surviving any bytes
// (and matching in well under a second, whatever "*" and "**" the patterns pile up): a plain
// relative path gets the same answer asked relative or absolute.
#include <filesystem>

#include "fuzz_check.h"
#include "gitignore/gitignore.h"

namespace {

// No empty, "." or ".." part and no leading "/": the form a walk holds, which the absolute path
// below the base gives back unchanged.
bool is_plain(std::string_view relative) {
    if (relative.empty() || relative.front() == '/') return false;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view part = relative.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text_of(data, size);
    const std::size_t split = input.find('\0');
    const std::string_view patterns = input.substr(0, split);
    const std::filesystem::path base = "/fuzz/base";
    const auto rules = gitignore::Rules::parse(base, patterns);
    (void)rules.empty();
    if (split == std::string_view::npos) return 0;
    std::string_view paths = input.substr(split + 1);
    while (!paths.empty()) {
        const std::size_t end = std::min(paths.find('\n'), paths.size());
        std::string_view relative = paths.substr(0, end);
        paths.remove_prefix(std::min(end + 1, paths.size()));
        const bool is_dir = !relative.empty() && relative.back() == '/';
        if (is_dir) relative.remove_suffix(1);
        const auto answer = rules.matched_relative(relative, is_dir);
        (void)rules.nearest_match(relative, is_dir);
        if (is_plain(relative) && relative.find('\0') == std::string_view::npos)
            FUZZ_CHECK(rules.matched(base / std::string(relative), is_dir) == answer);
    }
    return 0;
}
