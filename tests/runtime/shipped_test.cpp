// The shipped npm and sidecar runtime unpacked from a temporary resource folder into the machine
// tools folder (once, again after a change, once for concurrent first callers), the development
// build's fallback to the search path, and the shipped single programs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/test_archives.h"
#include "machine/machine.h"
#include "runtime/shipped.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace shipped_test {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TarEntry;
using testing_support::TempDir;
using testing_support::TempHome;
using testing_support::write_file;

// Stands for any version other than `DEV_VERSION`; with it, an unavailable resource is an error
// instead of a reason to search the path.
constexpr std::string_view RELEASE = "0.69.0";

// Tells a folder that was left alone from one that was replaced under the same name. A path that
// cannot be read gives 0.
ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The smallest archive that `resolve_npm` accepts here, with the entry point at `bin/npm-cli.js`.
// With `extra_files` at 3000 it also holds `lib/file0.js` to `lib/file2999.js`, 512 bytes each,
// about 1.5 MB to unpack.
std::string npm_archive(std::size_t extra_files = 0) {
    std::vector<TarEntry> entries = {
        {"bin/", TarEntry::Type::folder, 0755, "", ""},
        {"bin/npm-cli.js", TarEntry::Type::file, 0755, "#!/usr/bin/env node\nconsole.log('fake npm')\n", ""},
        {"package.json", TarEntry::Type::file, 0644, "{\"name\":\"npm\",\"version\":\"10.0.0\"}", ""},
    };
    // `lib/` has no entry of its own, so the unpacking has to create that folder for the files in
    // it.
    for (std::size_t i = 0; i < extra_files; ++i)
        entries.push_back({"lib/file" + std::to_string(i) + ".js", TarEntry::Type::file, 0644, std::string(512, 'x'), ""});
    return testing_support::make_tar_gz(entries);
}

// Everything lies below `node_modules`, the folder whose presence is checked along with the
// marker.
std::string sidecar_archive() {
    return testing_support::make_tar_gz({
        {"node_modules/", TarEntry::Type::folder, 0755, "", ""},
        {"node_modules/fake-runtime-dep/", TarEntry::Type::folder, 0755, "", ""},
        {"node_modules/fake-runtime-dep/package.json", TarEntry::Type::file, 0644, "{\"name\":\"fake-runtime-dep\"}", ""},
    });
}

std::size_t count_lines(const LogCapture& log, const std::string& fragment) {
    // Kept in a local so that both iterators belong to one container, even if `messages()` returns
    // a copy.
    const auto messages = log.messages();
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
        return m.find(fragment) != std::string::npos;
    }));
}

class Shipped : public ::testing::Test {
protected:
    Shipped() : resource_env("TOLVANE_RESOURCE_DIR", resources.path().string()) {}

    fs::path tools() { return machine::tools_dir().value(); }
    fs::path resource(const std::string& name) { return resources.path() / name; }
    // Moves the archive's modification time forward by `seconds`, keeping its bytes.
    void touch(const std::string& name, int seconds) {
        const fs::path path = resource(name);
        // The fingerprint holds whole seconds, so a shift of less than one second could go
        // unnoticed.
        fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(seconds));
    }
    // The tools folder's entries other than the given ones: staging and backup folders left behind.
    std::vector<std::string> leftovers(const std::vector<std::string>& expected) {
        std::vector<std::string> names;
        // Lists the top level only, hidden names included, so callers must name the marker files
        // as expected too. It throws if the tools folder does not exist yet, so call it after
        // something was unpacked.
        for (const auto& entry : fs::directory_iterator(tools())) {
            const std::string name = entry.path().filename().string();
            if (std::find(expected.begin(), expected.end(), name) == expected.end()) names.push_back(name);
        }
        return names;
    }

    TempHome home;
    TempDir resources;
    // Declared after `resources`, whose path it needs on construction, and so undone before that
    // folder is deleted.
    ScopedEnv resource_env;
};

TEST_F(Shipped, NpmIsUnpackedOnceAndAgainOnlyWhenItsArchiveChanges) {
    write_file(resource("npm.tar.gz"), npm_archive());
    LogCapture log;
    auto npm = runtime::resolve_npm(RELEASE);
    ASSERT_TRUE(npm) << npm.error();
    // The path is a script that needs node to run it; the fallback to the search path gives the
    // kind `program` instead.
    EXPECT_EQ(npm->kind, runtime::NpmInvocation::Kind::node_script);
    EXPECT_EQ(npm->path, tools() / "npm" / "bin" / "npm-cli.js");
    EXPECT_EQ(read_file(tools() / ".npm.stamp"), runtime::archive_fingerprint(resource("npm.tar.gz")).value());
    EXPECT_EQ(leftovers({"npm", ".npm.stamp"}), std::vector<std::string>{});
    const ino_t first = inode_of(tools() / "npm");

    ASSERT_TRUE(runtime::resolve_npm(RELEASE));
    EXPECT_EQ(count_lines(log, "Unpacking bundled npm.tar.gz"), 1u);
    // The same inode shows that the folder was not replaced, which the log count alone would not
    // prove.
    EXPECT_EQ(inode_of(tools() / "npm"), first);

    // Touched: same bytes, a new time. One fresh unpack, then the fast path again.
    touch("npm.tar.gz", 10);
    ASSERT_TRUE(runtime::resolve_npm(RELEASE));
    ASSERT_TRUE(runtime::resolve_npm(RELEASE));
    EXPECT_EQ(count_lines(log, "Unpacking bundled npm.tar.gz"), 2u);
    // The fresh unpack is a different folder moved into place, not new files written over the old
    // tree. A file system may reuse a freed inode number, so this check relies on the old folder
    // still existing while the new one is made.
    EXPECT_NE(inode_of(tools() / "npm"), first);
    EXPECT_EQ(read_file(tools() / ".npm.stamp"), runtime::archive_fingerprint(resource("npm.tar.gz")).value());

    // The entry point gone while the marker still matches: unpacked again.
    fs::remove(tools() / "npm" / "bin" / "npm-cli.js");
    ASSERT_TRUE(runtime::resolve_npm(RELEASE));
    EXPECT_EQ(count_lines(log, "Unpacking bundled npm.tar.gz"), 3u);
    EXPECT_TRUE(fs::is_regular_file(tools() / "npm" / "bin" / "npm-cli.js"));
    EXPECT_EQ(leftovers({"npm", ".npm.stamp"}), std::vector<std::string>{});
}

TEST_F(Shipped, TwoConcurrentFirstCallsUnpackOnce) {
    // Enough entries that the first unpack is still running when the second caller arrives.
    write_file(resource("npm.tar.gz"), npm_archive(3000));
    LogCapture log;
    // Holds both threads until the second has arrived, so that the two calls start as close
    // together as possible.
    std::barrier start(2);
    // Empty until the second thread fills it; it may be read only after the join.
    std::optional<tolvane::Result<runtime::NpmInvocation>> other;
    std::thread second([&] {
        start.arrive_and_wait();
        other.emplace(runtime::resolve_npm(RELEASE));
    });
    start.arrive_and_wait();
    auto first = runtime::resolve_npm(RELEASE);
    // Joined before any fatal assertion, because returning from the test with a running thread
    // object would terminate the whole program.
    second.join();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*other) << other->error();
    EXPECT_EQ(first->path, (*other)->path);
    EXPECT_EQ(count_lines(log, "Unpacking bundled npm.tar.gz"), 1u);
    // The last of the 3000 entries, so the caller that did not unpack was not let through to a
    // half-filled tree.
    EXPECT_TRUE(fs::is_regular_file(tools() / "npm" / "lib" / "file2999.js"));
}

TEST_F(Shipped, AnUnavailableNpmFallsBackOnlyInADevelopmentBuild) {
    TempDir bin;
    write_file(bin.path() / "npm", "#!/bin/sh\necho fake npm\n");
    fs::permissions(bin.path() / "npm", fs::perms::owner_all);
    // `getenv` may return null, from which a string must not be built.
    const std::string own = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The fake comes first and so wins over a real npm, while the rest of the path stays usable.
    ScopedEnv path("PATH", bin.path().string() + ":" + own);
    // Unset for this test, so that the shell of whoever runs it has no say in which npm is found.
    ScopedEnv shell("SHELL", std::nullopt);

    struct Case {
        const char* name;
        // An empty string is not the same as none: it writes a file of zero bytes.
        std::optional<std::string> archive;  // none: no resource
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"0-byte placeholder", std::string(), "bundled npm.tar.gz is a dev placeholder"},
        {"missing", std::nullopt, "bundled resource " + resource("npm.tar.gz").string() + " not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before wrote; removing a file that does not exist is no error here.
        fs::remove(resource("npm.tar.gz"));
        if (c.archive) write_file(resource("npm.tar.gz"), *c.archive);
        LogCapture log;
        auto dev = runtime::resolve_npm(runtime::DEV_VERSION);
        ASSERT_TRUE(dev) << dev.error();
        EXPECT_EQ(dev->kind, runtime::NpmInvocation::Kind::program);
        EXPECT_EQ(dev->path.filename(), "npm");
        EXPECT_TRUE(log.contains("Bundled npm unavailable (" + c.reason + "); dev build falling back to " +
                                 dev->path.string()));

        // The same resource state with a release version: the fake npm is still on the path but
        // must not be used.
        auto release = runtime::resolve_npm(RELEASE);
        ASSERT_FALSE(release);
        EXPECT_EQ(release.error(), "bundled npm unavailable: " + c.reason);
        EXPECT_FALSE(fs::exists(tools() / "npm"));
    }
}

TEST_F(Shipped, AnArchiveThatDoesNotUnpackHasNoFallback) {
    TempDir outside;
    struct Case {
        const char* name;
        std::string archive;
    };
    // The corrupt text is given its length, 4 bytes plus 33 characters, because it contains a zero
    // byte that would otherwise end it. In the second case a good entry comes before the bad one,
    // so files already unpacked have to be discarded too. The third would write into `outside` if
    // the link were followed.
    const std::vector<Case> cases = {
        {"corrupt", std::string("\x1f\x8b\x08\x00garbage that is no deflate stream", 37)},
        {"an entry above the folder",
         testing_support::make_tar_gz({{"bin/npm-cli.js", TarEntry::Type::file, 0644, "x", ""},
                                       {"../escape", TarEntry::Type::file, 0644, "x", ""}})},
        {"an entry through a link out",
         testing_support::make_tar_gz({{"bin", TarEntry::Type::symlink, 0777, "", outside.path().string()},
                                       {"bin/npm-cli.js", TarEntry::Type::file, 0644, "x", ""}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(resource("npm.tar.gz"), c.archive);
        // Uses the development version on purpose: even there, an archive that is present but does
        // not unpack must not be hidden by a fallback.
        auto npm = runtime::resolve_npm(runtime::DEV_VERSION);
        ASSERT_FALSE(npm);
        EXPECT_EQ(npm.error().rfind("bundled npm unavailable: extract npm: ", 0), 0u) << npm.error();
        // The inner step's own prefix must not show up as well; `extract npm: ` does not contain
        // this text, so the two checks do not clash.
        EXPECT_EQ(npm.error().find("extract: "), std::string::npos) << npm.error();
        EXPECT_FALSE(fs::exists(tools() / "npm"));
        EXPECT_FALSE(fs::exists(tools() / ".npm.stamp"));
        // The place where `../escape` would land from a folder directly below the tools folder.
        EXPECT_FALSE(fs::exists(tools() / "escape"));
        EXPECT_TRUE(fs::is_empty(outside.path()));
    }
}

TEST_F(Shipped, TheSidecarRuntimeIsUnpackedBesideNothingElseAndHasNoFallback) {
    // This call takes no version, so development and release builds get the same answer.
    auto missing = runtime::unpack_sidecar_runtime();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "bundled sidecar-runtime.tar.gz missing: No such file or directory");

    write_file(resource("sidecar-runtime.tar.gz"), "");
    auto placeholder = runtime::unpack_sidecar_runtime();
    ASSERT_FALSE(placeholder);
    EXPECT_EQ(placeholder.error(), "bundled sidecar-runtime.tar.gz is a dev placeholder");

    write_file(resource("sidecar-runtime.tar.gz"), sidecar_archive());
    LogCapture log;
    auto unpacked = runtime::unpack_sidecar_runtime();
    ASSERT_TRUE(unpacked) << unpacked.error();
    EXPECT_EQ(*unpacked, tools() / "sidecar");
    EXPECT_TRUE(fs::is_regular_file(tools() / "sidecar" / "node_modules" / "fake-runtime-dep" / "package.json"));
    // The marker is named after the archive, while the folder is just `sidecar`; both names have
    // to be kept in step with the code that looks for them.
    EXPECT_EQ(read_file(tools() / ".sidecar-runtime.stamp"),
              runtime::archive_fingerprint(resource("sidecar-runtime.tar.gz")).value());
    ASSERT_TRUE(runtime::unpack_sidecar_runtime());
    // One line for two calls: the second one found the marker and `node_modules` in order.
    EXPECT_EQ(count_lines(log, "Unpacking bundled sidecar-runtime.tar.gz"), 1u);

    // node_modules gone, marker unchanged: unpacked again.
    fs::remove_all(tools() / "sidecar" / "node_modules");
    ASSERT_TRUE(runtime::unpack_sidecar_runtime());
    EXPECT_EQ(count_lines(log, "Unpacking bundled sidecar-runtime.tar.gz"), 2u);
    EXPECT_TRUE(fs::is_directory(tools() / "sidecar" / "node_modules"));
    EXPECT_EQ(leftovers({"sidecar", ".sidecar-runtime.stamp"}), std::vector<std::string>{});
}

TEST_F(Shipped, TheFingerprintIsTheSizeAndTheWholeSeconds) {
    write_file(resource("a.tar.gz"), "12345");
    // The fraction is cut off, not rounded: 1700000000.75 has to give 1700000000, where rounding
    // would give 1700000001. `from_sys` is needed because the file clock may count from another
    // epoch than the system clock.
    const auto when = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000)) +
                                                          std::chrono::milliseconds(750));
    fs::last_write_time(resource("a.tar.gz"), when);
    EXPECT_EQ(runtime::archive_fingerprint(resource("a.tar.gz")).value(), "5-1700000000");
    // A missing archive gives no fingerprint at all, so it cannot match a marker by accident.
    EXPECT_FALSE(runtime::archive_fingerprint(resource("none.tar.gz")));
}

TEST_F(Shipped, ShippedProgramsComeFromTheSidecarsPublication) {
    write_file(resource("uv.gz"), testing_support::gzip_bytes("#!/bin/sh\necho uv 0.0.1\n"));
    auto uv = runtime::install_runtime_binary("uv", RELEASE);
    ASSERT_TRUE(uv) << uv.error();
    EXPECT_EQ(*uv, tools() / "uv");
    EXPECT_EQ(read_file(*uv), "#!/bin/sh\necho uv 0.0.1\n");

    const std::string node_gz = resource("node.gz").string();
    auto absent = runtime::install_runtime_binary("node", RELEASE);
    ASSERT_FALSE(absent);
    // The text after the first colon is the one that `ensure_runtime_binary` reports; this layer
    // only adds its prefix.
    EXPECT_EQ(absent.error(), "bundled node unavailable: bundled resource " + node_gz + " not found");

    write_file(resource("node.gz"), "not gzip at all");
    // As with npm, a resource that is present but corrupt fails in a development build too.
    auto corrupt = runtime::install_runtime_binary("node", runtime::DEV_VERSION);
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().rfind("bundled node unavailable: decompress: ", 0), 0u) << corrupt.error();

    TempDir bin;
    write_file(bin.path() / "node", "#!/bin/sh\n");
    fs::permissions(bin.path() / "node", fs::perms::owner_all);
    const std::string own = std::getenv("PATH") ? std::getenv("PATH") : "";
    ScopedEnv path("PATH", bin.path().string() + ":" + own);
    // Replaces the corrupt file by a placeholder, the state for which a development build may fall
    // back.
    write_file(resource("node.gz"), "");
    LogCapture log;
    auto dev = runtime::install_runtime_binary("node", runtime::DEV_VERSION);
    ASSERT_TRUE(dev) << dev.error();
    EXPECT_EQ(dev->filename(), "node");
    EXPECT_TRUE(log.contains("Bundled node unavailable (bundled resource " + node_gz +
                             " is a dev placeholder); dev build falling back to "));
}

TEST(SystemFallback, TakesTheFirstExecutableRegularFile) {
    TempDir dir;
    const fs::path plain = dir.path() / "plain";
    const fs::path folder = dir.path() / "folder";
    const fs::path linked = dir.path() / "linked";
    const fs::path real = dir.path() / "real";
    write_file(plain / "tool", "#!/bin/sh\n");  // not executable
    fs::create_directories(folder / "tool");    // a folder by that name
    write_file(real / "tool", "#!/bin/sh\n");
    // This gives mode 0401, with execute set for others only. The owner could not run the file, so
    // it is found because any execute bit is enough.
    fs::permissions(real / "tool", fs::perms::others_exec | fs::perms::owner_read);
    fs::create_directories(linked);
    fs::create_symlink(real / "tool", linked / "tool");
    // The empty element between the two colons must not stop the search. `linked` stands before
    // `real`, so the order decides which of the two is returned.
    const std::string path = plain.string() + "::" + folder.string() + ":" + linked.string() + ":" + real.string();
    LogCapture log;
    auto found = runtime::system_fallback("tool", "why", path);
    ASSERT_TRUE(found) << found.error();
    // The link is followed to judge the file, but the path returned is the link's own and not its
    // target.
    EXPECT_EQ(*found, linked / "tool");
    EXPECT_TRUE(log.contains("Bundled tool unavailable (why); dev build falling back to " + (linked / "tool").string()));

    // Leaves only the two unfit entries, a file without an execute bit and a folder, so neither
    // may be taken as a last resort.
    auto none = runtime::system_fallback("tool", "why", plain.string() + ":" + folder.string());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "bundled tool unavailable (why) and no tool on PATH");
}

}  // namespace shipped_test
}  // namespace
