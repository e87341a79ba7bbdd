// App updates end to end on the built program: a beta release checked, staged through the bridge
// with its progress on the call's channel, and installed over a temporary program folder at quit
// (after the analytics flush gave up on a stalling host); a program run from its own folder that
// installs on demand and restarts into the new build; an older signed build offered as a newer one,
// never staged; a quit during a stalled download; kills of the app during the install.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fakes/analytics_fake.h"
#include "fakes/download_fake.h"
#include "fakes/minisign_signer.h"
#include "fakes/test_archives.h"
#include "process/process.h"
#include "support/app_process.h"
#include "support/build_paths.h"
#include "support/cli_call.h"
#include "support/files.h"
#include "support/printing_program.h"
#include "support/temp_home.h"

namespace {
namespace update_install_e2e_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::TarEntry;
using namespace std::chrono_literals;

constexpr auto LIMIT = std::chrono::seconds(60);
const std::string RELEASE_PATH = "/releases/tolvane-0.70.0.tar.gz";

// Serves `archive` as beta's 0.70.0, signed with the fake's key.
void serve_release(testing_support::DownloadFake& fake, const std::string& archive) {
    fake.serve_artifact(RELEASE_PATH, archive);
    fake.serve_text("/desktop/beta.json", 200,
                    fake.channel_manifest("0.70.0", RELEASE_PATH, fake.release_signature(archive, "0.70.0")));
}

std::string fetch_token(const testing_support::AppProcess& app) {
    const auto offered =
        testing_support::call_ok(app, "main", "fetch_update", {{"channel", "beta"}, {"intent", "forward"}});
    EXPECT_TRUE(offered.is_object()) << offered.dump();
    if (!offered.is_object()) return "";
    EXPECT_EQ(offered.value("version", ""), "0.70.0");
    return offered.value("updateToken", "");
}

// A program of this machine that prints `version` and answers `--version` as that build does.
std::string program_of(const std::string& version) {
    return testing_support::printing_program(version + "\n", version);
}

// What `program` prints when run, or the failure.
std::string output_of(const fs::path& program) {
    auto ran = process::run({.argv = {program.string()}}, std::chrono::seconds(20));
    if (!ran) return "cannot run " + program.string() + ": " + ran.error();
    return ran->out;
}

// The messages of channel `id` among the frames the client has queued, in order.
std::vector<json> update_channel_messages(bridge::Client& client, int id) {
    std::vector<json> messages;
    while (auto frame = client.next_message(500ms)) {
        if (frame->contains("channel") && frame->at("channel") == id) messages.push_back(frame->at("message"));
    }
    return messages;
}

TEST(UpdateInstallE2E, AStagedBuildIsInstalledAtQuitAfterTheAnalyticsFlushGivesUp) {
    testing_support::TempHome home;
    testing_support::DownloadFake fake;
    fakes::AnalyticsFake analytics;
    const std::string archive = testing_support::make_tar_gz({
        {"tolvane-0.70.0/bin/tolvane", TarEntry::Type::file, 0755, program_of("0.70.0"), ""},
        {"tolvane-0.70.0/share/tolvane/NEW", TarEntry::Type::file, 0644, "new build", ""},
    });
    serve_release(fake, archive);
    const fs::path inst = home.root() / "inst";
    fs::create_directories(inst / "bin");
    testing_support::write_file(inst / "bin" / "tolvane", "old");

    testing_support::AppProcess app(home, {{"TOLVANE_DOWNLOAD_BASE", fake.base()},
                                           {"TOLVANE_UPDATER_PUBKEY", fake.public_key_b64()},
                                           {"TOLVANE_INSTALL_DIR", inst.string()}});
    const std::string token = fetch_token(app);
    ASSERT_EQ(token.size(), 36u);

    auto client = app.client("main");
    auto staged = client.call("stage_update", {{"expectedToken", token}, {"onEvent", "__CHANNEL__:5"}}, LIMIT);
    ASSERT_TRUE(staged) << staged.error();
    ASSERT_TRUE(staged->ok) << staged->value.dump();
    const std::vector<json> messages = update_channel_messages(client, 5);
    ASSERT_GE(messages.size(), 3u) << json(messages).dump();
    EXPECT_EQ(messages.front(), json({{"event", "Started"}, {"data", {{"contentLength", archive.size()}}}}));
    std::uint64_t received = 0;
    for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
        EXPECT_EQ(messages[i].at("event"), "Progress");
        received += messages[i].at("data").at("chunkLength").get<std::uint64_t>();
    }
    EXPECT_EQ(received, archive.size());
    EXPECT_EQ(messages.back(), json({{"event", "Finished"}}));

    EXPECT_EQ(testing_support::call_ok(app, "main", "analytics_init",
                                       {{"key", "k"}, {"host", analytics.stalling_host()}, {"version", "0.69.0"}}),
              nullptr);
    EXPECT_EQ(testing_support::call_ok(app, "main", "analytics_capture",
                                       {{"event", "held"}, {"properties", json::object()}}),
              nullptr);
    EXPECT_EQ(app.terminate(30s).code, 0);
    analytics.release();

    const std::string log = home.app_log();
    const auto flush = log.find("[analytics] quit flush timed out after 2s");
    const auto installed = log.find("[update] installed the staged build at quit");
    ASSERT_NE(flush, std::string::npos) << log;
    ASSERT_NE(installed, std::string::npos) << log;
    EXPECT_LT(flush, installed);
    EXPECT_EQ(output_of(inst / "bin" / "tolvane"), "0.70.0\n");
    EXPECT_EQ(testing_support::read_file(inst / "share" / "tolvane" / "NEW"), "new build");
}

TEST(UpdateInstallE2E, ARestartAfterAnInstallRunsTheNewBuild) {
    testing_support::TempHome home;
    testing_support::DownloadFake fake;
    const fs::path marker = home.root() / "restarted";
    const std::string archive = testing_support::make_tar_gz({
        {"tolvane-0.70.0/bin/tolvane", TarEntry::Type::file, 0755,
         testing_support::printing_program(">" + marker.string(), "0.70.0"), ""},
    });
    serve_release(fake, archive);
    // A copy of the program in a folder of its own: the install folder comes from /proc/self/exe.
    const fs::path inst = home.root() / "inst";
    fs::create_directories(inst / "bin");
    fs::copy_file(testing_support::tolvane_binary(), inst / "bin" / "tolvane");

    testing_support::AppProcess app(
        home,
        {{"TOLVANE_DOWNLOAD_BASE", fake.base()},
         {"TOLVANE_UPDATER_PUBKEY", fake.public_key_b64()},
         {"TOLVANE_RESOURCE_DIR", (testing_support::tolvane_binary().parent_path() / "resources").string()}},
        20s, {}, inst / "bin" / "tolvane");
    const std::string token = fetch_token(app);
    auto client = app.client("main");
    auto staged = client.call("stage_update", {{"expectedToken", token}, {"onEvent", "__CHANNEL__:6"}}, LIMIT);
    ASSERT_TRUE(staged) << staged.error();
    ASSERT_TRUE(staged->ok) << staged->value.dump();
    EXPECT_EQ(testing_support::call_ok(app, "main", "apply_staged_update", json::object()), true);
    EXPECT_FALSE(fs::exists(marker));

    auto restarted = client.call("plugin:process|restart", json::object(), 20s);
    ASSERT_TRUE(restarted) << restarted.error();
    for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(marker)) << home.app_log();
    EXPECT_TRUE(app.wait_for_exit(20s));
}

// A copy of the program in ~/.local/bin makes ~/.local its program folder, which holds every app's
// data in ~/.local/share (this one's included). The install replaces the program folder as a whole
// and deletes the replaced one: it refuses there, on demand and at quit, and nothing is lost.
TEST(UpdateInstallE2E, AProgramRunFromASharedFolderNeverHasThatFolderReplaced) {
    testing_support::TempHome home;
    testing_support::DownloadFake fake;
    const std::string archive = testing_support::make_tar_gz({
        {"tolvane-0.70.0/bin/tolvane", TarEntry::Type::file, 0755, program_of("0.70.0"), ""},
        {"tolvane-0.70.0/share/icons/tolvane.png", TarEntry::Type::file, 0644, "icon", ""},
    });
    serve_release(fake, archive);
    const fs::path local = home.home() / ".local";
    fs::create_directories(local / "bin");
    fs::copy_file(testing_support::tolvane_binary(), local / "bin" / "tolvane");
    testing_support::write_file(local / "share" / "notes-app" / "notes.txt", "another app's data\n");
    const fs::path data_home = local / "share";

    testing_support::AppProcess app(
        home,
        {{"TOLVANE_DOWNLOAD_BASE", fake.base()},
         {"TOLVANE_UPDATER_PUBKEY", fake.public_key_b64()},
         {"XDG_DATA_HOME", data_home.string()},
         {"TOLVANE_RESOURCE_DIR", (testing_support::tolvane_binary().parent_path() / "resources").string()}},
        20s, {}, local / "bin" / "tolvane");
    const std::string token = fetch_token(app);
    auto client = app.client("main");
    auto staged = client.call("stage_update", {{"expectedToken", token}, {"onEvent", "__CHANNEL__:6"}}, LIMIT);
    ASSERT_TRUE(staged) << staged.error();
    ASSERT_TRUE(staged->ok) << staged->value.dump();
    auto applied = client.call("apply_staged_update", json::object(), LIMIT);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_FALSE(applied->ok) << "the folder holding every app's data was replaced";
    EXPECT_NE(applied->value.dump().find("holds more than the app"), std::string::npos)
        << applied->value.dump();
    EXPECT_EQ(app.terminate(30s).code, 0);

    EXPECT_EQ(testing_support::read_file(local / "share" / "notes-app" / "notes.txt"), "another app's data\n");
    EXPECT_TRUE(fs::exists(data_home / "com.tolvane.desktop"));
    EXPECT_FALSE(fs::exists(local / "share" / "icons"));
    EXPECT_EQ(fs::file_size(local / "bin" / "tolvane"), fs::file_size(testing_support::tolvane_binary()));
}

// The manifest is not signed: a service that offers an older build, with that build's own real
// signature, as version 99.0.0 gets nothing staged, and the quit installs nothing.
TEST(UpdateInstallE2E, AnOlderSignedBuildOfferedAsNewerIsNeverInstalled) {
    testing_support::TempHome home;
    testing_support::DownloadFake fake;
    const std::string old_build = testing_support::make_tar_gz({
        {"tolvane-0.1.0/bin/tolvane", TarEntry::Type::file, 0755, "#!/bin/sh\necho 0.1.0\n", ""},
    });
    const std::string old_path = "/releases/tolvane-0.1.0.tar.gz";
    fake.serve_artifact(old_path, old_build);
    fake.serve_text("/desktop/stable.json", 200,
                    fake.channel_manifest("99.0.0", old_path, fake.release_signature(old_build, "0.1.0")));
    const fs::path inst = home.root() / "inst";
    fs::create_directories(inst / "bin");
    testing_support::write_file(inst / "bin" / "tolvane", "#!/bin/sh\necho 0.69.0\n");
    fs::permissions(inst / "bin" / "tolvane", fs::perms(0755));

    testing_support::AppProcess app(home, {{"TOLVANE_DOWNLOAD_BASE", fake.base()},
                                           {"TOLVANE_UPDATER_PUBKEY", fake.public_key_b64()},
                                           {"TOLVANE_INSTALL_DIR", inst.string()}});
    const auto offered =
        testing_support::call_ok(app, "main", "fetch_update", {{"channel", "stable"}, {"intent", "forward"}});
    ASSERT_TRUE(offered.is_object()) << offered.dump();
    EXPECT_EQ(offered.value("version", ""), "99.0.0");
    auto client = app.client("main");
    auto staged = client.call(
        "stage_update", {{"expectedToken", offered.value("updateToken", "")}, {"onEvent", "__CHANNEL__:7"}}, LIMIT);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_FALSE(staged->ok);
    EXPECT_EQ(staged->value, "the signed build is version 0.1.0, not the offered 99.0.0");
    EXPECT_EQ(testing_support::call_ok(app, "main", "staged_update_version", json::object()), nullptr);
    EXPECT_EQ(testing_support::call_ok(app, "main", "apply_staged_update", json::object()), false);
    EXPECT_EQ(app.terminate(30s).code, 0);

    EXPECT_EQ(home.app_log().find("[update] installed"), std::string::npos) << home.app_log();
    EXPECT_EQ(output_of(inst / "bin" / "tolvane"), "0.69.0\n");
}

// A release signed by the trusted key but built for another machine, offered as this platform's
// build: named for its platform it is never staged; named for none (as releases are signed today)
// it is staged, and the install refuses its program before the swap, so the working app stays. So
// it does for a program of this machine that cannot start here (linked against a library this
// machine lacks), which only a run of it shows. A refused build stays staged: the quit tries it
// again and logs the refusal.
TEST(UpdateInstallE2E, ASignedBuildForAnotherMachineIsNeverInstalled) {
    const std::string program = program_of("0.70.0");
    const struct {
        const char* name;
        std::string program;
        const char* signed_file;
        bool staged;
        std::string refusal;
        // The app runs with LD_LIBRARY_PATH naming a folder that holds the missing library: a build
        // that finds it only there would not start from the desktop.
        bool session_has_the_library = false;
    } cases[] = {
        {"named for its platform", testing_support::for_another_machine(program), "tolvane-linux-aarch64-0.70.0.tar.gz",
         false, "the signed build is for linux-aarch64, not for linux-x86_64"},
        {"named for no platform", testing_support::for_another_machine(program), "tolvane-0.70.0.tar.gz", true,
         "the update archive's bin/tolvane is not a program for this machine: it is built for aarch64 (64-bit), this "
         "machine runs x86_64 (64-bit)"},
        {"needing a library this machine lacks", testing_support::needing_a_missing_library(program),
         "tolvane-0.70.0.tar.gz", true,
         "the update archive's bin/tolvane does not run on this machine: it exited with code 127: bin/tolvane: error "
         "while loading shared libraries: libabsent.so: cannot open shared object file: No such file or directory"},
        {"needing a library only the session's loader settings lead to", testing_support::needing_a_missing_library(program),
         "tolvane-0.70.0.tar.gz", true,
         "the update archive's bin/tolvane does not run on this machine: it exited with code 127: bin/tolvane: error "
         "while loading shared libraries: libabsent.so: cannot open shared object file: No such file or directory",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempHome home;
        testing_support::DownloadFake fake;
        const std::string archive = testing_support::make_tar_gz({
            {"tolvane-0.70.0/bin/tolvane", TarEntry::Type::file, 0755, c.program, ""},
        });
        fake.serve_artifact(RELEASE_PATH, archive);
        const std::string signature = testing_support::base64_encode(testing_support::signature_file(
            fake.key(), archive, testing_support::SignatureKind::prehashed, nullptr,
            std::string("timestamp:1700000000\tfile:") + c.signed_file));
        fake.serve_text("/desktop/beta.json", 200, fake.channel_manifest("0.70.0", RELEASE_PATH, signature));
        const fs::path inst = home.root() / "inst";
        fs::create_directories(inst / "bin");
        testing_support::write_file(inst / "bin" / "tolvane", program_of("0.69.0"));
        fs::permissions(inst / "bin" / "tolvane", fs::perms(0755));

        std::map<std::string, std::string> env = {{"TOLVANE_DOWNLOAD_BASE", fake.base()},
                                                  {"TOLVANE_UPDATER_PUBKEY", fake.public_key_b64()},
                                                  {"TOLVANE_INSTALL_DIR", inst.string()}};
        if (c.session_has_the_library) {
            const fs::path libraries = home.root() / "libraries";
            fs::create_directories(libraries);
            fs::copy_file(testing_support::loaded_library("libstdc++.so.6"), libraries / "libabsent.so");
            env["LD_LIBRARY_PATH"] = libraries.string();
        }
        testing_support::AppProcess app(home, env);
        const std::string token = fetch_token(app);
        auto client = app.client("main");
        auto staged = client.call("stage_update", {{"expectedToken", token}, {"onEvent", "__CHANNEL__:5"}}, LIMIT);
        ASSERT_TRUE(staged) << staged.error();
        EXPECT_EQ(staged->ok, c.staged) << staged->value.dump();
        if (c.staged) {
            auto applied = client.call("apply_staged_update", json::object(), LIMIT);
            ASSERT_TRUE(applied) << applied.error();
            EXPECT_FALSE(applied->ok);
            EXPECT_EQ(applied->value, c.refusal);
            auto version = client.call("staged_update_version", json::object(), LIMIT);
            ASSERT_TRUE(version) << version.error();
            EXPECT_EQ(version->value, "0.70.0");
        } else {
            EXPECT_EQ(staged->value, c.refusal);
            EXPECT_EQ(testing_support::call_ok(app, "main", "apply_staged_update", json::object()), false);
        }
        EXPECT_EQ(app.terminate(30s).code, 0);

        const std::string log = home.app_log();
        EXPECT_EQ(log.find("[update] installed"), std::string::npos) << log;
        EXPECT_EQ(log.find("[update] could not install the staged build at quit: " + c.refusal) != std::string::npos,
                  c.staged)
            << log;
        EXPECT_EQ(output_of(inst / "bin" / "tolvane"), "0.69.0\n");
        for (const auto& e : fs::directory_iterator(home.root()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".inst.")) << e.path();
    }
}

// The core sets no total time limit on a download, so one that stalls or trickles holds the install
// lock for as long as it moves; it never holds the quit: the app ends promptly with code 0, and
// nothing is staged or installed.
TEST(UpdateInstallE2E, AQuitDuringAStalledDownloadEndsPromptlyAndInstallsNothing) {
    testing_support::TempHome home;
    testing_support::DownloadFake fake;
    const std::string archive = testing_support::make_tar_gz({
        {"tolvane-0.70.0/bin/tolvane", TarEntry::Type::file, 0755, program_of("0.70.0"), ""},
        {"tolvane-0.70.0/share/filler", TarEntry::Type::file, 0644, std::string(300'000, 'f'), ""},
    });
    serve_release(fake, archive);
    fake.set_path_mode(RELEASE_PATH, testing_support::ArtifactMode::stall);
    const fs::path inst = home.root() / "inst";
    fs::create_directories(inst / "bin");
    testing_support::write_file(inst / "bin" / "tolvane", "old");

    testing_support::AppProcess app(home, {{"TOLVANE_DOWNLOAD_BASE", fake.base()},
                                           {"TOLVANE_UPDATER_PUBKEY", fake.public_key_b64()},
                                           {"TOLVANE_INSTALL_DIR", inst.string()}});
    const std::string token = fetch_token(app);
    auto downloading = std::async(std::launch::async, [&] {
        auto client = app.client("main");
        return client.call("stage_update", {{"expectedToken", token}, {"onEvent", "__CHANNEL__:8"}}, LIMIT);
    });
    ASSERT_TRUE(fake.wait_for_stall(30s));
    auto busy =
        app.client("main").call("stage_update", {{"expectedToken", token}, {"onEvent", "__CHANNEL__:9"}}, LIMIT);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->value, "an update is still being downloaded or installed \u2014 try again once it finishes");

    const auto quit_at = std::chrono::steady_clock::now();
    EXPECT_EQ(app.terminate(30s).code, 0) << home.app_log();
    EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 10s);
    fake.release_stalls();
    (void)downloading.get();
    EXPECT_EQ(testing_support::read_file(inst / "bin" / "tolvane"), "old");
    EXPECT_FALSE(fs::exists(home.app_data() / "staged-update" / "0.70.0.tar.gz"));
    EXPECT_EQ(home.app_log().find("[update] installed"), std::string::npos);
}

// kill -9 of the app at moments spread over an on-demand install: the program folder always holds
// a build that runs, the old one or the whole new one, and the next start removes what the killed
// install left beside it.
TEST(UpdateInstallE2E, AKillDuringTheInstallLeavesARunnableProgram) {
    testing_support::TempHome home;
    testing_support::DownloadFake fake;
    // Incompressible filler, so the unpack and the flush take a while.
    std::string filler(std::size_t(24) << 20, '\0');
    for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string archive = testing_support::make_tar_gz({
        {"tolvane-0.70.0/bin/tolvane", TarEntry::Type::file, 0755, program_of("0.70.0"), ""},
        {"tolvane-0.70.0/share/filler", TarEntry::Type::file, 0644, filler, ""},
    });
    serve_release(fake, archive);
    const fs::path inst = home.root() / "inst";
    const std::map<std::string, std::string> env = {{"TOLVANE_DOWNLOAD_BASE", fake.base()},
                                                    {"TOLVANE_UPDATER_PUBKEY", fake.public_key_b64()},
                                                    {"TOLVANE_INSTALL_DIR", inst.string()}};
    int new_builds = 0;
    int interrupted = 0;  // siblings left by a kill inside the install
    for (const int delay_ms : {0, 10, 30, 60, 100, 150, 250, 400}) {
        SCOPED_TRACE(delay_ms);
        fs::remove_all(inst);
        fs::create_directories(inst / "bin");
        testing_support::write_file(inst / "bin" / "tolvane", "#!/bin/sh\necho 0.69.0\n");
        fs::permissions(inst / "bin" / "tolvane", fs::perms(0755));
        {
            testing_support::AppProcess app(home, env);
            const std::string token = fetch_token(app);
            auto client = app.client("main");
            auto staged = client.call("stage_update", {{"expectedToken", token}, {"onEvent", "__CHANNEL__:5"}}, LIMIT);
            ASSERT_TRUE(staged && staged->ok);
            auto installer = app.client("main");
            auto installing = std::async(std::launch::async, [&] {
                return installer.call("apply_staged_update", json::object(), LIMIT);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
            ASSERT_TRUE(app.wait_for_exit(20s).has_value());
            (void)installing.get();
        }
        const std::string runs = output_of(inst / "bin" / "tolvane");
        ASSERT_TRUE(runs == "0.69.0\n" || runs == "0.70.0\n") << runs;
        if (runs == "0.70.0\n") {
            ++new_builds;
            EXPECT_EQ(testing_support::read_file(inst / "share" / "filler"), filler);
        }
        for (const auto& e : fs::directory_iterator(home.root()))
            interrupted += e.path().filename().string().starts_with(".inst.") ? 1 : 0;
        // The next start clears the siblings the killed install left.
        testing_support::AppProcess again(home, env);
        EXPECT_EQ(again.terminate(20s).code, 0);
        for (const auto& e : fs::directory_iterator(home.root()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".inst.")) << e.path();
    }
    std::printf("new build in place after %d of 8 kills; %d sibling(s) left by kills inside the install\n",
                new_builds, interrupted);
}

TEST(UpdateInstallE2E, AStartDropsWhatAnEarlierLaunchStaged) {
    testing_support::TempHome home;
    const fs::path staging = home.app_data() / "staged-update";
    fs::create_directories(staging);
    testing_support::write_file(staging / "0.70.0.tar.gz", "left over");
    {
        testing_support::AppProcess app(home);
        EXPECT_EQ(testing_support::call_ok(app, "main", "staged_update_version", json::object()), nullptr);
        EXPECT_EQ(app.terminate().code, 0);
    }
    EXPECT_FALSE(fs::exists(staging));
    testing_support::AppProcess again(home);
    EXPECT_EQ(again.terminate().code, 0);
    const std::string log = home.app_log();
    const std::string line = "[update] dropped a staged build left by a previous launch";
    const auto first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

}  // namespace update_install_e2e_test
}  // namespace
