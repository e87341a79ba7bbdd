// App updates: the vocabulary every update command shares. The update channels and intents and
// how their names are read, the manifest address of each channel, and the error of the update
// commands with all its texts. The release-notes command reads channels and reports failures in
// the same terms.
//
// Thread-safety: plain values and pure functions (`manifest_url` reads a setting); safe on any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "ground/result.h"

namespace app_updates {

// The error of the update commands. It reaches the UI as a JSON string holding `text()`.
class Error {
public:
    enum class Kind {
        unknown_channel,      // a text that names no channel
        message,              // a failure described by its own text (the HTTP client's, for one)
        updater,              // the updater's own message (check, download, verify, install)
        no_pending_update,    // staging with no update fetched, or one already used
        token_mismatch,       // staging with the token of an earlier check
        busy,                 // another download, staging or install holds the install lock
        not_kept,             // the staged archive could not be written, kept or found
        dev_build,            // staging in a build whose version is 0.0.0-dev
        invalid_intent,       // a text that names no intent
        no_feed,              // the channel's manifest answered a status outside 2xx (not 204)
        manifest_unreadable,  // a served manifest that is not JSON of the manifest's shape
    };

    // An empty `message`: only so that a `Result<void, Error>` can hold one before it fails.
    Error() : Error(Kind::message, {}) {}

    static Error unknown_channel(std::string given);
    static Error message(std::string text);
    static Error updater(std::string text);
    static Error no_pending_update();
    static Error token_mismatch();
    static Error busy();
    static Error not_kept(std::string detail);
    static Error dev_build();
    static Error invalid_intent(std::string given);
    // `channel`: the channel's name ("beta").
    static Error no_feed(std::string channel);
    // `reader_message`: the JSON reader's or the manifest reader's message.
    static Error manifest_unreadable(std::string reader_message);

    Kind kind() const { return kind_; }
    // unknown_channel: "unknown update channel '<text as given>'"
    // message, updater: the text unchanged
    // no_pending_update: "there is no pending update"
    // token_mismatch: "the pending update does not match the update that was fetched"
    // busy: "an update is still being downloaded or installed — try again once it finishes"
    // not_kept: "the update could not be kept on disk: <detail>"
    // dev_build: "updates are off in a local dev build"
    // invalid_intent: "unknown update intent '<text as given>'"
    // no_feed: "the <channel> channel isn't serving a build feed right now"
    // manifest_unreadable: "the update manifest could not be read: <message>"
    std::string text() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

class UpdateChannel {
public:
    enum class Kind { stable, beta, canary };

    // Only the exact texts "stable", "beta" and "canary" name channels: compared byte for byte,
    // with no trimming and no case folding, so that the channel in a feed or manifest path is
    // always one the download service knows. Any other text, the empty one included, fails.
    static tolvane::Result<UpdateChannel, Error> parse(std::string_view text);

    Kind kind() const { return kind_; }
    // The text the channel was parsed from, as used in feed and manifest paths.
    std::string_view name() const;

    friend bool operator==(UpdateChannel, UpdateChannel) = default;

private:
    explicit UpdateChannel(Kind kind) : kind_(kind) {}
    Kind kind_;
};

// Which offered releases a check accepts (see `accepts_release` in versions.h).
class UpdateIntent {
public:
    enum class Kind {
        forward,  // "forward": only a newer release
        switch_,  // "switch": any release but the running version itself
        restore,  // "restore": any release, the running version included
    };

    // Only the exact texts "forward", "switch" and "restore"; any other text fails.
    static tolvane::Result<UpdateIntent, Error> parse(std::string_view text);

    Kind kind() const { return kind_; }
    std::string_view name() const;

    friend bool operator==(UpdateIntent, UpdateIntent) = default;

private:
    explicit UpdateIntent(Kind kind) : kind_(kind) {}
    Kind kind_;
};

// The channel and intent of a check, read in that order: a bad channel is reported before a bad
// intent, and either is refused before anything is sent.
struct UpdateRequest {
    UpdateChannel channel;
    UpdateIntent intent;
};
tolvane::Result<UpdateRequest, Error> parse_request(std::string_view channel, std::string_view intent);

// The channel's manifest path on the download service: "/desktop/stable.json",
// "/desktop/beta.json" or "/desktop/canary.json". Fixed per channel value; never built from the
// text a caller passed.
std::string_view manifest_path(UpdateChannel channel);

// `config::download_base()` followed by `manifest_path(channel)`.
std::string manifest_url(UpdateChannel channel);

}  // namespace app_updates
