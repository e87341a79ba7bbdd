// A git that is ended mid-write, as the runner's time limit ends a git on a slow disk: while it
// lives, the app's git is a wrapper that, the first time its arguments hold `words`, leaves `file`
// (relative to the directory git runs in) holding only `bytes` and dies by SIGKILL; every other
// run is the real git. Header only, so the test files that share it add no source of their own.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/git.h"
#include "support/files.h"

namespace session_fixture {

class CutShortGit {
public:
    CutShortGit(const std::filesystem::path& scratch, const std::string& words, const std::string& file,
                const std::string& bytes) {
        const std::filesystem::path wrapper = scratch / "cut-short-git";
        const std::filesystem::path once = scratch / "cut-short-once";
        testing_support::write_file(once, "");
        testing_support::write_file(wrapper, "#!/bin/sh\n"
                                             "case \" $* \" in\n"
                                             "  *\" " + words + " \"*)\n"
                                             "    if [ -e '" + once.string() + "' ]; then rm -f '" + once.string() +
                                                 "'; printf '%s' '" + bytes + "' > '" + file +
                                                 "'; kill -9 $$; fi ;;\n"
                                             "esac\n"
                                             "exec /usr/bin/git \"$@\"\n");
        std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
        runtime::store_resolved_git(runtime::Resolved{wrapper, {}, {}});
    }
    ~CutShortGit() { runtime::store_resolved_git(std::nullopt); }
    CutShortGit(const CutShortGit&) = delete;
    CutShortGit& operator=(const CutShortGit&) = delete;
};

}  // namespace session_fixture
