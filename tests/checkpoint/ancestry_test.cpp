// The remembered merge bases and fork-point answers against libgit2's fresh ones, on a repository
// of a thousand-commit session: asked cold, asked turn by turn (each tip inheriting its parent's
// answer), and passed along by the checkpoints alone; with `main` moved onto the session, merged
// from the session, and histories that cross (two merge bases).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "checkpoint/ancestry.h"
#include "checkpoint/fixture.h"
#include "process/process.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using checkpoint_fixture::must_git;

constexpr int TURNS = 1000;

// A commit of the stream: its mark, the file's content, its parents' marks.
struct Made {
    int mark;
    std::vector<int> parents;
};

class AncestryTest : public ::testing::Test {
protected:
    void SetUp() override {
        libgit::init();
        checkpoint::forget_ancestry();
        gitdir_ = temp_.path() / "repo.git";
        must_git({"init", "-q", "--bare", "-b", "main", gitdir_.string()});
        std::string stream;
        int time = 1700000000;
        auto commit = [&](const std::string& ref, int mark, const std::vector<int>& parents) {
            stream += "commit " + ref + "\nmark :" + std::to_string(mark) + "\ncommitter T <t@example.invalid> " +
                      std::to_string(time++) + " +0000\ndata 1\nc\n";
            for (std::size_t i = 0; i < parents.size(); ++i)
                stream += std::string(i == 0 ? "from" : "merge") + " :" + std::to_string(parents[i]) + "\n";
            stream += "M 100644 inline f\ndata " + std::to_string(std::to_string(mark).size()) + "\n" +
                      std::to_string(mark) + "\n\n";
        };
        // :1 the folder's commit on `main`; :2..:1001 the session's turns on it.
        commit("refs/heads/main", 1, {});
        for (int turn = 1; turn <= TURNS; ++turn) commit("refs/heads/session", 1 + turn, {turn});
        // `merged`: `main` with the session's turn 500 merged into it (:1003 beside :1).
        commit("refs/heads/side", 1002, {1});
        commit("refs/heads/merged", 1003, {1002, 501});
        // Crossing histories: :1004 and :1005 on :1, merged each way (:1006, :1007), so the two
        // merges have two merge bases; :1008 a turn on :1006.
        commit("refs/heads/a", 1004, {1});
        commit("refs/heads/b", 1005, {1});
        commit("refs/heads/ab", 1006, {1004, 1005});
        commit("refs/heads/ba", 1007, {1005, 1004});
        commit("refs/heads/ab_turn", 1008, {1006});
        const fs::path file = temp_.path() / "stream";
        std::ofstream(file) << stream;
        const fs::path marks = temp_.path() / "marks";
        auto run = process::run(process::Options{
            .argv = {"sh", "-c", "exec git --git-dir \"$1\" fast-import --quiet --export-marks=\"$2\" < \"$3\"", "sh",
                     gitdir_.string(), marks.string(), file.string()}});
        ASSERT_TRUE(run && run->status.success()) << (run ? run->err : run.error());
        std::ifstream in(marks);
        std::string mark, hex;
        while (in >> mark >> hex) ASSERT_EQ(git_oid_fromstr(&ids_[std::stoi(mark.substr(1))], hex.c_str()), 0);
        ASSERT_EQ(ids_.size(), 1008u);
        git_repository* raw = nullptr;
        ASSERT_EQ(git_repository_open(&raw, gitdir_.c_str()), 0);
        repo_ = libgit::Repository(raw);
    }
    void TearDown() override { checkpoint::forget_ancestry(); }

    const git_oid& id(int mark) { return ids_.at(mark); }
    static int turn(int n) { return 1 + n; }

    // libgit2's own answers, from a repository opened afresh (nothing of it cached).
    std::pair<int, std::string> fresh_merge_base(int head, int other) {
        git_repository* raw = nullptr;
        EXPECT_EQ(git_repository_open(&raw, gitdir_.c_str()), 0);
        libgit::Repository repo(raw);
        git_oid base{};
        const int rc = git_merge_base(&base, repo.get(), &id(head), &id(other));
        return {rc < 0 ? rc : 0, rc < 0 ? "" : git_oid_tostr_s(&base)};
    }
    int fresh_descends(int commit, int ancestor) {
        git_repository* raw = nullptr;
        EXPECT_EQ(git_repository_open(&raw, gitdir_.c_str()), 0);
        libgit::Repository repo(raw);
        return git_graph_descendant_of(repo.get(), &id(commit), &id(ancestor));
    }
    std::pair<int, std::string> remembered_merge_base(int head, int other) {
        git_oid base{};
        const int rc = checkpoint::merge_base_of(&base, repo_.get(), id(head), id(other));
        return {rc < 0 ? rc : 0, rc < 0 ? "" : git_oid_tostr_s(&base)};
    }
    int remembered_descends(int commit, int ancestor) {
        return checkpoint::descends_from(repo_.get(), id(commit), id(ancestor));
    }

    // Every question this suite asks of a commit, checked against the fresh answers.
    void expect_same_answers(int head, const std::string& how) {
        for (int other : {1, 1003, 1007, turn(1), turn(499), turn(500), turn(501), turn(TURNS)}) {
            EXPECT_EQ(remembered_merge_base(head, other), fresh_merge_base(head, other))
                << how << ": merge base of :" << head << " and :" << other;
            EXPECT_EQ(remembered_descends(head, other), fresh_descends(head, other))
                << how << ": :" << head << " descends from :" << other;
        }
    }

    testing_support::TempDir temp_;
    fs::path gitdir_;
    std::map<int, git_oid> ids_;
    libgit::Repository repo_{nullptr};
};

// The turns that are compared with libgit2's fresh answers (each costs a walk of the session).
const std::vector<int> COMPARED = {1, 2, 3, 250, 499, 500, 501, 502, 750, 999, TURNS};

TEST_F(AncestryTest, AskedColdTheAnswersAreLibgit2s) {
    for (int n : COMPARED) {
        checkpoint::forget_ancestry();
        expect_same_answers(turn(n), "cold at turn " + std::to_string(n));
    }
    for (int head : {1, 1003, 1006, 1007, 1008}) {
        checkpoint::forget_ancestry();
        expect_same_answers(head, "cold at :" + std::to_string(head));
        // And asked a second time, from what the first one remembered.
        expect_same_answers(head, "again at :" + std::to_string(head));
    }
}

TEST_F(AncestryTest, AskedTurnByTurnEachTipInheritsItsParentsAnswer) {
    std::size_t next = 0;
    for (int n = 1; n <= TURNS; ++n) {
        if (next < COMPARED.size() && COMPARED[next] == n) {
            expect_same_answers(turn(n), "turn by turn at turn " + std::to_string(n));
            ++next;
        } else {
            for (int other : {1, 1003, 1007, turn(1), turn(499), turn(500), turn(501), turn(TURNS)}) {
                (void)remembered_merge_base(turn(n), other);
                (void)remembered_descends(turn(n), other);
            }
        }
    }
    EXPECT_EQ(next, COMPARED.size());
    // A turn on one of two crossing merges: never inherited from the parent's two bases.
    expect_same_answers(1008, "turn on a crossing merge");
}

TEST_F(AncestryTest, PassedAlongByTheCheckpointsAlone) {
    expect_same_answers(turn(1), "at the first turn");
    for (int n = 2; n <= TURNS; ++n) checkpoint::note_new_commit(repo_.get(), id(turn(n - 1)), id(turn(n)));
    for (int n : {499, 500, 501, 502, TURNS}) expect_same_answers(turn(n), "passed along to turn " + std::to_string(n));
    checkpoint::note_new_commit(repo_.get(), id(1006), id(1008));
    expect_same_answers(1008, "passed to a turn on a crossing merge");
}

// A commit the store does not have: libgit2's error, and nothing remembered for it.
TEST_F(AncestryTest, AFailedAnswerIsNotKept) {
    git_oid missing{};
    ASSERT_EQ(git_oid_fromstr(&missing, "0123456789abcdef0123456789abcdef01234567"), 0);
    git_oid base{};
    EXPECT_LT(checkpoint::merge_base_of(&base, repo_.get(), missing, id(1)), 0);
    EXPECT_LT(checkpoint::merge_base_of(&base, repo_.get(), missing, id(1)), 0);
    EXPECT_LT(checkpoint::descends_from(repo_.get(), missing, id(1)), 0);
    EXPECT_LT(checkpoint::descends_from(repo_.get(), missing, id(1)), 0);
}

}  // namespace
