// App updates: the update channels and the error of the update commands. The release-notes
// command reads channels and reports failures in these terms; the update commands themselves
// (manifest fetch, download, staging) build on the same two types.
//
// Thread-safety: plain values and pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/result.h"

namespace app_updates {

// The error of the update commands. It reaches the UI as a JSON string holding `text()`.
class Error {
public:
    enum class Kind {
        unknown_channel,  // a text that names no channel
        message,          // a failure described by its own text (the HTTP client's, for one)
    };

    static Error unknown_channel(std::string given);
    static Error message(std::string text);

    Kind kind() const { return kind_; }
    // unknown_channel: "unknown update channel '<text as given>'"; message: the text unchanged.
    std::string text() const;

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

}  // namespace app_updates
