// Conflicts path by path on real repositories and files: stage masks and sides, the binary
// verdicts of blobs and files, merged-tree blobs with their size limit, conflict shapes, the
// gathering of `ConflictFile` records and their JSON.
#include "sessions/conflicts.h"

#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "ground/utf8.h"
#include "libgit/libgit.h"
#include "session_integrity/session_repo.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace {
namespace conflicts_test {

namespace fs = std::filesystem;
using integrity_fixture::SessionRepo;
using sessions::BinaryVerdict;
using sessions::ConflictBlob;
using sessions::ConflictFile;
using sessions::ConflictShape;
using sessions::UnmergedEntry;
namespace blob = sessions::conflict_blob;

// Forty hex digits give each the form of a SHA-1 id, though no object stands behind them: the
// functions that take them here work on the strings alone. In the stage table the digit matches
// the stage, so a side list of OID_2 and OID_3 reads at once as stages 2 and 3 without the base.
const std::string OID_1 = std::string(40, '1');
const std::string OID_2 = std::string(40, '2');
const std::string OID_3 = std::string(40, '3');

// "é" is two bytes: 0xC3 0xA9.
const std::string E_ACUTE = "\xC3\xA9";

// A text of `size` bytes of "a" whose byte at `at` starts "é".
std::string text_with_e_at(std::size_t size, std::size_t at) {
    // The replacement keeps the length as long as both bytes fit. With `at` on the last byte only
    // one byte is replaced by two, and the final cut drops the second, leaving a lone lead byte.
    // Past the end, `replace` throws. For 9000 and 7999 the lead byte is the last of the first
    // 8,000 bytes and its continuation byte the first after them.
    std::string text(size, 'a');
    text.replace(at, 2, E_ACUTE);
    return text.substr(0, size);
}

// Stage n sets bit n of a path's mask, so stages 1, 2 and 3 fold to 0b1110 and bit 0 stays clear.
// One-sided means the base and exactly one side: "added" has both sides and no base (0b1100), and
// so is not among them.
TEST(StageMasks, FoldOneSidedAndSides) {
    const std::vector<UnmergedEntry> entries = {
        {"100644", OID_1, "both", 1}, {"100644", OID_2, "both", 2}, {"100644", OID_3, "both", 3},
        {"100644", OID_1, "ours-only", 1}, {"100644", OID_2, "ours-only", 2},
        {"100644", OID_1, "theirs-only", 1}, {"100644", OID_3, "theirs-only", 3},
        {"100644", OID_2, "added", 2}, {"100644", OID_3, "added", 3},
    };
    const sessions::StageMasks masks = sessions::fold_unmerged_stages(entries);
    EXPECT_EQ(masks.at("both"), 0b1110);
    EXPECT_EQ(masks.at("ours-only"), 0b0110);
    EXPECT_EQ(masks.at("theirs-only"), 0b1010);
    EXPECT_EQ(masks.at("added"), 0b1100);
    EXPECT_EQ(sessions::one_sided_paths(masks), (std::set<std::string>{"ours-only", "theirs-only"}));

    // The answer follows the order of the paths asked for, not that of the entries, and a path
    // without entries still gets its place with an empty list. The base's id is left out: "both"
    // has three stages and yields two ids, stage 2 before stage 3.
    const auto sides = sessions::conflict_sides(entries, {"theirs-only", "both", "ours-only", "absent"});
    const sessions::ConflictSides expected = {
        {"theirs-only", {OID_3}}, {"both", {OID_2, OID_3}}, {"ours-only", {OID_2}}, {"absent", {}}};
    EXPECT_EQ(sides, expected);
    EXPECT_EQ(sessions::side_oids(entries, "both"), (std::vector<std::string>{OID_2, OID_3}));
}

TEST(BinaryTest, PrefixesFollowTheTable) {
    // `cut` says that the prefix was taken from longer content, so an unfinished character at its
    // end may be finished by bytes that were not handed over. In whole content the same bytes are
    // an error.
    struct PrefixCase {
        std::string name;
        std::string prefix;
        bool cut;
        bool binary;
    };
    // The strings with a NUL carry their length, since a constructor from a C string alone would
    // stop at the NUL. The literal "\xE2" "a" is in two pieces because a hex escape takes every
    // hex digit that follows, and `a` is one.
    const std::vector<PrefixCase> cases = {
        {"plain text", "hello\n", false, false},
        {"a NUL", std::string("he\0llo", 6), false, true},
        {"a NUL in a cut prefix", std::string("he\0llo", 6), true, true},
        {"invalid byte", "abc\xFF", false, true},
        {"lone continuation byte", "abc\x80", true, true},
        {"lead byte at the end, whole content", "abc\xC3", false, true},
        {"lead byte at the end, cut", "abc\xC3", true, false},
        {"three-byte character cut after two", "abc\xE2\x82", true, false},
        {"overlong form at the end, cut", "abc\xC0", true, true},
        {"lead byte followed by a non-continuation, cut", "abc\xE2" "a", true, true},
        {"valid multi-byte text", "caf" + E_ACUTE, false, false},
    };
    for (const PrefixCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sessions::prefix_is_binary(c.prefix, c.cut), c.binary);
    }
    // Whole content is judged to its last byte: the lone lead byte is binary because nothing can
    // complete it, and the NUL at offset 9000 is found although a test of the first 8,000 bytes
    // would miss it.
    EXPECT_FALSE(sessions::content_is_binary("caf" + E_ACUTE));
    EXPECT_TRUE(sessions::content_is_binary("abc\xC3"));
    EXPECT_TRUE(sessions::content_is_binary(std::string(9000, 'a') + std::string(1, '\0')));
}

// The tests character by character, as the verdicts were first made: the word-at-a-time skip over
// ASCII must give the same verdict wherever the first other byte falls.
bool prefix_is_binary_by_characters(std::string_view prefix, bool cut) {
    // A NUL anywhere decides before any character is looked at, so it counts even behind a broken
    // sequence or in a cut prefix.
    if (prefix.find('\0') != std::string_view::npos) return true;
    for (std::size_t at = 0; at < prefix.size();) {
        const std::size_t length = utf8::sequence_length(prefix, at);
        // Zero means that no whole, valid character starts at `at`. Only then does it matter
        // whether the prefix was cut; a valid character just moves the walk on by its length.
        if (length == 0) {
            if (!cut) return true;
            const auto lead = static_cast<unsigned char>(prefix[at]);
            // The length a character should have, by its first byte: C2 to DF begin two bytes, E0
            // to EF three, F0 to F4 four. Any other byte cannot begin a multi-byte character, so 0
            // marks a fault that no further bytes could mend.
            const std::size_t wanted = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                       : lead >= 0xF0 && lead <= 0xF4                          ? 4
                                                                                               : 0;
            // If all the wanted bytes are there and the character is still bad, the cut is not to
            // blame. For "abc\xE2\x82" the walk stops at 3, wants 3 bytes and has 2, so it goes on
            // to look at what there is; for "abc\x80" it wants 0 and the answer is binary.
            if (wanted == 0 || prefix.size() - at >= wanted) return true;
            // What is there of an unfinished character must be continuation bytes, whose top two
            // bits are 10. "\xE2" followed by "a" fails here, since no later byte could turn that
            // into a character.
            for (std::size_t i = at + 1; i < prefix.size(); ++i)
                if ((static_cast<unsigned char>(prefix[i]) & 0xC0) != 0x80) return true;
            return false;
        }
        at += length;
    }
    return false;
}

TEST(BinaryTest, SkippingAsciiByWordsGivesTheVerdictsOfTheTestByCharacters) {
    // The tails take in the ways a run of ASCII can end: nothing, whole characters of two, three
    // and four bytes, characters broken off early, bytes that cannot start one, an overlong form,
    // a surrogate and a NUL.
    const std::vector<std::string> tails = {"",         E_ACUTE,    "\xFF",     "\xC3",       "\xE2\x82",
                                            "\xE2\x82\xAC", "\x80",     "\xC0\xAF", std::string(1, '\0'), "\xF0\x9F\x98\x80",
                                            "\xED\xA0\x80"};
    // Up to 25 bytes of ASCII put the first other byte at every offset within an eight-byte word,
    // with none to three whole words ahead of it. A skip that steps too far or starts unaligned
    // would differ at one of these.
    for (std::size_t before = 0; before < 26; ++before) {
        for (const std::string& tail : tails) {
            // With nothing after it, an unfinished tail ends the prefix, which is where `cut`
            // changes the verdict. "bc" breaks such a tail off with ordinary letters, and
            // seventeen letters make the skip start again behind the tail and cross whole words.
            for (const std::string& after : {std::string(), std::string("bc"), std::string(17, 'z')}) {
                const std::string text = std::string(before, 'a') + tail + after;
                SCOPED_TRACE(::testing::PrintToString(text));
                for (const bool cut : {false, true})
                    EXPECT_EQ(sessions::prefix_is_binary(text, cut), prefix_is_binary_by_characters(text, cut));
                // Whole content is compared with a plain definition in place of the walk above.
                // The NUL is asked for separately because it is valid UTF-8 and would pass the
                // second half.
                EXPECT_EQ(sessions::content_is_binary(text),
                          text.find('\0') != std::string::npos || !utf8::valid(text));
            }
        }
    }
}

// Writes `content` into the object store of `repo`'s gitdir; its id.
std::string stored_blob(SessionRepo& repo, const std::string& name, const std::string& content) {
    // The content goes through a file, so that NULs and bad bytes reach git as they are.
    // `--no-filters` keeps attributes and line-end settings from changing them, which would give
    // another id and other bytes than the caller reasons about.
    const fs::path file = repo.workspace().root() / ("blob-" + name);
    testing_support::write_file(file, content);
    return repo.workspace().git_dir({"hash-object", "-w", "--no-filters", file.string()});
}

TEST(AnySideIsBinary, BlobsFollowTheTable) {
    SessionRepo repo;
    const std::string text = stored_blob(repo, "text", "hello\n");
    const std::string nul = stored_blob(repo, "nul", std::string("a\0b", 3));
    // Bytes 7999 and 8000 hold the two halves of one character. The first 8,000 bytes end in a
    // lone lead byte, but the blob goes on for 1,000 more, so this is a cut and not an error.
    const std::string cut_text = stored_blob(repo, "cut", text_with_e_at(9000, 7999));
    // The same last byte as in the blob before, at the same offset, but here the blob ends with
    // it: 7,999 letters and one lead byte make exactly 8,000. Nothing was cut, so it must come out
    // binary.
    const std::string exact_lead = stored_blob(repo, "exact", std::string(7999, 'a') + "\xC3");
    // The NUL sits at offset 8000, the first byte that the side test does not look at.
    const std::string late_nul = stored_blob(repo, "late", std::string(8000, 'a') + std::string(1, '\0'));
    // All "a": text if it were read; judged by its header alone.
    const std::string huge = stored_blob(repo, "huge", std::string(sessions::CONFLICT_READ_LIMIT + 1, 'a'));
    // One byte less than `huge` and the same letters. The pair shows that the limit itself is
    // still read, and that a single byte more turns the verdict without any change in the kind of
    // content.
    const std::string at_limit = stored_blob(repo, "limit", std::string(sessions::CONFLICT_READ_LIMIT, 'a'));
    // A well-formed id that no object in the store has, unlike "zz", which fails before any
    // lookup.
    const std::string absent = std::string(40, 'e');

    const sessions::ConflictSides sides = {
        {"text", {text}},
        {"nul", {nul}},
        {"text then nul", {text, nul}},
        {"cut character at 8000 in a longer blob", {cut_text}},
        {"lead byte last of exactly 8000", {exact_lead}},
        {"NUL after the first 8000 bytes", {late_nul}},
        {"over the limit", {huge}},
        {"at the limit", {at_limit}},
        {"no ids", {}},
        {"missing blob", {absent}},
        {"binary then missing", {nul, absent}},
        {"id that does not parse", {"zz"}},
    };
    // A side that cannot be read outweighs one known to be binary: "binary then missing" is
    // Unreadable, not Binary. A path with no ids is Unreadable too, so an empty list never passes
    // for text.
    const std::map<std::string, BinaryVerdict> expected = {
        {"text", BinaryVerdict::Text},
        {"nul", BinaryVerdict::Binary},
        {"text then nul", BinaryVerdict::Binary},
        {"cut character at 8000 in a longer blob", BinaryVerdict::Text},
        {"lead byte last of exactly 8000", BinaryVerdict::Binary},
        {"NUL after the first 8000 bytes", BinaryVerdict::Text},
        {"over the limit", BinaryVerdict::Binary},
        {"at the limit", BinaryVerdict::Text},
        {"no ids", BinaryVerdict::Unreadable},
        {"missing blob", BinaryVerdict::Unreadable},
        {"binary then missing", BinaryVerdict::Unreadable},
        {"id that does not parse", BinaryVerdict::Unreadable},
    };
    auto verdicts = sessions::read_side_verdicts(repo.workspace().gitdir(), sides);
    ASSERT_TRUE(verdicts.ok()) << verdicts.error();
    EXPECT_EQ(*verdicts, expected);
    // The session worktree names the same repository through its `.git` file.
    auto from_worktree = sessions::read_side_verdicts(repo.worktree(), sides);
    ASSERT_TRUE(from_worktree.ok()) << from_worktree.error();
    EXPECT_EQ(*from_worktree, expected);

    // The flags fold three verdicts into two, and Unreadable becomes false. A caller that has to
    // tell "text" from "could not be read" needs `read_side_verdicts`.
    auto flags = sessions::read_side_binaries(repo.workspace().gitdir(), sides);
    ASSERT_TRUE(flags.ok()) << flags.error();
    EXPECT_TRUE(flags->at("nul"));
    EXPECT_TRUE(flags->at("over the limit"));
    EXPECT_FALSE(flags->at("text"));
    EXPECT_FALSE(flags->at("missing blob"));  // cannot tell counts as not binary
    EXPECT_FALSE(flags->at("no ids"));

    // A repository that does not open fails the whole call, while a missing blob only marks its
    // own path. `rfind` with position 0 tests for a prefix; the words after it come from below and
    // are not pinned.
    auto unopened = sessions::read_side_binaries(repo.workspace().root() / "nothing", sides);
    ASSERT_FALSE(unopened.ok());
    EXPECT_EQ(unopened.error().rfind("Failed to open the project repository: ", 0), 0u) << unopened.error();
}

// One case: the loose file of the blob `content` replaced by what `shape` makes of it.
struct LooseCase {
    const char* name;
    // The bytes git stores first. Their id is the one asked for in each reading, whatever is put
    // at its place afterwards.
    std::string content;
    // From the deflated object as git writes it, the bytes to put there instead.
    std::string (*shape)(const std::string& deflated, const std::string& content);
    bool packed_too = false;  // a good copy of the blob lies in a pack as well
    bool folder = false;      // a folder takes the file's place
    // What lies there is one libgit2's own reading never returns from (cut short, a FIFO):
    // unreadable, unless a pack holds a good copy, which libgit2 reads before any loose file.
    bool cut = false;
    bool fifo = false;  // a FIFO takes the file's place, which nothing ever writes to
};

// A length beyond the end gives the whole file, so a very short object is never read past its end.
std::string cut_to(const std::string& file, std::size_t length) { return file.substr(0, std::min(length, file.size())); }

std::string deflated(const std::string& raw) {
    // `compressBound` is the most that zlib can need, so the buffer cannot be too small.
    // `compress2` then sets `size` to what it used, and the resize drops the rest, which would
    // otherwise stand as junk after the stream.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                        static_cast<uLong>(raw.size()), Z_BEST_SPEED),
              Z_OK);
    out.resize(size);
    return out;
}

// What libgit2 itself reads at `id`, judged as a side and as a merged blob: the road without the
// reading of plain loose files, to compare with.
struct Libgit2Reading {
    // These defaults are the answer when nothing can be read at the id. They stay when
    // `git_odb_read` fails, and the cases that must not be given to libgit2 use them as their
    // expectation.
    BinaryVerdict side = BinaryVerdict::Unreadable;
    sessions::MergedContent merged = sessions::MergedContent::Missing;
    ConflictBlob blob = blob::Missing{};
};
Libgit2Reading libgit2_verdicts(const fs::path& gitdir, const std::string& id) {
    git_repository* repo = nullptr;
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and so compiles only
    // in functions returning void.
    EXPECT_EQ(git_repository_open(&repo, gitdir.c_str()), 0);
    git_odb* odb = nullptr;
    EXPECT_EQ(git_repository_odb(&odb, repo), 0);
    git_oid oid{};
    EXPECT_EQ(git_oid_fromstr(&oid, id.c_str()), 0);
    git_odb_object* object = nullptr;
    Libgit2Reading out;
    if (git_odb_read(&object, odb, &oid) == 0) {
        const std::string_view data(static_cast<const char*>(git_odb_object_data(object)), git_odb_object_size(object));
        // The side is judged by the first bytes with `cut` set when there is more, the merged blob
        // by all of it. So 9,000 letters and one bad byte are Text as a side and Binary as merged
        // content.
        out.side = sessions::prefix_is_binary(data.substr(0, sessions::BINARY_TEST_PREFIX),
                                              data.size() > sessions::BINARY_TEST_PREFIX)
                       ? BinaryVerdict::Binary
                       : BinaryVerdict::Text;
        out.merged = sessions::content_is_binary(data) ? sessions::MergedContent::Binary : sessions::MergedContent::Text;
        // The bytes are copied out here: `data` only points into the object, which is freed on the
        // next line.
        out.blob = blob::Bytes{std::string(data)};
        git_odb_object_free(object);
    }
    git_odb_free(odb);
    git_repository_free(repo);
    return out;
}

// Small loose blobs are read, inflated and hash-checked without libgit2's reading when all about
// them is plain; whatever else lies in the store at a blob's id is judged, and read for the Save,
// as libgit2 reads it.
TEST(AnySideIsBinary, ALooseBlobAnswersAsLibgit2ReadsIt) {
    // 21 bytes with one two-byte character. The cases that falsify the size in the header build on
    // it: 26 for five too many, 20 for one too few, "021" with a leading zero.
    const std::string text = "line one\nline two \xC3\xA9\n";
    const auto as_written = [](const std::string& file, const std::string&) { return file; };
    // In "another blob under this id" the object is well formed, its 23 bytes matching its header,
    // so only the hash tells that it is not the one asked for. The cases with a false size or type
    // are whole deflated streams as well; there the fault shows only after inflating.
    const std::vector<LooseCase> cases = {
        {"plain text", text, as_written},
        {"plain with a zero byte", std::string("a\0b\n", 4), as_written},
        {"plain and empty", "", as_written},
        {"bad UTF-8 past the first 8,000 bytes", std::string(9000, 'a') + "\xFF", as_written},
        {"bytes after the stream", text, [](const std::string& file, const std::string&) { return file + "junk"; }},
        {"cut short in the header", text, [](const std::string& file, const std::string&) { return cut_to(file, 3); },
         false, false, true},
        {"cut short in the middle", text,
         [](const std::string& file, const std::string&) { return cut_to(file, file.size() / 2); }, false, false, true},
        {"cut short before the check sum", text,
         [](const std::string& file, const std::string&) { return cut_to(file, file.size() - 1); }, false, false, true},
        {"cut short with a size that is not plain", text,
         [](const std::string&, const std::string& c) {
             // The leading zero makes the header one that is not plain, and the cut makes the
             // stream one that libgit2 would not return from. The two are joined so that an odd
             // header does not send a cut file to libgit2.
             const std::string whole = deflated("blob 0" + std::to_string(c.size()) + std::string(1, '\0') + c);
             return cut_to(whole, whole.size() / 2);
         },
         false, false, true},
        {"cut short beside a good packed copy", text,
         [](const std::string& file, const std::string&) { return cut_to(file, file.size() / 2); }, true, false, true},
        {"another blob under this id", text,
         [](const std::string&, const std::string&) { return deflated("blob 23" + std::string(1, '\0') + "another blob's content\n"); }},
        {"a size larger than the content", text,
         [](const std::string&, const std::string& c) { return deflated("blob " + std::to_string(c.size() + 5) + std::string(1, '\0') + c); }},
        {"a size smaller than the content", text,
         [](const std::string&, const std::string& c) { return deflated("blob " + std::to_string(c.size() - 1) + std::string(1, '\0') + c); }},
        {"a size with a leading zero", text,
         [](const std::string&, const std::string& c) { return deflated("blob 0" + std::to_string(c.size()) + std::string(1, '\0') + c); }},
        {"typed as a tree", text,
         [](const std::string&, const std::string& c) { return deflated("tree " + std::to_string(c.size()) + std::string(1, '\0') + c); }},
        {"not deflated", text, [](const std::string&, const std::string& c) { return "blob " + std::to_string(c.size()) + std::string(1, '\0') + c; }},
        {"empty file", text, [](const std::string&, const std::string&) { return std::string(); }},
        {"a folder in its place", text, as_written, false, true},
        {"a FIFO in its place", text, as_written, false, false, true, true},
    };
    // The lines below call libgit2 directly, and it has to be initialised before its first call.
    libgit::init();
    for (const LooseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new repository for each case, so that no damage, pack or folder from one case is there
        // for the next.
        SessionRepo repo;
        const fs::path gitdir = repo.workspace().gitdir();
        const std::string id = stored_blob(repo, "case", c.content);
        if (c.packed_too) {
            // A pack holding the blob, and its loose file back beside it.
            const fs::path file = gitdir / "objects" / id.substr(0, 2) / id.substr(2);
            // Kept before the repack, because `-d` also removes loose objects that a pack now
            // holds.
            const std::string loose = testing_support::read_file(file);
            // `repack -a` packs what is reachable, and no commit or tree names this blob. The tag
            // makes it reachable; without it the pack would lack the blob and the case would test
            // a cut file with no good copy.
            repo.workspace().git_dir({"tag", "keep", id});
            repo.workspace().git_dir({"repack", "-a", "-d", "-q"});
            // The two-digit folder may have gone with its last loose object, so it is made again
            // before the file is put back.
            fs::create_directories(file.parent_path());
            testing_support::write_file(file, loose);
        }
        // A loose object lies under the first two hex digits of its id, in a file named by the
        // other 38.
        const fs::path file = gitdir / "objects" / id.substr(0, 2) / id.substr(2);
        const std::string written = testing_support::read_file(file);
        fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
        fs::remove(file);
        if (c.folder) {
            fs::create_directories(file);
        } else if (c.fifo) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else {
            testing_support::write_file(file, c.shape(written, c.content));
        }
        // Where libgit2 comes back, its own reading is the expectation, so the table states no
        // verdicts. A cut file or a FIFO must not be handed to it: alone, such a case expects the
        // defaults, Unreadable and Missing.
        Libgit2Reading expected;
        if (!c.cut) {
            expected = libgit2_verdicts(gitdir, id);
        } else if (c.packed_too) {
            // With a good copy in the pack the damage must not show at all, so the content git
            // stored is expected, whole.
            expected = {BinaryVerdict::Text, sessions::MergedContent::Text, blob::Bytes{c.content}};
        }
        const auto& [side, merged, whole] = expected;
        // `remove_all` because the thing in the way may be a folder as well as a file or a FIFO;
        // writing to the FIFO without removing it first would wait for a reader.
        const auto put_back = [&] {
            fs::remove_all(file);
            testing_support::write_file(file, written);  // for the fixture's check of the store
        };

        // Many cases store the same text and so share one blob id. A verdict remembered from an
        // earlier case would answer for this one without its damaged object ever being opened.
        sessions::forget_blob_verdicts();
        auto verdicts = sessions::read_side_verdicts(gitdir, {{"p", {id}}});
        ASSERT_TRUE(verdicts.ok()) << verdicts.error();
        EXPECT_EQ(verdicts->at("p"), side);

        // A tree holding the blob at "p", written as it is: nothing checks what its entry names.
        git_repository* raw = nullptr;
        ASSERT_EQ(git_repository_open(&raw, gitdir.c_str()), 0);
        git_oid oid{}, tree_id{};
        ASSERT_EQ(git_oid_fromstr(&oid, id.c_str()), 0);
        // One tree entry as git stores it: mode, space, name, a NUL, then the 20 raw bytes of the
        // id and not its 40 hex digits. Here that is 9 + 20 = 29 bytes. Writing the body straight
        // to the store needs no index, and so no command that would want to read the damaged blob.
        const std::string tree_body =
            "100644 p" + std::string(1, '\0') + std::string(reinterpret_cast<const char*>(oid.id), GIT_OID_RAWSZ);
        git_odb* odb = nullptr;
        ASSERT_EQ(git_repository_odb(&odb, raw), 0);
        ASSERT_EQ(git_odb_write(&tree_id, odb, tree_body.data(), tree_body.size(), GIT_OBJECT_TREE), 0);
        git_odb_free(odb);
        auto contents = sessions::merged_contents_in(raw, libgit::hex(tree_id), {"p"});
        git_repository_free(raw);
        auto blobs = sessions::read_tree_blobs(gitdir, libgit::hex(tree_id), {"p"});
        // Put back before the checks that follow, because a failing ASSERT leaves the test at once
        // and the store would then reach the teardown damaged.
        put_back();
        ASSERT_TRUE(contents.ok()) << contents.error();
        EXPECT_EQ(contents->at("p"), merged);
        ASSERT_TRUE(blobs.ok()) << blobs.error();
        EXPECT_EQ(blobs->at("p"), whole);
    }
}

// The verdicts read while the store of `gitdir` holds no object (its objects set aside in
// `aside_in` meanwhile, and put back after): only what was judged beforehand is answered.
tolvane::Result<std::map<std::string, BinaryVerdict>> verdicts_out_of_reach(const fs::path& gitdir,
                                                                           const fs::path& aside_in,
                                                                           const sessions::ConflictSides& sides) {
    // A rename moves the whole store in one step and leaves the objects themselves untouched. It
    // needs `aside_in` on the same file system as `gitdir`; across two, `fs::rename` throws.
    fs::rename(gitdir / "objects", aside_in / "objects-aside");
    // git takes a folder for a repository only if it has an `objects` folder. With an empty one
    // the repository still opens, so a path that was not judged before comes out Unreadable and
    // the call itself succeeds.
    fs::create_directories(gitdir / "objects" / "pack");
    auto remembered = sessions::read_side_verdicts(gitdir, sides);
    // The empty store must go first, since a folder cannot be renamed over one that still has
    // `pack` in it. The answer was taken before this and is returned only once the real objects
    // are back.
    fs::remove_all(gitdir / "objects");
    fs::rename(aside_in / "objects-aside", gitdir / "objects");
    return remembered;
}

// The foresight judges, while git merges, the sides of the paths both commits changed from the
// base, each its own way: what it remembered is what a fresh reading gives, and it reads nothing
// else (with the store emptied after it, only what it judged is still answered).
// A side both changed lies in the store as a loose file too large to read plainly and cut short
// (or a FIFO) that no pack holds: git's merge fails on it, and the foresight, which libgit2's own
// reading of such a file would hold up for ever (and the preview with it, which waits for the
// foresight), leaves it to the judging after the merge. Every other side is still foreseen.
TEST(SideForesight, NeverWaitsOnALooseSideItCannotReadPlainly) {
    struct Case {
        const char* name;
        bool fifo;
    };
    for (const Case& c : {Case{"cut short", false}, Case{"a FIFO", true}}) {
        SCOPED_TRACE(c.name);
        SessionRepo repo;
        // Digits of a long walk: too little compressible for a loose file small enough to read whole.
        std::string large;
        // The product wraps at 32 bits, which is defined for unsigned numbers, and gives digits
        // with little pattern. The text is the same on every run, so the size of its deflated form
        // is too.
        for (unsigned n = 1; large.size() < 60'000; ++n) large += std::to_string(n * 2654435761u) + " ";
        // `checkout -B` creates the branch at `from` or moves it there. Each call writes both
        // files, and the id it returns is that of the new commit.
        const auto commit = [&](const std::string& branch, const std::string& from, const std::string& big,
                                const std::string& small) {
            repo.git({"checkout", "-q", "-B", branch, from});
            testing_support::write_file(repo.worktree() / "big.txt", big);
            testing_support::write_file(repo.worktree() / "small.txt", small);
            repo.git({"add", "-A"});
            repo.git({"commit", "-q", "-m", branch});
            return repo.git({"rev-parse", "HEAD"});
        };
        const std::string base = commit("base", "HEAD", large + "base\n", "base\n");
        // Both sides start from `base` and change both files, each in its own way, which is what
        // makes the foresight look at them.
        const std::string ours = commit("ours", base, large + "ours\n", "ours\n");
        const std::string theirs = commit("theirs", base, large + "theirs\n", "theirs\n");
        const fs::path gitdir = repo.workspace().gitdir();
        const std::string cut_id = repo.git({"rev-parse", ours + ":big.txt"});
        const fs::path loose = gitdir / "objects" / cut_id.substr(0, 2) / cut_id.substr(2);
        // Guards what the case rests on: if the digits deflated to a small file, it could be read
        // plainly and the test would pass without meeting the danger it is about. It also shows
        // that git left the object loose.
        ASSERT_GT(fs::file_size(loose), 20'000u);
        const std::string whole = testing_support::read_file(loose);
        fs::remove(loose);
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(loose.c_str(), 0644), 0);
        } else {
            std::ofstream(loose, std::ios::binary) << whole.substr(0, whole.size() / 2);
        }

        sessions::forget_blob_verdicts();
        // Bounds only a foresight that never ends, far beyond what one takes at any slowness.
        auto foreseen = std::make_shared<std::promise<void>>();
        // The thread may outlive this function if the foresight hangs. That is why the promise is
        // shared and the lambda takes its captures by value: a reference to a local would dangle
        // after the early return.
        std::future<void> done = foreseen->get_future();
        std::thread([gitdir, base, ours, theirs, foreseen] {
            {
                // The inner block ends before the promise is set, so the foresight's destructor is
                // inside the time limit as well as `finish()`.
                sessions::SideForesight foresight(gitdir, base, ours, theirs);
                foresight.finish();
            }
            foreseen->set_value();
        }).detach();
        // A plain `join` would hang the whole run if the foresight hung. Waiting on the future
        // turns that into a failure, after which the good object is put back for the teardown.
        if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            ADD_FAILURE() << "the foresight never ended";
            fs::remove(loose);
            std::ofstream(loose, std::ios::binary) << whole;
            return;  // its thread is left to the process's end
        }
        // The plain side was foreseen: answered with every object out of reach.
        const sessions::ConflictSides sides{
            {"small.txt", {repo.git({"rev-parse", ours + ":small.txt"}), repo.git({"rev-parse", theirs + ":small.txt"})}}};
        auto remembered = verdicts_out_of_reach(gitdir, repo.workspace().root(), sides);
        ASSERT_TRUE(remembered.ok()) << remembered.error();
        EXPECT_EQ(remembered->at("small.txt"), BinaryVerdict::Text);
        // The teardown's `git fsck` reads the store: the good object back in place.
        fs::remove(loose);
        // The file in the way was removed first: opening a FIFO for writing would block, with
        // nobody reading it.
        std::ofstream(loose, std::ios::binary) << whole;
    }
}

TEST(SideForesight, RemembersOfTheSidesBothChangedWhatAFreshReadingGives) {
    SessionRepo repo;
    // Over the foresight's 1 MiB and too little compressible for a small loose file: left to the
    // judging after the merge.
    std::string large;
    // 1,100,000 bytes is past 1 MiB, which is 1,048,576. The digits are made as in the test
    // before, so that the deflated object stays large too.
    for (unsigned n = 1; large.size() < 1'100'000; ++n) large += std::to_string(n * 2654435761u) + " ";
    struct Path {
        const char* path;
        std::optional<std::string> base, ours, theirs;  // none: no file
        bool foreseen;
    };
    // The rows marked false are the ways a path falls outside the foresight: both sides made the
    // same change, only one side changed it, one side deleted it, or the sides are too large. The
    // names with spaces, a tab, a bad byte and deep folders show that paths are taken as bytes.
    const std::vector<Path> table = {
        {"text.txt", "base\n", "ours\n", "theirs\n", true},
        {"zero byte.dat", "base\n", std::string("o\0urs", 5), "theirs\n", true},
        {"late bad byte.txt", "base\n", std::string(9000, 'a') + "\xFF", "theirs\n", true},
        {"added on both.txt", std::nullopt, "ours\n", "theirs\n", true},
        {"deep/er/still/file.txt", "base\n", "ours\n", "theirs\n", true},
        {"odd \xFF name\t.txt", "base\n", "ours\n", "theirs\n", true},
        {"same change.txt", "base\n", "both\n", "both\n", false},
        {"ours only.txt", "base\n", "ours\n", "base\n", false},
        {"theirs only.txt", "base\n", "base\n", "theirs\n", false},
        {"large.txt", "base\n", large + "ours\n", large + "theirs\n", false},
        {"deleted by theirs.txt", "base\n", "ours\n", std::nullopt, false},
    };
    // `side` picks the column of the table for the branch being written, so one lambda makes all
    // three commits.
    const auto commit = [&](const std::string& branch, const std::string& from, auto side) {
        repo.git({"checkout", "-q", "-B", branch, from});
        for (const Path& p : table) {
            const fs::path file = repo.worktree() / p.path;
            // The lambdas return the optional by value; bound to a const reference, that copy
            // lives to the end of the loop's turn.
            const std::optional<std::string>& content = side(p);
            if (content) {
                // Verdicts are kept by blob id. If two paths shared a blob, one that was foreseen
                // would answer for one that was not, and the rows marked false would fail.
                testing_support::write_file(file, *content + p.path);  // no two paths share a blob
            } else {
                // Removing a file that is not there does nothing, which is what happens in the
                // base commit for the path added on both sides.
                fs::remove(file);
            }
        }
        // A link both changed, and a path that is a file on one side and a folder on the other.
        fs::remove(repo.worktree() / "link");
        // `kind` is a file on two of the branches and a folder on the third, so whatever the
        // checkout left is cleared in full. The link goes first as well, because `create_symlink`
        // fails on a name already taken.
        fs::remove_all(repo.worktree() / "kind");
        fs::create_symlink(branch == "base" ? "to base" : "to " + branch, repo.worktree() / "link");
        testing_support::write_file(repo.worktree() / (branch == "theirs" ? "kind/inner" : "kind"), branch + "\n");
        repo.git({"add", "-A"});
        repo.git({"commit", "-q", "--allow-empty", "-m", branch});
        return repo.git({"rev-parse", "HEAD"});
    };
    const std::string base = commit("base", "HEAD", [](const Path& p) { return p.base; });
    const std::string ours = commit("ours", base, [](const Path& p) { return p.ours; });
    const std::string theirs = commit("theirs", base, [](const Path& p) { return p.theirs; });

    sessions::ConflictSides sides;
    std::map<std::string, bool> foreseen;
    for (const Path& p : table) {
        std::vector<std::string> ids;
        // `cat-file -e` only asks whether the path exists in the commit. The path that theirs
        // deleted therefore gets one id, where `rev-parse` on the missing side would fail.
        for (const std::string& commit_id : {ours, theirs})
            if (repo.try_git({"cat-file", "-e", commit_id + ":" + p.path}).ok)
                ids.push_back(repo.git({"rev-parse", commit_id + ":" + p.path}));
        sides.emplace_back(p.path, ids);
        foreseen[p.path] = p.foreseen;
    }
    // A link's blob is its target text, here "to ours" and "to theirs", so it is judged like any
    // other content both sides changed.
    sides.emplace_back("link", std::vector<std::string>{repo.git({"rev-parse", ours + ":link"}),
                                                        repo.git({"rev-parse", theirs + ":link"})});
    foreseen["link"] = true;
    // On theirs `kind` is a folder and has no blob, so only the id from ours is listed, and the
    // path is not one that the foresight judges.
    sides.emplace_back("kind", std::vector<std::string>{repo.git({"rev-parse", ours + ":kind"})});
    foreseen["kind"] = false;

    const fs::path gitdir = repo.workspace().gitdir();
    sessions::forget_blob_verdicts();
    auto fresh = sessions::read_side_verdicts(gitdir, sides);
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    // Forgotten a second time, because the fresh reading has just remembered every one of these
    // blobs. Without this the foresight could do nothing and the comparison would still hold.
    sessions::forget_blob_verdicts();
    {
        sessions::SideForesight foresight(gitdir, base, ours, theirs);
        foresight.finish();
    }
    // Every object out of reach: only what was judged beforehand is still answered.
    auto remembered = verdicts_out_of_reach(gitdir, repo.workspace().root(), sides);
    ASSERT_TRUE(remembered.ok()) << remembered.error();
    for (const auto& [path, verdict] : *fresh) {
        SCOPED_TRACE(path);
        // Unreadable is also what a path that was not foreseen gives below. A fresh reading that
        // failed would match it by accident, so that is ruled out first.
        EXPECT_NE(verdict, BinaryVerdict::Unreadable);
        // Equality works in both directions: a foreseen path must keep its true verdict, and one
        // marked false must be Unreadable, which shows that the foresight did not judge it after
        // all.
        EXPECT_EQ(remembered->at(path), foreseen.at(path) ? verdict : BinaryVerdict::Unreadable);
    }
    EXPECT_EQ(fresh->at("zero byte.dat"), BinaryVerdict::Binary);
    // The bad byte is at offset 9000, past the 8,000 that are tested, so this side counts as text.
    EXPECT_EQ(fresh->at("late bad byte.txt"), BinaryVerdict::Text);

    // A foresight on commits that are not there, or dropped at once, judges nothing and fails nothing.
    sessions::forget_blob_verdicts();
    { sessions::SideForesight nothing(gitdir, std::string(40, 'e'), ours, theirs); }
    { sessions::SideForesight dropped(gitdir, base, ours, theirs); }
    { sessions::SideForesight elsewhere(repo.workspace().root() / "no repository", base, ours, theirs); }
    // The store is whole again here, so a difference could come only from a wrong verdict that one
    // of the three foresights had left behind.
    auto again = sessions::read_side_verdicts(gitdir, sides);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, *fresh);
}

TEST(PathHoldsBinaryConflict, FilesFollowTheTable) {
    testing_support::TempHome home;
    const fs::path dir = home.root() / "files";
    struct FileCase {
        std::string name;
        std::optional<std::string> content;
        BinaryVerdict verdict;
    };
    // A file differs from a blob at exactly 8,000 bytes. A blob's size is known, so a lead byte at
    // its end is an error; a file whose first 8,000 bytes are all there is taken as cut, and the
    // same bytes are Text. At 7,999 the end of the file has been seen, and the verdict is Binary
    // again.
    const std::vector<FileCase> cases = {
        {"missing", std::nullopt, BinaryVerdict::Unreadable},
        {"text", "hello\n", BinaryVerdict::Text},
        {"NUL", std::string("a\0b", 3), BinaryVerdict::Binary},
        {"invalid UTF-8", "abc\xFF" "def", BinaryVerdict::Binary},
        {"lead byte last of exactly 8000", std::string(7999, 'a') + "\xC3", BinaryVerdict::Text},
        {"lead byte last of 7999", std::string(7998, 'a') + "\xC3", BinaryVerdict::Binary},
        {"cut character at 8000 in a longer file", text_with_e_at(9000, 7999), BinaryVerdict::Text},
        {"NUL past 8000", std::string(8000, 'a') + std::string(1, '\0'), BinaryVerdict::Text},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.name;
        // The "missing" case has no content and writes nothing, so its path does not exist when it
        // is judged.
        if (c.content) testing_support::write_file(file, *c.content);
        EXPECT_EQ(sessions::path_holds_binary_conflict(file), c.verdict);
    }
}

// A commit holding `files` (content by path) in the session; its tree id.
std::string committed_tree(SessionRepo& repo, const std::map<std::string, std::string>& files) {
    // `add -A` takes in everything in the worktree, not only `files`, so a caller can put further
    // files there beforehand and have them in the same tree. `HEAD^{tree}` gives the id of the
    // commit's tree, not of the commit.
    for (const auto& [path, content] : files) testing_support::write_file(repo.worktree() / path, content);
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "blobs"});
    return repo.git({"rev-parse", "HEAD^{tree}"});
}

TEST(ReadTreeBlobs, ReadsWholeUpToTheLimitAndJudgesLargerByTheHeader) {
    SessionRepo repo;
    const fs::path big = repo.worktree() / "big.bin";
    const fs::path limit = repo.worktree() / "limit.bin";
    // Made before `committed_tree` so that its `add -A` commits them. The two sizes lie on either
    // side of the limit: exactly at it, and one byte over.
    checkpoint_fixture::sparse_file(big, sessions::CONFLICT_READ_LIMIT + 1);
    checkpoint_fixture::sparse_file(limit, sessions::CONFLICT_READ_LIMIT);
    const std::string tree = committed_tree(repo, {{"a.txt", "alpha\n"}, {"d/e/f.txt", "deep\n"}});
    // Seven paths are asked for and six answered, because "a.txt" is there twice and the answer is
    // keyed by path. "d" is a folder: it exists in the tree but is no blob, and so counts as
    // Missing like "absent".
    const std::vector<std::string> paths = {"a.txt", "d/e/f.txt", "big.bin", "limit.bin", "d", "absent", "a.txt"};
    auto blobs = sessions::read_tree_blobs(repo.workspace().gitdir(), tree, paths);
    ASSERT_TRUE(blobs.ok()) << blobs.error();
    EXPECT_EQ(blobs->size(), 6u);
    EXPECT_EQ(blobs->at("a.txt"), ConflictBlob(blob::Bytes{"alpha\n"}));
    EXPECT_EQ(blobs->at("d/e/f.txt"), ConflictBlob(blob::Bytes{"deep\n"}));
    EXPECT_EQ(blobs->at("big.bin"), ConflictBlob(blob::TooLarge{}));
    // Checked first because `std::get` throws when the variant holds another kind. Only the size
    // is compared after that, which is enough to show that the blob was not cut at the limit.
    ASSERT_TRUE(std::holds_alternative<blob::Bytes>(blobs->at("limit.bin")));
    EXPECT_EQ(std::get<blob::Bytes>(blobs->at("limit.bin")).content.size(), sessions::CONFLICT_READ_LIMIT);
    EXPECT_EQ(blobs->at("d"), ConflictBlob(blob::Missing{}));
    EXPECT_EQ(blobs->at("absent"), ConflictBlob(blob::Missing{}));
}

TEST(ReadTreeBlobs, FailuresNameTheTreeOrTheRepository) {
    SessionRepo repo;
    const fs::path gitdir = repo.workspace().gitdir();
    // An id that does not parse is named as it was given. One that parses is named in git's own
    // lower case, so forty `A` come back as forty `a`.
    auto unparsable = sessions::read_tree_blobs(gitdir, "not-an-id", {"a"});
    ASSERT_FALSE(unparsable.ok());
    EXPECT_EQ(unparsable.error().rfind("Failed to read the merged tree not-an-id: ", 0), 0u) << unparsable.error();
    auto missing = sessions::read_tree_blobs(gitdir, std::string(40, 'A'), {"a"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("Failed to read the merged tree " + std::string(40, 'a') + ": ", 0), 0u)
        << missing.error();
    // The list of paths is empty, and the call still fails: the repository is opened before it
    // matters whether there is anything to read.
    auto unopened = sessions::read_tree_blobs(repo.workspace().root() / "nothing", std::string(40, 'a'), {});
    ASSERT_FALSE(unopened.ok());
    EXPECT_EQ(unopened.error().rfind("Failed to open the project repository: ", 0), 0u) << unopened.error();
}

// A merged tree one of whose folders cannot be read at first (its object is not in the store yet)
// is judged again once it can: a path its reading could not reach is not remembered as having no
// blob, which would leave that conflict without a shape in every later preview of the merge.
TEST(MergedContentsIn, APathTheTreeCouldNotBeReadForIsJudgedAgainLater) {
    SessionRepo repo;
    sessions::forget_blob_verdicts();
    const std::string tree = committed_tree(repo, {{"a.txt", "alpha\n"}, {"d/x.txt", "deep\n"}});
    const std::string folder = repo.git({"rev-parse", tree + ":d"});
    const fs::path object = repo.workspace().gitdir() / "objects" / folder.substr(0, 2) / folder.substr(2);
    const fs::path aside = repo.workspace().root() / "folder-object";
    // The test moves the folder's object as a file, so it has to be loose. In a pack it would stay
    // readable, and the first reading would find the path.
    ASSERT_TRUE(fs::exists(object));
    libgit::init();
    // The repository is opened anew for each reading, so that no object libgit2 keeps in memory
    // for one handle can answer in place of the store.
    const auto contents = [&] {
        git_repository* raw = nullptr;
        EXPECT_EQ(git_repository_open(&raw, repo.workspace().gitdir().c_str()), 0);
        auto merged = sessions::merged_contents_in(raw, tree, {"a.txt", "d/x.txt", "absent"});
        git_repository_free(raw);
        return merged;
    };
    using sessions::MergedContent;

    fs::rename(object, aside);
    // One folder that cannot be read does not fail the call: its path is Missing, which looks the
    // same as a path the tree does not have. Only a later reading tells the two apart.
    auto unreadable = contents();
    ASSERT_TRUE(unreadable.ok()) << unreadable.error();
    EXPECT_EQ(unreadable->at("d/x.txt"), MergedContent::Missing);
    fs::rename(aside, object);

    // The first turn has to read the folder after the failure, the second may answer from what the
    // first remembered. Both must agree, and "absent" must stay Missing, since the tree could be
    // read in full.
    for (int again = 0; again < 2; ++again) {
        SCOPED_TRACE(again ? "remembered" : "read");
        auto readable = contents();
        ASSERT_TRUE(readable.ok()) << readable.error();
        EXPECT_EQ(*readable, (std::map<std::string, MergedContent>{{"a.txt", MergedContent::Text},
                                                                    {"d/x.txt", MergedContent::Text},
                                                                    {"absent", MergedContent::Missing}}));
    }
}

TEST(ConflictShapeOf, FollowsTheTable) {
    const sessions::StageMasks masks = {
        {"both", 0b1110}, {"added", 0b1100}, {"ours-only", 0b0110}, {"theirs-only", 0b1010}};
    const std::map<std::string, ConflictBlob> blobs = {
        {"both", blob::Bytes{"<<<<<<< a\n=======\n>>>>>>> b\n"}},
        {"added", blob::Bytes{"text\n"}},
        {"nul", blob::Bytes{std::string("a\0", 2)}},
        {"invalid", blob::Bytes{"a\xFF"}},
        {"large", blob::TooLarge{}},
        {"gone", blob::Missing{}},
        {"flagged", blob::Bytes{"text\n"}},
        {"unflagged", blob::Bytes{"text\n"}},
    };
    // A flag set to true makes a path binary whatever its merged blob looks like: "flagged" and
    // "unflagged" hold the same text and differ only here. Paths without a flag are judged by
    // their blob.
    const std::map<std::string, bool> flags = {{"flagged", true}, {"unflagged", false}};
    struct ShapeCase {
        std::string path;
        std::optional<ConflictShape> shape;
    };
    // The one-sided paths have no blob in the table and still get a shape, so the mask is enough
    // for modify/delete. Without a mask, a missing blob and an unknown path both give no shape,
    // which is not the same as text.
    const std::vector<ShapeCase> cases = {
        {"both", ConflictShape::Text},
        {"added", ConflictShape::Text},  // no base: not one-sided
        {"ours-only", ConflictShape::ModifyDelete},
        {"theirs-only", ConflictShape::ModifyDelete},
        {"nul", ConflictShape::Binary},
        {"invalid", ConflictShape::Binary},
        {"large", ConflictShape::Binary},
        {"gone", std::nullopt},
        {"unknown", std::nullopt},
        {"flagged", ConflictShape::Binary},
        {"unflagged", ConflictShape::Text},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(sessions::conflict_shape(c.path, masks, blobs, flags), c.shape);
    }
    EXPECT_EQ(sessions::shape_name(ConflictShape::ModifyDelete), "modify_delete");
    EXPECT_EQ(sessions::shape_name(ConflictShape::Binary), "binary");
    EXPECT_EQ(sessions::shape_name(ConflictShape::Text), "text");
}

TEST(CollectConflictFiles, FromTheWorktreeSkipsWhatCannotBeResolvedAsText) {
    testing_support::TempHome home;
    // An ordinary folder and no repository: the collecting needs only the files and the two lists
    // it is given.
    const fs::path worktree = home.root() / "wt";
    const std::string markers = "top\n<<<<<<< HEAD\nours\n=======\ntheirs\n>>>>>>> main\n";
    testing_support::write_file(worktree / "t.txt", markers);
    testing_support::write_file(worktree / "bin.dat", std::string("a\0b", 3));
    testing_support::write_file(worktree / "md.txt", "no markers here\n");
    testing_support::write_file(worktree / "md-marked.txt", markers);
    testing_support::write_file(worktree / "inline.txt", "x <<<<<<< not at a line start\n");
    testing_support::LogCapture logs(logging::Level::warn);
    // The second list names the one-sided paths, but being on it does not decide alone.
    // "md-marked.txt" has markers at the start of a line and is kept; "inline.txt" has them only
    // in mid-line and is skipped. The empty path is passed over without a record.
    auto files = sessions::collect_conflict_files(worktree, {"t.txt", "", "bin.dat", "md.txt", "md-marked.txt", "inline.txt"},
                                                  {"md.txt", "md-marked.txt", "inline.txt"},
                                                  sessions::SessionSide::Ours, "abc");
    ASSERT_TRUE(files.ok()) << files.error();
    const std::vector<ConflictFile> expected = {{"t.txt", markers, "ours", "abc"},
                                                {"md-marked.txt", markers, "ours", "abc"}};
    EXPECT_EQ(*files, expected);
    EXPECT_TRUE(logs.contains("Skipping unmergeable binary conflict in bin.dat"));
    EXPECT_TRUE(logs.contains("Skipping unmerged md.txt: it is a modify/delete, so git wrote no conflict markers and "
                              "there is nothing to resolve as text"));
    EXPECT_TRUE(logs.contains("Skipping unmerged inline.txt: "));

    // A conflicted link is read as its target text, never followed.
    testing_support::write_file(home.root() / "secret", "not to be read\n");
    // The link's target is an existing, readable file, so following it would succeed and return
    // the wrong text. The expected content is the target's path.
    fs::create_symlink(home.root() / "secret", worktree / "lnk");
    auto link = sessions::collect_conflict_files(worktree, {"lnk"}, {}, sessions::SessionSide::Ours, "abc");
    ASSERT_TRUE(link.ok()) << link.error();
    EXPECT_EQ(*link, (std::vector<ConflictFile>{{"lnk", (home.root() / "secret").string(), "ours", "abc"}}));

    // One file that cannot be read fails the whole call, although "t.txt" before it was readable:
    // a list with a conflict left out would look complete.
    auto missing = sessions::collect_conflict_files(worktree, {"t.txt", "gone.txt"}, {}, sessions::SessionSide::Ours, "abc");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Failed to read conflicted file gone.txt: No such file or directory");
}

TEST(CollectConflictFiles, FromBlobsFailsOnATooLargeOrMissingBlob) {
    const std::string markers = "<<<<<<< main\na\n=======\nb\n>>>>>>> session\n";
    const std::map<std::string, ConflictBlob> blobs = {
        {"t.txt", blob::Bytes{markers}}, {"large", blob::TooLarge{}}, {"gone", blob::Missing{}},
        {"bin", blob::Bytes{std::string("\0", 1)}}};
    // "bin" is left out and the call succeeds, since a binary conflict has nothing to merge as
    // text. That is different from the paths below, whose content is not known.
    auto files = sessions::collect_conflict_files_from({"t.txt", "bin"}, blobs, {}, sessions::SessionSide::Theirs, "t");
    ASSERT_TRUE(files.ok()) << files.error();
    EXPECT_EQ(*files, (std::vector<ConflictFile>{{"t.txt", markers, "theirs", "t"}}));
    // Too large, missing and not in the map at all give the same failure. A good path stands
    // before each, so the failure is seen to win over what had been gathered.
    for (const std::string path : {"large", "gone", "unknown"}) {
        SCOPED_TRACE(path);
        auto failed = sessions::collect_conflict_files_from({"t.txt", path}, blobs, {}, sessions::SessionSide::Theirs, "t");
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), "Failed to read conflicted file " + path);
    }
}

TEST(ConflictJson, NullOrAnArrayOfFourStringKeysInOrder) {
    // No list and an empty list are told apart in the JSON, as null and [].
    EXPECT_EQ(sessions::conflict_json(std::nullopt).dump(), "null");
    EXPECT_EQ(sessions::conflict_json(std::vector<ConflictFile>{}).dump(), "[]");
    // JSON text must be UTF-8, and nlohmann's `dump` throws by default on bytes that are not. Each
    // bad byte here, the FF in the path and the unfinished C3 in the content, comes out as one
    // U+FFFD, which is EF BF BD.
    const std::vector<ConflictFile> files = {{"caf\xFF.txt", "x\xC3", "ours", "abc"}};
    // Compared as text so that the order of the keys counts too: path, conflicted, session_side,
    // target is not the alphabetical order that nlohmann's default object would give.
    EXPECT_EQ(sessions::conflict_json(files).dump(),
              "[{\"path\":\"caf\xEF\xBF\xBD.txt\",\"conflicted\":\"x\xEF\xBF\xBD\",\"session_side\":\"ours\","
              "\"target\":\"abc\"}]");
}

}  // namespace conflicts_test
}  // namespace
