// Hostile cases for the settling scan: an entry folder of the user's folder that a link leads out
// of the workspace holds nothing this workspace may settle.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "activity_capture/entry.h"
#include "activity_capture/requests/section.h"
#include "activity_capture/settle.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace settle_hostile_test {

namespace fs = std::filesystem;
namespace settle = activity_capture::settle;
namespace entry = activity_capture::entry;
namespace requests = activity_capture::requests;
using Clock = std::chrono::system_clock;

TEST(SettleHostile, AnEntryFolderLinkedOutOfTheWorkspaceIsNotScanned) {
    testing_support::TempDir dir;
    const fs::path ws = dir.path() / "ws";
    const fs::path outside = dir.path() / "outside";
    const Clock::time_point start = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4};
    entry::SaveMeta meta;
    meta.save_id = "0190a1b2-c3d4-7e5f-8a9b-000000000001";
    meta.workspace = "ws";
    meta.session = "Fix the docs";
    meta.session_id = "s-1";
    meta.author = {"u-1", "Ann"};
    meta.saved_at = start - std::chrono::seconds(1);
    meta.app_version = "0.69.0";
    entry::Entry e;
    e.folder = "docs";
    e.id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    e.files = {{"docs/a.md", entry::Change::added(), 1, 0, std::string("@@ -0,0 +1 @@\n+a")}};
    const std::string relative = e.relative_path(meta);
    testing_support::write_file(outside / relative, requests::render(e, meta, {}));
    fs::create_directories(ws / "docs");
    fs::create_symlink(outside / "docs" / ".tolvane", ws / "docs" / ".tolvane");
    // The same entry inside the workspace is found, so only the link keeps it out.
    testing_support::write_file(ws / ".tolvane/activity" / fs::path(relative).filename(),
                                requests::render(e, meta, {}));

    const auto scan = settle::waiting_before(ws, start, {{"s-1", "Fix the docs"}});
    ASSERT_EQ(scan.waiting.size(), 1u);
    EXPECT_EQ(scan.waiting[0].path, ".tolvane/activity/" + fs::path(relative).filename().string());
}

}  // namespace settle_hostile_test
}  // namespace
