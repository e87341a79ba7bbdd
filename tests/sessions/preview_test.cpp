// The merge preview on real repositories: a session that holds the folder's tip, a folder that
// moved on cleanly, text, binary (PNG, over 10 MiB) and modify/delete conflicts, byte order of the
// paths, the JSON, a branch that is gone; and the drafts preview of unsaved edits and its wait for
// the worktree's lock (its budget is checked through the command); a preview asked again, with what
// it judged of each blob remembered. Nothing a preview does may move a ref or touch a work tree.
#include "sessions/preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "session_integrity/session_repo.h"
#include "sessions/conflicts.h"
#include "support/files.h"
#include "tolvane_git/locks.h"
#include "tolvane_git/runner.h"

namespace {
namespace preview_test {

namespace fs = std::filesystem;
using integrity_fixture::SESSION_BRANCH;
using integrity_fixture::SessionRepo;
using sessions::ConflictShape;
using sessions::MergePreview;
using sessions::PreviewConflict;
using testing_support::write_file;

// The first bytes of a PNG (a zero byte among them), then `tail`.
std::string png(const std::string& tail) { return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + tail; }

class Preview : public ::testing::Test {
protected:
    SessionRepo repo;

    tolvane_git::ProjectGit folder_git() { return {repo.workspace().gitdir(), repo.workspace().folder()}; }

    // Writes `files` into the folder and commits the folder onto `main` with git (the folder as
    // work tree of the private repository); the new tip.
    std::string commit_folder(const std::vector<std::pair<std::string, std::string>>& files,
                              const std::vector<std::string>& removed = {}) {
        auto& ws = repo.workspace();
        for (const auto& [path, content] : files) write_file(ws.folder() / path, content);
        for (const auto& path : removed) fs::remove(ws.folder() / path);
        const std::string tree = ws.folder().string();
        ws.git_dir({"--work-tree", tree, "add", "-A"});
        ws.git_dir({"--work-tree", tree, "commit", "-q", "-m", "Folder commit"});
        return ws.main_tip();
    }

    // The folder's files as the common base of the session and the folder.
    void base(const std::vector<std::pair<std::string, std::string>>& files) {
        commit_folder(files);
        repo.git({"merge", "-q", "--ff-only", "refs/heads/main"});
    }

    // The session's commit of `files` (and removals).
    void session_commit(const std::vector<std::pair<std::string, std::string>>& files,
                        const std::vector<std::string>& removed = {}) {
        for (const auto& [path, content] : files) write_file(repo.worktree() / path, content);
        for (const auto& path : removed) fs::remove(repo.worktree() / path);
        repo.git({"add", "-A"});
        repo.git({"commit", "-q", "-m", "A turn"});
    }

    // Every ref, the worktree's HEAD and the files of the worktree and the folder, to compare before
    // and after a preview. (The drafts preview may restage the session's index: the checkpoint
    // machinery records the worktree through it.)
    std::string refs_and_status() {
        std::string out = repo.workspace().git_dir({"for-each-ref", "--format=%(refname) %(objectname)"}) + "\n--\n" +
                          repo.git({"rev-parse", "HEAD"}) + "\n--\n";
        for (const fs::path& root : {repo.worktree(), repo.workspace().folder()})
            for (const auto& [path, content] : checkpoint_fixture::visible_state(root)) out += path + "=" + content + "\n";
        return out;
    }

    MergePreview preview(const std::string& revision = SESSION_BRANCH) {
        auto answer = sessions::compute_merge_preview(folder_git(), revision);
        EXPECT_TRUE(answer.ok()) << answer.error();
        return answer.ok() ? *answer : MergePreview{};
    }

    MergePreview drafts() {
        auto answer = sessions::compute_drafts_merge_preview(folder_git(), repo.worktree().string());
        EXPECT_TRUE(answer.ok()) << answer.error();
        return answer.ok() ? *answer : MergePreview{};
    }
};

std::string shown(const MergePreview& preview) { return sessions::to_json(preview).dump(); }

TEST(PreviewConflictOf, TheShapeDecidesWhetherTheConflictIsSettled) {
    struct ShapeCase {
        std::optional<ConflictShape> shape;
        PreviewConflict conflict;
    };
    const std::vector<ShapeCase> cases = {
        {ConflictShape::Text, {"p", false, ConflictShape::Text}},
        {ConflictShape::Binary, {"p", true, ConflictShape::Binary}},
        {ConflictShape::ModifyDelete, {"p", true, ConflictShape::ModifyDelete}},
        {std::nullopt, {"p", false, ConflictShape::Text}},  // content that cannot be read at all
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.shape ? std::string(sessions::shape_name(*c.shape)) : "none");
        EXPECT_EQ(sessions::preview_conflict("p", c.shape), c.conflict);
    }
}

TEST(PreviewJson, KeysComeInOrderAndAPathThatIsNotUtf8IsShownWithAReplacement) {
    MergePreview preview{"abc", {{"bad\xff.txt", false, ConflictShape::Text}, {"m", true, ConflictShape::ModifyDelete}},
                         true, false};
    EXPECT_EQ(shown(preview), R"({"behind":true,"clean":false,"conflicts":[{"path":"bad)"
                              "\xEF\xBF\xBD"
                              R"(.txt","settled":false,"shape":"text"},{"path":"m","settled":true,)"
                              R"("shape":"modify_delete"}],"target":"abc"})");
}

TEST_F(Preview, ASessionHoldingTheFoldersTipIsNotBehindAndNeedsNobody) {
    base({{"a.txt", "base\n"}});
    session_commit({{"a.txt", "the session's\n"}});
    const std::string before = refs_and_status();
    EXPECT_EQ(shown(preview()), R"({"behind":false,"clean":true,"conflicts":[],"target":")" +
                                    repo.workspace().main_tip() + R"("})");
    EXPECT_EQ(refs_and_status(), before);
}

TEST_F(Preview, AFolderThatMovedOnWithOtherFilesMergesCleanly) {
    base({{"a.txt", "base\n"}});
    session_commit({{"a.txt", "the session's\n"}});
    const std::string tip = commit_folder({{"b.txt", "the folder's\n"}});
    const std::string before = refs_and_status();
    EXPECT_EQ(shown(preview()), R"({"behind":true,"clean":true,"conflicts":[],"target":")" + tip + R"("})");
    EXPECT_EQ(refs_and_status(), before);
}

TEST_F(Preview, ATextConflictNeedsTheUser) {
    base({{"a.txt", "one\n"}});
    session_commit({{"a.txt", "session\n"}});
    const std::string tip = commit_folder({{"a.txt", "folder\n"}});
    const std::string before = refs_and_status();
    EXPECT_EQ(shown(preview()), R"({"behind":true,"clean":false,"conflicts":[{"path":"a.txt","settled":false,)"
                                R"("shape":"text"}],"target":")" +
                                    tip + R"("})");
    EXPECT_EQ(refs_and_status(), before);
}

TEST_F(Preview, APngChangedOnBothSidesIsBinaryAndSettledSoTheMergeNeedsNobody) {
    base({{"logo.png", png("base")}});
    session_commit({{"logo.png", png("session")}});
    const std::string tip = commit_folder({{"logo.png", png("folder")}});
    EXPECT_EQ(shown(preview()), R"({"behind":true,"clean":true,"conflicts":[{"path":"logo.png","settled":true,)"
                                R"("shape":"binary"}],"target":")" +
                                    tip + R"("})");
}

TEST_F(Preview, ADeletionAgainstAChangeIsModifyDeleteAndSettled) {
    base({{"gone.txt", "base\n"}});
    session_commit({}, {"gone.txt"});
    commit_folder({{"gone.txt", "changed in the folder\n"}});
    const MergePreview answer = preview();
    ASSERT_EQ(answer.conflicts.size(), 1u);
    EXPECT_EQ(answer.conflicts[0], (PreviewConflict{"gone.txt", true, ConflictShape::ModifyDelete}));
    EXPECT_TRUE(answer.clean);
}

TEST_F(Preview, OneTextConflictAmongBinaryOnesNeedsTheUserAndPathsComeInByteOrder) {
    base({{"a.png", png("base")}, {"B.txt", "one\n"}, {"c.png", png("base")}});
    session_commit({{"a.png", png("s")}, {"B.txt", "session\n"}, {"c.png", png("s")}});
    commit_folder({{"a.png", png("f")}, {"B.txt", "folder\n"}, {"c.png", png("f")}});
    const MergePreview answer = preview();
    EXPECT_TRUE(answer.behind);
    EXPECT_FALSE(answer.clean);
    EXPECT_EQ(answer.conflicts, (std::vector<PreviewConflict>{{"B.txt", false, ConflictShape::Text},
                                                               {"a.png", true, ConflictShape::Binary},
                                                               {"c.png", true, ConflictShape::Binary}}));
}

TEST_F(Preview, BothSidesAddingTheSamePathIsTextNotModifyDelete) {
    session_commit({{"new.txt", "the session's\n"}});
    commit_folder({{"new.txt", "the folder's\n"}});
    const MergePreview answer = preview();
    EXPECT_EQ(answer.conflicts, (std::vector<PreviewConflict>{{"new.txt", false, ConflictShape::Text}}));
    EXPECT_FALSE(answer.clean);
}

TEST_F(Preview, AMergedTextFileOverTenMebibytesCountsAsBinary) {
    std::string big;
    big.reserve(11u << 20);
    while (big.size() < (11u << 20)) big += "a line of ordinary text that repeats\n";
    base({{"big.txt", "top\n" + big}});
    session_commit({{"big.txt", "session\n" + big}});
    commit_folder({{"big.txt", "folder\n" + big}});
    const MergePreview answer = preview();
    EXPECT_EQ(answer.conflicts, (std::vector<PreviewConflict>{{"big.txt", true, ConflictShape::Binary}}));
    EXPECT_TRUE(answer.clean);
}

TEST_F(Preview, ABranchThatIsGoneFailsTheComparison) {
    auto answer = sessions::compute_merge_preview(folder_git(), "session/gone-000000");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().rfind("Couldn't compare the session with the folder: git merge-base ", 0), 0u)
        << answer.error();
}

TEST_F(Preview, ARepositoryWithoutHeadFailsTheFoldersRevision) {
    tolvane_git::ProjectGit nowhere{repo.workspace().root() / "no-such-gitdir", repo.workspace().folder()};
    auto answer = sessions::compute_merge_preview(nowhere, SESSION_BRANCH);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().rfind("Couldn't read the folder's revision: ", 0), 0u) << answer.error();
}

// The Save asks git, which honours replace refs and grafts; the object store does not. A session
// that holds the folder's tip only when they are ignored must be previewed as git sees it: behind,
// with the conflict the Save would meet, not clean.
struct RewrittenHistory {
    const char* name;
    // Makes git see `session` with `fork` as its parent (`rewritten` is that commit).
    void (*rewrite)(const checkpoint_fixture::Workspace&, const std::string& session, const std::string& fork,
                    const std::string& rewritten);
};

class PreviewOfRewrittenHistory : public Preview, public ::testing::WithParamInterface<RewrittenHistory> {};

TEST_P(PreviewOfRewrittenHistory, IsPreviewedAsGitSeesIt) {
    base({{"a.txt", "one\n"}});
    const std::string fork = repo.workspace().main_tip();
    // The folder moves on and the session takes it in, then changes the same line.
    const std::string tip = commit_folder({{"a.txt", "folder\n"}});
    repo.git({"merge", "-q", "--ff-only", "refs/heads/main"});
    session_commit({{"a.txt", "session\n"}});
    const std::string session = repo.git({"rev-parse", "HEAD"});
    const std::string rewritten =
        repo.workspace().git_dir({"commit-tree", session + "^{tree}", "-p", fork, "-m", "A turn"});
    GetParam().rewrite(repo.workspace(), session, fork, rewritten);
    ASSERT_NE(repo.workspace().git_dir({"merge-base", tip, SESSION_BRANCH}), tip);

    const MergePreview answer = preview();
    EXPECT_TRUE(answer.behind);
    EXPECT_FALSE(answer.clean);
    EXPECT_EQ(answer.conflicts, (std::vector<PreviewConflict>{{"a.txt", false, ConflictShape::Text}}));
    EXPECT_EQ(answer.target, tip);
}

INSTANTIATE_TEST_SUITE_P(
    ReplaceRefsAndGrafts, PreviewOfRewrittenHistory,
    ::testing::Values(
        RewrittenHistory{"ReplaceRef",
                         [](const checkpoint_fixture::Workspace& ws, const std::string& session, const std::string&,
                            const std::string& rewritten) { ws.git_dir({"replace", session, rewritten}); }},
        RewrittenHistory{"Graft",
                         [](const checkpoint_fixture::Workspace& ws, const std::string& session,
                            const std::string& fork, const std::string&) {
                             write_file(ws.gitdir() / "info" / "grafts", session + " " + fork + "\n");
                         }}),
    [](const ::testing::TestParamInfo<RewrittenHistory>& info) { return std::string(info.param.name); });

// A shallow boundary at the session's commit leaves it without parents to git: the Save could not
// find what the session and the folder share, so neither may the preview say it holds the folder.
TEST_F(Preview, ASessionCutOffByAShallowBoundaryFailsTheComparisonAsGitDoes) {
    base({{"a.txt", "one\n"}});
    session_commit({{"a.txt", "session\n"}});
    write_file(repo.workspace().gitdir() / "shallow", repo.git({"rev-parse", "HEAD"}) + "\n");
    auto answer = sessions::compute_merge_preview(folder_git(), SESSION_BRANCH);
    ASSERT_FALSE(answer.ok()) << shown(*answer);
    EXPECT_EQ(answer.error().rfind("Couldn't compare the session with the folder: git merge-base ", 0), 0u)
        << answer.error();
}

TEST_F(Preview, DraftsWithoutUnsavedEditsAnswerLikeTheCommittedPreview) {
    base({{"a.txt", "one\n"}});
    session_commit({{"a.txt", "session\n"}});
    commit_folder({{"a.txt", "folder\n"}});
    const std::string before = refs_and_status();
    EXPECT_EQ(shown(drafts()), shown(preview()));
    EXPECT_EQ(refs_and_status(), before);
}

TEST_F(Preview, DraftsPreviewTheUnsavedEditsWithoutCommittingThem) {
    base({{"a.txt", "one\n"}});
    commit_folder({{"a.txt", "folder\n"}});
    write_file(repo.worktree() / "a.txt", "unsaved session edit\n");
    const std::string before = refs_and_status();

    const MergePreview committed = preview();
    // The branch holds nothing of its own: the folder's change merges cleanly into it.
    EXPECT_TRUE(committed.behind);
    EXPECT_TRUE(committed.clean);
    EXPECT_TRUE(committed.conflicts.empty());
    const MergePreview unsaved = drafts();
    EXPECT_TRUE(unsaved.behind);
    EXPECT_FALSE(unsaved.clean);
    EXPECT_EQ(unsaved.conflicts, (std::vector<PreviewConflict>{{"a.txt", false, ConflictShape::Text}}));
    EXPECT_EQ(refs_and_status(), before);
    EXPECT_EQ(testing_support::read_file(repo.worktree() / "a.txt"), "unsaved session edit\n");
}

TEST_F(Preview, DraftsWaitForTheWorktreesLock) {
    base({{"a.txt", "one\n"}});
    write_file(repo.worktree() / "a.txt", "unsaved\n");
    auto held = std::make_unique<tolvane_git::PathLockGuard>(tolvane_git::worktree_index_lock(repo.worktree()));
    auto pending = std::async(std::launch::async, [&] {
        return sessions::compute_drafts_merge_preview(folder_git(), repo.worktree().string());
    });
    // A generous guard against a preview that did not wait: it must still be pending.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    held.reset();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto answer = pending.get();
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_FALSE(answer->behind);
}


// What a preview judged of each blob is remembered by the blob's id: the same merge previewed again
// answers exactly as a preview with nothing remembered, and a side that changed is a new blob,
// judged afresh.
TEST_F(Preview, APreviewAskedAgainAnswersAsOneWithNothingRemembered) {
    base({{"a.txt", "one\n"}, {"logo.png", png("base")}, {"gone.txt", "base\n"}});
    session_commit({{"a.txt", "session\n"}, {"logo.png", png("session")}}, {"gone.txt"});
    commit_folder({{"a.txt", "folder\n"}, {"logo.png", png("folder")}, {"gone.txt", "changed in the folder\n"}});
    sessions::forget_blob_verdicts();
    const std::string fresh = shown(preview());
    EXPECT_EQ(fresh, shown(preview()));
    sessions::forget_blob_verdicts();
    EXPECT_EQ(shown(preview()), fresh);
}

TEST_F(Preview, ASideThatChangesBetweenTwoPreviewsIsJudgedAfresh) {
    base({{"a.txt", "one\n"}});
    session_commit({{"a.txt", "session\n"}});
    commit_folder({{"a.txt", "folder\n"}});
    EXPECT_EQ(preview().conflicts, (std::vector<PreviewConflict>{{"a.txt", false, ConflictShape::Text}}));

    // The session's side becomes binary: the same path now needs nobody.
    session_commit({{"a.txt", png("session")}});
    const MergePreview binary = preview();
    EXPECT_EQ(binary.conflicts, (std::vector<PreviewConflict>{{"a.txt", true, ConflictShape::Binary}}));
    EXPECT_TRUE(binary.clean);

    // And back to text, different again: the user is needed once more.
    session_commit({{"a.txt", "session again\n"}});
    const MergePreview text = preview();
    EXPECT_EQ(text.conflicts, (std::vector<PreviewConflict>{{"a.txt", false, ConflictShape::Text}}));
    EXPECT_FALSE(text.clean);
}

// Hundreds of conflicts of every kind, judged by several threads, some blobs small loose files
// read whole at once and some too large for that: each conflict gets the shape its content
// gives, loose or packed, remembered or not.
TEST_F(Preview, HundredsOfConflictsOfEveryKindGetTheShapesTheirContentsGive) {
    // Lines that compress poorly enough that the file's loose object is larger than a few pages.
    std::string long_text;
    for (int i = 0; long_text.size() < 60'000; ++i) long_text += std::to_string(i * 7919 % 100'003) + " words\n";
    const std::string ascii_prefix(9'000, 'a');
    struct Kind {
        const char* name;
        std::string base, session, folder;  // an empty session text: the session deletes the file
        PreviewConflict expected(const std::string& path) const {
            return {path, shape != ConflictShape::Text, shape};
        }
        ConflictShape shape;
    };
    const std::vector<Kind> kinds = {
        {"text", "one\n", "session\n", "folder\n", ConflictShape::Text},
        {"text with accents", "caf\xC3\xA9\n", "th\xC3\xA9 session\n", "the folder\xE2\x80\x99s\n", ConflictShape::Text},
        {"a side holds a zero byte", "one\n", std::string("ses\0sion\n", 9), "folder\n", ConflictShape::Binary},
        {"a bad byte past the first 8,000", ascii_prefix + "\nbase\n", ascii_prefix + "\nsession \xFF\n",
         ascii_prefix + "\nfolder\n", ConflictShape::Binary},
        {"a PNG", png("base"), png("session"), png("folder"), ConflictShape::Binary},
        {"deleted by the session", "one\n", "", "folder\n", ConflictShape::ModifyDelete},
        {"a long text", long_text + "base\n", long_text + "session\n", long_text + "folder\n", ConflictShape::Text},
    };
    std::vector<std::pair<std::string, std::string>> base_files, session_files, folder_files;
    std::vector<std::string> deleted;
    std::vector<PreviewConflict> expected;
    for (int i = 0; i < 280; ++i) {
        const Kind& kind = kinds[i % kinds.size()];
        const std::string path = "d" + std::to_string(i % 9) + "/f" + std::to_string(1000 + i) + ".txt";
        base_files.emplace_back(path, kind.base + std::to_string(i) + "\n");
        if (kind.session.empty()) {
            deleted.push_back(path);
        } else {
            session_files.emplace_back(path, kind.session);
        }
        folder_files.emplace_back(path, kind.folder);
        expected.push_back(kind.expected(path));
    }
    std::sort(expected.begin(), expected.end(),
              [](const PreviewConflict& a, const PreviewConflict& b) { return a.path < b.path; });
    base(base_files);
    session_commit(session_files, deleted);
    commit_folder(folder_files);

    sessions::forget_blob_verdicts();
    const MergePreview loose = preview();
    EXPECT_EQ(loose.conflicts, expected);
    EXPECT_FALSE(loose.clean);
    EXPECT_TRUE(loose.behind);
    EXPECT_EQ(shown(preview()), shown(loose));  // remembered
    repo.workspace().git_dir({"repack", "-a", "-d", "-q"});
    sessions::forget_blob_verdicts();
    EXPECT_EQ(shown(preview()), shown(loose));  // packed: every size read from its header
}

TEST_F(Preview, AStorePackedAndPrunedBetweenTwoPreviewsPreviewsTheSame) {
    base({{"a.txt", "one\n"}, {"logo.png", png("base")}});
    session_commit({{"a.txt", "session\n"}, {"logo.png", png("session")}});
    commit_folder({{"a.txt", "folder\n"}, {"logo.png", png("folder")}});
    const std::string first = shown(preview());
    // The merge's own objects are unreachable: pruning removes them, and the next merge writes them again.
    repo.workspace().git_dir({"repack", "-a", "-d", "-q"});
    repo.workspace().git_dir({"prune"});
    EXPECT_EQ(shown(preview()), first);
    sessions::forget_blob_verdicts();
    EXPECT_EQ(shown(preview()), first);
}

}  // namespace preview_test
}  // namespace
