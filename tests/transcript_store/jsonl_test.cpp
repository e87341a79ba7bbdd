// JSON-lines files and the index file: torn tails, whole-line appends, range reads, the lock.
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// Checks `JsonlFile` and `IndexFile` against the bytes on disk, mostly by writing a file, opening
// it and comparing lines, offsets, errors and log messages. `texts` renders each line as
// "offset:bytes", so one expected list pins both position and content. `FileSizeLimit` makes a
// write fail partway, which shows whether a partial line is cut away and whether the file can
// still be used. `peak_growth` bounds the memory used on files of several gigabytes. Captures are
// set up before the call whose messages they check, as the torn-tail warning is logged during the
// open.
std::vector<std::string> texts(const std::vector<transcript::RawLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(std::to_string(l.offset) + ":" + l.bytes);
    return out;
}

// Lowers the file-size limit of this process, with SIGXFSZ ignored so that a write past it fails
// with EFBIG instead of ending the process; both are put back afterwards.
class FileSizeLimit {
public:
    // Saves the old limit first and lowers only the soft one. The hard limit stays as it was, so
    // the process may raise the soft limit again without privileges.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered{bytes, saved_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // The limit goes back before the handler, so the signal stays ignored for as long as the low
    // limit holds. Both settings belong to the whole process and affect writes to any regular
    // file, so the object should live in a small scope.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

// One file state and what must hold after opening it. `then` runs while the file is still open and
// also gets the path, so it can compare what the object says with what is on disk.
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
             // The first line and its line feed take 8 bytes and the torn rest 4, hence "byte 8 of
             // 12". Opening cuts the file itself, not just the length it reports.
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
             // The check comes before the write: neither the file nor the length has moved, and no
             // part of the line before the line feed was written.
             EXPECT_EQ(read_file(p), "a\n");
             EXPECT_EQ(f.length(), 2u);
         }},
        {"an empty line is a lone line feed, skipped by readers", "a\n", 2, "",
         [](JsonlFile& f, const std::filesystem::path& p) {
             // `append` returns the offset where the line begins. The file held 2 bytes, the empty
             // line adds only its line feed at 2, and so "b" begins at 3.
             EXPECT_EQ(f.append("").value(), 2u);
             EXPECT_EQ(f.append("b").value(), 3u);
             EXPECT_EQ(read_file(p), "a\n\nb\n");
             EXPECT_EQ(texts(f.read_lines(0).value()), (std::vector<std::string>{"0:a", "3:b"}));
             // The streaming reader must skip the empty line just as `read_lines` does, with the
             // same offsets for the rest.
             auto reader = f.lines(0);
             std::vector<std::string> seen;
             while (auto item = reader.next()) seen.push_back(std::to_string(item->value().offset) + ":" + item->value().bytes);
             EXPECT_EQ(seen, (std::vector<std::string>{"0:a", "3:b"}));
         }},
        {"ranges stop at the length and drop carriage returns", "one\r\ntwo\nthree\n", 15, "",
         [](JsonlFile& f, const std::filesystem::path&) {
             // "one" with its carriage return and line feed takes 5 bytes and "two" takes 4, so
             // the lines begin at 0, 5 and 9 and the file ends at 15. An end of 1000 is brought
             // back to that length.
             EXPECT_EQ(texts(f.read_lines(0, 1000).value()),
                       (std::vector<std::string>{"0:one", "5:two", "9:three"}));
             // The end is exclusive: the line that begins at 9 is left out.
             EXPECT_EQ(texts(f.read_lines(5, 9).value()), (std::vector<std::string>{"5:two"}));
             // A start at the length or past it is an empty range, not an error.
             EXPECT_TRUE(f.read_lines(15).value().empty());
             EXPECT_TRUE(f.read_lines(40).value().empty());
             EXPECT_EQ(f.read_line_at(0).value(), "one");
             EXPECT_EQ(f.read_line_at(15).value(), "");
         }},
        {"lines longer than the read buffer", std::string(9000, 'a').append("\n").append(20000, 'b').append("\nc\n"),
         29004, "",
         [](JsonlFile& f, const std::filesystem::path&) {
             // Each line feed counts in the offsets: 9000 + 1 gives 9001, and 9001 + 20000 + 1
             // gives 29002. With "c" and its line feed the length is 29004.
             auto reader = f.lines(0);
             std::vector<std::pair<std::uint64_t, std::size_t>> seen;
             while (auto item = reader.next()) seen.emplace_back(item->value().offset, item->value().bytes.size());
             EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 9000}, {9001, 20000}, {29002, 1}}));
             EXPECT_EQ(f.read_line_at(9001).value(), std::string(20000, 'b'));
         }},
        {"a failed write is cut back and the file stays usable", "a\n", 2, "",
         [](JsonlFile& f, const std::filesystem::path& p) {
             {
                 // The file already has 2 bytes, so 3 of the new line's 11 fit under the limit of
                 // 5 before the write fails. The block ends the limit before the file is used
                 // again.
                 FileSizeLimit limit(5);
                 auto put = f.append("0123456789");
                 ASSERT_FALSE(put.ok());
                 EXPECT_EQ(put.error().text(), "File too large");
             }
             // The bytes that did fit are gone. If they stayed, the next line would be glued to
             // them.
             EXPECT_EQ(read_file(p), "a\n");
             EXPECT_FALSE(f.broken());
             // Offset 2 shows that the length went back together with the file.
             EXPECT_EQ(f.append("b").value(), 2u);
             EXPECT_EQ(read_file(p), "a\nb\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto path = dir.path() / "log.jsonl";
        write_file(path, c.initial);
        // Has to exist before the open, which is when a torn tail is cut and reported.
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
    // The seal forbids only shrinking; writing and growing still work. So an append can leave a
    // partial line, and cutting it away then fails.
    ASSERT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), 0);
    auto file = JsonlFile::from_file(fd, "memfd");
    ASSERT_TRUE(file.ok());
    {
        FileSizeLimit limit(5);
        EXPECT_FALSE(file->append("0123456789").ok());
    }
    EXPECT_TRUE(file->broken());
    // The limit is gone and this short line would fit, but the file refuses it: written now, it
    // would join the partial line already there.
    auto again = file->append("b");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(), "a failed append left a partial line the file could not cut");
}

TEST(JsonlFile, ASecondLockedOpenInTheSameProcessIsBusyUntilTheFirstCloses) {
    TempDir dir;
    auto path = dir.path() / "log.jsonl";
    // Held in an optional so that `reset` can close the file in the middle of the test.
    std::optional<JsonlFile> first;
    first.emplace(JsonlFile::open_locked(path).value());
    auto second = JsonlFile::open_locked(path);
    ASSERT_FALSE(second.ok());
    // `busy` tells a lock held elsewhere from a failure to open. The conflict must show within one
    // process too, which classic `fcntl` record locks would not give, as those belong to the
    // process as a whole.
    EXPECT_TRUE(second.error().busy);
    first.reset();
    EXPECT_TRUE(JsonlFile::open_locked(path).ok());
}

// The growth of this process's peak resident memory while `work` runs, in bytes.
std::uint64_t peak_growth(const std::function<void()>& work) {
    // `VmHWM` is the peak resident size in kB, hence the factor 1024. `stoull` skips the blanks
    // after the label and stops at the unit.
    const auto peak = []() -> std::uint64_t {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
        return std::uint64_t{0};
    };
    {
        // Writing 5 here sets the peak back to the present resident size; otherwise an earlier,
        // higher peak would hide the growth. The inner scope closes the stream, so the write has
        // happened before the first reading.
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
    }
    const std::uint64_t before = peak();
    work();
    const std::uint64_t after = peak();
    // The values are unsigned, so a lower second reading must not be subtracted.
    return after > before ? after - before : 0;
}

// The number is 256 * 1024 * 1024, spelled out in the text, so a changed cap has to be changed
// here and in the writer's message below.
const std::string TOO_LONG = "a line longer than 268435456 bytes: the file cannot be read";

// A file whose line is longer than any record (a 3 GiB sparse file: zeros, then a line feed or
// nothing) is a file that cannot be read: every reader says so after a bounded scan, with little
// memory, and leaves the file as it is. The writer refuses such a line.
TEST(JsonlFile, ALineOverTheRecordCapCannotBeReadOrWritten) {
    // 3 GiB is twelve times the 256 MiB in the message, so a reader that went on to the line feed
    // would go far past the cap.
    constexpr std::uint64_t SIZE = std::uint64_t{3} << 30;
    // 64 MiB is a quarter of the cap: a reader that gathered a line up to the cap before giving up
    // would fail this.
    constexpr std::uint64_t MEMORY_LIMIT = std::uint64_t{64} << 20;
    {
        SCOPED_TRACE("zeros and one line feed");
        TempDir dir;
        const auto path = dir.path() / "log.jsonl";
        write_file(path, "");
        // Extends the file without writing the zeros. One byte is left for the line feed, which
        // brings it to `SIZE`.
        std::filesystem::resize_file(path, SIZE - 1);
        {
            std::ofstream tail(path, std::ios::app | std::ios::binary);
            tail << '\n';
        }
        auto file = JsonlFile::open_locked(path);
        // The file ends with a line feed, so there is no torn tail and it opens; only reading the
        // line fails.
        ASSERT_TRUE(file.ok()) << file.error().io.text();
        EXPECT_EQ(file->length(), SIZE);
        const std::uint64_t grown = peak_growth([&] {
            auto header = file->read_line_at(0);
            ASSERT_FALSE(header.ok());
            EXPECT_EQ(header.error().text(), TOO_LONG);
            auto reader = file->lines(0);
            auto item = reader.next();
            ASSERT_TRUE(item.has_value());
            ASSERT_FALSE(item->ok());
            EXPECT_EQ(item->error().text(), TOO_LONG);
            // The reader hands out the error once and then ends, so a loop over it stops.
            EXPECT_FALSE(reader.next().has_value());
            auto range = file->read_lines(0);
            ASSERT_FALSE(range.ok());
            EXPECT_EQ(range.error().text(), TOO_LONG);
        });
        EXPECT_LT(grown, MEMORY_LIMIT);
        EXPECT_EQ(std::filesystem::file_size(path), SIZE);
    }
    {
        SCOPED_TRACE("zeros without a line feed");
        TempDir dir;
        const auto path = dir.path() / "log.jsonl";
        write_file(path, "");
        std::filesystem::resize_file(path, SIZE);
        const std::uint64_t grown = peak_growth([&] {
            auto file = JsonlFile::open_locked(path);
            // Here the whole file is one unfinished line. Opening looks for the start of that
            // tail, passes the cap and fails, where a shorter torn tail would have been cut.
            ASSERT_FALSE(file.ok());
            EXPECT_FALSE(file.error().busy);
            EXPECT_EQ(file.error().io.text(), TOO_LONG);
        });
        EXPECT_LT(grown, MEMORY_LIMIT);
        EXPECT_EQ(std::filesystem::file_size(path), SIZE) << "a file that cannot be read is never cut";
    }
    {
        SCOPED_TRACE("a line of exactly the cap");
        TempDir dir;
        const auto path = dir.path() / "log.jsonl";
        write_file(path, "");
        // The zeros count as ordinary content, so the first line is exactly as long as the cap.
        std::filesystem::resize_file(path, transcript::MAX_RECORD_BYTES);
        {
            std::ofstream tail(path, std::ios::app | std::ios::binary);
            tail << "\nx\n";
        }
        auto file = JsonlFile::open_locked(path);
        ASSERT_TRUE(file.ok());
        auto reader = file->lines(0);
        auto first = reader.next();
        ASSERT_TRUE(first.has_value() && first->ok());
        // The cap is inclusive: a line of this size is read in full.
        EXPECT_EQ(first->value().bytes.size(), transcript::MAX_RECORD_BYTES);
        auto second = reader.next();
        ASSERT_TRUE(second.has_value() && second->ok());
        // The line feed after the first line accounts for the extra 1.
        EXPECT_EQ(second->value().offset, transcript::MAX_RECORD_BYTES + 1);
        EXPECT_EQ(file->read_line_at(transcript::MAX_RECORD_BYTES + 1).value(), "x");
    }
    {
        SCOPED_TRACE("the writer refuses a longer line");
        TempDir dir;
        const auto path = dir.path() / "log.jsonl";
        auto file = JsonlFile::open_locked(path);
        ASSERT_TRUE(file.ok());
        // Untouched zero pages: the refusal comes before a byte of the line is read.
        const std::size_t size = transcript::MAX_RECORD_BYTES + 1;
        // An anonymous mapping reads as zeros and takes no memory for its pages until they are
        // touched.
        void* pages = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(pages, MAP_FAILED);
        // The view points into the mapping, so the pages must stay until `append` returns. They
        // are released before the assertions, which could leave the function early.
        auto put = file->append(std::string_view(static_cast<const char*>(pages), size));
        ::munmap(pages, size);
        ASSERT_FALSE(put.ok());
        EXPECT_EQ(put.error().kind, transcript::IoKind::invalid_input);
        EXPECT_EQ(put.error().text(), "a line longer than 268435456 bytes cannot be written");
        EXPECT_EQ(std::filesystem::file_size(path), 0u);
        // A refused line does not break the file: the next one goes in at offset 0.
        EXPECT_EQ(file->append("a").value(), 0u);
    }
}

// Only a regular file is a transcript file: a pipe (which would take appends until its buffer
// filled, then block the writer for good), a link, a folder are refused at once and left there.
TEST(JsonlFile, OnlyARegularFileOpens) {
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        // The same text is expected from the locked and the unlocked open. The texts for the link
        // and the folder are the system's own for `ELOOP` and `EISDIR`.
        const char* error;
    } cases[] = {
        {"a pipe", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
        {"a link to /dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); },
         "Too many levels of symbolic links"},
        {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.path() / "log.jsonl";
        c.make(path);
        auto locked = JsonlFile::open_locked(path);
        ASSERT_FALSE(locked.ok());
        EXPECT_FALSE(locked.error().busy);
        EXPECT_EQ(locked.error().io.text(), c.error);
        // This open takes no lock, so its error is the plain I/O error, without the `busy` flag
        // beside it.
        auto unlocked = JsonlFile::open_unlocked(path);
        ASSERT_FALSE(unlocked.ok());
        EXPECT_EQ(unlocked.error().text(), c.error);
        // `symlink_status` looks at the entry itself, not at a link's target, so this shows that
        // no regular file was put in its place.
        EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    }
}

TEST(IndexFile, AnIndexThatCannotOpenLogsOnceAndDropsEveryAppend) {
    TempDir dir;
    auto path = dir.path() / "log.idx";
    std::filesystem::create_directory(path);  // a folder where the file belongs
    LogCapture log;
    auto index = IndexFile::open(path);
    // `open` returns a usable object even when it fails; having no file is how it shows that
    // nothing will be written.
    EXPECT_EQ(index.file(), nullptr);
    index.append("{\"t\":\"req\"}");
    index.append("{\"t\":\"turn\"}");
    auto messages = log.messages();
    // The one message comes from the open. The two appends are dropped in silence, so a long run
    // does not fill the log.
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
        // "a" and its line feed take 2 bytes, so under the limit of 3 only one byte of this entry
        // fits.
        index.append("bcdef");
        EXPECT_EQ(log.messages(), std::vector<std::string>{"[transcript] " + path.string() +
                                                           ": entry not written; the next open completes the "
                                                           "index: File too large"});
    }
    EXPECT_EQ(index.file(), nullptr);
    // The limit is lifted by now, yet the entry is dropped: an index that has given up stays
    // closed. Writing again would leave a gap where the failed entry belongs.
    index.append("g");
    // The one byte of "bcdef" that fitted has been cut away as well, so the file ends on a whole
    // entry.
    EXPECT_EQ(read_file(path), "a\n");
}

}  // namespace jsonl_test
}  // namespace
