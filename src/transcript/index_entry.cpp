// The lines of a log's turn index: written compact, read back through a fast path for that form
// and through the one JSON reader for anything else.
#include <limits>

#include "json/json.h"
#include "transcript/logfile.h"

namespace transcript {

std::string write_index_entry(const TurnIndexEntry& entry) {
    json::Ordered out = json::Ordered::object();
    out["t"] = text_of(entry.t);
    out["s"] = entry.s;
    out["n"] = entry.n;
    out["off"] = entry.off;
    return json::compact(out);
}

namespace {

// Reads a decimal u64 at the front of `text`, advancing past it; no sign, no leading zero, no
// overflow.
bool entry_take_u64(std::string_view& text, std::uint64_t& out) {
    std::size_t i = 0;
    std::uint64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
        ++i;
    }
    if (i == 0 || (i > 1 && text[0] == '0')) return false;
    out = value;
    text.remove_prefix(i);
    return true;
}

bool entry_take(std::string_view& text, std::string_view prefix) {
    if (text.substr(0, prefix.size()) != prefix) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// The index's own compact form, read without the general reader: an index of a long log holds
// tens of thousands of these lines, and opening reads them all. Anything else goes to the reader.
std::optional<TurnIndexEntry> read_written_entry(std::string_view text) {
    TurnIndexEntry entry;
    if (!entry_take(text, "{\"t\":\"")) return std::nullopt;
    auto quote = text.find('"');
    if (quote == std::string_view::npos) return std::nullopt;
    auto kind = turn_kind_from(text.substr(0, quote));
    if (!kind) return std::nullopt;
    entry.t = *kind;
    text.remove_prefix(quote + 1);
    if (!entry_take(text, ",\"s\":") || !entry_take_u64(text, entry.s) || !entry_take(text, ",\"n\":") ||
        !entry_take_u64(text, entry.n) || !entry_take(text, ",\"off\":") || !entry_take_u64(text, entry.off) ||
        text != "}")
        return std::nullopt;
    return entry;
}

}  // namespace

tolvane::Result<TurnIndexEntry> read_index_entry(std::string_view bytes) {
    if (auto fast = read_written_entry(bytes)) return *fast;
    auto parsed = json::parse(bytes);
    if (!parsed) return tolvane::fail(parsed.error().text());
    const auto& v = *parsed;
    if (!v.is_object()) return tolvane::fail("invalid type: " + json::describe(v) + ", expected an index entry");
    TurnIndexEntry entry;
    for (const char* key : {"t", "s", "n", "off"}) {
        if (!v.contains(key)) return tolvane::fail(std::string("missing field `") + key + "`");
    }
    auto kind = read_turn_kind(v["t"]);
    if (!kind) return tolvane::fail(kind.error());
    entry.t = *kind;
    auto s = json::as_u64(v["s"]);
    auto n = json::as_u64(v["n"]);
    auto off = json::as_u64(v["off"]);
    if (!s) return tolvane::fail(s.error());
    if (!n) return tolvane::fail(n.error());
    if (!off) return tolvane::fail(off.error());
    entry.s = *s;
    entry.n = *n;
    entry.off = *off;
    return entry;
}

}  // namespace transcript
