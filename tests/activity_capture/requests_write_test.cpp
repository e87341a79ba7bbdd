// The requests step with the fake sidecar behind the real call: entries written waiting as Save
// recording writes them, the fake scripted per reply (`summarizeActivity`), and what the entry and
// activity files read afterwards: an answered request in a new activity, two entries asked one
// after the other, a silent sidecar, an answer without a requests list, and an answer with no
// request that still describes the changes.
#include "activity_capture/requests_step.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "activity_capture/before_entries.h"
#include "activity_capture/entry.h"
#include "activity_capture/record_save.h"
#include "activity_capture/requests/section.h"
#include "activity_capture/requests_fixture.h"
#include "activity_capture/save_context.h"
#include "support/analytics_recorder.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/sidecar_harness.h"
#include "tolvane_model/tolvane_model.h"

namespace {
namespace requests_write_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace step = activity_capture::requests_step;
namespace entry = activity_capture::entry;
namespace call = activity_capture::call;
using activity_capture::WrittenEntry;
using activity_capture::conversation::Conversation;
using activity_capture::conversation::Role;
using nlohmann::json;
using testing_support::SidecarHarness;

constexpr const char* SESSION_ID = "s-1";

// A shortened wait for the silent sidecar; a reply that comes at all comes far sooner.
constexpr auto SHORT_WAIT = 300ms;

// The harness's workspace with waiting entries of one Save, written as the recorder writes them.
class RequestsWrite : public testing_support::RequestsFixture {
protected:
    RequestsWrite() : RequestsFixture("0190a1b2-c3d4-7e5f-8a9b-000000000001", SESSION_ID) {}

    const fs::path& ws() { return h_.workspace(); }

    // The fake's replies to `summarize_activity`, in order (set before the first call starts it).
    void script(json replies) { h_.fake().set("summarizeActivity", std::move(replies)); }

    step::EntryOutcomes write(const std::vector<WrittenEntry>& entries, const call::CallFn& call,
                              bool incomplete = false) {
        return step::write_requests_with(ws(), meta_, entries, conversation_, incomplete, true, call);
    }
    static call::CallFn real(std::chrono::milliseconds wait = call::REPLY_WAIT) {
        return call::request_answer_with(tolvane_model::UtilityModel{}, wait);
    }

    std::string text_of(const WrittenEntry& written) { return testing_support::read_file(ws() / written.path); }
    // The texts of the activity files in `folder`'s activity folder.
    std::vector<std::string> activities_of(const std::string& folder) {
        std::vector<std::string> texts;
        std::error_code ec;
        for (const auto& item : fs::directory_iterator(ws() / folder / ".tolvane/activity", ec))
            if (item.path().filename().string().rfind("activity-", 0) == 0)
                texts.push_back(testing_support::read_file(item.path()));
        return texts;
    }
};

bool holds(const std::string& text, const std::string& fragment) { return text.find(fragment) != std::string::npos; }

// An answer with one request about `folder`'s file in a new activity "N1", the change summarised.
json one_request(const std::string& folder) {
    const std::string path = folder + "/a.md";
    return {{"requests", {{{"text", "Write an intro for the docs"}, {"files", {path}}, {"activity", "N1"}}}},
            {"activities",
             {{{"key", "N1"}, {"title", "Docs intro"}, {"description", "The docs now open with an intro."},
               {"files", {path}}}}},
            {"changes", {{{"path", path}, {"summary", "Added a one-line intro."}}}}};
}

TEST_F(RequestsWrite, AnAnsweredRequestInANewActivityRewritesTheEntryAndWritesTheActivity) {
    script({{{"answer", one_request("docs")}, {"model", "fake-sonnet"}}});
    const auto docs = waiting("docs", "4a5b");
    const auto outcomes = write({docs}, real());
    EXPECT_EQ(outcomes, (step::EntryOutcomes{{docs.id, step::Written{"claude (fake-sonnet)"}}}));

    const auto lines = summarize_lines();
    ASSERT_EQ(lines.size(), 1u);
    const json line = json::parse(lines[0]);
    EXPECT_EQ(line["entryId"], docs.id);
    EXPECT_EQ(line["provider"], "claude");

    const std::string text = text_of(docs);
    for (const std::string fragment : {"\nrequests_by: ai\n", "\nrequests_model: claude (fake-sonnet)\n",
                                       "### Docs intro\n- Write an intro for the docs · docs/a.md\n\n",
                                       "#### docs/a.md · added · +1 −0\n\nAdded a one-line intro.\n\n"})
        EXPECT_TRUE(holds(text, fragment)) << fragment << "\n" << text;
    EXPECT_FALSE(holds(text, "requests_missing")) << text;

    const auto activities = activities_of("docs");
    ASSERT_EQ(activities.size(), 1u);
    for (const std::string& fragment : std::vector<std::string>{"\n# Docs intro\n", "\ntitle_by: ai\n",
                                                                "\ndescription_through: " + docs.id + "\n",
                                                                "\ndescription_by: ai\n"})
        EXPECT_TRUE(holds(activities[0], fragment)) << fragment << "\n" << activities[0];
}

TEST_F(RequestsWrite, TheSecondEntryIsAskedOnlyOnceTheFirstIsWritten) {
    script({{{"answer", one_request("docs")}, {"model", "fake-sonnet"}, {"delayMs", 500}},
            {{"answer", one_request("site")}, {"model", "fake-sonnet"}}});
    const auto docs = waiting("docs", "4a5b");
    const auto site = waiting("site", "4a6c");
    // Each call first looks at what the earlier entries left behind.
    std::vector<std::pair<bool, std::size_t>> seen;
    const auto base = real();
    const call::CallFn watching = [&](const call::Target& target, const std::string& prompt, const json& schema) {
        seen.emplace_back(holds(text_of(docs), "\nrequests_by: ai\n"), summarize_lines().size());
        return base(target, prompt, schema);
    };
    const auto outcomes = write({docs, site}, watching);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].second, step::Outcome(step::Written{"claude (fake-sonnet)"}));
    EXPECT_EQ(outcomes[1].second, step::Outcome(step::Written{"claude (fake-sonnet)"}));
    // Before the second call: the first entry is written and exactly one line was sent.
    EXPECT_EQ(seen, (std::vector<std::pair<bool, std::size_t>>{{false, 0}, {true, 1}}));
    const auto lines = summarize_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(json::parse(lines[1])["entryId"], site.id);
}

// The signature of the `write_requests` hook.
template <class Hooked>
struct RequestsWriteSignature;
template <class Signature>
struct RequestsWriteSignature<tolvane::Hook<Signature>> {
    using type = Signature;
};
using WriteRequests = RequestsWriteSignature<std::remove_cvref_t<decltype(step::write_requests)>>::type;

// `run` with its model call through the real sidecar (the wait shortened), so its log line and
// analytics event are those of the whole road.
class RequestsWriteRun : public RequestsWrite {
protected:
    std::vector<json> steps_reported() {
        std::vector<json> steps;
        for (const auto& event : analytics_.named("activity_capture_why_failed"))
            steps.push_back({{"step", event.properties.value("step", json())}});
        return steps;
    }
    // `run` with the hook's default call, or with the call's wait shortened to `wait`.
    void run(const std::vector<WrittenEntry>& entries, std::optional<std::chrono::milliseconds> wait) {
        std::optional<testing_support::HookOverride<WriteRequests>> seam;
        if (wait)
            seam.emplace(step::write_requests,
                         [&](const fs::path& folder, const entry::SaveMeta& meta, const std::vector<WrittenEntry>& written,
                             const Conversation& conversation, bool incomplete,
                             const tolvane_model::UtilityModel& model, bool with_diffs) {
                             return step::write_requests_with(folder, meta, written, conversation, incomplete,
                                                              with_diffs, call::request_answer_with(model, *wait));
                         });
        activity_capture::Recorded recorded;
        recorded.meta = meta_;
        recorded.entries = entries;
        activity_capture::before_entries::BeforeEntries before;
        before.conversation = conversation_;
        step::run(ws(), recorded, before);
    }
    void SetUp() override { analytics_.start(); }
    testing_support::AnalyticsRecorder analytics_;
};

TEST_F(RequestsWriteRun, NoUsableAnswerGroupsTheEntryByItsPathsAndReportsTheStep) {
    struct Case {
        std::string name;
        json reply;
        std::string warning;
        std::string step;
        std::optional<std::chrono::milliseconds> wait;  // none: the hook's own 90 s
    };
    const std::vector<Case> cases = {
        {"silent", "never", "at the timeout step: no reply within 90s", "timeout", SHORT_WAIT},
        {"no requests list", {{"answer", {{"activities", json::array()}}}},
         "at the call step: the answer has no requests list", "call", std::nullopt},
        {"an error reply", {{"error", "the model is busy"}}, "at the call step: the model is busy", "call",
         std::nullopt},
    };
    json replies = json::array();
    for (const auto& c : cases) replies.push_back(c.reply);
    script(replies);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto docs = waiting("docs", "4a5" + std::to_string(i));
        const auto reported = steps_reported().size();
        run({docs}, c.wait);
        EXPECT_TRUE(h_.wait_log("couldn't write the requests of entry " + docs.id + " for the save of 'Fix the docs' " +
                                c.warning));
        const auto steps = steps_reported();
        ASSERT_EQ(steps.size(), reported + 1);
        EXPECT_EQ(steps.back(), (json{{"step", c.step}}));
        const std::string text = text_of(docs);
        EXPECT_TRUE(holds(text, "\nrequests_by: none\n")) << text;
        EXPECT_TRUE(holds(text, "\nrequests_missing: failed\n")) << text;
        EXPECT_TRUE(holds(text, "No requests recorded.")) << text;
    }
    // Grouped by path: the first entry started the session's activity under the session's name
    // (no model wrote it), and the later ones, sharing its file, joined it.
    const auto activities = activities_of("docs");
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_TRUE(holds(activities[0], "\n# Fix the docs\n")) << activities[0];
    EXPECT_TRUE(holds(activities[0], "\ntitle_by: none\n")) << activities[0];
}

TEST_F(RequestsWrite, NoRequestWithNothingOpenMakesTheModelsActivityAndMarksTheEntry) {
    // An answer about `folder`'s file with no request.
    const auto described = [](const std::string& folder) {
        json answer = one_request(folder);
        answer["requests"] = json::array();
        answer["activities"][0]["title"] = "An intro for the docs";
        return json{{"answer", answer}, {"model", "fake-sonnet"}};
    };
    script({described("docs"), described("site")});
    struct Case {
        bool incomplete;
        std::string missing;
    };
    const std::vector<Case> cases = {{false, "no-reason"}, {true, "failed"}};
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing);
        // Each in a folder of its own, so nothing is open when it is asked.
        const std::string folder = n++ == 0 ? "docs" : "site";
        const auto written = waiting(folder, "4a5b");
        const auto outcomes = write({written}, real(), c.incomplete);
        EXPECT_EQ(outcomes, (step::EntryOutcomes{{written.id, step::NothingLed{}}}));
        const std::string text = text_of(written);
        EXPECT_TRUE(holds(text, "\nrequests_by: none\n")) << text;
        EXPECT_TRUE(holds(text, "\nrequests_missing: " + c.missing + "\n")) << text;
        EXPECT_TRUE(holds(text, "\nAdded a one-line intro.\n")) << text;  // the change summary stays
        const auto activities = activities_of(folder);
        ASSERT_EQ(activities.size(), 1u);
        EXPECT_TRUE(holds(activities[0], "\n# An intro for the docs\n")) << activities[0];
        EXPECT_TRUE(holds(activities[0], "\ntitle_by: ai\n")) << activities[0];
    }
}

TEST_F(RequestsWrite, AnEntrySettledDuringTheCallIsLeftAsItIs) {
    const auto docs = waiting("docs", "4a5b");
    const std::string settled = "settled by someone else\n";
    const call::CallFn settling = [&](const call::Target&, const std::string&, const json&) -> call::CallResult {
        testing_support::write_file(ws() / docs.path, settled);
        return call::Reply{"fake-sonnet", std::make_shared<const json>(one_request("docs"))};
    };
    EXPECT_EQ(write({docs}, settling), (step::EntryOutcomes{{docs.id, step::NoLongerWaiting{}}}));
    EXPECT_EQ(text_of(docs), settled);
    EXPECT_TRUE(summarize_lines().empty());
}

TEST(RequestsWriteTarget, TheCallIsAboutTheEntryWithTheConversationsAgent) {
    WrittenEntry written;
    written.id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    Conversation conversation;
    conversation.facts = {"openai", "gpt-5", 1};
    const auto target = step::call_for(written, conversation);
    EXPECT_EQ(target.entry_id, written.id);
    EXPECT_EQ(target.provider, "openai");
    EXPECT_EQ(target.model, std::optional<std::string>("gpt-5"));
    EXPECT_EQ(target.access, std::nullopt);
}

}  // namespace requests_write_test
}  // namespace
