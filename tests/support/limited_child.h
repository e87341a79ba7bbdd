// Runs a check in a forked child whose address space is capped a little above what the test
// process already maps, so code that would read a huge or endless file whole fails there with
// std::bad_alloc instead of exhausting the machine. The child answers a text ("" for success).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace testing_support {

// Bytes the child may map beyond what the parent maps at the fork.
inline constexpr unsigned long long CHILD_HEADROOM = 256ull << 20;

inline unsigned long long mapped_bytes() {
    unsigned long long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    return pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
}

// Runs `check` in a forked child, its address space capped at `address_cap` bytes when one is
// given, and answers what it answered ("" when all was well), or what went wrong.
inline std::string run_in_child(const std::function<std::string()>& check,
                                std::optional<unsigned long long> address_cap = std::nullopt) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string answer;
        const rlimit limit{address_cap.value_or(0), address_cap.value_or(0)};
        if (address_cap && ::setrlimit(RLIMIT_AS, &limit) != 0) {
            answer = "setrlimit failed";
        } else {
            try {
                answer = check();
            } catch (const std::exception& e) {
                answer = std::string("exception: ") + e.what();
            }
        }
        const char* p = answer.data();
        for (std::size_t left = answer.size(); left > 0;) {
            const ssize_t n = ::write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended abnormally: " + answer;
    return answer;
}

inline std::string run_with_memory_cap(const std::function<std::string()>& check) {
    return run_in_child(check, mapped_bytes() + CHILD_HEADROOM);
}

}  // namespace testing_support
