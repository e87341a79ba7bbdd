// The log lines a snapshot writes when it runs short of descriptors name folders and files of the
// work tree, whose names are anyone's bytes: a newline, an escape or bytes that are no UTF-8 in
// such a name must reach the log escaped, or one name could forge lines of its own or drive the
// terminal that shows the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/index_ahead.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "ground/utf8.h"
#include "support/few_descriptors.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::write_file;

struct OddName {
    const char* what;
    std::string name;
};

// Each odd name as a folder that gains a file each round and as a file edited each round, on each
// road, with the shortage from the start or from the comparison's first path (where a comparison
// is made), for few descriptors left: every line logged meanwhile is clean.
TEST(SnapshotShortageLog, NamesWithLineBreaksEscapesOrBadBytesReachTheLogEscaped) {
    const std::vector<OddName> names{
        {"a newline", "line\n2026-12-21T05:00:00Z WARN forged"},
        {"a carriage return", "cr\rforged"},
        {"an escape", "esc\x1b[31mred"},
        {"bytes that are no UTF-8", "bad\xff\xfe"},
    };
    const std::vector<std::pair<const char*, std::function<checkpoint::SnapshotScope(const std::vector<std::string>&)>>> roads{
        {"whole walk", [](const std::vector<std::string>&) { return checkpoint::SnapshotScope{}; }},
        {"reconcile", [](const std::vector<std::string>&) { return snapshot_helpers::reconcile_scope(); }},
        {"paths", [](const std::vector<std::string>& touched) { return snapshot_helpers::paths_scope(touched); }},
    };
    for (const OddName& odd : names) {
        for (const auto& [road, scope] : roads) {
            for (const bool from_comparison : {false, true}) {
                // A list of paths is staged without libgit2's comparison.
                if (from_comparison && std::string(road) == "paths") continue;
                SCOPED_TRACE(std::string(odd.what) + ", " + road + (from_comparison ? ", from the comparison" : ", from the start"));
                checkpoint_fixture::Workspace ws;
                const fs::path worktree = ws.add_session();
                write_file(worktree / "top.txt", "top\n");
                write_file(worktree / odd.name / "kept.txt", "kept\n");
                write_file(worktree / ("f-" + odd.name), "file\n");
                ws.commit_all(worktree, "base");
                auto repo = snapshot_helpers::open_worktree(worktree);
                ASSERT_TRUE(checkpoint::snapshot_tree(repo.get()).ok());
                std::vector<std::string> dirty;
                int shortages_named = 0;
                for (std::size_t left = 0; left <= 10; ++left) {
                    const std::string added = "n" + std::to_string(left) + ".txt";
                    write_file(worktree / odd.name / added, "new\n");
                    write_file(worktree / "fresh" / odd.name / added, "new\n");
                    write_file(worktree / ("f-" + odd.name), "round " + std::to_string(left) + "\n");
                    std::vector<std::string> touched{odd.name + "/" + added, "fresh/" + odd.name + "/" + added, "f-" + odd.name};
                    // Enough paths that their files are staged together before any goes one by one.
                    for (int k = 0; k < 40; ++k) {
                        const std::string many = odd.name + "/many/" + std::to_string(k) + odd.name + ".txt";
                        write_file(worktree / many, "round " + std::to_string(left) + "\n");
                        touched.push_back(many);
                    }
                    std::optional<tolvane::Result<checkpoint::SnapshotOutcome>> outcome;
                    testing_support::LogCapture log;
                    checkpoint::settle_index_helper();
                    {
                        std::optional<testing_support::FewDescriptors> shortage;
                        auto once = std::make_shared<std::once_flag>();
                        if (from_comparison)
                            checkpoint::on_compare_path.set([&shortage, left, once](std::string_view) {
                                std::call_once(*once, [&] { shortage.emplace(left); });
                            });
                        else
                            shortage.emplace(left);
                        outcome.emplace(snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                                        scope(touched)));
                        checkpoint::settle_index_helper();
                        checkpoint::on_compare_path.reset();
                    }
                    if (!outcome->ok() && testing_support::names_the_shortage(outcome->error())) ++shortages_named;
                    for (const std::string& message : log.messages())
                        if (const std::string why = testing_support::raw_outside_bytes(message); !why.empty())
                            dirty.push_back("left " + std::to_string(left) + ": " + why + " in " +
                                            utf8::debug_quoted(message));
                }
                std::string all;
                for (const std::string& line : dirty) all += line + "\n";
                EXPECT_TRUE(dirty.empty()) << all;
                EXPECT_GT(shortages_named, 0) << "no round met the shortage";
            }
        }
    }
}

}  // namespace

namespace {

// The warnings a snapshot gives with plenty of descriptors name paths too: a file git will not
// record (a `.git` look-alike) below a folder with an odd name is told escaped.
TEST(SnapshotShortageLog, AFileGitWillNotRecordBelowAnOddFolderIsToldEscaped) {
    for (const std::string& folder : {std::string("line\n2026-12-21T05:00:00Z WARN forged"), std::string("esc\x1b[31mred"),
                                     std::string("bad\xff")}) {
        SCOPED_TRACE(utf8::debug_quoted(folder));
        checkpoint_fixture::Workspace ws;
        const fs::path worktree = ws.add_session();
        write_file(worktree / "top.txt", "top\n");
        ws.commit_all(worktree, "base");
        write_file(worktree / folder / "GIT~1", "look-alike\n");
        write_file(worktree / folder / "kept.txt", "kept\n");
        auto repo = snapshot_helpers::open_worktree(worktree);
        testing_support::LogCapture log;
        auto snapshot = checkpoint::snapshot_tree(repo.get());
        ASSERT_TRUE(snapshot.ok()) << snapshot.error();
        bool told = false;
        for (const std::string& message : log.messages()) {
            if (message.find("cannot record") != std::string::npos) told = true;
            EXPECT_EQ(testing_support::raw_outside_bytes(message), "") << utf8::debug_quoted(message);
        }
        EXPECT_TRUE(told) << "the look-alike was not told";
    }
}

}  // namespace
