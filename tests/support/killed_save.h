// A Save killed (SIGKILL: nothing of it runs on) at one step of its write of a file into the
// user's folder, for the tests of what the app finds after such a kill: the sweeps of what the
// write staged, at start-up and on an account switch.
//
// Thread-safety: forks; call it while no other thread of the test holds a lock the child needs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib/hook.h"
#include "platform/write_beside.h"

namespace testing_support {

// The step a Save is killed at: one of the hooks of platform/write_beside.h that is called with a
// folder and a name (`platform::named_beside`, `platform::taken_out_of_place`).
using KillStep = tolvane::Hook<void(const platform::Fd&, const std::string&)>;

// In a child process, stages `content` for `name` in `folder` through the Save's stage of `gitdir`
// (its spare folder "save-staging") and puts it in place, killed at `at`. Fails when the child
// ended otherwise (it could not open the folder, or never reached the step).
testing::AssertionResult kill_a_save_at(KillStep& at, const std::filesystem::path& gitdir,
                                        const std::filesystem::path& folder, const std::string& name,
                                        const std::string& content);

}  // namespace testing_support
