// A named pipe whose writer waits on its own thread for a reader and then writes a text once:
// code that opens the pipe and reads it gets the text (and, without O_NONBLOCK, would have waited
// for the writer); code that refuses special files never sees it. The destructor releases a writer
// still waiting, also when the pipe was renamed aside in its folder, so a test never hangs on it.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

namespace testing_support {

class FifoWriter {
public:
    FifoWriter(const std::filesystem::path& path, std::string text) : path_(path), text_(std::move(text)) {
        made_ = ::mkfifo(path_.c_str(), 0644) == 0;
        struct stat st {};
        if (made_ && ::lstat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
        if (made_) thread_ = std::thread([this] { write_once(); });
    }
    ~FifoWriter() {
        if (!made_) return;
        const std::filesystem::path where = where_now();
        const int release = where.empty() ? -1 : ::open(where.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        thread_.join();
        if (release >= 0) ::close(release);
    }
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;
    bool made() const { return made_; }

private:
    // The pipe where it is now: code under test may have renamed it aside in its folder.
    std::filesystem::path where_now() const {
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) return path_;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(path_.parent_path(), ec))
            if (::lstat(entry.path().c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && st.st_ino == inode_)
                return entry.path();
        return {};
    }

    void write_once() {
        // A reader that closes at once must not kill the test with SIGPIPE.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        [[maybe_unused]] const ssize_t n = ::write(fd, text_.data(), text_.size());
        ::close(fd);
    }

    std::filesystem::path path_;
    std::string text_;
    bool made_ = false;
    ino_t inode_ = 0;
    std::thread thread_;
};

}  // namespace testing_support
