// Command traces: header parsing, empty traces, sampling decisions, children, and the data every
// span carries, read back from a recording crash-report client.
#include "trace/trace.h"

#include <gtest/gtest.h>

#include "observability/observability.h"
#include "support/build_paths.h"
#include "support/crash_recorder.h"

namespace {

using testing_support::CrashRecorder;
using trace::Trace;

// Both ids are lowercase hex, 32 digits for the trace and 16 for the span. The tests compare them
// as exact strings and build refused headers by shortening, joining or upper-casing them, so a new
// value must keep this length and case.
constexpr const char* TRACE_ID = "0af7651916cd43dd8448eb211c80319c";
constexpr const char* SPAN_ID = "b7ad6b7169203331";

// The suffix is added as it is and must bring its own dash: "-1" for sampled, "-0" for not
// sampled, and an empty one for a header that leaves the decision open.
std::string sentry_trace(const std::string& suffix) {
    return std::string(TRACE_ID) + "-" + SPAN_ID + suffix;
}

TEST(SentryTraceHeader, ParsesTraceSpanAndDecision) {
    struct Case {
        std::string value;
        bool ok;
        // A refused header also holds nullopt here, but the loop moves on before comparing it.
        std::optional<bool> sampled;
    };
    // Outer spaces and tabs are trimmed. A decision other than 0 or 1, a dash with nothing after
    // it, a fourth part, a missing separator, upper-case hex or a 31-digit trace id refuses the
    // whole header; the ids are not kept without the decision.
    const Case cases[] = {
        {sentry_trace(""), true, std::nullopt},
        {sentry_trace("-1"), true, true},
        {sentry_trace("-0"), true, false},
        {" \t" + sentry_trace("-1") + " ", true, true},
        {sentry_trace("-2"), false, std::nullopt},
        {sentry_trace("-"), false, std::nullopt},
        {sentry_trace("-1-x"), false, std::nullopt},
        {std::string(TRACE_ID) + SPAN_ID, false, std::nullopt},
        {"0AF7651916CD43DD8448EB211C80319C-B7AD6B7169203331-1", false, std::nullopt},
        {std::string(TRACE_ID).substr(1) + "-" + SPAN_ID, false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = trace::parse_sentry_trace(c.value);
        ASSERT_EQ(t.has_value(), c.ok) << c.value;
        if (!t) continue;
        EXPECT_EQ(t->trace_id, TRACE_ID);
        EXPECT_EQ(t->parent_span_id, SPAN_ID);
        EXPECT_EQ(t->sampled, c.sampled) << c.value;
    }
}

TEST(TracePairs, KeepsUsableHeadersInFixedOrderWhateverTheirCase) {
    // Baggage comes first in the input but second in the result. Names come back in lower case,
    // values byte for byte, and the tab inside the baggage does not spoil it.
    EXPECT_EQ(trace::trace_pairs({{"BAGGAGE", "a=b,\tc=d"}, {"Sentry-Trace", sentry_trace("-1")},
                                  {"other", "x"}}),
              (std::vector<std::pair<std::string, std::string>>{{"sentry-trace", sentry_trace("-1")},
                                                                {"baggage", "a=b,\tc=d"}}));
    // Outside visible ASCII counts as absent.
    EXPECT_EQ(trace::trace_pairs({{"sentry-trace", sentry_trace("-1") + "\xc3\xa9"}, {"baggage", "a\nb"}}),
              (std::vector<std::pair<std::string, std::string>>{}));
}

TEST(RepositoryPath, IsRelativeToTheRootWithForwardSlashes) {
    const std::string root = testing_support::source_dir().string();
    EXPECT_EQ(trace::repository_path(root + "/src/filesystem/tree.cpp"), "src/filesystem/tree.cpp");
    EXPECT_EQ(trace::repository_path(root + "/src\\lib\\x.cpp"), "src/lib/x.cpp");
    // A path outside the root comes back unchanged.
    EXPECT_EQ(trace::repository_path("/elsewhere/y.cpp"), "/elsewhere/y.cpp");
}

TEST(Trace, EmptyWithoutAClientOrWithoutSentryTrace) {
    // Without this check a client still bound from elsewhere would confuse the next line, where a
    // valid sampled header must stay inactive just because no client is bound.
    ASSERT_EQ(observability::bound_client(), nullptr);
    EXPECT_FALSE(Trace::continue_from({{"sentry-trace", sentry_trace("-1")}}, "cmd").active());

    CrashRecorder recorder;
    // Now a client is there, but baggage that names the trace id cannot start a trace without the
    // sentry-trace header.
    auto t = Trace::continue_from({{"baggage", "sentry-trace_id=" + std::string(TRACE_ID)}}, "cmd");
    EXPECT_FALSE(t.active());
    // A child of an inactive trace is inactive too, and its setters and finish do nothing, so
    // calling code needs no check of its own.
    auto c = t.child("step");
    EXPECT_FALSE(c.active());
    c.set_outcome(true);
    c.set_count("n", 1);
    c.finish();
    t.finish();
    EXPECT_FALSE(Trace::continue_from({{"sentry-trace", "garbage"}}, "cmd").active());
    EXPECT_TRUE(recorder.transactions().empty());
}

TEST(Trace, SampledTransactionCarriesChildrenOutcomeCountsAndSourcePositions) {
    CrashRecorder recorder;
    observability::sentry_set_user("u-7", std::nullopt);
    // The expected number is that of the very next line, so the call must stay directly below;
    // anything put between the two breaks the check. The same holds for the child below, which
    // gets no outcome on purpose.
    const auto root_line = __LINE__ + 1;
    auto t = Trace::continue_from({{"sentry-trace", sentry_trace("-1")}}, "install_template");
    std::uint_least32_t child_line = 0;
    {
        child_line = __LINE__ + 1;
        auto list = t.child("list");
        list.set_count("found", 3);
        list.finish();
        list.finish();  // a second finish does nothing
    }
    auto copy = t.child("copy");
    // True stands for failure here: the span is later expected to have the status internal_error.
    copy.set_outcome(true);
    // Discarded while open: finished the same way.
    { Trace moved = std::move(copy); }
    // The moved-from trace must be inactive, or its own end would report the "copy" span a second
    // time.
    EXPECT_FALSE(copy.active());
    t.set_outcome(true);
    t.set_count("placed_count", 5);
    t.set_count("skipped_count", 0);
    t = Trace();  // replacing the trace finishes the old one

    auto txs = recorder.transactions();
    ASSERT_EQ(txs.size(), 1u);
    const auto& tx = txs[0];
    EXPECT_EQ(tx["type"], "transaction");
    EXPECT_EQ(tx["transaction"], "install_template");
    EXPECT_EQ(tx["environment"], "production");
    EXPECT_EQ(tx["tags"]["session_id"], observability::session_id());
    EXPECT_EQ(tx["user"], (nlohmann::json{{"id", "u-7"}}));
    const auto& ctx = tx["contexts"]["trace"];
    EXPECT_EQ(ctx["op"], "command");
    EXPECT_EQ(ctx["status"], "internal_error");
    EXPECT_EQ(ctx["trace_id"], TRACE_ID);
    EXPECT_EQ(ctx["parent_span_id"], SPAN_ID);
    EXPECT_EQ(ctx["data"]["placed_count"], 5);
    // A count of zero is still written, not treated as absent.
    EXPECT_EQ(ctx["data"]["skipped_count"], 0);
    EXPECT_EQ(ctx["data"]["code.file.path"], "tests/trace/trace_test.cpp");
    EXPECT_EQ(ctx["data"]["code.line.number"], root_line);
    EXPECT_EQ(ctx["data"]["browser.name"], "headless");

    ASSERT_EQ(tx["spans"].size(), 2u);
    const auto& list = tx["spans"][0];
    EXPECT_EQ(list["op"], "list");
    EXPECT_EQ(list["description"], "list");
    EXPECT_EQ(list["trace_id"], TRACE_ID);
    // The child hangs below the root span made here, while the root's own parent is the span id
    // from the header.
    EXPECT_EQ(list["parent_span_id"], ctx["span_id"]);
    EXPECT_NE(list["span_id"], ctx["span_id"]);
    EXPECT_EQ(list["data"]["found"], 3);
    EXPECT_EQ(list["data"]["code.line.number"], child_line);
    EXPECT_EQ(list["data"]["session_id"], observability::session_id());
    // No outcome was set on this child, so the key is missing altogether instead of holding a
    // success value.
    EXPECT_FALSE(list.contains("status"));
    const auto& copied = tx["spans"][1];
    EXPECT_EQ(copied["op"], "copy");
    EXPECT_EQ(copied["status"], "internal_error");
}

TEST(Trace, DecisionInTheHeaderWinsOverTheSampleRate) {
    CrashRecorder recorder;
    // The rate is 0.1, so twenty sampled transactions all arriving shows the rate was not asked.
    for (int i = 0; i < 20; ++i) Trace::continue_from({{"sentry-trace", sentry_trace("-1")}}, "yes").finish();
    for (int i = 0; i < 20; ++i) Trace::continue_from({{"sentry-trace", sentry_trace("-0")}}, "no").finish();
    auto txs = recorder.transactions();
    // Forty traces were finished and exactly the twenty with "-1" arrived, so "-0" holds back a
    // trace just as firmly as "-1" sends it.
    ASSERT_EQ(txs.size(), 20u);
    for (const auto& tx : txs) EXPECT_EQ(tx["transaction"], "yes");
}

}  // namespace
