/*
 * Runs the app's command line and turns its printed JSON into values a test can use. `call_ok`
 * sends a command to a known window, while the other functions find that window's label from the
 * titles `ui windows` lists. `open_project` joins the two steps: it opens the folder, then looks
 * its window up by title. Problems are recorded as test failures and answered with null or "".
 */
#include "support/cli_call.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace testing_support {

nlohmann::ordered_json call_ok(const AppProcess& app, const std::string& window, const std::string& command,
                               const nlohmann::ordered_json& args, std::chrono::milliseconds deadline) {
    const CliResult result = app.run_cli({"call", "--window", window, command, args.dump()}, deadline);
    // A non-zero exit does not stop here: output that parses is still returned, so a test can look
    // at it.
    EXPECT_EQ(result.code, 0) << command << ": " << result.out << result.err;
    try {
        return nlohmann::ordered_json::parse(result.out);
    } catch (const std::exception&) {
        ADD_FAILURE() << command << " answered no JSON: " << result.out << result.err;
        return nullptr;
    }
}

std::string window_label(const AppProcess& app, const std::string& title_start) {
    const CliResult windows = app.run_cli({"ui", "windows"});
    EXPECT_EQ(windows.code, 0) << windows.out << windows.err;
    // With exceptions off, text that does not parse gives a discarded value, which is no array, so
    // the search is skipped and the failure below reports it.
    const nlohmann::json records = nlohmann::json::parse(windows.out, nullptr, false);
    if (records.is_array())
        for (const nlohmann::json& w : records)
            if (w.is_object() && w.value("title", "").rfind(title_start, 0) == 0) return w.value("label", "");
    ADD_FAILURE() << "no window titled \"" << title_start << "...\": " << windows.out;
    return "";
}

// Compares the whole title and collects every match, so two windows on folders of the same name
// fail here, where `window_label` would take the first.
std::string window_on(const AppProcess& app, const std::string& name) {
    const CliResult windows = app.run_cli({"ui", "windows"});
    EXPECT_EQ(windows.code, 0) << windows.out << windows.err;
    const nlohmann::json records = nlohmann::json::parse(windows.out, nullptr, false);
    std::vector<std::string> labels;
    if (records.is_array())
        for (const nlohmann::json& w : records)
            if (w.is_object() && w.value("title", "") == name + " — Tolvane Desktop")
                labels.push_back(w.value("label", ""));
    EXPECT_EQ(labels.size(), 1u) << "windows titled after \"" << name << "\": " << windows.out;
    return labels.size() == 1 ? labels.front() : "";
}

std::string open_project(const AppProcess& app, const std::filesystem::path& folder,
                         std::chrono::milliseconds deadline) {
    const nlohmann::json args{{"folder", folder.string()}};
    const CliResult opened = app.run_cli({"call", "open_project", args.dump()}, deadline);
    EXPECT_EQ(opened.code, 0) << opened.out << opened.err;
    if (opened.code != 0) return "";
    // The dash ends the name: for a folder `app` the prefix "app — " does not match a window
    // titled "app2 — Tolvane Desktop".
    return window_label(app, folder.filename().string() + " — ");
}

}  // namespace testing_support
