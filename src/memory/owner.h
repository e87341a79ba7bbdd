// Memory's owner and a conversation's memory cursor: who the facts learned from a conversation
// belong to (the signed-in user within one organization), whether memory is on for that account,
// and the file `memory.json` that records up to which transcript turn a conversation's turns were
// handled, and for which owner.
//
// `memory.json` lives beside the conversation's `transcript` folder. Unlike the other state files
// it is compact JSON without a `version` and without a final line feed:
// {"seq":N,"owner":{"userId":"u1","organizationId":"o1"}}. An unreadable or corrupt file is left in
// place with a warning, counts as absent, and is rewritten at the conversation's next send.
//
// Thread-safety: every function may be called from any thread. Each read-modify-write of any
// cursor file (`cursor::update`) holds `cursor::UPDATE_LOCK`, one lock for all conversations, from
// its read to the end of its write; plain reads take no lock. The file work blocks briefly.
//
// Error texts: `cursor::path` "invalid conversation id or project hash", "the transcript directory
// has no parent"; `cursor::write` those of `write_atomic` ("open tmp: ..."). Log lines:
// "[memory] the cursor <path> is not readable; the write starts over (<error>)",
// "[memory] the cursor <path> is corrupt; the write starts over (<error>)",
// "[memory] <conversation>: not bound to the sender (<error>)".
//
// - Owner and cursor (`src/memory/owner`): `memory::current_session` reads the stored token every
//   call (user and organization required; on only for the exact flag "desktop-memory").
//   `memory.json` sits beside the `transcript` folder, compact with no `version` and no line feed,
//   read with the strict reader (`refuse`), through plain system calls opened without blocking (a
//   folder, a pipe, a device or a file past 64 KiB in its place is "not readable", never waited on
//   or read whole); a corrupt file is left with its warning. Those warnings show the path whole,
//   escaped as `logging::outside_value` escapes (fed in 32-byte pieces so its cap never cuts).
//   Every read-change-write (`cursor::update` with `bind_change` or `advance_change`) holds the one
//   `cursor::UPDATE_LOCK`; `cursor::bind_to_sender` is the body of `write::bind_to_sender`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "workspaces/workspaces.h"

namespace memory {

// The feature flag that turns memory on; only this exact text counts.
inline constexpr std::string_view MEMORY_FLAG = "desktop-memory";

// The owner of memory facts. Two owners are the same when both texts are equal byte for byte.
struct Owner {
    std::string user_id;          // `userId`
    std::string organization_id;  // `organizationId`
    bool operator==(const Owner&) const = default;
};

// {"userId":..,"organizationId":..}, in that order.
nlohmann::ordered_json owner_json(const Owner& owner);
// Both keys required and strings; unknown keys skipped. Errors name the key ("missing field
// `userId`", "invalid type: ..., expected a string").
tolvane::Result<Owner> owner_from_json(const nlohmann::json& value);

// What the signed-in account says about memory: its owner and whether memory is on.
struct Session {
    Owner owner;
    bool memory_on = false;
    bool operator==(const Session&) const = default;
};

// The session from the token's facts: none unless both the user id and the organization id are
// present; `memory_on` when one of the flags equals MEMORY_FLAG.
std::optional<Session> session_from(const std::optional<std::string>& user_id,
                                    const std::optional<std::string>& organization_id,
                                    const std::vector<std::string>& feature_flags);
// The memory session of the stored sign-in, read afresh at every call; none when nobody is signed
// in or the token's claims cannot be read. Never fails.
std::optional<Session> current_session();
// Memory work is done only for a present session with memory on.
inline bool memory_on(const std::optional<Session>& session) { return session && session->memory_on; }

}  // namespace memory

namespace memory::cursor {

// The content of `memory.json`: turns with a larger seq than `seq` are new for `owner`.
struct Cursor {
    std::uint64_t seq = 0;
    Owner owner;
    bool operator==(const Cursor&) const = default;
};

// A cursor is a number and two ids: a file far larger is no cursor, and `read` takes none larger
// (the workspace store's cap, which the copy of an older layout keeps too).
inline constexpr std::size_t MAX_BYTES = workspaces::MEMORY_CURSOR_MAX_BYTES;

// The lock every read-modify-write of a cursor file holds.
extern std::mutex UPDATE_LOCK;

// The file's bytes: compact, keys `seq`, `owner` (`userId`, `organizationId`), no line feed.
std::string encode(const Cursor& cursor);
// Both keys required; unknown keys skipped; a repeated key, a wrong type or anything but white
// space after the object fails with the reader's text.
tolvane::Result<Cursor> decode(std::string_view bytes);

// <root>/<workspace key>/conversations/<conversation id>/memory.json, root being the workspaces
// folder. Touches nothing on disk.
tolvane::Result<std::filesystem::path> path(const std::filesystem::path& root, std::string_view workspace_key,
                                            std::string_view conversation_id);
// The cursor in the file, or none: a missing file silently, an unreadable or corrupt one with its
// warning (the file is left as it is).
std::optional<Cursor> read(const std::filesystem::path& file);
// Writes the whole file atomically.
tolvane::Status write(const std::filesystem::path& file, const Cursor& cursor);

// Given the file's cursor (or none), the cursor to write, or none to leave the file alone.
using Change = std::function<std::optional<Cursor>(const std::optional<Cursor>& current)>;
// Under UPDATE_LOCK: read, change, and write when the change gives a cursor. Success also when
// nothing was written.
tolvane::Status update(const std::filesystem::path& file, const Change& change);

// The bind to the sender: seq = request seq - 1 (0 for request seq 0) and owner = sender, when
// there is no readable cursor, its owner is another, or its seq is at or past the request seq.
std::optional<Cursor> bind_change(const std::optional<Cursor>& current, const Owner& sender,
                                  std::uint64_t request_seq);
// The writer's advance: seq = `new_seq` for `expected_owner`, only when the file still holds
// exactly `expected_owner` at `expected_seq` (a bind in between wins).
std::optional<Cursor> advance_change(const std::optional<Cursor>& current, const Owner& expected_owner,
                                     std::uint64_t expected_seq, std::uint64_t new_seq);

// The body of `memory::write::bind_to_sender`: with memory on, binds the conversation's cursor to
// the signed-in sender at `request_seq` (in the current account's workspaces folder). Failures
// are logged ("[memory] <conversation>: not bound to the sender (<error>)"), never returned; with
// memory off or nobody signed in it does nothing and logs nothing.
void bind_to_sender(const std::string& workspace_key, const std::string& conversation_id,
                    std::uint64_t request_seq);

}  // namespace memory::cursor
