// Installs that do not run alone or to their end: an install killed at its swap leaves a build that
// runs in the program folder, the old one or the new one, and the next start clears what it left
// beside it; where folders cannot be swapped, one killed while it replaces the files one by one
// leaves a program that runs, and the next start finishes it; the start-up clean-up leaves alone what a live install works in; two processes
// installing into one folder at once leave one whole build. The installs run in forked children;
// a kill comes from the swap's test seam.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fakes/minisign_signer.h"
#include "fakes/test_archives.h"
#include "platform/updater.h"
#include "platform/updater_install.h"
#include "process/process.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/odd_folder.h"
#include "support/printing_program.h"
#include "support/temp_home.h"

namespace {
namespace interrupted_install_test {

namespace fs = std::filesystem;
using testing_support::TarEntry;

const std::string OLD_PROGRAM = "#!/bin/sh\necho 0.69.0\n";

// What the program prints, or why it could not run.
std::string run_program(const fs::path& program) {
    auto ran = process::run({.argv = {program.string()}}, std::chrono::seconds(20));
    if (!ran) return "cannot run: " + ran.error();
    return ran->out;
}

// The hidden siblings an install of `folder` may leave.
std::vector<std::string> siblings_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder.parent_path()))
        if (e.path().filename().string().starts_with("." + folder.filename().string() + "."))
            names.push_back(e.path().filename().string());
    return names;
}

class InterruptedInstall : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(inst / "bin");
        testing_support::write_file(inst / "bin" / "tolvane", OLD_PROGRAM);
        fs::permissions(inst / "bin" / "tolvane", fs::perms(0755));
    }

    // A release of `version` whose bin/tolvane prints the version, signed for it; with `library`, a
    // third file in lib/.
    platform::updater::Update release(const std::string& version, std::string& archive, bool library = false) const {
        std::vector<TarEntry> entries = {
            {"tolvane-" + version + "/bin/tolvane", TarEntry::Type::file, 0755,
             testing_support::printing_program(version + "\n", version), ""},
            {"tolvane-" + version + "/share/tolvane/" + version, TarEntry::Type::file, 0644, version, ""},
        };
        if (library)
            entries.push_back({"tolvane-" + version + "/lib/tolvane.so", TarEntry::Type::file, 0644, "library " + version, ""});
        archive = testing_support::make_tar_gz(entries);
        platform::updater::Update update;
        update.version = version;
        update.pubkey = key.public_key_b64();
        update.signature = testing_support::base64_encode(
            testing_support::signature_file(key, archive, testing_support::SignatureKind::prehashed, nullptr,
                                            testing_support::release_trusted_comment(version)));
        return update;
    }

    // Runs `body` in a forked child; answers its wait status.
    static int in_child(const std::function<int()>& body) {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(body());
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
        return status;
    }

    testing_support::TempHome home;
    fs::path inst = home.root() / "inst";
    testing_support::ScopedEnv install_dir{"TOLVANE_INSTALL_DIR", inst.string()};
    testing_support::MinisignKey key = testing_support::MinisignKey::generate();
};

TEST_F(InterruptedInstall, AKillAtTheSwapLeavesARunnableProgramAndTheNextStartClearsTheRest) {
    const struct {
        const char* name;
        bool swap_first;             // the kill comes after the swap (else just before it)
        std::string runs;            // what the program folder's program prints after the kill
    } cases[] = {
        {"killed before the swap", false, "0.69.0\n"},
        {"killed after the swap", true, "0.70.0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(inst);
        SetUp();
        std::string archive;
        const auto update = release("0.70.0", archive);
        const int status = in_child([&] {
            platform::updater::install_swap.set([&](const fs::path& unpacked, const fs::path& program_dir) {
                std::error_code swapped;
                if (c.swap_first) swapped = platform::updater::exchange_folders(unpacked, program_dir);
                ::kill(::getpid(), SIGKILL);
                return swapped;
            });
            (void)platform::updater::install(update, archive);
            return 0;
        });
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_EQ(run_program(inst / "bin" / "tolvane"), c.runs);
        ASSERT_EQ(siblings_of(inst).size(), 1u);
        const std::string left = siblings_of(inst).front();

        testing_support::LogCapture log(logging::Level::info);
        platform::updater::clear_install_leftovers();
        EXPECT_TRUE(siblings_of(inst).empty()) << testing::PrintToString(siblings_of(inst));
        EXPECT_TRUE(log.contains("[updater] removed " + (home.root() / left).string() + ", left by an interrupted install"));
        EXPECT_EQ(run_program(inst / "bin" / "tolvane"), c.runs);
    }
}

// Where folders cannot be swapped (exFAT through FUSE answers EINVAL to RENAME_EXCHANGE; or a swap
// that says so), the files are replaced one by one, the program last: a kill right after any of
// those renames leaves a program that runs, the old one until the last rename, and the next start
// finishes the install from its record.
TEST_F(InterruptedInstall, WhereFoldersCannotBeSwappedAKillAtAnyRenameLeavesAProgramAndTheNextStartFinishes) {
    std::string why;
    auto odd = testing_support::CaseFoldingFolder::mount(home.root(), why);
    ASSERT_TRUE(odd) << why;
    const fs::path on_exfat = odd->root() / "inst";
    // The release renames three entries: lib/tolvane.so, share/tolvane/0.70.0, then bin/tolvane.
    const int renames = 3;
    for (const bool exfat : {false, true}) {
        for (int kill_at = 1; kill_at <= renames; ++kill_at) {
            SCOPED_TRACE(std::string(exfat ? "exFAT" : "swap refused") + ", killed after rename " +
                         std::to_string(kill_at));
            const fs::path folder = exfat ? on_exfat : inst;
            testing_support::ScopedEnv at("TOLVANE_INSTALL_DIR", folder.string());
            fs::remove_all(folder);
            fs::create_directories(folder / "bin");
            testing_support::write_file(folder / "bin" / "tolvane", OLD_PROGRAM);
            fs::permissions(folder / "bin" / "tolvane", fs::perms(0755));
            testing_support::write_file(folder / "share" / "tolvane" / "0.69.0", "0.69.0");
            std::string archive;
            auto update = release("0.70.0", archive, true);
            const int status = in_child([&] {
                if (!exfat)
                    platform::updater::install_swap.set(
                        [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::invalid_argument); });
                int done = 0;
                platform::updater::install_rename.set([&](const fs::path& from, const fs::path& to) {
                    std::error_code ec;
                    fs::rename(from, to, ec);
                    if (++done == kill_at) ::kill(::getpid(), SIGKILL);
                    return ec;
                });
                (void)platform::updater::install(update, archive);
                return 0;
            });
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            EXPECT_EQ(run_program(folder / "bin" / "tolvane"), kill_at < renames ? "0.69.0\n" : "0.70.0\n");

            testing_support::LogCapture log(logging::Level::info);
            platform::updater::clear_install_leftovers();
            EXPECT_EQ(run_program(folder / "bin" / "tolvane"), "0.70.0\n");
            EXPECT_EQ(testing_support::read_file(folder / "share" / "tolvane" / "0.70.0"), "0.70.0");
            EXPECT_EQ(testing_support::read_file(folder / "lib" / "tolvane.so"), "library 0.70.0");
            EXPECT_FALSE(fs::exists(folder / "share" / "tolvane" / "0.69.0"));
            EXPECT_TRUE(siblings_of(folder).empty()) << testing::PrintToString(siblings_of(folder));
            EXPECT_TRUE(log.contains("[updater] finished the install that was interrupted in " + folder.string()))
                << testing::PrintToString(log.messages());
        }
    }
}

// Where folders cannot be swapped, an install whose in-place replacement stopped part-way must be
// finished before another build goes in: a newer build put in beside the unfinished one would be
// overwritten by it at the next start, leaving the older program over the newer build's files.
// So an install that cannot finish the earlier one changes nothing, and the next start finishes it.
TEST_F(InterruptedInstall, AnInstallThatCannotFinishAnInterruptedOneChangesNothing) {
    testing_support::write_file(inst / "share" / "tolvane" / "0.69.0", "0.69.0");
    testing_support::HookOverride<std::error_code(const fs::path&, const fs::path&)> no_swap{
        platform::updater::install_swap,
        [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::invalid_argument); }};
    // The first install stops at its second rename (lib/tolvane.so is in, the rest is not).
    std::string archive_a;
    const auto a = release("0.70.0", archive_a, true);
    int renames = 0;
    fs::path unfinished;
    testing_support::HookOverride<std::error_code(const fs::path&, const fs::path&)> renaming{
        platform::updater::install_rename, [&](const fs::path& from, const fs::path& to) {
            if (++renames == 2 || (!unfinished.empty() && from.string().starts_with(unfinished.string() + "/")))
                return std::make_error_code(std::errc::io_error);
            std::error_code ec;
            fs::rename(from, to, ec);
            return ec;
        }};
    auto first = platform::updater::install(a, archive_a);
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().message.find("The program folder holds part of the new build"), std::string::npos)
        << first.error().message;
    for (const std::string& sibling : siblings_of(inst))
        if (sibling.ends_with(".new")) unfinished = home.root() / sibling;
    ASSERT_FALSE(unfinished.empty()) << testing::PrintToString(siblings_of(inst));

    // The next install cannot finish it (its renames fail): it refuses, and nothing of its own goes in.
    std::string archive_b;
    const auto b = release("0.71.0", archive_b, true);
    auto second = platform::updater::install(b, archive_b);
    ASSERT_FALSE(second) << "installed over an unfinished install";
    EXPECT_TRUE(second.error().message.starts_with("could not finish the install that was interrupted in " +
                                                   inst.string() + ": "))
        << second.error().message;
    EXPECT_TRUE(second.error().message.ends_with(". Nothing was changed")) << second.error().message;
    EXPECT_FALSE(fs::exists(inst / "share" / "tolvane" / "0.71.0"));
    EXPECT_EQ(run_program(inst / "bin" / "tolvane"), "0.69.0\n");

    // The next start finishes the first install: one whole build.
    unfinished.clear();
    renames = 10;
    platform::updater::clear_install_leftovers();
    EXPECT_EQ(run_program(inst / "bin" / "tolvane"), "0.70.0\n");
    EXPECT_EQ(testing_support::read_file(inst / "lib" / "tolvane.so"), "library 0.70.0");
    EXPECT_EQ(testing_support::read_file(inst / "share" / "tolvane" / "0.70.0"), "0.70.0");
    EXPECT_FALSE(fs::exists(inst / "share" / "tolvane" / "0.71.0"));
    EXPECT_TRUE(siblings_of(inst).empty()) << testing::PrintToString(siblings_of(inst));
}

// The clean-up removes only folders named as an install names them, never through a link, and
// leaves alone a folder a live install holds locked.
TEST_F(InterruptedInstall, TheCleanUpLeavesALiveInstallAndOtherNamesAlone) {
    const std::string id = "0123abcd-0000-4000-8000-00000000beef";
    const fs::path live = home.root() / (".inst." + id + ".new");
    const fs::path not_an_id = home.root() / ".inst.backup.new";
    const fs::path linked = home.root() / (".inst." + std::string("0123abcd-0000-4000-8000-00000000cafe") + ".old");
    const fs::path target = home.root() / "kept";
    for (const fs::path& folder : {live, not_an_id, target}) fs::create_directories(folder / "bin");
    fs::create_directory_symlink(target, linked);

    const int fd = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    platform::updater::clear_install_leftovers();
    EXPECT_TRUE(fs::exists(live / "bin"));
    ::close(fd);

    platform::updater::clear_install_leftovers();
    EXPECT_FALSE(fs::exists(live));
    EXPECT_TRUE(fs::exists(not_an_id / "bin"));
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_TRUE(fs::exists(target / "bin"));
    EXPECT_EQ(run_program(inst / "bin" / "tolvane"), "0.69.0\n");
}

// Two processes installing into one program folder at once: the one that finds the folder held is
// refused, nothing else fails, and the folder always holds one whole build.
TEST_F(InterruptedInstall, TwoProcessesInstallingAtOnceLeaveOneWholeBuild) {
    std::string archive_a;
    std::string archive_b;
    const auto a = release("0.70.0", archive_a);
    const auto b = release("0.71.0", archive_b);
    // Exit codes of the children: 0 installed, 3 refused because the other holds the folder, 4 else.
    const auto install = [](const platform::updater::Update& update, const std::string& archive) {
        auto installed = platform::updater::install(update, archive);
        if (installed) return 0;
        return installed.error().message.starts_with("another install is replacing the program folder") ? 3 : 4;
    };
    int installs = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const pid_t first = ::fork();
        if (first == 0) ::_exit(install(a, archive_a));
        const pid_t second = ::fork();
        if (second == 0) ::_exit(install(b, archive_b));
        for (const pid_t child : {first, second}) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_NE(WEXITSTATUS(status), 4);
            installs += WEXITSTATUS(status) == 0;
        }
        const std::string runs = run_program(inst / "bin" / "tolvane");
        EXPECT_TRUE(runs == "0.70.0\n" || runs == "0.71.0\n") << runs;
        const std::string version = runs.substr(0, runs.size() - 1);
        EXPECT_EQ(testing_support::read_file(inst / "share" / "tolvane" / version), version);
        EXPECT_TRUE(siblings_of(inst).empty()) << testing::PrintToString(siblings_of(inst));
    }
    EXPECT_GE(installs, 20);
}

}  // namespace interrupted_install_test
}  // namespace
