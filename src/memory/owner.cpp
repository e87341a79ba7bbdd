// Memory's owner, the memory session of the stored sign-in, and the conversation cursor file.
#include "memory/owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "accounts/accounts.h"
#include "auth/tokens.h"
#include "ground/utf8.h"
#include "json/json.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "memory/write.h"
#include "private_folders/private_folders.h"
#include "transcript/transcript.h"

namespace memory {
namespace owner_impl {

constexpr std::string_view LOG_TARGET = "tolvane_desktop_lib::memory";

// An absent key gets its own text here, while a value that is not a string passes on the reader's
// error unchanged.
tolvane::Result<std::string> required_string(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return tolvane::fail(std::string("missing field `") + key + "`");
    auto text = json::as_string(*it);
    if (!text) return tolvane::fail(std::move(text).error());
    return std::move(text).value();
}

// The cursor's path for a log line, whole, each character as `logging::outside_value` shows it:
// a folder name may hold a line break, and an ordinary path reads as it is. `outside_value` cuts
// long values, so the path goes through it in pieces of whole characters: 32 bytes escape to at
// most 192, within its cap.
std::string path_for_log(const std::filesystem::path& file) {
    constexpr std::size_t PIECE_BYTES = 32;
    const std::string text = file.string();
    std::string shown;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = at;
        while (end < text.size()) {
            // A length of 0 counts as one byte; otherwise `end` would stand still and the loop
            // would not finish.
            const std::size_t length = std::max<std::size_t>(utf8::sequence_length(text, end), 1);
            // A character that would overflow the piece waits for the next one: with 31 bytes
            // taken, a two-byte character makes 33 and is left. UTF-8 characters have at most 4
            // bytes, so a piece is not empty.
            if (end + length - at > PIECE_BYTES) break;
            end += length;
        }
        shown += logging::outside_value(std::string_view(text).substr(at, end - at));
        at = end;
    }
    return shown;
}

}  // namespace owner_impl

nlohmann::ordered_json owner_json(const Owner& owner) {
    // The ordered type keeps insertion order; plain `nlohmann::json` would sort the keys and put
    // `organizationId` first.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["userId"] = owner.user_id;
    out["organizationId"] = owner.organization_id;
    return out;
}

tolvane::Result<Owner> owner_from_json(const nlohmann::json& value) {
    // Checked before the lookups, because `find` on a non-object just returns the end and the
    // error would wrongly name a missing field.
    if (!value.is_object()) return tolvane::fail("invalid type: " + json::describe(value) + ", expected struct Owner");
    auto user = owner_impl::required_string(value, "userId");
    if (!user) return tolvane::fail(std::move(user).error());
    auto organization = owner_impl::required_string(value, "organizationId");
    if (!organization) return tolvane::fail(std::move(organization).error());
    return Owner{std::move(user).value(), std::move(organization).value()};
}

std::optional<Session> session_from(const std::optional<std::string>& user_id,
                                    const std::optional<std::string>& organization_id,
                                    const std::vector<std::string>& feature_flags) {
    // Half an identity is no owner: facts are kept per user within one organization, so either id
    // missing means no session.
    if (!user_id || !organization_id) return std::nullopt;
    bool on = false;
    for (const auto& flag : feature_flags) on = on || flag == MEMORY_FLAG;
    // A session comes back even with the flag absent, so callers have to test `memory_on` as well
    // as presence.
    return Session{Owner{*user_id, *organization_id}, on};
}

std::optional<Session> current_session() {
    const auth::TokenFacts facts = auth::current_token_facts();
    return session_from(facts.user_id, auth::current_organization_id(), facts.feature_flags);
}

}  // namespace memory

namespace memory::cursor {
namespace owner_impl {

using memory::owner_impl::LOG_TARGET;

// Decides whether `read` warns: Missing is the normal state before the first bind and stays
// silent, Unreadable is logged.
enum class ReadFailure { Missing, Unreadable };

// Reading a file far larger whole could exhaust memory on the send that binds it.
constexpr std::size_t MAX_CURSOR_BYTES = memory::cursor::MAX_BYTES;

// The whole file through plain system calls: a stream would throw on a folder in its place. Only
// a regular file is read: a pipe would block the send that binds the cursor, a device could fill
// memory; opening without blocking lets a pipe be turned away instead of waited on.
tolvane::Result<std::string, std::pair<ReadFailure, std::string>> read_bytes(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Saved at once, since later calls may overwrite `errno`.
        const int err = errno;
        // Only ENOENT counts as missing; a refused permission, for example, is reported as
        // unreadable.
        if (err == ENOENT) return tolvane::Err{std::pair{ReadFailure::Missing, std::string()}};
        return tolvane::Err{std::pair{ReadFailure::Unreadable, std::string(std::strerror(err))}};
    }
    struct stat info {};
    // Asks the open descriptor, not the path, so the file checked is the file read even if the
    // path is replaced meanwhile. When `fstat` fails, `info` is still zeroed and the text is "not
    // a regular file".
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const bool is_folder = S_ISDIR(info.st_mode);
        ::close(fd);
        // A folder keeps the system's own words, as reading one gives them.
        return tolvane::Err{std::pair{ReadFailure::Unreadable,
                                      std::string(is_folder ? std::strerror(EISDIR) : "not a regular file")}};
    }
    std::string bytes;
    char buffer[4096];
    for (;;) {
        // A read may return fewer bytes than asked for, so only 0 ends the loop.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            // A signal interrupted the call before any data came; trying again loses nothing.
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return tolvane::Err{std::pair{ReadFailure::Unreadable, std::string(std::strerror(err))}};
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
        // Counts the bytes really read, so a file growing during the read is caught too. Exactly
        // the cap passes, and `bytes` exceeds it by at most one 4096-byte buffer before the loop
        // gives up.
        if (bytes.size() > MAX_CURSOR_BYTES) {
            ::close(fd);
            return tolvane::Err{std::pair{ReadFailure::Unreadable,
                                          "larger than " + std::to_string(MAX_CURSOR_BYTES) + " bytes"}};
        }
    }
    ::close(fd);
    return bytes;
}

}  // namespace owner_impl

using owner_impl::LOG_TARGET;

// Not recursive: a change function that calls `update` again would deadlock.
std::mutex UPDATE_LOCK;

std::string encode(const Cursor& cursor) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["seq"] = cursor.seq;
    out["owner"] = owner_json(cursor.owner);
    return json::compact(out);
}

// Checks run in a fixed order (syntax, object, `seq`, `owner`), and the first failure is the one
// reported. The keys themselves may stand in either order.
tolvane::Result<Cursor> decode(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed) return tolvane::fail(parsed.error().text());
    const nlohmann::json& value = *parsed;
    if (!value.is_object()) return tolvane::fail("invalid type: " + json::describe(value) + ", expected struct Cursor");
    auto seq_it = value.find("seq");
    if (seq_it == value.end()) return tolvane::fail("missing field `seq`");
    auto seq = json::as_u64(*seq_it);
    if (!seq) return tolvane::fail(std::move(seq).error());
    auto owner_it = value.find("owner");
    if (owner_it == value.end()) return tolvane::fail("missing field `owner`");
    auto owner = owner_from_json(*owner_it);
    if (!owner) return tolvane::fail(std::move(owner).error());
    return Cursor{*seq, std::move(owner).value()};
}

tolvane::Result<std::filesystem::path> path(const std::filesystem::path& root, std::string_view workspace_key,
                                            std::string_view conversation_id) {
    auto dir = transcript::transcript_dir(root, workspace_key, conversation_id);
    if (!dir) return tolvane::fail(dir.error().text());
    const std::filesystem::path parent = dir->parent_path();
    // Without this, an empty parent would give the relative path "memory.json", in whatever folder
    // the process runs.
    if (parent.empty()) return tolvane::fail("the transcript directory has no parent");
    return parent / "memory.json";
}

// Both kinds of failure end as no cursor, which `bind_change` answers with a new one; that is how
// a damaged file gets replaced.
std::optional<Cursor> read(const std::filesystem::path& file) {
    auto bytes = owner_impl::read_bytes(file);
    if (!bytes) {
        const auto& [failure, why] = bytes.error();
        if (failure == owner_impl::ReadFailure::Unreadable) {
            logging::warn(LOG_TARGET, "[memory] the cursor " + memory::owner_impl::path_for_log(file) +
                                          " is not readable; the write starts over (" + why + ")");
        }
        return std::nullopt;
    }
    auto cursor = decode(*bytes);
    if (!cursor) {
        logging::warn(LOG_TARGET, "[memory] the cursor " + memory::owner_impl::path_for_log(file) +
                                      " is corrupt; the write starts over (" + cursor.error() + ")");
        return std::nullopt;
    }
    return std::move(cursor).value();
}

// Takes no lock itself. A caller that first read the file must go through `update`, or a change
// made in between is lost.
tolvane::Status write(const std::filesystem::path& file, const Cursor& cursor) {
    return tolvane::write_atomic(file, encode(cursor));
}

tolvane::Status update(const std::filesystem::path& file, const Change& change) {
    std::lock_guard<std::mutex> held(UPDATE_LOCK);
    // The change runs with the lock held, so it should be short; it sees the file as it stands
    // now, not as the caller last saw it.
    const std::optional<Cursor> next = change(read(file));
    // Declining is a success, so the status does not tell the caller whether the file changed.
    if (!next) return {};
    return write(file, *next);
}

// Example with request seq 5: the same sender at 3 is left alone, so turn 4 is still pending for
// them. The same sender at 7 goes back to 4, making turn 5 new again. Another owner at 3 is
// replaced by the sender at 4, so turn 4 is not counted as the new sender's.
std::optional<Cursor> bind_change(const std::optional<Cursor>& current, const Owner& sender,
                                  std::uint64_t request_seq) {
    if (current && current->owner == sender && current->seq < request_seq) return std::nullopt;
    // The subtraction is unsigned: 0 - 1 would wrap to the largest number, and every later turn
    // would look handled.
    return Cursor{request_seq == 0 ? 0 : request_seq - 1, sender};
}

// A compare-and-set: a writer that started at 4 and finished at 9 stores 9 only if the file still
// says 4 for the same owner. If a bind moved it to 6 meanwhile, nothing is written and the bind
// stands.
std::optional<Cursor> advance_change(const std::optional<Cursor>& current, const Owner& expected_owner,
                                     std::uint64_t expected_seq, std::uint64_t new_seq) {
    if (!current || current->owner != expected_owner || current->seq != expected_seq) return std::nullopt;
    return Cursor{new_seq, expected_owner};
}

void bind_to_sender(const std::string& workspace_key, const std::string& conversation_id,
                    std::uint64_t request_seq) {
    // Read once, so the memory check and the owner bound below come from the same session.
    const std::optional<Session> session = current_session();
    if (!memory_on(session)) return;
    const Owner sender = session->owner;
    // Called on the spot, so every failing step returns into one status and leaves a single log
    // line.
    auto bound = [&]() -> tolvane::Status {
        auto data = accounts::data_dir();
        if (!data) return tolvane::fail(data.error());
        auto root = private_folders::root_in(*data);
        if (!root) return tolvane::fail(root.error());
        auto file = path(*root, workspace_key, conversation_id);
        if (!file) return tolvane::fail(file.error());
        // An unreadable or corrupt cursor does not fail the bind: `read` logs it and passes none,
        // and a new cursor is written.
        return update(*file, [&](const std::optional<Cursor>& current) {
            return bind_change(current, sender, request_seq);
        });
    }();
    if (!bound) {
        logging::warn(LOG_TARGET, "[memory] " + logging::outside_value(conversation_id) + ": not bound to the sender (" +
                                  bound.error() + ")");
    }
}

}  // namespace memory::cursor
