/*
 * Takes analytics requests from any thread and turns them into events for one sink, through a
 * broker that queues, handles or drops each command under a single mutex. `start` decides under
 * that lock whether to go on, does its slow loading without it, then installs the running state
 * and replays the queue. `submit` handles one command and then tells recording_sync when the
 * recording target may have changed. `shutdown` flushes the sink without holding the lock. These
 * entry points catch and log what is thrown, so a failure here does not reach their caller.
 */
#include "analytics/analytics.h"

#include "lib/uuid.h"

#include <uuid/uuid.h>

#include <array>
#include <exception>
#include <map>
#include <mutex>
#include <set>

#include "analytics/pending.h"
#include "analytics/properties.h"
#include "analytics/recording_sync.h"
#include "analytics/replay_gate.h"
#include "analytics/session.h"
#include "config/settings.h"
#include "logging/logging.h"
#include "machine/machine.h"
#include "observability/observability.h"
#include "observability/system_info.h"

namespace analytics {
namespace {

constexpr std::string_view TARGET = "tolvane_desktop_lib::analytics";
// A start with exactly this version turns analytics off for the run.
constexpr std::string_view DEV_VERSION = "0.0.0-dev";

// The running client's state. Events are built from it and handed to its sink.
struct AnalyticsState {
    // A later `start` replaces this while the client runs, so events from then on carry the new
    // version.
    std::string version;
    // Survives a reset, which puts `distinct_id` back to this value.
    std::string install_id;
    // The id events go out under: the install id while anonymous, the user's id once identified.
    std::string distinct_id;
    session::Session session;
    std::vector<std::string> feature_flags;
    std::optional<std::string> os_version;
    ReplayGates replay_gates;
    // Shared so that `shutdown` can keep the sink alive and flush it after letting go of the lock.
    std::shared_ptr<Sink> sink;
    // Filled even while anonymous, but sent only with an identified user's events.
    std::map<std::string, std::string> groups;
    std::set<std::string> aliases_sent;
    bool identified = false;
};

// Analytics is off for the rest of the run.
struct Disabled {};

// Pending from process start; Ready or Disabled for good after the first start.
using Broker = std::variant<PendingQueue, AnalyticsState, Disabled>;

using SinkFactory = std::function<std::shared_ptr<Sink>(const std::string&, const std::string&)>;

struct Globals {
    // Lock order: `state` before `hooks`.
    std::mutex state;  // guards `broker` and `emits_enabled`
    // Starts as its first alternative, the queue, so commands submitted before `start` are queued.
    Broker broker;
    bool emits_enabled = false;

    // Kept apart from `state` because the clock is read while `state` is held; locking one plain
    // mutex twice on a thread is undefined behaviour.
    std::mutex hooks;  // guards the three test hooks
    std::function<Clock::time_point()> now;
    std::function<std::optional<std::string>()> read_os_version;
    SinkFactory make_sink;
};

// Never destroyed: any thread may still submit while the process exits.
Globals& globals() {
    static Globals* g = new Globals;
    return *g;
}

// The hook is copied under its lock and called after release, so a hook that calls a setter does
// not lock `hooks` twice. The next two functions do the same.
Clock::time_point now() {
    auto& g = globals();
    std::function<Clock::time_point()> clock;
    {
        std::lock_guard lock(g.hooks);
        clock = g.now;
    }
    return clock ? clock() : Clock::now();
}

std::optional<std::string> os_version_now() {
    auto& g = globals();
    std::function<std::optional<std::string>()> read;
    {
        std::lock_guard lock(g.hooks);
        read = g.read_os_version;
    }
    return read ? read() : observability::os_release_version();
}

std::shared_ptr<Sink> make_sink(const std::string& key, const std::string& host) {
    auto& g = globals();
    SinkFactory make;
    {
        std::lock_guard lock(g.hooks);
        make = g.make_sink;
    }
    return make ? make(key, host) : make_http_sink(key, host);
}

// "2s" for whole seconds, else milliseconds ("1500ms").
std::string limit_text(std::chrono::milliseconds limit) {
    // Zero counts as whole seconds and gives "0s".
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
    return std::to_string(limit.count()) + "ms";
}

// ---- building events ----

nlohmann::json object_or_empty(nlohmann::json value) {
    // A null, list or text is replaced, because erasing by key from a non-object throws.
    return value.is_object() ? std::move(value) : nlohmann::json::object();
}

// A person value (`$set` of identify and set_person_props) with the OS properties when the OS
// version is known; a non-object then becomes an object of those alone.
nlohmann::json person_value(nlohmann::json given, const AnalyticsState& state) {
    // With no OS version the value goes back untouched, even when it is no object.
    if (!state.os_version) return given;
    auto value = object_or_empty(std::move(given));
    insert_os_props(value, *state.os_version);
    return value;
}

void decorate_for(nlohmann::json& properties, const AnalyticsState& state,
                  const std::string& analytics_session_id) {
    decorate(properties, CommonProperties{state.version, analytics_session_id,
                                          std::string(observability::session_id()),
                                          state.os_version});
}

void add_feature_flags(nlohmann::json& properties, const AnalyticsState& state) {
    for (const auto& flag : state.feature_flags) {
        const auto key = "$feature/" + flag;
        // A value the caller already gave for the same flag wins. With the flag "x" and no such
        // key, the event gets "$feature/x": true.
        if (!properties.contains(key)) properties[key] = true;
    }
}

Groups remembered_groups(const AnalyticsState& state) {
    return Groups(state.groups.begin(), state.groups.end());
}

// Sends an event under `distinct_id`: an anonymous one says it makes no person profile, and only
// an identified user's events carry the remembered groups.
void dispatch(AnalyticsState& state, std::string name, std::string distinct_id,
              nlohmann::json properties, bool anonymous, bool with_groups) {
    // Written last, so it overrides a value of the same name from the caller.
    if (anonymous) properties["$process_person_profile"] = false;
    Event event{std::move(name), std::move(distinct_id), std::move(properties), {}};
    if (with_groups) event.groups = remembered_groups(state);
    // Runs under the state lock, so events reach the sink in the order their commands were
    // handled.
    state.sink->capture(std::move(event));
}

// ---- handling one command while the client runs ----

void handle_ready(AnalyticsState& state, Command command, Clock::time_point at) {
    // The single time `at` serves the whole command, so its session and replay gate see the same
    // moment. Commands that are ignored return before `id_now` and so leave the session untouched.
    std::visit(
        [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, command::Capture>) {
                const auto sid = session::id_now(state.session, at);
                auto properties = object_or_empty(std::move(c.properties));
                // Person properties are dropped while anonymous, since the event is sent without a
                // person profile.
                if (!state.identified) {
                    properties.erase("$set");
                    properties.erase("$set_once");
                }
                decorate_for(properties, state, sid);
                add_feature_flags(properties, state);
                dispatch(state, std::move(c.event), state.distinct_id, std::move(properties),
                         !state.identified, state.identified);
            } else if constexpr (std::is_same_v<C, command::CaptureFor>) {
                // The caller's id and groups are used as given, whoever is signed in: `$set` is
                // kept and the event is not marked anonymous.
                const auto sid = session::id_now(state.session, at);
                auto properties = object_or_empty(std::move(c.properties));
                decorate_for(properties, state, sid);
                add_feature_flags(properties, state);
                state.sink->capture(Event{std::move(c.event), std::move(c.distinct_id),
                                          std::move(properties), std::move(c.groups)});
            } else if constexpr (std::is_same_v<C, command::SetPersonProps>) {
                if (!state.identified) return;
                const auto sid = session::id_now(state.session, at);
                nlohmann::json properties = {{"$set", person_value(std::move(c.props), state)}};
                decorate_for(properties, state, sid);
                dispatch(state, "$set", state.distinct_id, std::move(properties), false, true);
            } else if constexpr (std::is_same_v<C, command::Identify>) {
                // Repeating the current id does nothing; another id is accepted without a reset in
                // between.
                if (state.identified && c.distinct_id == state.distinct_id) return;
                const auto sid = session::id_now(state.session, at);
                nlohmann::json properties = {{"$set", person_value(std::move(c.set), state)},
                                             {"$set_once", std::move(c.set_once)}};
                // Ties the anonymous id to the user on the first identify, so it must come before
                // `identified` is set. With install id "i", identifying "u1" sends "i" along;
                // going from "u1" straight to "u2" does not.
                if (!state.identified) properties["$anon_distinct_id"] = state.install_id;
                decorate_for(properties, state, sid);
                // The event gets a copy of the id, which the next two lines still need.
                state.sink->capture(Event{"$identify", c.distinct_id, std::move(properties), {}});
                state.replay_gates.sign_in(c.distinct_id, at);
                state.distinct_id = std::move(c.distinct_id);
                state.identified = true;
            } else if constexpr (std::is_same_v<C, command::Group>) {
                // Sends no event; a later key for the same type replaces the earlier one.
                state.groups[std::move(c.group_type)] = std::move(c.group_key);
            } else if constexpr (std::is_same_v<C, command::Alias>) {
                if (!state.identified || state.aliases_sent.count(c.alias)) return;
                const auto sid = session::id_now(state.session, at);
                nlohmann::json properties = {{"distinct_id", state.distinct_id},
                                             {"alias", c.alias}};
                decorate_for(properties, state, sid);
                state.sink->capture(
                    Event{"$create_alias", state.distinct_id, std::move(properties), {}});
                // Recorded after the capture, so an alias whose capture threw can be tried again.
                // Once recorded, it is not sent again until a reset.
                state.aliases_sent.insert(std::move(c.alias));
            } else if constexpr (std::is_same_v<C, command::Reset>) {
                // The replay gates stay as they are, so a reset does not forget earlier sign-ins.
                state.distinct_id = state.install_id;
                state.identified = false;
                state.groups.clear();
                state.aliases_sent.clear();
                state.feature_flags.clear();
                session::restart(state.session, at);
            } else if constexpr (std::is_same_v<C, command::SetFeatureFlags>) {
                // The whole list is replaced: a flag left out of the new one is no longer added to
                // events.
                state.feature_flags = std::move(c.flags);
            } else if constexpr (std::is_same_v<C, command::OwnMessage>) {
                if (state.identified) state.replay_gates.count_message(state.distinct_id);
            }
        },
        command);
}

// Queues, handles or discards the command, as the broker's state says.
void handle(Broker& broker, Command command) {
    if (auto* queue = std::get_if<PendingQueue>(&broker)) {
        queue->push(std::move(command));
    } else if (auto* state = std::get_if<AnalyticsState>(&broker)) {
        // A queued command is handled with the time of its replay, not the time it was submitted.
        handle_ready(*state, std::move(command), now());
    }
}

// When the identified user's replay gate closes for good, if it is open.
std::optional<Clock::time_point> closing_moment(const AnalyticsState& state) {
    if (!state.identified) return std::nullopt;
    const auto gate = state.replay_gates.gate(state.distinct_id);
    // A closed gate has no closing moment left to schedule.
    if (!gate.open) return std::nullopt;
    return gate.first_sign_in_at + REPLAY_GATE_LIFETIME;
}

// Gives nothing while the broker is pending or disabled. For an anonymous client the inputs are
// still evaluated, with the user id and gate left at their defaults.
std::optional<RecordingTarget> recording_target(const Broker& broker) {
    const auto* state = std::get_if<AnalyticsState>(&broker);
    if (!state) return std::nullopt;
    recording::Inputs inputs;
    inputs.ready = true;
    if (state->identified) {
        inputs.identified_id = state->distinct_id;
        inputs.gate = state->replay_gates.gate(state->distinct_id);
    }
    inputs.now = now();
    inputs.version = state->version;
    inputs.session_id = state->session.id;
    return recording::recording_state(inputs);
}

// Names the commands that touch the identity or the message count, on which the recording target
// depends. A new command that changes either must be added here; `submit` detects a session
// rotation by itself.
bool may_change_recording(const Command& command) {
    return std::holds_alternative<command::Identify>(command) ||
           std::holds_alternative<command::Reset>(command) ||
           std::holds_alternative<command::OwnMessage>(command);
}

// ---- the start ----

// Under the lock: decides whether this start goes on to create the client.
bool begin_init(Broker& broker, const std::string& key, const std::string& version) {
    if (auto* state = std::get_if<AnalyticsState>(&broker)) {
        // Only the version is taken from a later start; its key and host have no effect on the
        // running sink.
        state->version = version;
        return false;
    }
    if (std::holds_alternative<Disabled>(broker)) return false;
    // The key is tested first, so a dev build without a key logs "no PostHog key".
    const char* reason = key.empty() ? "no PostHog key" : version == DEV_VERSION ? "dev build" : nullptr;
    if (!reason) return true;
    logging::info(TARGET, std::string("[analytics] disabled for this run: ") + reason +
                              " (version " + logging::outside_value(version) + ")");
    // This also discards the commands queued so far.
    broker = Disabled{};
    return false;
}

// The install id kept in the machine record, made once; for this run only when it cannot be kept.
std::string load_or_create_install_id() {
    const auto candidate = tolvane::uuid_v4();
    auto updated = machine::update([&](machine::Install& install) {
        // An id already in the record wins, which keeps the anonymous id the same from run to run.
        if (!install.install_id) install.install_id = candidate;
    });
    if (!updated) {
        logging::warn(TARGET, "[analytics] install id not kept: " + updated.error());
        return candidate;
    }
    return updated->install_id.value_or(candidate);
}

AnalyticsState new_state(std::shared_ptr<Sink> sink, std::string version, std::string install_id,
                         ReplayGates gates) {
    AnalyticsState state;
    state.version = std::move(version);
    // Copied before the next line moves the id away; a new client starts out anonymous.
    state.distinct_id = install_id;
    state.install_id = std::move(install_id);
    state.session = session::begin(now());
    state.os_version = os_version_now();
    state.replay_gates = std::move(gates);
    state.sink = std::move(sink);
    return state;
}

// Under the lock: installs the state unless another start won, then replays the queue.
bool make_ready(Broker& broker, AnalyticsState& state) {
    auto* pending = std::get_if<PendingQueue>(&broker);
    // Two starts can both get past `begin_init`, since the broker stays pending during the slow
    // part. The second to arrive finds the queue gone and stops here.
    if (!pending) return false;
    // The queue is moved out first, because assigning the running state destroys it.
    PendingQueue queue = std::move(*pending);
    broker = std::move(state);
    if (queue.dropped > 0)
        logging::warn(TARGET, "[analytics] " + std::to_string(queue.dropped) +
                                  " commands were dropped before init");
    // `submit` cannot be used here, as it would lock the mutex already held. Recording is
    // therefore not updated per command; `start` does that once afterwards.
    for (auto& command : queue.drain()) handle(broker, std::move(command));
    return true;
}

// `e` is null when what was thrown is not a std::exception.
void log_escape(const char* where, const std::exception* e) {
    logging::error(TARGET, std::string("[analytics] ") + where + " failed: " +
                               (e ? e->what() : "unknown exception"));
}

}  // namespace

std::string_view variant_name(const Command& command) {
    // Indexed by the variant's position, so the order must match that of `Command`. The size
    // follows the variant: an alternative added at its end without a name here gives an empty
    // text.
    static constexpr std::array<std::string_view, std::variant_size_v<Command>> NAMES = {
        "capture", "capture_for", "set_person_props",  "identify",   "group",
        "alias",   "reset",       "set_feature_flags", "own_message"};
    return NAMES[command.index()];
}

void submit(Command command) {
    try {
        auto& g = globals();
        std::lock_guard lock(g.state);
        const auto* before = std::get_if<AnalyticsState>(&g.broker);
        // Plain values are taken before the command runs, because `handle` changes the same state
        // that `before` points to.
        const auto rotations = before ? before->session.rotations : 0;
        const auto closing_before = before ? closing_moment(*before) : std::nullopt;
        // Asked before the next call moves the command away.
        const bool recording_may_change = may_change_recording(command);

        handle(g.broker, std::move(command));

        const auto* after = std::get_if<AnalyticsState>(&g.broker);
        if (after) {
            const auto closing = closing_moment(*after);
            // Scheduled only when the moment is new: a sign-in that opens a gate schedules it, and
            // later commands that leave it unchanged do not.
            if (closing && closing != closing_before) recording_sync::sync_at(*closing);
        }
        const bool rotated = before && after && after->session.rotations != rotations;
        // Delivered while the lock is held, so another thread cannot deliver an older target after
        // a newer one. A capture that rotates no session, with no retry pending, skips this.
        if (recording_may_change || rotated || recording_sync::retry_pending())
            recording_sync::deliver(recording_target(g.broker));
    } catch (const std::exception& e) {
        log_escape("submit", &e);
    } catch (...) {
        log_escape("submit", nullptr);
    }
}

void capture_event_for(std::string event, std::string distinct_id, Groups groups,
                       nlohmann::json properties) {
    submit(command::CaptureFor{std::move(distinct_id), std::move(groups), std::move(event),
                               std::move(properties)});
}

void set_feature_flags(std::vector<std::string> flags) {
    submit(command::SetFeatureFlags{std::move(flags)});
}

// With kind "opened" and time "t1" this gives {"opened_desktop_at": "t1"}.
nlohmann::json first_touch(std::string_view kind, std::string_view at) {
    return {{std::string(kind) + "_desktop_at", std::string(at)}};
}

void start(const std::string& given_key, const std::string& given_host,
           const std::string& version) {
    try {
        auto& g = globals();
        const auto key = config::analytics_key(given_key);
        const auto host = config::analytics_host(given_host);
        bool first_start = false;
        bool goes_on = false;
        {
            std::lock_guard lock(g.state);
            // Read before the flag is set, under the same lock, so of two starts at once just one
            // sees true.
            first_start = !g.emits_enabled;
            g.emits_enabled = true;
            goes_on = begin_init(g.broker, key, version);
        }
        if (first_start) recording_sync::enable_emits();
        if (!goes_on) {
            // Still needed, as a later start may have changed the version, which is an input of
            // the recording target.
            recording_sync::sync();
            return;
        }

        // The slow part, outside the lock: requests submitted meanwhile are queued.
        auto gates = ReplayGates::load();
        auto install_id = load_or_create_install_id();
        auto state = new_state(make_sink(key, host), version, std::move(install_id), std::move(gates));

        std::optional<Clock::time_point> closing;
        {
            std::lock_guard lock(g.state);
            // Read from the broker, because `make_ready` has moved `state` into it.
            if (make_ready(g.broker, state)) closing = closing_moment(std::get<AnalyticsState>(g.broker));
        }
        // A start that lost the race drops its own client here, outside the lock.
        recording_sync::sync();
        // Replayed commands bypassed `submit`, so a gate opened by a queued sign-in gets its
        // closing moment scheduled here.
        if (closing) recording_sync::sync_at(*closing);
    } catch (const std::exception& e) {
        log_escape("start", &e);
    } catch (...) {
        log_escape("start", nullptr);
    }
}

void shutdown(std::chrono::milliseconds limit) {
    try {
        std::shared_ptr<Sink> sink;
        {
            auto& g = globals();
            std::lock_guard lock(g.state);
            if (auto* state = std::get_if<AnalyticsState>(&g.broker)) sink = state->sink;
        }
        // A pending or disabled broker has no sink, so there is nothing to flush; commands still
        // queued are not sent.
        if (!sink) return;
        // The wait happens outside the lock, so other threads can go on submitting meanwhile.
        if (!sink->shutdown(limit))
            logging::warn(TARGET, "[analytics] quit flush timed out after " + limit_text(limit));
    } catch (const std::exception& e) {
        log_escape("shutdown", &e);
    } catch (...) {
        log_escape("shutdown", nullptr);
    }
}

// An empty function brings back the real clock; the two setters below restore their defaults the
// same way.
void set_clock(std::function<Clock::time_point()> clock) {
    auto& g = globals();
    std::lock_guard lock(g.hooks);
    g.now = std::move(clock);
}

void set_os_version_reader(std::function<std::optional<std::string>()> read) {
    auto& g = globals();
    std::lock_guard lock(g.hooks);
    g.read_os_version = std::move(read);
}

void set_sink_factory(SinkFactory make) {
    auto& g = globals();
    std::lock_guard lock(g.hooks);
    g.make_sink = std::move(make);
}

void reset_for_tests() {
    // Declared outside the lock's scope, so the old state and its hold on the sink are destroyed
    // after the lock is released.
    Broker old;
    {
        auto& g = globals();
        std::lock_guard lock(g.state);
        old = std::exchange(g.broker, PendingQueue{});
        // The next `start` counts as the first again. The three hooks stay as they were set.
        g.emits_enabled = false;
    }
    recording_sync::reset_for_tests();
}

void sync_recording_state() {
    try {
        auto& g = globals();
        std::lock_guard lock(g.state);
        // Delivers whether or not anything changed, and under the lock for the same ordering
        // reason as in `submit`.
        recording_sync::deliver(recording_target(g.broker));
    } catch (const std::exception& e) {
        log_escape("recording sync", &e);
    } catch (...) {
        log_escape("recording sync", nullptr);
    }
}

// Gives callers outside this namespace block the same clock, including a hook that was set.
Clock::time_point analytics_now() { return now(); }

}  // namespace analytics
