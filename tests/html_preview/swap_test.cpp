// A file swapped while the preview handler decides on it: the handler must serve the file its
// workspace check approved, never what a link or a pipe put in its place meanwhile. The windows
// lock is held while the handler runs, so the handler stops inside its workspace check; the swap
// happens then, and the lock is let go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "html_preview/html_preview.h"
#include "lib/app_state.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace swap_test {

namespace fs = std::filesystem;

// Whether thread `tid` of this process waits in a futex (a mutex it cannot take).
bool waits_on_a_lock(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return static_cast<bool>(in >> number) && number == SYS_futex;
}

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
        pid_t tid = 0;
        std::atomic<bool> started{false};
        std::thread handler;
        {
            auto held = state.windows.lock();
            handler = std::thread([&] {
                tid = static_cast<pid_t>(::syscall(SYS_gettid));
                started = true;
                answer = html_preview::serve(state, file.string(), std::nullopt);
            });
            while (!started) std::this_thread::yield();
            bool waiting = false;
            for (int i = 0; i < 20000 && !waiting; ++i) {
                waiting = waits_on_a_lock(tid);
                if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_TRUE(waiting) << "the handler never reached the workspace check";
            if (waiting) swap.swap(file, outside);
        }
        handler.join();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(std::string(answer->body.begin(), answer->body.end()), "approved");
    }
}

}  // namespace swap_test
}  // namespace
