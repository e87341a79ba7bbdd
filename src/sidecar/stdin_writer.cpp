// The one writer of a sidecar's stdin: a queue of batches and the thread that drains it.
#include "sidecar/stdin_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <string_view>
#include <system_error>

#include "logging/logging.h"
#include "sidecar/process.h"
#include "tasks/tasks.h"

namespace sidecar {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* WRITER_LOG = "tolvane_desktop_lib::sidecar";

std::string os_text(int error) { return std::error_code(error, std::generic_category()).message(); }

struct WriteFailure {
    std::string text;
    bool timed_out = false;
};

// Writes every byte of `bytes`, waiting on a full pipe; gives up when no byte went through for
// `timeout`. A pipe that drains, however slowly, keeps the write going.
std::optional<WriteFailure> write_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
    if (fd < 0) return WriteFailure{os_text(EBADF)};
    // Our end alone: the child's read end is a description of its own.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::size_t done = 0;
    auto deadline = Clock::now() + timeout;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            deadline = Clock::now() + timeout;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return WriteFailure{os_text(errno)};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return WriteFailure{"timed out", true};
        pollfd wait{fd, POLLOUT, 0};
        // POLLERR (the reader is gone) wakes the poll; the next write then reports EPIPE.
        if (::poll(&wait, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000))) < 0 &&
            errno != EINTR)
            return WriteFailure{os_text(errno)};
    }
    return std::nullopt;
}

void answer_batch(const Written& done, const tolvane::Status& status) {
    if (!done) return;
    try {
        done(status);
    } catch (const std::exception& e) {
        logging::error(WRITER_LOG, std::string("a sidecar write's answer failed: ") + e.what());
    } catch (...) {
        logging::error(WRITER_LOG, "a sidecar write's answer failed with an unknown exception");
    }
}

}  // namespace

StdinWriter::StdinWriter(int fd, std::function<void()> on_failure) : fd_(fd), on_failure_(std::move(on_failure)) {
    if (fd_ < 0) failure_ = "Failed to send to sidecar: " + os_text(EBADF);
}

StdinWriter::~StdinWriter() {
    if (fd_ >= 0) ::close(fd_);
}

void StdinWriter::enqueue(std::vector<std::string> lines, std::function<tolvane::Status()> proceed, Written done) {
    std::optional<tolvane::Status> refused;
    bool start = false;
    {
        std::lock_guard<std::mutex> l(m_);
        if (finished_) {
            refused = tolvane::fail("The sidecar is not running");
        } else if (failure_) {
            refused = tolvane::fail(*failure_);
        } else {
            queue_.push_back({std::move(lines), std::move(proceed), std::move(done)});
            start = !draining_;
            draining_ = true;
        }
    }
    if (refused) {
        answer_batch(done, *refused);
        return;
    }
    if (!start) return;
    // The drain is a task of its own, never queued behind pool work; the close at exit waits for
    // it like any running task, so what was queued before the quit still goes through.
    if (tasks::closed_for_exit()) {
        std::deque<Batch> dropped;
        {
            std::lock_guard<std::mutex> l(m_);
            draining_ = false;
            dropped.swap(queue_);
            if (finished_) close_locked();
        }
        for (const Batch& batch : dropped) answer_batch(batch.done, tolvane::fail("Failed to send to sidecar: Tolvane is quitting"));
        return;
    }
    tasks::spawn_dedicated([self = shared_from_this()] { self->drain(); }, "sidecar stdin writer");
}

void StdinWriter::finish() {
    std::lock_guard<std::mutex> l(m_);
    finished_ = true;
    if (!draining_) close_locked();
}

bool StdinWriter::failed() const {
    std::lock_guard<std::mutex> l(m_);
    return failure_.has_value();
}

bool StdinWriter::timed_out() const {
    std::lock_guard<std::mutex> l(m_);
    return timed_out_;
}

void StdinWriter::close_locked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void StdinWriter::drain() {
    std::unique_lock<std::mutex> l(m_);
    while (!queue_.empty()) {
        Batch batch = std::move(queue_.front());
        queue_.pop_front();
        const std::optional<std::string> failure = failure_;
        l.unlock();
        const tolvane::Status status = failure ? tolvane::Status(tolvane::fail(*failure)) : write_batch(batch);
        answer_batch(batch.done, status);
        batch = Batch{};  // its captures go outside the lock
        l.lock();
    }
    draining_ = false;
    if (finished_) close_locked();
}

// Only the drain writes, and the descriptor closes only while no drain runs, so `fd_` is read
// here without the lock.
tolvane::Status StdinWriter::write_batch(const Batch& batch) {
    if (batch.proceed) {
        if (tolvane::Status go_on = batch.proceed(); !go_on) return go_on;
    }
    const auto timeout = write_timeout();
    for (const std::string& line : batch.lines) {
        auto failure = write_all(fd_, line, timeout);
        if (!failure) continue;
        const std::string text = failure->timed_out ? std::string(WRITE_TIMED_OUT_TEXT)
                                                    : "Failed to send to sidecar: " + failure->text;
        {
            std::lock_guard<std::mutex> l(m_);
            failure_ = text;
            timed_out_ = failure->timed_out;
        }
        if (on_failure_) on_failure_();
        return tolvane::fail(text);
    }
    return {};
}

}  // namespace sidecar
