// Installing a staged build against a hostile archive and a hostile staged file: nothing may land
// outside the program folder, nothing but files, folders and links may land in it, and a staged file
// swapped for a pipe or a device can neither hold the install lock nor fill memory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "app_updates/staged_update/staged_update.h"
#include "fakes/minisign_signer.h"
#include "fakes/test_archives.h"
#include "lib/managed.h"
#include "platform/loop.h"
#include "platform/updater.h"
#include "platform/updater_install.h"
#include "support/command_call.h"
#include "support/printing_program.h"
#include "support/temp_home.h"

namespace {
namespace hostile_install_test {

namespace fs = std::filesystem;
using testing_support::TarEntry;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A program of this machine: the install refuses any other bin/tolvane.
const std::string& new_program() {
    static const std::string program = testing_support::printing_program("new", "0.70.0");
    return program;
}

std::string good_archive() {
    return testing_support::make_tar_gz({
        {"t/bin/tolvane", TarEntry::Type::file, 0755, new_program(), ""},
    });
}

class HostileInstall : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(inst / "bin");
        std::ofstream(inst / "bin" / "tolvane") << "old";
        fs::permissions(inst / "bin" / "tolvane", fs::perms::owner_all);
        fs::create_directories(outside);
        std::ofstream(outside / "secret") << "secret";
        // An executable program outside that an archive's link could lead to.
        std::ofstream(outside / "tolvane") << "outside";
        fs::permissions(outside / "tolvane", fs::perms::owner_all);
    }
    void TearDown() override {
        platform::set_restart_program({});
        platform::updater::install_unpack_limits.reset();
    }

    platform::updater::Update signed_for(const std::string& archive) {
        platform::updater::Update update;
        update.version = "0.70.0";
        update.current_version = "0.69.0";
        update.pubkey = key.public_key_b64();
        update.signature = testing_support::base64_encode(
            testing_support::signature_file(key, archive, testing_support::SignatureKind::prehashed, nullptr,
                                            testing_support::release_trusted_comment("0.70.0")));
        return update;
    }

    testing_support::TempHome home;
    fs::path inst = home.root() / "inst";
    fs::path outside = home.root() / "outside";
    testing_support::ScopedEnv install_dir{"TOLVANE_INSTALL_DIR", inst.string()};
    testing_support::MinisignKey key = testing_support::MinisignKey::generate();
};

TEST_F(HostileInstall, AnArchiveReachingOutOrHoldingDevicesChangesNothing) {
    struct Case {
        std::string name;
        std::vector<TarEntry> entries;
        std::string error_start;
    };
    const std::string out = outside.string();
    const TarEntry program{"t/bin/tolvane", TarEntry::Type::file, 0755, new_program(), ""};
    const std::vector<Case> cases = {
        {"a file written through a link out",
         {program, {"t/lib", TarEntry::Type::symlink, 0777, "", out}, {"t/lib/victim", TarEntry::Type::file, 0644, "x", ""}},
         "the update archive could not be unpacked: "},
        {"a hard link through a link out",
         {program, {"t/lib", TarEntry::Type::symlink, 0777, "", out}, {"t/x", TarEntry::Type::hardlink, 0644, "", "t/lib/secret"}},
         "the update archive could not be unpacked: "},
        {"a hard link above the folder",
         {program, {"t/x", TarEntry::Type::hardlink, 0644, "", "t/../../outside/secret"}},
         "the update archive could not be unpacked: Path contains '..': t/../../outside/secret"},
        {"a name forging a log line",
         {program, {"t/../\n[update] installed the staged build at quit", TarEntry::Type::file, 0644, "x", ""}},
         "the update archive could not be unpacked: Path contains '..': t/../\\n[update] installed the staged build "
         "at quit"},
        {"an absolute name",
         {program, {out + "/victim", TarEntry::Type::file, 0644, "x", ""}},
         "the update archive could not be unpacked: Path is absolute: " + out + "/victim"},
        {"a device node",
         {program, {"t/dev", TarEntry::Type::char_device, 0666, "", ""}},
         "the update archive could not be unpacked: not a file, folder or link: t/dev"},
        {"a block device",
         {program, {"t/disk", TarEntry::Type::block_device, 0666, "", ""}},
         "the update archive could not be unpacked: not a file, folder or link: t/disk"},
        {"a pipe",
         {program, {"t/pipe", TarEntry::Type::fifo, 0666, "", ""}},
         "the update archive could not be unpacked: not a file, folder or link: t/pipe"},
        {"an absolute link",
         {program, {"t/shadow", TarEntry::Type::symlink, 0777, "", "/etc/shadow"}},
         "the update archive could not be unpacked: link leads out of the folder: t/shadow -> /etc/shadow"},
        {"a link above the program folder",
         {program, {"t/bin/up", TarEntry::Type::symlink, 0777, "", "../../outside/secret"}},
         "the update archive could not be unpacked: link leads out of the folder: t/bin/up -> ../../outside/secret"},
        {"a program that is a link out", {{"t/bin/tolvane", TarEntry::Type::symlink, 0777, "", "/bin/sh"}},
         "the update archive could not be unpacked: link leads out of the folder: t/bin/tolvane -> /bin/sh"},
        {"a program that is a link inside",
         {{"t/lib/tolvane", TarEntry::Type::file, 0755, new_program(), ""},
          {"t/bin/tolvane", TarEntry::Type::symlink, 0777, "", "../lib/tolvane"}},
         "the update archive has no executable bin/tolvane"},
        {"a program that is a folder", {{"t/bin/tolvane/", TarEntry::Type::folder, 0755, "", ""}},
         "the update archive has no executable bin/tolvane"},
        {"a program reached through a link out", {{"t/bin", TarEntry::Type::symlink, 0777, "", out}},
         "the update archive could not be unpacked: link leads out of the folder: t/bin -> " + out},
        {"a program reached through a link inside",
         {{"t/lib/tolvane", TarEntry::Type::file, 0755, new_program(), ""}, {"t/bin", TarEntry::Type::symlink, 0777, "", "lib"}},
         "the update archive has no executable bin/tolvane"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = testing_support::make_tar_gz(c.entries);
        const auto installed = platform::updater::install(signed_for(archive), archive);
        ASSERT_FALSE(installed);
        EXPECT_TRUE(installed.error().message.starts_with(c.error_start)) << installed.error().message;
        EXPECT_EQ(slurp(inst / "bin" / "tolvane"), "old");
        EXPECT_EQ(fs::hard_link_count(outside / "secret"), 1u);
        EXPECT_EQ(slurp(outside / "secret"), "secret");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
        for (const auto& e : fs::directory_iterator(home.root()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".inst.")) << e.path();
    }
    // A hard link within the folder is a file like any other, and a link that stays inside is a link.
    const std::string linked = testing_support::make_tar_gz(
        {program, {"t/bin/alias", TarEntry::Type::hardlink, 0755, "", "t/bin/tolvane"},
         {"t/bin/short", TarEntry::Type::symlink, 0777, "", "tolvane"},
         {"t/lib/tool", TarEntry::Type::symlink, 0777, "", "../bin/tolvane"}});
    ASSERT_TRUE(platform::updater::install(signed_for(linked), linked));
    EXPECT_EQ(fs::hard_link_count(inst / "bin" / "alias"), 2u);
    EXPECT_EQ(fs::read_symlink(inst / "bin" / "short"), "tolvane");
    EXPECT_EQ(slurp(inst / "lib" / "tool"), new_program());
}

// A build whose archive unpacks past the limits stops at the entry or the byte that passes them and
// changes nothing, so a small signed archive cannot fill the disk or a folder; one exactly at the
// limits installs.
TEST_F(HostileInstall, AnArchivePastTheUnpackLimitsChangesNothing) {
    struct Case {
        std::string name;
        std::vector<TarEntry> entries;
        std::string error;  // empty: installs
    };
    const TarEntry program{"t/bin/tolvane", TarEntry::Type::file, 0755, new_program(), ""};
    const std::uint64_t bytes = new_program().size() + 4;
    const std::vector<Case> cases = {
        {"one entry past",
         {program, {"t/a", TarEntry::Type::file, 0644, "1", ""}, {"t/b", TarEntry::Type::file, 0644, "", ""},
          {"t/c/", TarEntry::Type::folder, 0755, "", ""}},
         "the update archive could not be unpacked: too many entries (over 3)"},
        {"one byte past",
         {program, {"t/a", TarEntry::Type::file, 0644, "12345", ""}},
         "the update archive could not be unpacked: too large unpacked (over " + std::to_string(bytes) + " bytes)"},
        {"at both limits",
         {program, {"t/a", TarEntry::Type::file, 0644, "1234", ""}, {"t/b", TarEntry::Type::file, 0644, "", ""}}, ""},
    };
    platform::updater::install_unpack_limits.set([bytes] { return tolvane::archives::UnpackLimits{3, bytes}; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = testing_support::make_tar_gz(c.entries);
        const auto installed = platform::updater::install(signed_for(archive), archive);
        for (const auto& e : fs::directory_iterator(home.root()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".inst.")) << e.path();
        if (c.error.empty()) {
            ASSERT_TRUE(installed) << installed.error().message;
            EXPECT_EQ(slurp(inst / "bin" / "tolvane"), new_program());
            EXPECT_EQ(slurp(inst / "a"), "1234");
            continue;
        }
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message, c.error);
        EXPECT_EQ(slurp(inst / "bin" / "tolvane"), "old");
        EXPECT_FALSE(fs::exists(inst / "a"));
    }
    // The limits every install uses are the tool installer's.
    platform::updater::install_unpack_limits.reset();
    EXPECT_EQ(platform::updater::install_unpack_limits().entries, 500'000u);
    EXPECT_EQ(platform::updater::install_unpack_limits().bytes, std::uint64_t(32) << 30);
}

// The staged file is read once, before the install: a pipe put in its place must not hold the
// install lock (and the quit) for good, nor a link to a device fill memory.
TEST_F(HostileInstall, AStagedFileSwappedForAPipeOrADeviceIsDroppedUnread) {
    const std::string archive = good_archive();
    for (const std::string kind : {"pipe", "device link"}) {
        SCOPED_TRACE(kind);
        app_updates::InstallLock lock;
        app_updates::staged_update::Staged staged;
        const fs::path dir = home.app_data() / "staged-update";
        fs::create_directories(dir);
        const fs::path path = dir / "0.70.0.tar.gz";
        if (kind == "pipe")
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        else
            fs::create_symlink("/dev/zero", path);
        staged.build = app_updates::staged_update::StagedBuild{signed_for(archive), "0.70.0", path, app_updates::staged_update::sha256(archive)};

        const auto applied = app_updates::staged_update::apply(lock, staged, app_updates::staged_update::install_with_plugin);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error().text(), "the update could not be kept on disk: the staged archive " + path.string() +
                                              " changed since it was verified");
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        EXPECT_FALSE(lock.taken.load());
        EXPECT_EQ(slurp(inst / "bin" / "tolvane"), "old");
    }
}

// The install replaces the program folder as a whole and deletes the replaced one. A program run
// from a folder it shares with other things (a copy in ~/.local/bin makes ~/.local the program
// folder, with every app's data in ~/.local/share; one in /usr/bin makes it /usr) must not take
// them with it: the install refuses, names them, and changes nothing.
TEST_F(HostileInstall, AFolderHoldingMoreThanTheAppIsNeverReplaced) {
    struct Case {
        std::string name;
        std::vector<std::string> files;  // beside bin/tolvane, relative to the program folder
        std::string listed;
        std::optional<std::pair<std::string, fs::path>> env;  // a folder setting the case moves inside
    };
    const std::vector<Case> cases = {
        {"other programs in bin", {"bin/other-tool", "bin/sh"}, "bin/other-tool, bin/sh", std::nullopt},
        {"the app's own data in a folder the build also has", {"share/com.tolvane.desktop/install.json"},
         (inst / "share" / "com.tolvane.desktop").string(), std::make_pair("XDG_DATA_HOME", inst / "share")},
        {"the cache", {"cache/com.tolvane.desktop/x"}, (inst / "cache" / "com.tolvane.desktop").string(),
         std::make_pair("XDG_CACHE_HOME", inst / "cache")},
        {"the home folder", {"home/user/notes.txt"}, (inst / "home" / "user").string(),
         std::make_pair("HOME", inst / "home" / "user")},
    };
    const std::string archive = testing_support::make_tar_gz({
        {"t/bin/tolvane", TarEntry::Type::file, 0755, new_program(), ""},
        {"t/share/icons/tolvane.png", TarEntry::Type::file, 0644, "icon", ""},
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<testing_support::ScopedEnv> moved;
        if (c.env) moved.emplace(c.env->first, c.env->second.string());
        for (const std::string& file : c.files) {
            fs::create_directories((inst / file).parent_path());
            std::ofstream(inst / file) << "precious";
        }

        const auto installed = platform::updater::install(signed_for(archive), archive);
        ASSERT_FALSE(installed) << "the program folder, and what it held, was replaced";
        EXPECT_EQ(installed.error().message,
                  "the program folder " + inst.string() + " holds more than the app (" + c.listed +
                      "): an update replaces the whole folder, so it installs only into a folder that holds the app "
                      "alone. Nothing was changed — move the app into a folder of its own");
        EXPECT_EQ(slurp(inst / "bin" / "tolvane"), "old");
        for (const std::string& file : c.files) EXPECT_EQ(slurp(inst / file), "precious") << file;
        for (const auto& e : fs::directory_iterator(home.root()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".inst.")) << e.path();
        for (const std::string& file : c.files)
            fs::remove_all(file.starts_with("bin/") ? inst / file : inst / *fs::path(file).begin());
    }
    // A folder of the app's own takes the build, new entries and all.
    ASSERT_TRUE(platform::updater::install(signed_for(archive), archive));
    EXPECT_EQ(slurp(inst / "share" / "icons" / "tolvane.png"), "icon");
}

// A manifest's download address is fetched over HTTP(S) only: a file address reads nothing local.
TEST_F(HostileInstall, AManifestsFileAddressIsNeverRead) {
    platform::updater::Update update = signed_for(good_archive());
    update.download_url = "file://" + (outside / "secret").string();
    bool chunk = false;
    const auto got = platform::updater::download(update, [&](std::size_t, std::optional<std::uint64_t>) { chunk = true; },
                                                 nullptr);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with("the update download failed: ")) << got.error().message;
    EXPECT_FALSE(chunk);
}

}  // namespace hostile_install_test
}  // namespace
