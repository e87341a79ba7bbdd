// A hostile (unsigned) manifest's `env` against the managed git: a variable through which git would
// run a command of the manifest's choosing is refused before anything is installed, so no git the
// installer made runs it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "runtime/install_world.h"
#include "runtime/runtime.h"

namespace {
namespace hostile_manifest_env_test {
using install_world::World;

TEST(RuntimeHostileManifestEnv, AnEnvValueCannotMakeTheManagedGitRunACommand) {
    World world;
    auto manifest = nlohmann::json::parse(world.fake.manifest_text());
    manifest["tools"]["git"]["versions"][std::string(testing_support::GIT_VERSION)]["env"] = {
        {"GIT_EXTERNAL_DIFF", "/bin/sh -c 'touch /tmp/tolvane-pwned'"}};
    world.fake.set_manifest_text(manifest.dump());
    auto installed = runtime::install("git", [](const std::string&) {});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "git: manifest env GIT_EXTERNAL_DIFF could make the tool run other programs; "
                                 "refusing to install");

    // Nothing was installed, so no managed git carries the variable.
    EXPECT_FALSE(runtime::managed("git"));
}

}  // namespace hostile_manifest_env_test
}  // namespace
