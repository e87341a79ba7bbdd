// Every log line a snapshot writes about a file or folder of the work tree names it, or carries
// libgit2's text, which names it too ("could not open '<path>'"); the names are anyone's bytes. A
// newline, a carriage return, an escape or bytes that are no UTF-8 in one must reach the log
// escaped, or one name forges lines of its own in a bug report or drives the terminal showing it.
// Each line is driven with real files on each road that writes it, the work tree's own folder
// named oddly too (libgit2's texts name the repository's files by their full path).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/index_ahead.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "checkpoint/snapshot_stage.h"
#include "ground/utf8.h"
#include "libgit/libgit.h"
#include "private_folders/repository_attributes.h"
#include "support/as_nobody.h"
#include "support/files.h"
#include "support/held_lock.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace snapshot_log_names {

namespace fs = std::filesystem;
using testing_support::write_file;

// Set in the child that runs the permission cases as nobody.
constexpr const char* LN_NOBODY_CHILD = "TOLVANE_SNAPSHOT_LOG_NAMES_CHILD";

struct LnName {
    const char* what;
    std::string name;
};

const std::vector<LnName>& ln_names() {
    static const std::vector<LnName> names{
        {"a newline and a forged line", "line\n2026-12-21T05:00:00Z WARN forged"},
        {"a carriage return", "cr\rforged"},
        {"an escape", "esc\x1b[31mred"},
        {"bytes that are no UTF-8", "bad\xff\xfe"},
        // A `~` sends the name to libgit2's add even where the snapshot stages files itself.
        {"an escape in a name libgit2 stages", "tilde~\x1b]0;title\x07"},
    };
    return names;
}

enum class LnRoad { whole, reconcile, paths };

const char* ln_road_name(LnRoad road) {
    switch (road) {
        case LnRoad::whole: return "whole walk";
        case LnRoad::reconcile: return "reconcile";
        case LnRoad::paths: return "paths";
    }
    return "";
}

// One work tree laid out for a case: its folder, the odd name, the paths the paths road lists,
// and what must be taken away before the folder goes (a bind mount, a lock, modes).
struct LnScene {
    fs::path worktree;
    std::string odd;
    std::vector<std::string> listed;
    std::vector<std::function<void()>> undo;
    bool laid = true;  // false: the case could not be set up here (say, no mount without root)
};

fs::path ln_gitdir(const LnScene& scene) { return scene.worktree / ".git"; }

// The loose object file `content` would be stored as, as a blob.
fs::path ln_loose_blob(const LnScene& scene, const std::string& content) {
    git_oid id{};
    EXPECT_EQ(git_odb_hash(&id, content.data(), content.size(), GIT_OBJECT_BLOB), 0);
    const std::string hex = libgit::hex(id);
    return ln_gitdir(scene) / "objects" / hex.substr(0, 2) / hex.substr(2);
}

// A content, from `stem` on, whose blob's folder of loose objects is not there yet, and that
// folder made a plain file: the blob cannot be stored (and so a file or link holding it cannot be
// added), whoever runs the test.
std::string ln_unstorable(LnScene& scene, const std::string& stem) {
    for (int k = 0;; ++k) {
        const std::string content = stem + std::to_string(k);
        const fs::path fan_out = ln_loose_blob(scene, content).parent_path();
        if (fs::exists(fan_out)) continue;
        write_file(fan_out, "not a folder\n");
        scene.undo.push_back([fan_out] { fs::remove(fan_out); });
        return content;
    }
}

// `/proc/version` bound over the file: its metadata says 0 bytes and each read gives a line, so
// it changes whenever it is read, as a log appended to without pause does.
void ln_ever_changing(LnScene& scene, const fs::path& file) {
    write_file(file, "");
    if (::mount("/proc/version", file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        scene.laid = false;
        return;
    }
    scene.undo.push_back([file] { ::umount2(file.c_str(), MNT_DETACH); });
}

void ln_unreadable(LnScene& scene, const fs::path& file) {
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    scene.undo.push_back([file] { ::chmod(file.c_str(), 0644); });
}

// A folder holding a `.git` folder: a repository of its own, whose files the whole walk adds one
// by one.
fs::path ln_nested_repository(const LnScene& scene) {
    const fs::path nested = scene.worktree / ("n-" + scene.odd);
    fs::create_directories(nested / ".git");
    return nested;
}

std::string ln_too_deep(const std::string& top) {
    std::string path = top;
    for (std::size_t i = 0; i < checkpoint::TOO_DEEP_FOLDER; ++i) path += "/d";
    return path;
}

// A held `index.lock`, open as a git writing the index holds it (so no sweep takes it for one a
// killed git left).
void ln_lock_index(LnScene& scene) {
    auto held = std::make_shared<testing_support::HeldLock>(ln_gitdir(scene) / "index.lock");
    scene.undo.push_back([held]() mutable { held.reset(); });
}

struct LnCase {
    const char* what;
    bool as_nobody;  // the file's permissions must hold, which they do not for root
    // Only where the snapshot stages files itself (libgit2's add tells the failure otherwise).
    bool own_only;
    // Each road the case takes, with the words of the line it must write there.
    std::vector<std::pair<LnRoad, const char*>> lines;
    std::function<void(LnScene&)> before;  // laid out before the first snapshot
    std::function<void(LnScene&)> change;  // made before the snapshot whose lines are read
};

const std::vector<LnCase>& ln_cases() {
    static const std::vector<LnCase> cases{
        {"a folder nested too deep",
         false,
         false,
         {{LnRoad::whole, "left out a folder nested"},
          {LnRoad::reconcile, "left out a folder nested"},
          {LnRoad::paths, "left out a folder nested"}},
         {},
         [](LnScene& s) {
             const std::string file = ln_too_deep(s.odd) + "/f.txt";
             write_file(s.worktree / file, "deep\n");
             s.listed = {file};
         }},
        {"a folder nested too deep in a nested repository",
         false,
         false,
         {{LnRoad::whole, "left out a folder nested"}, {LnRoad::reconcile, "left out a folder nested"}},
         {},
         [](LnScene& s) {
             const fs::path nested = ln_nested_repository(s);
             write_file(nested / "top.txt", "top\n");
             write_file(nested / (ln_too_deep(s.odd) + "/f.txt"), "deep\n");
         }},
        {"a file that changes whenever it is read",
         false,
         false,
         {{LnRoad::whole, "kept the last recorded version"},
          {LnRoad::reconcile, "kept the last recorded version"},
          {LnRoad::paths, "kept the last recorded version"}},
         {},
         [](LnScene& s) {
             fs::create_directories(s.worktree / s.odd);
             ln_ever_changing(s, s.worktree / s.odd / s.odd);
             s.listed = {s.odd + "/" + s.odd};
         }},
        {"a file that changes whenever it is read, read again",
         false,
         false,
         {{LnRoad::whole, "in full and walks again"}},
         {},
         [](LnScene& s) {
             fs::create_directories(s.worktree / s.odd);
             ln_ever_changing(s, s.worktree / s.odd / s.odd);
         }},
        {"a file that changes whenever it is read in a nested repository",
         false,
         true,
         {{LnRoad::whole, "kept the last recorded version"}},
         {},
         [](LnScene& s) { ln_ever_changing(s, ln_nested_repository(s) / s.odd); }},
        {"a nested repository's file whose blob cannot be stored",
         false,
         false,
         {{LnRoad::whole, "backfill add_path failed"}, {LnRoad::reconcile, "backfill add_path failed"}},
         {},
         [](LnScene& s) { write_file(ln_nested_repository(s) / s.odd, ln_unstorable(s, "nested " + s.odd)); }},
        {"a link git keeps and libgit2 ignores whose blob cannot be stored",
         false,
         false,
         {{LnRoad::whole, "couldn't add the link"},
          {LnRoad::reconcile, "incremental add of the link"},
          {LnRoad::paths, "incremental add of the link"}},
         // Folders only: libgit2 follows a link to a folder and takes it for one.
         [](LnScene& s) { write_file(s.worktree / "sub" / ".gitignore", "/*/\n"); },
         [](LnScene& s) {
             const std::string target = ln_unstorable(s, "../t");
             fs::create_directories(s.worktree / "sub" / target);
             fs::create_directory_symlink(target, s.worktree / "sub" / s.odd);
             s.listed = {"sub/" + s.odd};
         }},
        {"a tracked file whose blob went missing from the store",
         false,
         false,
         {{LnRoad::whole, "write_tree failed"}, {LnRoad::reconcile, "write_tree failed"}, {LnRoad::paths, "write_tree failed"}},
         [](LnScene& s) { write_file(s.worktree / s.odd, "lost " + s.odd); },
         [](LnScene& s) {
             fs::remove(ln_loose_blob(s, "lost " + s.odd));
             write_file(s.worktree / "top.txt", "edited\n");
             s.listed = {"top.txt"};
         }},
        {"an edit while git holds the index",
         false,
         false,
         {{LnRoad::whole, "index write failed"}, {LnRoad::reconcile, "index write failed"}, {LnRoad::paths, "index write failed"}},
         {},
         [](LnScene& s) {
             write_file(s.worktree / "top.txt", "edited\n");
             s.listed = {"top.txt"};
             ln_lock_index(s);
         }},
        {"a file that cannot be read",
         true,
         false,
         {{LnRoad::whole, "skipped a file it could not read"},
          {LnRoad::reconcile, "incremental add_path failed"},
          {LnRoad::paths, "incremental add_path failed"}},
         {},
         [](LnScene& s) {
             write_file(s.worktree / s.odd / s.odd, "secret\n");
             ln_unreadable(s, s.worktree / s.odd / s.odd);
             s.listed = {s.odd + "/" + s.odd};
         }},
        {"a nested repository's file that cannot be read",
         true,
         false,
         {{LnRoad::whole, "backfill add_path failed"}, {LnRoad::reconcile, "backfill add_path failed"}},
         {},
         [](LnScene& s) {
             const fs::path file = ln_nested_repository(s) / s.odd;
             write_file(file, "secret\n");
             ln_unreadable(s, file);
         }},
    };
    return cases;
}

checkpoint::SnapshotScope ln_scope(LnRoad road, const LnScene& scene) {
    switch (road) {
        case LnRoad::whole: break;
        case LnRoad::reconcile: return snapshot_helpers::reconcile_scope();
        case LnRoad::paths: return snapshot_helpers::paths_scope(scene.listed);
    }
    return {};
}

// Runs each case of the kind asked for, on each of its roads, for each odd name, with files staged
// by libgit2 and by the snapshot's own staging: the line is written, and every line is clean.
void ln_run(bool as_nobody) {
    for (const LnCase& c : ln_cases()) {
        if (c.as_nobody != as_nobody) continue;
        for (const auto& [road, words] : c.lines) {
            for (const LnName& odd : ln_names()) {
                for (const bool own_staging : {false, true}) {
                    if (c.own_only && (!own_staging || checkpoint::needs_libgit2(odd.name))) continue;
                    SCOPED_TRACE(std::string(c.what) + ", " + ln_road_name(road) + ", " + odd.what +
                                 (own_staging ? ", own staging" : ", libgit2 stages"));
                    testing_support::TempDir dir;
                    LnScene scene;
                    scene.odd = odd.name;
                    scene.worktree = dir.path() / ("wt-" + odd.name);
                    fs::create_directories(scene.worktree);
                    libgit::init();
                    git_repository* raw = nullptr;
                    ASSERT_EQ(git_repository_init(&raw, scene.worktree.c_str(), 0), 0) << libgit::error_text(-1);
                    libgit::Repository repo(raw);
                    if (own_staging)
                        write_file(ln_gitdir(scene) / "info" / "attributes", std::string(private_folders::STORE_AS_IS_ATTRIBUTES));
                    write_file(scene.worktree / "top.txt", "top\n");
                    if (c.before) c.before(scene);
                    auto first = checkpoint::snapshot_tree(repo.get());
                    ASSERT_TRUE(first.ok()) << first.error();
                    c.change(scene);
                    std::vector<std::string> messages;
                    if (scene.laid) {
                        testing_support::LogCapture log;
                        (void)snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                              ln_scope(road, scene));
                        checkpoint::settle_index_helper();
                        messages = log.messages();
                    }
                    for (auto undo = scene.undo.rbegin(); undo != scene.undo.rend(); ++undo) (*undo)();
                    if (!scene.laid) {
                        EXPECT_NE(::geteuid(), 0u) << "the case could not be laid out";
                        continue;
                    }
                    bool written = false;
                    std::string all;
                    for (const std::string& message : messages) {
                        all += utf8::debug_quoted(message) + "\n";
                        if (message.find(words) != std::string::npos) written = true;
                        const std::string why = testing_support::raw_outside_bytes(message);
                        EXPECT_EQ(why, "") << utf8::debug_quoted(message);
                    }
                    EXPECT_TRUE(written) << "no line with \"" << words << "\" in:\n" << all;
                }
            }
        }
    }
}

TEST(SnapshotLogNames, EveryLineNamingAFileShowsItsNameEscaped) { ln_run(false); }

// Root reads any file: run as nobody then, in a child of this test binary.
TEST(SnapshotLogNames, EveryLineNamingAFileThatCannotBeReadShowsItsNameEscaped) {
    if (std::getenv(LN_NOBODY_CHILD) || ::geteuid() != 0) {
        ln_run(true);
        return;
    }
    testing_support::TempDir home;
    ::chmod(home.path().c_str(), 0755);
    auto out = testing_support::rerun_as_nobody("SnapshotLogNames.EveryLineNamingAFileThatCannotBeReadShowsItsNameEscaped",
                                                {{LN_NOBODY_CHILD, "1"}, {"HOME", home.path().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}},
                                                std::chrono::seconds(300));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_TRUE(out->status.success()) << out->out << out->err;
    EXPECT_NE(out->out.find("[  PASSED  ] 1 test"), std::string::npos) << out->out << out->err;
}

}  // namespace snapshot_log_names
}  // namespace
