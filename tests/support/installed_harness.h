// The claude harness as an install leaves it, for the tests that start the app with a harness
// ready to run.
#pragma once

namespace testing_support {

class TempHome;

// A stamped program, which only exits, inside the harness's install folder in `home`.
void install_claude_harness(const TempHome& home);

}  // namespace testing_support
