// The diagnostic file: puts, the index kept in memory, and its repair against the data file.
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "transcript/diagnostic/file.h"

namespace {
namespace diagnostic_file_test {

using namespace transcript::diagnostic;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempDir;

using Path = std::filesystem::path;
using testing_support::write_file;

// Drives `DiagnosticFile` on a real temporary folder and checks both its answers and the bytes it
// leaves in `diagnostic.jsonl` and `diagnostic.idx`. The usual path is that `write_three` fills
// both files and closes them, the test edits one of them by hand, and `open_file` opens them again
// so that the repair runs. Repairs made at open are logged during the open, so a capture has to
// exist before it; one test instead provokes the rebuild by a fetch and starts its capture after
// the open. `open_file` throws on failure because a fatal gtest assertion cannot be used in a
// function that returns a value.
DiagnosticFile open_file(const Path& dir) {
    auto file = DiagnosticFile::open(dir);
    if (!file.ok()) throw std::runtime_error(file.error().text());
    return std::move(file).value();
}

// Sets only these three fields and leaves the rest of the record at its defaults; the strings come
// by value so that they can be moved in.
OutputRecord output(std::uint64_t s, std::string blk, std::string txt) {
    OutputRecord r;
    r.s = s;
    r.blk = std::move(blk);
    r.txt = std::move(txt);
    return r;
}

// Three outputs in turns 1, 2 and 3.
void write_three(const Path& dir) {
    auto file = open_file(dir);
    // The lines get the numbers 0, 1 and 2, and the texts are "out1" to "out3". The block is "b"
    // throughout because `output_text` looks there. A failed assertion leaves only this helper,
    // not the test that called it. The file closes on return, so callers may edit it freely.
    for (std::uint64_t s = 1; s <= 3; ++s) ASSERT_TRUE(file.put_output(output(s, "b", "out" + std::to_string(s))).ok());
}

// Splits at line feeds and drops them. The text has to end with a line feed, since the loop stops
// when `start` lands on the size just past the last one: for "a\nb\n" it goes 0, 2, 4 and yields
// "a" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto lf = text.find('\n', start);
        out.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    return out;
}

// Folds a read error and a body that is not there into the same empty answer. Tests that must tell
// the two apart call `read_body` themselves.
std::optional<std::string> output_text(DiagnosticFile& file, std::uint64_t s) {
    auto body = file.read_body(BodyKey{BodyKey::Output{s, "b"}});
    if (!body.ok() || !*body) return std::nullopt;
    return (*body)->text;
}

TEST(DiagnosticFile, ANewFileHasAnEmptyIndexAndTheFirstPutCreatesTheData) {
    TempDir dir;
    auto file = open_file(dir.path());
    // Opening alone writes the index file, while the data file waits for the first put.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "diagnostic.idx"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "diagnostic.jsonl"));
    auto key = file.put_system_prompt("You are helpful.");
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key.value(), system_prompt_key("You are helpful."));
    // The key depends on the text alone, so a repeated put returns the same key and adds nothing
    // to the data.
    EXPECT_EQ(file.put_system_prompt("You are helpful.").value(), *key);
    auto data = read_file(dir.path() / "diagnostic.jsonl");
    EXPECT_EQ(lines_of(data).size(), 1u);  // one "sys" line for both puts
    // `rfind` with position 0 is a prefix test: it pins the version, the number 0, the kind and
    // the hash, and leaves the rest of the line open.
    EXPECT_EQ(data.rfind("{\"v\":1,\"n\":0,\"t\":\"sys\",\"hash\":\"" + *key + "\"", 0), 0u);
    // Reopened, the key is still known: no second line.
    auto again = open_file(dir.path());
    EXPECT_EQ(again.put_system_prompt("You are helpful.").value(), *key);
    EXPECT_EQ(read_file(dir.path() / "diagnostic.jsonl"), data);
}

TEST(DiagnosticFile, EveryTextOfAnInvocationIsCutOnItsOwn) {
    TempDir dir;
    auto file = open_file(dir.path());
    InvocationRecord inv;
    inv.s = 4;
    inv.prompt.txt = std::string(300000, 'p');
    // The prompt and the three layers are each 300000 bytes, 1200000 together. All four must come
    // back at exactly `TEXT_LIMIT` and marked as cut, which a limit shared by the whole record
    // would not give.
    for (const char* k : {"a", "b", "c"}) inv.prompt.layers.push_back(PromptLayer{k, std::string(300000, 'l'), false});
    auto meta = file.put_invocation(inv);
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ(meta->prompt_bytes, TEXT_LIMIT);
    EXPECT_TRUE(meta->prompt_cut);
    ASSERT_EQ(meta->layers.size(), 3u);
    for (const auto& layer : meta->layers) {
        EXPECT_EQ(layer.bytes, TEXT_LIMIT);
        EXPECT_TRUE(layer.cut);
    }
    // Reads one layer back by its name, to show that the stored text was cut as well, not just the
    // sizes reported by the put.
    auto body = file.read_body(BodyKey{BodyKey::PromptLayer{4, "b"}});
    ASSERT_TRUE(body.ok() && body->has_value());
    EXPECT_EQ((*body)->text.size(), TEXT_LIMIT);
    EXPECT_TRUE((*body)->cut);
}

TEST(DiagnosticFile, TheIndexIsRepairedAtOpenAsTheDamageRequires) {
    // `damage` runs on closed files between the writing and the reopening. An empty `messages`
    // means that the repair must be silent.
    struct Case {
        const char* name;
        std::function<void(const Path& idx, const Path& data)> damage;
        std::vector<std::string> messages;  // with <idx> for the index file's path
    };
    std::vector<Case> cases = {
        {"a deleted index is rebuilt without a warning",
         [](const Path& idx, const Path&) { std::filesystem::remove(idx); }, {}},
        {"the index's last lines lost are indexed again without a warning",
         [](const Path& idx, const Path&) {
             auto lines = lines_of(read_file(idx));
             write_file(idx, lines[0] + "\n");
         },
         {}},
        {"a missing middle line",
         [](const Path& idx, const Path&) {
             auto lines = lines_of(read_file(idx));
             // Entries 0 and 2 remain. The gap is not at the end, so adding entries behind the
             // last one could not close it.
             write_file(idx, lines[0] + "\n" + lines[2] + "\n");
         },
         {"[transcript] <idx>: index misses a record; rebuilt"}},
        {"an entry past the data",
         [](const Path& idx, const Path&) {
             auto text = read_file(idx);
             // Finds the last entry's length and replaces it up to the next comma, which leaves
             // the other fields alone. 9999 reaches far beyond three short lines.
             auto at = text.rfind("\"len\":");
             text.replace(at, text.find(',', at) - at, "\"len\":9999");
             write_file(idx, text);
         },
         {"[transcript] <idx>: index points past the data; rebuilt"}},
        {"two entries out of order",
         [](const Path& idx, const Path&) {
             auto lines = lines_of(read_file(idx));
             write_file(idx, lines[1] + "\n" + lines[0] + "\n" + lines[2] + "\n");
         },
         {"[transcript] <idx>: index is out of order; rebuilt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh folder, so no damage carries over to the next.
        TempDir dir;
        write_three(dir.path());
        const Path idx = dir.path() / "diagnostic.idx";
        const Path data = dir.path() / "diagnostic.jsonl";
        // Taken before the damage: a repaired index must match it byte for byte, whichever way it
        // was repaired.
        const std::string sound = read_file(idx);
        c.damage(idx, data);
        // Captures at info level, so a case that expects no message also rules out one below a
        // warning.
        LogCapture capture(logging::Level::info);
        auto file = open_file(dir.path());
        std::vector<std::string> expected;
        // `m` is a copy, so the table keeps its placeholder; 5 is the length of "<idx>".
        for (auto m : c.messages) expected.push_back(m.replace(m.find("<idx>"), 5, idx.string()));
        EXPECT_EQ(capture.messages(), expected);
        EXPECT_EQ(read_file(idx), sound);
        EXPECT_EQ(file.entries().size(), 3u);
        // Fetches a body through the repaired entry, which works only if the entry leads to the
        // right line.
        EXPECT_EQ(output_text(file, 2), "out2");
    }
}

TEST(DiagnosticFile, LinesOfANewerVersionOrUnknownKindAreKeptButNeverListed) {
    TempDir dir;
    write_three(dir.path());
    FILE* f = std::fopen((dir.path() / "diagnostic.jsonl").c_str(), "ab");
    // Takes number 3, the next after 0 to 2, and names an `s` and a block that already exist, so a
    // reader that ignored the version would list it as a fourth output.
    std::string newer = "{\"v\":2,\"n\":3,\"t\":\"out\",\"s\":2,\"blk\":\"b\",\"txt\":\"x\"}\n";
    std::fwrite(newer.data(), 1, newer.size(), f);
    std::fclose(f);
    auto file = open_file(dir.path());
    ASSERT_EQ(file.entries().size(), 4u);
    // The line still gets an entry, as `Opaque`, and so holds its number; `read_meta` passes over
    // it.
    EXPECT_TRUE(std::holds_alternative<Opaque>(file.entries().back().header));
    auto meta = file.read_meta(0, 10);
    EXPECT_EQ(meta.outputs.size(), 3u);
    ASSERT_TRUE(file.put_output(output(5, "b", "five")).ok());
    EXPECT_EQ(file.entries().back().n, 4u);  // the newer line's number is respected
}

TEST(DiagnosticFile, AnIndexOfAnotherDataFileIsRebuiltWhenAFetchFindsTheWrongLine) {
    TempDir dir;
    write_three(dir.path());
    // Same layout, other numbers: the index still covers the data exactly, so `open` trusts it.
    auto idx_path = dir.path() / "diagnostic.idx";
    auto text = read_file(idx_path);
    for (const char* n : {"{\"n\":2,", "{\"n\":1,", "{\"n\":0,"}) {
        auto at = text.find(n);
        // `n[5]` is the digit after `{"n":`, and adding 5 turns 0, 1 and 2 into 5, 6 and 7. One
        // digit replaces one digit, so the size of the index does not change.
        text.replace(at, 6, std::string("{\"n\":") + char(n[5] + 5));
    }
    write_file(idx_path, text);
    auto file = open_file(dir.path());
    // Starts after the open, so it holds only what the fetch logs.
    LogCapture capture(logging::Level::warn);
    // The entry for this output now says 6 while its line says 1. The fetch notices, rebuilds the
    // index and still returns the text in the same call.
    EXPECT_EQ(output_text(file, 2), "out2");
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"[transcript] " + idx_path.string() +
                                                           ": index entry 6 does not name its line; rebuilt"});
    // A key that matches no entry is a successful read with no body, not an error.
    EXPECT_EQ(file.read_body(BodyKey{BodyKey::Output{9, "b"}}).value(), std::nullopt);
}

TEST(DiagnosticFile, DamagedAndForeignLinesAreAccountedFor) {
    TempDir dir;
    write_three(dir.path());
    const Path data = dir.path() / "diagnostic.jsonl";
    FILE* f = std::fopen(data.c_str(), "ab");
    // The first line is not JSON at all; the second parses and has a known version and kind, but
    // lacks its block.
    std::string extra = "not json\n{\"v\":1,\"n\":4,\"t\":\"out\",\"s\":4,\"txt\":\"no block\"}\n";
    std::fwrite(extra.data(), 1, extra.size(), f);
    std::fclose(f);
    const auto size = std::filesystem::file_size(data);
    std::vector<std::string> messages;
    {
        LogCapture capture(logging::Level::error);
        auto file = open_file(dir.path());
        messages = capture.messages();
        // Three sound entries and one `Damaged`: the line without a block keeps an entry, the one
        // that is not JSON gets none.
        ASSERT_EQ(file.entries().size(), 4u);
        EXPECT_TRUE(std::holds_alternative<Damaged>(file.entries().back().header));
        EXPECT_EQ(file.read_meta(0, 10).outputs.size(), 3u);
        ASSERT_TRUE(file.put_output(output(5, "b", "five")).ok());
        // The damaged line's number 4 counts as used, so the next put takes 5.
        EXPECT_EQ(file.entries().back().n, 5u);
    }
    ASSERT_EQ(messages.size(), 2u);
    // The size was read after the extra bytes were added, so subtracting them gives the byte where
    // "not json" begins.
    EXPECT_EQ(messages[0], "[transcript] " + data.string() + ": line at byte " +
                               std::to_string(size - extra.size()) + " does not parse");
    EXPECT_EQ(messages[1].rfind("[transcript] " + data.string() + ": line at byte ", 0), 0u);
}

TEST(DiagnosticFile, AnIndexEntryOfAKindThisBuildReadsIsReindexedAndAKeyNamingNothingOpensNoData) {
    TempDir dir;
    write_three(dir.path());
    const Path idx = dir.path() / "diagnostic.idx";
    auto lines = lines_of(read_file(idx));
    const std::string sound = read_file(idx);
    // The middle entry as a build that did not read "out" would have indexed it.
    auto off_at = lines[1].find(",\"t\":");
    // Keeps the entry's fields before its kind and marks it as unknown, with `of` naming the kind
    // it stood for. Since this build reads "out", the entry is out of date although its line is
    // sound.
    write_file(idx, lines[0] + "\n" + lines[1].substr(0, off_at) + ",\"t\":\"unk\",\"v\":1,\"of\":\"out\"}\n" +
                         lines[2] + "\n");
    {
        LogCapture capture(logging::Level::info);
        auto file = open_file(dir.path());
        EXPECT_EQ(capture.messages(), std::vector<std::string>{"[transcript] " + idx.string() +
                                                               ": entry 1 is a `out` this build reads; rebuilt"});
        EXPECT_EQ(read_file(idx), sound);
        EXPECT_EQ(file.read_meta(2, 2).outputs.size(), 1u);
    }
    auto file = open_file(dir.path());
    // The rebuild left a sound index, and opening with one does not open the data file.
    EXPECT_FALSE(file.data_open());
    // A malformed key can match no entry, so the answer comes without touching the data, as the
    // next check shows.
    EXPECT_EQ(file.read_body(BodyKey{BodyKey::Malformed{7}}).value(), std::nullopt);
    EXPECT_FALSE(file.data_open());
}

}  // namespace diagnostic_file_test
}  // namespace
