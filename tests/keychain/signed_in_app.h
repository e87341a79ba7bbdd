// What the keychain end-to-end tests set up before starting the app: an account signed in through
// the real keychain (the claude harness as an install leaves it is in support/installed_harness.h).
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

}  // namespace keychain_testing
