/*
 * Writes a stub program into the harness's install folder under the test's home, then a
 * runtime.json that names it by path, version, arguments and environment.
 */
#include "support/installed_harness.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/temp_home.h"

namespace testing_support {

void install_claude_harness(const TempHome& home) {
    namespace fs = std::filesystem;
    const fs::path agent = home.app_data() / "machine" / "agents" / "claude-code";
    const fs::path program = agent / "runtime" / "bin" / "claude";
    write_file(program, "#!/bin/sh\nexit 0\n");
    // The script is started as a program, so it needs its execute bit.
    fs::permissions(program, fs::perms::owner_all);
    // Explicit arrays make `args` and `env` come out as [] and not null.
    write_file(agent / "runtime.json", nlohmann::json{{"version", "1.0.0"},
                                                      {"program", program.string()},
                                                      {"args", nlohmann::json::array()},
                                                      {"env", nlohmann::json::array()}}
                                           .dump());
}

}  // namespace testing_support
