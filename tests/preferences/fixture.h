// A temporary HOME with a current account, the preferences commands, and recorders for the
// events and log lines the store produces.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "accounts/accounts.h"
#include "commands/commands.h"
#include "platform/calls.h"
#include "preferences/preferences.h"
#include "support/command_call.h"
#include "support/event_recorder.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace preferences_test {

namespace fs = std::filesystem;

// The file and its modification time, to prove a file untouched.
struct FileMark {
    std::string bytes;
    std::int64_t mtime_ns = 0;
    // Both members must match, so rewriting the same bytes still breaks equality once the
    // modification time has moved.
    bool operator==(const FileMark&) const = default;
};

// A path that cannot be examined gives the empty mark, so two marks of a missing file are equal.
// Seconds and nanoseconds fold into one count: 2 s and 5 ns become 2000000005.
inline FileMark mark_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {testing_support::read_file(path), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

class PreferencesFixture : public ::testing::Test {
protected:
    void SetUp() override {
        preferences::unload();
        preferences::register_commands(commands);
        platform::add_event_sink(events);
        use_account("u1");
    }
    void TearDown() override {
        platform::remove_event_sink(events);
        accounts::set_current(std::nullopt);
        preferences::unload();
    }

    // A failed assertion returns from this helper only and leaves `file` at its earlier value. The
    // path is only computed here; nothing is created on disk.
    void use_account(const std::string& account) {
        ASSERT_TRUE(accounts::set_current(account));
        file = home.data_home() / "com.tolvane.desktop" / "accounts" / account / "preferences.json";
    }
    // Replaces the whole file. The stream is a temporary that closes at the end of its statement,
    // so the bytes are written out before the test goes on.
    void write(const std::string& bytes) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }
    testing_support::CommandAnswer update(const nlohmann::json& patch) {
        return testing_support::call_command(commands, "update_preferences", {{"patch", patch}});
    }
    std::size_t changes() const { return events->named("preferences-changed").size(); }

    // Declared first, so it is built before the other members and destroyed after them.
    testing_support::TempHome home;
    tolvane::Commands commands;
    std::shared_ptr<testing_support::RecordingEventSink> events =
        std::make_shared<testing_support::RecordingEventSink>();
    testing_support::LogCapture logs;
    fs::path file;
};

}  // namespace preferences_test
