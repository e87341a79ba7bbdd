// Publishing the gzip-compressed runtime programs from a temporary resource folder into the
// machine tools folder, with real files and real zlib streams.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "machine/machine.h"
#include "runtime/runtime_binaries.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using runtime::RuntimeBinary;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::TempHome;
using testing_support::write_file;

// Compresses everything in one call, which works only because the output buffer is large enough
// from the start.
std::string gzip(const std::string& bytes) {
    z_stream stream{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead
    // of its own format.
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // `deflateBound` has to come after the init call, since the bound depends on the settings
    // chosen there.
    std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
    // zlib declares the input pointer without const by default, but `deflate` only reads from it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // With `Z_FINISH`, any other result means that the stream is not complete, for instance
    // because the output ran out of room.
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // Cuts off the unused tail, which would otherwise follow the gzip stream as zero bytes.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Reads size and time at the moment of the call, so it must be called after the last change to the
// resource. It uses the program's own formatter and so cannot notice a changed format; the first
// test below spells the text out for that.
std::string stamp_of(const fs::path& resource) {
    struct stat info {};
    ::stat(resource.c_str(), &info);
    return runtime::runtime_stamp_text(static_cast<std::uintmax_t>(info.st_size), info.st_mtim);
}

// Counts messages, not occurrences within one. Each publication logs one "Decompressing" line, so
// this count tells how often a program was really published.
std::size_t count_lines(const LogCapture& log, const std::string& fragment) {
    std::size_t n = 0;
    for (const auto& m : log.messages()) n += m.find(fragment) != std::string::npos;
    return n;
}

class RuntimeBinaries : public ::testing::Test {
protected:
    // The members already exist when this runs, so the resource folder's path is valid here.
    void SetUp() override { ::setenv("TOLVANE_RESOURCE_DIR", resources.path().c_str(), 1); }
    // Runs before the members are destroyed, so the variable does not go on naming a deleted
    // folder.
    void TearDown() override { ::unsetenv("TOLVANE_RESOURCE_DIR"); }

    fs::path tools() { return machine::tools_dir().value(); }
    // Takes the name without `.gz`, the same name that is later passed to `ensure_runtime_binary`.
    fs::path put_resource(const std::string& name, const std::string& program) {
        const fs::path gz = resources.path() / (name + ".gz");
        write_file(gz, gzip(program));
        return gz;
    }

    // Larger than four times its compressed size, so the buffer must grow.
    const std::string script = "#!/bin/sh\necho published\n" + std::string(200000, '#') + "\n";
    // Every test gets a new fixture object and with it fresh folders, so no copy or stamp from
    // another test can count as current.
    TempHome home;
    TempDir resources;
};

TEST_F(RuntimeBinaries, PublishesAnExecutableCopyWithItsStamp) {
    const fs::path gz = put_resource("node", script);
    LogCapture log;
    RuntimeBinary outcome = runtime::ensure_runtime_binary("node");
    ASSERT_EQ(outcome.kind, RuntimeBinary::Kind::ready) << outcome.text;
    EXPECT_EQ(outcome.path, tools() / "node");
    EXPECT_EQ(read_file(tools() / "node"), script);
    // The mode must be exactly 0755: 0700 for the owner, 0050 for the group and 0005 for others.
    // The mask leaves the special bits out of the comparison.
    EXPECT_EQ(fs::status(tools() / "node").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);

    struct stat info {};
    ASSERT_EQ(::stat(gz.c_str(), &info), 0);
    // Spelled out by hand to pin the format, because a changed format would make every stamp
    // already on disk stale. A resource of 120 bytes changed at second 1700000000 and 5
    // nanoseconds gives `120-SystemTime { tv_sec: 1700000000, tv_nsec: 5 }`.
    const std::string expected = std::to_string(info.st_size) + "-SystemTime { tv_sec: " +
                                 std::to_string(info.st_mtim.tv_sec) + ", tv_nsec: " +
                                 std::to_string(info.st_mtim.tv_nsec) + " }";
    EXPECT_EQ(read_file(tools() / "node.stamp"), expected);
    EXPECT_TRUE(log.contains("Decompressing bundled node \u2192 " + (tools() / "node").string()));
    // The copy is first written under a name carrying the process id; after the rename that name
    // must be gone.
    EXPECT_FALSE(fs::exists(tools() / ("node.tmp." + std::to_string(::getpid()))));

    // Current now: no second publication.
    EXPECT_EQ(runtime::ensure_runtime_binary("node").kind, RuntimeBinary::Kind::ready);
    // The capture began before the first call, so a count of one covers both calls.
    EXPECT_EQ(count_lines(log, "Decompressing bundled node"), 1u);
}

TEST_F(RuntimeBinaries, TwoThreadsPublishOnce) {
    put_resource("node", script);
    LogCapture log;
    RuntimeBinary first, second;
    // Nothing forces the two calls to overlap, but the expectations hold in any order: one caller
    // publishes and the other finds a current copy. `first` belongs to the other thread until the
    // join.
    std::thread other([&] { first = runtime::ensure_runtime_binary("node"); });
    second = runtime::ensure_runtime_binary("node");
    other.join();
    EXPECT_EQ(first.kind, RuntimeBinary::Kind::ready);
    EXPECT_EQ(second.kind, RuntimeBinary::Kind::ready);
    EXPECT_EQ(count_lines(log, "Decompressing bundled node"), 1u);
    EXPECT_EQ(read_file(tools() / "node"), script);
}

TEST_F(RuntimeBinaries, AStaleOrIncompleteCopyIsPublishedAgain) {
    const fs::path gz = put_resource("uv", script);
    ASSERT_EQ(runtime::ensure_runtime_binary("uv").kind, RuntimeBinary::Kind::ready);
    // Taken once and used for the padded case, which runs while the resource is still unchanged.
    const std::string stamp = read_file(tools() / "uv.stamp");
    struct Case {
        const char* name;
        std::function<void()> change;
        bool publishes;
    };
    // The cases run in order on the same files, each starting from what the one before left
    // behind. The resource update comes last because the saved `stamp` no longer fits after it.
    const Case cases[] = {
        {"stamp padded with white space", [&] { write_file(tools() / "uv.stamp", "\n " + stamp + " \n"); }, false},
        {"stamp missing", [&] { fs::remove(tools() / "uv.stamp"); }, true},
        {"stamp differs", [&] { write_file(tools() / "uv.stamp", "1-SystemTime { tv_sec: 1, tv_nsec: 0 }"); }, true},
        {"copy deleted", [&] { fs::remove(tools() / "uv"); }, true},
        {"resource updated", [&] {
             write_file(gz, gzip("#!/bin/sh\necho newer\n"));
             // Leaves the access time alone and sets a fixed modification time, so the new stamp
             // does not depend on how fast the test runs or how fine the file system's clock is.
             struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 5}};
             ::utimensat(AT_FDCWD, gz.c_str(), times, 0);
         }, true},
    };
    for (const Case& c : cases) {
        c.change();
        // A new capture for each case, so that the count starts at zero.
        LogCapture log;
        ASSERT_EQ(runtime::ensure_runtime_binary("uv").kind, RuntimeBinary::Kind::ready) << c.name;
        EXPECT_EQ(count_lines(log, "Decompressing bundled uv"), c.publishes ? 1u : 0u) << c.name;
        // A copy that is current must keep its stamp untouched, padding included. The expected
        // text fits only the first case, so another one with `publishes` false would need its own.
        EXPECT_EQ(read_file(tools() / "uv.stamp"), c.publishes ? stamp_of(gz) : "\n " + stamp + " \n") << c.name;
    }
    // Shows that the program itself was replaced and not just its stamp.
    EXPECT_EQ(read_file(tools() / "uv"), "#!/bin/sh\necho newer\n");
}

TEST_F(RuntimeBinaries, AbsentAndPlaceholderResourcesAreNotPresent) {
    LogCapture log;
    RuntimeBinary absent = runtime::ensure_runtime_binary("node");
    EXPECT_EQ(absent.kind, RuntimeBinary::Kind::not_present);
    EXPECT_EQ(absent.text, "bundled resource " + (resources.path() / "node.gz").string() + " not found");

    // A file of zero bytes is a placeholder and counts as not present, not as a corrupt gzip
    // stream.
    write_file(resources.path() / "node.gz", "");
    // Turns any outcome other than ready into an empty result, so the log line is the only place
    // where the reason survives.
    EXPECT_FALSE(runtime::bundled_binary_or_log("node"));
    const std::string expected = "Bundled node not present (bundled resource " +
                                 (resources.path() / "node.gz").string() +
                                 " is a dev placeholder); node falls back to PATH, a harness stays unresolved";
    // Without this flag the level check in the loop would pass when no line matches at all.
    bool found = false;
    for (const auto& line : log.lines()) {
        if (line.message != expected) continue;
        found = true;
        // A missing resource is only a warning; one that is there but does not unpack is logged as
        // an error, as the next test shows.
        EXPECT_EQ(line.level, logging::Level::warn);
    }
    EXPECT_TRUE(found);
    EXPECT_FALSE(fs::exists(tools() / "node"));
}

TEST_F(RuntimeBinaries, FailuresAreOutcomesAndLoggedAsErrors) {
    // Not a gzip stream.
    write_file(resources.path() / "node.gz", "this is not gzip");
    LogCapture log;
    RuntimeBinary corrupt = runtime::ensure_runtime_binary("node");
    EXPECT_EQ(corrupt.kind, RuntimeBinary::Kind::failed);
    // `rfind` with position 0 can only match at the start, so this tests for a prefix; the detail
    // after it is left open.
    EXPECT_EQ(corrupt.text.rfind("decompress: ", 0), 0u) << corrupt.text;

    // A gzip stream cut short.
    const std::string whole = gzip(script);
    // Half a stream has a valid header and good data, then simply ends. Taking the end of input
    // for the end of the stream would publish a truncated program.
    write_file(resources.path() / "node.gz", whole.substr(0, whole.size() / 2));
    EXPECT_EQ(runtime::ensure_runtime_binary("node").text.rfind("decompress: ", 0), 0u);

    EXPECT_FALSE(runtime::bundled_binary_or_log("node"));
    bool found = false;
    for (const auto& line : log.lines()) {
        // The text between this prefix and the ending checked below varies with the failure, so
        // the message is matched in two pieces.
        if (line.message.rfind("Bundled node is present but failed to materialize: decompress: ", 0) != 0) continue;
        found = true;
        EXPECT_EQ(line.level, logging::Level::error);
        EXPECT_NE(line.message.find(". A harness has no fallback and stays unresolved; node falls back to PATH"),
                  std::string::npos);
    }
    EXPECT_TRUE(found);
}

TEST_F(RuntimeBinaries, AFailedRenameLeavesNoTemporaryFileAndNoStamp) {
    put_resource("node", script);
    // A folder that is not empty cannot be replaced by a file.
    write_file(tools() / "node" / "inside", "x");
    RuntimeBinary outcome = runtime::ensure_runtime_binary("node");
    EXPECT_EQ(outcome.kind, RuntimeBinary::Kind::failed);
    EXPECT_EQ(outcome.text.rfind("publish bin: ", 0), 0u) << outcome.text;
    EXPECT_FALSE(fs::exists(tools() / ("node.tmp." + std::to_string(::getpid()))));
    // The stamp may only follow a successful rename; written earlier, it would vouch for a copy
    // that was never put in place.
    EXPECT_FALSE(fs::exists(tools() / "node.stamp"));
}

TEST_F(RuntimeBinaries, AFailedStampWriteKeepsTheCopyAndPublishesAgainNextTime) {
    put_resource("node", script);
    // A folder with something in it at the stamp's path makes the write fail, while the program's
    // own path stays free.
    fs::create_directories(tools() / "node.stamp" / "blocker");
    RuntimeBinary outcome = runtime::ensure_runtime_binary("node");
    EXPECT_EQ(outcome.kind, RuntimeBinary::Kind::failed);
    EXPECT_EQ(outcome.text.rfind("write stamp: ", 0), 0u) << outcome.text;
    // The copy goes in place before the stamp, so it is already complete when the stamp fails.
    EXPECT_EQ(read_file(tools() / "node"), script);

    fs::remove_all(tools() / "node.stamp");
    LogCapture log;
    // A copy without a stamp does not count as current, so the next call does the whole
    // publication again and recovers without help.
    EXPECT_EQ(runtime::ensure_runtime_binary("node").kind, RuntimeBinary::Kind::ready);
    EXPECT_EQ(count_lines(log, "Decompressing bundled node"), 1u);
}

}  // namespace
