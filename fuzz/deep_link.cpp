// The deep-link parser. Beyond surviving any bytes: a text it reads holds no NUL byte, and the URL
// names a scheme in lower case, writes out a text that reads back to the same URL (so the page
// that takes the link reads what was accepted), and is a Tolvane link exactly by scheme and length.
#include <cctype>

#include "fuzz_check.h"
#include "links/links.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    auto url = links::parse_url(text);
    if (!url) {
        FUZZ_CHECK(!url.error().empty());
        return 0;
    }
    // A NUL byte would end the text for the parser: the rest would be dropped unseen.
    FUZZ_CHECK(text.find('\0') == std::string_view::npos);
    FUZZ_CHECK(!url->scheme.empty());
    for (char c : url->scheme) FUZZ_CHECK(!std::isupper(static_cast<unsigned char>(c)));
    FUZZ_CHECK(url->text.find('\0') == std::string::npos);
    auto again = links::parse_url(url->text);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *url);
    const bool ours = url->scheme == links::APP_SCHEME || url->scheme == links::DEV_SCHEME;
    FUZZ_CHECK(links::is_tolvane_link(*url) == (ours && url->text.size() <= links::MAX_LINK_BYTES));
    return 0;
}
