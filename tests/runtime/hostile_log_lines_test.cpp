// The npm and uv roads log the manifest's package, version and pin: text from an unsigned
// download, which must not be able to start a log line of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fakes/download_fake.h"
#include "runtime/install_event.h"
#include "runtime/npm_install.h"
#include "runtime/uv_install.h"
#include "search_path/search_path.h"
#include "support/command_call.h"
#include "support/hook_override.h"
#include "support/installer_resources.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace hostile_log_lines_test {

using runtime::UpstreamPackage;
using testing_support::HookOverride;
using testing_support::ScopedEnv;

// Runs both install roads with a package whose name, version and pin all carry line breaks, then
// checks that each captured message naming the package is a single line. The PATH helper feeds the
// search path hook, while the environment overrides point the roads at the temporary home and the
// fake registry. Each road gets its own log capture, so one road's messages cannot satisfy the
// check for the other.
std::string hostile_log_process_path() {
    const char* path = std::getenv("PATH");
    // getenv gives null when PATH is unset, and building a std::string from null is undefined
    // behaviour.
    return path ? path : "";
}

struct HostileRoad {
    std::string name;
    std::function<tolvane::Status(const UpstreamPackage&, const runtime::EventSink&)> install;
};

TEST(RuntimeHostileLogLines, ManifestTextInTheRoadsLinesStartsNoLineOfItsOwn) {
    // Declared before the overrides that use its paths, so it is destroyed after they are undone.
    testing_support::TempHome home;
    testing_support::make_installer_resources(home.root() / "resources");
    testing_support::DownloadFake fake;
    ScopedEnv resources{"TOLVANE_RESOURCE_DIR", (home.root() / "resources").string()};
    ScopedEnv registry{"npm_config_registry", fake.npm_registry()};
    ScopedEnv uv_log{"FAKE_UV_LOG", (home.root() / "fake-uv.log").string()};
    HookOverride<tolvane::Result<std::string>()> path{search_path::expanded_path_off_runtime,
                                                      [] { return tolvane::Result<std::string>(hostile_log_process_path()); }};
    const std::vector<HostileRoad> roads = {{"npm", runtime::install_npm}, {"uv", runtime::install_uv}};
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        testing_support::LogCapture capture(logging::Level::info);
        runtime::EventSink sink(nullptr, "forged-tool", [](const runtime::InstallEvent&) {});
        // Both break styles occur: a lone \n in the package and the pin, \r\n in the version.
        const UpstreamPackage package{"forged-tool", "fake-missing\nERROR forged by the package", "bin",
                                      "1.0.0\r\nERROR forged by the version",
                                      std::optional<std::string>("sha512-x\nERROR forged by the pin")};
        (void)road.install(package, sink);
        // Without this flag the loop would also pass when nothing naming the package was logged.
        bool logged = false;
        for (const auto& message : capture.messages()) {
            if (message.find("fake-missing") == std::string::npos) continue;
            logged = true;
            EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
        }
        EXPECT_TRUE(logged);
    }
}

}  // namespace hostile_log_lines_test
}  // namespace
