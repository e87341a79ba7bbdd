// JSON-lines files and the index file: torn tails, whole-line appends, range reads, the lock.
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "transcript/index.h"
#include "transcript/jsonl.h"

namespace {
namespace jsonl_test {

using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempDir;
using transcript::IndexFile;
using transcript::JsonlFile;
using testing_support::write_file;

std::vector<std::string> texts(const std::vector<transcript::RawLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(std::to_string(l.offset) + ":" + l.bytes);
    return out;
}

// Lowers the file-size limit of this process, with SIGXFSZ ignored so that a write past it fails
// with EFBIG instead of ending the process; both are put back afterwards.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered{bytes, saved_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

struct Case {
    const char* name;
    std::string initial;  // the file's bytes before it is opened
    std::uint64_t length;  // the complete length after opening
    const char* warning;  // the torn-tail warning's tail, or "" for none
    std::function<void(JsonlFile&, const std::filesystem::path&)> then;
};

TEST(JsonlFile, OpensAppendsAndReadsAsTheEdgeCasesRequire) {
    const std::string long_tail(70'000, 'y');
    std::vector<Case> cases = {
        {"torn middle line is cut", "{\"a\":1}\n{\"b\"", 8, ": cut a torn line at byte 8 of 12",
         [](JsonlFile& f, const std::filesystem::path& p) {
             EXPECT_EQ(read_file(p), "{\"a\":1}\n");
             EXPECT_EQ(texts(f.read_lines(0).value()), (std::vector<std::string>{"0:{\"a\":1}"}));
         }},
        {"only a torn first line", "{\"a\":", 0, ": cut a torn line at byte 0 of 5",
         [](JsonlFile&, const std::filesystem::path& p) { EXPECT_EQ(read_file(p), ""); }},
        {"torn tail longer than one chunk", "x\n" + long_tail, 2, ": cut a torn line at byte 2 of 70002",
         [](JsonlFile&, const std::filesystem::path& p) { EXPECT_EQ(read_file(p), "x\n"); }},
        {"empty file", "", 0, "",
         [](JsonlFile& f, const std::filesystem::path&) { EXPECT_TRUE(f.read_lines(0).value().empty()); }},
        {"a line feed inside a line writes nothing", "a\n", 2, "",
         [](JsonlFile& f, const std::filesystem::path& p) {
             auto put = f.append("b\nc");
             ASSERT_FALSE(put.ok());
             EXPECT_EQ(put.error().text(), "a line cannot hold a line feed");
             EXPECT_EQ(put.error().kind, transcript::IoKind::invalid_input);
             EXPECT_EQ(read_file(p), "a\n");
             EXPECT_EQ(f.length(), 2u);
         }},
        {"an empty line is a lone line feed, skipped by readers", "a\n", 2, "",
         [](JsonlFile& f, const std::filesystem::path& p) {
             EXPECT_EQ(f.append("").value(), 2u);
             EXPECT_EQ(f.append("b").value(), 3u);
             EXPECT_EQ(read_file(p), "a\n\nb\n");
             EXPECT_EQ(texts(f.read_lines(0).value()), (std::vector<std::string>{"0:a", "3:b"}));
             auto reader = f.lines(0);
             std::vector<std::string> seen;
             while (auto item = reader.next()) seen.push_back(std::to_string(item->value().offset) + ":" + item->value().bytes);
             EXPECT_EQ(seen, (std::vector<std::string>{"0:a", "3:b"}));
         }},
        {"ranges stop at the length and drop carriage returns", "one\r\ntwo\nthree\n", 15, "",
         [](JsonlFile& f, const std::filesystem::path&) {
             EXPECT_EQ(texts(f.read_lines(0, 1000).value()),
                       (std::vector<std::string>{"0:one", "5:two", "9:three"}));
             EXPECT_EQ(texts(f.read_lines(5, 9).value()), (std::vector<std::string>{"5:two"}));
             EXPECT_TRUE(f.read_lines(15).value().empty());
             EXPECT_TRUE(f.read_lines(40).value().empty());
             EXPECT_EQ(f.read_line_at(0).value(), "one");
             EXPECT_EQ(f.read_line_at(15).value(), "");
         }},
        {"lines longer than the read buffer", std::string(9000, 'a').append("\n").append(20000, 'b').append("\nc\n"),
         29004, "",
         [](JsonlFile& f, const std::filesystem::path&) {
             auto reader = f.lines(0);
             std::vector<std::pair<std::uint64_t, std::size_t>> seen;
             while (auto item = reader.next()) seen.emplace_back(item->value().offset, item->value().bytes.size());
             EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 9000}, {9001, 20000}, {29002, 1}}));
             EXPECT_EQ(f.read_line_at(9001).value(), std::string(20000, 'b'));
         }},
        {"a failed write is cut back and the file stays usable", "a\n", 2, "",
         [](JsonlFile& f, const std::filesystem::path& p) {
             {
                 FileSizeLimit limit(5);
                 auto put = f.append("0123456789");
                 ASSERT_FALSE(put.ok());
                 EXPECT_EQ(put.error().text(), "File too large");
             }
             EXPECT_EQ(read_file(p), "a\n");
             EXPECT_FALSE(f.broken());
             EXPECT_EQ(f.append("b").value(), 2u);
             EXPECT_EQ(read_file(p), "a\nb\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto path = dir.path() / "log.jsonl";
        write_file(path, c.initial);
        LogCapture log;
        auto file = JsonlFile::open_locked(path);
        ASSERT_TRUE(file.ok());
        EXPECT_EQ(file->length(), c.length);
        std::string warning = std::string("[transcript] ") + path.string() + c.warning;
        if (*c.warning) {
            EXPECT_EQ(log.messages(), std::vector<std::string>{warning});
        } else {
            EXPECT_TRUE(log.messages().empty());
        }
        c.then(*file, path);
    }
}

TEST(JsonlFile, AFailedCutBackBreaksTheFileForGood) {
    // A memory file sealed against shrinking cannot cut a partial line away.
    int fd = memfd_create("broken", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "a\n", 2), 2);
    ASSERT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), 0);
    auto file = JsonlFile::from_file(fd, "memfd");
    ASSERT_TRUE(file.ok());
    {
        FileSizeLimit limit(5);
        EXPECT_FALSE(file->append("0123456789").ok());
    }
    EXPECT_TRUE(file->broken());
    auto again = file->append("b");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(), "a failed append left a partial line the file could not cut");
}

TEST(JsonlFile, ASecondLockedOpenInTheSameProcessIsBusyUntilTheFirstCloses) {
    TempDir dir;
    auto path = dir.path() / "log.jsonl";
    std::optional<JsonlFile> first;
    first.emplace(JsonlFile::open_locked(path).value());
    auto second = JsonlFile::open_locked(path);
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().busy);
    first.reset();
    EXPECT_TRUE(JsonlFile::open_locked(path).ok());
}

TEST(IndexFile, AnIndexThatCannotOpenLogsOnceAndDropsEveryAppend) {
    TempDir dir;
    auto path = dir.path() / "log.idx";
    std::filesystem::create_directory(path);  // a folder where the file belongs
    LogCapture log;
    auto index = IndexFile::open(path);
    EXPECT_EQ(index.file(), nullptr);
    index.append("{\"t\":\"req\"}");
    index.append("{\"t\":\"turn\"}");
    auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "[transcript] " + path.string() +
                               ": does not open; the index stays in memory: Is a directory");
}

TEST(IndexFile, GivingUpLogsTheReasonAndClosesTheFile) {
    TempDir dir;
    auto path = dir.path() / "log.idx";
    auto index = IndexFile::open(path);
    ASSERT_NE(index.file(), nullptr);
    index.append("a");
    {
        LogCapture log;
        FileSizeLimit limit(3);
        index.append("bcdef");
        EXPECT_EQ(log.messages(), std::vector<std::string>{"[transcript] " + path.string() +
                                                           ": entry not written; the next open completes the "
                                                           "index: File too large"});
    }
    EXPECT_EQ(index.file(), nullptr);
    index.append("g");
    EXPECT_EQ(read_file(path), "a\n");
}

}  // namespace jsonl_test
}  // namespace
