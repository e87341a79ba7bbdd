// The real analytics sink: a bounded buffer drained by one sender thread that posts batches.
#include <time.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "analytics/sink.h"
#include "http/http.h"
#include "json/json.h"
#include "logging/logging.h"

namespace analytics {
namespace {

constexpr std::string_view HTTP_SINK_TARGET = "tolvane_desktop_lib::analytics";

// UTC text with exactly three decimals for the milliseconds; anything finer is cut off by the
// cast.
std::string rfc3339_millis(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(at.time_since_epoch()).count();
    // Integer division rounds toward zero, so times before 1970 need one second less to keep the
    // millisecond part positive. For ms = -1 the quotient is 0 and the remainder -1, which gives
    // secs = -1 and millis = 999, that is 1969-12-31T23:59:59.999Z.
    const time_t secs = static_cast<time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    const int millis = static_cast<int>(((ms % 1000) + 1000) % 1000);
    tm utc{};
    gmtime_r(&secs, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    return text;
}

// Finds out by serialising the value and throwing the text away, so each call costs a full pass
// over it. Text that is not valid UTF-8 is the usual reason for false.
bool writable(const nlohmann::json& value) {
    try {
        (void)json::compact(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Everything the sender thread and the callers share; kept alive by both, so a sender left
// behind after a timed-out shutdown never touches freed memory.
struct Shared {
    std::mutex mutex;  // guards everything below
    // Serves both directions: the sender waits on it for events or a stop, and `shutdown` waits on
    // it for `finished`. Hence `notify_all`, since waking a single waiter could pick the wrong
    // one.
    std::condition_variable changed;
    std::deque<std::pair<Event, std::chrono::system_clock::time_point>> buffer;
    // Set once by `shutdown` and not cleared again: from then on `capture` discards events while
    // the sender still drains what is buffered.
    bool stopping = false;
    // Set when a shutdown gave up waiting: the sender finishes its current post and ends quietly.
    bool abandoned = false;
    bool finished = false;
};

// Callers append to the shared buffer under its mutex and return; the sender thread takes events
// out in batches and posts them with the mutex released. The sink itself owns just the thread
// handle and its settings.
class HttpSink : public Sink {
public:
    HttpSink(std::string key, std::string host, HttpSinkOptions options)
        : key_(std::move(key)), url_(batch_url(std::move(host))), options_(options),
          shared_(std::make_shared<Shared>()) {
        // The thread gets its own copies of key, URL and options plus a share of `Shared`, and
        // captures no `this`. That is what lets it outlive the sink once it has been detached.
        sender_ = std::thread([key = key_, url = url_, options = options_, shared = shared_] {
            send_until_stopped(key, url, options, *shared);
        });
    }

    ~HttpSink() override {
        // After an explicit `shutdown` the thread is already joined or detached and nothing is
        // left to do. Otherwise a zero limit means the destructor does not wait for a running
        // post, and events still buffered may be lost. A joinable `std::thread` must not be
        // destroyed, because that terminates the process.
        if (sender_.joinable()) (void)shutdown(std::chrono::milliseconds(0));
    }

    void capture(Event event) override {
        // The time stamp is the moment of capture, so time spent in the buffer does not shift it.
        const auto at = std::chrono::system_clock::now();
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->stopping) return;
            // A full buffer gives up its oldest event in favour of the new one, without a log
            // line.
            if (shared_->buffer.size() >= options_.max_buffered) shared_->buffer.pop_front();
            shared_->buffer.emplace_back(std::move(event), at);
        }
        // Notified after the lock is released, so the woken sender does not block on it at once.
        shared_->changed.notify_all();
    }

    // True means the sender emptied the buffer and ended within `limit`, not that the service
    // accepted every batch: a failed post is logged and still counts as handled. A later call
    // finds the thread no longer joinable and just reports whether the sender has finished.
    bool shutdown(std::chrono::milliseconds limit) override {
        std::unique_lock lock(shared_->mutex);
        shared_->stopping = true;
        shared_->changed.notify_all();
        const bool finished =
            shared_->changed.wait_for(lock, limit, [&] { return shared_->finished; });
        // Set under the same lock that saw `finished` still false, so the sender cannot finish
        // between the check and the flag.
        if (!finished) shared_->abandoned = true;
        lock.unlock();
        if (!sender_.joinable()) return finished;
        if (finished) {
            sender_.join();
        } else {
            // The sender is inside a post that may take up to its time-out; the exit does not
            // wait for it.
            sender_.detach();
        }
        return finished;
    }

private:
    static std::string batch_url(std::string host) {
        while (!host.empty() && host.back() == '/') host.pop_back();
        return host + "/batch/";
    }

    static void send_until_stopped(const std::string& key, const std::string& url,
                                   const HttpSinkOptions& options, Shared& shared) {
        std::unique_lock lock(shared.mutex);
        for (;;) {
            shared.changed.wait(lock, [&] {
                return shared.abandoned || shared.stopping || !shared.buffer.empty();
            });
            // A stop alone does not end the loop: while events remain, batches keep going out, and
            // the loop ends once the buffer is empty. Abandonment ends it at once and leaves the
            // rest unsent.
            if (shared.abandoned || shared.buffer.empty()) break;
            std::vector<std::pair<Event, std::chrono::system_clock::time_point>> batch;
            // With a `max_batch` of 50, for example, 120 waiting events go out as 50, 50 and 20.
            while (!shared.buffer.empty() && batch.size() < options.max_batch) {
                batch.push_back(std::move(shared.buffer.front()));
                shared.buffer.pop_front();
            }
            // The post runs without the lock, so `capture` does not wait on the network. The batch
            // has already left the buffer, so a failed one is not sent again.
            lock.unlock();
            auto failure = post_batch(key, url, options, batch);
            lock.lock();
            // Read after the lock is taken again, since `abandoned` is guarded by it. An abandoned
            // sender stays silent because the process may be exiting.
            if (failure && !shared.abandoned)
                logging::warn(HTTP_SINK_TARGET, "[analytics] a batch of " + std::to_string(batch.size()) +
                                                    " events was not sent: " + *failure);
        }
        shared.finished = true;
        shared.changed.notify_all();
    }

    // The failure's text, or none when the service took the batch.
    static std::optional<std::string> post_batch(
        const std::string& key, const std::string& url, const HttpSinkOptions& options,
        const std::vector<std::pair<Event, std::chrono::system_clock::time_point>>& batch) {
        // Runs on the sender thread, where an escaping exception would terminate the process; so
        // every failure is turned into text.
        try {
            // The body is joined from separately serialised events, so one that cannot be written
            // is skipped without losing the others in the batch.
            std::string body = "{\"api_key\":" + json::compact(nlohmann::json(key)) + ",\"batch\":[";
            bool first = true;
            for (const auto& [event, at] : batch) {
                std::string text;
                try {
                    text = json::compact(wire_event(event, at));
                } catch (const std::exception&) {
                    continue;  // a name or id that is not UTF-8: the event cannot be sent
                }
                // The comma depends on whether an event has been written, not on the position in
                // the batch, because the first events may have been skipped.
                if (!first) body += ',';
                body += text;
                first = false;
            }
            body += "]}";
            http::Request request;
            request.method = "POST";
            request.url = url;
            request.headers = {{"Content-Type", "application/json"}};
            request.body = std::move(body);
            request.total_timeout = options.post_timeout;
            request.max_body_bytes = 1 << 20;
            auto response = http::request(request);
            if (!response) return response.error();
            if (response->status < 200 || response->status > 299)
                return "status " + std::to_string(response->status);
            return std::nullopt;
        } catch (const std::exception& e) {
            return std::string(e.what());
        } catch (...) {
            return std::string("unknown exception");
        }
    }

    std::string key_;
    std::string url_;
    HttpSinkOptions options_;
    std::shared_ptr<Shared> shared_;
    std::thread sender_;
};

}  // namespace

// Properties that are not an object count as {}. Serialising the result can still throw when the
// event name, the id or a group is not valid UTF-8; `post_batch` catches that for each event.
nlohmann::json wire_event(const Event& event, std::chrono::system_clock::time_point at) {
    nlohmann::json properties = nlohmann::json::object();
    if (event.properties.is_object()) {
        // The whole object is tested once, and names and values are tested singly only when that
        // fails. One bad property is then left out, including everything nested in its value, and
        // the rest of the event is kept.
        const bool all_writable = writable(event.properties);
        for (const auto& [name, value] : event.properties.items()) {
            if (all_writable || (writable(nlohmann::json(name)) && writable(value)))
                properties[name] = value;
        }
    }
    if (!event.groups.empty()) {
        // Assigned after the copied properties, so the event's groups replace a "$groups" property
        // the sender set. When a group type occurs twice, the later key wins.
        auto& groups = properties["$groups"] = nlohmann::json::object();
        for (const auto& [type, key] : event.groups) groups[type] = key;
    }
    return {{"event", event.name},
            {"distinct_id", event.distinct_id},
            {"properties", std::move(properties)},
            {"timestamp", rfc3339_millis(at)}};
}

std::shared_ptr<Sink> make_http_sink(std::string key, std::string host, HttpSinkOptions options) {
    return std::make_shared<HttpSink>(std::move(key), std::move(host), options);
}

}  // namespace analytics
