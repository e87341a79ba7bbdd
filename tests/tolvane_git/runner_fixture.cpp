/*
 * Answers the tests' questions about the fake git from the call log it writes: the log is read and
 * parsed afresh on each request, in the order of the calls. A failed git result becomes an
 * exception.
 */
#include "tolvane_git/runner_fixture.h"

#include <gtest/gtest.h>

#include <sstream>

namespace runner_fixture {

std::vector<RunnerRepo::Call> RunnerRepo::calls() const {
    std::vector<Call> out;
    std::istringstream in(testing_support::read_file(state() / "calls"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Call c;
        fields >> c.time;
        // The rest of the line is kept whole, inner spaces included.
        std::getline(fields >> std::ws, c.sub);
        out.push_back(c);
    }
    return out;
}

std::vector<RunnerRepo::Call> RunnerRepo::calls_of(const std::string& sub) const {
    std::vector<Call> out;
    for (const Call& c : calls())
        if (c.sub == sub) out.push_back(c);
    return out;
}

std::string RunnerRepo::must(const tolvane::Result<std::string>& r) {
    if (!r) throw std::runtime_error("git failed in the fixture: " + r.error());
    return *r;
}

}  // namespace runner_fixture
