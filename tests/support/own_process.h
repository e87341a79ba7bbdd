// A test whose work turns on a switch the product keeps for the rest of its run (state saving,
// turned off for good once a record of a newer build has been read) runs its body in a child of
// this test binary: in the process it shares with the tests after it, every later save would
// quietly write nothing.
#pragma once

namespace testing_support {

// Set in the child's environment to the full name of the one test it runs.
inline constexpr const char* OWN_PROCESS_TEST = "TOLVANE_TEST_IN_OWN_PROCESS";

// True in the parent, once this test binary has run the current test again in a child and
// checked that it passed there: the caller returns. False in that child: the caller goes on
// with the test's body.
//     if (testing_support::ran_in_own_process()) return;
bool ran_in_own_process();

}  // namespace testing_support
