// Re-running a test binary's cases as nobody.
#include "support/as_nobody.h"

#include <filesystem>

namespace testing_support {

tolvane::Result<process::Output> rerun_as_nobody(const std::string& filter, const std::map<std::string, std::string>& env,
                                                std::chrono::seconds limit) {
    // Resolved here, in the test binary: handed on unresolved, the link would name setpriv itself
    // by the time setpriv opens it.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return process::run({.argv = {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", self,
                                  "--gtest_filter=" + filter},
                         .env_set = env},
                        limit);
}

std::optional<std::string> printed_answer(const std::string& out) {
    const std::size_t start = out.find("ANSWER[");
    if (start == std::string::npos) return std::nullopt;
    const std::size_t from = start + 7;
    // For "ANSWER[ok]", `from` is 7 and the bracket is at 9, giving "ok". Without a closing
    // bracket the count is huge and substr stops at the end of the text.
    return out.substr(from, out.find(']', from) - from);
}

}  // namespace testing_support
