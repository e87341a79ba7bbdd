// A world for the installer's command-level tests: a temporary home, the loopback download fake
// configured as the download service with its per-run key, the install registry registered,
// every window's events and the analytics events recorded, and the command table. Calls go
// through the dispatcher with a recording per-call channel as "__CHANNEL__:7".
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
// The full JSON header: the recording channel holds the messages it received as values.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/register_commands.h"
#include "commands/commands.h"
#include "fakes/download_fake.h"
#include "installs/registry.h"
#include "lib/managed.h"
#include "platform/calls.h"
#include "support/analytics_recorder.h"
#include "support/command_call.h"
#include "support/event_recorder.h"
#include "support/temp_home.h"

namespace install_world {

// Every message a per-call channel carried, in order.
class RecordingChannel : public platform::ChannelSink {
public:
    void channel_message(std::uint32_t, const platform::Json& message) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
    }
    std::vector<nlohmann::json> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // The `event` names, in order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& m : messages()) out.push_back(m.value("event", ""));
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> messages_;
};

struct World {
    testing_support::TempHome home;
    testing_support::DownloadFake fake;
    testing_support::ScopedEnv base{"TOLVANE_DOWNLOAD_BASE", fake.base()};
    testing_support::ScopedEnv key{"TOLVANE_UPDATER_PUBKEY", fake.public_key_b64()};
    std::shared_ptr<testing_support::RecordingEventSink> events = std::make_shared<testing_support::RecordingEventSink>();
    testing_support::AnalyticsRecorder analytics;
    tolvane::Commands commands;
    std::shared_ptr<installs::InstallRegistry> registry = std::make_shared<installs::InstallRegistry>();

    World() {
        tolvane::managed::manage(registry);
        platform::add_event_sink(events);
        analytics.start();
        tolvane::register_all(commands);
    }
    ~World() {
        platform::remove_event_sink(events);
        tolvane::managed::clear();
    }

    // Dispatches `name` from window "main" with `args`; `channel` receives "__CHANNEL__:7".
    testing_support::CommandAnswer call(const std::string& name, nlohmann::json args,
                                        const std::shared_ptr<RecordingChannel>& channel) {
        auto answer = std::make_shared<std::promise<testing_support::CommandAnswer>>();
        auto got = answer->get_future();
        platform::Call call;
        call.name = name;
        call.args = std::move(args);
        call.window = "main";
        call.origin = platform::APP_ORIGIN;
        call.channels = channel;
        call.responder = platform::Responder([answer](bool ok, const nlohmann::json& value) {
            answer->set_value(testing_support::CommandAnswer{ok, value});
        });
        if (!tolvane::dispatch_command(commands, call)) return {false, "not handled"};
        if (got.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return {false, "no answer"};
        return got.get();
    }
    testing_support::CommandAnswer ensure(nlohmann::json args, const std::shared_ptr<RecordingChannel>& channel) {
        args["onEvent"] = "__CHANNEL__:7";
        return call("ensure_harness", std::move(args), channel);
    }

    // The payloads of the `install-done` events sent to every window.
    std::vector<nlohmann::json> dones() const {
        std::vector<nlohmann::json> out;
        for (const auto& e : events->named("install-done"))
            if (!e.window) out.push_back(e.payload);
        return out;
    }
    // The properties of the analytics events with that name.
    std::vector<nlohmann::json> analytics_props(const std::string& name) const {
        std::vector<nlohmann::json> out;
        for (const auto& e : analytics.named(name)) out.push_back(e.properties);
        return out;
    }
};

}  // namespace install_world
