#include "memory_fixture.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "fakes/fake_idp.h"

namespace memory_testing {

std::string access_token(const std::string& user, const std::optional<std::string>& organization,
                         const std::vector<std::string>& flags) {
    nlohmann::json claims = {{"userId", user}, {"feature_flags", flags}};
    if (organization) claims["organizationId"] = *organization;
    claims["exp"] = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                        .count();
    return testing_support::FakeIdp::make_token(claims);
}

}  // namespace memory_testing
