// The one writer of a sidecar's stdin. Senders queue their lines here, with the slot's lock held,
// and go on: a thread of the writer's own writes the batches in the order they were queued, each
// whole before the next, so the lines of two senders never interleave, and no sender's thread
// waits on a pipe the sidecar does not drain. A batch may carry a check (`proceed`) that the
// writer runs just before the batch's first byte: a failed check is the batch's answer and nothing
// of it is written (a chat send stopped while its line waited for its turn).
//
// A write that fails, or that makes no progress for the write time-out (sidecar/process.h),
// answers its batch "Failed to send to sidecar: <error>" and every batch after it the same: they
// were meant for a process that is no longer listened to. Whoever holds the slot next takes such a
// handle out (`drop_if_failed`), killing a process that timed out, so the next send starts afresh.
//
// Thread-safety: every member may be called from any thread. The answers (`Written`) run on the
// writer's thread, or on the caller's when the batch can go nowhere; they must not block.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ground/result.h"

namespace sidecar {

// What a sender hears once its lines went through, or why they did not.
using Written = std::function<void(const tolvane::Status&)>;

// The answer of a write that made no progress for the write time-out, and of the batches behind it.
inline constexpr const char* WRITE_TIMED_OUT_TEXT = "Failed to send to sidecar: timed out";

class StdinWriter : public std::enable_shared_from_this<StdinWriter> {
public:
    // Takes `fd`, the writing end of the sidecar's stdin pipe, and closes it once finished.
    // `on_failure` runs once, on the writer's thread, right after the first failed write.
    explicit StdinWriter(int fd, std::function<void()> on_failure = {});
    ~StdinWriter();
    StdinWriter(const StdinWriter&) = delete;
    StdinWriter& operator=(const StdinWriter&) = delete;

    // Queues `lines` (each ending with its line feed) as one batch. `done` runs exactly once.
    void enqueue(std::vector<std::string> lines, std::function<tolvane::Status()> proceed, Written done);
    // No batch comes any more: those queued are still written (or fail), then stdin closes, and
    // the sidecar, reading its end, ends itself.
    void finish();
    // Whether a write failed (then every later batch fails too), and whether it was the time-out.
    bool failed() const;
    bool timed_out() const;

private:
    struct Batch {
        std::vector<std::string> lines;
        std::function<tolvane::Status()> proceed;
        Written done;
    };
    void drain();
    tolvane::Status write_batch(const Batch& batch);
    void close_locked();

    mutable std::mutex m_;
    int fd_ = -1;
    std::function<void()> on_failure_;
    std::deque<Batch> queue_;
    bool draining_ = false;
    bool finished_ = false;
    std::optional<std::string> failure_;  // the text every later batch answers
    bool timed_out_ = false;
};

// The handle's share of its writer: dropping it (a stop, a failed write, the end of the output)
// finishes the writer, which closes stdin once what was queued is through.
class WriterHold {
public:
    WriterHold() = default;
    explicit WriterHold(std::shared_ptr<StdinWriter> writer) : writer_(std::move(writer)) {}
    WriterHold(WriterHold&& other) noexcept = default;
    WriterHold& operator=(WriterHold&& other) noexcept {
        if (this != &other) {
            release();
            writer_ = std::move(other.writer_);
        }
        return *this;
    }
    ~WriterHold() { release(); }
    StdinWriter* get() const { return writer_.get(); }
    explicit operator bool() const { return static_cast<bool>(writer_); }

private:
    void release() {
        if (writer_) writer_->finish();
        writer_.reset();
    }
    std::shared_ptr<StdinWriter> writer_;
};

}  // namespace sidecar
