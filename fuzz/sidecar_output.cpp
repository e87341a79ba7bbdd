// The sidecar's output reader: the input is what the sidecar writes to a pipe, read line by line
// under a cap the first byte picks (and whether a line past it keeps its start), each line shown
// as the reader shows it (kept for the exit report, logged) and read as an event line. Beyond surviving any bytes: a line holds no line
// feed and no more than the cap; a shown line stays within its cap, keeps valid UTF-8 and, logged,
// holds no control character; an event's conversation id is part of its id.
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "ground/utf8.h"
#include "json/json.h"
#include "sidecar/event_ids.h"
#include "sidecar/output_text.h"

namespace {

using sidecar::output::capped;
using sidecar::output::LineReader;
using sidecar::output::Shown;

// What a pipe takes without a reader.
constexpr std::size_t MAX_OUTPUT = 60 * 1024;

std::size_t line_cap(unsigned char first) {
    static constexpr std::size_t CAPS[] = {1, 7, 64, std::string::npos};
    return CAPS[first & 3];
}

std::size_t shown_cap(unsigned char first) {
    static constexpr std::size_t CAPS[] = {40, 64, 300, 64 * 1024};
    return CAPS[(first >> 2) & 3];
}

void check_shown(const std::string& line, std::size_t dropped, std::size_t cap) {
    for (Shown how : {Shown::kept, Shown::logged}) {
        const std::string shown = capped("", line, dropped, how, cap);
        FUZZ_CHECK(shown.size() <= cap);
        FUZZ_CHECK(utf8::valid(shown));
        if (how == Shown::kept) continue;
        for (unsigned char c : shown) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    }
}

void check_event(const std::string& line) {
    if (!utf8::valid(line)) return;
    auto value = json::parse(line, {.duplicates = json::Duplicates::keep_last});
    if (!value) return;
    const auto label = sidecar::extract_window_label(*value);
    const auto conversation = sidecar::extract_conversation_id(*value);
    if (!conversation) return;
    FUZZ_CHECK(label.has_value());
    const std::string& id = (*value)["id"].get_ref<const std::string&>();
    FUZZ_CHECK(id.find(*conversation) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > MAX_OUTPUT) return -1;
    const std::size_t max_line = line_cap(data[0]);
    const std::size_t cap = shown_cap(data[0]);
    // The stdout reader drops a line past its cap whole; the error reader keeps its start.
    const auto past_cap = (data[0] & 0x10) != 0 ? LineReader::PastCap::drop_line : LineReader::PastCap::keep_start;
    int fds[2];
    FUZZ_CHECK(::pipe2(fds, O_CLOEXEC) == 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    const std::string_view output = fuzz::text_of(data + 1, size - 1);
    FUZZ_CHECK(::write(fds[1], output.data(), output.size()) == static_cast<ssize_t>(output.size()));
    ::close(fds[1]);
    LineReader reader(fds[0], max_line, past_cap);
    std::string line;
    while (reader.next(line) == LineReader::Outcome::line) {
        FUZZ_CHECK(line.find('\n') == std::string::npos);
        FUZZ_CHECK(max_line == std::string::npos || line.size() <= max_line);
        FUZZ_CHECK(past_cap == LineReader::PastCap::keep_start || reader.dropped() == 0 || line.empty());
        check_shown(line, reader.dropped(), cap);
        check_event(line);
    }
    ::close(fds[0]);
    return 0;
}
