// Install decisions, the installer's two hooks, the platform rule for harnesses, the status
// command of the local model server and the removal's refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bindings/bindings.h"
#include "machine/machine.h"
#include "runtime/git.h"
#include "runtime/install.h"
#include "runtime/install_world.h"
#include "runtime/installed.h"
#include "runtime/reconcile.h"
#include "runtime/runtime.h"

namespace {
namespace reconcile_test {

namespace fs = std::filesystem;
using install_world::RecordingChannel;
using install_world::World;
using nlohmann::json;
using runtime::Decision;
using runtime::ReconcileMode;

// Passed as the target in place of the host's own, so the rules for this platform can be tested on
// any machine.
constexpr std::string_view DARWIN = "x86_64-apple-darwin";

// A stamp for `tool` at `version` whose program lies inside its install folder, or, with
// `outside`, a program elsewhere (/usr/bin/true).
void stamp_tool(const std::string& tool, const std::string& version, bool outside) {
    const fs::path dir = machine::install_dir(tool).value();
    fs::create_directories(dir / "bin");
    // The program file is written even with `outside`, so the two variants differ only in the path
    // that the stamp records.
    std::ofstream(dir / "bin" / "prog") << "#!/bin/sh\n";
    const std::string program = outside ? "/usr/bin/true" : (dir / "bin" / "prog").string();
    // A fatal assertion may stand here because the function returns void. It ends this helper
    // only, so the calling test runs on after a failed write.
    ASSERT_TRUE(runtime::write_stamp(runtime::stamp_path(tool).value(), runtime::Stamp{version, program, {}, {}}));
}

// One case: what is on disk, the version on offer and the decision expected in two modes. Repair
// has no column because its answer is the same for every row.
struct DecideRow {
    std::optional<std::string> installed;  // none: no stamp
    // Read only when `installed` holds a version; `stamp_tool` takes the opposite sense, hence the
    // negation at the call.
    bool runs_from_folder;
    std::optional<std::string> target;
    Decision normal;
    Decision update_only;
};

TEST(Decide, FollowsTheInstalledVersionTheStampAndTheTarget) {
    testing_support::TempHome home;
    const auto I = Decision::install;
    const auto N = Decision::nothing;
    const auto X = Decision::not_installable;
    // A stamp whose program lies outside the folder does not count as a working install: at 1.0.0
    // with target 1.0.0 it is installed again, and with no target it is not installable.
    // Update-only mode leaves a tool without a stamp alone, but it does act on a stamp with a
    // program outside.
    const std::vector<DecideRow> table = {
        {"1.0.0", true, "1.0.0", N, N},
        {"2.0.0", true, "1.0.0", I, I},   // newer than the target: replaced all the same
        {"1.2", true, "1.2.0", I, I},     // texts compared as they are
        {"1.0.0", true, std::nullopt, N, N},
        {"1.0.0", false, "1.0.0", I, I},
        {"1.0.0", false, std::nullopt, X, X},
        {std::nullopt, false, "1.0.0", I, N},
        {std::nullopt, false, std::nullopt, X, N},
    };
    int n = 0;
    for (const auto& row : table) {
        // All rows share one home, so each gets its own tool id; otherwise the stamp of an earlier
        // row would be found by the rows expecting none.
        const std::string tool = "decide-tool-" + std::to_string(n++);
        SCOPED_TRACE(tool);
        if (row.installed) stamp_tool(tool, *row.installed, !row.runs_from_folder);
        // The three calls for a row work on the same stamp, so the later ones rely on a decision
        // changing nothing on disk.
        EXPECT_EQ(runtime::decide(tool, row.target, ReconcileMode::normal, "0.69.0", bindings::build_target()), row.normal);
        EXPECT_EQ(runtime::decide(tool, row.target, ReconcileMode::update_only, "0.69.0", bindings::build_target()),
                  row.update_only);
        // Repair acts only for an enabled agent; none is enabled here.
        EXPECT_EQ(runtime::decide(tool, row.target, ReconcileMode::repair, "0.69.0", bindings::build_target()), N);
    }
}

TEST(CheckToolId, RefusesEveryIdThatIsNoPlainFolderName) {
    // `x/` and `./x` lead to the same folder as `x` and are refused all the same: an id must be
    // the folder's name itself, not a path that ends up there.
    for (const std::string bad : {"", ".", "..", "../x", "x/", "a/b", "/abs", "./x"}) {
        auto checked = runtime::check_tool_id(bad);
        ASSERT_FALSE(checked) << bad;
        EXPECT_EQ(checked.error(), "not a folder name: " + bad);
    }
    // `x..y` is a single path component, so two dots within a name are no reason to refuse it,
    // unlike the whole name `..`.
    for (const std::string good : {"claude-code", "a.1", "llama-server", "x..y"}) EXPECT_TRUE(runtime::check_tool_id(good)) << good;
}

TEST(Reconcile, AHarnessUnavailableOnThePlatformFailsWithoutARequest) {
    World world;
    runtime::ReconcileRequest request{"mistral", "harness", {}, ReconcileMode::normal, true};
    auto result = runtime::reconcile(request, "0.69.0", DARWIN);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "mistral: not available on Intel Macs");
    // The empty request log shows that the platform rule is applied before anything is fetched,
    // the manifest included.
    EXPECT_TRUE(world.fake.requests().empty());
    const auto failed = world.analytics_props("agent_backend_install_failed");
    ASSERT_EQ(failed.size(), 1u);
    // Analytics gets a short fixed code, while the caller gets the sentence meant for people.
    EXPECT_EQ(failed[0]["reason"], "not_installable");
    EXPECT_TRUE(world.dones().empty());
}

TEST(Reconcile, ANoOpWithStartedIsReportedAndTouchesNoRegistry) {
    World world;
    // The version that the fake world installs, with a program inside the folder: the case in
    // which `decide` answers nothing.
    stamp_tool("llama-server", std::string(testing_support::LLAMA_VERSION), false);
    // The closing `true` is the flag that the test's name calls started; with it set, even a run
    // that changes nothing sends the completed event.
    runtime::ReconcileRequest request{"llama-server", "runtime", {}, ReconcileMode::normal, true};
    auto result = runtime::reconcile(request);
    ASSERT_TRUE(result) << result.error();
    // The result has two levels: the outer one says that the call succeeded, the inner `false`
    // that nothing was installed. Testing the outer one alone would mistake a no-op for an
    // install.
    EXPECT_FALSE(*result);
    const auto completed = world.analytics_props("agent_backend_install_completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0]["worked"], false);
    EXPECT_EQ(completed[0]["backend"], "mastra");
    EXPECT_TRUE(world.dones().empty());
    EXPECT_TRUE(world.events->named("install-progress").empty());
}

TEST(RuntimeStatus, NullUntilTheLocalModelServerIsInstalled) {
    World world;
    auto channel = std::make_shared<RecordingChannel>();
    auto before = world.call("tolvane_runtime_status", json::object(), channel);
    ASSERT_TRUE(before.ok);
    // Not installed is a successful answer holding null, so a caller can tell it from a failed
    // command.
    EXPECT_TRUE(before.value.is_null());

    auto ensured = world.call("ensure_tolvane_runtime", {{"onEvent", "__CHANNEL__:7"}}, channel);
    ASSERT_TRUE(ensured.ok) << ensured.value.dump();
    EXPECT_EQ(ensured.value, json(true));
    EXPECT_EQ(channel->names().back(), "done");
    // Besides the `done` on the caller's channel, exactly one done event naming kind and id is
    // recorded by the world.
    const auto dones = world.dones();
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_EQ(dones[0]["kind"], "runtime");
    EXPECT_EQ(dones[0]["id"], "llama-server");

    auto after = world.call("tolvane_runtime_status", json::object(), channel);
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after.value, json(testing_support::LLAMA_VERSION));

    // The argument is checked even though the server is installed by now; an existing install does
    // not excuse a missing key.
    auto missing = world.call("ensure_tolvane_runtime", json::object(), channel);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, json("command ensure_tolvane_runtime missing required key onEvent"));
}

TEST(InstallHook, InstallsGitAndTheGitChoiceTakesIt) {
    World world;
    std::vector<std::string> lines;
    auto installed = runtime::install("git", [&](const std::string& line) { lines.push_back(line); });
    ASSERT_TRUE(installed) << installed.error();
    // Fatal, because the checks below index from the end: `size() - 2` would wrap around on an
    // empty list. Five means at least two events between `resolving` and the closing pair.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.front(), R"({"event":"resolving"})");
    EXPECT_EQ(lines.back(), R"({"event":"done"})");
    EXPECT_EQ(lines[lines.size() - 2], R"({"event":"extracting"})");
    // The git choice must see the new install within the same process and name the copy in the
    // tools folder, not one from the search path.
    const auto git = runtime::resolved_git();
    ASSERT_TRUE(git.has_value());
    EXPECT_EQ(git->program, machine::tools_dir().value() / "git" / "bin" / "git");

    // A failure ends with `failed` carrying exactly the returned text.
    lines.clear();
    auto refused = runtime::install("nosuch", [&](const std::string& line) { lines.push_back(line); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "nosuch not in runtimes manifest");
    EXPECT_EQ(lines.back(), R"({"event":"failed","data":{"message":"nosuch not in runtimes manifest"}})");
}

TEST(CanInstallHook, TrueUnlessTheManifestShowsTheToolCannotBeInstalledHere) {
    World world;
    // The target is part of the row, so one tool can be asked about for two platforms.
    struct Row {
        std::string tool;
        std::string_view target;
        bool expected;
    };
    const std::string_view here = bindings::build_target();
    // The two `darwin-only-tool` rows differ only in the target. The one expecting false relies on
    // the tests being built for a platform other than `DARWIN`.
    const std::vector<Row> table = {
        {"git", here, true},
        {"codex", here, true},               // npm: no artifact needed
        {"nosuch", here, false},             // not listed
        {"future-tool", here, false},        // no usable version
        {"darwin-only-tool", here, false},   // no artifact for this platform
        {"darwin-only-tool", DARWIN, true},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.tool + " " + std::string(row.target));
        EXPECT_EQ(runtime::can_install_here(row.tool, "0.69.0", row.target), row.expected);
    }
    EXPECT_TRUE(runtime::can_install("git"));
    EXPECT_FALSE(runtime::can_install("nosuch"));
    // The answers come from the manifest alone; asking must not download an artifact.
    EXPECT_EQ(world.fake.artifact_gets(), 0u);

    // An unreachable manifest answers true: the attempt reports the real failure.
    world.fake.set_manifest_mode(testing_support::ManifestMode::not_found);
    // The same id was refused a moment ago, so the changed answer comes from the manifest's state
    // and not from an answer kept from before.
    EXPECT_TRUE(runtime::can_install("nosuch"));
}

TEST(Remove, RefusesABadIdAndAToolThatIsInstalling) {
    World world;
    // Removal deletes the whole install folder, so an id that could lead to another folder has to
    // be refused first.
    for (const std::string bad : {"x/", "../x", "a/b"}) {
        auto removed = runtime::remove(bad);
        ASSERT_FALSE(removed) << bad;
        EXPECT_EQ(removed.error(), "not a folder name: " + bad);
    }
    stamp_tool("claude-code", "0.9.0", false);
    {
        // The guard marks the id as busy for as long as it lives, which is until the end of this
        // block.
        auto guard = world.registry->begin("claude-code", "harness", "installing");
        ASSERT_TRUE(guard.has_value());
        auto removed = runtime::remove("claude-code");
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(), "claude-code is installing right now — try again once it finishes.");
        // A refused removal must leave the install as it was, stamp included.
        EXPECT_TRUE(fs::exists(runtime::stamp_path("claude-code").value()));
        // Has to be set before the closing brace, where the guard goes and the install counts as
        // over.
        guard->ok = true;
    }
    // Once the install is over the removal works and lets the id go again.
    auto removed = runtime::remove("claude-code");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(fs::exists(runtime::stamp_path("claude-code").value()));
    EXPECT_FALSE(fs::exists(machine::install_dir("claude-code").value()));
    EXPECT_TRUE(world.registry->hold("claude-code").has_value());
}

}  // namespace reconcile_test
}  // namespace
