// The file tree's fixture folder and its hand-written golden listing at depth 1
// (tests/fixtures/file_tree/depth1.json), shared by the unit and the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "filesystem/register.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace file_tree_testing {

// Sets the file's modification time (and access time) without following a link.
inline void set_mtime(const std::filesystem::path& path, std::int64_t seconds, long nanoseconds) {
    struct timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = nanoseconds;
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error("utimensat failed on " + path.string());
    }
}

// A sparse file of `size` bytes.
inline void sparse_file(const std::filesystem::path& path, std::uintmax_t size) {
    testing_support::write_file(path, "");
    std::filesystem::resize_file(path, size);
}

// Builds the golden's tree in `root` (an existing folder).
inline void make_tree_fixture(const std::filesystem::path& root) {
    using testing_support::write_file;
    const std::int64_t base = 1'700'000'000;
    const long nanos = 987'654'321;
    const std::pair<const char*, std::int64_t> files[] = {
        {".claude/settings.json", 1}, {".codex/config.toml", 2}, {"Build/out.txt", 3}, {"src/main.rs", 4},
        {"z/inner.md", 5},           {"a", 6},                 {"b.txt", 8},
    };
    for (const auto& [name, n] : files) write_file(root / name, std::string("content of ") + name + "\n");
    sparse_file(root / "almost.bin", 10'485'759);
    sparse_file(root / "big.bin", 10'485'760);
    std::filesystem::create_directories(root / "src" / "lib");
    write_file(root / "src" / "lib" / "util.rs", "");
    std::filesystem::create_directories(root / "z" / "deeper");
    std::filesystem::create_directories(root / "empty");
    // Hidden names, each holding what would show if it were entered.
    write_file(root / "node_modules" / "pkg" / "index.js", "");
    write_file(root / ".git" / "HEAD", "ref: refs/heads/main\n");
    write_file(root / ".env", "SECRET=1\n");
    write_file(root / "build" / "out.o", "");
    std::filesystem::create_symlink(root / "b.txt", root / "file-link");
    std::filesystem::create_directory_symlink(root / "src", root / "folder-link");
    for (const auto& [name, n] : files) set_mtime(root / name, base + n, nanos);
    set_mtime(root / "almost.bin", base + 7, nanos);
    set_mtime(root / "big.bin", base + 9, nanos);
}

// The golden listing with `<fixture>` replaced by `root`, as compact JSON text (keys in order).
inline std::string golden_depth1(const std::filesystem::path& root) {
    std::string text = testing_support::read_file(testing_support::tests_dir() / "fixtures" / "file_tree" / "depth1.json");
    if (text.empty()) throw std::runtime_error("the file tree golden is missing");
    const std::string marker = "<fixture>";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
        text.replace(at, marker.size(), root.string());
        at += root.string().size();
    }
    return testing_support::compact_json(text);
}

// The app state managed for the commands, with the tree's commands registered, and windows put in
// its map by hand.
class TreeCommandsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        tolvane::managed::clear();
        app = std::make_shared<tolvane::AppState>();
        tolvane::managed::manage(app);
        filesystem::detail::register_tree_commands(commands);
    }
    void TearDown() override { tolvane::managed::clear(); }

    // A window on `home` (none: an empty window) with one session per worktree, ids
    // "session-0", "session-1", ...
    void open_window(const std::string& label, std::optional<std::filesystem::path> home,
                     std::vector<std::string> worktrees = {}) {
        app->windows.with([&](auto& windows) {
            tolvane::WindowState window;
            window.workspace_folder = std::move(home);
            for (auto& w : worktrees) {
                tolvane::Session session;
                session.id = "session-" + std::to_string(window.sessions.size());
                session.worktree_path = w;
                window.sessions.push_back(std::move(session));
            }
            windows[label] = std::move(window);
        });
    }

    testing_support::TempHome home;
    std::shared_ptr<tolvane::AppState> app;
    tolvane::Commands commands;
};

}  // namespace file_tree_testing
