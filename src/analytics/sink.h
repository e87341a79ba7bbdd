// The analytics sink: where finished events go. The real one posts them in batches to the
// analytics service from a background thread; tests put a recording sink in its place.
//
// Thread-safety: `capture` and `shutdown` may be called from any thread. `capture` never waits on
// the network: the client calls it while holding the analytics lock, which every submitter takes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace analytics {

// One event as the client hands it over.
struct Event {
    std::string name;
    std::string distinct_id;
    // Always a JSON object.
    nlohmann::json properties = nlohmann::json::object();
    // (group type, group key) pairs.
    std::vector<std::pair<std::string, std::string>> groups;
};

class Sink {
public:
    virtual ~Sink() = default;
    // Takes the event and returns at once.
    virtual void capture(Event event) = 0;
    // Sends what is pending, stops sending and waits at most `limit` for that. True when
    // everything was handed over in time; events still unsent after the limit are lost.
    virtual bool shutdown(std::chrono::milliseconds limit) = 0;
};

// How the real sink batches. The buffer is bounded so a stalled service costs memory only up to
// `max_buffered` events: past it the oldest event is dropped.
struct HttpSinkOptions {
    std::size_t max_buffered = 1000;
    std::size_t max_batch = 100;
    // One batch post may last this long before it counts as failed.
    std::chrono::milliseconds post_timeout{10000};
};

// The real sink: posts {"api_key": key, "batch": [...]} as JSON to `<host>/batch/` from its own
// thread. A batch that fails is logged and dropped; there are no retries.
std::shared_ptr<Sink> make_http_sink(std::string key, std::string host,
                                     HttpSinkOptions options = {});

// The JSON object one event becomes in a batch: `event`, `distinct_id`, `properties` (with the
// groups under `$groups`) and `timestamp` (RFC 3339, UTC, milliseconds). A property the JSON
// writer refuses (text that is not UTF-8) is left out.
nlohmann::json wire_event(const Event& event, std::chrono::system_clock::time_point at);

}  // namespace analytics
