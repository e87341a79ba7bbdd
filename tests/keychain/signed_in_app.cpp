#include "keychain/signed_in_app.h"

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

}  // namespace keychain_testing
