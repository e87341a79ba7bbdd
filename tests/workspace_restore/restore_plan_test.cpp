// The restore plan: folder probes under one budget (real folders, a cloud path, a probe that never
// answers), the planning table, the fall-back to the most recent workspace, the "[boot] window
// restore" lines, and the debug form of the missing-folder warning.
#include "workspace_restore/restore_plan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace restore_plan_test {

namespace fs = std::filesystem;
using project_records::PersistedWindow;
using workspace_restore::FolderState;
using workspace_restore::FolderStates;
using workspace_restore::RestorePlan;
using workspace_restore::WindowDecision;
using Windows = std::vector<PersistedWindow>;
using Texts = std::vector<std::string>;

// Reduces windows to their labels, keeping order and duplicates, so one comparison checks both
// which windows a plan builds and their order. The fall-back fixture also uses it to record what
// its planner was given.
std::vector<std::string> labels_of(const Windows& windows) {
    std::vector<std::string> labels;
    for (const auto& window : windows) labels.push_back(window.label);
    return labels;
}

// Lines of the restore's own target, in order.
std::vector<std::string> plan_lines(const testing_support::LogCapture& log) {
    std::vector<std::string> lines;
    // Filtering by target keeps messages logged by other code during the capture out of the exact
    // comparisons below. Only the message text is kept, so a test that cares about the level has
    // to read the capture itself.
    for (const auto& line : log.lines())
        if (line.target == "tolvane_desktop_lib::workspace_restore") lines.push_back(line.message);
    return lines;
}

// A window on `folder` that has one kind of saved content, named by `kind`.
PersistedWindow window_with(const std::string& label, const std::optional<std::string>& folder,
                            const std::string& kind) {
    // Each kind is matched by its exact text. An empty or unknown kind matches none of the tests
    // below and gives the plain window, so a misspelt kind in a table row would quietly test a
    // window without content.
    PersistedWindow window = PersistedWindow::create(label, folder);
    // A reference, so the additions below land in the window that is returned.
    auto& state = window.state;
    if (kind == "ids") state.lists.ids.push_back("c-1");
    if (kind == "conversations") state.lists.conversations.add(tolvane::Conversation::create());
    if (kind == "tabs") state.lists.tabs.emplace_back();
    if (kind == "past_conversation_ids") state.lists.past_conversation_ids.push_back("c-0");
    if (kind == "sessions") state.sessions.emplace_back();
    if (kind == "referenced_folders") state.referenced_folders.emplace_back();
    // Saved fields that are no content of their own.
    if (kind == "open+active") {
        // These ids name a conversation and a tab that are not added to the lists. The planning
        // table expects such a window on a missing folder to be dropped, as pointers to content do
        // not count as content.
        state.lists.conversations.open.push_back("c-1");
        state.lists.conversations.active_id = "c-1";
        state.lists.active_tab_id = "t-1";
    }
    if (kind == "setup+grants") {
        // Setup, grants and a counter are settings around the work; a window that has only these
        // is also dropped when its folder is missing.
        state.last_setup["claude"] = tolvane::ConversationSetup{};
        state.always_allowed.insert("Bash(ls)");
        state.auto_named_sessions = 3;
    }
    // The two session ids differ in effect. This one sits in the state and does not save a window
    // on a missing folder, while session_id sits on the window itself and does: compare the rows
    // "gone-active-session-only" and "gone-session-id".
    if (kind == "active_session_id") state.active_session_id = "s-1";
    if (kind == "session_id") window.session_id = "harness-session";
    return window;
}

// Gives each test its own real folder tree with one path per probe outcome. Names such as "gone"
// and "hung-mount" are not created here, so tests can use them as paths that do not exist.
class RestorePlanFolders : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root() / "ready");
        // A link to a folder has to count as the folder, so the tests expect Ready for it too.
        fs::create_symlink(root() / "ready", root() / "link-to-ready");
        // Exists but is no folder, so a check for mere existence would wrongly report it as Ready;
        // the expected state is Missing.
        testing_support::write_file(root() / "plain-file", "not a folder");
        // The name of this folder is what matters. "Dropbox/x" and "plain-file" are both plain
        // files, yet the first is expected to await its mount and the second to be missing, so
        // only the location separates them.
        fs::create_directories(root() / "Dropbox");
        testing_support::write_file(root() / "Dropbox" / "x", "a file where a synced folder should be");
    }
    fs::path root() const { return dir.path(); }
    // Gives the text form used both for saved folders and for the keys of the state map, so the
    // two compare equal.
    std::string at(const std::string& name) const { return (root() / name).string(); }

    testing_support::TempDir dir;
};

// A folder, a file in a cloud-storage location, a missing path and a probe that never answers
// (listed twice): one state each, and one time-out warning for the one that hung.
TEST_F(RestorePlanFolders, ProbeAllGivesEachFolderItsStateAndWarnsOncePerHungFolder) {
    const std::string hung = at("hung-mount");
    // The probe for the hung folder blocks on this promise until the test fulfils it, which makes
    // the time-out certain without a real stuck file system.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto calls = std::make_shared<std::atomic<int>>(0);
    // Captures by value, because the blocked probe is still running when probe_all returns and may
    // outlast this test body. References to the locals could then dangle.
    const workspace_restore::DirectoryProbe probe = [hung, released, calls](const std::string& path) {
        // Counted before the wait, so the probe that hangs is included in the total. The counter
        // is atomic because probes run off the calling thread: probe_all could not return past a
        // blocked one otherwise.
        ++*calls;
        if (path == hung) released.wait();  // a file system that does not answer
        return workspace_restore::is_existing_directory(path);
    };
    testing_support::LogCapture log;

    // Eight entries but six distinct folders, as "ready" and the hung one are each listed twice.
    // That is where the count of 6 calls and the six states below come from.
    const FolderStates states = workspace_restore::probe_all(
        {at("ready"), at("Dropbox/x"), at("gone"), hung, at("link-to-ready"), at("plain-file"), hung, at("ready")},
        probe);
    // Must come after probe_all has returned. Released earlier, the probe would answer, and the
    // path, which does not exist, would get an ordinary state without a time-out.
    release->set_value();

    // The hung folder is expected to await its mount, not to be missing: no answer is no proof
    // that the folder is gone, and a missing state could cost the user the window.
    EXPECT_EQ(states, (FolderStates{{at("ready"), FolderState::Ready},
                                    {at("Dropbox/x"), FolderState::AwaitingMount},
                                    {at("gone"), FolderState::Missing},
                                    {hung, FolderState::AwaitingMount},
                                    {at("link-to-ready"), FolderState::Ready},
                                    {at("plain-file"), FolderState::Missing}}));
    EXPECT_EQ(*calls, 6);  // each distinct folder once
    // One warning, although the hung folder was listed twice.
    EXPECT_EQ(plan_lines(log),
              Texts{"workspace folder probe timed out; restoring its window anyway: " + hung});
    // The level is read from the raw capture, since plan_lines drops it. Index 0 is the first
    // message of any target, so this relies on nothing else being logged before the warning.
    EXPECT_EQ(log.lines().at(0).level, logging::Level::warn);
}

// The real probe: a missing folder in a cloud-storage location waits for its provider.
TEST_F(RestorePlanFolders, ProbeAllWithTheRealProbe) {
    // A NUL in a saved text would make the system look at "<root>/ready" instead.
    const std::string nul_name = at("ready") + std::string("\0/elsewhere", 11);
    // The length 11 given for nul_name counts the NUL and the ten characters of "/elsewhere".
    // Without it the text would end at the NUL and be the same as the ready folder.
    const FolderStates states = workspace_restore::probe_all(
        {at("ready"), at("Dropbox/not-synced-yet"), at("gone"), at("plain-file"), nul_name});
    EXPECT_EQ(states, (FolderStates{{at("ready"), FolderState::Ready},
                                    {at("Dropbox/not-synced-yet"), FolderState::AwaitingMount},
                                    {at("gone"), FolderState::Missing},
                                    {at("plain-file"), FolderState::Missing},
                                    {nul_name, FolderState::Missing}}));
    // With no folders there is nothing to wait for, and the result is an empty map.
    EXPECT_TRUE(workspace_restore::probe_all({}).empty());
}

// Every row of the planning table, and what counts as saved content.
TEST(RestorePlanTable, EachRowGivesItsDecision) {
    // The states come from this map, so the paths need not exist on disk. "/unprobed" is left out
    // of it on purpose of the table: a folder without an entry is planned as awaiting its mount.
    const FolderStates states = {
        {"/ready", FolderState::Ready}, {"/late", FolderState::AwaitingMount}, {"/gone", FolderState::Missing}};
    // One saved window and the plan expected for it alone. An empty state stands for a window
    // without a folder, which is not built even when it has content, and is not listed as dropped
    // either.
    const struct {
        PersistedWindow window;
        bool built;
        std::optional<FolderState> state;
        Texts awaiting;
        Texts dropped;
    } rows[] = {
        {window_with("no-folder", std::nullopt, ""), false, std::nullopt, {}, {}},
        {window_with("no-folder-but-content", std::nullopt, "sessions"), false, std::nullopt, {}, {}},
        {window_with("ready", "/ready", ""), true, FolderState::Ready, {}, {}},
        {window_with("late", "/late", ""), true, FolderState::AwaitingMount, {"/late"}, {}},
        {window_with("unprobed", "/unprobed", ""), true, FolderState::AwaitingMount, {"/unprobed"}, {}},
        {window_with("gone-ids", "/gone", "ids"), true, FolderState::Missing, {}, {}},
        {window_with("gone-conversations", "/gone", "conversations"), true, FolderState::Missing, {}, {}},
        {window_with("gone-tabs", "/gone", "tabs"), true, FolderState::Missing, {}, {}},
        {window_with("gone-past", "/gone", "past_conversation_ids"), true, FolderState::Missing, {}, {}},
        {window_with("gone-sessions", "/gone", "sessions"), true, FolderState::Missing, {}, {}},
        {window_with("gone-references", "/gone", "referenced_folders"), true, FolderState::Missing, {}, {}},
        {window_with("gone-session-id", "/gone", "session_id"), true, FolderState::Missing, {}, {}},
        {window_with("gone-empty", "/gone", ""), false, FolderState::Missing, {}, {"/gone"}},
        {window_with("gone-open-tabs-only", "/gone", "open+active"), false, FolderState::Missing, {}, {"/gone"}},
        {window_with("gone-setup-only", "/gone", "setup+grants"), false, FolderState::Missing, {}, {"/gone"}},
        {window_with("gone-active-session-only", "/gone", "active_session_id"), false, FolderState::Missing, {},
         {"/gone"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.window.label);
        // Each row is planned by itself, so the expected lists hold at most that window's own
        // folder and one row cannot hide a mistake in another.
        const RestorePlan plan = workspace_restore::plan_with_states({row.window}, states);
        EXPECT_EQ(labels_of(plan.windows), row.built ? Texts{row.window.label} : Texts{});
        EXPECT_EQ(plan.awaiting_mount, row.awaiting);
        EXPECT_EQ(plan.dropped, row.dropped);
        // A decision is expected for every row, including those that are not built; this is how a
        // window left out can still be reported.
        EXPECT_EQ(plan.decisions,
                  (std::vector<WindowDecision>{{row.window.label, row.window.folder, row.built, row.state}}));
    }
}

// Saved windows on real folders, in one plan: decisions in saved order; a folder shared by two
// windows awaiting their volume is listed twice; the built windows keep what was saved with them.
TEST_F(RestorePlanFolders, PlanRestoreProbedDecidesEachSavedWindowInOrder) {
    // The order mixes outcomes and repeats folders, so sorting, grouping by state or merging by
    // folder would show up in the comparisons below.
    const Windows saved = {
        PersistedWindow::create("window-b", at("ready")),
        PersistedWindow::create("window-gone", at("gone")),
        PersistedWindow::create("window-empty", std::nullopt),
        window_with("window-file", at("plain-file"), "sessions"),
        PersistedWindow::create("window-link", at("link-to-ready")),
        PersistedWindow::create("window-cloud", at("Dropbox/x")),
        PersistedWindow::create("window-a", at("ready")),
        PersistedWindow::create("window-cloud-again", at("Dropbox/x")),
        PersistedWindow::create("window-gone-again", at("gone")),
    };

    const auto plan = workspace_restore::plan_restore_probed(saved);

    // Six of the nine windows are built. "window-file" is among them although its folder is
    // missing, because it has a saved session; the two on "gone" have no content and are left out.
    EXPECT_EQ(labels_of(plan.windows), (Texts{"window-b", "window-file", "window-link", "window-cloud", "window-a",
                                              "window-cloud-again"}));
    // Listed once per dropped window, not once per folder, so the same path appears twice.
    EXPECT_EQ(plan.dropped, (Texts{at("gone"), at("gone")}));
    EXPECT_EQ(plan.awaiting_mount, (Texts{at("Dropbox/x"), at("Dropbox/x")}));
    const std::vector<WindowDecision> expected = {
        {"window-b", at("ready"), true, FolderState::Ready},
        {"window-gone", at("gone"), false, FolderState::Missing},
        {"window-empty", std::nullopt, false, std::nullopt},
        {"window-file", at("plain-file"), true, FolderState::Missing},
        {"window-link", at("link-to-ready"), true, FolderState::Ready},
        {"window-cloud", at("Dropbox/x"), true, FolderState::AwaitingMount},
        {"window-a", at("ready"), true, FolderState::Ready},
        {"window-cloud-again", at("Dropbox/x"), true, FolderState::AwaitingMount},
        {"window-gone-again", at("gone"), false, FolderState::Missing},
    };
    EXPECT_EQ(plan.decisions, expected);
    // Index 1 is "window-file", since "window-gone" before it was not built. Its session must
    // survive planning, or the window would come back without the content that kept it.
    EXPECT_EQ(plan.windows[1].state.sessions.size(), 1u);
}

TEST(RestorePlanSummary, NothingSavedPlansNothingAndTheSummaryCountsZero) {
    testing_support::LogCapture log;
    // Planned while the capture is already running, so the single expected message also shows that
    // planning an empty list logs nothing under this target.
    const auto plan = workspace_restore::plan_restore_probed({});
    workspace_restore::log_summary(plan);

    EXPECT_TRUE(plan.windows.empty());
    EXPECT_TRUE(plan.decisions.empty());
    EXPECT_EQ(plan_lines(log), Texts{"[boot] window restore: persisted=0 restorable=0 awaiting_mount=0 missing=0 dropped=0"});
}

// The summary counts the saved windows (a kept missing window among the missing), then names each
// window left out.
TEST(RestorePlanSummary, TheSummaryCountsAndNamesTheWindowsLeftOut) {
    // Of six windows, "main", "window-kept" and "window-y" are built, giving restorable=3. Missing
    // is 3: "window-x", "window-kept" and the one with the line break. Dropped is 2, as
    // "window-kept" has content and "window-none" has no folder to drop.
    const RestorePlan plan = workspace_restore::plan_with_states(
        {PersistedWindow::create("main", "/ready"), PersistedWindow::create("window-x", "/gone"),
         window_with("window-kept", "/gone", "ids"), PersistedWindow::create("window-y", "/late"),
         PersistedWindow::create("window-none", std::nullopt), PersistedWindow::create("window-line\nbreak", "/gone")},
        {{"/ready", FolderState::Ready}, {"/late", FolderState::AwaitingMount}, {"/gone", FolderState::Missing}});
    // Started after planning, so only what log_summary writes is compared.
    testing_support::LogCapture log;

    workspace_restore::log_summary(plan);

    // "window-none" gets its own message although it is in neither the missing nor the dropped
    // count. The line break in the last label is written as a backslash and n, which keeps each
    // window on one log line.
    EXPECT_EQ(plan_lines(log),
              (Texts{
                  "[boot] window restore: persisted=6 restorable=3 awaiting_mount=1 missing=3 dropped=2",
                  "[boot] window restore: label=window-x folder=/gone state=missing built=no",
                  "[boot] window restore: label=window-none folder=none state=no-folder built=no",
                  "[boot] window restore: label=window-line\\nbreak folder=/gone state=missing built=no",
              }));
}

TEST(RestorePlanSummary, EachBuiltLineNamesTheFolderStateOfItsWindow) {
    // "/unprobed" has no entry here either, but the log treats it differently from the plan: it is
    // shown as no-folder, while planning would make it await its mount.
    const FolderStates states = {
        {"/a", FolderState::Ready}, {"/b", FolderState::AwaitingMount}, {"/c", FolderState::Missing}};
    // The built flag comes from the caller and is not worked out from the state, so the cases pair
    // a missing folder with yes and an awaited one with no.
    const struct {
        PersistedWindow window;
        bool built;
        std::string line;
    } cases[] = {
        {PersistedWindow::create("main", "/a"), true, "label=main folder=/a state=ready built=yes"},
        {PersistedWindow::create("window-1", "/b"), false, "label=window-1 folder=/b state=awaiting-mount built=no"},
        {PersistedWindow::create("window-2", "/c"), true, "label=window-2 folder=/c state=missing built=yes"},
        {PersistedWindow::create("window-3", "/unprobed"), true, "label=window-3 folder=/unprobed state=no-folder built=yes"},
        {PersistedWindow::create("window-4", std::nullopt), false, "label=window-4 folder=none state=no-folder built=no"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        testing_support::LogCapture log;
        workspace_restore::log_built(c.window, states, c.built);
        EXPECT_EQ(plan_lines(log), Texts{"[boot] window restore: " + c.line});
    }
}

// A folder named by two decisions takes the later one's state; a window without a folder adds none.
TEST(RestorePlanSummary, ProbedStatesIndexTheDecisionsByFolder) {
    RestorePlan plan;
    // Only the decisions are filled in and the window list stays empty, so the map has to be built
    // from the decisions. "/a" is first Missing, then Ready, and ends as Ready.
    plan.decisions = {{"main", "/a", false, FolderState::Missing},
                      {"window-1", std::nullopt, true, std::nullopt},
                      {"window-2", "/a", true, FolderState::Ready},
                      {"window-3", "/b", true, FolderState::AwaitingMount}};
    EXPECT_EQ(workspace_restore::probed_states(plan),
              (FolderStates{{"/a", FolderState::Ready}, {"/b", FolderState::AwaitingMount}}));
}

// The fall-back to the most recent workspace, with a recording provider and planner.
class RestorePlanFallback : public ::testing::Test {
protected:
    // The fall-back does nothing without a current account, so the tests need one set. The
    // assertion stops a test whose account could not be set, which would otherwise fail in a
    // confusing way.
    void SetUp() override { ASSERT_TRUE(accounts::set_current("user_01")); }
    // The current account is not part of the fixture object and would stay set for later tests.
    void TearDown() override { accounts::set_current(std::nullopt); }

    // Plans by `states`, recording each call's labels.
    workspace_restore::Planner planner(const FolderStates& states) {
        // Holds the fixture by pointer, so the planner must not outlive the test; the states are
        // copied and may come from a temporary.
        return [this, states](Windows windows) {
            // The labels are taken before the windows are moved into the plan on the next step,
            // after which the list can no longer be relied on.
            planned.push_back(labels_of(windows));
            return workspace_restore::plan_with_states(std::move(windows), states);
        };
    }
    workspace_restore::CandidateProvider provider(Windows candidates) {
        // Returns a copy at each call, so a second call would give the same candidates and be seen
        // in the counter.
        return [this, candidates] {
            ++provided;
            return candidates;
        };
    }

    // One entry for each planner call, holding the labels it was given; this tells one joint
    // planning of the candidates from planning them one by one.
    std::vector<Texts> planned;
    // Number of times the candidates were asked for; zero proves that the fall-back was not
    // started.
    int provided = 0;
};

// With no window to build, the candidates are fetched once and planned together. The first one
// that is not missing is chosen, or the very first if all are missing, and only its result is
// added to the saved plan.
TEST_F(RestorePlanFallback, ChoosesByTheCandidatesStatesAndPlansTheChoiceAlone) {
    const std::string line = "[boot] window restore: no saved window restores; opening the most recent workspace";
    // The candidates all carry the label "main", so the folder in the expected decision is what
    // tells which one was chosen.
    const struct {
        const char* name;
        Windows candidates;
        FolderStates states;
        Texts built;        // labels appended to `windows`
        Texts awaiting;
        Texts dropped;      // after the saved plan's own "/saved-gone"
        std::optional<WindowDecision> decision;  // appended after the saved plan's own
    } cases[] = {
        {"the first present one",
         {PersistedWindow::create("main", "/w1"), PersistedWindow::create("main", "/w2")},
         {{"/w1", FolderState::Ready}, {"/w2", FolderState::Ready}},
         {"main"}, {}, {}, WindowDecision{"main", "/w1", true, FolderState::Ready}},
        {"a missing first one is passed over",
         {PersistedWindow::create("main", "/w1"), PersistedWindow::create("main", "/w2"),
          PersistedWindow::create("main", "/w3")},
         {{"/w1", FolderState::Missing}, {"/w2", FolderState::AwaitingMount}, {"/w3", FolderState::Ready}},
         {"main"}, {"/w2"}, {}, WindowDecision{"main", "/w2", true, FolderState::AwaitingMount}},
        {"one that did not answer awaits its volume",
         {PersistedWindow::create("main", "/w1"), PersistedWindow::create("main", "/w2")},
         {{"/w1", FolderState::Missing}},
         {"main"}, {"/w2"}, {}, WindowDecision{"main", "/w2", true, FolderState::AwaitingMount}},
        {"all missing: the first, built with its saved content",
         {window_with("main", "/w1", "sessions"), PersistedWindow::create("main", "/w2")},
         {{"/w1", FolderState::Missing}, {"/w2", FolderState::Missing}},
         {"main"}, {}, {}, WindowDecision{"main", "/w1", true, FolderState::Missing}},
        {"all missing: the first, dropped without saved content",
         {PersistedWindow::create("main", "/w1"), window_with("main", "/w2", "ids")},
         {{"/w1", FolderState::Missing}, {"/w2", FolderState::Missing}},
         {}, {}, {"/w1"}, WindowDecision{"main", "/w1", false, FolderState::Missing}},
        {"no candidate", {}, {}, {}, {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases run on one fixture object, so the records of the previous case must be cleared
        // first.
        planned.clear();
        provided = 0;
        // The saved window has no content and its folder is missing, so this plan builds nothing
        // but already has one decision and one dropped folder. Both must still be there
        // afterwards, which shows that the fall-back adds to the plan and does not replace it.
        RestorePlan saved = workspace_restore::plan_with_states({PersistedWindow::create("window-1", "/saved-gone")},
                                                                {{"/saved-gone", FolderState::Missing}});
        testing_support::LogCapture log;

        const RestorePlan plan =
            workspace_restore::with_last_workspace(std::move(saved), provider(c.candidates), planner(c.states));

        EXPECT_EQ(provided, 1);
        EXPECT_EQ(labels_of(plan.windows), c.built);
        EXPECT_EQ(plan.awaiting_mount, c.awaiting);
        // When all candidates are missing and the first has no content, this becomes
        // "/saved-gone", "/w1". "/w2" is not listed, and it is not built for its saved ids either,
        // because only the first candidate counts.
        Texts dropped{"/saved-gone"};
        dropped.insert(dropped.end(), c.dropped.begin(), c.dropped.end());
        EXPECT_EQ(plan.dropped, dropped);
        std::vector<WindowDecision> decisions{{"window-1", "/saved-gone", false, FolderState::Missing}};
        if (c.decision) decisions.push_back(*c.decision);
        EXPECT_EQ(plan.decisions, decisions);
        // Without candidates the planner is not called and no message announces a workspace, as
        // there is none to open.
        if (c.candidates.empty()) {
            EXPECT_TRUE(planned.empty());
            EXPECT_TRUE(plan_lines(log).empty());
        } else {
            // All candidates planned once together; the choice is not planned again.
            EXPECT_EQ(planned, std::vector<Texts>{labels_of(c.candidates)});
            EXPECT_EQ(plan_lines(log), Texts{line});
        }
        // The saved plan built nothing, so index 0 is the chosen window. The case name decides
        // whether content is expected, so renaming a case can change this check. The "without
        // saved content" case also matches the text, but it is not restored and does not get here.
        if (c.decision && c.decision->restore) {
            EXPECT_EQ(plan.windows.at(0).folder, c.decision->folder);
            EXPECT_EQ(workspace_restore::has_saved_content(plan.windows.at(0)),
                      std::string(c.name).find("saved content") != std::string::npos);
        }
    }
}

// Nothing to complete: a plan that builds a window, or no current account (even with nothing to
// build). The candidates are not even asked for.
TEST_F(RestorePlanFallback, LeavesThePlanAloneWithWindowsOrWithoutAnAccount) {
    const Windows candidates = {PersistedWindow::create("main", "/w1")};
    const FolderStates states = {{"/w1", FolderState::Ready}};
    {
        SCOPED_TRACE("a window to build");
        testing_support::LogCapture log;
        // The account from SetUp is still set here, so the window to build is the only reason for
        // the fall-back to stay out.
        const RestorePlan plan = workspace_restore::with_last_workspace(
            workspace_restore::plan_with_states({PersistedWindow::create("main", "/saved")},
                                                {{"/saved", FolderState::Ready}}),
            provider(candidates), planner(states));
        EXPECT_EQ(labels_of(plan.windows), Texts{"main"});
        // The candidate is labelled "main" too, so the label alone would not show that the saved
        // window was kept; the folder does.
        EXPECT_EQ(plan.windows[0].folder, "/saved");
        EXPECT_EQ(plan.decisions.size(), 1u);
        EXPECT_TRUE(plan_lines(log).empty());
    }
    {
        SCOPED_TRACE("no current account");
        // Comes after the first block, which needs the account.
        accounts::set_current(std::nullopt);
        testing_support::LogCapture log;
        // An empty plan would normally call for the fall-back, so here the absent account alone
        // prevents it.
        const RestorePlan plan = workspace_restore::with_last_workspace(RestorePlan{}, provider(candidates),
                                                                        planner(states));
        EXPECT_TRUE(plan.windows.empty());
        EXPECT_TRUE(plan.decisions.empty());
        EXPECT_TRUE(plan_lines(log).empty());
    }
    // Nothing is reset between the two blocks, so these checks cover both.
    EXPECT_EQ(provided, 0);
    EXPECT_TRUE(planned.empty());
}

TEST(RestorePlanDebugList, WritesEachTextQuotedAndEscaped) {
    // The expected texts are raw strings where the escapes themselves are shown. The last case is
    // not, because it needs real bytes: valid UTF-8 is kept as it is, while the lone byte ff
    // becomes the three bytes of the Unicode replacement character.
    const struct {
        std::vector<std::string> texts;
        std::string shown;
    } cases[] = {
        {{}, "[]"},
        {{"/gone"}, R"(["/gone"])"},
        {{"/a", "/b"}, R"(["/a", "/b"])"},
        {{"/say \"hi\"", "C:\\x"}, R"(["/say \"hi\"", "C:\\x"])"},
        {{"/line\nbreak", std::string("/nul\0x", 6)}, R"(["/line\nbreak", "/nul\0x"])"},
        {{"/caf\xc3\xa9", "/bad\xff"}, "[\"/caf\xc3\xa9\", \"/bad\xef\xbf\xbd\"]"},
    };
    for (const auto& c : cases) {
        // The expected text identifies the case when a comparison fails.
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(workspace_restore::debug_list(c.texts), c.shown);
    }
}

}  // namespace restore_plan_test
}  // namespace
