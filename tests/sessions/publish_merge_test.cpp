// The publish merge on real repositories: git's tree-level merge read into a `PublishMerge`, its
// message section, the two questions asked of it, and the settled tree of a binary and a
// modify/delete conflict.
#include "sessions/publish_merge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "session_integrity/session_repo.h"
#include "sessions/folder_and_session.h"
#include "sessions/save.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace {
namespace publish_merge_test {

namespace fs = std::filesystem;
using integrity_fixture::SessionRepo;
using sessions::MessageConflict;
using sessions::PublishMerge;
using sessions::UnmergedEntry;

// Forty lowercase hex digits, so it passes for a well-formed object id. The tests that build
// records by hand need no object behind it.
const std::string OID_A = "8ab686eafeb1f44702738c8b0f24f2567c36da6d";

TEST(MessageConflicts, ReadAsTheTableSays) {
    // `fields` is the message section already split: a path count, that many paths, the
    // description, then the message text. `read` is the expected result, which carries the paths
    // and the description but not the text.
    struct MessageCase {
        std::string name;
        std::vector<std::string> fields;
        std::vector<MessageConflict> read;
    };
    // In the first case the count 2 takes "a" and "b" as paths, "CONFLICT (contents)" as the
    // description, steps over "some text" and reads the next count, 1. A count that can't be read
    // ends the parse and keeps what came before it. 18446744073709551616 is 2^64, one more than 64
    // unsigned bits hold. In the past-the-end case the count 3 uses up "b", "c" and "d", which
    // leaves no field for a description, so that message is dropped. A missing text after a
    // description drops nothing.
    const std::vector<MessageCase> cases = {
        {"two messages",
         {"2", "a", "b", "CONFLICT (contents)", "some text", "1", "c", "Auto-merging", "more text"},
         {{{"a", "b"}, "CONFLICT (contents)"}, {{"c"}, "Auto-merging"}}},
        {"count with spaces", {" 3 ", "a", "b", "c", "CONFLICT (x)", "m"}, {{{"a", "b", "c"}, "CONFLICT (x)"}}},
        {"count +3", {"+3", "a", "b", "c", "CONFLICT (x)", "m"}, {{{"a", "b", "c"}, "CONFLICT (x)"}}},
        {"paths kept unchanged", {"1", " a b\t", "CONFLICT (x)", "m"}, {{{" a b\t"}, "CONFLICT (x)"}}},
        {"count -1 ends", {"1", "a", "K", "m", "-1", "b", "K", "m"}, {{{"a"}, "K"}}},
        {"count x ends", {"1", "a", "K", "m", "x", "b", "K", "m"}, {{{"a"}, "K"}}},
        {"empty field ends", {"1", "a", "K", "m", "", "1", "b", "K", "m"}, {{{"a"}, "K"}}},
        {"lone + ends", {"+"}, {}},
        {"overflow ends", {"18446744073709551616", "a", "K"}, {}},
        {"description past the end ends", {"1", "a", "K", "m", "3", "b", "c", "d"}, {{{"a"}, "K"}}},
        {"final message without its text kept", {"1", "a", "K"}, {{{"a"}, "K"}}},
        {"zero paths", {"0", "K", "m"}, {{{}, "K"}}},
        {"nothing", {}, {}},
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sessions::parse_message_conflicts(c.fields), c.read);
    }
}

// Builds a merge by hand, so the questions can be tested on combinations of records and messages
// without running git. `clean` keeps its default, which the table below relies on to mean a
// conflicted merge.
PublishMerge conflicted_merge(std::vector<UnmergedEntry> records, std::vector<MessageConflict> messages) {
    PublishMerge merge;
    merge.tree = OID_A;
    merge.records = std::move(records);
    merge.message_conflicts = std::move(messages);
    return merge;
}

TEST(ConflictWithoutRecords, FollowsTheTable) {
    // Stages 2 and 3 with no stage 1: both sides have the path and the base does not. For this
    // table it matters just that "a" has a record and "x" has none.
    const std::vector<UnmergedEntry> a_recorded = {{"100644", OID_A, "a", 2}, {"100644", OID_A, "a", 3}};
    struct RecordsCase {
        std::string name;
        PublishMerge merge;
        bool without_records;
    };
    // The message alone would make the answer true, as it names a path without a record. Setting
    // `clean` afterwards shows that a clean merge is answered before its messages count.
    PublishMerge clean = conflicted_merge({}, {{{"x"}, "CONFLICT (file/directory)"}});
    clean.clean = true;
    // A merge that isn't clean answers true if it has no records, or if a message starting with
    // CONFLICT names no path or at least one unrecorded path. For {"a", "x"} the record of "a"
    // doesn't make up for the missing "x". "Auto-merging" is no conflict and so is ignored, and
    // "CONFLIC" is one character short of the prefix, which checks that a short description is
    // compared without a match.
    const std::vector<RecordsCase> cases = {
        {"clean, whatever the messages say", clean, false},
        {"failed without records", conflicted_merge({}, {}), true},
        {"conflict naming an unrecorded path", conflicted_merge(a_recorded, {{{"x"}, "CONFLICT (file/directory)"}}),
         true},
        {"conflict naming a recorded and an unrecorded path",
         conflicted_merge(a_recorded, {{{"a", "x"}, "CONFLICT (rename/delete)"}}), true},
        {"conflict naming only recorded paths", conflicted_merge(a_recorded, {{{"a"}, "CONFLICT (contents)"}}), false},
        {"conflict naming no path", conflicted_merge(a_recorded, {{{}, "CONFLICT (contents)"}}), true},
        {"auto-merging an unrecorded path", conflicted_merge(a_recorded, {{{"x"}, "Auto-merging"}}), false},
        {"description shorter than CONFLICT", conflicted_merge(a_recorded, {{{"x"}, "CONFLIC"}}), false},
    };
    for (const RecordsCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.merge.has_conflict_without_records(), c.without_records);
    }
}

TEST(ConflictedPaths, SortedByteWiseEachOnce) {
    // "b" comes with three stages and must still be listed once. The records are deliberately out
    // of order, so the result can't simply follow them.
    const PublishMerge merge = conflicted_merge(
        {{"100644", OID_A, "b", 1}, {"100644", OID_A, "b", 2}, {"100644", OID_A, "b", 3}, {"100644", OID_A, "a", 2},
         {"100644", OID_A, "B", 2}},
        {});
    // Byte order puts "B" (0x42) before "a" (0x61) and "b" (0x62). An order that ignored case
    // would start with "a".
    EXPECT_EQ(merge.conflicted_paths(), (std::vector<std::string>{"B", "a", "b"}));
}

TEST(ObjectId, FortyOrSixtyFourHexDigitsOfEitherCase) {
    EXPECT_TRUE(sessions::is_object_id(OID_A));
    EXPECT_TRUE(sessions::is_object_id("8AB686EAFEB1F44702738C8B0F24F2567C36DA6D"));
    EXPECT_TRUE(sessions::is_object_id(std::string(64, 'f')));
    EXPECT_FALSE(sessions::is_object_id(std::string(39, 'a')));
    EXPECT_FALSE(sessions::is_object_id(std::string(41, 'a')));
    // Forty characters long, so the length passes and the "g" alone must fail it.
    EXPECT_FALSE(sessions::is_object_id(std::string(39, 'a') + "g"));
    EXPECT_FALSE(sessions::is_object_id(""));
    // Dropping one digit and adding a space keeps the length at 40. The id is therefore refused
    // for the space, which must not be trimmed away.
    EXPECT_FALSE(sessions::is_object_id(" " + OID_A.substr(1)));
}

// The workspace's handle: the private repository with the folder as work tree.
tolvane_git::ProjectGit project_git(SessionRepo& repo) {
    return tolvane_git::ProjectGit{repo.workspace().gitdir(), repo.workspace().folder()};
}

// Commits `files` onto `main` through the folder, as a folder snapshot would.
void commit_on_main(SessionRepo& repo, const std::map<std::string, std::optional<std::string>>& files) {
    const auto& ws = repo.workspace();
    // A null content means the file is deleted on this side. An empty map touches no file, and the
    // steps below then commit whatever the caller has already changed in the folder.
    for (const auto& [path, content] : files) {
        if (content)
            testing_support::write_file(ws.folder() / path, *content);
        else
            fs::remove(ws.folder() / path);
    }
    // `-A` stages deletions as well as new and changed files, which the null contents depend on.
    // Git refuses a commit with nothing staged, so a caller has to have changed something.
    ws.git_dir({"--work-tree", ws.folder().string(), "add", "-A"});
    ws.git_dir({"--work-tree", ws.folder().string(), "commit", "-q", "-m", "folder"});
}

// Commits `files` onto the session branch in its worktree.
void commit_in_session(SessionRepo& repo, const std::map<std::string, std::optional<std::string>>& files) {
    // Works like `commit_on_main`, null contents included, but in the session's worktree, so the
    // folder and `main` stay as they were.
    for (const auto& [path, content] : files) {
        if (content)
            testing_support::write_file(repo.worktree() / path, *content);
        else
            fs::remove(repo.worktree() / path);
    }
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "session"});
}

// The base both sides start from: both branches at one commit holding `files`.
void common_base(SessionRepo& repo, const std::map<std::string, std::optional<std::string>>& files) {
    // The session commit has to come first, because `main` is then pointed at that very commit.
    // Both branches share it as their merge base, and `main~1` names it after one further commit
    // on `main`.
    commit_in_session(repo, files);
    repo.workspace().git_dir({"update-ref", "refs/heads/main", repo.tip()});
    // `update-ref` moves the branch but leaves the folder's files and index behind. Without this
    // checkout the next `add -A` in the folder would record the base files as deleted.
    repo.workspace().git_dir({"--work-tree", repo.workspace().folder().string(), "checkout", "-f", "main", "--", "."});
}

// `git ls-tree -r` of a tree: path to "<mode> <id>".
std::map<std::string, std::string> tree_listing(SessionRepo& repo, const std::string& tree) {
    std::map<std::string, std::string> listed;
    // With `-z` the records end in NUL and the paths come unquoted, so a path with unusual
    // characters is still a usable key.
    const std::string out = repo.workspace().git_dir({"ls-tree", "-r", "-z", tree});
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\0', at);
        // The last record may arrive without its NUL, in which case it runs to the end of the
        // output.
        if (end == std::string::npos) end = out.size();
        const std::string record = out.substr(at, end - at);
        const std::size_t tab = record.find('\t');
        const std::string head = record.substr(0, tab);  // "<mode> blob <id>"
        // Takes the part before the first space and the part after the last one, so "100644 blob
        // <id>" becomes "100644 <id>". The path is everything after the tab.
        listed[record.substr(tab + 1)] = head.substr(0, head.find(' ')) + " " + head.substr(head.rfind(' ') + 1);
        at = end + 1;
    }
    return listed;
}

// Hands any revision expression to `rev-parse`, so besides blobs such as "main:a.txt" it also
// resolves trees such as "main^{tree}".
std::string blob_id(SessionRepo& repo, const std::string& revision_path) {
    return repo.workspace().git_dir({"rev-parse", revision_path});
}

// The sides add different files, so nothing overlaps. The merged tree must hold both additions and
// the base file, three entries in all.
TEST(ComputePublishMerge, ACleanMergeGivesTheTreeAndNoRecords) {
    SessionRepo repo;
    common_base(repo, {{"a.txt", "one\n"}});
    commit_on_main(repo, {{"m.txt", "from the folder\n"}});
    commit_in_session(repo, {{"s.txt", "from the session\n"}});
    auto merge = sessions::compute_publish_merge(project_git(repo), "main", integrity_fixture::SESSION_BRANCH);
    ASSERT_TRUE(merge.ok()) << merge.error();
    EXPECT_TRUE(merge->clean);
    EXPECT_TRUE(merge->records.empty());
    EXPECT_FALSE(merge->has_conflict_without_records());
    EXPECT_TRUE(sessions::is_object_id(merge->tree));
    const auto listed = tree_listing(repo, merge->tree);
    EXPECT_EQ(listed.size(), 3u);
    EXPECT_TRUE(listed.count("m.txt") && listed.count("s.txt") && listed.count("a.txt"));
}

TEST(ComputePublishMerge, ARevisionThatContainsTheOtherIsClean) {
    SessionRepo repo;
    common_base(repo, {{"a.txt", "one\n"}});
    // `main` stays at the base while the session moves one commit ahead, so there is nothing to
    // combine.
    commit_in_session(repo, {{"a.txt", "two\n"}});
    auto merge = sessions::compute_publish_merge(project_git(repo), "main", integrity_fixture::SESSION_BRANCH);
    ASSERT_TRUE(merge.ok()) << merge.error();
    EXPECT_TRUE(merge->clean);
    // `^{tree}` turns the branch's commit into its tree. The merge must give the session's own
    // tree, id for id, with no messages.
    EXPECT_EQ(merge->tree, blob_id(repo, std::string(integrity_fixture::SESSION_BRANCH) + "^{tree}"));
    EXPECT_TRUE(merge->message_conflicts.empty());
    EXPECT_EQ(merge->messages, "");
}

TEST(ComputePublishMerge, AConflictGivesThreeRecordsTheMarkersAndTheMessages) {
    SessionRepo repo;
    common_base(repo, {{"a.txt", "base\n"}});
    commit_on_main(repo, {{"a.txt", "folder\n"}});
    commit_in_session(repo, {{"a.txt", "session\n"}});
    // The order of the revisions decides the stages: the first, `main`, is "ours" and becomes
    // stage 2, the session is "theirs" and becomes stage 3. Stage 1 is the common base.
    auto merge = sessions::compute_publish_merge(project_git(repo), "main", integrity_fixture::SESSION_BRANCH);
    ASSERT_TRUE(merge.ok()) << merge.error();
    EXPECT_FALSE(merge->clean);
    ASSERT_EQ(merge->records.size(), 3u);
    // `main~1` is the base commit, because `commit_on_main` put exactly one commit on top of it.
    EXPECT_EQ(merge->records[0], (UnmergedEntry{"100644", blob_id(repo, "main~1:a.txt"), "a.txt", 1}));
    EXPECT_EQ(merge->records[1], (UnmergedEntry{"100644", blob_id(repo, "main:a.txt"), "a.txt", 2}));
    EXPECT_EQ(merge->records[2],
              (UnmergedEntry{"100644", blob_id(repo, std::string(integrity_fixture::SESSION_BRANCH) + ":a.txt"), "a.txt", 3}));
    EXPECT_EQ(merge->conflicted_paths(), std::vector<std::string>{"a.txt"});
    EXPECT_FALSE(merge->has_conflict_without_records());
    // The merged tree has an entry for the path even though it conflicted, and its blob is the
    // text with the conflict markers in it.
    const std::string merged = repo.workspace().git_dir({"cat-file", "blob", merge->tree + ":a.txt"});
    EXPECT_NE(merged.find("<<<<<<<"), std::string::npos) << merged;
    ASSERT_FALSE(merge->message_conflicts.empty());
    // Git may report "Auto-merging" for the same path before the conflict, so the test looks at
    // the last message instead of a fixed count.
    const MessageConflict& last = merge->message_conflicts.back();
    EXPECT_EQ(last.paths, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(last.description, "CONFLICT (contents)");
    // `messages` is the readable form of a message: its path, description and text joined by " |
    // ".
    EXPECT_NE(merge->messages.find("a.txt | CONFLICT (contents) | "), std::string::npos)
        << merge->messages;
}

TEST(ComputePublishMerge, ARevisionThatDoesNotExistFailsWithGitsMessage) {
    SessionRepo repo;
    auto merge = sessions::compute_publish_merge(project_git(repo), "main", "no-such-branch");
    ASSERT_FALSE(merge.ok());
    // `rfind` with position 0 can match only at the start, so this is a prefix test. The rest of
    // the text is git's own and is checked just for the branch name.
    EXPECT_EQ(merge.error().rfind("git merge-tree failed: ", 0), 0u) << merge.error();
    EXPECT_NE(merge.error().find("no-such-branch"), std::string::npos) << merge.error();
}

// One side made docs/deep, a folder both had, a file; the other renamed docs to Docs. git 2.39 moves
// the file into Docs and then aside from the folder Docs/deep to "Docs/deep~<ours>", and writes that
// name into its merged tree as an entry of mode 0 and the null id, a tree `git fsck --strict`
// refuses (the Save met it as "Failed to read conflicted file Docs/deep~HEAD"). Whichever side has
// the file, the store holds no such tree after the merge, and the merge says a file stands against
// a folder.
TEST(ComputePublishMerge, AFileAgainstAFolderTheOtherSideRenamedLeavesNoTreeWithoutAnObject) {
    struct SideCase {
        std::string name;
        // The two cases swap the sides as well as the order of the revisions below, so the side
        // that has the file is "ours" both times.
        bool file_in_the_folder;  // else in the session
    };
    for (const SideCase& c : std::vector<SideCase>{{"the folder's file, as a Save merges", true},
                                                   {"the session's file, as a Pull merges", false}}) {
        SCOPED_TRACE(c.name);
        SessionRepo repo;
        common_base(repo, {{"docs/deep/more.md", "more\n"}, {"docs/guide.md", "guide\n"}});
        const fs::path file_side = c.file_in_the_folder ? repo.workspace().folder() : repo.worktree();
        // The folder has to go first, with `more.md` in it, or its name couldn't be taken by a
        // file.
        fs::remove_all(file_side / "docs" / "deep");
        testing_support::write_file(file_side / "docs" / "deep", "the file\n");
        if (c.file_in_the_folder) {
            // The edit is already in the folder, so the empty map just has it staged and
            // committed. The rename then goes onto the other branch, so neither side contains the
            // other's change.
            commit_on_main(repo, {});
            repo.git({"mv", "docs", "Docs"});
            repo.git({"commit", "-q", "-m", "renamed"});
        } else {
            commit_in_session(repo, {});
            const auto& ws = repo.workspace();
            ws.git_dir({"--work-tree", ws.folder().string(), "mv", "docs", "Docs"});
            ws.git_dir({"--work-tree", ws.folder().string(), "commit", "-q", "-m", "renamed"});
        }
        // A Save merges the session into `main`, a Pull merges `main` into the session.
        const std::string ours = c.file_in_the_folder ? "main" : integrity_fixture::SESSION_BRANCH;
        const std::string theirs = c.file_in_the_folder ? integrity_fixture::SESSION_BRANCH : "main";

        auto merge = sessions::compute_publish_merge(project_git(repo), ours, theirs);
        ASSERT_TRUE(merge.ok()) << merge.error();
        EXPECT_FALSE(merge->clean);
        EXPECT_TRUE(merge->has_file_against_folder());
        // The suffix after "~" comes from the revision given as "ours", so the moved-aside name
        // differs between the two cases.
        EXPECT_EQ(merge->lost, std::vector<std::string>{c.file_in_the_folder ? "Docs/deep~main"
                                                                             : "Docs/deep~session_x-abc123"});
        // `fsck` looks at objects that no ref reaches too, so a malformed tree left by the merge
        // would show up here. Warnings can come with a successful exit, hence the check that
        // stderr is empty as well.
        const auto fsck = checkpoint_fixture::git(
            {"--git-dir", repo.workspace().gitdir().string(), "fsck", "--full", "--strict", "--no-progress"});
        EXPECT_TRUE(fsck.ok && fsck.err.empty()) << fsck.err;
        for (const auto& [path, entry] : tree_listing(repo, merge->tree)) {
            // An entry of `tree_listing` is "<mode> <id>". The part before the space must not be
            // mode 0, and the part after it must not be the null id.
            EXPECT_NE(entry.substr(0, entry.find(' ')), "000000") << path;
            EXPECT_NE(entry.substr(entry.find(' ') + 1), std::string(40, '0')) << path;
        }
        EXPECT_EQ(tree_listing(repo, merge->tree).count("Docs/guide.md"), 1u);
        // The merge's temporary object folder must be gone once the merge has returned, whichever
        // side had the file.
        for (const auto& entry : fs::directory_iterator(repo.workspace().gitdir() / "objects"))
            EXPECT_FALSE(entry.path().filename().string().starts_with("tmp_objdir-")) << entry.path();
    }
}

// A merge killed while git wrote left its own object folder in the store: the next merge removes it,
// and leaves the folder of a merge still at work (its mark held) alone.
TEST(ComputePublishMerge, AKilledMergesObjectFolderGoesWithTheNextMerge) {
    SessionRepo repo;
    common_base(repo, {{"a.txt", "one\n"}});
    commit_in_session(repo, {{"a.txt", "two\n"}});
    const fs::path objects = repo.workspace().gitdir() / "objects";
    const fs::path left = objects / "tmp_objdir-merge-Killed";
    const fs::path at_work = objects / "tmp_objdir-merge-AtWork";
    // Both folders get the same content, a mark file and one loose object. The lock taken below is
    // the one difference, so it alone must decide which folder is removed.
    for (const fs::path& folder : {left, at_work}) {
        testing_support::write_file(folder / "in-use", "");
        testing_support::write_file(folder / "8a" / "b686eafeb1f44702738c8b0f24f2567c36da6d", "an object\n");
    }
    // `flock` belongs to the open file description, so a second open of the mark conflicts with
    // this one even inside the same process. That lets the test play the other merge itself. The
    // descriptor must stay open until the checks are done, as closing it drops the lock.
    const int held = ::open((at_work / "in-use").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    auto merge = sessions::compute_publish_merge(project_git(repo), "main", integrity_fixture::SESSION_BRANCH);
    ASSERT_TRUE(merge.ok()) << merge.error();
    EXPECT_FALSE(fs::exists(left));
    // Looks for the object and not just the folder, so a cleanup that emptied the folder but left
    // it standing would fail.
    EXPECT_TRUE(fs::exists(at_work / "8a" / "b686eafeb1f44702738c8b0f24f2567c36da6d"));
    ::close(held);
}

// The Save of that merge: the user made docs/deep a file, the session renamed docs to Docs. It used
// to fail with "Failed to read conflicted file Docs/deep~HEAD", git's moved-aside name, which names
// nothing of the user's or the agent's; it refuses as the Pull does, nothing written.
TEST(SaveOfAFileAgainstAFolder, RefusesInWordsAndWritesNothing) {
    session_fixture::FolderAndSession scene(session_fixture::Files{{"docs/deep/more.md", "more\n"}, {"docs/guide.md", "guide\n"}});
    // The session forks before either side changes anything, so the rename and the user's file are
    // changes from the same base and the merge meets both.
    scene.fork();
    scene.session_git({"mv", "docs", "Docs"});
    const std::string session_head = scene.turn();
    fs::remove_all(scene.ws.folder() / "docs" / "deep");
    testing_support::write_file(scene.ws.folder() / "docs" / "deep", "the user's file\n");
    scene.snapshot();
    // Taken after the user's edit, so the comparison below also proves that the new file
    // `docs/deep` survives the refused Save.
    const auto folder_before = checkpoint_fixture::visible_state(scene.ws.folder());

    auto saved = sessions::apply_save(scene.target(), false, false);
    ASSERT_FALSE(saved) << "the Save went through";
    // The text names the path "Docs/deep", without the "~" suffix that git's moved-aside name
    // carries.
    EXPECT_EQ(saved.error(),
              "Couldn't save session 'Fix': the merge has a conflict Tolvane can't show you in Docs/deep — a file on "
              "one side stands where the other side has a folder. Nothing was changed — rename the file or the "
              "folder, in the session or in your folder, and try again.");
    EXPECT_EQ(checkpoint_fixture::visible_state(scene.ws.folder()), folder_before);
    EXPECT_EQ(scene.session_git({"rev-parse", "HEAD"}), session_head);
    const auto fsck =
        checkpoint_fixture::git({"--git-dir", scene.ws.gitdir().string(), "fsck", "--full", "--strict", "--no-progress"});
    EXPECT_TRUE(fsck.ok && fsck.err.empty()) << fsck.err;
}

// A PNG changed on both sides, a file the session deleted while the folder changed it, a file the
// folder deleted while the session changed it, and a text file changed on both sides.
struct FourConflicts {
    SessionRepo repo;
    PublishMerge merge;
    sessions::StageMasks masks;
    std::map<std::string, sessions::ConflictBlob> blobs;
    std::map<std::string, bool> side_binaries;

    // Runs the merge once and gathers what settling takes: the stages each path has, the blobs of
    // the merged tree, and which sides are binary. GoogleTest's ASSERT macros can't be used in a
    // constructor, so a failure is recorded with EXPECT. The members it would have filled then
    // stay empty, and the test body still runs.
    FourConflicts() {
        // The lengths are given because the second literal starts with NUL bytes, where a string
        // built from the bare pointer would end. Those NULs also make git treat the file as
        // binary, so it gets no conflict markers.
        const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8);
        common_base(repo, {{"a.png", png + "base"}, {"m.txt", "base m\n"}, {"k.txt", "base k\n"}, {"t.txt", "base\n"}});
        // `k.txt` is deleted here and changed by the session, `m.txt` the other way round, so
        // modify/delete is covered in both directions.
        commit_on_main(repo, {{"a.png", png + "folder"}, {"m.txt", "folder m\n"}, {"k.txt", std::nullopt},
                              {"t.txt", "folder\n"}});
        commit_in_session(repo, {{"a.png", png + "session"}, {"m.txt", std::nullopt}, {"k.txt", "session k\n"},
                                 {"t.txt", "session\n"}});
        auto computed = sessions::compute_publish_merge(project_git(repo), "main", integrity_fixture::SESSION_BRANCH);
        EXPECT_TRUE(computed.ok());
        if (!computed.ok()) return;
        merge = *computed;
        masks = sessions::fold_unmerged_stages(merge.records);
        const auto paths = merge.conflicted_paths();
        auto read = sessions::read_tree_blobs(repo.workspace().gitdir(), merge.tree, paths);
        EXPECT_TRUE(read.ok());
        if (read.ok()) blobs = *read;
        // `conflict_sides` picks the two sides' versions out of the records, and the flags are
        // read from those versions rather than from the merged tree.
        auto flags = sessions::read_side_binaries(repo.workspace().gitdir(),
                                                  sessions::conflict_sides(merge.records, paths));
        EXPECT_TRUE(flags.ok());
        if (flags.ok()) side_binaries = *flags;
    }
};

TEST(SettlePublishConflicts, BinaryAndModifyDeleteKeepTheSessionTextIsLeft) {
    FourConflicts four;
    ASSERT_FALSE(four.merge.clean);
    ASSERT_EQ(four.merge.conflicted_paths(), (std::vector<std::string>{"a.png", "k.txt", "m.txt", "t.txt"}));
    // The capture has to exist before the settling call, which is what writes the lines checked
    // below.
    testing_support::LogCapture logs(logging::Level::info);
    const auto outcome = sessions::settle_publish_conflicts(four.merge, four.masks, four.blobs, four.side_binaries);
    const std::string session = integrity_fixture::SESSION_BRANCH;
    // The session wins in each case. Its version is kept for `a.png` and `k.txt`, and since it
    // deleted `m.txt`, keeping its side means removing that path.
    const std::vector<sessions::SettledPath> settled = {
        {"a.png", sessions::settlement::Keep{"100644", blob_id(four.repo, session + ":a.png")}},
        {"k.txt", sessions::settlement::Keep{"100644", blob_id(four.repo, session + ":k.txt")}},
        {"m.txt", sessions::settlement::Remove{}},
    };
    EXPECT_EQ(outcome.settled, settled);
    EXPECT_EQ(outcome.unsettled, std::vector<std::string>{"t.txt"});
    EXPECT_TRUE(logs.contains("Auto-resolved an unmergeable conflict in a.png by keeping the session's version"));
    EXPECT_TRUE(logs.contains("Auto-resolved an unmergeable conflict in m.txt by keeping the session's version"));

    // The text conflict reaches the user with the session as "theirs".
    const auto one_sided = sessions::one_sided_paths(four.masks);
    // One-sided means that one of the two sides has no version: `k.txt` lacks stage 2 and `m.txt`
    // lacks stage 3. `a.png` was settled too, but both sides have it, so it isn't listed.
    EXPECT_EQ(one_sided, (std::set<std::string>{"k.txt", "m.txt"}));
    auto files = sessions::collect_conflict_files_from(outcome.unsettled, four.blobs, one_sided,
                                                       sessions::SessionSide::Theirs, "target-id");
    ASSERT_TRUE(files.ok()) << files.error();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files)[0].path, "t.txt");
    EXPECT_EQ((*files)[0].session_side, "theirs");
    EXPECT_EQ((*files)[0].target, "target-id");
    // The marker carries the name of the revision passed as "ours", here `main`, so the folder's
    // text stands first.
    EXPECT_NE((*files)[0].conflicted.find("<<<<<<< main"), std::string::npos) << (*files)[0].conflicted;
}

TEST(WriteSettledTree, HoldsTheSessionsVersionsAndLacksTheRemovedFile) {
    FourConflicts four;
    const auto outcome = sessions::settle_publish_conflicts(four.merge, four.masks, four.blobs, four.side_binaries);
    // Starts from git's merged tree and applies the settled paths to it. Paths left unsettled pass
    // through unchanged, which is why `t.txt` is compared with the merged listing below.
    auto tree = sessions::write_settled_tree(four.repo.workspace().gitdir(), four.merge.tree, outcome.settled);
    ASSERT_TRUE(tree.ok()) << tree.error();
    EXPECT_TRUE(sessions::is_object_id(*tree));
    const std::string session = integrity_fixture::SESSION_BRANCH;
    const auto listed = tree_listing(four.repo, *tree);
    const auto merged = tree_listing(four.repo, four.merge.tree);
    EXPECT_EQ(listed.at("a.png"), "100644 " + blob_id(four.repo, session + ":a.png"));
    EXPECT_EQ(listed.at("k.txt"), "100644 " + blob_id(four.repo, session + ":k.txt"));
    EXPECT_EQ(listed.count("m.txt"), 0u);
    EXPECT_EQ(merged.count("m.txt"), 1u);  // git's merged tree kept the folder's version
    EXPECT_EQ(listed.at("t.txt"), merged.at("t.txt"));
    // Of the four conflicting paths `m.txt` is removed, which leaves `a.png`, `k.txt` and `t.txt`.
    EXPECT_EQ(listed.size(), 3u);
    // Nothing but objects was written: no ref moved, the folder's index untouched.
    EXPECT_EQ(four.repo.workspace().git_dir({"for-each-ref", "refs/tolvane"}), "");
}

TEST(WriteSettledTree, ModesAndFailuresFollowTheTable) {
    SessionRepo repo;
    common_base(repo, {{"a.txt", "a\n"}, {"d/b.txt", "b\n"}});
    const std::string tree = blob_id(repo, "main^{tree}");
    const std::string blob = blob_id(repo, "main:a.txt");
    const fs::path gitdir = repo.workspace().gitdir();
    using sessions::settlement::Keep;
    using sessions::settlement::Remove;

    // The path isn't in the starting tree, so `Keep` must be able to add an entry, and the
    // executable mode must come through.
    auto executable = sessions::write_settled_tree(gitdir, tree, {{"x.sh", Keep{"100755", blob}}});
    ASSERT_TRUE(executable.ok()) << executable.error();
    EXPECT_EQ(tree_listing(repo, *executable).at("x.sh"), "100755 " + blob);

    // The mode is read as an octal number that may have a leading plus, and is written back
    // without it. The path lies in a subfolder and had another blob before, so this also covers
    // replacing a nested entry.
    auto plus = sessions::write_settled_tree(gitdir, tree, {{"d/b.txt", Keep{"+100644", blob}}});
    ASSERT_TRUE(plus.ok()) << plus.error();
    EXPECT_EQ(tree_listing(repo, *plus).at("d/b.txt"), "100644 " + blob);

    // Removing a path the tree doesn't have is no error. A tree's id follows from its content, so
    // an unchanged tree has the same id.
    auto absent = sessions::write_settled_tree(gitdir, tree, {{"nowhere.txt", Remove{}}});
    ASSERT_TRUE(absent.ok()) << absent.error();
    EXPECT_EQ(*absent, tree);

    struct FailureCase {
        std::string name;
        std::string tree;
        std::vector<sessions::SettledPath> settled;
        std::string error_start;
    };
    // In 100948 the 9 is the first digit outside 0 to 7, so it is the one named. Eleven octal
    // sevens need 33 bits, one more than a 32-bit number has. The missing tree comes with no
    // settled paths, so that failure can come only from looking up the tree.
    const std::vector<FailureCase> failures = {
        {"invalid digit", tree, {{"a.txt", Keep{"100948", blob}}}, "Unreadable file mode 100948 for a.txt: '9' is not an octal digit"},
        {"empty mode", tree, {{"a.txt", Keep{"", blob}}}, "Unreadable file mode  for a.txt: it is empty"},
        {"too large", tree, {{"a.txt", Keep{"77777777777", blob}}}, "Unreadable file mode 77777777777 for a.txt: it is too large"},
        {"missing tree", std::string(40, '1'), {}, "object not found"},
    };
    for (const FailureCase& c : failures) {
        SCOPED_TRACE(c.name);
        auto written = sessions::write_settled_tree(gitdir, c.tree, c.settled);
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error().rfind(c.error_start, 0), 0u) << written.error();
    }
    // The tree id is valid, but the path holds no repository, so the failure must come from
    // opening it and carry its own prefix.
    auto unopened = sessions::write_settled_tree(repo.workspace().root() / "no-repo", tree, {});
    ASSERT_FALSE(unopened.ok());
    EXPECT_EQ(unopened.error().rfind("Failed to open the project repository: ", 0), 0u) << unopened.error();
}

}  // namespace publish_merge_test
}  // namespace
