/*
 * The child made by fork performs a staged write of one file and dies by SIGKILL inside the hook,
 * while the parent waits for it and turns its wait status into a test result. The hook is set
 * after the fork, so the parent's own copy of `at` is left as it was.
 */
#include "support/killed_save.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/dirfd.h"

namespace testing_support {

testing::AssertionResult kill_a_save_at(KillStep& at, const std::filesystem::path& gitdir,
                                        const std::filesystem::path& folder, const std::string& name,
                                        const std::string& content) {
    const pid_t save = ::fork();
    if (save < 0) return testing::AssertionFailure() << "fork: " << std::strerror(errno);
    if (save == 0) {
        platform::WriteStage stage(gitdir / "save-staging", folder);
        auto opened = platform::open_folder(folder);
        if (!opened) ::_exit(2);
        // SIGKILL cannot be caught, so no destructor of `stage` or of the staged copy runs, and
        // what was written up to this step stays on disk.
        at.set([](const platform::Fd&, const std::string&) { ::kill(::getpid(), SIGKILL); });
        const auto as_checked = [](const platform::Fd&, const std::string&) { return tolvane::Status{}; };
        if (auto copy = platform::stage_file(stage, *opened, name, content, 0644))
            (void)copy->put_in_place([] { return tolvane::Status{}; }, as_checked);
        ::_exit(3);  // never reached the kill
    }
    int status = 0;
    if (::waitpid(save, &status, 0) != save) return testing::AssertionFailure() << "waitpid: " << std::strerror(errno);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
        return testing::AssertionFailure() << "the Save ended with " << status << " (2: no folder, 3: no kill)";
    return testing::AssertionSuccess();
}

}  // namespace testing_support
