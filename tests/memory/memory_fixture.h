// What the memory tests share: a temporary home, an in-memory keychain, a signed-in account made
// to order (user, organization, feature flags) and the memory state of the process emptied before
// and after each test.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "auth/session.h"
#include "fakes/fake_api.h"
#include "fakes/memory_secret_store.h"
#include "memory/cache.h"
#include "memory/client.h"
#include "support/command_call.h"
#include "support/temp_home.h"
#include "tolvane_http/tolvane_http.h"

namespace memory_testing {

// A fresh access token (an hour left) with these claims; no `organizationId` when `organization`
// is none.
std::string access_token(const std::string& user, const std::optional<std::string>& organization,
                         const std::vector<std::string>& flags = {"desktop-memory"});

// Empties the process-wide memory state the Parts keep: the prompt, the cache and its flags.
inline void forget_memory_state() {
    *memory::client::PROMPT.lock() = std::nullopt;
    *memory::cache::CACHE.lock() = std::nullopt;
    memory::cache::SEND_SYNC_RUNS.store(false);
}

class MemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        forget_memory_state();
        *auth::SESSION_CACHE.lock() = {};
    }
    void TearDown() override {
        accounts::set_current(std::nullopt);
        *auth::SESSION_CACHE.lock() = {};
        forget_memory_state();
    }

    // Makes `account` the current account with a stored session holding `token`; returns the
    // token. The token's user need not be the account (a stale item, a test of another owner).
    std::string sign_in_with(const std::string& account, const std::string& token) {
        EXPECT_TRUE(accounts::set_current(account));
        const std::string stored =
            auth::encode_session(auth::StoredSession{token, "rt-" + account, std::nullopt}).value();
        store->put(account + ":workos-session", stored);
        *auth::SESSION_CACHE.lock() = {};
        return token;
    }
    // `user` signed in as its own account.
    std::string sign_in(const std::string& user, const std::optional<std::string>& organization,
                        const std::vector<std::string>& flags = {"desktop-memory"}) {
        return sign_in_with(user, access_token(user, organization, flags));
    }
    void sign_out() {
        accounts::set_current(std::nullopt);
        *auth::SESSION_CACHE.lock() = {};
    }

    testing_support::TempHome home;
    testing_support::ScopedMemoryStore store;
};

// The same with `FakeApi` as the maker's API service.
class MemoryApiTest : public MemoryTest {
protected:
    void SetUp() override {
        MemoryTest::SetUp();
        tolvane_http::forget_client_for_tests();
    }
    void TearDown() override {
        // Drop the kept-alive connections first, so the fake stops at once.
        tolvane_http::forget_client_for_tests();
        MemoryTest::TearDown();
    }

    testing_support::FakeApi api;
    testing_support::ScopedEnv base{"TOLVANE_API_BASE", api.base()};
};

}  // namespace memory_testing
