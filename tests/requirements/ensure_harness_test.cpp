// The command `ensure_harness` through the dispatcher, against the loopback download service:
// a first install end to end, the refusals of bad artifacts and manifests with what they leave,
// the registry's one-install-per-tool rule, and bad arguments.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bindings/bindings.h"
#include "machine/machine.h"
#include "runtime/artifact.h"
#include "runtime/install_world.h"
#include "requirements/requirements.h"
#include "runtime/runtime.h"
#include "support/log_capture.h"
#include "support/poll.h"

namespace {
namespace ensure_harness_test {

namespace fs = std::filesystem;
using install_world::RecordingChannel;
using install_world::World;
using nlohmann::json;
using testing_support::ArtifactMode;
using testing_support::ManifestMode;

// A file that cannot be opened reads as an empty text, not as an error. Checks that depend on a
// file being there must compare it with known contents.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Makes the missing parent folders first. The temporary stream closes at the end of the statement,
// so the file is complete when the caller changes its mode or runs it.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// What a program prints on its standard output.
std::string output_of(const fs::path& program) {
    // `popen` hands the text to a shell; the quotes keep a path with blanks in one piece.
    FILE* pipe = ::popen(("'" + program.string() + "'").c_str(), "r");
    // A program that could not be started gives an empty text, which then fails the caller's
    // comparison.
    if (!pipe) return "";
    std::string out;
    char buffer[256];
    while (size_t n = ::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Every file under a folder with its bytes, for "left byte-identical" checks.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    // Keys are paths relative to the folder, and the map sorts them, so two snapshots compare
    // equal whatever order the disk lists its files in. Empty folders and file modes are not
    // recorded.
    std::map<std::string, std::string> files;
    // A missing folder gives an empty map, so a tool that was never installed can be compared
    // before and after in the same way as an installed one.
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = read_file(entry.path());
    return files;
}

fs::path install_dir_of(const std::string& tool) { return machine::install_dir(tool).value(); }

// An earlier install of `tool` at 0.9.0 that runs from its own folder.
void seed_previous_install(const std::string& tool) {
    // Program and stamp have to agree: the stamp names the script by its full path, and the script
    // is made executable. The program is called `bin/<tool>`, which for `claude-code` differs from
    // the `bin/claude` of the real artifact.
    const fs::path dir = install_dir_of(tool);
    write_file(dir / "bin" / tool, "#!/bin/sh\necho old\n");
    fs::permissions(dir / "bin" / tool, fs::perms(0755));
    runtime::Stamp stamp{"0.9.0", (dir / "bin" / tool).string(), {}, {}};
    // `ASSERT_TRUE` returns from this helper alone; the calling test goes on, though it is marked
    // as failed.
    ASSERT_TRUE(runtime::write_stamp(runtime::stamp_path(tool).value(), stamp));
}

// Follows one install through its results: the answer, the program on disk, the stamp, the
// messages on the caller's channel and the event to all windows. A second call then shows that an
// up-to-date tool is left alone.
TEST(EnsureHarness, FirstInstallOfClaudeCodeEndToEnd) {
    World world;
    auto channel = std::make_shared<RecordingChannel>();
    auto answer = world.ensure({{"tool", "claude-code"}, {"started", true}}, channel);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, json(true));

    const fs::path dir = install_dir_of("claude-code");
    EXPECT_EQ(dir, machine::install_dir("claude-code").value());
    EXPECT_EQ(dir.filename(), "runtime");
    // Running the program shows more than its presence would: the archive was unpacked with the
    // right bytes and the executable bit.
    EXPECT_EQ(output_of(dir / "bin" / "claude"), "claude-code 1.0.0\n");

    // The stamp, byte for byte: pretty, no final line feed, env joined onto the install folder
    // unless absolute, in the manifest's order.
    const std::string expected_stamp = "{\n  \"version\": \"1.0.0\",\n  \"program\": " +
                                       json((dir / "bin" / "claude").string()).dump() +
                                       ",\n  \"args\": [],\n  \"env\": [\n    [\n      \"CLAUDE_DATA\",\n      " +
                                       json((dir / "share" / "data").string()).dump() +
                                       "\n    ],\n    [\n      \"ABS\",\n      \"/usr/share\"\n    ]\n  ]\n}";
    // `dump` quotes and escapes the paths as JSON does, so the comparison holds for any home
    // folder. `CLAUDE_DATA` was joined onto the install folder, while `ABS` kept its absolute
    // value.
    EXPECT_EQ(read_file(dir.parent_path() / "runtime.json"), expected_stamp);

    // The channel: resolving, downloading (the last with received == total), verifying,
    // extracting, done.
    const auto messages = channel->messages();
    // Five is the least a full install can send: resolving, one downloading, verifying, extracting
    // and done.
    ASSERT_GE(messages.size(), 5u);
    EXPECT_EQ(messages.front(), json({{"event", "resolving"}}));
    // How many progress messages arrive is not fixed, so `i` steps over them. With a single one,
    // `i` ends at 2 and the total has to be 2 + 3 = 5.
    std::size_t i = 1;
    json last_download;
    while (i < messages.size() && messages[i]["event"] == "downloading") last_download = messages[i++];
    // Still null if no downloading message came, in which case the lookups below would have
    // nothing to read.
    ASSERT_FALSE(last_download.is_null());
    EXPECT_EQ(last_download["data"]["received"], last_download["data"]["total"]);
    // Compared with the size of the artifact the service holds, so `received` and `total` cannot
    // simply agree on a wrong number.
    EXPECT_EQ(last_download["data"]["received"].get<std::size_t>(),
              world.fake.artifact_bytes("claude-code", "1.0.0").size());
    // Exactly three messages follow the download, so nothing may come after `done`.
    ASSERT_EQ(messages.size(), i + 3);
    EXPECT_EQ(messages[i], json({{"event", "verifying"}}));
    EXPECT_EQ(messages[i + 1], json({{"event", "extracting"}}));
    EXPECT_EQ(messages[i + 2], json({{"event", "done"}}));

    // One `install-done` to every window; the manifest was fetched twice (decision, install).
    const auto dones = world.dones();
    ASSERT_EQ(dones.size(), 1u);
    // `previousVersion` is present and null on a first install, not left out.
    EXPECT_EQ(dones[0], json::parse(R"({"id":"claude-code","kind":"harness","ok":true,"worked":true,
                                        "version":"1.0.0","previousVersion":null})"));
    EXPECT_EQ(world.fake.manifest_gets(), 2u);

    // A second call has nothing to do: false, nothing on its channel, no registry event.
    auto again_channel = std::make_shared<RecordingChannel>();
    auto again = world.ensure({{"tool", "claude-code"}}, again_channel);
    ASSERT_TRUE(again.ok) << again.value.dump();
    EXPECT_EQ(again.value, json(false));
    EXPECT_TRUE(again_channel->messages().empty());
    EXPECT_EQ(world.dones().size(), 1u);
    // The third fetch is the second call's decision. It stops there because the installed version
    // is already the target, so the fetch for an install does not happen.
    EXPECT_EQ(world.fake.manifest_gets(), 3u);
}

TEST(EnsureHarness, AnInstalledNewerVersionIsReplacedByTheTarget) {
    World world;
    seed_previous_install("claude-code");
    // The seeded stamp says 0.9.0; rewrite it as a newer version than the manifest's target.
    const fs::path dir = install_dir_of("claude-code");
    // Just the version changes; the stamp still points at the seeded script, so the tool looks
    // properly installed.
    ASSERT_TRUE(runtime::write_stamp(runtime::stamp_path("claude-code").value(),
                                     runtime::Stamp{"9.9.9", (dir / "bin" / "claude-code").string(), {}, {}}));
    auto channel = std::make_shared<RecordingChannel>();
    auto answer = world.ensure({{"tool", "claude-code"}}, channel);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, json(true));
    // The target is whatever the manifest names, not the higher number: 9.9.9 gives way to 1.0.0.
    EXPECT_EQ(runtime::installed_version("claude-code"), "1.0.0");
    // The new install has its program at `bin/claude`. That the old `bin/claude-code` is gone
    // shows that the folder was replaced and not unpacked over.
    EXPECT_FALSE(fs::exists(dir / "bin" / "claude-code"));
    const auto dones = world.dones();
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_EQ(dones[0]["previousVersion"], "9.9.9");
    EXPECT_EQ(dones[0]["version"], "1.0.0");
}

// The request count tells how far a row got: 0 means refused from the manifest alone, 1 that the
// artifact was fetched, and 2 that its signature was fetched as well.
struct Refusal {
    std::string tool;
    std::string text;     // the whole error text, or its beginning when `prefix`
    bool prefix = false;
    std::size_t artifact_gets;  // GETs under /artifacts/ (signatures included)
    bool seed = true;           // an earlier install is there and must survive byte for byte
};

TEST(EnsureHarness, EachBadEntryFailsWithItsTextAndLeavesThePreviousInstall) {
    World world;
    const std::string target(bindings::build_target());
    // The refusal quotes the digest of the bytes received, so the expected text needs the real
    // digest of what the service sends.
    const std::string bad_sha_got = runtime::sha256_hex(world.fake.artifact_bytes("bad-sha-tool", "1.0.0"));
    // A wrong digest stops after one request, before the signature is asked for. The layout, entry
    // point and environment rows stop at zero, so nothing is downloaded for a manifest entry that
    // is going to be refused anyway.
    const std::vector<Refusal> table = {
        {"bad-sha-tool", "sha256 mismatch (expected " + std::string(testing_support::BAD_SHA256) + ", got " + bad_sha_got + ")", false, 1},
        {"unsigned-tool", "unsigned-tool artifact is unsigned; refusing to install", false, 1},
        {"legacy-sig-tool", "signature verification failed: ", true, 2},
        {"wrong-key-tool", "signature verification failed: ", true, 2},
        {"altered-comment-tool", "signature verification failed: ", true, 2},
        {"html-sig-tool", "decode sig: ", true, 2},
        {"pip-tool", "pip-tool: unsupported upstream source kind Some(\"pip\")", false, 0},
        {"nokind-tool", "nokind-tool: unsupported upstream source kind None", false, 0},
        {"layout-tool", "layout-tool: unsupported layout Some(\"flat\")", false, 0},
        {"noentry-tool", "noentry-tool: manifest has no entrypoint for this OS", false, 0},
        {"escape-entry-tool", "escape-entry-tool: manifest entrypoint leaves the install folder", false, 0},
        {"abs-entry-tool", "abs-entry-tool: manifest entrypoint leaves the install folder", false, 0},
        {"ldpreload-tool", "ldpreload-tool: manifest env LD_PRELOAD leaves the install folder", false, 0},
        {"ld-dotdot-tool", "ld-dotdot-tool: manifest env LD_LIBRARY_PATH leaves the install folder", false, 0},
        {"darwin-only-tool", "darwin-only-tool: no artifact for " + target, false, 0},
        {"future-tool", "future-tool: not installable — no manifest version compatible with this app", false, 0, false},
        {"hostile-tool", "extract: ", true, 2},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.tool);
        if (row.seed) seed_previous_install(row.tool);
        const fs::path dir = install_dir_of(row.tool);
        // Taken after the seeding, so it holds the earlier install that has to survive.
        const auto before = snapshot(dir);
        const std::string stamp_before = row.seed ? read_file(runtime::stamp_path(row.tool).value()) : "";
        // The service and the event list live through the whole table and keep counting, so each
        // row compares against its own starting numbers.
        const std::size_t gets_before = world.fake.artifact_gets();
        const std::size_t dones_before = world.dones().size();

        auto channel = std::make_shared<RecordingChannel>();
        auto answer = world.ensure({{"tool", row.tool}}, channel);
        ASSERT_FALSE(answer.ok) << answer.value.dump();
        ASSERT_TRUE(answer.value.is_string());
        if (row.prefix)
            EXPECT_EQ(answer.value.get<std::string>().rfind(row.text, 0), 0u) << answer.value.get<std::string>();
        else
            EXPECT_EQ(answer.value.get<std::string>(), row.text);
        EXPECT_EQ(world.fake.artifact_gets() - gets_before, row.artifact_gets);

        EXPECT_EQ(snapshot(dir), before);
        if (row.seed) {
            EXPECT_EQ(read_file(runtime::stamp_path(row.tool).value()), stamp_before);
        } else {
            // With no earlier install, the refusal must not leave a stamp behind, or the tool
            // would look installed.
            EXPECT_FALSE(fs::exists(runtime::stamp_path(row.tool).value()));
        }
        // A staging folder stays only after an unpacking failure.
        bool staging_left = false;
        // Staging folders lie beside the install folder and are named after it: for a folder
        // `runtime` the name begins with `.runtime.tmp.`.
        for (const auto& entry : fs::directory_iterator(dir.parent_path()))
            if (entry.path().filename().string().rfind("." + dir.filename().string() + ".tmp.", 0) == 0) staging_left = true;
        // `hostile-tool` is the one row that gets as far as unpacking; the other rows fail earlier
        // and must leave no staging folder.
        EXPECT_EQ(staging_left, row.tool == "hostile-tool");

        // `seed` also tells the two kinds of refusal apart, since `future-tool`, refused at the
        // first decision, is the one row without an earlier install.
        if (row.seed) {
            // The installer ran: `failed` with the text on the channel, a failed `install-done`.
            const auto messages = channel->messages();
            ASSERT_FALSE(messages.empty());
            // The channel's last message carries the same text as the command's answer, so a
            // window that follows the channel shows the same reason.
            EXPECT_EQ(messages.back(), json({{"event", "failed"}, {"data", {{"message", answer.value}}}}));
            // One new event for each refused install, not one for each step that failed.
            ASSERT_EQ(world.dones().size(), dones_before + 1);
            EXPECT_EQ(world.dones().back()["ok"], false);
        } else {
            // Refused at the first decision: no slot, nothing on the channel.
            EXPECT_TRUE(channel->messages().empty());
            EXPECT_EQ(world.dones().size(), dones_before);
        }
    }
    // The hostile archive wrote nothing outside its staging folder.
    EXPECT_FALSE(fs::exists(world.fake.outside_dir() / "victim"));
    // Walks the whole home folder, including the staging folder the hostile archive leaves behind:
    // no file may carry the set-user or set-group bit.
    for (const auto& entry : fs::recursive_directory_iterator(world.home.root())) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(entry.status().permissions() & (fs::perms::set_uid | fs::perms::set_gid), fs::perms::none)
            << entry.path();
    }

    // A digest in upper case with blanks around it installs.
    auto channel = std::make_shared<RecordingChannel>();
    // Runs in the same world after all the refusals, so it also shows that failed installs do not
    // hold up a later good one.
    auto upper = world.ensure({{"tool", "upper-sha-tool"}}, channel);
    ASSERT_TRUE(upper.ok) << upper.value.dump();
    EXPECT_EQ(upper.value, json(true));
}

TEST(EnsureHarness, WithoutAConfiguredKeyTheTestSignatureIsRefused) {
    World world;
    // `nullopt` removes the variable for the rest of this test. The artifact and signature are the
    // ones that install in the first test, so the missing key is the one difference.
    testing_support::ScopedEnv no_key("TOLVANE_UPDATER_PUBKEY", std::nullopt);
    auto channel = std::make_shared<RecordingChannel>();
    auto answer = world.ensure({{"tool", "claude-code"}}, channel);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value.get<std::string>().rfind("signature verification failed: ", 0), 0u) << answer.value;
    // No earlier install was seeded, so both the stamp and the folder have to be missing after the
    // refusal.
    EXPECT_FALSE(fs::exists(runtime::stamp_path("claude-code").value()));
    EXPECT_FALSE(fs::exists(install_dir_of("claude-code")));
}

// `gets` is the number of manifest requests expected: 1 for a failure that is final at once, 2
// when one retry was made.
struct ManifestCase {
    ManifestMode mode;
    std::string text;  // whole, or beginning when `prefix`
    bool prefix;
    std::size_t gets;
};

TEST(EnsureHarness, ManifestFailuresAreRetriedOnlyWhenTheyMayPassAndReportedAsUnavailable) {
    // A 404 and a complete answer with broken JSON would come out the same again, so they are not
    // retried. A connection cut in the middle and a 503 may pass, so they get one more try, and
    // the error of the last try is reported.
    const std::vector<ManifestCase> table = {
        {ManifestMode::not_found, "fetch manifest: HTTP 404 Not Found", false, 1},
        {ManifestMode::truncated_json, "parse manifest: ", true, 1},
        {ManifestMode::cut_short, "fetch manifest: ", true, 2},
        {ManifestMode::unavailable_twice, "fetch manifest: HTTP 503 Service Unavailable", false, 2},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.text);
        // A new world for each row, so the request counts start at zero and the mode set for one
        // row does not reach the next.
        World world;
        world.fake.set_manifest_mode(row.mode);
        auto channel = std::make_shared<RecordingChannel>();
        auto answer = world.ensure({{"tool", "claude-code"}, {"started", true}}, channel);
        ASSERT_FALSE(answer.ok);
        const std::string text = answer.value.get<std::string>();
        if (row.prefix)
            EXPECT_EQ(text.rfind(row.text, 0), 0u) << text;
        else
            EXPECT_EQ(text, row.text);
        // Tells one try from two, which the text alone cannot do.
        EXPECT_EQ(world.fake.manifest_gets(), row.gets);
        EXPECT_EQ(world.fake.artifact_gets(), 0u);
        // No slot was taken: nothing on the channel, no registry event; analytics hears of it.
        EXPECT_TRUE(channel->messages().empty());
        EXPECT_TRUE(world.dones().empty());
        const auto failed = world.analytics_props("agent_backend_install_failed");
        // One failure is reported for each call, even when two requests failed behind it.
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0]["reason"], "manifest_unavailable");
        EXPECT_EQ(failed[0]["id"], "claude-code");
    }
}

TEST(EnsureHarness, A503ThenOkIsRetriedOnceWithOneWarning) {
    World world;
    testing_support::LogCapture logs;
    // The service refuses the first manifest request and answers the ones after it normally.
    world.fake.set_manifest_mode(ManifestMode::unavailable_once);
    auto channel = std::make_shared<RecordingChannel>();
    auto answer = world.ensure({{"tool", "claude-code"}, {"started", true}}, channel);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, json(true));
    // Counts messages with exactly this text, so other lines in the log do not matter, but a
    // second warning would.
    std::size_t warnings = 0;
    for (const auto& m : logs.messages())
        if (m == "fetch manifest: HTTP 503 Service Unavailable; retrying once") ++warnings;
    EXPECT_EQ(warnings, 1u);
    EXPECT_EQ(world.fake.manifest_gets(), 3u);  // 503 and 200 for the decision, 200 for the install
    EXPECT_TRUE(world.analytics_props("agent_backend_install_failed").empty());
}

TEST(EnsureHarness, OneInstallPerToolWhileADownloadStalls) {
    World world;
    // The earlier install gives the removal below something it could wrongly delete, and it
    // supplies the `previousVersion` checked at the end.
    seed_previous_install("claude-code");
    const std::string stamp_before = read_file(runtime::stamp_path("claude-code").value());
    world.fake.set_artifact_mode("claude-code", "1.0.0", ArtifactMode::stall);

    auto first_channel = std::make_shared<RecordingChannel>();
    testing_support::CommandAnswer first;
    // `first` is written on this thread and is read only after the `join`, so it needs no lock.
    std::thread installing([&] { first = world.ensure({{"tool", "claude-code"}, {"started", true}}, first_channel); });
    // Waits until the service has really stopped in the middle of the artifact. From here on the
    // first install holds its slot and cannot finish before the release.
    ASSERT_TRUE(world.fake.wait_for_stall(std::chrono::seconds(30)));

    // While it stalls: a second call is refused a slot at once, `active_installs` shows the
    // download, and the removal is refused, deleting nothing.
    auto second_channel = std::make_shared<RecordingChannel>();
    auto second = world.ensure({{"tool", "claude-code"}, {"started", true}}, second_channel);
    ASSERT_TRUE(second.ok) << second.value.dump();
    // Being refused a slot is not an error: the call succeeds and answers false, as it does when
    // there is nothing to do.
    EXPECT_EQ(second.value, json(false));
    EXPECT_TRUE(second_channel->messages().empty());
    const auto failed = world.analytics_props("agent_backend_install_failed");
    // The install that stalls has not failed, so the one failure reported belongs to the second
    // call.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["reason"], "already_installing");

    // The first half of the body arrives before the stall: the entry reaches "downloading".
    testing_support::CommandAnswer active;
    // The phase changes on the other thread, so a single look could come too early. The condition
    // also asks for exactly one entry, since the refused call must not add its own.
    EXPECT_TRUE(testing_support::poll_until([&] {
        active = world.call("active_installs", json::object(), first_channel);
        return active.ok && active.value.size() == 1 && active.value[0]["phase"] == "downloading";
    })) << active.value.dump();
    // Repeated as an assertion so that the lookup of entry 0 below is not reached with an empty
    // list when the polling ran out of time.
    ASSERT_EQ(active.value.size(), 1u);
    EXPECT_EQ(active.value[0]["id"], "claude-code");

    auto removed = world.call("remove_harness", {{"tool", "claude-code"}}, first_channel);
    EXPECT_FALSE(removed.ok);
    EXPECT_EQ(removed.value, json("claude-code is installing right now — try again once it finishes."));
    EXPECT_EQ(read_file(runtime::stamp_path("claude-code").value()), stamp_before);

    // The release has to come before the `join`, because the installing thread waits for the rest
    // of the download.
    world.fake.release_stalls();
    installing.join();
    ASSERT_TRUE(first.ok) << first.value.dump();
    EXPECT_EQ(first.value, json(true));
    const auto dones = world.dones();
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_EQ(dones[0]["worked"], true);
    // The version comes from the seeded stamp, which was still in place when the install went
    // through.
    EXPECT_EQ(dones[0]["previousVersion"], "0.9.0");
}

// Which call wins is left open, so the checks hold for either. The one that loses may find the
// slot taken or the tool already installed, and it answers false in both cases.
TEST(EnsureHarness, TwoConcurrentCallsInstallOnce) {
    World world;
    auto a_channel = std::make_shared<RecordingChannel>();
    auto b_channel = std::make_shared<RecordingChannel>();
    testing_support::CommandAnswer a;
    testing_support::CommandAnswer b;
    std::thread ta([&] { a = world.ensure({{"tool", "claude-code"}}, a_channel); });
    std::thread tb([&] { b = world.ensure({{"tool", "claude-code"}}, b_channel); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a.ok && b.ok) << a.value << b.value;
    // The two booleans add up to 1 only when exactly one call installed: 0 would mean neither did,
    // 2 that both did.
    EXPECT_EQ(a.value.get<bool>() + b.value.get<bool>(), 1);
    std::size_t worked = 0;
    // Sums up `worked` instead of counting events, so an event that reports no work done would not
    // disturb the test.
    for (const auto& done : world.dones()) worked += done["worked"].get<bool>();
    EXPECT_EQ(worked, 1u);
}

// Calls `ensure_harness` again from the delivery of the first failed `install-done`, with the
// artifact mended first.
class RetryOnFailedDone : public platform::EventSink {
public:
    explicit RetryOnFailedDone(World& world) : world_(world) {}
    void deliver(const std::optional<std::string>&, std::string_view event, const platform::Json& payload) override {
        // Reacts once, and only to a failed `install-done`; other events and successful installs
        // pass by.
        if (event != "install-done" || payload["ok"] == true || retried_) return;
        // Set before the nested call, because that install delivers its own `install-done` to this
        // same sink while `deliver` is still running. A second failure would otherwise start
        // another install from inside the first.
        retried_ = true;
        // The artifact is mended before the retry, so the nested install can fail only if the slot
        // of the first one is still taken or the installer itself goes wrong.
        world_.fake.set_artifact_mode("claude-code", "1.0.0", ArtifactMode::ok);
        retry = requirements::ensure_harness("claude-code", platform::Channel(), false, false, false);
    }
    // Empty until the handler has run, which keeps "never called" apart from a call that failed.
    std::optional<tolvane::Result<bool>> retry;

private:
    // The world must outlive the sink's registration, which the test ends before it returns.
    World& world_;
    bool retried_ = false;
};

TEST(EnsureHarness, ACutShortDownloadFailsAndAHandlerOfItsDoneGetsItsOwnInstall) {
    World world;
    world.fake.set_artifact_mode("claude-code", "1.0.0", ArtifactMode::cut_short);
    auto retrying = std::make_shared<RetryOnFailedDone>(world);
    // Registered before the call, since the event to react to is sent while `ensure` is still
    // running.
    platform::add_event_sink(retrying);
    auto channel = std::make_shared<RecordingChannel>();
    auto answer = world.ensure({{"tool", "claude-code"}, {"started", true}}, channel);
    // Removed before the first assertion. An assertion that fails leaves the test at once, and a
    // sink still registered would then hold a reference to a destroyed world.
    platform::remove_event_sink(retrying);

    // The outer call still reports its own failure, although the retry inside it worked.
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value.get<std::string>().rfind("download body: ", 0), 0u) << answer.value;
    // One failure, the cut-short one (the handler's own install, reported first, worked).
    const auto failed = world.analytics_props("agent_backend_install_failed");
    ASSERT_EQ(failed.size(), 1u);
    // For a failure during the install, the reason is the phase it had reached.
    EXPECT_EQ(failed[0]["reason"], "downloading");

    // The handler's call was not refused as "already installing": it installed.
    ASSERT_TRUE(retrying->retry.has_value());
    // The order matters: first that the handler ran, then that its call did not fail, and last
    // that the answer was true, meaning it installed.
    ASSERT_TRUE(*retrying->retry) << retrying->retry->error();
    EXPECT_TRUE(retrying->retry->value());
    EXPECT_EQ(runtime::installed_version("claude-code"), "1.0.0");
    const auto dones = world.dones();
    ASSERT_EQ(dones.size(), 2u);
    // The failed event comes first because the second install starts only from its delivery.
    EXPECT_EQ(dones[0]["ok"], false);
    EXPECT_EQ(dones[1]["worked"], true);
}

TEST(EnsureHarness, BadArgumentsAndBadIdsAreRefusedBeforeAnyRequest) {
    World world;
    struct Row {
        json args;
        std::string text;
        bool prefix;
    };
    // Two kinds of refusal: arguments that are missing or of the wrong type, and tool names that
    // cannot be a single folder. A trailing slash and an empty name count as the second kind, as
    // do `../x` and `a/b`.
    const std::vector<Row> table = {
        {json::object(), "command ensure_harness missing required key tool", false},
        {{{"tool", "claude-code"}, {"updateOnly", "yes"}}, "invalid args `updateOnly` for command `ensure_harness`: ", true},
        {{{"tool", "claude-code"}, {"started", 1}}, "invalid args `started` for command `ensure_harness`: ", true},
        {{{"tool", "../x"}}, "not a folder name: ../x", false},
        {{{"tool", "x/"}}, "not a folder name: x/", false},
        {{{"tool", "a/b"}}, "not a folder name: a/b", false},
        {{{"tool", ""}}, "not a folder name: ", false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.args.dump());
        auto channel = std::make_shared<RecordingChannel>();
        auto answer = world.ensure(row.args, channel);
        ASSERT_FALSE(answer.ok);
        const std::string text = answer.value.get<std::string>();
        if (row.prefix)
            EXPECT_EQ(text.rfind(row.text, 0), 0u) << text;
        else
            EXPECT_EQ(text, row.text);
    }
    // Checked after all rows: the names are judged before the manifest is fetched, so no text of
    // this kind ever becomes part of a path or a request.
    EXPECT_TRUE(world.fake.requests().empty());
    EXPECT_TRUE(world.events->named("install-progress").empty());
    EXPECT_TRUE(world.dones().empty());

    auto channel = std::make_shared<RecordingChannel>();
    auto nosuch = world.ensure({{"tool", "nosuch"}}, channel);
    ASSERT_FALSE(nosuch.ok);
    // `nosuch` is a proper folder name, so only the manifest can tell that the tool does not
    // exist. That costs the one fetch counted below.
    EXPECT_EQ(nosuch.value, json("nosuch not in runtimes manifest"));
    EXPECT_EQ(world.fake.manifest_gets(), 1u);
}

// Guards against building the stamp's name by replacing an extension: `a.1` and `a.2` would then
// both become `a.json`, and the second install would overwrite the first one's stamp.
TEST(EnsureHarness, ToolIdsWithADotGetTheirOwnStamps) {
    World world;
    for (const std::string tool : {"a.1", "a.2"}) {
        auto channel = std::make_shared<RecordingChannel>();
        auto answer = world.ensure({{"tool", tool}}, channel);
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        EXPECT_EQ(answer.value, json(true));
    }
    const fs::path one = runtime::stamp_path("a.1").value();
    const fs::path two = runtime::stamp_path("a.2").value();
    EXPECT_NE(one, two);
    // `.json` is added after the whole id, so the part behind the dot stays in the name.
    EXPECT_EQ(one.filename(), "a.1.json");
    EXPECT_EQ(two.filename(), "a.2.json");
    const auto first = runtime::parse_stamp(read_file(one));
    const auto second = runtime::parse_stamp(read_file(two));
    ASSERT_TRUE(first && second);
    // Both stamps are read after both installs, so each must still point into its own tool's
    // folder.
    EXPECT_EQ(first->program, (install_dir_of("a.1") / "bin" / "a.1").string());
    EXPECT_EQ(second->program, (install_dir_of("a.2") / "bin" / "a.2").string());
}

TEST(EnsureHarness, ModesDecideWhetherAnInstallRuns) {
    World world;
    // updateOnly leaves a tool that is not installed alone; repair leaves an agent that is not
    // enabled alone; each after one manifest fetch and with nothing on the channel.
    for (const json& args : {json{{"tool", "claude-code"}, {"updateOnly", true}, {"repair", true}},
                             json{{"tool", "claude-code"}, {"repair", true}}}) {
        SCOPED_TRACE(args.dump());
        auto channel = std::make_shared<RecordingChannel>();
        auto answer = world.ensure(args, channel);
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        // Leaving the tool alone is a success with the answer false, not an error.
        EXPECT_EQ(answer.value, json(false));
        EXPECT_TRUE(channel->messages().empty());
    }
    // Covers both calls: they decided from the manifest and asked for no artifact.
    EXPECT_EQ(world.fake.artifact_gets(), 0u);
    EXPECT_TRUE(world.dones().empty());

    // updateOnly for an install whose program was deleted reinstalls it.
    seed_previous_install("claude-code");
    // Only the program goes; the stamp stays. That is enough for `updateOnly` to treat the tool as
    // installed and put it back, unlike the first call above, where there was no stamp.
    fs::remove(install_dir_of("claude-code") / "bin" / "claude-code");
    auto channel = std::make_shared<RecordingChannel>();
    auto answer = world.ensure({{"tool", "claude-code"}, {"updateOnly", true}}, channel);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, json(true));
}

}  // namespace ensure_harness_test
}  // namespace
