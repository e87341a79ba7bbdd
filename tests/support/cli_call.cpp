#include "support/cli_call.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace testing_support {

nlohmann::ordered_json call_ok(const AppProcess& app, const std::string& window, const std::string& command,
                               const nlohmann::ordered_json& args, std::chrono::milliseconds deadline) {
    const CliResult result = app.run_cli({"call", "--window", window, command, args.dump()}, deadline);
    EXPECT_EQ(result.code, 0) << command << ": " << result.out << result.err;
    try {
        return nlohmann::ordered_json::parse(result.out);
    } catch (const std::exception&) {
        ADD_FAILURE() << command << " answered no JSON: " << result.out << result.err;
        return nullptr;
    }
}

}  // namespace testing_support
