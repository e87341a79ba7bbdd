// Install progress messages: the `InstallEvent` a running install sends to the window that asked
// for it (over that command's `onEvent` channel, or as one compact JSON line to a callback), and
// the `EventSink` that carries them. Sending a message that names a step also updates the tool's
// entry in the install registry, so the calling window and every other window see the same step.
//
// Thread-safety: an `EventSink` may be copied and used from any thread; `send` never fails and
// never blocks on the receiver (a window that is gone simply gets nothing).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace installs {
class InstallRegistry;
}
namespace platform {
class Channel;
}

namespace runtime {

// One progress message. Compact JSON, `event` first:
//   {"event":"resolving"}, {"event":"downloading","data":{"received":N,"total":N|null}},
//   {"event":"verifying"}, {"event":"extracting"}, {"event":"done"},
//   {"event":"failed","data":{"message":"..."}}
struct InstallEvent {
    enum class Kind { resolving, downloading, verifying, extracting, done, failed };
    Kind kind = Kind::resolving;
    std::uint64_t received = 0;          // downloading: bytes so far
    std::optional<std::uint64_t> total;  // downloading: expected bytes; none when not given
    std::string message;                 // failed: the error text

    static InstallEvent resolving();
    static InstallEvent downloading(std::uint64_t received, std::optional<std::uint64_t> total);
    static InstallEvent verifying();
    static InstallEvent extracting();
    static InstallEvent done();
    static InstallEvent failed(std::string message);

    // The event's name as the channel writes it ("resolving", ..., "failed").
    std::string_view name() const;
    // The registry phase this message announces ("resolving", "downloading", "verifying",
    // "extracting"); none for `done` and `failed`, which leave the registry to the guard.
    std::optional<std::string_view> phase() const;
    nlohmann::ordered_json to_json() const;
    // The compact JSON text of `to_json`, as the line-callback form of a sink passes it on.
    std::string line() const;
};

// The sender of one install: the install's id, the registry it updates (none: no registry, as in
// a test of a single road), and where its messages go.
class EventSink {
public:
    using Deliver = std::function<void(const InstallEvent&)>;

    EventSink(installs::InstallRegistry* registry, std::string id, Deliver deliver);

    // Messages go over a command's per-call channel as JSON; a closed channel is ignored.
    static EventSink to_channel(installs::InstallRegistry* registry, std::string id,
                                platform::Channel channel);
    // Messages go to `line` as their compact JSON text (the form of the `runtime::install` hook's
    // progress callback). An empty function drops them.
    static EventSink to_lines(installs::InstallRegistry* registry, std::string id,
                              std::function<void(const std::string&)> line);

    // 1. A message with a phase calls `InstallRegistry::set` for the sink's id: downloading with
    //    its received and total (0 when not given), the other three with 0 and 0.
    // 2. The message is delivered; anything the receiver throws is dropped and the install goes on.
    void send(const InstallEvent& event) const;

    const std::string& id() const { return id_; }

private:
    installs::InstallRegistry* registry_;
    std::string id_;
    Deliver deliver_;
};

}  // namespace runtime
