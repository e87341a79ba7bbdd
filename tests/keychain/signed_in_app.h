// What the keychain end-to-end tests set up before starting the app: an account signed in through
// the real keychain, and the claude harness as an install leaves it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace testing_support {
class TempHome;
}

namespace keychain_testing {

// Records `account` as the home's current account and stores its session item, holding a token
// with `claims` and `refresh_token`. Answers the access token; none (a test failure added) when
// secret-tool cannot store the item.
std::optional<std::string> sign_in(const testing_support::TempHome& home, const std::string& account,
                                   const nlohmann::json& claims, const std::string& refresh_token);

// The claude harness as installed: a stamped program, which only exits, inside its install folder.
void install_claude_harness(const testing_support::TempHome& home);

}  // namespace keychain_testing
