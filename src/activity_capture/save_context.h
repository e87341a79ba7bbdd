// What a Save hands to Save recording: who saved which session, the agents that worked in it, its
// conversations, and from when its chats count for this Save. The Save builds the record (the
// sessions component's `activity_capture_save_context`) and sets `since` before it merges; Save
// recording only reads it.
//
// Thread-safety: plain values and a pure function.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "activity_capture/call.h"
#include "activity_capture/entry.h"

namespace activity_capture {

// From when a session's chats are read for a Save: a time (milliseconds since the Unix epoch;
// older statements are not read), the whole conversation (read as time 0), or unreadable (the
// reading is skipped and the Save gets no requests; also the value before the Save set it).
struct Boundary {
    enum class Kind { unreadable, whole_conversation, from_time };
    Kind kind = Kind::unreadable;
    std::uint64_t ms = 0;  // for `from_time`

    static Boundary unreadable() { return {}; }
    static Boundary whole_conversation() { return {Kind::whole_conversation, 0}; }
    static Boundary from_time(std::uint64_t ms) { return {Kind::from_time, ms}; }
    bool operator==(const Boundary&) const = default;
};

// One conversation of the saved session and its agent label.
struct SavedConversation {
    std::string id;
    std::string agent;
    bool operator==(const SavedConversation&) const = default;
};

struct SaveContext {
    Boundary since{};
    std::string session_id{};
    // The session's name; every log line of the recording names the Save by it.
    std::string session{};
    // The agent labels of the session's open tabs, in tab order, each once.
    std::vector<std::string> agents{};
    // Every conversation of the session once: the open tabs in tab order, then the others in
    // their stored order.
    std::vector<SavedConversation> conversations{};
    // The signed-in user's id and display name from the token's claims; empty when it has none.
    std::string author_id{};
    std::string author_name{};
    std::string app_version{};
    bool operator==(const SaveContext&) const = default;
};

// One entry as the recorder wrote it, as the requests step needs it.
struct WrittenEntry {
    std::string path;    // relative to the workspace folder (`Entry::relative_path`)
    std::string id;      // lower-case hyphenated UUID
    std::string folder;  // "/" for the top level
    std::vector<call::PromptFile> files{};  // in the entry's order
    std::chrono::system_clock::time_point saved_at{};  // copies of the Save's values
    std::vector<std::string> agents{};
    bool operator==(const WrittenEntry&) const = default;
};

// A successful recording: the entries in the order written, the Save's metadata (with its
// `requests_missing`), and whether a commit was made.
struct Recorded {
    std::vector<WrittenEntry> entries{};
    entry::SaveMeta meta{};
    bool committed = false;
    bool operator==(const Recorded&) const = default;
};

// The provider ("claude" when absent), a blank and the model in parentheses ("default" when
// absent): "claude (default)", "openai (m)". Never fails.
std::string agent_label(const std::optional<std::string>& provider, const std::optional<std::string>& model);

}  // namespace activity_capture
