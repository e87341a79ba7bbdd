// Reading and writing single files through the real dispatcher on real files: the read limit
// (also for a file that grows between the size test and the read), strict UTF-8, the media types,
// the modification stamp, and writes that keep the target's mode and leave no temporary file.
#include "filesystem/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "filesystem/register.h"
#include "lib/managed.h"
#include "support/as_nobody.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/temp_home.h"

namespace {
namespace files_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::call_command;
using testing_support::read_file;
using testing_support::write_file;

constexpr std::size_t LIMIT = 5'242'880;

std::string base64_of(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// The names in a folder, to show that a write left nothing beside its target.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

class FileReadsAndWrites : public ::testing::Test {
protected:
    void SetUp() override { filesystem::detail::register_file_commands(commands); }

    testing_support::CommandAnswer call(const std::string& name, json args) {
        return call_command(commands, name, std::move(args));
    }

    testing_support::TempHome home;
    testing_support::TempDir dir;
    tolvane::Commands commands;
};

// What one fixture gives through both read commands: the text (or its refusal) and the base64
// record (or its refusal).
struct ReadCase {
    std::string label;
    std::string contents;   // the file's bytes ("" with `kind` other than file)
    bool grow_before_read;  // the hook adds one byte between the size test and the read
    std::string kind;       // "file", "missing", "folder", "fifo"
    json text_answer;       // the string, or {"error": text}
    json base64_answer;     // {"data","mime"}, or {"error": text}
};

json refused(const std::string& text) { return json{{"error", text}}; }

TEST_F(FileReadsAndWrites, BothReadsFollowTheLimitTable) {
    const std::string exact(LIMIT, 'a');
    const std::string over(LIMIT + 1, 'a');
    const std::string latin1 = "caf\xe9\n";
    const std::vector<ReadCase> cases = {
        {"exactly the limit", exact, false, "file", json(exact),
         json{{"data", base64_of(exact)}, {"mime", "application/octet-stream"}}},
        {"one byte over", over, false, "file", refused("File is too large (5.0 MB). Maximum is 5 MB."),
         refused("File is too large (5.0 MB). Maximum is 5.0 MB.")},
        {"grew past the limit after its size was tested", exact, true, "file",
         refused("File is too large. Maximum is 5.0 MB."), refused("File is too large. Maximum is 5.0 MB.")},
        {"not UTF-8", latin1, false, "file", refused("Binary file — cannot display"),
         json{{"data", base64_of(latin1)}, {"mime", "application/octet-stream"}}},
        {"a byte-order mark and CRLF kept", "\xef\xbb\xbfone\r\ntwo", false, "file", json("\xef\xbb\xbfone\r\ntwo"),
         json{{"data", base64_of("\xef\xbb\xbfone\r\ntwo")}, {"mime", "application/octet-stream"}}},
        {"missing", "", false, "missing", refused("Path is not a file"), refused("Path is not a file")},
        {"a folder", "", false, "folder", refused("Path is not a file"), refused("Path is not a file")},
        {"a FIFO, refused without waiting for a writer", "", false, "fifo", refused("Path is not a file"),
         refused("Path is not a file")},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path path = dir.path() / ("case" + std::to_string(index++) + ".bin");
        if (c.kind == "file") write_file(path, c.contents);
        if (c.kind == "folder") fs::create_directories(path);
        if (c.kind == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        for (const std::string command : {"read_file_contents", "read_file_base64"}) {
            SCOPED_TRACE(command);
            if (c.kind == "file") write_file(path, c.contents);
            testing_support::HookOverride grow(filesystem::detail::before_bounded_read, [&](const std::string& read) {
                if (c.grow_before_read) testing_support::append_file(read, "b");
            });
            const auto answer = call(command, {{"path", path.string()}});
            const json& expected = command == std::string("read_file_contents") ? c.text_answer : c.base64_answer;
            if (expected.is_object() && expected.contains("error")) {
                EXPECT_FALSE(answer.ok);
                EXPECT_EQ(answer.value, expected["error"]);
            } else {
                ASSERT_TRUE(answer.ok) << answer.value.dump().substr(0, 200);
                // Compared whole, but without printing five megabytes on a failure.
                EXPECT_TRUE(answer.value == expected) << answer.value.dump().substr(0, 200);
            }
        }
    }
}

TEST_F(FileReadsAndWrites, TheMediaTypeComesFromTheCanonicalNamesLastExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"IMG.JPG", "image/jpeg"},       {"a.jpeg", "image/jpeg"},       {"a.PnG", "image/png"},
        {"a.gif", "image/gif"},          {"a.webp", "image/webp"},       {"a.svg", "image/svg+xml"},
        {"a.bmp", "image/bmp"},          {"a.ico", "image/x-icon"},      {"a.heic", "image/heic"},
        {"a.pdf", "application/pdf"},    {"a.woff", "font/woff"},        {"a.woff2", "font/woff2"},
        {"a.ttf", "font/ttf"},           {"a.otf", "font/otf"},          {"a.eot", "application/vnd.ms-fontobject"},
        {".png", "application/octet-stream"},   {"png", "application/octet-stream"},
        {"a.png.gz", "application/octet-stream"}, {"a.", "application/octet-stream"},
        {"a.p\xffng", "application/octet-stream"}, {"/x.png/readme", "application/octet-stream"},
    };
    for (const auto& [name, mime] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(filesystem::mime_for(name[0] == '/' ? name : "/w/" + name), mime);
    }
    // Through the command, the link's own name does not count: what it leads to does.
    write_file(dir.path() / "IMG.JPG", "jpeg bytes");
    fs::create_symlink(dir.path() / "IMG.JPG", dir.path() / "shown.bin");
    const auto answer = call("read_file_base64", {{"path", (dir.path() / "shown.bin").string()}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value.dump(), (json{{"data", base64_of("jpeg bytes")}, {"mime", "image/jpeg"}}.dump()));
    EXPECT_EQ(answer.value.begin().key(), "data");
}

TEST_F(FileReadsAndWrites, TheModificationStampIsWholeSecondsFollowingLinks) {
    const fs::path file = dir.path() / "f.txt";
    write_file(file, "x");
    fs::create_symlink(file, dir.path() / "link");
    const timespec times[2] = {{1'700'000'000, 0}, {1'700'000'123, 999'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    for (const fs::path& path : {file, dir.path() / "link"}) {
        const auto answer = call("get_file_modified", {{"path", path.string()}});
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, json(1'700'000'123));
    }
    const auto missing = call("get_file_modified", {{"path", (dir.path() / "nope").string()}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "No such file or directory");
}

TEST_F(FileReadsAndWrites, AWriteKeepsTheTargetsModeAndReplacesItInOneStep) {
    for (const unsigned mode : {0755u, 0600u, 0640u, 04750u}) {
        SCOPED_TRACE(mode);
        const fs::path folder = dir.path() / std::to_string(mode);
        const fs::path file = folder / "run.sh";
        write_file(file, "old\n");
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        const auto answer = call("write_file_contents", {{"path", file.string()}, {"contents", "#!/bin/sh\necho new\n"}});
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, nullptr);
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, mode);
        EXPECT_NE(after.st_ino, before.st_ino) << "a new file replaces the old one by a rename";
        EXPECT_EQ(read_file(file), "#!/bin/sh\necho new\n");
        EXPECT_EQ(names_in(folder), std::set<std::string>{"run.sh"});
    }
    // Through a link: the file it leads to is replaced and the link stays a link.
    const fs::path target = dir.path() / "target.txt";
    write_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    fs::create_symlink(target, dir.path() / "via");
    ASSERT_TRUE(call("write_file_contents", {{"path", (dir.path() / "via").string()}, {"contents", "new"}}).ok);
    EXPECT_TRUE(fs::is_symlink(dir.path() / "via"));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FileReadsAndWrites, AWriteNeverCreatesAFile) {
    fs::create_directories(dir.path() / "folder");
    fs::create_symlink(dir.path() / "gone", dir.path() / "broken");
    for (const std::string name : {"missing.txt", "folder", "broken"}) {
        SCOPED_TRACE(name);
        const auto answer = call("write_file_contents", {{"path", (dir.path() / name).string()}, {"contents", "x"}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, "Path is not a file");
    }
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"broken", "folder"}));
    EXPECT_TRUE(fs::is_empty(dir.path() / "folder"));
}

// A file whose name takes the file system's whole 255 bytes saves like any other: the temporary
// sibling's name does not grow with the target's (".<name>.<uuid>.tmp" passes 255 bytes from a
// name of 214).
TEST_F(FileReadsAndWrites, AFileWithTheLongestNameASystemAllowsSaves) {
    for (const std::size_t length : {std::size_t{1}, std::size_t{213}, std::size_t{214}, std::size_t{255}}) {
        SCOPED_TRACE(length);
        const fs::path folder = dir.path() / std::to_string(length);
        const fs::path file = folder / std::string(length, 'n');
        write_file(file, "old");
        const auto answer = call("write_file_contents", {{"path", file.string()}, {"contents", "new"}});
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(read_file(file), "new");
        EXPECT_EQ(names_in(folder), std::set<std::string>{file.filename().string()});
    }
}

// A write that fails half-way (the file-size limit stops it after the first bytes) answers the
// system's text, leaves the target as it was and removes its temporary file.
TEST_F(FileReadsAndWrites, AWriteThatFailsHalfWayLeavesTheTargetAndNoTemporaryFile) {
    const fs::path file = dir.path() / "notes.md";
    write_file(file, "kept");
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const tolvane::Status written = filesystem::write_file_contents(file.string(), std::string(10'000, 'z'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &saved, nullptr);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "File too large");
    EXPECT_EQ(read_file(file), "kept");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"notes.md"});
}

// In a folder the process may not write, the write fails with the system's text and nothing is
// left beside the file. Root writes anywhere, so as root the case runs again as nobody.
TEST_F(FileReadsAndWrites, AWriteIntoAReadOnlyFolderFailsAndLeavesNothing) {
    if (::geteuid() == 0) {
        auto run = testing_support::rerun_as_nobody(
            "FileReadsAndWrites.AWriteIntoAReadOnlyFolderFailsAndLeavesNothing", {});
        ASSERT_TRUE(run) << run.error();
        EXPECT_TRUE(run->status.success()) << run->out << run->err;
        EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
        return;
    }
    const fs::path folder = dir.path() / "locked";
    const fs::path file = folder / "a.txt";
    write_file(file, "kept");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
    const auto answer = call("write_file_contents", {{"path", file.string()}, {"contents", "new"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Permission denied");
    EXPECT_EQ(read_file(file), "kept");
    EXPECT_EQ(names_in(folder), std::set<std::string>{"a.txt"});
    ::chmod(folder.c_str(), 0700);
}

}  // namespace files_test
}  // namespace
