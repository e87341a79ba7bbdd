// A temporary HOME with a signed-in test account, its data folder, the events that reached the UI
// and the menu refreshes the list asked for; helpers to write and read the account's list file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "lib/managed.h"
#include "platform/calls.h"
#include "support/event_recorder.h"
#include "support/hook_override.h"
#include "support/temp_home.h"
#include "workspace_list/store.h"
#include "workspace_list/workspace_list.h"

namespace list_fixture {

namespace fs = std::filesystem;
using workspace_list::Entries;
using workspace_list::Entry;
using workspace_list::RecentProject;

// The two arguments of one refresh_menus call, kept together so that a test can check them call by
// call.
struct Refresh {
    std::vector<RecentProject> recent;
    std::vector<RecentProject> places;
};

class ListTest : public ::testing::Test {
protected:
    // The account is set before its data folder is asked for, and the sink is added last, so
    // events raised by the set-up itself are not recorded. A failed ASSERT here skips the test
    // body, but TearDown still runs.
    void SetUp() override {
        tolvane::managed::clear();
        ASSERT_TRUE(accounts::set_current(std::string("wl_user")));
        auto dir = accounts::data_dir();
        ASSERT_TRUE(dir) << dir.error();
        data = *dir;
        platform::add_event_sink(events);
    }
    // Sinks, managed state and the current account outlive the fixture object, so they are undone
    // here to keep one test from reaching into the next.
    void TearDown() override {
        platform::remove_event_sink(events);
        tolvane::managed::clear();
        accounts::set_current(std::nullopt);
    }

    fs::path list_file() const { return data / workspace_list::LIST_FILE; }
    // The bytes bypass the store, which lets a test plant a malformed list. The temporary stream
    // closes at the end of the statement, so the file is complete on return.
    void write_list(const std::string& bytes) const { std::ofstream(list_file(), std::ios::binary) << bytes; }
    // An absent file reads as an empty string, just like an empty one; a test that cares about the
    // difference has to check that the file exists.
    std::string list_bytes() const {
        std::ifstream in(list_file(), std::ios::binary);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
    void write_entries(const Entries& entries) const {
        // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs
        // on.
        ASSERT_TRUE(workspace_list::write_entries_in(data, entries));
    }
    // A real folder under the temporary root.
    fs::path folder(const std::string& name) const {
        const fs::path made = folders.path() / name;
        fs::create_directories(made);
        return made;
    }
    // Counts from the start of the test, so a test with several steps compares with an earlier
    // count or expects the running total.
    std::size_t changes() const { return events->named("workspace-list-changed").size(); }
    std::vector<Refresh> refreshes() const {
        std::lock_guard<std::mutex> held(refresh_mutex);
        return refreshed;
    }

    testing_support::TempHome home;
    testing_support::TempDir folders;
    fs::path data;
    std::shared_ptr<testing_support::RecordingEventSink> events =
        std::make_shared<testing_support::RecordingEventSink>();
    // Guards `refreshed`, and is mutable so that the const reader can lock it. Both are declared
    // before the recorder, whose callback uses them, and are therefore destroyed after it.
    mutable std::mutex refresh_mutex;
    std::vector<Refresh> refreshed;
    // Reset by tests that exercise the real refresh.
    std::optional<testing_support::HookOverride<void(const std::vector<RecentProject>&, const std::vector<RecentProject>&)>>
        refresh_recorder{std::in_place, workspace_list::refresh_menus,
                         [this](const std::vector<RecentProject>& recent, const std::vector<RecentProject>& places) {
                             std::lock_guard<std::mutex> held(refresh_mutex);
                             refreshed.push_back({recent, places});
                         }};
};

// `count` entries "w1".."wN" at "/nowhere/wN" with the given times (list order).
inline Entries numbered_entries(const std::vector<std::uint64_t>& times) {
    // Names count from 1 while the index starts at 0: times 5 and 9 give w1 at /nowhere/w1 with 5
    // and w2 at /nowhere/w2 with 9.
    Entries entries;
    for (std::size_t i = 0; i < times.size(); ++i)
        entries.push_back({"w" + std::to_string(i + 1), "/nowhere/w" + std::to_string(i + 1), times[i]});
    return entries;
}

// Order and duplicates are kept, so comparing the names also checks the order of the projects.
inline std::vector<std::string> names_of(const std::vector<RecentProject>& projects) {
    std::vector<std::string> names;
    for (const auto& project : projects) names.push_back(project.name);
    return names;
}

inline std::vector<std::string> names_of(const Entries& entries) {
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.name);
    return names;
}

}  // namespace list_fixture
