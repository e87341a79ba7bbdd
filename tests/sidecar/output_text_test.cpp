// The sidecar's output split into lines at a cap, on a real pipe whose writer hands its bytes over
// in the pieces a case names, each piece only once the reader has taken everything before it: a
// line's CR and its LF can then arrive in two reads.
#include "sidecar/output_text.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/poll.h"

namespace {
namespace output_text_test {

using sidecar::output::LineReader;
using namespace std::chrono_literals;

struct Read {
    std::string line;
    std::size_t dropped = 0;
    bool operator==(const Read&) const = default;
};

void PrintTo(const Read& read, std::ostream* out) {
    *out << "{" << read.line.size() << " bytes \"" << read.line.substr(0, 8) << "…\", dropped " << read.dropped << "}";
}

// Every line the reader hands out of `pieces`, written one after the other into a pipe.
std::vector<Read> lines_of(const std::vector<std::string>& pieces, std::size_t cap, LineReader::PastCap past_cap) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([&] {
        for (const std::string& piece : pieces) {
            EXPECT_EQ(::write(fds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
            // The reader has read all of it before the next piece comes.
            EXPECT_TRUE(testing_support::poll_until(
                [&] {
                    int queued = 0;
                    return ::ioctl(fds[0], FIONREAD, &queued) == 0 && queued == 0;
                },
                30s));
        }
        ::close(fds[1]);
    });
    LineReader reader(fds[0], cap, past_cap);
    std::vector<Read> reads;
    std::string line;
    while (reader.next(line) == LineReader::Outcome::line) reads.push_back({line, reader.dropped()});
    writer.join();
    ::close(fds[0]);
    return reads;
}

// A line of exactly the cap keeps all of it whether its CR LF comes in one read or two; one byte
// more is past the cap. A CR that no LF follows belongs to the line.
TEST(SidecarOutputLines, ALineOfExactlyTheCapIsKeptWhereverItsLineEndFalls) {
    constexpr std::size_t CAP = 64;
    const std::string full(CAP, 'a');
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        Read keep_start;
        Read drop_line;
    };
    const std::vector<Case> cases = {
        {"the cap, LF", {full + "\n"}, {full, 0}, {full, 0}},
        {"the cap, CR LF in one read", {full + "\r\n"}, {full, 0}, {full, 0}},
        {"the cap, CR then LF", {full + "\r", "\n"}, {full, 0}, {full, 0}},
        {"one over, CR then LF", {full + "b\r", "\n"}, {full, 1}, {"", CAP + 1}},
        {"the cap, CR then more", {full + "\r", "b\n"}, {full, 2}, {"", CAP + 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> pieces = c.pieces;
        pieces.push_back("next\n");
        EXPECT_EQ(lines_of(pieces, CAP, LineReader::PastCap::keep_start),
                  (std::vector<Read>{c.keep_start, {"next", 0}}));
        EXPECT_EQ(lines_of(pieces, CAP, LineReader::PastCap::drop_line),
                  (std::vector<Read>{c.drop_line, {"next", 0}}));
    }
}

}  // namespace output_text_test
}  // namespace
