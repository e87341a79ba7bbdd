// The titles of harness sessions through the built app and its command-line client: nothing known
// gives an empty object; the account's remembered titles answer ids no conversation file names.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/app_process.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace session_titles_e2e_test {

using nlohmann::json;
using testing_support::AppProcess;
using testing_support::TempHome;

TEST(SessionTitlesE2e, AnswersRememberedTitlesOfTheCurrentAccount) {
    TempHome home;
    testing_support::record_current_account(home, "u1");
    AppProcess app(home);

    auto none = app.run_cli({"call", "session_titles", R"({"sessionIds":["x"]})"});
    ASSERT_EQ(none.code, 0) << none.out << none.err;
    EXPECT_EQ(json::parse(none.out), json::object());

    testing_support::write_file(home.data_home() / "com.tolvane.desktop/accounts/u1/data/resume-titles.json",
                                R"({"x":"Old chat"})");
    auto known = app.run_cli({"call", "session_titles", R"({"sessionIds":["x"]})"});
    ASSERT_EQ(known.code, 0) << known.out << known.err;
    EXPECT_EQ(json::parse(known.out), json({{"x", "Old chat"}}));
}

}  // namespace session_titles_e2e_test
}  // namespace
