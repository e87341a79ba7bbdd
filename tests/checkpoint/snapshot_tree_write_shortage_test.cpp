// A tree write checks that the store holds each object its trees name, and libgit2 answers an
// object it could not read (its pack not opened for want of a descriptor) as an invalid one:
// "failed to insert entry: invalid object specified - <name>", a text that hides the shortage. The
// snapshot must answer the tree it answers with plenty of descriptors or fail naming the shortage;
// an object the store truly lacks still fails with libgit2's own text.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "checkpoint/tree_cache.h"
#include "support/few_descriptors.h"
#include "support/files.h"
#include "logging/logging.h"

namespace {

namespace fs = std::filesystem;
using testing_support::write_file;

struct TreeWriteRoad {
    const char* name;
    std::function<checkpoint::SnapshotScope()> scope;
};

const std::vector<TreeWriteRoad>& tree_write_roads() {
    static const std::vector<TreeWriteRoad> roads{
        {"whole walk", [] { return checkpoint::SnapshotScope{}; }},
        {"reconcile", [] { return snapshot_helpers::reconcile_scope(); }},
        {"paths", [] { return snapshot_helpers::paths_scope({"d/a.txt"}); }},
    };
    return roads;
}

// A session whose files are recorded (beside `d/`, a folder `d/sub` and a file `x/sub` of the same
// name), and, when `primed`, snapshotted once; `packed`: the store then packed whole, so reading
// any recorded object takes a pack that a fresh handle has still to open.
fs::path tree_write_session(checkpoint_fixture::Workspace& ws, bool packed, bool primed = true) {
    const fs::path worktree = ws.add_session();
    write_file(worktree / "top.txt", "top\n");
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_file(worktree / "d" / name, std::string("first ") + name + "\n");
    write_file(worktree / "d" / "sub" / "s.txt", "in sub\n");
    write_file(worktree / "x" / "sub", "a file named as the folder\n");
    ws.commit_all(worktree, "base");
    if (primed) {
        auto repo = snapshot_helpers::open_worktree(worktree);
        EXPECT_TRUE(checkpoint::snapshot_tree(repo.get()).ok());
    }
    if (packed) {
        ws.git_dir({"repack", "-a", "-d", "-q"});
        ws.git_dir({"prune-packed"});
    }
    return worktree;
}

// Every descriptor taken as the first tree write begins (all but `left`), given back the moment a
// failed tree write is logged, as another thread gives back the ones it held: libgit2's text is
// final by then, and what the snapshot checks afterwards finds descriptors free.
class ShortAtTheTreeWrite {
public:
    explicit ShortAtTheTreeWrite(std::size_t left) : watch_(std::make_shared<Watch>(*this)) {
        checkpoint::on_tree_write.set([this, left] {
            std::lock_guard lock(mutex_);
            if (!held_ && !ended_) held_ = std::make_unique<testing_support::FewDescriptors>(left);
        });
        logging::add_sink(watch_);
    }
    ~ShortAtTheTreeWrite() {
        logging::remove_sink(watch_);
        checkpoint::on_tree_write.reset();
        end();
    }
    void end() {
        std::lock_guard lock(mutex_);
        if (held_) was_short_ = held_->ok();
        held_.reset();
        ended_ = true;
    }
    bool was_short() {
        std::lock_guard lock(mutex_);
        return was_short_ || (held_ && held_->ok());
    }

private:
    struct Watch final : spdlog::sinks::base_sink<std::mutex> {
        explicit Watch(ShortAtTheTreeWrite& owner) : owner(owner) {}
        ShortAtTheTreeWrite& owner;

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            if (std::string_view(msg.payload.data(), msg.payload.size()).find("write_tree failed") != std::string_view::npos)
                owner.end();
        }
        void flush_() override {}
    };

    std::mutex mutex_;
    std::unique_ptr<testing_support::FewDescriptors> held_;
    bool ended_ = false;
    bool was_short_ = false;
    std::shared_ptr<Watch> watch_;
};

TEST(SnapshotTreeWriteShortage, AnObjectThePackHoldsButCouldNotBeReadFailsNamingTheShortageOrIsWritten) {
    for (const TreeWriteRoad& road : tree_write_roads()) {
        for (const std::size_t left : {0u, 1u, 2u, 3u, 5u}) {
            SCOPED_TRACE(std::string(road.name) + ", " + std::to_string(left) + " descriptor(s) left");
            checkpoint_fixture::Workspace ws;
            const fs::path worktree = tree_write_session(ws, true);
            write_file(worktree / "d" / "a.txt", "second a.txt\n");
            auto repo = snapshot_helpers::open_worktree(worktree);
            ShortAtTheTreeWrite shortage(left);
            auto out = checkpoint::snapshot_tree_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET, road.scope(),
                                                      checkpoint::CancelFlag{false}, {});
            const bool was_short = shortage.was_short();
            shortage.end();
            ASSERT_TRUE(was_short) << "no shortage could be made at the tree write";
            if (!out.ok()) {
                EXPECT_TRUE(testing_support::names_the_shortage(out.error())) << out.error();
                continue;
            }
            ASSERT_EQ(out->kind, checkpoint::SnapshotOutcome::Kind::tree);
            const std::string tree = snapshot_helpers::tree_of(out);
            EXPECT_EQ(ws.git_dir({"cat-file", "-p", tree + ":d/a.txt"}), "second a.txt");
            EXPECT_EQ(ws.git_dir({"cat-file", "-p", tree + ":d/b.txt"}), "first b.txt");
        }
    }
}

// With plenty of descriptors, an object gone from the store (a damaged store) is no shortage.
TEST(SnapshotTreeWriteShortage, AnObjectTheStoreLacksFailsWithLibgit2sOwnText) {
    struct Lacking {
        const char* object;  // in the session's commit
        const char* named;   // as the tree write names it
        bool primed;
    };
    const std::vector<Lacking> lacking{{"d/b.txt", "b.txt", true}};
    for (const Lacking& gone : lacking) {
        int failed = 0;
        for (const TreeWriteRoad& road : tree_write_roads()) {
            SCOPED_TRACE(std::string(gone.object) + " gone, " + road.name);
            checkpoint_fixture::Workspace ws;
            const fs::path worktree = tree_write_session(ws, false, gone.primed);
            const std::string named = ws.git_dir({"rev-parse", std::string("session/x-abc123:") + gone.object});
            const std::string id = named.substr(0, named.find_first_of("\r\n"));
            ASSERT_EQ(id.size(), 40u);
            const fs::path loose = ws.gitdir() / "objects" / id.substr(0, 2) / id.substr(2);
            const std::string bytes = testing_support::read_file(loose);
            ASSERT_TRUE(fs::remove(loose));
            write_file(worktree / "d" / "a.txt", "second a.txt\n");
            auto repo = snapshot_helpers::open_worktree(worktree);
            auto out = checkpoint::snapshot_tree_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET, road.scope(),
                                                      checkpoint::CancelFlag{false}, {});
            if (!fs::exists(loose)) write_file(loose, bytes);  // the store whole again for the workspace's own check
            // A road that wrote the object again (it restaged the folder) answers a sound tree.
            if (out.ok()) {
                EXPECT_EQ(ws.git_dir({"cat-file", "-p", snapshot_helpers::tree_of(out) + ":d/sub/s.txt"}), "in sub");
                continue;
            }
            ++failed;
            EXPECT_NE(out.error().find(std::string("invalid object specified - ") + gone.named), std::string::npos) << out.error();
            EXPECT_FALSE(testing_support::names_the_shortage(out.error())) << out.error();
        }
        EXPECT_GT(failed, 0) << "no road met the missing " << gone.object;
    }
}

}  // namespace
