/*
 * Keeps a file open for appending for an object's life, so that a test can act on it under a live
 * writer, and probes whether the file system can report such writers.
 */
#include "support/held_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/open_for_writing.h"

namespace testing_support {

bool tells_held_for_writing(const std::filesystem::path& file) {
    // Read-only, since a descriptor open for writing would itself count as a writer.
    const int probe = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) {
        ADD_FAILURE() << file << ": " << std::strerror(errno);
        return false;
    }
    // Either answer will do; only an empty one means the file system can't tell.
    const bool tells = platform::open_for_writing(probe).has_value();
    ::close(probe);
    return tells;
}

HeldWriter::HeldWriter(const std::filesystem::path& file)
    : fd_(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)) {
    if (fd_ < 0) ADD_FAILURE() << file << ": " << std::strerror(errno);
}

HeldWriter::~HeldWriter() {
    if (fd_ >= 0) ::close(fd_);
}

void HeldWriter::write(const std::string& line) const {
    EXPECT_EQ(::write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size())) << std::strerror(errno);
}

}  // namespace testing_support
