// A failed memory write: the record it carries is the last one attached, and it shows as its
// message alone.
#include <gtest/gtest.h>

#include "memory/results.h"

namespace {
namespace results_test {

using memory::write::Outcome;
using memory::write::Step;
using memory::write::WriteError;
using memory::write::Written;

// The two records set different fields, so the comparison with `second` also shows that nothing is
// merged: a provider "claude" or 4 extracted facts left over from `first` would make it fail.
TEST(MemoryWriteResults, AnErrorKeepsTheLastRecordAndShowsOnlyItsMessage) {
    Written first;
    first.turn_seq = 6;
    first.provider = "claude";
    first.facts_extracted = 4;
    Written second;
    second.turn_seq = 9;
    second.turns_sent = 2;
    second.outcome = Outcome::NoFacts;

    // The error starts with no record at all. Its step is given once here and has to come through
    // both `with_after` calls unchanged.
    WriteError error = WriteError{"server_error: boom", std::nullopt, Step::Send}.with_after(first).with_after(second);
    EXPECT_EQ(error.after, second);
    EXPECT_EQ(error.step, Step::Send);
    EXPECT_EQ(error.display(), "server_error: boom");
}

// The expected names are written out as literals, so changing the text returned for a kind fails
// here even when the enumerator keeps its name.
TEST(MemoryWriteResults, ReportNamesFollowTheirKinds) {
    EXPECT_EQ(memory::write::outcome_name(Outcome::NothingNew), "nothing_new");
    EXPECT_EQ(memory::write::outcome_name(Outcome::NoUserText), "no_user_text");
    EXPECT_EQ(memory::write::outcome_name(Outcome::OnDevice), "on_device");
    EXPECT_EQ(memory::write::outcome_name(Outcome::NoFacts), "no_facts");
    EXPECT_EQ(memory::write::outcome_name(Outcome::Sent), "sent");
    EXPECT_EQ(memory::write::step_name(Step::Read), "read");
    EXPECT_EQ(memory::write::step_name(Step::Cursor), "cursor");
    EXPECT_EQ(memory::write::step_name(Step::Extract), "extract");
    EXPECT_EQ(memory::write::step_name(Step::Send), "send");
}

}  // namespace results_test
}  // namespace
