// The History's memory of commits and saved judgements: a listing that takes what an earlier one
// remembered answers exactly what a listing with nothing remembered answers, whatever changed in
// between (a new checkpoint, a moved `main`, a rewritten branch, a repacked store, a row's name).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "checkpoint/fixture.h"
#include "checkpoint/history.h"
#include "checkpoint/history_memory.h"
#include "checkpoint/history_rows.h"
#include "support/files.h"

namespace history_memory_test {

namespace fs = std::filesystem;
using namespace checkpoint;
using testing_support::write_file;

using history_rows::messages;
using history_rows::must_list;
using history_rows::saved_flags;
using history_rows::set_main;

// The same listing with nothing remembered.
std::vector<Checkpoint> listed_afresh(const checkpoint_fixture::Workspace& ws, const fs::path& worktree,
                                      const std::optional<std::string>& fork) {
    forget_history_memory();
    return must_list(ws, worktree, fork);
}

// A session of three checkpoints over a shared base, and a second session through which `main`
// moves on, holding some of the session's changes but not all.
struct SessionAndMain {
    checkpoint_fixture::Workspace ws;
    fs::path session;
    fs::path main_side;
    std::string fork, one, two, three;

    SessionAndMain() {
        forget_history_memory();
        session = ws.add_session();
        fork = ws.main_tip();
        write_file(session / "a.txt", "base\n");
        set_main(ws, ws.commit_all(session, "base"));
        main_side = ws.add_session("y-def456");
        write_file(session / "a.txt", "X\n");
        one = ws.commit_all(session, "a to X");
        write_file(session / "b.txt", "Y\n");
        two = ws.commit_all(session, "b added");
        write_file(session / "c.txt", "Z\n");
        three = ws.commit_all(session, "c added");
    }
    void commit_on_main(const std::string& message) { set_main(ws, ws.commit_all(main_side, message)); }
};

TEST(HistoryMemory, AListingThatTakesRememberedRowsAnswersAsAFreshOne) {
    SessionAndMain s;
    write_file(s.main_side / "a.txt", "X\n");
    s.commit_on_main("main has X too");

    // A listing from a later fork point remembers only the newest rows; the full listing then
    // takes them from memory and judges the older ones afresh, below a remembered neighbour.
    const auto upper = must_list(s.ws, s.session, s.two);
    EXPECT_EQ(messages(upper), (std::vector<std::string>{"c added", "Session created"}));
    const auto whole = must_list(s.ws, s.session, s.fork);
    EXPECT_EQ(saved_flags(whole), (std::vector<bool>{false, false, true, true, true}));
    EXPECT_EQ(whole, listed_afresh(s.ws, s.session, s.fork));

    // Listed again: every row remembered, the same rows.
    EXPECT_EQ(must_list(s.ws, s.session, s.fork), whole);

    // A name given to a row meanwhile shows at once; its kind stays the message's.
    write_file(s.ws.gitdir() / "checkpoint-names.json", nlohmann::json{{s.two.substr(0, 8), "My name"}}.dump());
    const auto named = must_list(s.ws, s.session, s.fork);
    EXPECT_EQ(messages(named), (std::vector<std::string>{"c added", "My name", "a to X", "base", "Session created"}));
    EXPECT_EQ(named, listed_afresh(s.ws, s.session, s.fork));
}

TEST(HistoryMemory, ANewCheckpointAMovedMainAndARewrittenBranchAreSeenAtOnce) {
    SessionAndMain s;
    const auto before = must_list(s.ws, s.session, s.fork);
    EXPECT_EQ(messages(before), (std::vector<std::string>{"c added", "b added", "a to X", "base", "Session created"}));
    EXPECT_EQ(saved_flags(before), (std::vector<bool>{false, false, false, true, true}));

    // A new checkpoint on top.
    write_file(s.session / "d.txt", "W\n");
    s.ws.commit_all(s.session, "d added");
    const auto newer = must_list(s.ws, s.session, s.fork);
    EXPECT_EQ(messages(newer).front(), "d added");
    EXPECT_EQ(newer, listed_afresh(s.ws, s.session, s.fork));

    // `main` takes in the session's second checkpoint (a Save), then the content of its third.
    set_main(s.ws, s.two);
    const auto after_save = must_list(s.ws, s.session, s.fork);
    EXPECT_EQ(saved_flags(after_save), (std::vector<bool>{false, false, true, true, true, true}));
    EXPECT_EQ(after_save, listed_afresh(s.ws, s.session, s.fork));
    checkpoint_fixture::must_git({"checkout", "-q", "--detach", s.two}, s.main_side);
    write_file(s.main_side / "c.txt", "Z\n");
    s.commit_on_main("main has c too");
    const auto with_c = must_list(s.ws, s.session, s.fork);
    EXPECT_EQ(saved_flags(with_c), (std::vector<bool>{false, true, true, true, true, true}));
    EXPECT_EQ(with_c, listed_afresh(s.ws, s.session, s.fork));

    // The branch rewritten: reset below its newest rows, then a different checkpoint on top.
    checkpoint_fixture::must_git({"reset", "-q", "--hard", s.one}, s.session);
    EXPECT_EQ(messages(must_list(s.ws, s.session, s.fork)),
              (std::vector<std::string>{"a to X", "base", "Session created"}));
    write_file(s.session / "e.txt", "V\n");
    s.ws.commit_all(s.session, "e added");
    const auto rewritten = must_list(s.ws, s.session, s.fork);
    EXPECT_EQ(messages(rewritten), (std::vector<std::string>{"e added", "a to X", "base", "Session created"}));
    EXPECT_EQ(rewritten, listed_afresh(s.ws, s.session, s.fork));
}

TEST(HistoryMemory, AStoreRepackedBetweenTwoListingsListsTheSame) {
    SessionAndMain s;
    const auto loose = must_list(s.ws, s.session, s.fork);
    s.ws.git_dir({"repack", "-a", "-d", "-q"});
    s.ws.git_dir({"prune"});
    EXPECT_EQ(must_list(s.ws, s.session, s.fork), loose);
    EXPECT_EQ(listed_afresh(s.ws, s.session, s.fork), loose);
}

TEST(HistoryMemory, AHugeMessageIsListedWholeEveryTime) {
    SessionAndMain s;
    std::string huge;
    while (huge.size() < (300u << 10)) huge += "a long line of the checkpoint's description\n";
    huge.pop_back();
    const fs::path message = s.ws.root() / "message.txt";
    std::ofstream(message, std::ios::binary) << huge << "\n\nFiles: 2";
    write_file(s.session / "f.txt", "U\n");
    checkpoint_fixture::must_git({"add", "-A"}, s.session);
    checkpoint_fixture::must_git({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q",
                                  "--cleanup=verbatim", "-F", message.string()},
                                 s.session);
    for (int listing = 0; listing < 2; ++listing) {
        const auto rows = must_list(s.ws, s.session, s.fork);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.front().message, huge) << "listing " << listing;
        EXPECT_EQ(rows.front().file_count, 2u);
    }
}

}  // namespace history_memory_test
