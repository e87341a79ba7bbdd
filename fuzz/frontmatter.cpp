// The front-matter reader of entry and activity files. Beyond surviving any bytes: the split into
// lines never keeps a line feed, one_line leaves no line break, trimmed is a part of its text, and
// a parse keeps the body as the tail of the text.
#include "activity_capture/frontmatter.h"
#include "fuzz_check.h"
#include "ground/utf8.h"

namespace fm = activity_capture::frontmatter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    for (std::string_view line : fm::lines(text)) FUZZ_CHECK(line.find('\n') == std::string_view::npos);
    const std::string shown = fm::one_line(text);
    FUZZ_CHECK(shown.find('\n') == std::string::npos && shown.find('\r') == std::string::npos);
    const std::string_view trimmed = fm::trimmed(text);
    FUZZ_CHECK(trimmed.empty() || text.find(trimmed) != std::string_view::npos);
    (void)fm::list(text);
    (void)fm::unquote(text);

    auto parsed = fm::parse(text);
    if (!parsed) return 0;
    FUZZ_CHECK(text.starts_with("---\n"));
    FUZZ_CHECK(text.ends_with(parsed->body));
    for (const auto& [key, value] : parsed->pairs) {
        FUZZ_CHECK(parsed->get(key).has_value());
        for (const std::string& item : fm::list(value)) FUZZ_CHECK(!item.empty());
    }
    return 0;
}
