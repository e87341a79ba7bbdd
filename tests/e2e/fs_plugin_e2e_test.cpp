// The "fs" plugin through the built executable's bridge: a path that a NUL would cut short is
// refused whole, and nothing is made where the cut path points.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/app_process.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::AppProcess;
using testing_support::TempHome;

TEST(FsPluginE2E, MkdirOfAPathHoldingANulIsRefusedAndMakesNothing) {
    TempHome home;
    AppProcess app(home);
    auto client = app.client("main");
    const fs::path outside = home.root() / "outside";
    const fs::path data = home.data_home() / "com.tolvane.desktop";
    std::string up;
    for (auto it = home.root().begin(); it != home.root().end(); ++it) up += "/..";
    const std::string path = outside.string() + std::string(1, '\0') + up + data.string();

    auto made = client.call("plugin:fs|mkdir", nlohmann::json{{"path", path}}, std::chrono::seconds(20));
    ASSERT_TRUE(made) << made.error();
    EXPECT_FALSE(made->ok);
    EXPECT_EQ(made->value, "forbidden path: " + outside.string() + "\\u0000" + up + data.string());
    EXPECT_FALSE(fs::exists(outside));
}

}  // namespace
