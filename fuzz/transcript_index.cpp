// The reader of one line of a log's turn index. It has a fast path for the form it writes and
// falls back to the one JSON reader; the target holds both to one answer: whatever it reads, the
// JSON reader reads as an object with the same four fields, and an object the JSON reader gives
// with four sound fields is read with their values. A read entry is written and read back the same.
#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "json/json.h"
#include "transcript/logfile.h"

namespace {

// The entry the strict reader's value names, when its four fields are sound.
std::optional<transcript::TurnIndexEntry> entry_of(const json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    for (const char* key : {"t", "s", "n", "off"})
        if (!v.contains(key)) return std::nullopt;
    auto t = transcript::read_turn_kind(v["t"]);
    auto s = json::as_u64(v["s"]);
    auto n = json::as_u64(v["n"]);
    auto off = json::as_u64(v["off"]);
    if (!t || !s || !n || !off) return std::nullopt;
    return transcript::TurnIndexEntry{*t, *s, *n, *off};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::text_of(data, size);
    auto entry = transcript::read_index_entry(bytes);
    auto value = json::parse(bytes);
    const auto expected = value ? entry_of(*value) : std::nullopt;
    FUZZ_CHECK(entry.ok() == expected.has_value());
    if (!entry) {
        FUZZ_CHECK(!entry.error().empty());
        return 0;
    }
    FUZZ_CHECK(*entry == *expected);
    const std::string written = transcript::write_index_entry(*entry);
    auto again = transcript::read_index_entry(written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *entry);
    return 0;
}
