// The attachment store on real folders: id and name rules, streamed uploads, whole additions,
// copies, listing, removal, and the metadata file's reader.
#include "attachments/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "lib/uuid.h"
#include "streamed_write/files.h"
#include "streamed_write/streams.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/temp_home.h"

namespace {
namespace store_test {

namespace fs = std::filesystem;
using attachments::AttachmentRef;
using attachments::Meta;
using transcript::AttachmentKind;

// A 64-bit unit, matching the type in which the store reports sizes.
constexpr std::uint64_t MIB = 1024 * 1024;

// The unnamed stream is closed at the end of the statement, so the bytes are on disk for the code
// called next. The parent folder must already exist.
void spill(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// The form of ids the store makes itself. It is stricter than the rule for ids passed in, which
// takes either case and other lengths.
bool lower_hex_32(const std::string& id) {
    if (id.size() != 32) return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A read-only view of `size` zero bytes that costs no memory until read (and reading maps only
// the shared zero page), so the 1024 MB limit can be tested for real.
class ZeroBytes {
public:
    // A failed mapping is MAP_FAILED and not null, and a constructor cannot return it, so callers
    // check ok() before they use view().
    explicit ZeroBytes(std::size_t size) : size_(size) {
        data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    ~ZeroBytes() {
        if (data_ != MAP_FAILED) ::munmap(data_, size_);
    }
    // The view borrows the mapping and must not outlive this object.
    std::string_view view() const { return {static_cast<const char*>(data_), size_}; }
    bool ok() const { return data_ != MAP_FAILED; }

private:
    std::size_t size_;
    void* data_;
};

// The attachments folder is deliberately not created here: several tests check that a refused call
// has not made it, or that listing works without it.
class AttachmentStore : public ::testing::Test {
protected:
    testing_support::TempDir temp;
    // Depends on temp being declared, and so initialised, before it.
    fs::path folder = temp.path() / "ws" / "conversations" / "c1" / "attachments";
    streamed_write::Streams streams;
};

TEST_F(AttachmentStore, IdsAreHexDigitsOfEitherCaseAndNothingElse) {
    struct Case {
        std::string id;
        bool accepted;
    };
    // The NUL row needs an explicit length; without it the id would shrink to "a", which is valid
    // hex and would be accepted.
    const std::vector<Case> cases = {
        {"ABCDEF", true}, {"0a9F", true},   {"", false},    {"a/b", false},        {"a-b", false},
        {"a.b", false},   {"..", false},    {"ab ", false}, {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto root = attachments::attachment_root(folder, c.id);
        if (c.accepted) {
            ASSERT_TRUE(root.ok());
            // The path is only joined: the attachment need not exist for its id to be accepted.
            EXPECT_EQ(*root, folder / c.id);
            continue;
        }
        ASSERT_FALSE(root.ok());
        EXPECT_EQ(root.error(), "Invalid attachment");
        // Every operation that takes an id refuses it the same way and touches nothing.
        auto meta = attachments::pending_meta(folder, c.id);
        ASSERT_FALSE(meta.ok());
        EXPECT_EQ(meta.error(), "Invalid attachment");
        auto removed = attachments::remove(folder, c.id, streams);
        ASSERT_FALSE(removed.ok());
        EXPECT_EQ(removed.error(), "Invalid attachment");
        auto finished = attachments::finish(folder, c.id, streams);
        ASSERT_FALSE(finished.ok());
        EXPECT_EQ(finished.error(), "Invalid attachment");
        // This one returns a plain bool, so a malformed id looks the same as one that is not
        // pending.
        EXPECT_FALSE(attachments::is_pending(folder, c.id));
    }
    // Checked after the loop, so it covers the accepted ids as well: working out a path creates
    // nothing.
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(AttachmentStore, NamesAreReducedToOneSafeFileNameAndTheMetadataIsCompactKindFirst) {
    struct Case {
        const char* why;
        std::string given;
        std::string kept;
    };
    // A path keeps only its last part, so "../../report.pdf" becomes "report.pdf". Names with
    // nothing usable left fall back to "attachment", and a NUL discards the whole name instead of
    // cutting it short.
    const std::vector<Case> cases = {
        {"a path", "../../report.pdf", "report.pdf"},
        {"accents", "résumé.pdf", "résumé.pdf"},
        {"nothing", "", "attachment"},
        {"a parent", "..", "attachment"},
        {"a NUL", std::string("a\0b", 3), "attachment"},
        {"a quote", "say \"hi\".txt", "say \"hi\".txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto ref = attachments::add_bytes(folder, c.given, AttachmentKind::image, "png");
        ASSERT_TRUE(ref.ok()) << ref.error();
        EXPECT_EQ(ref->name, c.kept);
        // Each attachment has a folder of its own, named by its id, so the three rows that end up
        // as "attachment" do not collide.
        EXPECT_EQ(ref->path, (folder / ref->id / c.kept).string());
        EXPECT_EQ(testing_support::read_file(folder / ref->id / c.kept), "png");
        // Compared byte for byte, so spaces or a changed key order would fail. The name goes
        // through the JSON library because the row with quotes needs them escaped.
        EXPECT_EQ(testing_support::read_file(folder / (ref->id + ".pending")),
                  "{\"kind\":\"image\",\"name\":" + nlohmann::json(c.kept).dump() + "}");
        EXPECT_EQ(testing_support::relative_entries(folder / ref->id), std::vector<std::string>{c.kept});
    }
}

TEST_F(AttachmentStore, UploadPathsMustLieInsideTheAttachment) {
    // One attachment of each kind, since the rule differs: a file accepts just its own name, a
    // folder accepts paths below its name.
    auto file = attachments::begin(folder, "a.txt", AttachmentKind::file, streams);
    auto docs = attachments::begin(folder, "docs", AttachmentKind::folder, streams);
    ASSERT_TRUE(file.ok() && docs.ok());
    struct Case {
        // Points into the results above, which must stay alive while the table is used.
        const AttachmentRef* ref;
        std::string relative;
        bool folder_entry;
        std::string error;  // empty: accepted
    };
    // For a folder, something has to follow the "docs/": both "docs" and "docs/" are refused.
    // "docs/../../escape" does begin with the right folder and is stopped by the file name check
    // instead, hence its different error.
    const std::vector<Case> cases = {
        {&*file, "a.txt", false, ""},
        {&*file, "a.txt/x", false, "The file is not part of this attachment"},
        {&*file, "b.txt", false, "The file is not part of this attachment"},
        {&*file, "a.txt/x", true, "The folder is not part of this attachment"},
        {&*docs, "docs/x", false, ""},
        {&*docs, "docs", false, "The file is not part of this attachment"},
        {&*docs, "docs/", false, "The file is not part of this attachment"},
        {&*docs, "other/x", false, "The file is not part of this attachment"},
        {&*docs, "docs/sub", true, ""},
        {&*docs, "docs", true, "The folder is not part of this attachment"},
        {&*docs, "docs/", true, "The folder is not part of this attachment"},
        {&*docs, "other/x", true, "The folder is not part of this attachment"},
        {&*docs, "docs/../../escape", false, "Invalid file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative + (c.folder_entry ? " (folder entry)" : " (chunk)"));
        // Stays empty when the call succeeds, which is what the accepted rows expect.
        std::string error;
        if (c.folder_entry) {
            auto made = attachments::make_dir(folder, c.ref->id, c.relative, streams);
            if (!made) error = made.error();
        } else {
            auto appended = attachments::append(folder, c.ref->id, c.relative, "x", streams);
            if (!appended) error = appended.error();
        }
        EXPECT_EQ(error, c.error);
    }
    // Only the accepted rows have left entries; a refused path creates neither a file nor its
    // parent folders.
    EXPECT_EQ(testing_support::relative_entries(folder / file->id), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(testing_support::relative_entries(folder / docs->id), (std::vector<std::string>{"docs", "docs/sub", "docs/x"}));
    EXPECT_FALSE(fs::exists(temp.path() / "ws" / "conversations" / "escape"));
}

TEST_F(AttachmentStore, AStreamedUploadGrowsChunkByChunkAndFinishingClosesIt) {
    auto begun = attachments::begin(folder, "résumé.pdf", AttachmentKind::file, streams);
    ASSERT_TRUE(begun.ok()) << begun.error();
    EXPECT_TRUE(lower_hex_32(begun->id)) << begun->id;
    EXPECT_EQ(begun->name, "résumé.pdf");
    EXPECT_EQ(begun->path, (folder / begun->id / "résumé.pdf").string());
    // The size is unknown while chunks are still arriving, and the JSON below then omits the key
    // instead of writing null or 0.
    EXPECT_FALSE(begun->size.has_value());
    EXPECT_EQ(attachments::ref_json(*begun), "{\"id\":\"" + begun->id + "\",\"name\":\"résumé.pdf\",\"kind\":\"file\",\"path\":" +
                                                 nlohmann::json(begun->path).dump() + "}");
    EXPECT_EQ(testing_support::read_file(folder / (begun->id + ".pending")), "{\"kind\":\"file\",\"name\":\"résumé.pdf\"}");

    const std::string four(4 * MIB, 'a');
    std::vector<std::uint64_t> sizes;
    // append returns the file's total so far, not the chunk's length: 4 MiB, then 8, then 8 + 1 =
    // 9 MiB, or 9437184 bytes.
    for (const std::string& chunk : {four, four, std::string(MIB, 'b')}) {
        auto size = attachments::append(folder, begun->id, "résumé.pdf", chunk, streams);
        ASSERT_TRUE(size.ok()) << size.error();
        sizes.push_back(*size);
    }
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{4194304, 8388608, 9437184}));

    auto finished = attachments::finish(folder, begun->id, streams);
    ASSERT_TRUE(finished.ok()) << finished.error();
    EXPECT_EQ(finished->size, 9437184u);
    // Finishing ends the upload but does not commit it: the attachment stays pending until it is
    // sent.
    EXPECT_TRUE(attachments::is_pending(folder, begun->id));
    EXPECT_EQ(attachments::ref_json(*finished),
              "{\"id\":\"" + begun->id + "\",\"name\":\"résumé.pdf\",\"kind\":\"file\",\"path\":" +
                  nlohmann::json(begun->path).dump() + ",\"size\":9437184}");

    // The stream is closed: a late chunk finds no stream and changes nothing.
    auto late = attachments::append(folder, begun->id, "résumé.pdf", "more", streams);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), "The item is gone");
    EXPECT_EQ(fs::file_size(folder / begun->id / "résumé.pdf"), 9437184u);
}

TEST_F(AttachmentStore, FinishingNeedsContentUnlessTheAttachmentIsAFolder) {
    auto file = attachments::begin(folder, "empty.bin", AttachmentKind::file, streams);
    auto docs = attachments::begin(folder, "docs", AttachmentKind::folder, streams);
    ASSERT_TRUE(file.ok() && docs.ok());
    // A folder's directory is made at the start, so a folder with no files in it still has content
    // to finish with.
    EXPECT_TRUE(fs::is_directory(folder / docs->id / "docs"));

    // No chunk has arrived, so there is no file to measure. The refusal leaves the attachment
    // pending rather than deleting it.
    auto nothing = attachments::finish(folder, file->id, streams);
    ASSERT_FALSE(nothing.ok());
    EXPECT_EQ(nothing.error(), "The attachment is empty");
    EXPECT_TRUE(attachments::is_pending(folder, file->id));

    auto empty_folder = attachments::finish(folder, docs->id, streams);
    ASSERT_TRUE(empty_folder.ok()) << empty_folder.error();
    EXPECT_EQ(empty_folder->kind, AttachmentKind::folder);
    // Folders carry no size even when finished, so a missing size does not mean an unfinished
    // upload.
    EXPECT_FALSE(empty_folder->size.has_value());
}

TEST_F(AttachmentStore, ARemovedUploadRefusesLaterChunksAndLeavesNothing) {
    auto begun = attachments::begin(folder, "a.txt", AttachmentKind::file, streams);
    ASSERT_TRUE(begun.ok());
    // Opens the stream and writes a file, so the removal below has both to clean up.
    ASSERT_TRUE(attachments::append(folder, begun->id, "a.txt", "abc", streams).ok());
    ASSERT_TRUE(attachments::remove(folder, begun->id, streams).ok());
    EXPECT_TRUE(testing_support::relative_entries(folder).empty());
    // The stream has to go along with the files; if it stayed open, a later chunk could write into
    // the removed attachment's place.
    EXPECT_FALSE(streams.get(begun->id).has_value());

    for (int late = 0; late < 2; ++late) {
        SCOPED_TRACE(late == 0 ? "chunk" : "finish");
        std::string error = late == 0 ? attachments::append(folder, begun->id, "a.txt", "d", streams).error()
                                      : attachments::finish(folder, begun->id, streams).error();
        EXPECT_EQ(error, "The attachment is gone");
    }
    // The late calls have not recreated a folder or a metadata file while failing.
    EXPECT_TRUE(testing_support::relative_entries(folder).empty());
}

// A folder import shares the stream registry, and its token is 32 hex digits like an attachment
// id: finishing or removing an "attachment" of another window's import token answers as for any id
// that names no attachment and leaves the import's stream open.
TEST_F(AttachmentStore, FinishOrRemoveGivenAFolderImportsTokenLeaveItsStreamOpen) {
    const fs::path imported = temp.path() / "workspace" / "Photos";
    fs::create_directories(imported);
    // A version 4 UUID has 36 characters, 4 of them hyphens, so 32 hex digits remain and the token
    // passes the id rule.
    std::string token = tolvane::uuid_v4();
    token.erase(std::remove(token.begin(), token.end(), '-'), token.end());
    struct Case {
        const char* command;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        std::string (*call)(const fs::path&, const std::string&, streamed_write::Streams&);
        std::string answer;
    };
    // Finish reports the unknown id as an error, while remove treats it as already done and
    // succeeds, hence the empty answer.
    const std::vector<Case> cases = {
        {"finish", [](const fs::path& f, const std::string& id, streamed_write::Streams& s) {
             return attachments::finish(f, id, s).error(); }, "The attachment is gone"},
        {"remove", [](const fs::path& f, const std::string& id, streamed_write::Streams& s) {
             auto removed = attachments::remove(f, id, s);
             return removed ? std::string() : removed.error(); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Opened again for each row, so the second does not depend on what the first did to the
        // stream.
        streams.open(token, imported, streamed_write::MAX_FILE_BYTES, streamed_write::MAX_FILES);
        EXPECT_EQ(c.call(folder, token, streams), c.answer);
        ASSERT_TRUE(streams.get(token).has_value());
        EXPECT_EQ(streams.get(token)->root, imported);
        // An entry in the registry is not proof enough; writing a chunk shows that the stream
        // still works. The file is named after the command, so the final list tells which row
        // delivered it.
        auto chunk = streams.append(token, std::string(c.command) + ".jpg", "jpeg");
        EXPECT_TRUE(chunk.ok()) << chunk.error();
    }
    EXPECT_EQ(testing_support::relative_entries(imported), (std::vector<std::string>{"finish.jpg", "remove.jpg"}));
}

TEST_F(AttachmentStore, RemoveDeletesOnlyPendingAttachments) {
    auto pending = attachments::add_text(folder, "p.txt", "p");
    auto sent = attachments::add_text(folder, "s.txt", "s");
    ASSERT_TRUE(pending.ok() && sent.ok());
    // Renaming the metadata by hand gives the same state as a send: the suffix alone tells pending
    // from sent.
    fs::rename(folder / (sent->id + ".pending"), folder / (sent->id + ".json"));

    // A sent id, an unknown id and a pending one. The answer is success for all three, so the
    // difference shows only on disk.
    for (const std::string& id : {sent->id, std::string("0123456789abcdef0123456789abcdef"), pending->id}) {
        auto removed = attachments::remove(folder, id, streams);
        EXPECT_TRUE(removed.ok());
    }
    EXPECT_EQ(testing_support::relative_entries(folder), (std::vector<std::string>{sent->id, sent->id + ".json", sent->id + "/s.txt"}));
}

TEST_F(AttachmentStore, ListShowsPendingAndSentAlikeOldestFirstAndNothingElse) {
    EXPECT_TRUE(attachments::list(folder).empty());  // no folder yet

    auto first = attachments::add_text(folder, "one.txt", "1");
    auto second = attachments::add_bytes(folder, "two.png", AttachmentKind::image, "22");
    ASSERT_TRUE(first.ok() && second.ok());
    // The listing must find the metadata under either suffix.
    fs::rename(folder / (second->id + ".pending"), folder / (second->id + ".json"));  // sent

    // Made by hand an hour earlier, and its metadata lost: the entry inside names it.
    const std::string older = tolvane::uuid_v7_hex(std::chrono::system_clock::now() - std::chrono::hours(1));
    // The name and kind have to come from the single entry inside: a directory called "photos", so
    // a folder of that name. "trip" lies deeper and plays no part in the name.
    fs::create_directories(folder / older / "photos" / "trip");
    // Not attachments: plain files, metadata without a folder, a folder that is not hex, an
    // attachment folder left empty.
    spill(folder / "notes.txt", "x");
    spill(folder / "abc.pending", "{\"kind\":\"file\",\"name\":\"x\"}");
    // The hyphen makes this an invalid id. The folder below does have a valid one and is left out
    // because it is empty.
    fs::create_directories(folder / "not-hex");
    fs::create_directories(folder / "fedcba");

    auto listed = attachments::list(folder);
    std::vector<std::string> ids;
    for (const auto& ref : listed) ids.push_back(ref.id);
    std::vector<std::string> expected = {older, first->id, second->id};
    // The two attachments may be made within the same millisecond, where the time no longer
    // decides, so their expected order is taken from the ids. The older one keeps the first place.
    std::sort(expected.begin() + 1, expected.end());
    ASSERT_EQ(ids, expected);
    EXPECT_EQ(listed[0], (AttachmentRef{older, "photos", AttachmentKind::folder, (folder / older / "photos").string(),
                                        std::nullopt}));
    for (const auto& ref : listed) {
        // Listing rebuilds the reference from disk and must arrive at the same one that adding
        // returned, size included.
        if (ref.id == first->id) {
            EXPECT_EQ(ref, *first);
        }
        // The sent attachment is compared in full too: being sent changes nothing in its
        // reference.
        if (ref.id == second->id) {
            EXPECT_EQ(ref, *second);
        }
    }
}

TEST_F(AttachmentStore, AnEmptyTextIsAnEmptyFile) {
    auto ref = attachments::add_text(folder, "paste.txt", "");
    ASSERT_TRUE(ref.ok()) << ref.error();
    EXPECT_EQ(ref->kind, AttachmentKind::text);
    // Empty text is accepted here, unlike a streamed file that received no chunk. Its size is
    // present and 0, so the JSON shows "size":0 and does not drop the key.
    EXPECT_EQ(ref->size, 0u);
    EXPECT_EQ(attachments::ref_json(*ref), "{\"id\":\"" + ref->id + "\",\"name\":\"paste.txt\",\"kind\":\"text\",\"path\":" +
                                               nlohmann::json(ref->path).dump() + ",\"size\":0}");
}

TEST_F(AttachmentStore, WholeContentIsAcceptedUpTo1024MBAndOneByteMoreLeavesNoTrace) {
    // 1024 * 1024 * 1024 is 1073741824; this is one byte more.
    ZeroBytes too_many(1073741825);
    ASSERT_TRUE(too_many.ok());
    auto refused = attachments::add_bytes(folder, "big.bin", AttachmentKind::file, too_many.view());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "A file can be at most 1024 MB");
    // The length is checked before anything is created, so not even the attachments folder exists.
    EXPECT_FALSE(fs::exists(folder));

    // The limit itself is still allowed, which pins the comparison to "greater than".
    ZeroBytes exactly(1073741824);
    ASSERT_TRUE(exactly.ok());
    auto kept = attachments::add_bytes(folder, "big.bin", AttachmentKind::file, exactly.view());
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(kept->size, 1073741824u);
}

TEST_F(AttachmentStore, CreationFailuresNameTheirCauseAndLeaveNoHalfMadeAttachment) {
    // A file where the attachments folder belongs.
    fs::create_directories(folder.parent_path());
    // With a plain file at this path, creating the folder fails with ENOTDIR, the error 20 in the
    // text.
    spill(folder, "in the way");
    auto blocked = attachments::add_text(folder, "a.txt", "a");
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error(), "Failed to create the attachments folder: Not a directory (os error 20)");
    // The obstacle has to go before the second half, which must get as far as writing content.
    fs::remove(folder);

    // A write the file system refuses part-way: a file-size limit below the content.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Passing the limit raises SIGXFSZ, whose default action ends the process. Ignored, it lets
    // the write fail with EFBIG, error 27, which the store can report.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without privileges.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The content is twice the limit of 64 KiB, so the failure comes after part of it could be
    // written. Limit and handler are restored before the first ASSERT, which would otherwise leave
    // them changed for the tests that follow in this process.
    auto cut = attachments::add_bytes(folder, "big.bin", AttachmentKind::file, std::string(128 * 1024, 'z'));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error(), "Failed to write the attachment: File too large (os error 27)");
    // Neither the partly written file nor its metadata remains.
    EXPECT_TRUE(testing_support::relative_entries(folder).empty());
}

TEST_F(AttachmentStore, CopiesAFileOrFolderTheUserPicked) {
    const fs::path picked = temp.path() / "picked";
    fs::create_directories(picked / "Photos" / "trip");
    spill(picked / "Photos" / "trip" / "a.jpg", "jpeg");
    spill(picked / "Photos" / "b.jpg", "jp");
    // A link inside a picked folder is not followed and not copied: it is absent from the expected
    // entries below.
    fs::create_symlink("/etc/passwd", picked / "Photos" / "link");
    spill(picked / "notes.md", "# notes");

    auto file = attachments::add_from_path(folder, picked / "notes.md");
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_EQ(file->kind, AttachmentKind::file);
    EXPECT_EQ(file->size, 7u);
    EXPECT_EQ(testing_support::read_file(folder / file->id / "notes.md"), "# notes");

    // A trailing "/" or "/." still names the folder; a link the user picked shows its folder.
    fs::create_directories(picked / "shortcuts");
    fs::create_directory_symlink(picked / "Photos", picked / "shortcuts" / "Photos");
    // The path library gives "." or an empty last part for the second and third form, so the name
    // has to be taken from the part before. The link bears the folder's own name, and so the
    // expected result is the same for all four.
    for (const fs::path& source : {picked / "Photos", fs::path((picked / "Photos").string() + "/."),
                                   fs::path((picked / "Photos").string() + "/"), picked / "shortcuts" / "Photos"}) {
        SCOPED_TRACE(source.string());
        auto copied = attachments::add_from_path(folder, source);
        ASSERT_TRUE(copied.ok()) << copied.error();
        EXPECT_EQ(copied->name, "Photos");
        EXPECT_EQ(copied->kind, AttachmentKind::folder);
        EXPECT_FALSE(copied->size.has_value());
        // The subfolder comes along with its file. A picked folder is copied whole apart from the
        // link.
        EXPECT_EQ(testing_support::relative_entries(folder / copied->id), (std::vector<std::string>{"Photos", "Photos/b.jpg", "Photos/trip",
                                                                        "Photos/trip/a.jpg"}));
        EXPECT_EQ(testing_support::read_file(folder / (copied->id + ".pending")), "{\"kind\":\"folder\",\"name\":\"Photos\"}");
    }
}

TEST_F(AttachmentStore, ACopyThatCannotBeMadeLeavesNoTrace) {
    const fs::path picked = temp.path() / "picked";
    fs::create_directories(picked);
    // Nobody writes to this pipe, so an ordinary open for reading would block the test.
    ASSERT_EQ(::mkfifo((picked / "pipe").c_str(), 0600), 0);
    {
        // The inner block closes the new, empty file before it is resized by path.
        std::ofstream sparse(picked / "huge.bin");
    }
    // Extending an empty file usually leaves a hole, so one byte over the limit costs next to no
    // disk space.
    fs::resize_file(picked / "huge.bin", 1073741825);
    // The byte 0xFF never occurs in UTF-8, yet Linux allows it in a file name.
    const std::string bad_name = (picked / std::string("\xff.bin")).string();
    spill(bad_name, "x");

    struct Case {
        const char* why;
        fs::path source;
        std::string error;
    };
    // The root and ".." exist and could be opened, but their paths end in no name under which a
    // copy could be stored.
    const std::vector<Case> cases = {
        {"missing", picked / "gone.txt", "The file is gone"},
        {"the root", "/", "The file has no name"},
        {"a parent", picked / "..", "The file has no name"},
        {"not UTF-8", bad_name, "The file has no name"},
        {"a pipe, which must not hang the copy", picked / "pipe", "Failed to copy: Invalid argument (os error 22)"},
        {"past the limit", picked / "huge.bin", "A file can be at most 1024 MB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto copied = attachments::add_from_path(folder, c.source);
        ASSERT_FALSE(copied.ok());
        EXPECT_EQ(copied.error(), c.error);
        // Checked after each row, so a leftover is reported against the source that caused it.
        EXPECT_TRUE(testing_support::relative_entries(folder).empty());
    }
}

// A file of a picked folder grows past the limit after its size was checked (a download still
// being written, a log): the copy counts what it copies and stops there with the single file's
// text, the attachment goes, and the file is not copied whole.
TEST_F(AttachmentStore, AFolderWhoseFileGrowsPastTheLimitAfterItsCheckIsRefused) {
    const fs::path picked = temp.path() / "picked";
    testing_support::write_file(picked / "logs" / "note.txt", "n");
    testing_support::write_file(picked / "logs" / "growing.log", "small at first");
    // The hook receives the destination path, so the file is recognised by its name and its source
    // is then enlarged, just before that one file is copied.
    testing_support::HookOverride grow(streamed_write::detail::before_copy_file, [&](const fs::path& to) {
        // 1536 MiB is 1610612736 bytes, well past the limit of 1073741824, while the check before
        // saw a few bytes.
        if (to.filename() == "growing.log") fs::resize_file(picked / "logs" / "growing.log", 1536 * MIB);
    });
    auto copied = attachments::add_from_path(folder, picked / "logs");
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error(), "A file can be at most 1024 MB");
    // The small file beside it may already have been copied by then; it must go as well.
    EXPECT_TRUE(testing_support::relative_entries(folder).empty());
}

// A pipe or a device where a file is expected, picked alone or inside a picked folder, is refused
// without being opened: opening a pipe lets a program waiting to write into it go on, only to
// find its reader gone, and opening a device can act on it. The watch sees every open.
TEST_F(AttachmentStore, APipeOrADeviceIsRefusedWithoutBeingOpened) {
    const fs::path picked = temp.path() / "picked";
    fs::create_directories(picked / "inside");
    ASSERT_EQ(::mkfifo((picked / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((picked / "inside" / "pipe").c_str(), 0600), 0);
    // Making a device node needs the CAP_MKNOD capability on Linux, so the test fails here when
    // run as an ordinary user.
    ASSERT_EQ(::mknod((picked / "null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
    // Non-blocking, because the expected result is that there is nothing to read; a blocking read
    // would then wait forever.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watches must stand before the first copy. The folder "inside" is not watched, as listing
    // it has to open it.
    for (const fs::path& special : {picked / "pipe", picked / "inside" / "pipe", picked / "null"})
        ASSERT_GE(::inotify_add_watch(watch, special.c_str(), IN_OPEN), 0);
    // The second source is the folder, so its pipe is met while walking the contents and not as
    // the picked path itself.
    for (const fs::path& source : {picked / "pipe", picked / "inside", picked / "null"}) {
        SCOPED_TRACE(source.string());
        auto copied = attachments::add_from_path(folder, source);
        ASSERT_FALSE(copied.ok());
        EXPECT_EQ(copied.error(), "Failed to copy: Invalid argument (os error 22)");
        EXPECT_TRUE(testing_support::relative_entries(folder).empty());
    }
    char events[4096];
    // With no event queued, the read fails with EAGAIN and returns -1. A single open of a watched
    // file would make it return a positive byte count.
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "a special file was opened";
    ::close(watch);
}

TEST_F(AttachmentStore, MetadataThatDoesNotReadCountsAsAbsent) {
    struct Case {
        const char* why;
        std::string text;
        std::optional<Meta> meta;
    };
    // Unknown keys may appear and repeat, but a repeated "kind" voids the file, since the two
    // values could disagree. The array form goes by position, kind first. A name with a folder in
    // it is refused here, not reduced as when adding, so edited metadata cannot lead out of the
    // attachment's folder.
    const std::vector<Case> cases = {
        {"kind first", "{\"kind\":\"file\",\"name\":\"a\"}", Meta{AttachmentKind::file, "a"}},
        {"name first, spaces around", " {\"name\":\"d\", \"kind\":\"folder\"}\n", Meta{AttachmentKind::folder, "d"}},
        {"other keys, even repeated", "{\"x\":1,\"kind\":\"text\",\"x\":2,\"name\":\"t\"}", Meta{AttachmentKind::text, "t"}},
        {"an array", "[\"image\",\"p.png\"]", Meta{AttachmentKind::image, "p.png"}},
        {"missing name", "{\"kind\":\"file\"}", std::nullopt},
        {"repeated kind", "{\"kind\":\"file\",\"kind\":\"folder\",\"name\":\"a\"}", std::nullopt},
        {"unknown kind", "{\"kind\":\"Image\",\"name\":\"a\"}", std::nullopt},
        {"trailing bytes", "{\"kind\":\"file\",\"name\":\"a\"} x", std::nullopt},
        {"short array", "[\"file\"]", std::nullopt},
        {"a name leading out", "{\"kind\":\"file\",\"name\":\"../../x\"}", std::nullopt},
        {"a name with a folder", "{\"kind\":\"file\",\"name\":\"a/b\"}", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(attachments::parse_meta(c.text), c.meta);
    }
    // The writer has one form only, the compact object with the kind first, whichever form was
    // read.
    EXPECT_EQ(attachments::meta_json(Meta{AttachmentKind::folder, "docs"}), "{\"kind\":\"folder\",\"name\":\"docs\"}");

    // A pipe in place of the metadata file is not waited on.
    fs::create_directories(folder / "abc");
    ASSERT_EQ(::mkfifo((folder / "abc.pending").c_str(), 0600), 0);
    EXPECT_FALSE(attachments::read_meta(folder, "abc").has_value());
    // The caller of pending_meta gets the same answer for unreadable metadata as for an attachment
    // that no longer exists.
    auto meta = attachments::pending_meta(folder, "abc");
    ASSERT_FALSE(meta.ok());
    EXPECT_EQ(meta.error(), "The attachment is gone");
}

}  // namespace store_test
}  // namespace
