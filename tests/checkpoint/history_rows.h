// What the History tests ask of a listing: the rows (a failed listing fails the test and gives
// none), their saved flags and messages, and `main` moved as a Save leaves it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/history.h"

namespace history_rows {

inline std::vector<checkpoint::Checkpoint> must_list(const checkpoint_fixture::Workspace& ws,
                                                     const std::filesystem::path& worktree,
                                                     const std::optional<std::string>& fork) {
    auto rows = checkpoint::list_checkpoints(ws.gitdir(), worktree.string(), fork);
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error());
    return rows.ok() ? *rows : std::vector<checkpoint::Checkpoint>{};
}

inline std::vector<bool> saved_flags(const std::vector<checkpoint::Checkpoint>& rows) {
    std::vector<bool> flags;
    for (const checkpoint::Checkpoint& row : rows) flags.push_back(row.is_saved);
    return flags;
}

inline std::vector<std::string> messages(const std::vector<checkpoint::Checkpoint>& rows) {
    std::vector<std::string> out;
    for (const checkpoint::Checkpoint& row : rows) out.push_back(row.message);
    return out;
}

// Points `main` at `commit`, as a Save would leave it.
inline void set_main(const checkpoint_fixture::Workspace& ws, const std::string& commit) {
    ws.git_dir({"update-ref", "refs/heads/main", commit});
}

}  // namespace history_rows
