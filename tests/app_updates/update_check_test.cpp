// The update check and the staging of the release it offered, through the commands, against the
// loopback download service: what each manifest answer makes of the check, the token that binds
// the download to the check, the progress told over the call's channel, the signature check, the
// install lock, and the transfer limits that keep a stalled download from holding that lock.
#include "app_updates/update_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "app_updates/staged_update/staged_update.h"
#include "commands/commands.h"
#include "config/settings.h"
#include "fakes/download_fake.h"
#include "lib/managed.h"
#include "support/command_call.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace update_check_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::CommandAnswer;

// Path of the beta channel's manifest under the fake's base. Tests swap the check's answer by
// serving another body here, and `gets(BETA)` counts how often it was requested.
constexpr const char* BETA = "/desktop/beta.json";
constexpr const char* MACOS_WARNING = "[updater] cannot read the macOS version (None); checking the app version only";

// A file that cannot be opened reads as an empty string, so comparing it with a non-empty archive
// fails the test instead of throwing. Binary mode keeps the bytes exact.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Bytes of a size that spans several network chunks, none alike at the start.
std::string archive_bytes(std::size_t size, char seed) {
    // 131 and 251 share no factor, so the first 251 bytes are all different and the pattern then
    // repeats. With seed 'a' (97) it starts 97, 228, 108, since 97 + 262 = 359 and 359 % 251 =
    // 108. Two letter seeds differ at every position, so an archive left over from an earlier step
    // cannot pass for a new one of the same size.
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + static_cast<unsigned char>(seed)) % 251);
    return bytes;
}

// Keeps what a command tells over its channel, in order of arrival. The channel number is ignored,
// so a test sees the messages but not which number they were sent to. The mutex lets the command
// report from one thread while the test reads from another.
class RecordingChannel : public platform::ChannelSink {
public:
    void channel_message(std::uint32_t, const json& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(message);
    }
    // Returns a copy taken under the lock, so the caller can walk it without holding the mutex.
    std::vector<json> messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<json> messages_;
};

// Runs the real commands against the loopback fake, with a temporary home and a fixed running
// version. The shared state objects are both registered as managed and kept as members, so a test
// can look at the pending update, the lock and the staged build after a command has used them.
class UpdateCheckTest : public ::testing::Test {
protected:
    UpdateCheckTest() {
        // Managed state outlives a single test, so whatever is registered is dropped before this
        // test's own objects go in.
        tolvane::managed::clear();
        tolvane::managed::manage(pending_);
        tolvane::managed::manage(lock_);
        tolvane::managed::manage(staged_);
        app_updates::register_update_commands(commands_);
        app_updates::staged_update::register_commands(commands_);
    }
    ~UpdateCheckTest() override {
        // This body runs before the members are destroyed. Stalled answers are released while the
        // fake still exists, and the limits and the managed state are reset because they are
        // global and would otherwise carry over into the next test.
        fake_.release_stalls();
        config::set_update_transfer_limits({});
        tolvane::managed::clear();
    }

    // The beta channel offering `version` with `archive`, signed by the configured key.
    std::string offer(const std::string& version, const std::string& archive) {
        // The version goes into the path, the manifest and the signature alike, so an offer made
        // here passes the signed version check. The path is returned so that a test can change how
        // the archive is served. A later call replaces the manifest, so the last offer is the one
        // a check sees.
        const std::string path = "/releases/tolvane-" + version + ".tar.gz";
        fake_.serve_artifact(path, archive, false);
        fake_.serve_text(BETA, 200, fake_.channel_manifest(version, path, fake_.release_signature(archive, version)));
        return path;
    }

    CommandAnswer fetch(const std::string& channel = "beta", const std::string& intent = "forward") {
        return testing_support::call_command(commands_, "fetch_update", {{"channel", channel}, {"intent", intent}});
    }

    // Builds the call by hand because it must carry a channel, and tests pass their own so that
    // they can read the messages afterwards.
    CommandAnswer stage(const std::string& token, const std::shared_ptr<RecordingChannel>& channel) {
        platform::Call call;
        call.name = "stage_update";
        call.window = "main";
        // The event argument is a reference to a channel, not a value: the text names channel 5,
        // and the sink set below receives what is sent to it.
        call.args = json{{"expectedToken", token}, {"onEvent", "__CHANNEL__:5"}};
        call.channels = channel;
        auto answer = testing_support::dispatch_call(commands_, std::move(call));
        // Dumping and parsing again turns the dispatched value into the JSON type the tests
        // compare with.
        return {answer.ok, json::parse(answer.value.dump())};
    }

    // Makes a default forward check on beta and returns its token. It uses EXPECT because ASSERT
    // needs a void function. On a failed check it returns an empty token, since indexing a
    // non-object by key would throw and hide the message.
    std::string fetched_token() {
        auto answer = fetch();
        EXPECT_TRUE(answer.ok && answer.value.is_object()) << answer.value.dump();
        return answer.value.is_object() ? answer.value["updateToken"].get<std::string>() : std::string();
    }

    // The folder is not created by the fixture, and tests rely on that: its absence proves that
    // nothing was written at all, not merely that no archive was kept.
    fs::path staging() const { return home_.app_data() / "staged-update"; }

    // Declaration order matters from here on: `fake_` must exist before `base_` and `key_`, whose
    // initialisers ask it for its address and public key. Destruction runs in reverse, so both
    // overrides go before the fake does.
    testing_support::TempHome home_;
    testing_support::DownloadFake fake_;
    testing_support::ScopedEnv base_{"TOLVANE_DOWNLOAD_BASE", fake_.base()};
    testing_support::ScopedEnv key_{"TOLVANE_UPDATER_PUBKEY", fake_.public_key_b64()};
    // Pins the running version, so that 0.70.0 counts as newer and 0.68.5 as older whatever
    // version the test binary was built with.
    testing_support::HookOverride<std::string()> running_{app_updates::running_version, [] { return "0.69.0"; }};
    std::shared_ptr<app_updates::PendingUpdate> pending_ = std::make_shared<app_updates::PendingUpdate>();
    std::shared_ptr<app_updates::InstallLock> lock_ = std::make_shared<app_updates::InstallLock>();
    std::shared_ptr<app_updates::staged_update::Staged> staged_ = std::make_shared<app_updates::staged_update::Staged>();
    tolvane::Commands commands_;
};

// ---- the check ----------------------------------------------------------------------------------

TEST_F(UpdateCheckTest, ForwardOffersTheNewerBuildWithAFreshTokenAndSaysTheMacosRuleIsSkipped) {
    offer("0.70.0", "archive");
    // The capture has to exist before the check runs, because the warning is logged during it.
    testing_support::LogCapture log;
    auto answer = fetch();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_TRUE(answer.value.is_object());
    EXPECT_EQ(answer.value["version"], "0.70.0");
    EXPECT_EQ(answer.value["currentVersion"], "0.69.0");
    const std::string token = answer.value["updateToken"];
    // 36 characters made of lower-case hex digits and hyphens is the shape of a UUID in text form.
    // Only the length and the alphabet are checked, not where the hyphens stand.
    EXPECT_EQ(token.size(), 36u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef-"), std::string::npos) << token;
    EXPECT_EQ(json::parse(answer.value.dump()).dump(), answer.value.dump());
    EXPECT_TRUE(log.contains(MACOS_WARNING));
    // `bound` is read under the mutex that guards it, and the ASSERT comes first because the lines
    // after it dereference the optional. The token the command answered must be the one kept for
    // staging.
    std::lock_guard<std::mutex> held(pending_->mutex);
    ASSERT_TRUE(pending_->bound);
    EXPECT_EQ(pending_->bound->token, token);
    EXPECT_EQ(pending_->bound->update.download_url, fake_.base() + "/releases/tolvane-0.70.0.tar.gz");
}

TEST_F(UpdateCheckTest, EachManifestAnswerAndIntentGivesItsOwnOutcome) {
    const std::string archive = "bytes";
    // One signature, made for 0.70.0, serves every case, even those offering other versions. That
    // works because the check does not compare the signature with the offered version; staging
    // does that after the download.
    const std::string signature = fake_.release_signature(archive, "0.70.0");
    // Forward offers only a newer version, so the same and an older one both answer null, and
    // switch answers null for the same version too. Null is a success with nothing to offer; a
    // channel without a feed or a manifest without a usable entry is an error.
    const struct {
        const char* name;
        int status;
        std::string body;
        const char* intent;
        bool ok;
        std::string answer;  // the JSON answered, or the error's text
    } cases[] = {
        {"204", 204, "", "forward", true, "null"},
        {"404", 404, "Not Found", "forward", false, "the beta channel isn't serving a build feed right now"},
        {"503", 503, "busy", "forward", false, "the beta channel isn't serving a build feed right now"},
        {"same version, forward", 200, fake_.channel_manifest("0.69.0", "/a.tar.gz", signature), "forward", true,
         "null"},
        {"older version, forward", 200, fake_.channel_manifest("0.68.5", "/a.tar.gz", signature), "forward", true,
         "null"},
        {"same version, switch", 200, fake_.channel_manifest("0.69.0", "/a.tar.gz", signature), "switch", true,
         "null"},
        {"no linux-x86_64 build", 200,
         R"({"version":"0.70.0","platforms":{"darwin-aarch64":{"url":"http://127.0.0.1:1/a","signature":"x"}}})",
         "forward", false, "the update manifest has no build for linux-x86_64"},
        {"an entry without signature", 200,
         R"({"version":"0.70.0","platforms":{"linux-x86_64":{"url":"http://127.0.0.1:1/a"}}})", "forward", false,
         "the update manifest has no build for linux-x86_64"},
        {"a version that is a path", 200, fake_.channel_manifest("../x", "/a.tar.gz", signature), "restore", false,
         "the release version '../x' is not a semantic version"},
        {"a version that is no version", 200, fake_.channel_manifest("latest", "/a.tar.gz", signature), "forward",
         false, "the release version 'latest' is not a semantic version"},
    };
    for (const auto& c : cases) {
        fake_.serve_text(BETA, c.status, c.body);
        auto answer = fetch("beta", c.intent);
        EXPECT_EQ(answer.ok, c.ok) << c.name;
        // A success is compared as JSON text, so "nothing offered" reads `null`. An error is
        // compared as the bare string, since dumping it would add quotes.
        EXPECT_EQ(answer.ok ? answer.value.dump() : answer.value.get<std::string>(), c.answer) << c.name;
        std::lock_guard<std::mutex> held(pending_->mutex);
        // None of these cases ends in an offer, so the pending update stays empty over the whole
        // loop.
        EXPECT_FALSE(pending_->bound) << c.name;
    }
    // Nothing was written for any of them, inside the app data folder or beside it.
    EXPECT_FALSE(fs::exists(staging()));
    // Where the version `../x` would lead if it were used as a file name:
    // `staged-update/../x.tar.gz` is `x.tar.gz` in the app data folder. The next line looks one
    // level further up.
    EXPECT_FALSE(fs::exists(home_.app_data() / "x.tar.gz"));
    EXPECT_FALSE(fs::exists(home_.data_home() / "x.tar.gz"));
}

// A manifest that trickles (a byte well within the stall limit, but never all of it) must not keep
// the check waiting: twenty checks at once each answer when the check's whole-request limit ends,
// and a later check is answered as usual.
TEST_F(UpdateCheckTest, AManifestThatTricklesEndsTheCheckAtItsWholeRequestLimit) {
    // A whole-request limit long enough for each request to reach the fake on a machine ten times
    // slower than usual, yet far below the trickle's four minutes.
    config::set_update_transfer_limits(
        {std::chrono::seconds(5), std::chrono::seconds(60), std::uint64_t(1) << 30, std::chrono::seconds(2)});
    const std::string archive = archive_bytes(1000, 'p');
    const std::string path = "/releases/tolvane-0.70.0.tar.gz";
    fake_.serve_artifact(path, archive, false);
    // White space after the manifest: at a byte each 100 ms, the whole would take over four minutes.
    fake_.serve_text(BETA, 200,
                     fake_.channel_manifest("0.70.0", path, fake_.release_signature(archive, "0.70.0")) +
                         std::string(2000, ' '));
    fake_.set_path_mode(BETA, testing_support::ArtifactMode::trickle);
    std::vector<std::future<CommandAnswer>> checks;
    // `launch::async` is needed: a deferred task would run only on `get()`, one after another, and
    // `wait_for` would report it as deferred, never as ready. The futures also join their threads
    // when destroyed, so no check outlives the fixture if an ASSERT leaves the test early.
    for (int i = 0; i < 20; ++i) checks.push_back(std::async(std::launch::async, [this] { return fetch(); }));
    for (auto& check : checks) {
        // Far past the limit, so only a check that never ends fails here.
        ASSERT_EQ(check.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const CommandAnswer answer = check.get();
        EXPECT_FALSE(answer.ok);
        // The error names the service's base address only, without the manifest's path.
        EXPECT_EQ(answer.value, "could not fetch the update manifest: GET " + fake_.base() + ": timed out");
    }
    // None is sent again. The fake serves as many at once as its pool has threads (fewer than 20
    // on a small machine): the rest wait in its queue and end at the limit unread.
    EXPECT_GE(fake_.gets(BETA), 1u);
    // With 20 checks, more than 20 requests could only come from a check that asked again after
    // its time ran out.
    EXPECT_LE(fake_.gets(BETA), 20u);
    // No lock is needed here: each `get()` above has returned, so no check is still running.
    EXPECT_FALSE(pending_->bound.has_value());

    // The usual limits again: a busy machine may take more than the short one for a whole manifest.
    config::set_update_transfer_limits({});
    // The same manifest is now served at normal speed. Its 2000 trailing spaces are still there,
    // and they are valid white space after a JSON document.
    fake_.set_path_mode(BETA, testing_support::ArtifactMode::ok);
    const CommandAnswer later = fetch();
    EXPECT_TRUE(later.ok && later.value.is_object()) << later.value.dump();
}

TEST_F(UpdateCheckTest, RestoreOffersTheRunningBuildItself) {
    offer("0.69.0", "archive");
    auto answer = fetch("beta", "restore");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["version"], "0.69.0");
    EXPECT_EQ(answer.value["currentVersion"], "0.69.0");
}

TEST_F(UpdateCheckTest, BadChannelsAndIntentsAreRefusedBeforeAnyRequest) {
    // A good offer is in place, so a name that was wrongly accepted would yield an update and fail
    // the test, rather than an error from the service that looks like a refusal.
    offer("0.70.0", "archive");
    const struct {
        const char* channel;
        const char* intent;
        const char* error;
    } cases[] = {
        {"Stable", "forward", "unknown update channel 'Stable'"},
        {" beta", "forward", "unknown update channel ' beta'"},
        {"", "forward", "unknown update channel ''"},
        {"Beta", "Forward", "unknown update channel 'Beta'"},
        {"beta", "Forward", "unknown update intent 'Forward'"},
    };
    // Names are matched exactly, including case and spaces, and the error quotes the text as it
    // was given. In the row with both names capitalised the channel is the one reported, so it is
    // checked before the intent.
    for (const auto& c : cases) {
        auto answer = fetch(c.channel, c.intent);
        EXPECT_FALSE(answer.ok) << c.channel;
        EXPECT_EQ(answer.value, c.error);
    }
    auto missing = testing_support::call_command(commands_, "fetch_update", {{"channel", "beta"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "command fetch_update missing required key intent");
    // Holds for the whole test: neither a bad name nor a missing key led to a single request.
    EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(UpdateCheckTest, ALaterCheckReplacesThePendingUpdateAndAnEmptyOneKeepsIt) {
    const std::string archive = archive_bytes(1000, 'a');
    offer("0.70.0", archive);
    const std::string first = fetched_token();
    // The same version is offered twice, yet the second check gets a new token. The token stands
    // for one check, not for one version.
    const std::string second = fetched_token();
    EXPECT_NE(first, second);
    auto channel = std::make_shared<RecordingChannel>();
    // The replaced token is refused before anything is told over the channel. The refusal also
    // leaves the current pending update in place, as the staging with the second token further
    // down shows.
    auto stale = stage(first, channel);
    EXPECT_FALSE(stale.ok);
    EXPECT_EQ(stale.value, "the pending update does not match the update that was fetched");
    EXPECT_TRUE(channel->messages().empty());

    // A check that offers nothing leaves the second offer pending with its token.
    fake_.serve_text(BETA, 204, "");
    EXPECT_EQ(fetch().value.dump(), "null");
    auto staged = stage(second, channel);
    EXPECT_TRUE(staged.ok) << staged.value.dump();
}

// A packaged install (the package's marker in the resource folder) is updated by the package
// manager: the check says so and asks the download service nothing, whatever the marker holds.
TEST_F(UpdateCheckTest, APackagedInstallSaysItsUpdatesComeFromThePackageManagerAndAsksNothing) {
    offer("0.70.0", "archive");
    // The kind is shown only when it is a plain name: `deb` with its line end trimmed and `rpm`
    // appear in the message. An empty marker or one with other characters still means a packaged
    // install, but its text is left out of the error.
    const struct {
        const char* marker;
        const char* error;
    } cases[] = {
        {"deb\n",
         "this copy of the app was installed from a package (deb): its updates come from the package manager, not "
         "from the app"},
        {"rpm",
         "this copy of the app was installed from a package (rpm): its updates come from the package manager, not "
         "from the app"},
        {"", "this copy of the app was installed from a package: its updates come from the package manager, not from "
             "the app"},
        {"Deb; rm -rf /\n",
         "this copy of the app was installed from a package: its updates come from the package manager, not from "
         "the app"},
    };
    for (const auto& c : cases) {
        // Each round has its own resource folder, so no marker is left from the round before.
        testing_support::TempDir resources;
        // The stream is a temporary that is closed at the end of this statement, so the marker is
        // on disk before the check looks for it.
        std::ofstream(resources.path() / "package-type", std::ios::binary) << c.marker;
        testing_support::ScopedEnv resource_dir("TOLVANE_RESOURCE_DIR", resources.path().string());
        auto answer = fetch();
        EXPECT_FALSE(answer.ok) << c.marker;
        EXPECT_EQ(answer.value, c.error);
    }
    EXPECT_TRUE(fake_.requests().empty());
    std::lock_guard<std::mutex> held(pending_->mutex);
    EXPECT_FALSE(pending_->bound);
}

// ---- staging ------------------------------------------------------------------------------------

TEST_F(UpdateCheckTest, StagingTellsItsProgressAndKeepsExactlyTheServedBytes) {
    // 3 MiB, or 3145728 bytes, is large enough to arrive in several pieces, so the sum of the
    // progress messages is put to use.
    const std::string archive = archive_bytes(3 << 20, 'b');
    offer("0.70.0", archive);
    fs::create_directories(home_.install_json().parent_path());
    // This file is present before staging and compared byte for byte afterwards: staging must not
    // write to it, even though it has a `staged` field.
    const std::string install_json = R"({"update":{"lastCheckAt":1700000000000,"staged":null}})";
    std::ofstream(home_.install_json(), std::ios::binary) << install_json;
    const std::string token = fetched_token();

    testing_support::LogCapture log;
    auto channel = std::make_shared<RecordingChannel>();
    auto answer = stage(token, channel);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value.dump(), "null");

    const auto messages = channel->messages();
    // The least possible is Started, one Progress and Finished. Checking this first also keeps
    // `front()`, `back()` and the loop bounds below valid.
    ASSERT_GE(messages.size(), 3u);
    // The dumped keys are in alphabetical order, which is why `data` stands before `event` in the
    // expected text.
    EXPECT_EQ(messages.front().dump(), R"({"data":{"contentLength":)" + std::to_string(archive.size()) +
                                           R"(},"event":"Started"})");
    EXPECT_EQ(messages.back().dump(), R"({"event":"Finished"})");
    std::uint64_t sum = 0;
    // Walks everything between the first and the last message. How many chunks there are depends
    // on the network, so only their kind and their sum are fixed: the lengths must add up to
    // 3145728, with no chunk told twice or left out.
    for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
        ASSERT_EQ(messages[i]["event"], "Progress") << messages[i].dump();
        ASSERT_EQ(messages[i].size(), 2u);
        sum += messages[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(sum, archive.size());

    const fs::path staged_file = staging() / "0.70.0.tar.gz";
    EXPECT_EQ(read_file(staged_file), archive);
    EXPECT_EQ(testing_support::call_command(commands_, "staged_update_version").value, "0.70.0");
    EXPECT_EQ(read_file(home_.install_json()), install_json);
    EXPECT_TRUE(log.contains("[update] staged 0.70.0 at " + staged_file.string()));
    // The archive is the only entry in the folder, so no partial or temporary file stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(staging()), fs::directory_iterator()), 1);

    // A successful staging uses up the pending update. The error therefore says that there is
    // none, not that the token does not match, and the lock is free again after the refusal.
    auto reused = stage(token, channel);
    EXPECT_FALSE(reused.ok);
    EXPECT_EQ(reused.value, "there is no pending update");
    EXPECT_FALSE(lock_->taken.load());
}

TEST_F(UpdateCheckTest, ABodyWithoutContentLengthStartsWithANullLength) {
    const std::string archive = archive_bytes(200'000, 'c');
    const std::string path = offer("0.70.0", archive);
    fake_.set_path_mode(path, testing_support::ArtifactMode::no_length);
    auto channel = std::make_shared<RecordingChannel>();
    auto answer = stage(fetched_token(), channel);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    // An unknown length is told as null, not as 0, so the receiver can tell it from an empty
    // archive. The download still completes and keeps all 200000 bytes.
    EXPECT_EQ(channel->messages().front().dump(), R"({"data":{"contentLength":null},"event":"Started"})");
    EXPECT_EQ(read_file(staging() / "0.70.0.tar.gz"), archive);
}

TEST_F(UpdateCheckTest, ARejectedOrFailedDownloadStagesNothingAndKeepsTheEarlierBuild) {
    const std::string good = archive_bytes(5000, 'd');
    // A valid build is staged first, so that both failures below have something they could damage.
    offer("0.70.0", good);
    ASSERT_TRUE(stage(fetched_token(), std::make_shared<RecordingChannel>()).ok);

    // A signature whose byte was flipped: the download finished, then the check refused it.
    const std::string other = archive_bytes(6000, 'e');
    std::string signature = fake_.release_signature(other, "0.71.0");
    // Picks a character that is sure to differ from the one there: 'A' becomes 'B', anything else
    // becomes 'A'. Writing a fixed 'A' would leave the signature valid whenever an 'A' already
    // stood there.
    signature[signature.size() / 2] = signature[signature.size() / 2] == 'A' ? 'B' : 'A';
    fake_.serve_artifact("/releases/x.tar.gz", other, false);
    fake_.serve_text(BETA, 200, fake_.channel_manifest("0.71.0", "/releases/x.tar.gz", signature));
    auto channel = std::make_shared<RecordingChannel>();
    auto flipped = stage(fetched_token(), channel);
    EXPECT_FALSE(flipped.ok);
    // Only the presence of an error text is required here, not its wording.
    EXPECT_FALSE(flipped.value.get<std::string>().empty());
    EXPECT_EQ(channel->messages().back().dump(), R"({"event":"Finished"})");
    EXPECT_FALSE(fs::exists(staging() / "0.71.0.tar.gz"));

    // An archive address answering 404: the download fails before anything is told.
    fake_.set_path_mode("/releases/x.tar.gz", testing_support::ArtifactMode::not_found);
    fake_.serve_text(BETA, 200,
                     fake_.channel_manifest("0.71.0", "/releases/x.tar.gz", fake_.release_signature(other, "0.71.0")));
    // A new channel is needed, because the first one already holds messages and could not show
    // that this attempt told nothing.
    auto missing_channel = std::make_shared<RecordingChannel>();
    auto missing = stage(fetched_token(), missing_channel);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "Download request failed with status: 404");
    EXPECT_TRUE(missing_channel->messages().empty());

    // After both failures the staged state and the file still agree on 0.70.0, so the earlier
    // build remains usable.
    EXPECT_EQ(app_updates::staged_update::staged_version(*staged_), "0.70.0");
    EXPECT_EQ(read_file(staging() / "0.70.0.tar.gz"), good);
    EXPECT_FALSE(lock_->taken.load());
}

// The manifest is not signed, only the archive and the signature's trusted comment are: an older
// signed build offered under a newer version, or a signature that names no version, is refused
// once downloaded, before anything is staged.
TEST_F(UpdateCheckTest, OnlyTheVersionTheSignatureNamesIsStaged) {
    // The signature on this build is genuine and matches its bytes, so checking the bytes alone
    // would accept it. Only comparing the signed version, 0.1.0, with the offered 99.0.0 stops the
    // downgrade.
    const std::string old_build = archive_bytes(3000, 'o');
    const std::string old_path = "/releases/tolvane-0.1.0.tar.gz";
    fake_.serve_artifact(old_path, old_build, false);
    const struct {
        const char* name;
        std::string signature;
        std::string error;
    } cases[] = {
        {"an older build replayed as 99.0.0", fake_.release_signature(old_build, "0.1.0"),
         "the signed build is version 0.1.0, not the offered 99.0.0"},
        {"a signature whose comment names no release file",
         testing_support::base64_encode(testing_support::signature_file(fake_.key(), old_build)),
         "the update's signature names no version: its trusted comment names no file "
         "\"<name>-<version>.tar.gz\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.serve_text(BETA, 200, fake_.channel_manifest("99.0.0", old_path, c.signature));
        // The check itself succeeds and reports 99.0.0, taking the manifest at its word. The
        // refusal comes in staging, once the archive has been downloaded.
        auto offered = fetch();
        ASSERT_TRUE(offered.ok && offered.value.is_object()) << offered.value.dump();
        EXPECT_EQ(offered.value["version"], "99.0.0");
        auto channel = std::make_shared<RecordingChannel>();
        auto answer = stage(offered.value["updateToken"].get<std::string>(), channel);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.error);
        EXPECT_EQ(channel->messages().back().dump(), R"({"event":"Finished"})");
        // Not even the folder is created, so the refusal comes before the first write.
        EXPECT_FALSE(fs::exists(staging()));
        EXPECT_EQ(app_updates::staged_update::staged_version(*staged_), std::nullopt);
        EXPECT_FALSE(lock_->taken.load());
    }
}

// The comment is split at tabs, and the version is taken from the `file:` field, less any folders
// and the `.tar.gz` ending. In `tolvane-linux-x86_64-0.70.0` the first separator before a digit is
// the one in `x86_64`, but `64-0.70.0` is no semantic version, so the search goes on to `0.70.0`.
// `0.70.0_amd64` gives nothing, because an underscore cannot occur in a semantic version.
TEST(SignedVersion, IsReadFromTheFileNameTheTrustedCommentSigns) {
    const struct {
        const char* comment;
        std::optional<std::string> version;
    } cases[] = {
        {"timestamp:1700000000\tfile:tolvane-0.70.0.tar.gz", "0.70.0"},
        {"timestamp:1700000000\tfile:tolvane-0.70.0.tar.gz\thashed", "0.70.0"},  // minisign 0.11
        {"file:tolvane_0.70.0-beta.1+7.tar.gz", "0.70.0-beta.1+7"},
        {"file:tolvane-desktop-1.2.3.tar.gz", "1.2.3"},
        {"file:/build/out/tolvane-1.2.3.tar.gz", "1.2.3"},
        {"file:0.70.0.tar.gz", "0.70.0"},
        // The first "-" or "_" before a digit from which a version follows starts it, so one name
        // never names two.
        {"file:tolvane-1.2.3-beta-0.1.0.tar.gz", "1.2.3-beta-0.1.0"},
        {"file:tolvane-linux-x86_64-0.70.0.tar.gz", "0.70.0"},
        {"file:tolvane-linux-aarch64-0.70.0.tar.gz", "0.70.0"},
        {"timestamp:1700000000\tfile:artifact.tar.gz", std::nullopt},
        {"file:tolvane-0.70.0.zip", std::nullopt},
        {"file:tolvane-0.70.tar.gz", std::nullopt},
        {"file:tolvane-0.70.0_amd64.tar.gz", std::nullopt},
        {"timestamp:1700000000", std::nullopt},
        {"tolvane-0.70.0.tar.gz", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::updater::signed_version(c.comment), c.version) << c.comment;
}

// The words for system and processor are kept in the order of the file name, lower-cased and
// joined with hyphens; the rest is dropped, so `x86_64-unknown-linux-gnu` gives `x86_64-linux`.
// Names are not translated: `amd64` and `arm64` stay as written. They may stand before or after
// the version, and an empty result means that the name tells no platform.
TEST(SignedPlatform, IsWhatTheSignedFileNamesOfSystemAndProcessor) {
    const struct {
        const char* comment;
        const char* platform;
    } cases[] = {
        {"timestamp:1700000000\tfile:tolvane-0.70.0.tar.gz", ""},
        {"file:tolvane-desktop-1.2.3.tar.gz", ""},
        {"file:tolvane-linux-x86_64-0.70.0.tar.gz", "linux-x86_64"},
        {"file:tolvane_Linux_X86_64_0.70.0.tar.gz", "linux-x86_64"},
        {"file:tolvane-linux-aarch64-0.70.0.tar.gz", "linux-aarch64"},
        {"file:tolvane-darwin-arm64-0.70.0.tar.gz", "darwin-arm64"},
        {"file:tolvane-x86_64-unknown-linux-gnu-0.70.0.tar.gz", "x86_64-linux"},
        {"file:tolvane-0.70.0-linux-aarch64.tar.gz", "linux-aarch64"},
        {"file:tolvane-amd64-0.70.0.tar.gz", "amd64"},
        {"file:tolvane-0.70.0.zip", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::updater::signed_platform(c.comment), c.platform) << c.comment;
}

TEST_F(UpdateCheckTest, ANewerVersionReplacesTheStagedArchiveAndTheSameOneIsRewrittenInPlace) {
    offer("0.70.0", archive_bytes(1000, 'f'));
    ASSERT_TRUE(stage(fetched_token(), std::make_shared<RecordingChannel>()).ok);
    // Another size and seed under the same version, so the comparison below fails if the first
    // archive were kept because its version was already staged.
    const std::string again = archive_bytes(1200, 'g');
    offer("0.70.0", again);
    ASSERT_TRUE(stage(fetched_token(), std::make_shared<RecordingChannel>()).ok);
    EXPECT_EQ(read_file(staging() / "0.70.0.tar.gz"), again);

    const std::string newer = archive_bytes(1300, 'h');
    offer("0.71.0", newer);
    ASSERT_TRUE(stage(fetched_token(), std::make_shared<RecordingChannel>()).ok);
    // At most one build is kept: staging 0.71.0 removes the 0.70.0 archive as well as changing the
    // version reported as staged.
    EXPECT_FALSE(fs::exists(staging() / "0.70.0.tar.gz"));
    EXPECT_EQ(read_file(staging() / "0.71.0.tar.gz"), newer);
    EXPECT_EQ(app_updates::staged_update::staged_version(*staged_), "0.71.0");
}

TEST_F(UpdateCheckTest, ADevBuildRefusesBeforeTellingAnythingAndKeepsThePendingUpdate) {
    offer("0.70.0", "archive");
    const std::string token = fetched_token();
    // Laid over the fixture's own override only after the check, so the token was obtained as
    // 0.69.0 and staging alone sees the dev version.
    testing_support::HookOverride<std::string()> dev(app_updates::running_version, [] { return "0.0.0-dev"; });
    auto channel = std::make_shared<RecordingChannel>();
    auto answer = stage(token, channel);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "updates are off in a local dev build");
    EXPECT_TRUE(channel->messages().empty());
    std::lock_guard<std::mutex> held(pending_->mutex);
    // The refusal comes before the pending update is taken, so the same token remains bound.
    ASSERT_TRUE(pending_->bound);
    EXPECT_EQ(pending_->bound->token, token);
}

TEST_F(UpdateCheckTest, ASecondStagingDuringADownloadIsBusyAtOnceAndTheFirstCompletes) {
    const std::string archive = archive_bytes(400'000, 'i');
    const std::string path = offer("0.70.0", archive);
    // The fake stops partway through the body, which keeps the first staging inside its download,
    // with the lock held, for as long as the test needs.
    fake_.set_path_mode(path, testing_support::ArtifactMode::stall);
    const std::string token = fetched_token();
    auto first_channel = std::make_shared<RecordingChannel>();
    auto first = std::async(std::launch::async, [&] { return stage(token, first_channel); });
    // Without this wait the second staging could run before the first has taken the lock, and its
    // outcome would depend on timing.
    ASSERT_TRUE(fake_.wait_for_stall(std::chrono::seconds(30)));

    // A check does not need the install lock, so it succeeds during the download and gives a valid
    // token. The refusal that follows is therefore due to the lock and not to the token.
    auto second = stage(fetched_token(), std::make_shared<RecordingChannel>());
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.value, "an update is still being downloaded or installed \u2014 try again once it finishes");

    fake_.release_stalls();
    auto done = first.get();
    // The first staging completes even though the check above has since bound another update, so a
    // running download does not depend on what is pending now.
    EXPECT_TRUE(done.ok) << done.value.dump();
    EXPECT_EQ(read_file(staging() / "0.70.0.tar.gz"), archive);
    EXPECT_FALSE(lock_->taken.load());
}

TEST_F(UpdateCheckTest, AStalledBodyFailsAfterTheStallLimitAndFreesTheLock) {
    // The second value is the stall limit, cut to 300 ms so that the test ends quickly; the third
    // is the size cap, set to 1 GiB and so out of play for a 400000-byte archive.
    config::set_update_transfer_limits({std::chrono::seconds(5), std::chrono::milliseconds(300), std::uint64_t(1) << 30});
    const std::string archive = archive_bytes(400'000, 'j');
    const std::string path = offer("0.70.0", archive);
    fake_.set_path_mode(path, testing_support::ArtifactMode::stall);
    auto stalled = stage(fetched_token(), std::make_shared<RecordingChannel>());
    EXPECT_FALSE(stalled.ok);
    // `rfind` with position 0 can match only at the start, so this is a prefix test. The rest of
    // the text, the cause of the failed transfer, is left open.
    EXPECT_EQ(stalled.value.get<std::string>().rfind("the update download failed: ", 0), 0u) << stalled.value.dump();
    EXPECT_FALSE(lock_->taken.load());
    EXPECT_FALSE(fs::exists(staging() / "0.70.0.tar.gz"));

    // The usual stall limit again: on a busy machine a whole download may pause past 300 ms.
    config::set_update_transfer_limits({});
    fake_.set_path_mode(path, testing_support::ArtifactMode::ok);
    // A fresh check and a staging now succeed, which shows that the stalled attempt left neither a
    // held lock nor a state that blocks a retry.
    auto retried = stage(fetched_token(), std::make_shared<RecordingChannel>());
    EXPECT_TRUE(retried.ok) << retried.value.dump();
    EXPECT_EQ(read_file(staging() / "0.70.0.tar.gz"), archive);
}

TEST_F(UpdateCheckTest, AnArchivePastTheCapFailsWhetherDeclaredOrReceived) {
    config::set_update_transfer_limits({std::chrono::seconds(5), std::chrono::seconds(60), 100'000});
    const std::string archive = archive_bytes(300'000, 'k');
    const std::string path = offer("0.70.0", archive);
    // The archive has 300000 bytes against a cap of 100000. In the first round the declared length
    // already exceeds it; in the second no length is sent, so only counting the received bytes can
    // find it. Both must give the same error.
    for (auto mode : {testing_support::ArtifactMode::ok, testing_support::ArtifactMode::no_length}) {
        fake_.set_path_mode(path, mode);
        auto answer = stage(fetched_token(), std::make_shared<RecordingChannel>());
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, "the update archive is larger than the 100000-byte limit");
        // Checked in each round, since a lock left held by the first would turn the second round's
        // error into the busy message.
        EXPECT_FALSE(lock_->taken.load());
    }
    EXPECT_FALSE(fs::exists(staging()));
}

}  // namespace update_check_test
}  // namespace
