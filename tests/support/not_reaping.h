// For a test process that is a child subreaper (the crash trials, which wait for every orphan the
// killed app left): while a `NotReaping` stands, the process is none, so a daemon started meanwhile
// (a FUSE mount's, a mount's keeper) goes to init rather than becoming a child the trials wait for.
//
// Thread-safety: the subreaper flag is the process's; one thread starts daemons at a time.
#pragma once

#include <sys/prctl.h>

namespace testing_support {

class NotReaping {
public:
    NotReaping() {
        if (::prctl(PR_GET_CHILD_SUBREAPER, &was_) == 0 && was_) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    ~NotReaping() {
        if (was_) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    NotReaping(const NotReaping&) = delete;
    NotReaping& operator=(const NotReaping&) = delete;

private:
    int was_ = 0;
};

}  // namespace testing_support
