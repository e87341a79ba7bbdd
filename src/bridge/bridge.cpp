// The command bridge's server: a private Unix socket served by one loop thread that polls every
// client's non-blocking socket, reads its frames as they arrive and writes its queued frames as the
// socket takes them, so a client costs a descriptor and its buffers, never a thread. A small frame
// pushed while its connection's queue is empty is written by the pushing thread. A long line is
// parsed, and a fetch run, by a pool task, so neither holds up the loop.
//
// Locks: `Hub::m` guards the client list, each client's attachment and the open dialogs; an
// outbox's own lock guards its queue and its count of awaited answers. The order is Hub::m, then
// an outbox. No platform function is called while either is held, so a platform hook that emits
// or asks cannot deadlock here. The rest of a connection's state is the loop's own.
#include "bridge/bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "bridge/frames.h"
#include "bridge/wire.h"
#include "json/json.h"
#include "logging/logging.h"
#include "platform/calls.h"
#include "platform/folders.h"
#include "platform/limits.h"
#include "platform/loop.h"
#include "platform/menu.h"
#include "platform/page_memory.h"
#include "platform/windows.h"
#include "tasks/tasks.h"

namespace bridge {
namespace fs = std::filesystem;
// The call records' JSON values and raw bodies, which every frame carries.
using platform::Answer;
using platform::Bytes;
using platform::Json;

namespace {

constexpr std::string_view TARGET = "tolvane_desktop_lib::platform::bridge";
// How long a second launch waits for the running instance to take its hand-over.
constexpr std::chrono::seconds HAND_OVER_WAIT{30};
// How long a second launch that found the running instance quitting waits for it to end (its quit
// may install an update), and how often it looks.
constexpr std::chrono::seconds QUIT_WAIT{120};
constexpr std::chrono::milliseconds QUIT_POLL{50};
// The refusal of a launch that arrives while the running instance quits.
constexpr std::string_view QUITTING = "Tolvane is quitting";
// A start that finds the single-instance lock held, or a server answering on the socket.
constexpr std::string_view ANOTHER_INSTANCE = "another instance is running";
// How long a launch that finds the lock held waits for its holder's socket to answer (the holder
// may have taken the lock a moment ago and not have bound its socket yet), and how often it looks.
constexpr std::chrono::seconds INSTANCE_WAIT{5};
constexpr std::chrono::milliseconds INSTANCE_POLL{10};

std::string errno_text(int code) { return std::strerror(code); }

// A frame to write: a compact JSON line (without its newline) and, for fetch answers, the raw
// body that follows it. Shared, so one event line serves every client. An answer whose value came
// as JSON text keeps that text as it is: `line` is then the frame up to the value, and the value
// and a closing "}" follow it on the same line.
struct Outgoing {
    std::shared_ptr<const std::string> line;
    std::shared_ptr<const Bytes> body = nullptr;
    std::shared_ptr<const std::string> value = nullptr;
    // The bytes the frame takes on the wire, its newline included.
    std::size_t size() const {
        return line->size() + (value ? value->size() + 1 : 0) + 1 + (body ? body->size() : 0);
    }
};

// After a frame this large is written, the memory it held is given back to the system: the
// allocator otherwise keeps the pages of a large answer (and of the work that built it) for ever.
constexpr std::size_t TRIM_AFTER_BYTES = 8 * 1024 * 1024;
// After a burst of small frames the same: once frames holding this much (counted as memory: a
// frame's bytes and QUEUED_FRAME_COST each, read or queued) have passed since memory was last given
// back, it is given back as soon as a quarter second passes in which less than a megabyte passes.
// A flood of calls leaves its queues, its calls and their answers spread over the threads' heaps,
// which the allocator otherwise keeps.
constexpr std::size_t BURST_BYTES = 8 * 1024 * 1024;
constexpr std::chrono::milliseconds BURST_QUIET{250};
constexpr std::size_t BURST_QUIET_BYTES = 1024 * 1024;

// The memory a queued frame holds, as the queue caps count it.
std::size_t memory_of(std::size_t wire_bytes) { return wire_bytes + QUEUED_FRAME_COST; }

// The JSON line of a frame; absent when the value cannot be written (text that is not UTF-8).
template <class Frame>
std::shared_ptr<const std::string> encode(const Frame& frame) {
    try {
        return std::make_shared<const std::string>(json::compact(frame));
    } catch (const std::exception& e) {
        logging::warn(TARGET, std::string("a frame could not be encoded: ") + e.what());
        return nullptr;
    }
}

// What the queues of every connection hold together, against the bridge's cap, and what passed
// through the bridge since memory was last given back. Shared, as an outbox may outlive the server
// by the moment a responder holds it.
struct QueuedTotal {
    explicit QueuedTotal(std::size_t limit_) : limit(limit_) {}
    const std::size_t limit;
    std::atomic<std::size_t> held{0};
    // Frames read, queued and let go since memory was last given back, counted as memory: what
    // the allocator may be keeping.
    std::atomic<std::size_t> moved{0};
    std::atomic<bool> giving_back{false};
};

// Gives free memory back to the system on a pool task; one at a time (a request while one runs is
// covered by it).
void give_memory_back(const std::shared_ptr<QueuedTotal>& total) {
    total->moved = 0;
    if (total->giving_back.exchange(true)) return;
    // Lets the next request through when the task ends, and also when the pool drops it unrun.
    struct Done {
        std::shared_ptr<QueuedTotal> total;
        ~Done() { total->giving_back = false; }
    };
    std::shared_ptr<Done> done(new Done{total});  // made in place: a copy would let the next through early
    tasks::spawn([done] { platform::give_free_memory_back(); }, "bridge memory trim");
}

// Wakes the bridge's loop: an eventfd, shared by the outboxes, which may outlive the server by the
// moment a responder holds one.
class Waker {
public:
    explicit Waker(int fd) : fd_(fd) {}
    ~Waker() { ::close(fd_); }
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    int fd() const { return fd_; }
    void wake() const {
        std::uint64_t one = 1;
        ssize_t r = ::write(fd_, &one, sizeof one);
        (void)r;
    }
    void drain() const {
        std::uint64_t count = 0;
        ssize_t r = ::read(fd_, &count, sizeof count);
        (void)r;
    }

private:
    const int fd_;
};

// A frame line this long or shorter is written by the thread that pushes it when nothing waits.
constexpr std::size_t SEND_NOW_MAX = 64 * 1024;

// A connection's outgoing frames, written in order. A small frame pushed while nothing waits or
// is being written goes out at once from the pushing thread, without waiting on the socket: that
// spares the hop to the bridge's loop on every answer. What the socket does not take at once, and
// every other frame, is queued for the loop, which writes it as the socket takes it; so a slow
// client never blocks the thread that answers, emits or sends on a channel, nor the loop. The
// outbox also counts the calls of its connection that await an answer, and says when the loop
// should pause reading the connection (too many of those, or too much queued).
class Outbox {
public:
    // `fd` is the connection's socket (non-blocking); `waker` wakes the loop when there is
    // something for it to write or to end, or when reading may go on.
    Outbox(int fd, const Options& options, std::shared_ptr<QueuedTotal> total, std::shared_ptr<const Waker> waker)
        : fd_(fd),
          max_queued_(options.max_queued_bytes),
          pause_queued_(options.pause_queued_bytes),
          pause_total_(options.pause_queued_total),
          pause_awaited_(std::max<std::size_t>(1, options.pause_awaited_calls)),
          pause_at_main_(std::max<std::size_t>(1, options.pause_calls_for_main_thread)),
          total_(std::move(total)),
          waker_(std::move(waker)) {}
    ~Outbox() {
        total_->held -= queued_;
        total_->moved += queued_;
    }
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // False once the connection is ending. A push that would leave more than the limit waiting,
    // or all queues together past theirs, ends the connection instead: the client stopped reading.
    bool push(Outgoing item) {
        const std::size_t cost = memory_of(item.size());
        total_->moved += cost;
        bool overflow = false;
        {
            std::unique_lock<std::mutex> l(m_);
            if (finishing_ || aborted_) return false;
            // `current_` is the loop's while it holds the turn; it is looked at only when it does not.
            if (!writing_ && !current_ && queue_.empty() && !item.body && !item.value &&
                item.line->size() <= SEND_NOW_MAX) {
                writing_ = true;
                l.unlock();
                send_now(std::move(item));
                return true;
            }
            // The frame the loop is part way through writing waits as well.
            overflow = (!queue_.empty() || current_cost_ > 0) &&
                       (queued_ + cost > max_queued_ || total_->held.load() + cost > total_->limit);
            if (overflow) {
                overflowed_ = aborted_ = true;
                drop_queue_locked();
            } else {
                queue_.push_back(std::move(item));
                queued_ += cost;
                total_->held += cost;
            }
        }
        waker_->wake();
        return !overflow;
    }
    template <class Frame>
    bool push(const Frame& frame) {
        auto line = encode(frame);
        return line && push(Outgoing{std::move(line), nullptr});
    }
    // Writes what is queued, then ends.
    void finish() {
        {
            std::lock_guard<std::mutex> l(m_);
            finishing_ = true;
        }
        waker_->wake();
    }
    // Ends without writing what is queued.
    void abort() {
        std::lock_guard<std::mutex> l(m_);
        aborted_ = true;
        drop_queue_locked();
    }

    enum class Wrote { as_much_as_allowed, blocked, failed };
    // On the loop: writes queued frames while the socket takes them, up to about `allowance`
    // bytes. Nothing while a pushing thread writes (it wakes the loop if it leaves work).
    Wrote write_some(std::size_t allowance) {
        {
            std::lock_guard<std::mutex> l(m_);
            // Nothing to write: the turn is not taken, so an answer pushed now goes out at once
            // from its own thread.
            if (aborted_ || writing_ || (!current_ && queue_.empty())) return Wrote::as_much_as_allowed;
            writing_ = true;
        }
        Wrote result = Wrote::as_much_as_allowed;
        bool trim = false;
        while (allowance > 0) {
            if (!current_ && !take_next()) break;
            const Outgoing& item = *current_;
            std::string_view body;
            if (item.body)
                body = std::string_view(reinterpret_cast<const char*>(item.body->data()), item.body->size());
            const std::string_view value = item.value ? std::string_view(*item.value) : std::string_view();
            const std::array<std::string_view, 5> pieces{*item.line, value, item.value ? "}" : "", "\n", body};
            long n = wire::send_now(fd_, pieces, current_sent_);
            if (n < 0) {
                result = Wrote::failed;
                break;
            }
            if (n == 0) {
                result = Wrote::blocked;
                break;
            }
            current_sent_ += static_cast<std::size_t>(n);
            allowance -= std::min(allowance, static_cast<std::size_t>(n));
            if (current_sent_ == item.size()) {
                trim = trim || item.size() >= TRIM_AFTER_BYTES;
                current_.reset();
                written_out_current();
            }
        }
        {
            std::lock_guard<std::mutex> l(m_);
            writing_ = false;
        }
        cv_.notify_all();
        if (trim) give_memory_back(total_);
        return result;
    }
    // Something waits to be written (the loop then polls for room on the socket).
    bool has_output() {
        std::lock_guard<std::mutex> l(m_);
        return !aborted_ && !writing_ && (current_ || !queue_.empty());
    }
    // Told to finish and everything written: the connection may close.
    bool written_out() {
        std::lock_guard<std::mutex> l(m_);
        return finishing_ && !writing_ && !current_ && queue_.empty();
    }
    bool aborted() {
        std::lock_guard<std::mutex> l(m_);
        return aborted_;
    }
    // Once aborted: waits until no pushing thread writes on the descriptor any more (a pushing
    // thread never waits on the socket, so this is short).
    void wait_idle() {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return !writing_; });
        current_.reset();
    }
    bool overflowed() {
        std::lock_guard<std::mutex> l(m_);
        return overflowed_;
    }
    // A call of this connection was handed over; its answer is awaited until answer_queued().
    void expect_answer() {
        std::lock_guard<std::mutex> l(m_);
        ++awaited_;
    }
    // `call_memory`: what the call's frame held (its line and body), let go with the call.
    void answer_queued(std::size_t call_memory) {
        total_->moved += call_memory;
        bool wake = false;
        {
            std::lock_guard<std::mutex> l(m_);
            --awaited_;
            // The last answer of a client whose input ended, or the one that lets reading go on.
            wake = (draining_ && awaited_ == 0) || awaited_ + 1 == pause_awaited_;
        }
        if (wake) waker_->wake();
    }
    // A call of this connection was posted to the main thread, which takes calls in turn; it waits
    // there until taken_by_main().
    void posted_to_main() {
        std::lock_guard<std::mutex> l(m_);
        ++at_main_;
    }
    void taken_by_main() {
        bool wake = false;
        {
            std::lock_guard<std::mutex> l(m_);
            --at_main_;
            wake = at_main_ + 1 == pause_at_main_;
        }
        if (wake) waker_->wake();
    }
    // The client's input ended: the loop waits for its awaited answers, and is woken when the last
    // one is queued.
    void start_draining() {
        std::lock_guard<std::mutex> l(m_);
        draining_ = true;
    }
    std::size_t awaited() {
        std::lock_guard<std::mutex> l(m_);
        return awaited_;
    }
    // Whether the loop may read the connection's next frame: it holds fewer calls awaiting their
    // answers, and fewer waiting for the main thread, than their bounds, its queue no more than its
    // bound, and nothing at all while every queue together holds more than theirs. The loop sees the
    // queue drain as it writes it (a connection with a queue is polled for room), and is woken when
    // an answer, or the main thread taking a call, brings the calls under their bound.
    bool takes_input() {
        std::lock_guard<std::mutex> l(m_);
        return awaited_ < pause_awaited_ && at_main_ < pause_at_main_ && queued_ <= pause_queued_ &&
               (queued_ == 0 || total_->held.load() <= pause_total_);
    }

private:
    void drop_queue_locked() {
        queue_.clear();
        total_->held -= queued_;
        total_->moved += queued_;  // let go: the allocator keeps it until it is given back
        queued_ = 0;
        current_cost_ = 0;
    }

    // Holding the write turn: moves the next queued frame into `current_`; false when none waits.
    // It stays counted as queued until it is written whole.
    bool take_next() {
        std::lock_guard<std::mutex> l(m_);
        if (queue_.empty() || aborted_) return false;
        current_ = std::move(queue_.front());
        queue_.pop_front();
        current_cost_ = memory_of(current_->size());
        current_sent_ = 0;
        return true;
    }

    // Holding the write turn: `current_` went out whole. Once aborted the counts are gone with the
    // queue.
    void written_out_current() {
        std::lock_guard<std::mutex> l(m_);
        if (aborted_) return;
        queued_ -= current_cost_;
        total_->held -= current_cost_;
        total_->moved += current_cost_;
        current_cost_ = 0;
    }

    // On the pushing thread, holding the write turn: what the socket takes at once goes out, the
    // rest is queued first for the loop.
    void send_now(Outgoing item) {
        long sent = wire::send_now(fd_, {*item.line, "\n"});
        const std::size_t whole = item.line->size() + 1;
        bool wake = false;
        {
            std::lock_guard<std::mutex> l(m_);
            writing_ = false;
            // Short or failed: the loop sends the rest (and meets the failure, as it would have).
            // Once aborted nothing more is written, so the rest is dropped with the queue.
            if (!aborted_ && (sent < 0 || static_cast<std::size_t>(sent) < whole)) {
                const std::size_t done = sent < 0 ? 0 : static_cast<std::size_t>(sent);
                if (done > 0) item.line = std::make_shared<const std::string>(item.line->substr(done));
                const std::size_t cost = memory_of(whole - done);
                queue_.push_front(std::move(item));
                queued_ += cost;
                total_->held += cost;
            }
            // The loop passes over an outbox while a pusher writes; it is woken only when there is
            // something left for it (waking it for nothing would cost a system call per answer).
            wake = !queue_.empty() || aborted_ || finishing_;
        }
        cv_.notify_all();
        if (wake) waker_->wake();
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Outgoing> queue_;
    const int fd_;
    const std::size_t max_queued_;
    const std::size_t pause_queued_;
    const std::size_t pause_total_;
    const std::size_t pause_awaited_;
    const std::size_t pause_at_main_;
    // The memory of the frames in queue_ and of current_ until it is written whole, counted in
    // total_ as well.
    std::size_t queued_ = 0;
    std::size_t current_cost_ = 0;  // of those, current_'s (0: none is part way out)
    const std::shared_ptr<QueuedTotal> total_;
    const std::shared_ptr<const Waker> waker_;
    // The frame the loop is writing, and how much of it is out; touched only by the holder of the
    // write turn (the loop).
    std::optional<Outgoing> current_;
    std::size_t current_sent_ = 0;
    std::size_t awaited_ = 0;  // calls handed over and not yet answered
    std::size_t at_main_ = 0;  // of those, calls the main thread has not taken yet
    bool writing_ = false;     // a thread (the loop or a pusher) is writing on fd_
    bool finishing_ = false;
    bool aborted_ = false;
    bool overflowed_ = false;
    bool draining_ = false;
};
// Answers and errors: `{"id":N,"ok":v}` / `{"id":N,"err":v}`, without "id" when the frame had none.
// Ordered, so the value keeps the key order its command wrote.
Answer answer_frame(const std::optional<Json>& id, bool ok, const Answer& value) {
    Answer frame = Answer::object();
    if (id) frame["id"] = *id;
    frame[ok ? "ok" : "err"] = value;
    return frame;
}

void push_answer(const std::weak_ptr<Outbox>& to, const std::optional<Json>& id, bool ok,
                 const Answer& value) {
    auto outbox = to.lock();
    if (!outbox) return;
    if (outbox->push(answer_frame(id, ok, value))) return;
    // The value itself could not be written; the caller still gets an answer.
    outbox->push(answer_frame(id, false, "the answer could not be encoded as JSON"));
}

// A successful answer whose value is compact JSON text already: `{"id":N,"ok":` + text + `}`,
// the text sent as it is (a small one joined into one line).
void push_json_answer(const std::weak_ptr<Outbox>& to, const std::optional<Json>& id,
                      std::shared_ptr<const std::string> value) {
    auto outbox = to.lock();
    if (!outbox) return;
    std::string head = id ? "{\"id\":" + json::compact(*id) + ",\"ok\":" : std::string("{\"ok\":");
    if (head.size() + value->size() + 1 <= SEND_NOW_MAX) {
        head += *value;
        head += '}';
        outbox->push(Outgoing{std::make_shared<const std::string>(std::move(head)), nullptr, nullptr});
        return;
    }
    outbox->push(Outgoing{std::make_shared<const std::string>(std::move(head)), nullptr, std::move(value)});
}

// A fetch answer: `{"id":N,"status":S,"headers":[[name,value],...],"bodyBytes":L}`, then the body.
void push_fetch_answer(const std::weak_ptr<Outbox>& to, const Json& id, platform::SchemeResponse r) {
    auto outbox = to.lock();
    if (!outbox) return;
    Json pairs = Json::array();
    for (const auto& [name, value] : r.headers) pairs.push_back(Json::array({name, value}));
    Json frame = Json::object();
    frame["id"] = id;
    frame["status"] = r.status;
    frame["headers"] = std::move(pairs);
    frame["bodyBytes"] = r.body.size();
    auto line = encode(frame);
    if (!line) return push_answer(to, id, false, "the response headers could not be encoded as JSON");
    outbox->push(Outgoing{std::move(line), std::make_shared<const Bytes>(std::move(r.body))});
}

// Counts one call as awaited from its hand-over until its answer is queued. Settled by the
// responder after it queued the answer, or when the responder goes (a responder dropped unanswered
// answers with an error first), so the count never waits for a call that can no longer answer.
class AwaitedAnswer {
public:
    // `call_memory`: what the call's frame held, let go once it is answered.
    AwaitedAnswer(const std::shared_ptr<Outbox>& outbox, std::size_t call_memory)
        : outbox_(outbox), call_memory_(call_memory) {
        outbox->expect_answer();
    }
    ~AwaitedAnswer() { settle(); }
    AwaitedAnswer(const AwaitedAnswer&) = delete;
    AwaitedAnswer& operator=(const AwaitedAnswer&) = delete;
    void settle() {
        if (settled_.exchange(true)) return;
        if (auto outbox = outbox_.lock()) outbox->answer_queued(call_memory_);
    }

private:
    std::weak_ptr<Outbox> outbox_;
    const std::size_t call_memory_;
    std::atomic<bool> settled_{false};
};

// Channel messages of the calls one client made go to that client only.
class ClientChannels : public platform::ChannelSink {
public:
    explicit ClientChannels(std::weak_ptr<Outbox> outbox) : outbox_(std::move(outbox)) {}
    void channel_message(std::uint32_t channel, const Json& message) override {
        auto outbox = outbox_.lock();
        if (!outbox) return;
        Json frame = Json::object();
        frame["channel"] = channel;
        frame["message"] = message;
        outbox->push(frame);
    }

private:
    std::weak_ptr<Outbox> outbox_;
};

// What the loop knows of a frame while it handles it.
struct Incoming {
    Json frame;
    std::size_t memory = 0;  // its line (and body), counted as memory
    std::optional<Json> id;
    std::optional<Bytes> body;
};

// The window and origin of a request frame that passed the attach and key checks.
struct Sender {
    std::string window;
    std::string origin;
};

// One client. Its socket is non-blocking; the bridge's loop reads it and writes it.
struct Connection {
    Connection(int fd_, std::uint64_t serial_, const Options& options, std::shared_ptr<QueuedTotal> queued_total,
               std::shared_ptr<const Waker> waker, std::shared_ptr<InFlight> in_flight_)
        : fd(fd_),
          serial(serial_),
          outbox(std::make_shared<Outbox>(fd_, options, std::move(queued_total), std::move(waker))),
          in_flight(std::move(in_flight_)),
          in(fd_, options.max_line_bytes, options.max_in_flight_per_client, *in_flight) {}
    const int fd;
    const std::uint64_t serial;  // names the client in log lines
    std::shared_ptr<Outbox> outbox;
    // Reset when the client goes (after the answers it still awaits), so that Channel::send
    // answers false from then on. Touched only by the loop.
    std::shared_ptr<ClientChannels> channels = std::make_shared<ClientChannels>(outbox);
    // Guarded by Hub::m.
    std::optional<std::string> window;
    std::string origin = platform::APP_ORIGIN;

    // ----- the loop's own (a task parsing a long line has `in` and `parsed` meanwhile) -----
    const std::shared_ptr<InFlight> in_flight;  // outlives `in`, which gives back to it
    FrameReader in;
    // What the input is doing: reading lines, a body to keep or to read past, waiting for a long
    // line's parse, or over (the client closed its input, or its connection is ending).
    enum class Input { lines, body, skip, parsing, ended } input = Input::lines;
    Incoming frame;  // the frame whose body is being read
    std::size_t line_memory = 0;  // of the line last read, for the frame it becomes
    Sender sender;
    Bytes body;
    std::size_t body_size = 0;
    std::size_t skip_left = 0;
    // The client closed its input and its awaited answers are still coming: until this.
    std::optional<std::chrono::steady_clock::time_point> answers_until;
    bool finished = false;  // the outbox was told to finish: what is queued goes out, then the close
    bool peer_gone = false;  // a write failed: the input is read to its end, the answers dropped
    // A long line's parse, by a task; `parse_done` hands `parsed` back to the loop.
    std::optional<decltype(json::parse(std::string_view()))> parsed;
    std::atomic<bool> parse_done{false};
};

// What the event sink and the dialog host reach; they may be called (by a thread that copied
// them) a moment after the server stopped, so they hold it weakly.
struct Hub {
    std::mutex m;
    std::vector<std::shared_ptr<Connection>> clients;
    std::map<std::uint64_t, std::string> open_dialogs;  // dialog id -> window

    bool window_has_client(const std::string& window) const {
        return std::any_of(clients.begin(), clients.end(),
                           [&](const auto& c) { return c->window == window; });
    }
};

class HubEvents : public platform::EventSink {
public:
    explicit HubEvents(std::weak_ptr<Hub> hub) : hub_(std::move(hub)) {}
    void deliver(const std::optional<std::string>& window, std::string_view event,
                 const Json& payload) override {
        auto hub = hub_.lock();
        if (!hub) return;
        Json frame = Json::object();
        frame["event"] = std::string(event);
        frame["payload"] = payload;
        auto line = encode(frame);
        if (!line) return;
        std::lock_guard<std::mutex> l(hub->m);
        for (const auto& c : hub->clients) {
            if (!c->window || (window && *c->window != *window)) continue;
            c->outbox->push(Outgoing{line, nullptr});
        }
    }

private:
    std::weak_ptr<Hub> hub_;
};

class HubDialogs : public platform::DialogHost {
public:
    explicit HubDialogs(std::weak_ptr<Hub> hub) : hub_(std::move(hub)) {}
    bool ask(const std::string& window, std::uint64_t id, const std::string& kind,
             const Json& options) override {
        auto hub = hub_.lock();
        if (!hub) return false;
        Json frame = Json::object();
        frame["dialog"] = id;
        frame["kind"] = kind;
        frame["options"] = options;
        auto line = encode(frame);
        if (!line) return false;
        std::lock_guard<std::mutex> l(hub->m);
        bool asked = false;
        for (const auto& c : hub->clients) {
            if (c->window != window) continue;
            asked = c->outbox->push(Outgoing{line, nullptr}) || asked;
        }
        if (asked) hub->open_dialogs[id] = window;
        return asked;
    }

private:
    std::weak_ptr<Hub> hub_;
};

std::string value_text(const Json& v) {
    return v.is_string() ? v.get<std::string>() : json::compact(v);
}

tolvane::Result<platform::Headers> read_headers(const Json& frame) {
    platform::Headers headers;
    auto it = frame.find("headers");
    if (it == frame.end()) return headers;
    if (!it->is_object()) return tolvane::fail("invalid headers: expected a map of texts, found " +
                                               json::describe(*it));
    for (auto h = it->begin(); h != it->end(); ++h) {
        auto value = json::as_string(h.value());
        if (!value) return tolvane::fail("invalid header `" + h.key() + "`: " + value.error());
        headers[h.key()] = std::move(*value);
    }
    return headers;
}

// Compares launch keys in time independent of where they differ.
bool same_key(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

tolvane::Result<std::string> new_launch_key() {
    std::string raw(16, '\0');
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tolvane::fail("cannot open /dev/urandom: " + errno_text(errno));
    std::size_t have = 0;
    while (have < raw.size()) {
        ssize_t n = ::read(fd, raw.data() + have, raw.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return tolvane::fail("cannot read /dev/urandom");
        }
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return z85_encode(raw);
}

Answer text_or_null(const std::string& text) { return text.empty() ? Answer(nullptr) : Answer(text); }

std::string colour_text(const platform::Rgba& c) {
    char out[10];
    std::snprintf(out, sizeof out, "#%02x%02x%02x%02x", c.r, c.g, c.b, c.a);
    return out;
}

// One window record as the dump shows it, keys in a fixed order.
Answer window_record_json(const platform::WindowInfo& w) {
    Answer o = Answer::object();
    o["label"] = w.label;
    o["page"] = w.page;
    o["title"] = w.title;
    o["x"] = w.geometry.x;
    o["y"] = w.geometry.y;
    o["width"] = w.geometry.width;
    o["height"] = w.geometry.height;
    o["min_width"] = w.min_width;
    o["min_height"] = w.min_height;
    o["zoom"] = w.zoom;
    o["visible"] = w.visible;
    o["focused"] = w.focused;
    o["minimized"] = w.minimized;
    o["maximized"] = w.maximized;
    o["fullscreen"] = w.fullscreen;
    o["decorations"] = w.decorations;
    o["theme"] = std::string(platform::theme_name(w.theme));
    o["forced_theme"] =
        w.look.forced_theme ? Answer(std::string(platform::theme_name(*w.look.forced_theme))) : Answer(nullptr);
    o["appearance"] = std::string(platform::theme_name(w.appearance()));
    o["background"] = w.look.background ? Answer(colour_text(*w.look.background)) : Answer(nullptr);
    o["file_drop"] = w.look.file_drop;
    o["center"] = w.look.center;
    o["transparent_title_bar"] = w.look.transparent_title_bar;
    o["hidden_title"] = w.look.hidden_title;
    o["traffic_light_inset"] = w.look.traffic_light_inset
                                   ? Answer::array({w.look.traffic_light_inset->first, w.look.traffic_light_inset->second})
                                   : Answer(nullptr);
    o["transparent"] = w.look.transparent;
    o["material"] = text_or_null(w.look.material);
    o["navigation_guard"] = w.has_navigation_guard;
    return o;
}

Answer window_records_json() {
    Answer list = Answer::array();
    for (const std::string& label : platform::window_labels())
        if (auto info = platform::window(label)) list.push_back(window_record_json(*info));
    return list;
}

Answer menu_item_json(const platform::MenuItem& item) {
    Answer o = Answer::object();
    o["id"] = text_or_null(item.id);
    o["text"] = item.text;
    o["accelerator"] = text_or_null(item.accelerator);
    o["enabled"] = item.enabled;
    o["checked"] = item.checked ? Answer(*item.checked) : Answer(nullptr);
    o["kind"] = std::string(platform::menu_item_kind_name(item.kind));
    o["standard"] = item.standard ? Answer(std::string(platform::standard_kind_name(*item.standard))) : Answer(nullptr);
    o["role"] = item.kind == platform::MenuItemKind::submenu ? Answer(std::string(platform::menu_role_name(item.role)))
                                                             : Answer(nullptr);
    o["icon"] = text_or_null(item.icon_path);
    Answer children = Answer::array();
    for (const platform::MenuItem& child : item.children) children.push_back(menu_item_json(child));
    o["children"] = std::move(children);
    return o;
}

Answer menu_model_json() {
    Answer list = Answer::array();
    for (const platform::MenuItem& item : platform::menu()) list.push_back(menu_item_json(item));
    return list;
}

// How many bytes the loop reads from, and writes to, one client in a round before it serves the
// next, so a client moving a large frame fast cannot keep the others waiting.
constexpr std::size_t ROUND_ALLOWANCE = 4 * 1024 * 1024;
// A line longer than this is parsed by a pool task (the connection reads nothing meanwhile), so a
// large frame does not hold up the loop that serves every client.
constexpr std::size_t PARSE_ASIDE_BYTES = 1024 * 1024;
// How long the loop waits before it tries to accept again when the process is out of descriptors
// (or memory): the pending client stays queued meanwhile.
constexpr std::chrono::milliseconds ACCEPT_RETRY{100};

// Clients take at most this share of the process's limits on descriptors and on tasks, so idle
// ones never starve git, the watchers or the files the app opens.
constexpr std::uint64_t SHARE_OF_LIMITS = 4;

struct ClientLimit {
    std::size_t clients;
    std::string why;  // for the log line of the start
};

// The clients served at once: the configured number, or a quarter of the limit on open files or
// on tasks read now, whichever is least (at least one).
ClientLimit client_limit(std::size_t configured) {
    ClientLimit limit{configured, "the bridge's own limit"};
    if (auto files = platform::descriptor_soft_limit(); files && *files / SHARE_OF_LIMITS < limit.clients)
        limit = {static_cast<std::size_t>(std::max<std::uint64_t>(1, *files / SHARE_OF_LIMITS)),
                 "a quarter of the limit of " + std::to_string(*files) + " open files"};
    if (auto tasks = platform::task_limit(); tasks && tasks->tasks / SHARE_OF_LIMITS < limit.clients)
        limit = {static_cast<std::size_t>(std::max<std::uint64_t>(1, tasks->tasks / SHARE_OF_LIMITS)),
                 "a quarter of the limit of " + std::to_string(tasks->tasks) + " tasks (" + tasks->source + ")"};
    return limit;
}

}  // namespace

struct Server::Impl {
    Options options;
    fs::path path;
    std::string key;
    int listen_fd = -1;
    int lock_fd = -1;  // holds the single-instance lock while the server lives
    std::shared_ptr<const Waker> waker;  // wakes the loop: output queued, an answer in, a parse done, stop
    std::vector<std::string> start_notes;  // warnings of the start, for the app's log
    std::shared_ptr<Hub> hub = std::make_shared<Hub>();
    std::shared_ptr<HubEvents> events = std::make_shared<HubEvents>(hub);
    std::shared_ptr<HubDialogs> dialogs = std::make_shared<HubDialogs>(hub);
    std::shared_ptr<InFlight> in_flight;  // made with the options, before the first client
    std::shared_ptr<QueuedTotal> queued_total;  // likewise
    ClientLimit client_limit{0, ""};  // likewise
    std::thread loop_thread;
    std::atomic<bool> stopping{false};
    std::mutex stop_mutex;  // stop() may come from the owner and from the exit handler
    bool stopped = false;
    std::uint64_t exit_handler = 0;  // stops the server when the loop ends

    // ----- the loop's own -----
    std::vector<std::shared_ptr<Connection>> connections;  // Hub::clients holds the same
    std::uint64_t serials = 0;
    bool full_house_logged = false;  // a refusal was logged, and no client has left since
    bool accept_failure_logged = false;  // likewise for accept failing for want of descriptors
    std::optional<std::chrono::steady_clock::time_point> accept_again_at;
    std::optional<std::chrono::steady_clock::time_point> flush_until;  // once stopping
    // When to look whether a burst is over, and what had passed at the last look.
    std::optional<std::chrono::steady_clock::time_point> burst_check_at;
    std::size_t moved_at_check = 0;

    ~Impl() {
        for (int fd : {listen_fd, lock_fd})
            if (fd >= 0) ::close(fd);
    }

    // ----- the loop -----

    void serve_loop() {
        std::vector<pollfd> fds;
        std::vector<std::shared_ptr<Connection>> polled;
        for (;;) {
            if (stopping.load() && !flush_until) begin_stop();
            if (flush_until && (connections.empty() || all_parses_done_and_past_flush())) break;
            const auto now = std::chrono::steady_clock::now();
            watch_for_burst_end(now);
            fds.clear();
            polled.clear();
            fds.push_back({waker->fd(), POLLIN, 0});
            const bool accepting = !flush_until && (!accept_again_at || now >= *accept_again_at);
            if (accepting) accept_again_at.reset();
            fds.push_back({accepting ? listen_fd : -1, POLLIN, 0});
            // A client left with whole lines read is served this round whatever its socket says.
            bool lines_waiting = false;
            for (const auto& c : connections) {
                short events = 0;
                // Paused between frames only: a frame begun (a body, or a line part read) is read on
                // to its end.
                if (reading(*c) && (c->input != Connection::Input::lines || c->outbox->takes_input() ||
                                    c->in.line_begun())) {
                    events |= POLLIN;
                    lines_waiting = lines_waiting || lines_read(*c);
                }
                if (c->outbox->has_output()) events |= POLLOUT;
                fds.push_back({events ? c->fd : -1, events, 0});
                polled.push_back(c);
            }
            int r = ::poll(fds.data(), fds.size(), lines_waiting ? 0 : poll_timeout(now));
            if (r < 0) {
                if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            if (fds[0].revents & POLLIN) waker->drain();
            if (accepting && (fds[1].revents & POLLIN)) accept_some();
            for (std::size_t i = 0; i < polled.size(); ++i) serve_one(polled[i], fds[i + 2].revents);
        }
        close_all();
    }

    static bool reading(const Connection& c) {
        return c.input == Connection::Input::lines || c.input == Connection::Input::body ||
               c.input == Connection::Input::skip;
    }

    // Whole lines the client sent are read already: the loop serves them without waiting on the socket.
    static bool lines_read(Connection& c) { return c.input == Connection::Input::lines && c.in.has_whole_line(); }

    // Gives memory back once a burst is over: BURST_BYTES passed since it was last given back, then
    // a quiet stretch of BURST_QUIET in which less than BURST_QUIET_BYTES passed.
    void watch_for_burst_end(std::chrono::steady_clock::time_point now) {
        const std::size_t moved = queued_total->moved.load();
        if (moved < BURST_BYTES) {
            burst_check_at.reset();
            return;
        }
        if (burst_check_at && now < *burst_check_at) return;
        if (burst_check_at && moved - moved_at_check < BURST_QUIET_BYTES) {
            burst_check_at.reset();
            give_memory_back(queued_total);
            return;
        }
        burst_check_at = now + BURST_QUIET;
        moved_at_check = moved;
    }

    // Until the nearest deadline: a client's answers after its input ended, the next accept, the
    // end of the flush when stopping, the look at whether a burst is over. -1: none.
    int poll_timeout(std::chrono::steady_clock::time_point now) const {
        std::optional<std::chrono::steady_clock::time_point> next = accept_again_at;
        auto consider = [&](std::chrono::steady_clock::time_point t) {
            if (!next || t < *next) next = t;
        };
        // Past the flush the loop waits only for long lines still being parsed (their tasks wake it).
        if (flush_until && now < *flush_until) consider(*flush_until);
        if (burst_check_at) consider(*burst_check_at);
        for (const auto& c : connections)
            if (c->answers_until) consider(*c->answers_until);
        if (!next) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }

    // One round for one client: its parsed long line, its input, its output, its end.
    void serve_one(const std::shared_ptr<Connection>& held, short revents) {
        Connection& c = *held;
        try {
            if (c.input == Connection::Input::parsing && c.parse_done.load(std::memory_order_acquire)) {
                c.parse_done.store(false);
                c.input = Connection::Input::lines;
                auto parsed = std::move(c.parsed);
                c.parsed.reset();
                if (parsed && !flush_until && !c.outbox->aborted()) {
                    take_line(c, std::move(*parsed));
                    // More lines may be buffered already: they are read on without waiting.
                    revents |= POLLIN;
                } else {
                    end_input(c);
                }
            }
            if (reading(c) && ((revents & (POLLIN | POLLHUP | POLLERR)) || lines_read(c))) read_input(c);
        } catch (const std::exception& e) {
            logging::error(TARGET, "bridge client " + std::to_string(c.serial) + " failed: " + e.what());
            end_input(c);
        } catch (...) {
            logging::error(TARGET, "bridge client " + std::to_string(c.serial) + " failed");
            end_input(c);
        }
        if (c.outbox->write_some(ROUND_ALLOWANCE) == Outbox::Wrote::failed) {
            // The client went (or reads no more): its answers go nowhere from now on, but the calls
            // it sent before, which a pause may have left unread, still run, as they would have
            // had they been read before this answer; the connection closes at the end of its input.
            c.outbox->abort();
            c.peer_gone = true;
        }
        if (c.answers_until &&
            (c.outbox->awaited() == 0 || c.outbox->aborted() || std::chrono::steady_clock::now() >= *c.answers_until))
            finish_input(c);
        if (c.input == Connection::Input::parsing) return;  // the task has the reader
        if ((c.outbox->aborted() && !(c.peer_gone && reading(c))) || (c.finished && c.outbox->written_out()))
            close_connection(held);
    }

    bool all_parses_done_and_past_flush() {
        if (std::chrono::steady_clock::now() < *flush_until) return false;
        for (auto& c : connections) {
            c->outbox->abort();
            if (c->input == Connection::Input::parsing && !c->parse_done.load()) return false;
        }
        return true;
    }

    // ----- accepting -----

    void accept_some() {
        // A handful per round, so a crowd of newcomers does not hold up the clients served.
        for (int i = 0; i < 16 && !accept_again_at; ++i)
            if (!accept_one()) break;
    }

    // False when no client waits to be accepted (or none can be, for now).
    bool accept_one() {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) return true;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            // Out of descriptors or memory: the pending client stays queued; tried again shortly,
            // with one line for the whole shortage.
            if (!accept_failure_logged)
                logging::warn(TARGET, "cannot accept a bridge client: " + errno_text(errno) +
                                          "; trying again every " + std::to_string(ACCEPT_RETRY.count()) +
                                          " ms without another line until one is accepted");
            accept_failure_logged = true;
            accept_again_at = std::chrono::steady_clock::now() + ACCEPT_RETRY;
            return false;
        }
        if (accept_failure_logged) logging::info(TARGET, "accepting bridge clients again");
        accept_failure_logged = false;
        if (!peer_is_owner(fd)) return true;
        if (!room_for_another(fd)) return true;
        try {
            admit(fd);
        } catch (const std::exception& e) {
            ::close(fd);
            logging::error(TARGET, std::string("cannot serve a bridge client: ") + e.what());
        }
        return true;
    }

    // Refuses (and closes) a client of another user.
    bool peer_is_owner(int fd) {
        ucred cred{};
        socklen_t len = sizeof cred;
        uid_t owner = ::geteuid();
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == owner) return true;
        std::string uid = len == sizeof cred ? std::to_string(cred.uid) : std::string("unknown");
        Answer refusal = answer_frame(std::nullopt, false,
                                      "refused: peer uid " + uid + " is not the owner of this bridge");
        std::string line = json::compact(refusal) + "\n";
        // A fresh socket's buffer takes this line whole; never wait on a stranger.
        ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)n;
        ::close(fd);
        logging::warn(TARGET, "refused a bridge client of uid " + uid);
        return false;
    }

    // Refuses (and closes) a client past the cap on connections served at once; the first refusal
    // of a full house is logged, the others until a client leaves are not.
    bool room_for_another(int fd) {
        if (connections.size() < client_limit.clients) return true;
        const std::string limit = std::to_string(client_limit.clients);
        Answer refusal = answer_frame(std::nullopt, false,
                                      "refused: the bridge already serves its limit of " + limit +
                                          " clients; close one and try again");
        std::string line = json::compact(refusal) + "\n";
        // A fresh socket's buffer takes this line whole; never wait on a client turned away.
        ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)n;
        ::close(fd);
        if (!full_house_logged)
            logging::warn(TARGET, "refused a bridge client: " + limit + " clients are connected already (" +
                                      client_limit.why +
                                      "); later ones are refused without another line until one leaves");
        full_house_logged = true;
        return false;
    }

    void admit(int fd) {
        auto c = std::make_shared<Connection>(fd, ++serials, options, queued_total, waker, in_flight);
        connections.push_back(c);
        {
            std::lock_guard<std::mutex> l(hub->m);
            hub->clients.push_back(c);
        }
        logging::debug(TARGET, "bridge client " + std::to_string(c->serial) + " connected");
    }

    // ----- ending clients -----

    // The client closed its input: it no longer hears its window; the calls it made still answer
    // (it may still read), until they all have or the wait after input ends is over.
    void input_closed(Connection& c) {
        leave(c);
        c.input = Connection::Input::ended;
        c.outbox->start_draining();
        c.answers_until = std::chrono::steady_clock::now() + options.answer_wait_after_input_ends;
    }

    // An error ends the input: what is queued (its answer) goes out, then the connection closes.
    void end_input(Connection& c) {
        if (c.input != Connection::Input::ended) leave(c);
        c.input = Connection::Input::ended;
        finish_input(c);
    }

    void finish_input(Connection& c) {
        if (c.finished) return;
        if (c.answers_until) {
            if (std::size_t left = c.outbox->awaited(); left > 0 && !c.outbox->aborted())
                logging::warn(TARGET, "bridge client " + std::to_string(c.serial) + " closed with " +
                                          std::to_string(left) + " calls unanswered; their answers are dropped");
            c.answers_until.reset();
        }
        c.channels.reset();
        c.outbox->finish();
        c.finished = true;
    }

    void close_connection(const std::shared_ptr<Connection>& c) {
        if (c->input != Connection::Input::ended) {
            try {
                leave(*c);
            } catch (...) {
                logging::error(TARGET, "cancelling the dialogs of a departed client failed");
            }
            c->input = Connection::Input::ended;
        }
        if (c->outbox->overflowed())
            logging::warn(TARGET, "bridge client " + std::to_string(c->serial) + " stopped reading; disconnected it");
        c->channels.reset();
        c->outbox->abort();
        // A pushing thread may be writing on the descriptor; it is closed only after this.
        c->outbox->wait_idle();
        std::erase(connections, c);
        {
            std::lock_guard<std::mutex> l(hub->m);
            std::erase(hub->clients, c);
        }
        ::close(c->fd);
        logging::debug(TARGET, "bridge client " + std::to_string(c->serial) + " disconnected");
        if (connections.size() < client_limit.clients) full_house_logged = false;
    }

    // ----- stopping -----

    // Answers already given (the reply to a restart, say) still reach their clients: each outbox
    // sends what is queued and ends, and reads stop. A client that does not read gets FLUSH_LIMIT
    // before its connection is cut.
    static constexpr std::chrono::seconds FLUSH_LIMIT{2};

    void begin_stop() {
        flush_until = std::chrono::steady_clock::now() + FLUSH_LIMIT;
        accept_again_at.reset();
        // No newcomer waits for a server that is going: a launch meanwhile finds nobody listening.
        ::close(listen_fd);
        listen_fd = -1;
        ::unlink(path.c_str());
        for (auto& c : std::vector<std::shared_ptr<Connection>>(connections)) {
            if (c->input != Connection::Input::parsing) {
                try {
                    if (c->input != Connection::Input::ended) leave(*c);
                } catch (...) {
                    logging::error(TARGET, "cancelling the dialogs of a departed client failed");
                }
                c->input = Connection::Input::ended;
            }
            c->answers_until.reset();
            c->channels.reset();
            c->outbox->finish();
            c->finished = true;
            ::shutdown(c->fd, SHUT_RD);
        }
    }

    void close_all() {
        for (auto& c : std::vector<std::shared_ptr<Connection>>(connections)) close_connection(c);
    }
    // The answer for a frame refused at a cap on bytes in flight.
    std::string in_flight_refusal(FrameReader::Got cap) const {
        if (cap == FrameReader::Got::connection_cap)
            return "frame exceeds this connection's limit of " + std::to_string(options.max_in_flight_per_client) +
                   " bytes in flight; it was not run and the connection was closed";
        return "the bridge is holding its limit of " + std::to_string(options.max_in_flight_total) +
               " bytes in flight for all clients; this frame was not run and the connection was closed: "
               "send it again once other transfers have finished";
    }

    // Reads what the client sent, frame by frame, until the socket has nothing more for now, this
    // round's allowance of bytes or of frames is spent, the client is to pause (too many calls
    // awaiting their answers, or too much queued for it), or the input ends. A pause falls between
    // frames: a frame begun (a line part read, a body after its line) is read on to its end, since a
    // client may read nothing until it has written a frame whole.
    void read_input(Connection& c) {
        c.in.allow(ROUND_ALLOWANCE);
        std::size_t frames = 0;
        while (reading(c)) {
            if (c.input == Connection::Input::lines) {
                if (frames == FRAMES_PER_ROUND || (!c.outbox->takes_input() && !c.in.line_begun())) return;
                std::string_view line;
                auto got = c.in.next_line(line);
                if (got == FrameReader::Got::pending) return;
                if (got == FrameReader::Got::closed) return input_closed(c);
                if (got == FrameReader::Got::too_long) {
                    c.outbox->push(answer_frame(std::nullopt, false,
                                                "frame exceeds the line limit of " +
                                                    std::to_string(options.max_line_bytes) + " bytes"));
                    return end_input(c);
                }
                if (got != FrameReader::Got::done) {
                    c.outbox->push(answer_frame(std::nullopt, false, in_flight_refusal(got)));
                    return end_input(c);
                }
                ++frames;
                c.line_memory = memory_of(line.size() + 1);
                queued_total->moved += c.line_memory;
                if (line.size() > PARSE_ASIDE_BYTES) return parse_aside(c, line);
                take_line(c, json::parse(line));
            } else if (c.input == Connection::Input::body) {
                FrameReader::Got got;
                try {
                    got = c.in.read_body(c.body_size, c.body);
                } catch (const std::bad_alloc&) {
                    c.outbox->push(answer_frame(c.frame.id, false,
                                                "a body of " + std::to_string(c.body_size) +
                                                    " bytes does not fit into memory"));
                    return end_input(c);
                }
                if (got == FrameReader::Got::pending) return;
                if (got == FrameReader::Got::closed) return input_closed(c);
                if (got != FrameReader::Got::done) {
                    c.outbox->push(answer_frame(c.frame.id, false, in_flight_refusal(got)));
                    return end_input(c);
                }
                Incoming in_frame = std::move(c.frame);
                in_frame.body = std::move(c.body);
                in_frame.memory += in_frame.body->size();
                c.frame = {};
                c.body = {};
                c.input = Connection::Input::lines;
                dispatch(c, in_frame, c.sender);
                c.in.release_body();
            } else {
                auto got = c.in.skip_body(c.skip_left);
                if (got == FrameReader::Got::pending) return;
                if (got == FrameReader::Got::closed) return input_closed(c);
                c.input = Connection::Input::lines;
            }
        }
    }

    // A long line is parsed by a pool task while the connection reads nothing; the loop takes the
    // frame back once the task is done.
    void parse_aside(Connection& c, std::string_view line) {
        c.input = Connection::Input::parsing;
        // Hands the connection back when the task ends, and also when the pool drops it unrun (a
        // pool closed for the exit): the loop never waits for a parse that will not come.
        struct Turn {
            std::shared_ptr<Connection> held;
            std::shared_ptr<const Waker> waker;
            ~Turn() {
                held->parse_done.store(true, std::memory_order_release);
                waker->wake();
            }
        };
        std::shared_ptr<Turn> turn(new Turn{shared_from(c), waker});  // made in place: a copy would end early
        tasks::spawn_blocking([turn, line] { turn->held->parsed.emplace(json::parse(line)); },
                              "bridge frame parse");
    }

    std::shared_ptr<Connection> shared_from(const Connection& c) const {
        for (const auto& held : connections)
            if (held.get() == &c) return held;
        throw std::logic_error("a bridge client that is not served");
    }

    // One JSON line read whole: answered, handed over, or the start of a body to read.
    void take_line(Connection& c, decltype(json::parse(std::string_view())) parsed) {
        if (!parsed) {
            c.outbox->push(answer_frame(std::nullopt, false, "invalid frame: " + parsed.error().text()));
            return;
        }
        Incoming in_frame;
        in_frame.frame = std::move(*parsed);
        in_frame.memory = c.line_memory;
        if (!in_frame.frame.is_object()) {
            c.outbox->push(answer_frame(std::nullopt, false,
                                        "invalid frame: expected a map, found " + json::describe(in_frame.frame)));
            return;
        }
        if (auto id = in_frame.frame.find("id"); id != in_frame.frame.end()) in_frame.id = *id;
        auto bytes = in_frame.frame.find("bodyBytes");
        if (bytes == in_frame.frame.end()) return handle(c, in_frame);
        // The body follows whatever the frame is, so the stream stays in step only when it is
        // read (or the connection ends).
        auto n = json::as_u64(*bytes);
        if (!n) {
            c.outbox->push(answer_frame(in_frame.id, false, "invalid bodyBytes: " + n.error()));
            return end_input(c);
        }
        if (*n > options.max_body_bytes) {
            c.outbox->push(answer_frame(in_frame.id, false,
                                        "body exceeds the limit of " + std::to_string(options.max_body_bytes) +
                                            " bytes"));
            return end_input(c);
        }
        const auto size = static_cast<std::size_t>(*n);
        // Judged before its body: only a request from an attached client with the launch key
        // has its body kept. Any other frame is answered (or dropped) now and its body read
        // past, so a client that has shown nothing makes the bridge hold nothing for it.
        auto sender = admit_request(c, in_frame);
        if (!sender) {
            c.skip_left = size;
            c.input = Connection::Input::skip;
            return;
        }
        c.frame = std::move(in_frame);
        c.sender = std::move(*sender);
        c.body = {};
        c.body_size = size;
        c.input = Connection::Input::body;
    }

    void answer(Connection& c, const std::optional<Json>& id, bool ok, const Answer& value) {
        push_answer(c.outbox, id, ok, value);
    }

    void handle(Connection& c, Incoming& in) {
        if (auto sender = admit_request(c, in)) dispatch(c, in, *sender);
    }

    // Launch and attach frames are handled here, and a request (frames 2-7) that fails a check is
    // answered or dropped here: then nothing is answered. Otherwise the request's sender.
    std::optional<Sender> admit_request(Connection& c, Incoming& in) {
        const Json& f = in.frame;
        if (f.contains("launch")) {
            on_launch(c, in);
            return std::nullopt;
        }
        if (f.contains("attach")) {
            on_attach(c, in);
            return std::nullopt;
        }
        static const char* kinds[] = {"cmd",    "fetch",    "dialog",     "menu", "close", "focus",
                                      "minimize", "reload", "navigate", "appearance", "dump"};
        if (std::none_of(std::begin(kinds), std::end(kinds), [&](const char* k) { return f.contains(k); })) {
            answer(c, in.id, false,
                   "invalid frame: expected one of attach, cmd, fetch, dialog, menu, close, focus, minimize, "
                   "reload, navigate, appearance, dump or launch");
            return std::nullopt;
        }

        std::optional<std::string> window;
        std::string origin;
        {
            std::lock_guard<std::mutex> l(hub->m);
            window = c.window;
            origin = c.origin;
        }
        if (!window) {
            answer(c, in.id, false, "attach to a window first");
            return std::nullopt;
        }
        auto key_field = f.find("key");
        if (key_field == f.end() || !key_field->is_string() || !same_key(key_field->get<std::string>(), key)) {
            // Dropped unanswered, as a web view drops a message with a foreign key; the line
            // shows neither key.
            std::fprintf(stderr, "tolvane: bridge client %llu sent a frame whose launch key does not match; dropped it\n",
                         static_cast<unsigned long long>(c.serial));
            return std::nullopt;
        }
        return Sender{std::move(*window), std::move(origin)};
    }

    void dispatch(Connection& c, Incoming& in, const Sender& sender) {
        const Json& f = in.frame;
        if (f.contains("dialog")) return on_dialog_answer(c, in, sender.window);
        if (!in.id) return answer(c, in.id, false, "invalid frame: a request needs an id");
        if (f.contains("cmd")) return on_call(c, in, sender.window, sender.origin);
        if (f.contains("fetch")) return on_fetch(c, in, sender.window);
        if (f.contains("menu")) return on_menu(c, in, sender.window);
        if (f.contains("close")) return on_close(c, in, sender.window);
        if (f.contains("navigate")) return on_navigate(c, in, sender.window);
        if (f.contains("appearance")) return on_appearance(c, in);
        if (f.contains("dump")) return on_dump(c, in);
        return on_window_action(c, in, sender.window);
    }

    void on_launch(Connection& c, Incoming& in) {
        const Json& launch = in.frame["launch"];
        if (!launch.is_object())
            return answer(c, in.id, false, "invalid launch: expected a map, found " + json::describe(launch));
        std::vector<std::string> argv;
        std::string cwd;
        if (auto a = launch.find("argv"); a != launch.end()) {
            auto list = json::as_string_list(*a);
            if (!list) return answer(c, in.id, false, "invalid launch argv: " + list.error());
            argv = std::move(*list);
        }
        if (auto d = launch.find("cwd"); d != launch.end()) {
            auto text = json::as_string(*d);
            if (!text) return answer(c, in.id, false, "invalid launch cwd: " + text.error());
            cwd = std::move(*text);
        }
        // Answered once the app's loop took it: a launch that arrives while the app quits would
        // otherwise be told "handed over" and its links lost with the quitting app.
        platform::deliver_second_launch(argv, cwd, [to = std::weak_ptr<Outbox>(c.outbox), id = in.id](bool handed) {
            if (handed)
                push_answer(to, id, true, "handed over");
            else
                push_answer(to, id, false, std::string(QUITTING));
        });
    }

    void on_attach(Connection& c, Incoming& in) {
        auto label = json::as_string(in.frame["attach"]);
        if (!label) return answer(c, in.id, false, "invalid attach: " + label.error());
        std::string origin = platform::APP_ORIGIN;
        if (auto o = in.frame.find("origin"); o != in.frame.end()) {
            auto text = json::as_string(*o);
            if (!text) return answer(c, in.id, false, "invalid origin: " + text.error());
            origin = std::move(*text);
        }
        if (!platform::window_exists(*label)) return answer(c, in.id, false, "window " + *label + " not found");
        std::optional<std::string> previous;
        {
            std::lock_guard<std::mutex> l(hub->m);
            previous = c.window;
            c.window = *label;
            c.origin = origin;
        }
        if (previous && *previous != *label) release_window(*previous);
        Json frame = Json::object();
        if (in.id) frame["id"] = *in.id;
        frame["attached"] = *label;
        frame["key"] = key;
        c.outbox->push(frame);
    }

    // The client's input ended: it no longer hears its window, and no client of it is left to
    // answer its dialogs. (Its channels close once its calls have answered.)
    void leave(Connection& c) {
        std::optional<std::string> window;
        {
            std::lock_guard<std::mutex> l(hub->m);
            window = c.window;
            c.window.reset();
        }
        if (window) release_window(*window);
    }

    // When no client is left for a window, its open dialogs are cancelled: nobody can answer.
    void release_window(const std::string& window) {
        {
            std::lock_guard<std::mutex> l(hub->m);
            if (hub->window_has_client(window)) return;
            std::erase_if(hub->open_dialogs, [&](const auto& d) { return d.second == window; });
        }
        platform::cancel_dialogs(window);
    }

    void on_call(Connection& c, Incoming& in, const std::string& window, const std::string& origin) {
        Json& f = in.frame;
        auto name = json::as_string(f["cmd"]);
        if (!name) return answer(c, in.id, false, "invalid cmd: " + name.error());
        auto headers = read_headers(f);
        if (!headers) return answer(c, in.id, false, headers.error());
        platform::Call call;
        call.name = std::move(*name);
        if (in.body) {
            if (f.contains("args")) return answer(c, in.id, false, "a raw-body call carries no args");
            call.body = std::move(in.body);
        } else {
            auto args = f.find("args");
            if (args == f.end()) {
                call.args = Json::object();
            } else if (!args->is_object()) {
                return answer(c, in.id, false, "invalid args: expected a map, found " + json::describe(*args));
            } else {
                call.args = std::move(*args);  // a long text argument is not copied on the loop
            }
        }
        call.headers = std::move(*headers);
        call.window = window;
        call.origin = origin;
        call.channels = c.channels;
        auto awaited = std::make_shared<AwaitedAnswer>(c.outbox, in.memory);
        call.responder = platform::Responder(
            [to = std::weak_ptr<Outbox>(c.outbox), id = in.id, awaited](bool ok, const Answer& v) {
                push_answer(to, id, ok, v);
                awaited->settle();
            },
            [to = std::weak_ptr<Outbox>(c.outbox), id = in.id, awaited](std::shared_ptr<const std::string> json) {
                push_json_answer(to, id, std::move(json));
                awaited->settle();
            });
        hand_to_main_thread(c, std::move(call));
    }

    // The main thread takes every client's calls in turn: while a client has
    // `pause_calls_for_main_thread` of them waiting there, the loop reads no further frame of it,
    // so one client's flood puts no more than that ahead of another client's call. The call goes
    // through platform::deliver_call as ever; a mark posted just before it counts it off as the
    // main thread reaches it (the main thread runs what is posted in order).
    static void hand_to_main_thread(Connection& c, platform::Call call) {
        // Counted off when the main thread runs the mark, and also when the loop drops it unrun.
        struct Waiting {
            std::weak_ptr<Outbox> outbox;
            ~Waiting() {
                if (auto o = outbox.lock()) o->taken_by_main();
            }
        };
        c.outbox->posted_to_main();
        std::shared_ptr<Waiting> waiting(new Waiting{c.outbox});  // made in place: a copy would count off early
        platform::post([waiting = std::move(waiting)]() mutable { waiting.reset(); });
        platform::deliver_call(std::move(call));
    }

    // `{"fetch":{"url":U,"method":M,"headers":{...}}}` (+ "bodyBytes" beside it); the answer's
    // headers are a list of pairs, its body raw bytes after the line.
    void on_fetch(Connection& c, Incoming& in, const std::string& window) {
        const Json& request_value = in.frame["fetch"];
        if (!request_value.is_object())
            return answer(c, in.id, false, "invalid fetch: expected a map, found " + json::describe(request_value));
        // The body's length must be known before the frame is judged, so it goes beside "fetch".
        if (request_value.contains("bodyBytes"))
            return answer(c, in.id, false, "invalid fetch: bodyBytes goes beside fetch, not inside it");
        auto url = request_value.find("url");
        if (url == request_value.end()) return answer(c, in.id, false, "invalid fetch: missing url");
        auto url_text = json::as_string(*url);
        if (!url_text) return answer(c, in.id, false, "invalid fetch url: " + url_text.error());
        platform::SchemeRequest request;
        if (auto m = request_value.find("method"); m != request_value.end()) {
            auto method = json::as_string(*m);
            if (!method) return answer(c, in.id, false, "invalid method: " + method.error());
            request.method = std::move(*method);
        }
        auto headers = read_headers(request_value);
        if (!headers) return answer(c, in.id, false, headers.error());
        if (!platform::window_exists(window)) return answer(c, in.id, false, "window " + window + " not found");
        request.url = std::move(*url_text);
        request.headers = std::move(*headers);
        if (in.body) request.body = std::move(*in.body);
        request.window = window;
        platform::SchemeResponder responder([to = std::weak_ptr<Outbox>(c.outbox), id = *in.id,
                                             awaited = std::make_shared<AwaitedAnswer>(c.outbox, in.memory)](platform::SchemeResponse r) {
            push_fetch_answer(to, id, std::move(r));
            awaited->settle();
        });
        // A scheme handler may read files: it runs on the pool, not on the loop that serves all.
        tasks::spawn_blocking(
            [request = std::make_shared<platform::SchemeRequest>(std::move(request)),
             responder = std::move(responder)] {
                platform::fetch(std::move(*request), responder);
            },
            "bridge fetch");
    }

    void on_menu(Connection& c, Incoming& in, const std::string& window) {
        auto item = json::as_string(in.frame["menu"]);
        if (!item) return answer(c, in.id, false, "invalid menu: " + item.error());
        if (!platform::window_exists(window)) return answer(c, in.id, false, "window " + window + " not found");
        auto done = platform::activate_menu_item(window, *item);
        if (!done) return answer(c, in.id, false, done.error());
        answer(c, in.id, true, nullptr);
    }

    void on_close(Connection& c, Incoming& in, const std::string& window) {
        if (in.frame["close"] != true) return answer(c, in.id, false, "invalid close: expected `true`");
        if (!platform::window_exists(window)) return answer(c, in.id, false, "window " + window + " not found");
        platform::request_close(window);
        answer(c, in.id, true, nullptr);
    }

    // `{"focus":true}`, `{"minimize":true}`, `{"reload":true}` on the attached window.
    void on_window_action(Connection& c, Incoming& in, const std::string& window) {
        const Json& f = in.frame;
        const char* action = f.contains("focus") ? "focus" : f.contains("minimize") ? "minimize" : "reload";
        if (f[action] != true) return answer(c, in.id, false, std::string("invalid ") + action + ": expected `true`");
        tolvane::Status done = std::string_view(action) == "focus"      ? platform::focus(window)
                               : std::string_view(action) == "minimize" ? platform::minimize(window)
                                                                        : platform::reload(window);
        if (!done) return answer(c, in.id, false, done.error());
        answer(c, in.id, true, nullptr);
    }

    // `{"navigate":"<url>"}`: runs the window's guard on the main thread, where a web view asks
    // it, and answers "allowed" or "refused".
    void on_navigate(Connection& c, Incoming& in, const std::string& window) {
        auto url = json::as_string(in.frame["navigate"]);
        if (!url) return answer(c, in.id, false, "invalid navigate: " + url.error());
        if (!platform::window_exists(window)) return answer(c, in.id, false, "window " + window + " not found");
        platform::post([to = std::weak_ptr<Outbox>(c.outbox), id = in.id, window, url = std::move(*url),
                        awaited = std::make_shared<AwaitedAnswer>(c.outbox, in.memory)] {
            auto went = platform::navigate(window, url);
            if (!went)
                push_answer(to, id, false, went.error());
            else
                push_answer(to, id, true, *went ? "allowed" : "refused");
            awaited->settle();
        });
    }

    // `{"appearance":"light"|"dark"}`: the desktop's theme changed (every window hears it).
    void on_appearance(Connection& c, Incoming& in) {
        const Json& value = in.frame["appearance"];
        if (value != "light" && value != "dark")
            return answer(c, in.id, false, "invalid appearance: expected \"light\" or \"dark\"");
        auto done = platform::set_theme(std::nullopt, value == "dark" ? platform::Theme::dark : platform::Theme::light);
        if (!done) return answer(c, in.id, false, done.error());
        answer(c, in.id, true, nullptr);
    }

    // `{"dump":"windows"}` or `{"dump":"menu"}`.
    void on_dump(Connection& c, Incoming& in) {
        const Json& what = in.frame["dump"];
        if (what == "windows") return answer(c, in.id, true, window_records_json());
        if (what == "menu") return answer(c, in.id, true, menu_model_json());
        answer(c, in.id, false, "invalid dump: expected \"windows\" or \"menu\"");
    }

    // The first answer of a dialog's clients wins; later ones, and answers for dialogs of another
    // window, are ignored.
    void on_dialog_answer(Connection& c, Incoming& in, const std::string& window) {
        const Json& f = in.frame;
        auto id = json::as_u64(f["dialog"]);
        if (!id) return answer(c, in.id, false, "invalid dialog: " + id.error());
        bool cancel = f.contains("cancel") && f["cancel"] == true;
        auto value = f.find("answer");
        if (!cancel && value == f.end())
            return answer(c, in.id, false, "a dialog answer needs `answer` or `cancel`");
        {
            std::lock_guard<std::mutex> l(hub->m);
            auto open = hub->open_dialogs.find(*id);
            if (open == hub->open_dialogs.end() || open->second != window) return;
            hub->open_dialogs.erase(open);
        }
        platform::answer_dialog(*id, cancel ? std::nullopt : std::optional<Json>(*value));
    }

    void stop() {
        std::lock_guard<std::mutex> l(stop_mutex);
        if (stopped) return;
        stopped = true;
        platform::remove_exit_handler(exit_handler);
        platform::remove_event_sink(events);
        platform::set_dialog_host(nullptr);
        // The loop flushes what is queued (FLUSH_LIMIT at most), closes every client and ends.
        stopping = true;
        if (waker) waker->wake();
        if (loop_thread.joinable()) loop_thread.join();
        if (listen_fd >= 0) ::close(listen_fd);
        listen_fd = -1;
        ::unlink(path.c_str());
        // Released last: a new server may bind the path only once this one is gone.
        if (lock_fd >= 0) ::close(lock_fd);
        lock_fd = -1;
    }
};

fs::path default_socket_path() { return platform::find_runtime_folder().dir / platform::BRIDGE_SOCKET_NAME; }

std::string z85_encode(std::string_view bytes) {
    static constexpr char digits[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    std::string text;
    text.reserve(bytes.size() / 4 * 5);
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::uint32_t value = 0;
        for (std::size_t k = 0; k < 4; ++k) value = value * 256 + static_cast<unsigned char>(bytes[i + k]);
        char group[5];
        for (int k = 4; k >= 0; --k) {
            group[k] = digits[value % 85];
            value /= 85;
        }
        text.append(group, 5);
    }
    return text;
}

namespace {

fs::path lock_path_of(const fs::path& socket_path) {
    fs::path lock_path = socket_path;
    lock_path += ".lock";
    return lock_path;
}

// Opens the lock file beside the socket. One that another user put there, a file or a link
// (possible only while the folder was open to others), is not a lock of ours: it is removed and
// made anew.
tolvane::Result<int> open_lock_file(const fs::path& lock_path, std::vector<std::string>& notes) {
    for (int tries = 0; tries < 2; ++tries) {
        int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        // EACCES: a file another user keeps to themselves; ELOOP: a link, never followed.
        if (fd < 0 && errno != EACCES && errno != ELOOP)
            return tolvane::fail("cannot open " + lock_path.string() + ": " + errno_text(errno));
        const int open_error = fd < 0 ? errno : 0;
        struct stat st {};
        const bool theirs = fd < 0 ? ::lstat(lock_path.c_str(), &st) == 0 && st.st_uid != ::geteuid()
                                   : ::fstat(fd, &st) == 0 && st.st_uid != ::geteuid();
        if (fd >= 0 && !theirs) return fd;
        if (fd >= 0) ::close(fd);
        if (!theirs) return tolvane::fail("cannot open " + lock_path.string() + ": " + errno_text(open_error));
        if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT)
            return tolvane::fail("cannot remove " + lock_path.string() + " of uid " + std::to_string(st.st_uid) + ": " +
                                 errno_text(errno));
        notes.push_back("removed " + lock_path.string() + ", a file of uid " + std::to_string(st.st_uid) +
                        ", not of this user");
    }
    return tolvane::fail("cannot open " + lock_path.string() + ": another user keeps putting a file there");
}

// Takes the single-instance lock beside the socket; only its holder may replace the socket.
tolvane::Result<int> take_instance_lock(const fs::path& socket_path, std::vector<std::string>& notes) {
    const fs::path lock_path = lock_path_of(socket_path);
    auto opened = open_lock_file(lock_path, notes);
    if (!opened) return opened;
    const int fd = *opened;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) return tolvane::fail(std::string(ANOTHER_INSTANCE));
        return tolvane::fail("cannot lock " + lock_path.string() + ": " + errno_text(code));
    }
    return fd;
}

// Removes a socket file no server of this user answers on; fails when one does. A socket another
// user serves or keeps there, or a link or file of another user (possible only while the folder
// was open to others), is never spoken to: it is removed, and the start says so.
tolvane::Status clear_stale_socket(const fs::path& path, std::vector<std::string>& notes) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return tolvane::fail("cannot inspect " + path.string() + ": " + errno_text(errno));
    }
    if (!S_ISSOCK(st.st_mode)) {
        if (st.st_uid == ::geteuid()) return tolvane::fail(path.string() + " exists and is not a socket");
        // A link or a file another user put there (possible only while the folder was open to
        // others): it is no socket of ours, and the link is never followed.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return tolvane::fail("cannot remove " + path.string() + " of uid " + std::to_string(st.st_uid) + ": " +
                                 errno_text(errno));
        notes.push_back("removed " + path.string() + ", a file of uid " + std::to_string(st.st_uid) +
                        ", not of this user");
        return {};
    }
    auto probe = wire::connect_to(path);
    if (probe) {
        ::close(*probe);
        return tolvane::fail(std::string(ANOTHER_INSTANCE));
    }
    const auto& failure = probe.error();
    if (!failure.foreign_uid && failure.code != ECONNREFUSED && failure.code != ENOENT)
        return tolvane::fail(failure.message);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return tolvane::fail("cannot remove the stale socket " + path.string() + ": " + errno_text(errno));
    if (failure.foreign_uid && failure.code == EACCES)
        notes.push_back("replaced the bridge socket " + path.string() + ", a socket of uid " +
                        std::to_string(*failure.foreign_uid) + ", not of this user");
    else if (failure.foreign_uid)
        notes.push_back("replaced the bridge socket " + path.string() + ", served by uid " +
                        std::to_string(*failure.foreign_uid) + ", not by this user");
    else
        logging::info(TARGET, "replaced the stale bridge socket " + path.string());
    return {};
}

tolvane::Result<int> listen_on(const fs::path& path) {
    auto addr = wire::address_of(path);
    if (!addr) return tolvane::fail(addr.error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return tolvane::fail("cannot open a socket: " + errno_text(errno));
    auto failed = [&](const std::string& what) {
        int code = errno;
        ::close(fd);
        return tolvane::fail(what + " " + path.string() + ": " + errno_text(code));
    };
    // The socket's mode before bind becomes the file's mode (less the umask), so the file is
    // never reachable by others, even for a moment; the chmod after bind makes sure of it.
    if (::fchmod(fd, 0600) != 0) return failed("cannot restrict");
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0)
        return failed("cannot bind");
    if (::chmod(path.c_str(), 0600) != 0) {
        auto error = failed("cannot restrict");
        ::unlink(path.c_str());
        return error;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        auto error = failed("cannot listen on");
        ::unlink(path.c_str());
        return error;
    }
    return fd;
}

}  // namespace

tolvane::Result<std::unique_ptr<Server>> Server::start(Options options) {
    tasks::ignore_sigpipe();
    auto impl = std::make_shared<Impl>();
    std::error_code ec;
    fs::path path = options.socket_path;
    if (path.empty()) {
        auto folder = platform::prepare_runtime_folder();
        if (!folder) return tolvane::fail(folder.error());
        if (!folder->note.empty()) impl->start_notes.push_back(folder->note);
        path = folder->dir / platform::BRIDGE_SOCKET_NAME;
    }
    path = fs::absolute(path, ec);
    if (ec) return tolvane::fail("invalid bridge socket path: " + ec.message());
    if (auto addr = wire::address_of(path); !addr) return tolvane::fail(addr.error());
    if (auto dir = platform::ensure_runtime_folder(path.parent_path()); !dir) return tolvane::fail(dir.error());

    auto lock = take_instance_lock(path, impl->start_notes);
    if (!lock) return tolvane::fail(lock.error());
    impl->lock_fd = *lock;  // closed by ~Impl on every failure below
    if (auto cleared = clear_stale_socket(path, impl->start_notes); !cleared) return tolvane::fail(cleared.error());

    auto key = new_launch_key();
    if (!key) return tolvane::fail(key.error());
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) return tolvane::fail("cannot create an eventfd: " + errno_text(errno));
    impl->waker = std::make_shared<const Waker>(wake_fd);
    auto fd = listen_on(path);
    if (!fd) return tolvane::fail(fd.error());
    impl->listen_fd = *fd;
    if (::fcntl(impl->listen_fd, F_SETFL, ::fcntl(impl->listen_fd, F_GETFL) | O_NONBLOCK) != 0) {
        ::unlink(path.c_str());
        return tolvane::fail("cannot make the bridge socket non-blocking: " + errno_text(errno));
    }
    impl->in_flight = std::make_shared<InFlight>(options.max_in_flight_total);
    impl->queued_total = std::make_shared<QueuedTotal>(options.max_queued_total);
    impl->client_limit = client_limit(options.max_clients);
    impl->options = std::move(options);
    impl->path = path;
    impl->key = std::move(*key);

    Impl* raw = impl.get();
    try {
        impl->loop_thread = std::thread([raw] {
            try {
                raw->serve_loop();
            } catch (const std::exception& e) {
                logging::error(TARGET, std::string("the bridge stopped serving clients: ") + e.what());
            }
        });
    } catch (const std::exception& e) {
        ::unlink(path.c_str());
        return tolvane::fail(std::string("cannot start the bridge thread: ") + e.what());
    }
    platform::add_event_sink(impl->events);
    platform::set_dialog_host(impl->dialogs);
    // Released before the process ends or restarts, so a restarted core can bind the socket.
    impl->exit_handler = platform::on_exit([weak = std::weak_ptr<Impl>(impl)] {
        if (auto held = weak.lock()) held->stop();
    });
    for (const std::string& note : impl->start_notes) logging::warn(TARGET, note);
    logging::info(TARGET, "command bridge listening on " + path.string() + "; it serves at most " +
                              std::to_string(impl->client_limit.clients) + " clients at once (" +
                              impl->client_limit.why + ")");
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

void Server::stop() {
    if (impl_) impl_->stop();
}

tolvane::Result<std::string> make_launch_key() { return new_launch_key(); }

const std::string& Server::launch_key() const { return impl_->key; }
const fs::path& Server::socket_path() const { return impl_->path; }
const std::vector<std::string>& Server::start_notes() const { return impl_->start_notes; }
std::size_t Server::bytes_in_flight() const { return impl_->in_flight->held(); }
std::size_t Server::bytes_queued() const { return impl_->queued_total->held.load(); }

namespace {

// What became of one hand-over: taken, no instance answering, or an instance that is quitting.
enum class HandOver { taken, no_instance, quitting };

tolvane::Result<HandOver> hand_over_once(const fs::path& socket_path, const std::vector<std::string>& argv,
                                         const std::string& cwd) {
    auto connected = wire::connect_to(socket_path);
    if (!connected) {
        // Another user's server is no instance of ours: nothing was sent to it, and the start
        // that follows replaces its socket.
        if (connected.error().foreign_uid) return HandOver::no_instance;
        int code = connected.error().code;
        if (code == ENOENT || code == ECONNREFUSED) return HandOver::no_instance;
        return tolvane::fail(connected.error().message);
    }
    int fd = *connected;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    Json frame = Json::object();
    frame["launch"] = Json{{"argv", argv}, {"cwd", cwd}};
    std::string line;
    try {
        line = json::compact(frame) + "\n";
    } catch (const std::exception& e) {
        return tolvane::fail(std::string("cannot encode the launch: ") + e.what());
    }
    if (auto sent = wire::send_all(fd, line); !sent) return tolvane::fail(sent.error());

    // One answer line.
    auto deadline = wire::Clock::now() + HAND_OVER_WAIT;
    std::string reply;
    char chunk[4096];
    while (reply.find('\n') == std::string::npos) {
        auto waited = wire::wait_readable(fd, deadline);
        if (waited == wire::Wait::timed_out)
            return tolvane::fail("the running instance did not answer the hand-over");
        if (waited == wire::Wait::failed) return tolvane::fail("cannot wait for the running instance");
        long got = wire::receive_some(fd, chunk, sizeof chunk);
        if (got <= 0) return tolvane::fail("the running instance closed the connection");
        reply.append(chunk, static_cast<std::size_t>(got));
    }
    auto answer = json::parse(std::string_view(reply).substr(0, reply.find('\n')));
    if (!answer || !answer->is_object())
        return tolvane::fail("the running instance answered an invalid frame");
    if (answer->contains("ok")) return HandOver::taken;
    if (auto err = answer->find("err"); err != answer->end()) {
        if (err->is_string() && err->get<std::string>() == QUITTING) return HandOver::quitting;
        return tolvane::fail("the running instance refused the launch: " + value_text(*err));
    }
    return tolvane::fail("the running instance answered an unexpected frame");
}

// Waits until no instance holds the socket's lock (the quitting one has released it); false when
// it still does after QUIT_WAIT.
bool wait_for_instance_to_end(const fs::path& socket_path) {
    const fs::path lock_path = lock_path_of(socket_path);
    const auto deadline = std::chrono::steady_clock::now() + QUIT_WAIT;
    while (true) {
        const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return true;  // no lock file: nobody holds it
        const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
        ::close(fd);
        if (free) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(QUIT_POLL);
    }
}

}  // namespace

tolvane::Result<bool> hand_over_to_running_instance(const fs::path& socket_path,
                                                    const std::vector<std::string>& argv,
                                                    const std::string& cwd) {
    tasks::ignore_sigpipe();
    // An instance that is quitting cannot take the launch: once it has ended, this launch is the
    // one to start (or to hand over to whichever instance started meanwhile).
    for (int round = 0; round < 3; ++round) {
        auto handed = hand_over_once(socket_path, argv, cwd);
        if (!handed) return tolvane::fail(handed.error());
        if (*handed != HandOver::quitting) return *handed == HandOver::taken;
        if (!wait_for_instance_to_end(socket_path))
            return tolvane::fail("the running instance is quitting and did not end within " +
                                 std::to_string(QUIT_WAIT.count()) + " s");
    }
    return tolvane::fail("the running instances kept quitting while this launch waited");
}

tolvane::Result<std::unique_ptr<Server>> hand_over_or_start(Options options, const std::vector<std::string>& argv,
                                                            const std::string& cwd) {
    if (options.socket_path.empty()) return tolvane::fail("the bridge socket path is empty");
    const fs::path socket_path = options.socket_path;
    const auto deadline = std::chrono::steady_clock::now() + INSTANCE_WAIT;
    for (;;) {
        auto handed = hand_over_to_running_instance(socket_path, argv, cwd);
        if (!handed) return tolvane::fail(handed.error());
        if (*handed) return std::unique_ptr<Server>();
        auto server = Server::start(options);
        if (server || server.error() != ANOTHER_INSTANCE) return server;
        // The lock's holder is starting and has not bound its socket yet (or answers a moment
        // later than it took the lock): the next hand-over reaches it.
        if (std::chrono::steady_clock::now() >= deadline)
            return tolvane::fail("another instance holds " + lock_path_of(socket_path).string() +
                                 " but did not answer on " + socket_path.string() + " within " +
                                 std::to_string(INSTANCE_WAIT.count()) + " s");
        std::this_thread::sleep_for(INSTANCE_POLL);
    }
}

}  // namespace bridge
