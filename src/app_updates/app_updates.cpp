// Update channels and intents, their manifest addresses, and the update error's display texts.
#include "app_updates/app_updates.h"

#include "config/settings.h"

namespace app_updates {

// Turns the UI's channel and intent words into closed value types and turns failures into the
// sentences shown for them. Text enters through the two parse functions, which parse_request runs
// one after the other; what comes out can hold nothing but a known kind, so the manifest address
// is picked from fixed paths. An Error pairs a kind with one detail string, which the factories
// fill or leave empty, and the wording is put together only when text() is called. Nothing here
// keeps shared state.
Error Error::unknown_channel(std::string given) { return Error(Kind::unknown_channel, std::move(given)); }
Error Error::message(std::string text) { return Error(Kind::message, std::move(text)); }
Error Error::updater(std::string text) { return Error(Kind::updater, std::move(text)); }
Error Error::no_pending_update() { return Error(Kind::no_pending_update, {}); }
Error Error::token_mismatch() { return Error(Kind::token_mismatch, {}); }
Error Error::busy() { return Error(Kind::busy, {}); }
Error Error::not_kept(std::string detail) { return Error(Kind::not_kept, std::move(detail)); }
Error Error::dev_build() { return Error(Kind::dev_build, {}); }
Error Error::invalid_intent(std::string given) { return Error(Kind::invalid_intent, std::move(given)); }
Error Error::no_feed(std::string channel) { return Error(Kind::no_feed, std::move(channel)); }
Error Error::manifest_unreadable(std::string reader_message) {
    return Error(Kind::manifest_unreadable, std::move(reader_message));
}

// The switch has no default: a kind added without its own case would reach the last return and
// show its bare detail, which is empty for kinds built without one.
std::string Error::text() const {
    switch (kind_) {
        case Kind::unknown_channel:
            return "unknown update channel '" + detail_ + "'";
        case Kind::message:
        case Kind::updater:
            // Leaves the switch for the return below, so these two kinds show their detail with no
            // wording around it.
            break;
        case Kind::no_pending_update:
            return "there is no pending update";
        case Kind::token_mismatch:
            return "the pending update does not match the update that was fetched";
        case Kind::busy:
            return "an update is still being downloaded or installed \u2014 try again once it finishes";
        case Kind::not_kept:
            return "the update could not be kept on disk: " + detail_;
        case Kind::dev_build:
            return "updates are off in a local dev build";
        case Kind::invalid_intent:
            return "unknown update intent '" + detail_ + "'";
        case Kind::no_feed:
            return "the " + detail_ + " channel isn't serving a build feed right now";
        case Kind::manifest_unreadable:
            return "the update manifest could not be read: " + detail_;
    }
    return detail_;
}

tolvane::Result<UpdateChannel, Error> UpdateChannel::parse(std::string_view text) {
    if (text == "stable") return UpdateChannel(Kind::stable);
    if (text == "beta") return UpdateChannel(Kind::beta);
    if (text == "canary") return UpdateChannel(Kind::canary);
    // Keeps the refused text for the message: "Beta" matches none of the three and reads "unknown
    // update channel 'Beta'".
    return tolvane::Err{Error::unknown_channel(std::string(text))};
}

std::string_view UpdateChannel::name() const {
    switch (kind_) {
        case Kind::stable:
            return "stable";
        case Kind::beta:
            return "beta";
        case Kind::canary:
            return "canary";
    }
    // The private constructor is called only by parse, with one of the three kinds, so this return
    // just gives every path a value.
    return "stable";
}

tolvane::Result<UpdateIntent, Error> UpdateIntent::parse(std::string_view text) {
    if (text == "forward") return UpdateIntent(Kind::forward);
    if (text == "switch") return UpdateIntent(Kind::switch_);
    if (text == "restore") return UpdateIntent(Kind::restore);
    return tolvane::Err{Error::invalid_intent(std::string(text))};
}

std::string_view UpdateIntent::name() const {
    switch (kind_) {
        case Kind::forward:
            return "forward";
        case Kind::switch_:
            return "switch";
        case Kind::restore:
            return "restore";
    }
    return "forward";
}

tolvane::Result<UpdateRequest, Error> parse_request(std::string_view channel, std::string_view intent) {
    auto parsed_channel = UpdateChannel::parse(channel);
    // Returns before the intent is looked at: "nightly" with "sideways" reports only the channel.
    if (!parsed_channel) return tolvane::Err{parsed_channel.error()};
    auto parsed_intent = UpdateIntent::parse(intent);
    if (!parsed_intent) return tolvane::Err{parsed_intent.error()};
    return UpdateRequest{*parsed_channel, *parsed_intent};
}

// The views point at string literals, so they stay valid without an owner.
std::string_view manifest_path(UpdateChannel channel) {
    switch (channel.kind()) {
        case UpdateChannel::Kind::stable:
            return "/desktop/stable.json";
        case UpdateChannel::Kind::beta:
            return "/desktop/beta.json";
        case UpdateChannel::Kind::canary:
            return "/desktop/canary.json";
    }
    return "/desktop/stable.json";
}

// The path brings its own leading slash and nothing is put between the parts, so the base should
// not end in one.
std::string manifest_url(UpdateChannel channel) { return config::download_base() + std::string(manifest_path(channel)); }

}  // namespace app_updates
