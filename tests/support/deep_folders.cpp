/*
 * Walks down a folder chain one descriptor at a time, so each system call sees a single name and
 * the path length limit never applies. `chain_path` spells the same chain as text and touches no
 * file system. `DescriptorLimit` is independent of both and changes the limit for the whole
 * process.
 */
#include "support/deep_folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testing_support {

namespace {

[[noreturn]] void chain_failed(const char* what) {
    throw std::runtime_error(std::string("folder chain: ") + what + ": " + std::strerror(errno));
}

}  // namespace

void make_folder_chain(const std::filesystem::path& top, std::size_t depth, const std::string& name,
                       const std::string& file_name, const std::string& bytes) {
    int current = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (current < 0) chain_failed("open the top");
    for (std::size_t i = 0; i < depth; ++i) {
        // A folder that already exists is accepted, so a chain can be built over part of an
        // earlier one.
        if (::mkdirat(current, name.c_str(), 0755) != 0 && errno != EEXIST) chain_failed("mkdirat");
        // `O_NOFOLLOW` makes a link of that name fail instead of leading the chain elsewhere.
        const int next = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(current);
        if (next < 0) chain_failed("openat");
        current = next;
    }
    if (!file_name.empty()) {
        const int file = ::openat(current, file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (file < 0) chain_failed("create the file");
        // A short write counts as a failure; it is not continued.
        const bool written = ::write(file, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::close(file);
        if (!written) chain_failed("write the file");
    }
    ::close(current);
}

std::string chain_path(std::size_t depth, const std::string& name, const std::string& file_name) {
    std::string path;
    // Sized exactly: depth 3, name "d" and file "f.txt" need 3 * 2 + 5 = 11 characters for
    // "d/d/d/f.txt".
    path.reserve(depth * (name.size() + 1) + file_name.size());
    for (std::size_t i = 0; i < depth; ++i) path += name + "/";
    return path + file_name;
}

DescriptorLimit::DescriptorLimit(rlim_t soft) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
    rlimit lowered = saved_;
    // Only the soft limit changes. The hard one stays, which lets the destructor raise the soft
    // limit again without privileges.
    lowered.rlim_cur = soft;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
}

DescriptorLimit::~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

}  // namespace testing_support
