// Every fault the model trials found, replayed as the shortest sequence that showed it
// (model/found_faults.cpp): each must hold since its mend; those found on the exFAT image hold on
// the tests' FUSE passthrough stacked over one too; the draws each row names must land. A sequence
// on a kind of folder this machine cannot make is skipped, saying why.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model/driver.h"
#include "model/found_faults.h"
#include "support/process_tree.h"

namespace {
namespace found_faults_test {

using namespace model_trials;

class FoundFaults : public ::testing::TestWithParam<FoundFault> {};

}  // namespace found_faults_test
}  // namespace

namespace model_trials {
// A row shows as its name in the test's messages.
void PrintTo(const FoundFault& fault, std::ostream* out) { *out << fault.name; }
}  // namespace model_trials

namespace {
namespace found_faults_test {

TEST_P(FoundFaults, TheSequenceHolds) {
    const FoundFault& fault = GetParam();
    std::string why;
    auto mount = FolderMount::make(fault.kind, why);
    if (!mount) GTEST_SKIP() << why;
    testing_support::become_subreaper();
    Settings settings;
    settings.kind = fault.kind;
    settings.folders = mount->root();
    settings.mode = fault.mode;
    if (fault.mode == Mode::program) settings.program = TOLVANE_MODEL_APP;
    const Outcome outcome = run_sequence(parse_sequence(fault.sequence), settings);
    std::string problems;
    for (const std::string& problem : outcome.problems) problems += "\n  " + problem;
    EXPECT_TRUE(outcome.problems.empty()) << fault.what << "\nfailed at step " << outcome.failed_step.value_or(-1)
                                          << ": " << outcome.failed_op << problems;
    // A draw that shows the fault and no longer lands leaves the row showing nothing.
    for (const std::string& draw : fault.draws)
        EXPECT_NE(std::find(outcome.landed.begin(), outcome.landed.end(), draw), outcome.landed.end())
            << "the draw \"" << draw << "\" of the row did not land";
}

// The rows found on the exFAT image, on the passthrough stacked over one.
std::vector<FoundFault> caseless_rows_stacked() {
    std::vector<FoundFault> rows;
    for (FoundFault row : found_faults()) {
        if (row.kind != FolderKind::caseless) continue;
        row.kind = FolderKind::stacked;
        rows.push_back(std::move(row));
    }
    return rows;
}

const auto row_name = [](const ::testing::TestParamInfo<FoundFault>& info) { return info.param.name; };
INSTANTIATE_TEST_SUITE_P(Table, FoundFaults, ::testing::ValuesIn(found_faults()), row_name);
INSTANTIATE_TEST_SUITE_P(Stacked, FoundFaults, ::testing::ValuesIn(caseless_rows_stacked()), row_name);

}  // namespace found_faults_test
}  // namespace
