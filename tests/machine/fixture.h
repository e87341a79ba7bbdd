// A temporary app data folder with helpers to place and inspect `install.json`, and a recorder of
// the events the machine state sends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "machine/machine.h"
#include "platform/calls.h"
#include "platform/folders.h"
#include "support/event_recorder.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace machine_testing {

// What a fresh record looks like on disk.
inline const std::string DEFAULT_TEXT = "{\n  \"version\": 1,\n  \"windows\": [],\n  \"update\": {}\n}";

class MachineTest : public ::testing::Test {
protected:
    MachineTest() : events(std::make_shared<testing_support::RecordingEventSink>()) {
        platform::add_event_sink(events);
    }
    ~MachineTest() override { platform::remove_event_sink(events); }

    std::filesystem::path app_data() const { return platform::app_data_dir(); }
    std::filesystem::path machine_folder() const { return app_data() / "machine"; }
    std::filesystem::path install_json() const { return machine_folder() / "install.json"; }

    // Writes `bytes` to a file (folders created).
    static void put(const std::filesystem::path& file, const std::string& bytes) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    }
    void put_install(const std::string& bytes) const { put(install_json(), bytes); }
    std::string install_text() const { return testing_support::read_file(install_json()); }
    std::size_t changes() const { return events->named("install-changed").size(); }

    testing_support::TempHome home;
    std::shared_ptr<testing_support::RecordingEventSink> events;
};

}  // namespace machine_testing
