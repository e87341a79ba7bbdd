// Races against the install hook (the git setup's install): while it downloads, a removal or a
// second install of the same tool must be refused rather than run beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "runtime/git.h"
#include "runtime/install_world.h"
#include "runtime/installed.h"
#include "runtime/runtime.h"

namespace {
namespace hostile_install_race_test {

namespace fs = std::filesystem;
using install_world::World;

TEST(RuntimeHostileInstallRace, TheInstallHookHoldsItsToolAgainstRemovalAndASecondInstall) {
    World world;
    // A first install, so there is something a removal could delete.
    ASSERT_TRUE(runtime::install("git", [](const std::string&) {}));
    const fs::path folder = machine::install_dir("git").value();
    const fs::path stamp = runtime::stamp_path("git").value();
    ASSERT_TRUE(fs::exists(stamp));

    world.fake.set_artifact_mode("git", testing_support::GIT_VERSION, testing_support::ArtifactMode::stall);
    auto running = std::async(std::launch::async, [] { return runtime::install("git", [](const std::string&) {}); });
    ASSERT_TRUE(world.fake.wait_for_stall(std::chrono::seconds(10)));

    auto removed = runtime::remove("git");
    // Checked without ASSERT: the stalled install must still be released below.
    EXPECT_FALSE(removed);
    if (!removed) {
        EXPECT_EQ(removed.error(), "git is installing right now — try again once it finishes.");
    }
    EXPECT_TRUE(fs::exists(stamp)) << "the removal deleted the stamp under a running install";
    EXPECT_FALSE(world.registry->begin("git", "harness", "installing").has_value())
        << "a second install of git could start beside the running one";

    world.fake.release_stalls();
    auto installed = running.get();
    EXPECT_TRUE(installed) << installed.error();
    EXPECT_TRUE(runtime::managed("git").has_value());
    // Once the hook's install is over the tool is free again.
    EXPECT_TRUE(world.registry->begin("git", "harness", "installing").has_value());
}

}  // namespace hostile_install_race_test
}  // namespace
