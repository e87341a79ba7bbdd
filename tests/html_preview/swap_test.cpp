// A file swapped while the preview handler decides on it: the handler must serve the file its
// workspace check approved, never what a link or a pipe put in its place meanwhile. The windows
// lock is held while the handler runs, so the handler stops inside its workspace check; the swap
// happens then, and the lock is let go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "html_preview/html_preview.h"
#include "lib/app_state.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/thread_at_lock.h"

namespace {
namespace swap_test {

namespace fs = std::filesystem;

struct Swap {
    const char* name;
    void (*swap)(const fs::path& file, const fs::path& outside);
};

const Swap SWAPS[] = {
    {"a link out of the workspace",
     [](const fs::path& file, const fs::path& outside) {
         const fs::path link = file.parent_path() / "link.tmp";
         fs::create_symlink(outside, link);
         fs::rename(link, file);
     }},
    {"a named pipe",
     [](const fs::path& file, const fs::path&) {
         const fs::path pipe = file.parent_path() / "pipe.tmp";
         ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
         fs::rename(pipe, file);
     }},
};

TEST(FilePreviewSwap, TheHandlerServesTheFileItsCheckApproved) {
    for (const auto& swap : SWAPS) {
        SCOPED_TRACE(swap.name);
        testing_support::TempDir dir;
        const fs::path root = fs::canonical(dir.path());
        const fs::path workspace = root / "w";
        fs::create_directories(workspace);
        const fs::path file = workspace / "a.html";
        const fs::path outside = root / "secret.txt";
        testing_support::write_file(file, "approved");
        testing_support::write_file(outside, "secret");
        tolvane::AppState state;
        tolvane::WindowState window;
        window.workspace_folder = workspace;
        state.windows.lock()->insert_or_assign("main", std::move(window));

        std::optional<platform::SchemeResponse> answer;
        std::optional<testing_support::ThreadAtLock> handler;
        {
            auto held = state.windows.lock();
            handler.emplace([&] { answer = html_preview::serve(state, file.string(), std::nullopt); });
            EXPECT_TRUE(handler->waiting()) << "the handler never reached the workspace check";
            if (handler->waiting()) swap.swap(file, outside);
        }
        handler->join();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(std::string(answer->body.begin(), answer->body.end()), "approved");
    }
}

}  // namespace swap_test
}  // namespace
