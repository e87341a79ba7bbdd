#include "keychain/signed_in_app.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "fakes/fake_idp.h"
#include "keychain/keychain_fixture.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace keychain_testing {

std::optional<std::string> sign_in(const testing_support::TempHome& home, const std::string& account,
                                   const nlohmann::json& claims, const std::string& refresh_token) {
    testing_support::record_current_account(home, account);
    const std::string access = testing_support::FakeIdp::make_token(claims);
    const auto stored = secret_tool({"store", "--label=s", "service", "com.tolvane.desktop", "account", account + ":workos-session"},
                                    nlohmann::json{{"access_token", access}, {"refresh_token", refresh_token}}.dump());
    if (stored.status.code != 0) {
        ADD_FAILURE() << "secret-tool store: " << stored.err;
        return std::nullopt;
    }
    return access;
}

void install_claude_harness(const testing_support::TempHome& home) {
    namespace fs = std::filesystem;
    const fs::path agent = home.app_data() / "machine" / "agents" / "claude-code";
    const fs::path program = agent / "runtime" / "bin" / "claude";
    testing_support::write_file(program, "#!/bin/sh\nexit 0\n");
    fs::permissions(program, fs::perms::owner_all);
    testing_support::write_file(agent / "runtime.json", nlohmann::json{{"version", "1.0.0"},
                                                                       {"program", program.string()},
                                                                       {"args", nlohmann::json::array()},
                                                                       {"env", nlohmann::json::array()}}
                                                            .dump());
}

}  // namespace keychain_testing
