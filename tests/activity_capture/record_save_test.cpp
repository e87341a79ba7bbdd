// Save recording: the seam's default, the parsers of git's output, and the git steps on a real
// private repository made by the test (an added, a renamed, a binary and an "a*?[.txt" file).
#include "activity_capture/record_save.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "activity_capture/requests/section.h"
#include "activity_capture/serial.h"
#include "support/analytics_recorder.h"
#include "support/event_recorder.h"
#include <nlohmann/json.hpp>
#include "checkpoint/fixture.h"
#include "logging/logging.h"
#include "support/files.h"
#include "support/forged_value.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace {
namespace record_save_test {

namespace fs = std::filesystem;

using activity_capture::Numstat;
using activity_capture::entry::BinarySizes;
using activity_capture::entry::Change;
using activity_capture::entry::ChangedFile;
using testing_support::git_ok;
using testing_support::write_file;
using std::string_literals::operator""s;

// Each output is a string literal with the s suffix because the records end in NUL bytes: a plain
// literal would be cut at the first one when turned into a std::string. Each row gives the whole
// map parse_numstat must return, so a record that should be skipped shows as a missing key and not
// as an empty value.
TEST(RecordSaveParsers, NumstatRecordsFollowTheTable) {
    using Counts = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    struct Case {
        std::string name;
        std::string output;
        Numstat expected;
    };
    // In git's -z form a rename leaves the path after the second tab empty and puts the old and
    // the new path in two NUL-ended fields of their own, so "1\t2\t\0old.md\0new.md\0" is one
    // record keyed by new.md. When the new path is missing, the record yields nothing. Where a
    // digit follows a NUL the literal is split, as in "x\0" "2\t", because "\02" would be read as
    // one octal escape.
    const std::vector<Case> cases = {
        {"plain", "3\t0\tdocs/a.md\0"s, {{"docs/a.md", Counts({3, 0})}}},
        {"rename keys the new path", "1\t2\t\0old.md\0new.md\0"s, {{"new.md", Counts({1, 2})}}},
        {"binary", "-\t-\tlogo.png\0"s, {{"logo.png", std::nullopt}}},
        {"plus sign", "+4\t+0\tx\0"s, {{"x", Counts({4, 0})}}},
        {"largest count", "18446744073709551615\t0\tbig\0"s, {{"big", Counts({18446744073709551615ull, 0})}}},
        {"past 64 bits", "18446744073709551616\t0\tbig\0"s, {{"big", std::nullopt}}},
        {"minus sign", "-1\t0\tx\0"s, {{"x", std::nullopt}}},
        {"no two tabs skipped", "3 0 x\0" "2\tonly-one-tab\0" "1\t1\ty\0"s, {{"y", Counts({1, 1})}}},
        {"later replaces earlier", "1\t1\tx\0" "-\t-\tx\0"s, {{"x", std::nullopt}}},
        {"tab inside a path", "1\t0\ta\tb\0"s, {{"a\tb", Counts({1, 0})}}},
        {"cut rename", "1\t2\t\0old.md\0"s, {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(activity_capture::parse_numstat(c.output), c.expected);
    }
}

// The folder list is NUL-separated too. The empty name between two NULs is dropped, a space inside
// a name is kept, and the set puts the names in byte order whatever order they came in.
TEST(RecordSaveParsers, TopLevelFoldersAndHunks) {
    EXPECT_EQ(activity_capture::top_level_folders("docs\0\0src\0a b\0"s),
              (std::set<std::string>{"a b", "docs", "src"}));
    EXPECT_TRUE(activity_capture::top_level_folders("").empty());

    struct Case {
        std::string name;
        std::string diff;
        std::string hunks;
    };
    // hunks_of keeps the text from the first line that begins with "@@" and strips all newlines at
    // the end, so three trailing newlines in the first row leave none. A diff without such a line,
    // like that of a pure rename, gives an empty string; an "@@" further along a line doesn't
    // count.
    const std::vector<Case> cases = {
        {"headers dropped",
         "diff --git a/x b/x\nindex 1..2 100644\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n\n\n",
         "@@ -1 +1 @@\n-a\n+b"},
        {"starts with a hunk", "@@ -0,0 +1 @@\n+a\n", "@@ -0,0 +1 @@\n+a"},
        {"no hunk header", "diff --git a/x b/x\nsimilarity index 100%\nrename from x\nrename to y\n", ""},
        {"@@ inside a line is no header", "diff --git a/x b/x\n--- a/x\n+++ b/x @@\n", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(activity_capture::hunks_of(c.diff), c.hunks);
    }
    // These names leave the process: the recording tests below expect "diff" and "write" as the
    // step property of the failure event and inside the warning text, so changing one changes
    // both.
    EXPECT_EQ(activity_capture::step_name(activity_capture::RecordError::Step::diff), "diff");
    EXPECT_EQ(activity_capture::step_name(activity_capture::RecordError::Step::write), "write");
    EXPECT_EQ(activity_capture::step_name(activity_capture::RecordError::Step::commit), "commit");
}

// Builds a file whose content is already known, for tests that call written_entry and prepare
// without a repository. Line counts stay at their defaults.
ChangedFile file_of(const std::string& path, Change change,
                    std::variant<std::monostate, std::string, BinarySizes> diff) {
    ChangedFile f;
    f.path = path;
    f.change = std::move(change);
    f.diff = std::move(diff);
    return f;
}

// A private repository with a base commit and a saved commit: "x.md" added (3 lines), "docs/old.md"
// renamed to "docs/new.md", "logo.bin" a binary file added, "gone.bin" a binary file deleted,
// "pic.bin" a binary renamed to "art/pic.bin", "a*?[.txt" changed while "ab?[.txt" (which its
// characters would match as a pattern) changes too, "b?.txt" beside "bc.txt" likewise, and "src/lib/c.rs" changed.
class RecordSaveGit : public ::testing::Test {
protected:
    // Builds the two commits that the tests of this fixture compare. The expected labels, line
    // counts and byte sizes all follow from the exact contents written here, so a change to one of
    // these strings needs a matching change in the expectations.
    void SetUp() override {
        work = dir.path() / "work";
        fs::create_directories(work);
        git_ok(work, {"init", "-q", "-b", "main"});
        write_file(work / "docs" / "old.md", "a paragraph long enough that git sees the same file\nunder a new name\n");
        // Four bytes, counting the NUL; the deletion test expects BinarySizes{4, 0} from them. The
        // NUL is also what makes git treat the file as binary and give no line counts.
        write_file(work / "gone.bin", "\x01\x02\0\x03"s);
        // 42 bytes: three letters, three NULs and 36 more with the newline. The move leaves them
        // untouched, so both sides of the renamed binary report 42.
        write_file(work / "pic.bin", "PNG\0\0\0 a picture kept whole when it moves\n"s);
        write_file(work / "a*?[.txt", "one\n");
        write_file(work / "ab?[.txt", "uno\n");
        // Read as a pattern, "b?.txt" matches both itself and "bc.txt". Both files change in the
        // saved commit, so a pathspec that was not taken literally would bring a second file's
        // hunk into the result.
        write_file(work / "b?.txt", "one\n");
        write_file(work / "bc.txt", "uno\n");
        write_file(work / "src" / "lib" / "c.rs", "fn a() {}\n");
        git_ok(work, {"add", "-A"});
        git_ok(work, {"commit", "-q", "-m", "base"});
        // The hash is used as an argument and is also compared inside expected error texts, so it
        // has to be taken after the base commit and before the next one moves HEAD.
        base = git_ok(work, {"rev-parse", "HEAD"});

        write_file(work / "x.md", "1\n2\n3\n");
        // The content isn't edited along with the move, so git reports a rename without any hunk.
        // An edit here would break both the "+0 -0" line and the empty diff expected for this
        // file.
        git_ok(work, {"mv", "docs/old.md", "docs/new.md"});
        write_file(work / "logo.bin", "\0\0\0\0\0\0\0\0\0\0"s);
        fs::remove(work / "gone.bin");
        // git mv doesn't create the target's parent folder, so art has to exist before the move.
        fs::create_directories(work / "art");
        git_ok(work, {"mv", "pic.bin", "art/pic.bin"});
        write_file(work / "a*?[.txt", "one\ntwo\n");
        write_file(work / "ab?[.txt", "uno\ndos\ntres\n");
        write_file(work / "b?.txt", "one\ntwo\n");
        write_file(work / "bc.txt", "uno\ndos\n");
        write_file(work / "src" / "lib" / "c.rs", "fn b() {}\n");
        git_ok(work, {"add", "-A"});
        git_ok(work, {"commit", "-q", "-m", "Saved to Published Workspace"});
        saved = git_ok(work, {"rev-parse", "HEAD"});
        // The functions under test are given the repository's git directory, not the work tree
        // above it.
        gitdir = work / ".git";
    }

    // Sets only the path and the kind of change and leaves the diff empty, as collect_changes
    // does. That is enough for file_content, which reads the rest from the two commits.
    ChangedFile file(const std::string& path, Change change) const {
        ChangedFile f;
        f.path = path;
        f.change = std::move(change);
        return f;
    }

    testing_support::TempHome home;
    testing_support::TempDir dir;
    fs::path work, gitdir;
    std::string base, saved;
};

TEST_F(RecordSaveGit, CollectChangesListsEveryFileWithItsKindAndLines) {
    // This first pass lists files and counts lines but reads no content: every diff must still be
    // monostate. file_content fills that in later, one file at a time.
    auto changes = activity_capture::collect_changes(gitdir, base, saved);
    ASSERT_TRUE(changes.ok()) << changes.error();
    std::vector<std::string> seen;
    for (const auto& f : changes.value()) {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(f.diff)) << f.path;
        seen.push_back(f.path + " | " + f.change.label() + " | +" + std::to_string(f.lines_added) + " -" +
                       std::to_string(f.lines_removed));
    }
    // The order is part of the check. Entries are sorted by the bytes of the path, with a rename
    // placed under its new path, so "a*?[.txt" comes before "ab?[.txt" because '*' is below 'b'.
    // Binary files have no line counts in git's output and show as +0 -0, while the one replaced
    // line in c.rs counts on both sides as +1 -1.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "a*?[.txt | changed | +1 -0",
                        "ab?[.txt | changed | +2 -0",
                        "art/pic.bin | renamed from pic.bin | +0 -0",
                        "b?.txt | changed | +1 -0",
                        "bc.txt | changed | +1 -0",
                        "docs/new.md | renamed from docs/old.md | +0 -0",
                        "gone.bin | deleted | +0 -0",
                        "logo.bin | added | +0 -0",
                        "src/lib/c.rs | changed | +1 -1",
                        "x.md | added | +3 -0",
                    }));
}

TEST_F(RecordSaveGit, FileContentReadsTextHunksAndBinarySizesLiterally) {
    // Uses EXPECT and not ASSERT, since a fatal assertion returns without a value and wouldn't
    // compile in a lambda that returns one. On failure it hands back a monostate, which equals
    // none of the expected states, so the comparison fails as well.
    auto content = [&](const ChangedFile& f) {
        auto got = activity_capture::file_content(gitdir, base, saved, f);
        EXPECT_TRUE(got.ok()) << f.path << ": " << (got.ok() ? "" : got.error());
        return got.ok() ? got.value() : std::variant<std::monostate, std::string, BinarySizes>{};
    };
    using State = std::variant<std::monostate, std::string, BinarySizes>;
    // The pattern characters are read literally: "ab?[.txt" stays out of "a*?[.txt"'s diff.
    EXPECT_EQ(content(file("a*?[.txt", Change::changed())), State("@@ -1 +1,2 @@\n one\n+two"s));
    EXPECT_EQ(content(file("b?.txt", Change::changed())), State("@@ -1 +1,2 @@\n one\n+two"s));
    // An added file has no old side, hence "-0,0", and its three lines give "+1,3". The newline
    // after the last line is missing because hunks_of strips it.
    EXPECT_EQ(content(file("x.md", Change::added())), State("@@ -0,0 +1,3 @@\n+1\n+2\n+3"s));
    // A pure rename has no hunk; it is diffed with both paths (one path alone would read as added).
    EXPECT_EQ(content(file("docs/new.md", Change::renamed("docs/old.md"))), State(""s));
    // A side on which the file doesn't exist counts as zero bytes, so an added binary is {0, new
    // size} and a deleted one is {old size, 0}. No blob can be looked up on the missing side,
    // because git would fail there.
    EXPECT_EQ(content(file("logo.bin", Change::added())), State(BinarySizes{0, 10}));
    EXPECT_EQ(content(file("gone.bin", Change::deleted())), State(BinarySizes{4, 0}));
    // The renamed binary's old size is read at its old path in the base commit.
    EXPECT_EQ(content(file("art/pic.bin", Change::renamed("pic.bin"))), State(BinarySizes{42, 42}));
}

// A 20 MiB text file saved whole: its diff is larger than a child's default output cap, and is
// still read in full (git runs keep far more than that), so the Save's entry shows it.
TEST(RecordSaveLargeFile, TheDiffOfAFileOverTheChildOutputCapIsReadWhole) {
    testing_support::TempHome home;
    testing_support::TempDir dir;
    const fs::path work = dir.path() / "work";
    fs::create_directories(work);
    git_ok(work, {"init", "-q", "-b", "main"});
    write_file(work / "keep.md", "kept\n");
    git_ok(work, {"add", "-A"});
    git_ok(work, {"commit", "-q", "-m", "base"});
    const std::string base = git_ok(work, {"rev-parse", "HEAD"});

    // 20 MiB in lines of 64 bytes, newline included, makes 20971520 / 64 = 327680 lines. The
    // length is fixed so that the exact size of the diff can be worked out below.
    const std::size_t lines = (std::size_t{20} << 20) / 64;
    std::string text;
    text.reserve(lines * 64);
    for (std::size_t i = 0; i < lines; ++i) text += std::string(63, 'a') + "\n";
    write_file(work / "big.csv", text);
    git_ok(work, {"add", "-A"});
    git_ok(work, {"commit", "-q", "-m", "Saved to Published Workspace"});
    const std::string saved = git_ok(work, {"rev-parse", "HEAD"});

    ChangedFile big;
    big.path = "big.csv";
    big.change = Change::added();
    auto got = activity_capture::file_content(work / ".git", base, saved, big);
    ASSERT_TRUE(got.ok()) << got.error();
    // Has to be fatal: std::get on the next line throws if the result came back as binary sizes or
    // as nothing.
    ASSERT_TRUE(std::holds_alternative<std::string>(got.value()));
    const std::string& hunks = std::get<std::string>(got.value());
    const std::string header = "@@ -0,0 +1," + std::to_string(lines) + " @@\n";
    EXPECT_GT(hunks.size(), std::size_t{16} << 20);
    // Each line grows from 64 to 65 bytes by its leading '+', and the last newline is stripped.
    // With the 21-byte header that is 21 + 327680 * 65 - 1 = 21299220 bytes, so even one lost byte
    // at the end shows.
    EXPECT_EQ(hunks.size(), header.size() + lines * 65 - 1) << "every line, none cut off";
    EXPECT_TRUE(hunks.starts_with(header + "+" + std::string(63, 'a') + "\n"));
}

TEST_F(RecordSaveGit, FailuresNameTheCommandOrThePathAndRevision) {
    // Has the form of a full hash, so it passes the revision check and git itself fails to find
    // the object. The error then starts with the command that was run, unlike the "not a revision"
    // refusals further down.
    const std::string no_commit = "0123456789abcdef0123456789abcdef01234567";
    auto changes = activity_capture::collect_changes(gitdir, no_commit, saved);
    ASSERT_FALSE(changes.ok());
    EXPECT_TRUE(changes.error().starts_with("git diff --name-status -M -z " + no_commit)) << changes.error();

    auto size = activity_capture::blob_size(gitdir, base, "x.md");  // not in the base commit
    ASSERT_FALSE(size.ok());
    EXPECT_TRUE(size.error().starts_with("git cat-file -s " + base + ":x.md")) << size.error();
    // The same path in the commit that does contain it shows that the failure above came from the
    // revision and not from the path. "1\n2\n3\n" is six bytes.
    auto found = activity_capture::blob_size(gitdir, saved, "x.md");
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(found.value(), 6u);

    // A revision git would read as an option never reaches git.
    const auto before = testing_support::tree_snapshot(work);
    // Values that start with a dash, and the empty string, are refused before any command is
    // built, which is why the error names the value and not a git command.
    for (const std::string& hostile : {"--output=/tmp/owned"s, "-p"s, ""s}) {
        SCOPED_TRACE(hostile);
        auto refused = activity_capture::collect_changes(gitdir, hostile, saved);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), "not a revision: " + logging::outside_value(hostile));
        auto refused_size = activity_capture::blob_size(gitdir, hostile, "x.md");
        ASSERT_FALSE(refused_size.ok());
        EXPECT_EQ(refused_size.error(), "not a revision: " + logging::outside_value(hostile));
        // Here the first revision is valid and the second is not, so this covers the other
        // position; collect_changes above gets the bad value as its first.
        auto refused_file = activity_capture::file_content(gitdir, saved, hostile, file("x.md", Change::added()));
        ASSERT_FALSE(refused_file.ok());
        EXPECT_EQ(refused_file.error(), "not a revision: " + logging::outside_value(hostile));
    }
    EXPECT_TRUE(testing_support::tree_differences(before, testing_support::tree_snapshot(work)).empty());
}

TEST(RecordSaveParsers, WorkspaceNameIsTheLastComponent) {
    // Trailing slashes are ignored, however many there are. A path that ends in no real name, such
    // as "/" or one ending in "..", gives an empty string. A byte that isn't valid UTF-8 becomes
    // U+FFFD, the three bytes ef bf bd, while valid non-ASCII text and spaces stay as they are.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/zoe/Site", "Site"},
        {"/home/zoe/Site/", "Site"},
        {"/home/zoe/Site//", "Site"},
        {"/", ""},
        {"/home/zoe/..", ""},
        {"relative/notes", "notes"},
        {"/home/zoe/caf\xe9", "caf\xef\xbf\xbd"},
        {"/home/zoe/é x", "é x"},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(activity_capture::workspace_name(path), expected);
    }
}

TEST(RecordSaveParsers, WrittenEntriesCarryDiffsOnlyWhenRequestsWillBeAsked) {
    activity_capture::entry::SaveMeta meta;
    meta.session = "Fix the login: part 2";
    meta.agents = {"claude (default)"};
    meta.saved_at = std::chrono::system_clock::time_point(std::chrono::seconds(1772600767));
    activity_capture::entry::Entry entry;
    entry.folder = "docs";
    entry.id = "0190f3a1-b2c3-7d4e-8f90-a1b2c3d4e5f6";
    ChangedFile text = file_of("docs/a.md", Change::added(), "@@ -0,0 +1 @@\n+a"s);
    // A renamed binary, to show that the sizes aren't passed on: its PromptFile has no diff even
    // while requests are to be asked, but it keeps its kind.
    ChangedFile binary = file_of("docs/logo.bin", Change::renamed("logo.bin"), BinarySizes{1, 2});
    entry.files = {text, binary};

    // Nothing has set requests_missing yet, so requests are still to be asked: the text file keeps
    // its diff, and prepare returns finished text, the same that render gives with an empty third
    // argument.
    auto asked = activity_capture::written_entry(meta, entry);
    EXPECT_EQ(asked.path, entry.relative_path(meta));
    EXPECT_EQ(asked.id, entry.id);
    EXPECT_EQ(asked.folder, "docs");
    EXPECT_EQ(asked.saved_at, meta.saved_at);
    EXPECT_EQ(asked.agents, meta.agents);
    ASSERT_EQ(asked.files.size(), 2u);
    EXPECT_EQ(asked.files[0], (activity_capture::call::PromptFile{"docs/a.md", "@@ -0,0 +1 @@\n+a"s, Change::Kind::added}));
    EXPECT_EQ(asked.files[1], (activity_capture::call::PromptFile{"docs/logo.bin", std::nullopt, Change::Kind::renamed}));
    EXPECT_TRUE(std::holds_alternative<std::string>(activity_capture::prepare(meta, entry)));
    EXPECT_EQ(std::get<std::string>(activity_capture::prepare(meta, entry)),
              activity_capture::requests::render(entry, meta, {}));

    // Setting a reason switches both functions. written_entry drops the diffs, as no question will
    // use them, and prepare returns the Entry itself in place of rendered text. The two must
    // agree, since the recorder handles their results as a pair.
    meta.requests_missing = activity_capture::entry::MissingReason::nothing_said;
    auto final_entry = activity_capture::written_entry(meta, entry);
    EXPECT_EQ(final_entry.files[0].diff, std::nullopt);
    EXPECT_EQ(std::get<activity_capture::entry::Entry>(activity_capture::prepare(meta, entry)), entry);
    EXPECT_EQ(activity_capture::commit_message(meta), "Activity: save of session Fix the login: part 2");
}

TEST(RecordSaveEntryFolder, MakesMissingFoldersOnlyInsideTheWorkspace) {
    testing_support::TempDir dir;
    testing_support::TempDir outside;
    const fs::path ws = dir.path() / "ws";
    fs::create_directories(ws / "docs");
    fs::create_directories(ws / "inner");
    const std::string outside_text = "the entry's folder resolves outside the workspace";

    // Missing folders are made one by one.
    auto made = activity_capture::make_entry_folder(ws, "docs/.tolvane/activity");
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_TRUE(fs::is_directory(ws / "docs" / ".tolvane" / "activity"));
    // A second call on the same path must succeed, because a later save writes into folders that
    // an earlier one made.
    ASSERT_TRUE(activity_capture::make_entry_folder(ws, "docs/.tolvane/activity").ok());  // already there

    // `.tolvane` linked to an outside folder: refused, the outside folder unchanged.
    fs::create_directory_symlink(outside.path(), ws / ".tolvane");
    const auto before = testing_support::tree_snapshot(outside.path());
    auto linked = activity_capture::make_entry_folder(ws, ".tolvane/activity");
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error(), outside_text);
    EXPECT_TRUE(testing_support::tree_differences(before, testing_support::tree_snapshot(outside.path())).empty());

    // A link that stays inside is still no folder to write through.
    fs::create_directory_symlink(ws / "inner", ws / "src");
    // A link to the outside is caught by where it resolves and gets the "outside" message. This
    // one resolves inside the workspace and passes that check, so it is stopped only when the
    // folder itself is opened, and the error names that component, not the whole path.
    auto inside_link = activity_capture::make_entry_folder(ws, "src/.tolvane/activity");
    ASSERT_FALSE(inside_link.ok());
    EXPECT_EQ(inside_link.error(), "create " + (ws / "src").string() + ": Not a directory (os error 20)");  // O_NOFOLLOW on a link
    // The refusal comes before anything is made behind the link.
    EXPECT_FALSE(fs::exists(ws / "inner" / ".tolvane"));

    // A file where a folder belongs.
    testing_support::write_file(ws / "lib", "not a folder");
    auto file = activity_capture::make_entry_folder(ws, "lib/.tolvane/activity");
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error(), "create " + (ws / "lib").string() + ": Not a directory (os error 20)");

    // One path climbs out with "..", the other is absolute. Joining an absolute path to a
    // std::filesystem::path replaces the left side, so appending it to the workspace would drop
    // the workspace altogether.
    for (const char* escape : {"../elsewhere/.tolvane/activity", "/tmp/.tolvane/activity"}) {
        auto refused = activity_capture::make_entry_folder(ws, escape);
        ASSERT_FALSE(refused.ok()) << escape;
        EXPECT_EQ(refused.error(), outside_text);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

// An entry of the docs folder, rendered to be written waiting.
std::pair<activity_capture::WrittenEntry, activity_capture::Prepared> docs_entry(activity_capture::entry::SaveMeta& meta) {
    // Fills the caller's meta, because the caller hands the same object to commit_message and
    // write_and_commit afterwards. Call this first: the entry's path and text are derived from
    // these fields.
    meta.session = "S";
    meta.session_id = "0190f3a1-0000-7000-8000-000000000001";
    meta.save_id = "0190f3a1-0000-7000-8000-000000000002";
    meta.workspace = "ws";
    meta.saved_at = std::chrono::system_clock::time_point(std::chrono::seconds(1772600767));
    activity_capture::entry::Entry entry;
    entry.folder = "docs";
    entry.id = "0190f3a1-b2c3-7d4e-8f90-a1b2c3d4e5f6";
    entry.files = {file_of("docs/a.md", Change::added(), "@@ -0,0 +1 @@\n+a"s)};
    return {activity_capture::written_entry(meta, entry), activity_capture::prepare(meta, entry)};
}

TEST(RecordSaveWrite, EntriesAreWrittenAndCommittedOntoMain) {
    checkpoint_fixture::Workspace ws;
    fs::create_directories(ws.folder() / "docs");
    activity_capture::entry::SaveMeta meta;
    // Since requests_missing is left unset, the second half of the pair holds a string, which is
    // what the std::get<std::string> below relies on.
    auto one = docs_entry(meta);
    auto done = activity_capture::write_and_commit(ws.folder(), ws.gitdir(), {one}, meta,
                                                   activity_capture::commit_message(meta));
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_TRUE(done.value().committed);
    EXPECT_EQ(done.value().entries, std::vector<activity_capture::WrittenEntry>{one.first});
    EXPECT_EQ(testing_support::read_file(ws.folder() / one.first.path), std::get<std::string>(one.second));
    EXPECT_EQ(ws.git_dir({"log", "-1", "--format=%s|%an", "main"}), "Activity: save of session S|Tolvane Desktop");
    // git show prints one name per changed file, so equality with a single path also proves that
    // the commit took in nothing else from the folder.
    EXPECT_EQ(ws.git_dir({"show", "--name-only", "--format=", "main"}), one.first.path);
}

TEST(RecordSaveWrite, ALinkedTolvaneEndsAtTheWriteStepAndTheOutsideIsUnchanged) {
    checkpoint_fixture::Workspace ws;
    testing_support::TempDir outside;
    fs::create_directories(ws.folder() / "docs");
    fs::create_directory_symlink(outside.path(), ws.folder() / "docs" / ".tolvane");
    const std::string tip = ws.main_tip();
    const auto before = testing_support::tree_snapshot(outside.path());
    activity_capture::entry::SaveMeta meta;
    auto one = docs_entry(meta);
    auto done = activity_capture::write_and_commit(ws.folder(), ws.gitdir(), {one}, meta,
                                                   activity_capture::commit_message(meta));
    ASSERT_FALSE(done.ok());
    // The message is the one make_entry_folder gives, passed on unchanged under the write step. As
    // that step comes before the commit, main must still be at its old tip.
    EXPECT_EQ(done.error(), (activity_capture::RecordError{activity_capture::RecordError::Step::write,
                                                           "the entry's folder resolves outside the workspace"}));
    EXPECT_TRUE(testing_support::tree_differences(before, testing_support::tree_snapshot(outside.path())).empty());
    EXPECT_EQ(ws.main_tip(), tip);

    // A bare file name leaves no folder to create, so the entry is refused with an error of its
    // own and doesn't land in the workspace root.
    activity_capture::WrittenEntry flat = one.first;
    flat.path = "entry.md";
    auto no_parent = activity_capture::write_and_commit(ws.folder(), ws.gitdir(), {{flat, one.second}}, meta, "m");
    ASSERT_FALSE(no_parent.ok());
    EXPECT_EQ(no_parent.error().message, "entry path has no parent");
}

// A Save recorded through the hook on a real private repository: the base commit holds what the
// test wrote first, the saved commit what it wrote then. Waiting on a new slot of the same queue
// returns once the recording task (requests step included) has ended.
class RecordSaveRecording : public ::testing::Test {
protected:
    // The sink is registered outside this object, so TearDown has to remove it; left in place, it
    // would go on receiving the events of later tests.
    void SetUp() override {
        analytics.start();
        platform::add_event_sink(events);
    }
    void TearDown() override { platform::remove_event_sink(events); }

    // Writes the files over what is already in the folder, stages everything and returns the new
    // tip of main. Earlier files stay, so the diff between two calls holds just what the second
    // one added or changed.
    std::string commit(const std::map<std::string, std::string>& files, const std::string& message) {
        for (const auto& [path, text] : files) write_file(ws.folder() / path, text);
        const std::string tree = "--work-tree=" + ws.folder().string();
        ws.git_dir({tree, "add", "-A"});
        // The identity is given on the command line so that the commit doesn't depend on any git
        // configuration. It also differs from the author that the recorder uses, which lets the
        // log checks tell the two kinds of commit apart.
        ws.git_dir({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", tree, "commit", "-q",
                    "--allow-empty", "-m", message});
        return ws.main_tip();
    }

    // Records the change from base to saved and returns when the recording is over, so callers can
    // check files, logs and events right away.
    void record(const std::string& base, const std::string& saved, const std::string& session = "S") {
        activity_capture::SaveContext context;
        context.session_id = "s-1";
        context.session = session;
        context.since = activity_capture::Boundary::whole_conversation();
        context.author_id = "u-1";
        context.author_name = "Zoë";
        activity_capture::spawn_record_save(ws.gitdir(), ws.folder().string(), base, saved, context);
        // Both keys have to equal those of the recording, the folder string and the context's
        // session_id. With another key this would wait on a different queue and could return while
        // the recording is still running.
        activity_capture::serial::enqueue(ws.folder().string(), "s-1").wait();
    }

    // Every file below the folder's activity folders, relative to the folder, sorted.
    std::vector<std::string> activity_files() const {
        std::vector<std::string> out;
        for (const auto& item : fs::recursive_directory_iterator(ws.folder())) {
            const auto relative = fs::relative(item.path(), ws.folder()).generic_string();
            if (item.is_regular_file() && relative.find(".tolvane/activity/") != std::string::npos)
                out.push_back(relative);
        }
        // Directory iteration has no defined order, and the tests index into this list and compare
        // it with a sorted one.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Counts log messages equal to the whole text, so a test can require that a line was logged
    // exactly once and not just that it appeared.
    int said(const std::string& message) const {
        int count = 0;
        for (const auto& line : logs.messages()) count += line == message;
        return count;
    }

    checkpoint_fixture::Workspace ws;
    testing_support::AnalyticsRecorder analytics;
    std::shared_ptr<testing_support::RecordingEventSink> events = std::make_shared<testing_support::RecordingEventSink>();
    testing_support::LogCapture logs{logging::Level::info};
};

TEST_F(RecordSaveRecording, ASaveWithoutAConversationIsWrittenFinalGroupedAndCommitted) {
    const std::string base = commit({{"docs/old.md", "old\n"}}, "base");
    // Three files but two entries: x.md and "a*?[.txt" sit at the top level and share the root's
    // entry, while docs/a.md goes to the one for docs.
    const std::string saved = commit({{"docs/a.md", "a\nb\nc\n"}, {"x.md", "x\n"}, {"a*?[.txt", "star\n"}}, "saved");
    record(base, saved);

    const auto written = activity_files();
    std::vector<std::string> entries, activities;
    // The activity folders hold two kinds of file, told apart by the "activity-" prefix of the
    // name; the rest are entries. As the input is sorted and '.' comes before 'd', the root's
    // entry is entries[0] and the docs one entries[1].
    for (const auto& path : written)
        (fs::path(path).filename().string().starts_with("activity-") ? activities : entries).push_back(path);
    ASSERT_EQ(entries.size(), 2u) << testing::PrintToString(written);
    EXPECT_TRUE(entries[0].starts_with(".tolvane/activity/")) << entries[0];
    EXPECT_TRUE(entries[1].starts_with("docs/.tolvane/activity/")) << entries[1];
    EXPECT_FALSE(activities.empty());
    for (const auto& path : entries) {
        const std::string text = testing_support::read_file(ws.folder() / path);
        // The newlines on both sides make this match a whole line, so a longer value that merely
        // begins the same way wouldn't pass.
        EXPECT_NE(text.find("\nrequests_missing: nothing-said\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nrequest_activities: []\n"), std::string::npos) << text;
    }
    // The literal pathspec read the starred file's own diff.
    const std::string top = testing_support::read_file(ws.folder() / entries[0]);
    EXPECT_NE(top.find("+star"), std::string::npos) << top;

    EXPECT_EQ(ws.git_dir({"log", "-1", "--format=%s|%an|%cn", "main"}),
              "Activity: save of session S|Tolvane Desktop|Tolvane Desktop");
    std::string listed = ws.git_dir({"show", "--name-only", "--format=", "main"});
    std::vector<std::string> committed;
    // Splits git's list into lines. The last line has no newline, so find returns npos and min
    // turns that into the end of the string; at then moves past the size and the loop stops. Empty
    // lines are skipped.
    for (std::size_t at = 0; at <= listed.size();) {
        const auto end = std::min(listed.find('\n', at), listed.size());
        if (end > at) committed.push_back(listed.substr(at, end - at));
        at = end + 1;
    }
    std::sort(committed.begin(), committed.end());
    // Equality works in both directions: every file written, the "activity-" ones included, is in
    // the commit, and the commit holds no other file.
    EXPECT_EQ(committed, written);

    const auto sent = events->named("activity-capture-entries-committed");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].window.has_value());
    EXPECT_EQ(sent[0].payload, nlohmann::json({{"root", ws.folder().string()}}));
    EXPECT_EQ(said("[activity-capture] wrote 2 entries for the save of 'S' and committed them"), 1);
    EXPECT_TRUE(analytics.named("activity_capture_entry_failed").empty());
}

TEST_F(RecordSaveRecording, ABaseThatIsNoCommitEndsAtTheDiffStepAndWritesNothing) {
    const std::string saved = commit({{"x.md", "x\n"}}, "saved");
    const auto before = checkpoint_fixture::visible_state(ws.folder());
    const std::string no_commit = "0123456789abcdef0123456789abcdef01234567";
    record(no_commit, saved);

    const auto failed = analytics.named("activity_capture_entry_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].properties.at("step"), "diff");
    int warned = 0;
    // Only the start of the line is fixed. What follows the command is git's own wording, so the
    // lines are compared by prefix and counted, where said() would need the full text.
    for (const auto& line : logs.lines()) {
        if (!line.message.starts_with("[activity-capture] couldn't record the save of 'S' at the diff step: git diff "
                                      "--name-status -M -z " + no_commit))
            continue;
        EXPECT_EQ(line.level, logging::Level::warn);
        ++warned;
    }
    EXPECT_EQ(warned, 1);
    EXPECT_EQ(checkpoint_fixture::visible_state(ws.folder()), before);
    EXPECT_EQ(ws.main_tip(), saved);
    EXPECT_TRUE(events->named("activity-capture-entries-committed").empty());
}

TEST_F(RecordSaveRecording, IgnoredEntriesAreWrittenButNotCommittedNorAnnounced) {
    // A pattern with just a trailing slash matches that folder at any depth, so it covers
    // docs/.tolvane as well as the one at the root. It is part of the base commit and therefore
    // not among the saved changes.
    const std::string base = commit({{".gitignore", ".tolvane/\n"}}, "base");
    const std::string saved = commit({{"docs/a.md", "a\n"}, {"x.md", "x\n"}}, "saved");
    record(base, saved);

    const auto written = activity_files();
    // A lower bound, because the list also includes the "activity-" files beside the two entries.
    EXPECT_GE(written.size(), 2u) << testing::PrintToString(written);
    EXPECT_EQ(ws.main_tip(), saved);
    EXPECT_EQ(said("[activity-capture] wrote 2 entries for the save of 'S' but the workspace keeps them untracked "
                   "(ignored by its .gitignore)"),
              1);
    EXPECT_TRUE(events->named("activity-capture-entries-committed").empty());
    EXPECT_TRUE(analytics.named("activity_capture_entry_failed").empty());
}

// The session's name is the user's text: every line that names it shows it as an outside value,
// so a name with a line break cannot forge a log line.
class RecordSaveForgedName : public RecordSaveRecording {
protected:
    void expect_forged_safely(const std::string& start) {
        SCOPED_TRACE(start);
        const auto said = testing_support::messages_starting(logs, start);
        ASSERT_EQ(said.size(), 1u) << testing::PrintToString(logs.messages());
        EXPECT_TRUE(testing_support::shows_forged_safely(said[0]));
    }
};

TEST_F(RecordSaveForgedName, InTheCommittedAndTheNothingToRecordLines) {
    const std::string base = commit({{"x.md", "x\n"}}, "base");
    const std::string saved = commit({{"y.md", "y\n"}}, "saved");
    record(base, saved, testing_support::FORGED);
    // The same commit on both sides leaves nothing to record, which produces the second of the two
    // lines checked here without needing a second change.
    record(saved, saved, testing_support::FORGED);
    expect_forged_safely("[activity-capture] wrote 1 entry for the save of '");
    expect_forged_safely("[activity-capture] the save of '");
}

TEST_F(RecordSaveForgedName, InTheUntrackedLine) {
    const std::string base = commit({{".gitignore", ".tolvane/\n"}}, "base");
    const std::string saved = commit({{"x.md", "x\n"}}, "saved");
    record(base, saved, testing_support::FORGED);
    // This start is the same as that of the committed line; the unchanged tip of main is what
    // shows that the entry stayed untracked.
    expect_forged_safely("[activity-capture] wrote 1 entry for the save of '");
    EXPECT_EQ(ws.main_tip(), saved);
}

TEST_F(RecordSaveRecording, ASaveThatChangedNothingRecordsNothing) {
    const std::string base = commit({{"x.md", "x\n"}}, "base");
    record(base, base);
    EXPECT_TRUE(activity_files().empty());
    EXPECT_EQ(said("[activity-capture] the save of 'S' changed nothing to record"), 1);
    EXPECT_EQ(ws.main_tip(), base);
    EXPECT_TRUE(events->named("activity-capture-entries-committed").empty());
}

TEST_F(RecordSaveRecording, ALinkedTolvaneEndsAtTheWriteStepAndTheOutsideIsUnchanged) {
    testing_support::TempDir outside;
    write_file(outside.path() / "keep.txt", "keep\n");
    const std::string base = commit({{"y.md", "y\n"}}, "base");
    // The link is made after the base commit, so the next commit stages it too. git stores a link
    // as such and doesn't follow it, so the outside file isn't taken into the repository.
    fs::create_directory_symlink(outside.path(), ws.folder() / ".tolvane");
    const std::string saved = commit({{"x.md", "x\n"}}, "saved");
    const auto before = testing_support::tree_snapshot(outside.path());
    record(base, saved);

    const auto failed = analytics.named("activity_capture_entry_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].properties.at("step"), "write");
    // The same refusal as in the direct call above, now through the whole recording: it ends in
    // one log line and one failure event that names the step.
    EXPECT_EQ(said("[activity-capture] couldn't record the save of 'S' at the write step: the entry's folder "
                   "resolves outside the workspace"),
              1);
    EXPECT_TRUE(testing_support::tree_differences(before, testing_support::tree_snapshot(outside.path())).empty());
    EXPECT_EQ(ws.main_tip(), saved);
}

}  // namespace record_save_test
}  // namespace
