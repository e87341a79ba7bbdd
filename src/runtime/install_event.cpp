/*
 * Builds the installer's progress events, writes them as JSON and passes them on.
 * `EventSink::send` first records an event's phase and byte counts in the registry, when there is
 * one, then calls the delivery function that `to_channel` or `to_lines` wrapped. Both of these
 * start from `line()`, so a channel and a line callback get the same content. What a delivery
 * throws ends in `send` and does not reach the installer.
 */
#include "runtime/install_event.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "installs/registry.h"
#include "platform/calls.h"

namespace runtime {

// Sets no kind, so the default kind of an event has to stay `resolving`.
InstallEvent InstallEvent::resolving() { return InstallEvent{}; }

InstallEvent InstallEvent::downloading(std::uint64_t received, std::optional<std::uint64_t> total) {
    InstallEvent e;
    e.kind = Kind::downloading;
    e.received = received;
    e.total = total;
    return e;
}

InstallEvent InstallEvent::verifying() {
    InstallEvent e;
    e.kind = Kind::verifying;
    return e;
}

InstallEvent InstallEvent::extracting() {
    InstallEvent e;
    e.kind = Kind::extracting;
    return e;
}

InstallEvent InstallEvent::done() {
    InstallEvent e;
    e.kind = Kind::done;
    return e;
}

InstallEvent InstallEvent::failed(std::string message) {
    InstallEvent e;
    e.kind = Kind::failed;
    e.message = std::move(message);
    return e;
}

std::string_view InstallEvent::name() const {
    switch (kind) {
        case Kind::resolving: return "resolving";
        case Kind::downloading: return "downloading";
        case Kind::verifying: return "verifying";
        case Kind::extracting: return "extracting";
        case Kind::done: return "done";
        case Kind::failed: return "failed";
    }
    return "failed";
}

std::optional<std::string_view> InstallEvent::phase() const {
    // The two final events have no phase, so `send` leaves the registry's entry at the last step
    // it recorded.
    if (kind == Kind::done || kind == Kind::failed) return std::nullopt;
    return name();
}

nlohmann::ordered_json InstallEvent::to_json() const {
    nlohmann::ordered_json j;
    j["event"] = std::string(name());
    if (kind == Kind::downloading) {
        nlohmann::ordered_json data;
        data["received"] = received;
        // An unknown length is written as null, not left out:
        // {"event":"downloading","data":{"received":512,"total":null}}.
        data["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
        j["data"] = std::move(data);
    } else if (kind == Kind::failed) {
        j["data"] = nlohmann::ordered_json{{"message", message}};
    }
    return j;
}

// The indent of -1 puts everything on one line, and JSON escapes line breaks inside a message, so
// one event is always one line.
std::string InstallEvent::line() const {
    // Replace invalid UTF-8 rather than throw: an error text may carry a child's raw bytes.
    return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

EventSink::EventSink(installs::InstallRegistry* registry, std::string id, Deliver deliver)
    : registry_(registry), id_(std::move(id)), deliver_(std::move(deliver)) {}

EventSink EventSink::to_channel(installs::InstallRegistry* registry, std::string id,
                                platform::Channel channel) {
    return EventSink(registry, std::move(id), [channel = std::move(channel)](const InstallEvent& event) {
        // A channel carries plain JSON; the text round trip keeps invalid UTF-8 from throwing.
        channel.send(nlohmann::json::parse(event.line()));
    });
}

EventSink EventSink::to_lines(installs::InstallRegistry* registry, std::string id,
                              std::function<void(const std::string&)> line) {
    return EventSink(registry, std::move(id), [line = std::move(line)](const InstallEvent& event) {
        // The wrapping lambda is never empty itself, so `send` cannot notice a missing callback;
        // it has to be tested here.
        if (line) line(event.line());
    });
}

void EventSink::send(const InstallEvent& event) const {
    if (registry_) {
        if (auto phase = event.phase()) {
            // Steps other than the download record 0 of 0, which clears the download's counts once
            // verifying starts. An unknown total is also recorded as 0, unlike the null in the
            // JSON.
            const std::uint64_t received = event.kind == InstallEvent::Kind::downloading ? event.received : 0;
            const std::uint64_t total =
                event.kind == InstallEvent::Kind::downloading ? event.total.value_or(0) : 0;
            registry_->set(id_, received, total, *phase);
        }
    }
    // Tested after the registry update, so a sink without a delivery function still records its
    // phases.
    if (!deliver_) return;
    try {
        deliver_(event);
    } catch (...) {
        // A window that is gone or a message that cannot be written never stops the install.
    }
}

}  // namespace runtime
