// Whole-file reads sized by the file's size at opening (platform::read_regular_file,
// platform::read_regular_at and the state-file reader tolvane::read_regular_file): whatever the size
// said, the answer is the bytes the file held when read, or EFBIG past the cap, never zeros that
// were not in it, never room kept for a size the file no longer had, and never an exception.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "lib/write_atomic.h"
#include "platform/dirfd.h"
#include "support/few_descriptors.h"
#include "support/limited_child.h"
#include "support/passthrough_folder.h"
#include "support/temp_home.h"

namespace {
namespace whole_file_read_test {

namespace fs = std::filesystem;

struct Answer {
    int code = 0;  // 0, or the errno of the failure
    std::string bytes;
    std::size_t room = 0;  // the answer's capacity: what it keeps holding
};

struct Reader {
    const char* name;
    std::function<Answer(const fs::path&, std::uint64_t)> read;
};

const std::vector<Reader>& readers() {
    static const std::vector<Reader> all{
        {"platform::read_regular_file",
         [](const fs::path& path, std::uint64_t cap) {
             auto got = platform::read_regular_file(path, cap);
             if (!got) return Answer{got.error().code, {}, 0};
             return Answer{0, *got, got->capacity()};
         }},
        {"platform::read_regular_at",
         [](const fs::path& path, std::uint64_t cap) {
             auto folder = platform::open_folder(path.parent_path());
             if (!folder) return Answer{folder.error().code, {}, 0};
             auto got = platform::read_regular_at(*folder, path.filename().string(), cap);
             if (!got) return Answer{got.error().code, {}, 0};
             return Answer{0, *got, got->capacity()};
         }},
        {"tolvane::read_regular_file",
         [](const fs::path& path, std::uint64_t cap) {
             std::string bytes;
             const int err = tolvane::read_regular_file(path, bytes, cap, true);
             return Answer{err, bytes, bytes.capacity()};
         }},
    };
    return all;
}

std::string contents_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A sparse file of `size` bytes whose first and last bytes are marks, so an answer of the right
// length but the wrong bytes shows.
void make_sparse(const fs::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    if (size > 0) {
        ASSERT_EQ(::pwrite(fd, "A", 1, 0), 1);
        ASSERT_EQ(::pwrite(fd, "Z", 1, static_cast<off_t>(size - 1)), 1);
    }
    ::close(fd);
}

std::string sparse_text(std::uint64_t size) {
    std::string text(static_cast<std::size_t>(size), '\0');
    if (size > 0) {
        text.front() = 'A';
        text.back() = 'Z';
    }
    return text;
}

TEST(WholeFileRead, EmptySparseAndCappedFilesAnswerTheirBytesOrEFBIG) {
    constexpr std::uint64_t MiB = 1 << 20;
    struct Case {
        const char* what;
        std::uint64_t size;
        std::uint64_t cap;
        int code;
    };
    const Case cases[] = {
        {"empty, cap 0", 0, 0, 0},
        {"empty, cap 10", 0, 10, 0},
        {"one byte, cap 0", 1, 0, EFBIG},
        {"sparse, just under the cap", 24 * MiB - 1, 24 * MiB, 0},
        {"sparse, at the cap", 24 * MiB, 24 * MiB, 0},
        {"sparse, just above the cap", 24 * MiB + 1, 24 * MiB, EFBIG},
        {"sparse, far above the cap", std::uint64_t{1} << 40, 24 * MiB, EFBIG},
    };
    testing_support::TempDir dir;
    for (const Case& c : cases) {
        const fs::path file = dir.path() / "file";
        make_sparse(file, c.size);
        for (const Reader& reader : readers()) {
            SCOPED_TRACE(std::string(c.what) + " through " + reader.name);
            const Answer answer = reader.read(file, c.cap);
            EXPECT_EQ(answer.code, c.code);
            if (c.code == 0) {
                EXPECT_TRUE(answer.bytes == sparse_text(c.size)) << answer.bytes.size() << " bytes";
            }
        }
    }
}

// Files of the kernel's own file systems say a size other than what they hold: /proc's say 0,
// /sys's say a page. They read to their end, within the cap, and an answer of a few bytes keeps no
// page-sized room for each.
TEST(WholeFileRead, KernelFilesReadWhatTheyHoldWhateverSizeTheySay) {
    struct Case {
        const char* path;
        bool changes_between_reads;  // compare only the head
    };
    const Case cases[] = {
        {"/proc/self/cmdline", false},
        {"/proc/self/status", true},
        {"/sys/devices/system/cpu/online", false},
        {"/sys/kernel/mm/transparent_hugepage/enabled", false},
    };
    for (const Case& c : cases) {
        if (!fs::exists(c.path)) continue;
        const std::string expected = contents_of(c.path);
        ASSERT_FALSE(expected.empty()) << c.path;
        for (const Reader& reader : readers()) {
            SCOPED_TRACE(std::string(c.path) + " through " + reader.name);
            const Answer whole = reader.read(c.path, 1 << 20);
            ASSERT_EQ(whole.code, 0);
            if (c.changes_between_reads) {
                EXPECT_EQ(whole.bytes.substr(0, 5), expected.substr(0, 5));
                EXPECT_EQ(whole.bytes.find('\0'), std::string::npos);
            } else {
                EXPECT_EQ(whole.bytes, expected);
            }
            EXPECT_EQ(reader.read(c.path, whole.bytes.size() / 2).code, EFBIG);
        }
    }
    // /proc/self/pagemap says 0 and reads without end (eight bytes for every page the process could
    // map): never an answer.
    for (const Reader& reader : readers()) {
        SCOPED_TRACE(reader.name);
        EXPECT_NE(reader.read("/proc/self/pagemap", 1 << 20).code, 0);
    }
}

TEST(WholeFileRead, NoDescriptorLeftIsAnError) {
    testing_support::TempDir dir;
    std::ofstream(dir.path() / "file") << "text";
    auto folder = platform::open_folder(dir.path());
    ASSERT_TRUE(folder);
    testing_support::FewDescriptors few(0);
    ASSERT_TRUE(few.ok());
    EXPECT_EQ(platform::read_regular_file(dir.path() / "file", 100).error().code, EMFILE);
    EXPECT_EQ(platform::read_regular_at(*folder, "file", 100).error().code, EMFILE);
    std::string bytes;
    EXPECT_EQ(tolvane::read_regular_file(dir.path() / "file", bytes, 100, true), EMFILE);
}

// A passthrough whose reads wait at a gate: the reader has opened the file and taken its size,
// the test changes the file in the source, then lets the read go on.
class GatedFolder {
public:
    static constexpr const char* GATE = ".read_gate";
    static constexpr const char* WAITING = ".read_gate.waiting";  // what the passthrough makes

    explicit GatedFolder(const fs::path& parent) {
        testing_support::PassthroughFolder::Options options;
        options.read_gate = GATE;
        mount_ = testing_support::PassthroughFolder::mount(parent, options, why_);
    }
    bool mounted() const { return mount_ != nullptr; }
    const std::string& why() const { return why_; }
    fs::path source() const { return mount_->source(); }
    fs::path root() const { return mount_->root(); }

    void close_gate() {
        fs::remove(source() / WAITING);
        std::ofstream(source() / GATE) << "";
    }
    // Whether a read came to the gate within a minute (ten times the slowest machine's wait), or
    // before `given_up` was set.
    bool reader_waits(const std::atomic<bool>* given_up = nullptr) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!fs::exists(source() / WAITING)) {
            if (std::chrono::steady_clock::now() > until || (given_up && *given_up)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void open_gate() { fs::remove(source() / GATE); }

private:
    std::string why_;
    std::unique_ptr<testing_support::PassthroughFolder> mount_;
};

void resize_file(const fs::path& path, std::uint64_t size, char fill) {
    const auto old_size = fs::file_size(path);
    fs::resize_file(path, size);
    if (size > old_size) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string more(static_cast<std::size_t>(size - old_size), fill);
        ASSERT_EQ(::pwrite(fd, more.data(), more.size(), static_cast<off_t>(old_size)),
                  static_cast<ssize_t>(more.size()));
        ::close(fd);
    }
}

TEST(WholeFileRead, AFileChangedBetweenItsMeasureAndItsReadAnswersWhatTheReadFound) {
    if (const std::string why = testing_support::passthrough_unavailable(); !why.empty()) GTEST_SKIP() << why;
    testing_support::TempDir dir;
    GatedFolder folder(dir.path());
    ASSERT_TRUE(folder.mounted()) << folder.why();
    constexpr std::uint64_t KiB = 1024;
    struct Case {
        const char* what;
        std::uint64_t size_at_open;
        std::uint64_t size_at_read;
        std::uint64_t cap;
        int code;
    };
    const Case cases[] = {
        {"shrunk far below its size", 8192 * KiB, 10, 16384 * KiB, 0},
        {"shrunk to nothing", 256 * KiB, 0, 1024 * KiB, 0},
        {"grown within the cap", 10, 300 * KiB, 1024 * KiB, 0},
        {"at the cap, grown by one byte", 64 * KiB, 64 * KiB + 1, 64 * KiB, EFBIG},
        {"grown past the cap", 10, 2048 * KiB, 1024 * KiB, EFBIG},
    };
    for (const Case& c : cases) {
        for (const Reader& reader : readers()) {
            SCOPED_TRACE(std::string(c.what) + " through " + reader.name);
            const fs::path source = folder.source() / "file";
            fs::remove(source);
            make_sparse(source, c.size_at_open);
            folder.close_gate();
            Answer answer;
            std::thread reading([&] { answer = reader.read(folder.root() / "file", c.cap); });
            const bool waited = folder.reader_waits();
            if (waited) {
                if (c.size_at_read < c.size_at_open) fs::resize_file(source, c.size_at_read);
                else resize_file(source, c.size_at_read, 'g');
            }
            const std::string held = contents_of(source);
            folder.open_gate();
            reading.join();
            ASSERT_TRUE(waited);
            EXPECT_EQ(answer.code, c.code);
            if (c.code == 0) {
                EXPECT_TRUE(answer.bytes == held) << answer.bytes.size() << " bytes, the file held " << held.size();
                // The room of the size it had at opening is not kept with the few bytes it held.
                if (c.size_at_read < c.size_at_open) {
                    EXPECT_LE(answer.room, held.size() + 64 * KiB);
                }
            }
        }
    }
}

// Memory refused: a file that said a gigabyte when opened and held ten bytes when read is read
// (the read needs no gigabyte), and a file that truly holds more than the memory the process may
// take is an error, not an exception escaping the reader.
TEST(WholeFileRead, MemoryRefusedIsAnErrorAndASizeNoLongerTrueNeedsNoMemoryOfIt) {
    if (const std::string why = testing_support::passthrough_unavailable(); !why.empty()) GTEST_SKIP() << why;
    testing_support::TempDir dir;
    GatedFolder folder(dir.path());
    ASSERT_TRUE(folder.mounted()) << folder.why();
    constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
    const fs::path source = folder.source() / "file";
    for (const Reader& reader : readers()) {
        SCOPED_TRACE(reader.name);
        fs::remove(source);
        make_sparse(source, GiB);
        folder.close_gate();
        std::atomic<bool> child_ended{false};
        std::thread shrinking([&] {
            if (folder.reader_waits(&child_ended)) fs::resize_file(source, 10);
            folder.open_gate();
        });
        const std::string answer = testing_support::run_with_memory_cap([&]() -> std::string {
            const Answer got = reader.read(folder.root() / "file", 4 * GiB);
            if (got.code != 0) return "failed with " + std::to_string(got.code);
            return got.bytes == std::string("A") + std::string(9, '\0') ? "" : "wrong bytes";
        });
        child_ended = true;
        shrinking.join();
        EXPECT_EQ(answer, "");
    }
    // Truly a gigabyte, read where the process may not take one: an error.
    testing_support::TempDir plain;
    make_sparse(plain.path() / "file", GiB);
    for (const Reader& reader : readers()) {
        SCOPED_TRACE(reader.name);
        const std::string answer = testing_support::run_with_memory_cap([&]() -> std::string {
            const Answer got = reader.read(plain.path() / "file", 4 * GiB);
            return got.code == ENOMEM ? "" : "answered " + std::to_string(got.code);
        });
        EXPECT_EQ(answer, "");
    }
}

}  // namespace whole_file_read_test
}  // namespace
