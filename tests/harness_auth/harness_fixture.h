// The agent CLIs' sign-in tests: the resolvers pointed at the fake CLIs and the fake sidecar
// script, a temporary HOME, an in-memory keychain with a current account, a recorder of the
// events and a counting keychain probe for Mistral.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "accounts/accounts.h"
#include "app/register_commands.h"
#include "auth/harness_auth.h"
#include "commands/commands.h"
#include "credentials/credentials.h"
#include "fakes/memory_secret_store.h"
#include "platform/calls.h"
#include "sidecar/harness_paths.h"
#include "support/base64.h"
#include "support/build_paths.h"
#include "support/command_call.h"
#include "support/event_recorder.h"
#include "support/hook_override.h"
#include "support/temp_home.h"

namespace harness_testing {

// Puts local fakes behind the calls through which the sign-in code reaches programs, credentials
// and the keychain. SetUp installs the credential backend and the event recorder and picks an
// account before it registers the commands. The hook members redirect the CLI, sidecar and
// keychain lookups while the fixture lives. A test goes in through call(), which runs a registered
// command, or through check(), which asks the status function directly, and then reads the answer,
// the recorded events or the probe counter.
inline std::filesystem::path fakes_dir() { return testing_support::tests_dir() / "fakes"; }

// An ofstream does not create folders, so the parents are made first. The temporary stream closes
// at the end of its statement, so a program started afterwards finds the whole text.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// "header.payload.signature" with `claims` as the payload (URL-safe base64, no padding).
inline std::string token_with(const nlohmann::json& claims) {
    return "eyJhbGciOiJub25lIn0." + testing_support::base64(claims.dump(), true) + ".sig";
}

class HarnessAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        credentials::set_backend(store.shared());
        platform::add_event_sink(events);
        // A failure here leaves SetUp early; GoogleTest then skips the test body but still runs
        // TearDown.
        ASSERT_TRUE(accounts::set_current("user_01"));
        credentials::forget_all();
        tolvane::register_all(commands);
    }
    void TearDown() override {
        credentials::forget_all();
        accounts::set_current(std::nullopt);
        platform::remove_event_sink(events);
    }

    testing_support::CommandAnswer call(const std::string& name, nlohmann::json args) {
        return testing_support::call_command(commands, name, std::move(args));
    }
    // The answer of `check_harness_auth` as compact JSON in its key order, or its error text.
    std::string check(const std::string& harness) {
        const auto status = auth::check_harness_auth(harness);
        return status ? auth::to_json(*status).dump() : status.error();
    }

    testing_support::TempHome home;
    testing_support::ScopedMemoryStore store;
    std::shared_ptr<testing_support::RecordingEventSink> events =
        std::make_shared<testing_support::RecordingEventSink>();
    tolvane::Commands commands;
    // Atomic, so the count stays right even if the hook runs on another thread than the test's.
    std::atomic<int> keychain_probes{0};
    bool keychain_holds_key = false;

    testing_support::HookOverride<tolvane::Result<std::filesystem::path>(const std::string&)> clis{
        sidecar::resolve_harness, [](const std::string& harness) -> tolvane::Result<std::filesystem::path> {
            const auto dir = fakes_dir() / "agent_clis";
            if (harness == "claude-code") return dir / "claude";
            if (harness == "codex") return dir / "codex";
            if (harness == "mistral") return dir / "vibe";
            // An id without a fake fails here, so a test cannot reach a real program installed on
            // the machine.
            return tolvane::fail("no fake CLI for " + harness);
        }};
    testing_support::HookOverride<tolvane::Result<sidecar::NodeAndSidecar>()> sidecar_script{
        sidecar::resolve_node_and_sidecar, []() -> tolvane::Result<sidecar::NodeAndSidecar> {
            return sidecar::NodeAndSidecar{"node", fakes_dir() / "fake_sidecar.mjs"};
        }};
    // The lambda reads the flag at the time of the call, so a test can change the keychain's
    // answer between two checks.
    testing_support::HookOverride<bool()> keychain{auth::keychain_has_mistral_key, [this] {
                                                       ++keychain_probes;
                                                       return keychain_holds_key;
                                                   }};
};

}  // namespace harness_testing
