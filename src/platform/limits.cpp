// The soft descriptor limit raised to the hard one (getrlimit/setrlimit).
#include "platform/limits.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace platform {
namespace {

tolvane::Err<std::string> limit_failure(int code) {
    return tolvane::fail(std::string("cannot raise the limit on open files: ") + std::strerror(code));
}

// The most descriptors one process may have: what an "unlimited" hard limit comes to.
rlim_t system_most() {
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long most = 0;
    if (in >> most && most > 0) return static_cast<rlim_t>(most);
    return 1024 * 1024;  // the kernel's default
}

}  // namespace

tolvane::Result<DescriptorLimit> raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return limit_failure(errno);
    const rlim_t target = limit.rlim_max == RLIM_INFINITY ? system_most() : limit.rlim_max;
    DescriptorLimit answer{limit.rlim_cur, limit.rlim_cur, target};
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) return answer;
    limit.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return limit_failure(errno);
    answer.soft = target;
    return answer;
}

}  // namespace platform
