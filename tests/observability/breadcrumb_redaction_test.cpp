// Breadcrumbs go out with every report, the fatal one included: their text is redacted like an
// exception's, so a breadcrumb naming the user's files does not send the path.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "fakes/crash_ingest.h"
#include "observability/observability.h"
#include "sidecar_exit/sidecar_exit.h"
#include "support/temp_home.h"

namespace {
namespace breadcrumb_redaction_test {

using namespace std::chrono_literals;

TEST(Breadcrumbs, MessagesAreRedactedLikeTheReportText) {
    testing_support::TempHome home;
    testing_support::CrashIngest ingest;
    std::optional<std::string> saved;
    if (const char* old = std::getenv("TOLVANE_DSN")) saved = old;
    ::setenv("TOLVANE_DSN", ingest.dsn().c_str(), 1);
    {
        auto guard = observability::init();
        ASSERT_TRUE(guard.ok()) << guard.error();
        const std::string texts[] = {
            "opened /home/alice/Documents/plan.txt",
            "opened /srv/projects/plan.txt",
            "fetched https://example.com/a?token=abc",
        };
        for (const std::string& text : texts) observability::add_breadcrumb({.category = "file", .message = text});
        observability::capture_message("with breadcrumbs", observability::Level::fatal);
        EXPECT_TRUE(observability::flush(30s));
        ASSERT_TRUE(ingest.wait_for(1));
        auto events = ingest.events();
        ASSERT_EQ(events.size(), 1u);
        ASSERT_EQ(events[0].breadcrumbs.size(), std::size(texts));
        EXPECT_EQ(events[0].breadcrumbs[0].message, "opened ~/Documents/plan.txt");
        for (std::size_t i = 0; i < std::size(texts); ++i)
            EXPECT_EQ(events[0].breadcrumbs[i].message, sidecar_exit::redact_for_report(texts[i])) << texts[i];
    }
    if (saved)
        ::setenv("TOLVANE_DSN", saved->c_str(), 1);
    else
        ::unsetenv("TOLVANE_DSN");
}

}  // namespace breadcrumb_redaction_test
}  // namespace
