// What the sign-in tests share: a temporary home with user_01 current, an in-memory keychain, the
// events and log lines the core sent, an empty session cache, and tokens made to order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "auth/session.h"
#include "fakes/fake_idp.h"
#include "fakes/memory_secret_store.h"
#include "platform/calls.h"
#include "support/event_recorder.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace auth_testing {

inline constexpr const char* ACCOUNT = "user_01";
inline const std::string ITEM = std::string(ACCOUNT) + ":workos-session";

inline std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An access token of `user` (none: no user claim) expiring `expires_in` from now.
inline std::string token(const std::optional<std::string>& user, std::int64_t expires_in,
                         nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json claims = std::move(extra);
    if (user) claims["userId"] = *user;
    claims["exp"] = unix_now() + expires_in;
    return testing_support::FakeIdp::make_token(claims);
}
inline std::string fresh_token(nlohmann::json extra = nlohmann::json::object()) {
    return token(ACCOUNT, 3600, std::move(extra));
}
inline std::string expired_token(nlohmann::json extra = nlohmann::json::object()) {
    return token(ACCOUNT, -10, std::move(extra));
}

inline std::string stored(const auth::StoredSession& session) { return auth::encode_session(session).value(); }

class AuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        *auth::SESSION_CACHE.lock() = {};
        ASSERT_TRUE(accounts::set_current(std::string(ACCOUNT)));
        platform::add_event_sink(events);
    }
    void TearDown() override {
        platform::remove_event_sink(events);
        accounts::set_current(std::nullopt);
        *auth::SESSION_CACHE.lock() = {};
    }

    // Puts a session into user_01's item, as an earlier run left it.
    void keep_in_keychain(const auth::StoredSession& session) { store->put(ITEM, stored(session)); }

    std::size_t events_named(const std::string& name) const { return events->named(name).size(); }

    testing_support::TempHome home;
    testing_support::ScopedMemoryStore store;
    std::shared_ptr<testing_support::RecordingEventSink> events =
        std::make_shared<testing_support::RecordingEventSink>();
    testing_support::LogCapture logs;
};

}  // namespace auth_testing
