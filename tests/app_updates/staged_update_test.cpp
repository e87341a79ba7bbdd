// Installing a staged build: the commands over a real archive, a real program folder and the real
// signature check, with the swap's renames failing on demand; the start-up cleanup; the updater
// plugin's key check at start-up.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "app/setup.h"
#include "app_updates/staged_update/staged_update.h"
#include "commands/commands.h"
#include "fakes/minisign_signer.h"
#include "fakes/test_archives.h"
#include "lib/managed.h"
#include "lib/write_atomic.h"
#include "platform/loop.h"
#include "platform/updater_install.h"
#include "process/process.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/printing_program.h"
#include "support/temp_home.h"

namespace {
namespace staged_update_test {

namespace fs = std::filesystem;
using testing_support::TarEntry;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every path below `root` with its content ("/" for a folder), so a test can tell a folder is
// exactly as it was.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out[fs::relative(e.path(), root).string()] = e.is_directory() ? "/" : read_text(e.path());
    return out;
}

// The signature of a release of 0.70.0 by `signer`, naming that version as the release signer does.
std::string release_signature(const testing_support::MinisignKey& signer, const std::string& archive) {
    return testing_support::base64_encode(testing_support::signature_file(
        signer, archive, testing_support::SignatureKind::prehashed, nullptr,
        testing_support::release_trusted_comment("0.70.0")));
}

// A program of this machine printing `text`: the install refuses any other bin/tolvane.
std::string program(const std::string& text) { return testing_support::printing_program(text, "0.70.0"); }

std::string release_archive() {
    return testing_support::make_tar_gz({
        {"tolvane-0.70.0/", TarEntry::Type::folder, 0755, "", ""},
        {"tolvane-0.70.0/bin/", TarEntry::Type::folder, 0755, "", ""},
        {"tolvane-0.70.0/bin/tolvane", TarEntry::Type::file, 0755, program("0.70.0\n"), ""},
        {"tolvane-0.70.0/share/tolvane/NEW", TarEntry::Type::file, 0644, "new build", ""},
    });
}

class StagedInstall : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(inst / "bin");
        std::ofstream(inst / "bin" / "tolvane") << "#!/bin/sh\necho 0.69.0\n";
        fs::permissions(inst / "bin" / "tolvane", fs::perms::owner_all);
        std::ofstream(inst / "OLD") << "old build";
        tolvane::managed::manage(lock);
        tolvane::managed::manage(staged);
        app_updates::staged_update::register_commands(commands);
    }
    void TearDown() override {
        tolvane::managed::clear();
        platform::updater::install_rename.reset();
        platform::updater::install_swap.reset();
        platform::updater::install_version_limit.reset();
        platform::set_restart_program({});
    }

    // Writes `archive` where staging puts it and records it as the staged 0.70.0, signed by `signer`.
    fs::path stage(const std::string& archive, const testing_support::MinisignKey& signer) {
        const fs::path dir = home.app_data() / "staged-update";
        fs::create_directories(dir);
        const fs::path path = dir / "0.70.0.tar.gz";
        EXPECT_TRUE(tolvane::write_atomic(path, archive));
        platform::updater::Update update;
        update.version = "0.70.0";
        update.current_version = "0.69.0";
        update.pubkey = key.public_key_b64();
        update.signature = release_signature(signer, archive);
        std::lock_guard<std::mutex> slot(staged->mutex);
        staged->build = app_updates::staged_update::StagedBuild{update, "0.70.0", path, app_updates::staged_update::sha256(archive)};
        return path;
    }

    testing_support::CommandAnswer call(const std::string& name) { return testing_support::call_command(commands, name); }

    testing_support::TempHome home;
    fs::path inst = home.root() / "inst";
    testing_support::ScopedEnv install_dir{"TOLVANE_INSTALL_DIR", inst.string()};
    testing_support::MinisignKey key = testing_support::MinisignKey::generate();
    std::shared_ptr<app_updates::InstallLock> lock = std::make_shared<app_updates::InstallLock>();
    std::shared_ptr<app_updates::staged_update::Staged> staged = std::make_shared<app_updates::staged_update::Staged>();
    tolvane::Commands commands;
};

TEST_F(StagedInstall, InstallsOnceThenHasNothingLeft) {
    EXPECT_EQ(call("apply_staged_update").value, false);

    const fs::path archive = stage(release_archive(), key);
    EXPECT_EQ(call("staged_update_version").value, "0.70.0");
    testing_support::LogCapture log(logging::Level::info);
    const auto applied = call("apply_staged_update");
    ASSERT_TRUE(applied.ok) << applied.value;
    EXPECT_EQ(applied.value, true);

    EXPECT_EQ(snapshot(inst), (std::map<std::string, std::string>{{"bin", "/"},
                                                                   {"bin/tolvane", program("0.70.0\n")},
                                                                   {"share", "/"},
                                                                   {"share/tolvane", "/"},
                                                                   {"share/tolvane/NEW", "new build"}}));
    EXPECT_EQ(fs::status(inst / "bin" / "tolvane").permissions() & fs::perms::all, fs::perms(0755));
    for (const auto& e : fs::directory_iterator(home.root()))
        EXPECT_EQ(e.path().filename().string().find(".inst."), std::string::npos) << e.path();
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_TRUE(log.contains("[update] installed the staged 0.70.0"));
    // A restart runs the new build's program, not the replaced file /proc/self/exe names.
    EXPECT_EQ(platform::restart_program(), inst / "bin" / "tolvane");
    EXPECT_EQ(call("staged_update_version").value, nullptr);
    EXPECT_EQ(call("apply_staged_update").value, false);
}

// Archives packed from inside their folder (`tar -C dir .`) name a root entry "./" and prefix
// every name with "./": the top folder is the one below it.
TEST_F(StagedInstall, ADotPrefixedArchiveInstallsItsTopFolder) {
    stage(testing_support::make_tar_gz({
              {"./", TarEntry::Type::folder, 0755, "", ""},
              {"./tolvane-0.70.0/", TarEntry::Type::folder, 0755, "", ""},
              {"./tolvane-0.70.0/bin/tolvane", TarEntry::Type::file, 0755, program("new"), ""},
          }),
          key);
    const auto applied = call("apply_staged_update");
    ASSERT_TRUE(applied.ok) << applied.value;
    EXPECT_EQ(snapshot(inst), (std::map<std::string, std::string>{{"bin", "/"}, {"bin/tolvane", program("new")}}));
}

// Every failure of the install itself leaves the program folder as it was and keeps the build staged
// with its archive, so it can be tried again. Where the file system cannot swap two folders in one
// step, the install falls back to two renames, the first undone when the second fails.
TEST_F(StagedInstall, AFailedInstallKeepsTheFolderAndTheStagedBuild) {
    const testing_support::MinisignKey stranger = testing_support::MinisignKey::generate();
    struct Case {
        std::string name;
        std::string archive;
        const testing_support::MinisignKey* signer;
        std::error_code swap_error;  // what the one-step swap answers (none: it swaps)
        int failing_rename;          // of the in-place replacement: 0 none; 1 the first file's
        std::string error_start;
    };
    const auto denied = std::make_error_code(std::errc::permission_denied);
    const auto cannot_swap = std::make_error_code(std::errc::invalid_argument);
    const std::vector<Case> cases = {
        {"an entry above the folder",
         testing_support::make_tar_gz({{"../evil", TarEntry::Type::file, 0644, "x", ""}}), &key, {}, 0,
         "the update archive could not be unpacked: Path contains '..': ../evil"},
        {"no program", testing_support::make_tar_gz({{"t/README", TarEntry::Type::file, 0644, "x", ""}}), &key, {}, 0,
         "the update archive has no executable bin/tolvane"},
        {"a program that cannot run",
         testing_support::make_tar_gz({{"t/bin/tolvane", TarEntry::Type::file, 0644, "x", ""}}), &key, {}, 0,
         "the update archive has no executable bin/tolvane"},
        // A signed build for another machine (as under another platform's name) cannot start here.
        {"a program for another machine",
         testing_support::make_tar_gz(
             {{"t/bin/tolvane", TarEntry::Type::file, 0755, testing_support::for_another_machine(program("0.70.0\n")), ""}}),
         &key, {}, 0,
         "the update archive's bin/tolvane is not a program for this machine: it is built for aarch64 (64-bit), this "
         "machine runs x86_64 (64-bit)"},
        // One of this processor for another C library or system: its loader is not on this machine.
        {"a program whose loader this machine lacks",
         testing_support::make_tar_gz({{"t/bin/tolvane", TarEntry::Type::file, 0755,
                                        testing_support::with_a_missing_loader(program("0.70.0\n")), ""}}),
         &key, {}, 0,
         "the update archive's bin/tolvane is not a program for this machine: it needs the loader "
         "/no/such/loader.so, which this machine does not have"},
        {"a program that is no ELF program",
         testing_support::make_tar_gz({{"t/bin/tolvane", TarEntry::Type::file, 0755, "#!/bin/sh\necho 0.70.0\n", ""}}),
         &key, {}, 0, "the update archive's bin/tolvane is not a program for this machine: it is not an ELF program"},
        {"two top folders",
         testing_support::make_tar_gz({{"a/bin/tolvane", TarEntry::Type::file, 0755, "x", ""},
                                       {"b/x", TarEntry::Type::file, 0644, "x", ""}}),
         &key, {}, 0, "the update archive could not be unpacked: the archive holds more than one top folder: b/x"},
        {"another key", release_archive(), &stranger, {}, 0, "signature verification failed: signed with key "},
        {"the swap fails", release_archive(), &key, denied, 0,
         "could not swap the new program folder into place at " + inst.string() + ": Permission denied"},
        {"placing the first file in place fails", release_archive(), &key, cannot_swap, 1,
         "could not put the new build in place in the program folder " + inst.string() +
             ": share/tolvane/NEW: Permission denied. Nothing was changed"},
    };
    const auto before = snapshot(inst);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::updater::install_swap.set([&](const fs::path& unpacked, const fs::path& program_dir) {
            return c.swap_error ? c.swap_error : platform::updater::exchange_folders(unpacked, program_dir);
        });
        int renames = 0;
        platform::updater::install_rename.set([&](const fs::path& from, const fs::path& to) -> std::error_code {
            if (++renames == c.failing_rename) return std::make_error_code(std::errc::permission_denied);
            std::error_code ec;
            fs::rename(from, to, ec);
            return ec;
        });
        const fs::path archive = stage(c.archive, *c.signer);
        const auto applied = call("apply_staged_update");
        EXPECT_FALSE(applied.ok);
        EXPECT_TRUE(applied.value.get<std::string>().starts_with(c.error_start)) << applied.value;
        EXPECT_EQ(snapshot(inst), before);
        std::size_t siblings = 0;
        for (const auto& e : fs::directory_iterator(home.root())) siblings += e.path().filename().string().starts_with(".inst.");
        EXPECT_EQ(siblings, 0u);
        EXPECT_TRUE(fs::exists(archive));
        EXPECT_EQ(call("staged_update_version").value, "0.70.0");
        EXPECT_EQ(platform::restart_program(), fs::path());
    }
}

// A signed build whose program passes the header and loader checks but cannot start here (linked
// against a library this machine lacks, or a newer C library; a shared library; a build of
// another version; one that never answers) is refused before anything is swapped, on either road:
// the folder is as it was and the build stays staged with its archive, to be tried again.
TEST_F(StagedInstall, ABuildWhoseProgramDoesNotRunHereIsNeverInstalled) {
    platform::updater::install_version_limit.set([] { return std::chrono::milliseconds(std::chrono::seconds(1)); });
    const std::string refused = "the update archive's bin/tolvane does not run on this machine: ";
    const struct {
        std::string name;
        std::string program;
        std::string refusal;
    } cases[] = {
        {"a library this machine lacks", testing_support::needing_a_missing_library(program("0.70.0\n")),
         refused + "it exited with code 127: bin/tolvane: error while loading shared libraries: libabsent.so: cannot "
                   "open shared object file: No such file or directory"},
        {"a newer C library", testing_support::needing_a_newer_c_library(program("0.70.0\n")),
         refused + "it exited with code 1: bin/tolvane: " + testing_support::loaded_c_library() +
             ": version `GLIBC_2.99' not found (required by bin/tolvane)"},
        {"a shared library", testing_support::a_shared_library(), refused + "it was ended by signal 11 (SIGSEGV)"},
        {"a build of another version", testing_support::printing_program("0.70.0\n", "0.69.0"),
         refused + "it answered \"Tolvane Desktop 0.69.0\", not \"Tolvane Desktop 0.70.0\""},
        {"a line ended by CR LF", testing_support::printing_program("0.70.0\n", "0.70.0\r"),
         refused + "it answered \"Tolvane Desktop 0.70.0\\r\", not \"Tolvane Desktop 0.70.0\""},
        {"a program that never answers", testing_support::never_answering_its_version(program("0.70.0\n")),
         refused + "it did not answer --version within 1 s"},
    };
    const auto before = snapshot(inst);
    for (const bool in_place : {false, true}) {
        // A folder that cannot be exchanged has its files replaced one by one: the check comes first there too.
        platform::updater::install_swap.set([&](const fs::path& unpacked, const fs::path& program_dir) {
            return in_place ? std::make_error_code(std::errc::invalid_argument)
                            : platform::updater::exchange_folders(unpacked, program_dir);
        });
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (in_place ? ", in place" : ", swapped"));
            const fs::path archive = stage(testing_support::make_tar_gz({
                                               {"t/bin/tolvane", TarEntry::Type::file, 0755, c.program, ""},
                                               {"t/share/tolvane/NEW", TarEntry::Type::file, 0644, "new", ""},
                                           }),
                                           key);
            const auto applied = call("apply_staged_update");
            EXPECT_FALSE(applied.ok);
            EXPECT_EQ(applied.value, c.refusal);
            EXPECT_EQ(snapshot(inst), before);
            for (const auto& e : fs::directory_iterator(home.root()))
                EXPECT_FALSE(e.path().filename().string().starts_with(".inst.")) << e.path();
            EXPECT_TRUE(fs::exists(archive));
            EXPECT_EQ(call("staged_update_version").value, "0.70.0");
            EXPECT_EQ(platform::restart_program(), fs::path());
        }
    }
}

// The check runs the program as a desktop starts it, not with the loader settings of the app's own
// session: a build that finds a library only in a folder LD_LIBRARY_PATH names here (CUDA's, a
// shell's) would not start from the desktop entry, nor after a log-in.
TEST_F(StagedInstall, TheCheckRunsTheProgramWithoutTheLoaderSettingsOfThisSession) {
    const fs::path libraries = home.root() / "libraries";
    fs::create_directories(libraries);
    fs::copy_file(testing_support::loaded_library("libstdc++.so.6"), libraries / "libabsent.so");
    const std::string needing = testing_support::needing_a_missing_library(program("0.70.0\n"));
    const fs::path archive = stage(testing_support::make_tar_gz({{"t/bin/tolvane", TarEntry::Type::file, 0755, needing, ""}}), key);
    testing_support::ScopedEnv library_path{"LD_LIBRARY_PATH", libraries.string()};
    testing_support::ScopedEnv preload{"LD_PRELOAD", (libraries / "libabsent.so").string()};
    // With those settings the program does start.
    const fs::path alone = home.root() / "alone";
    testing_support::write_file(alone, needing);
    fs::permissions(alone, fs::perms(0755));
    const auto ran = process::run({.argv = {alone.string(), "--version"}}, std::chrono::seconds(60));
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(ran->out, "Tolvane Desktop 0.70.0\n") << ran->err;

    const auto before = snapshot(inst);
    const auto applied = call("apply_staged_update");
    EXPECT_FALSE(applied.ok);
    EXPECT_EQ(applied.value,
              "the update archive's bin/tolvane does not run on this machine: it exited with code 127: bin/tolvane: error "
              "while loading shared libraries: libabsent.so: cannot open shared object file: No such file or directory");
    EXPECT_EQ(snapshot(inst), before);
    EXPECT_TRUE(fs::exists(archive));
    EXPECT_EQ(call("staged_update_version").value, "0.70.0");
    EXPECT_EQ(platform::restart_program(), fs::path());
}

TEST_F(StagedInstall, WhereFoldersCannotBeSwappedInOneStepTheFilesAreReplacedInPlace) {
    platform::updater::install_swap.set(
        [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::invalid_argument); });
    // The old build has a folder where the new one has a file, and a file where it has a folder.
    fs::create_directories(inst / "share" / "tolvane" / "NEW");
    std::ofstream(inst / "share" / "tolvane" / "NEW" / "x") << "old folder";
    std::ofstream(inst / "share" / "icons") << "old file";
    struct stat before {};
    ASSERT_EQ(::stat(inst.c_str(), &before), 0);
    stage(testing_support::make_tar_gz({
              {"tolvane-0.70.0/bin/tolvane", TarEntry::Type::file, 0755, program("0.70.0\n"), ""},
              {"tolvane-0.70.0/share/tolvane/NEW", TarEntry::Type::file, 0644, "new build", ""},
              {"tolvane-0.70.0/share/icons/tolvane.png", TarEntry::Type::file, 0644, "icon", ""},
          }),
          key);
    testing_support::LogCapture log;
    const auto applied = call("apply_staged_update");
    ASSERT_TRUE(applied.ok) << applied.value;
    EXPECT_EQ(snapshot(inst), (std::map<std::string, std::string>{{"bin", "/"},
                                                                   {"bin/tolvane", program("0.70.0\n")},
                                                                   {"share", "/"},
                                                                   {"share/icons", "/"},
                                                                   {"share/icons/tolvane.png", "icon"},
                                                                   {"share/tolvane", "/"},
                                                                   {"share/tolvane/NEW", "new build"}}));
    struct stat after {};
    ASSERT_EQ(::stat(inst.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // the same folder
    for (const auto& e : fs::directory_iterator(home.root()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".inst.")) << e.path();
    EXPECT_TRUE(log.contains("[updater] the file system of " + home.root().string() +
                             " cannot swap two folders in one step; replacing the program folder's files one by one"));
    EXPECT_EQ(platform::restart_program(), inst / "bin" / "tolvane");
}

// A rename that fails after the first leaves part of the new build in the folder, with the old
// program still running it; the build stays staged, and the next start finishes the install.
TEST_F(StagedInstall, AReplacementStoppedPartWayIsFinishedByTheNextStart) {
    platform::updater::install_swap.set(
        [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::invalid_argument); });
    platform::updater::install_rename.set([](const fs::path& from, const fs::path& to) -> std::error_code {
        if (to.filename() == "tolvane") return std::make_error_code(std::errc::permission_denied);
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
    });
    stage(release_archive(), key);
    const auto applied = call("apply_staged_update");
    EXPECT_FALSE(applied.ok);
    EXPECT_EQ(applied.value, "could not put the new build in place in the program folder " + inst.string() +
                                 ": bin/tolvane: Permission denied. The program folder holds part of the new build; "
                                 "the next start of the app completes it");
    EXPECT_EQ(read_text(inst / "bin" / "tolvane"), "#!/bin/sh\necho 0.69.0\n");
    EXPECT_EQ(read_text(inst / "share/tolvane/NEW"), "new build");
    EXPECT_EQ(call("staged_update_version").value, "0.70.0");

    platform::updater::install_rename.reset();
    testing_support::LogCapture log(logging::Level::info);
    platform::updater::clear_install_leftovers();
    EXPECT_EQ(snapshot(inst), (std::map<std::string, std::string>{{"bin", "/"},
                                                                   {"bin/tolvane", program("0.70.0\n")},
                                                                   {"share", "/"},
                                                                   {"share/tolvane", "/"},
                                                                   {"share/tolvane/NEW", "new build"}}));
    for (const auto& e : fs::directory_iterator(home.root()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".inst.")) << e.path();
    EXPECT_TRUE(log.contains("[updater] finished the install that was interrupted in " + inst.string()))
        << testing::PrintToString(log.messages());
}

// The new program folder is the old one's in mode and owner, whatever the process umask: under
// umask 000 a folder made by the install would be world-writable.
TEST_F(StagedInstall, TheNewFolderKeepsTheOldFoldersModeAndOwner) {
    fs::permissions(inst, fs::perms(0750));
    const bool root = ::geteuid() == 0;
    // Another owner can be given only with the rights to give it (the tests run as root in CI).
    if (root) {
        ASSERT_EQ(::chown(inst.c_str(), 65534, 65534), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(inst.c_str(), &before), 0);
    stage(release_archive(), key);
    const mode_t umask_was = ::umask(0);
    const auto applied = call("apply_staged_update");
    ::umask(umask_was);
    ASSERT_TRUE(applied.ok) << applied.value;
    struct stat after {};
    ASSERT_EQ(::stat(inst.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new folder
    EXPECT_EQ(after.st_mode & 07777, 0750u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
}

TEST_F(StagedInstall, AnEditedArchiveIsDroppedUnread) {
    const fs::path archive = stage(release_archive(), key);
    std::ofstream(archive, std::ios::app) << "x";
    const auto before = snapshot(inst);
    const auto applied = call("apply_staged_update");
    EXPECT_FALSE(applied.ok);
    EXPECT_EQ(applied.value, "the update could not be kept on disk: the staged archive " + archive.string() +
                                 " changed since it was verified");
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(snapshot(inst), before);
    EXPECT_EQ(call("staged_update_version").value, nullptr);

    const fs::path gone = stage(release_archive(), key);
    fs::remove(gone);
    EXPECT_EQ(call("apply_staged_update").value,
              "the update could not be kept on disk: read the staged archive " + gone.string() + ": No such file or directory");
    EXPECT_EQ(call("apply_staged_update").value, false);
}

TEST_F(StagedInstall, TheInstallLockIsNeverWaitedFor) {
    stage(release_archive(), key);
    ASSERT_TRUE(lock->try_take());
    EXPECT_EQ(call("apply_staged_update").value,
              "an update is still being downloaded or installed \u2014 try again once it finishes");
    EXPECT_TRUE(lock->taken.load());  // left to its holder
    lock->release();
    EXPECT_EQ(call("apply_staged_update").value, true);
    EXPECT_FALSE(lock->taken.load());
}

TEST_F(StagedInstall, DiscardDeletesTheArchiveAndSaysSo) {
    testing_support::LogCapture log(logging::Level::info);
    EXPECT_EQ(call("discard_staged_update").value, nullptr);
    EXPECT_TRUE(log.messages().empty());
    const fs::path archive = stage(release_archive(), key);
    EXPECT_EQ(call("discard_staged_update").value, nullptr);
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[update] discarded the staged 0.70.0"});
    EXPECT_EQ(call("staged_update_version").value, nullptr);
}

TEST_F(StagedInstall, QuitInstallsAndLogsOnlyWhatHappened) {
    testing_support::LogCapture log(logging::Level::info);
    app_updates::staged_update::apply_on_exit();
    EXPECT_TRUE(log.messages().empty());
    stage(release_archive(), key);
    app_updates::staged_update::apply_on_exit();
    EXPECT_TRUE(log.contains("[update] installed the staged build at quit"));
    EXPECT_EQ(read_text(inst / "share/tolvane/NEW"), "new build");
    stage(testing_support::make_tar_gz({{"t/x", TarEntry::Type::file, 0644, "x", ""}}), key);
    app_updates::staged_update::apply_on_exit();
    EXPECT_TRUE(log.contains(
        "[update] could not install the staged build at quit: the update archive has no executable bin/tolvane"));
}

TEST(StagedUpdateLeftovers, AFolderFromAnEarlierLaunchIsDroppedOnce) {
    testing_support::TempHome home;
    testing_support::LogCapture log(logging::Level::info);
    app_updates::staged_update::clear_leftovers();
    EXPECT_TRUE(log.messages().empty());
    fs::create_directories(home.app_data() / "staged-update");
    std::ofstream(home.app_data() / "staged-update" / "0.70.0.tar.gz") << "old";
    app_updates::staged_update::clear_leftovers();
    app_updates::staged_update::clear_leftovers();
    EXPECT_FALSE(fs::exists(home.app_data() / "staged-update"));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[update] dropped a staged build left by a previous launch"});
}

TEST(StagedUpdateInstallDir, NoFolderOutsideABinFolder) {
    testing_support::ScopedEnv unset("TOLVANE_INSTALL_DIR", std::nullopt);
    // The test program does not run from a `bin` folder.
    platform::updater::remember_install_dir();
    EXPECT_EQ(platform::updater::install_dir(), std::nullopt);
    const auto key = testing_support::MinisignKey::generate();
    const std::string archive = release_archive();
    platform::updater::Update update;
    update.version = "0.70.0";
    update.pubkey = key.public_key_b64();
    update.signature = release_signature(key, archive);
    const auto installed = platform::updater::install(update, archive);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, "there is no installed program folder to update");
}

TEST(UpdaterPlugin, AKeyThatDoesNotDecodeStopsStartUp) {
    {
        testing_support::ScopedEnv built_in("TOLVANE_UPDATER_PUBKEY", std::nullopt);
        EXPECT_TRUE(tolvane::add_runtime_plugin("updater"));
    }
    testing_support::ScopedEnv bad("TOLVANE_UPDATER_PUBKEY", std::string("not-a-key"));
    const auto added = tolvane::add_runtime_plugin("updater");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), "plugin updater failed to set up: decode pubkey: invalid base64");
    testing_support::ScopedEnv good("TOLVANE_UPDATER_PUBKEY",
                                    testing_support::MinisignKey::generate().public_key_b64());
    EXPECT_TRUE(tolvane::add_runtime_plugin("updater"));
}

}  // namespace staged_update_test
}  // namespace
