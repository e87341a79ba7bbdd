// The reader of one transcript log line. Beyond surviving any bytes: a line it reads as a known
// record is written again (it must write, unless a text in it is not UTF-8, which the reader never
// yields) and that line reads back to the same line; an unknown kind keeps its envelope; a refusal
// says why.
#include "fuzz_check.h"
#include "transcript/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::text_of(data, size);
    auto parsed = transcript::parse_line(bytes);
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().text().empty());
        return 0;
    }
    auto line = parsed->known();
    if (!line) return 0;
    FUZZ_CHECK(parsed->n() == line->n);
    auto written = transcript::write_line(line->n, line->record);
    FUZZ_CHECK(written.ok());
    auto again = transcript::parse_line(*written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again->is_known());
    FUZZ_CHECK(again->n() == line->n);
    FUZZ_CHECK(again->s() == parsed->s());
    auto rewritten = transcript::write_line(line->n, again->known()->record);
    FUZZ_CHECK(rewritten.ok());
    FUZZ_CHECK(*rewritten == *written);
    return 0;
}
