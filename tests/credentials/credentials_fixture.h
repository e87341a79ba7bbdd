// A current account, an in-memory keychain that can also hold writes, a recorder of the events,
// and an empty credential cache, for the tests of provider credentials and of the binding.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "accounts/accounts.h"
#include "credentials/credentials.h"
#include "fakes/memory_secret_store.h"
#include "platform/calls.h"
#include "support/event_recorder.h"
#include "support/temp_home.h"

namespace credentials_testing {

// The in-memory store, whose writes can also be held until the test lets them go.
class GatedStore : public testing_support::MemorySecretStore {
public:
    tolvane::Status set(const std::string& name, const std::string& text) override {
        std::unique_lock<std::mutex> lock(gate_);
        ++sets_begun_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_sets_; });
        lock.unlock();
        return MemorySecretStore::set(name, text);
    }
    // A read answers what the item held when the read began, even when its answer is held and
    // arrives after a write (as a keychain reply already on its way would). Reads of the item made
    // unreadable fail.
    tolvane::Result<std::optional<std::string>> get(const std::string& name) override {
        {
            std::lock_guard<std::mutex> lock(gate_);
            if (unreadable_ == name) return tolvane::fail("the test store refuses to read this item");
        }
        const std::optional<std::string> seen = item(name);
        auto answered = MemorySecretStore::get(name);  // counts, holds, may fail
        if (!answered) return answered;
        return seen;
    }
    void make_unreadable(const std::string& name) {
        std::lock_guard<std::mutex> lock(gate_);
        unreadable_ = name;
    }
    void hold_sets() {
        std::lock_guard<std::mutex> lock(gate_);
        holding_sets_ = true;
    }
    void release_sets() {
        {
            std::lock_guard<std::mutex> lock(gate_);
            holding_sets_ = false;
        }
        changed_.notify_all();
    }
    void wait_for_sets(int n) {
        std::unique_lock<std::mutex> lock(gate_);
        changed_.wait(lock, [&] { return sets_begun_ >= n; });
    }

private:
    std::mutex gate_;
    std::condition_variable changed_;
    bool holding_sets_ = false;
    int sets_begun_ = 0;
    std::optional<std::string> unreadable_;
};

class CredentialsTest : public ::testing::Test {
protected:
    void SetUp() override {
        credentials::set_backend(store);
        platform::add_event_sink(events);
        ASSERT_TRUE(accounts::set_current("user_01"));
        credentials::forget_all();
    }
    void TearDown() override {
        credentials::forget_all();
        accounts::set_current(std::nullopt);
        platform::remove_event_sink(events);
        credentials::set_backend(nullptr);
    }

    std::size_t changed_events() const { return events->named("provider-credential-changed").size(); }

    testing_support::TempHome home;
    std::shared_ptr<GatedStore> store = std::make_shared<GatedStore>();
    std::shared_ptr<testing_support::RecordingEventSink> events =
        std::make_shared<testing_support::RecordingEventSink>();
};

}  // namespace credentials_testing
