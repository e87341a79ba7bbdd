// The bug-report reads and the update policy on the built program: the running app's own log
// tail, a picked file, and the policy of a channel served by a loopback download service.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/app_process.h"
#include "support/cli_call.h"
#include "support/files.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace {
namespace bug_report_policy_e2e_test {

TEST(BugReportE2E, TheRunningAppsLogAndAPickedFile) {
    testing_support::TempHome home;
    testing_support::AppProcess app(home);

    // A text answer is printed as it is.
    const auto log = app.run_cli({"call", "read_bug_report_logs", "{}"});
    ASSERT_EQ(log.code, 0) << log.err;
    std::string text = log.out;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    EXPECT_NE(text.find("[boot] app start: version="), std::string::npos) << text;
    // The log only grows, so what was answered stands in it now.
    EXPECT_NE(home.app_log().find(text), std::string::npos);

    const auto picked = home.root() / "photo.JPG";
    testing_support::write_file(picked, "\xFF\xD8\xFF");
    const auto attachment = testing_support::call_ok(app, "main", "read_bug_report_attachment",
                                                     nlohmann::ordered_json{{"path", picked.string()}});
    EXPECT_EQ(attachment.dump(), R"({"data_base64":"/9j/","mime":"image/jpeg","name":"photo.JPG","size":3})");

    const auto folder = app.run_cli({"call", "read_bug_report_attachment",
                                     nlohmann::json{{"path", home.root().string()}}.dump()});
    EXPECT_EQ(folder.code, 1);
    EXPECT_NE((folder.out + folder.err).find("Not a file"), std::string::npos) << folder.out << folder.err;
}

TEST(UpdatePolicyE2E, AChannelsForcedMinimumAndABadChannel) {
    testing_support::LoopbackServer service;
    int requests = 0;
    service.routes().Get("/desktop/beta.json", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content(R"({"version":"0.70.0","tolvane":{"force":{"minVersion":"0.60.0"}}})", "application/json");
    });
    service.start();
    testing_support::TempHome home;
    testing_support::AppProcess app(home, {{"TOLVANE_DOWNLOAD_BASE", service.base()}});

    const auto policy =
        testing_support::call_ok(app, "main", "fetch_update_policy", nlohmann::ordered_json{{"channel", "beta"}});
    EXPECT_EQ(policy.dump(), R"({"minVersion":"0.60.0","message":null,"servedVersion":"0.70.0"})");
    EXPECT_EQ(requests, 1);

    const auto refused = app.run_cli({"call", "fetch_update_policy", R"({"channel":"Stable"})"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE((refused.out + refused.err).find("unknown update channel 'Stable'"), std::string::npos)
        << refused.out << refused.err;
    EXPECT_EQ(requests, 1);
}

}  // namespace bug_report_policy_e2e_test
}  // namespace
