// The attachment store: files, folders and texts a user attaches to a chat message, staged in the
// conversation's `attachments` folder until the message is sent.
//
// Layout, all directly in the attachments folder (`attachments_dir`, attachments.h):
//   <id>/<name>    the content: one file, or for kind `folder` one folder with its tree
//   <id>.pending   the `Meta` JSON while the attachment waits for its message (the marker too)
//   <id>.json      the same JSON once the message was sent (written only by the send)
// Ids are UUID v7 in 32 lower-case hex digits, so listing by id runs oldest first. An id handed
// back by the UI must be non-empty hex digits of either case ("Invalid attachment" otherwise), so
// it can never name anything outside the folder.
//
// Every operation is synchronous file work for a blocking task and answers its result or a text
// for the UI; nothing is logged. The store has no lock: new attachments never collide (fresh ids,
// folders made exclusively), and the only shared memory is the stream registry, which locks itself.
//
// Error texts, exactly: "Invalid attachment", "The attachment is gone", "The attachment is
// empty", "The file is not part of this attachment", "The folder is not part of this attachment",
// "Failed to create the attachments folder: <os>", "Failed to start the attachment: <os>",
// "Failed to write the attachment: <os>", "A file can be at most 1024 MB", "The file is gone",
// "The file has no name", "Failed to copy: <os>"; the stream registry's and the counting copy's
// texts pass through unchanged. <os> is "<description> (os error N)".
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"
#include "transcript/record.h"

namespace streamed_write {
class Streams;
}

namespace attachments {

// The metadata file's content.
struct Meta {
    transcript::AttachmentKind kind = transcript::AttachmentKind::file;
    std::string name;  // already reduced to one safe file name
    bool operator==(const Meta&) const = default;
};

// Compact JSON, `kind` first: {"kind":"file","name":"a.txt"}.
std::string meta_json(const Meta& meta);
// An object with both keys in any order (other keys ignored; a missing or repeated one fails) or
// a two-element array [kind, name]; nothing but white space after it. None when it does not read.
std::optional<Meta> parse_meta(std::string_view text);

// What the UI receives for one attachment.
struct AttachmentRef {
    std::string id;
    std::string name;
    transcript::AttachmentKind kind = transcript::AttachmentKind::file;
    std::string path;                  // absolute content path; invalid UTF-8 replaced by U+FFFD
    std::optional<std::uint64_t> size;  // absent for a folder, or when the content cannot be stat'ed
    bool operator==(const AttachmentRef&) const = default;
};
// {"id":…,"name":…,"kind":…,"path":…[,"size":N]} in that order.
std::string ref_json(const AttachmentRef& ref);
void to_json(nlohmann::json& out, const AttachmentRef& ref);

// Whether `id` is a well-formed attachment id (non-empty, ASCII hex digits of either case).
bool valid_id(std::string_view id);

// `folder` joined with the id, or "Invalid attachment".
tolvane::Result<std::filesystem::path> attachment_root(const std::filesystem::path& folder, std::string_view id);
// Whether `<id>.pending` is a regular file (links followed); false for a malformed id.
bool is_pending(const std::filesystem::path& folder, std::string_view id);
// A metadata file read whole (a small regular file only) and parsed; none on any failure.
std::optional<Meta> read_meta_at(const std::filesystem::path& file);
// From `<id>.pending`, else from `<id>.json`.
std::optional<Meta> read_meta(const std::filesystem::path& folder, std::string_view id);
// From `<id>.pending` only: "Invalid attachment" or "The attachment is gone".
tolvane::Result<Meta> pending_meta(const std::filesystem::path& folder, std::string_view id);

// The first readable entry of an attachment folder: its name (valid UTF-8) and whether it is a
// folder (links followed). None for an empty or unreadable folder.
struct SoleEntry {
    std::string name;
    bool is_folder = false;
};
std::optional<SoleEntry> sole_entry(const std::filesystem::path& attachment_folder);

// A new pending attachment without content yet.
struct Reserved {
    std::string id;
    std::filesystem::path folder;  // the attachment folder
};
tolvane::Result<Reserved> reserve(const std::filesystem::path& folder, transcript::AttachmentKind kind,
                                  const std::string& name);

// Whether an upload path lies inside the attachment: for a folder, "<name>/" and at least one
// byte more; for any other kind, the name itself.
bool inside(const Meta& meta, std::string_view relative_path);

// The reference of an attachment; `size` from a stat of the content (links followed).
AttachmentRef reference(const std::filesystem::path& attachment_folder, const std::string& id,
                        transcript::AttachmentKind kind, const std::string& name);

// Opens a streamed upload under the new id with the app's stream limits (1024 MB per file, 10000
// files). A folder attachment
// gets its empty named folder at once; a file one has no content and so no `size` yet.
tolvane::Result<AttachmentRef> begin(const std::filesystem::path& folder, const std::string& name,
                                     transcript::AttachmentKind kind, streamed_write::Streams& streams);
// One chunk of a pending upload; answers the file's size after it.
tolvane::Result<std::uint64_t> append(const std::filesystem::path& folder, std::string_view id,
                                      const std::string& relative_path, std::string_view bytes,
                                      streamed_write::Streams& streams);
// A folder entry of a pending folder upload, strictly below its named folder.
tolvane::Status make_dir(const std::filesystem::path& folder, std::string_view id, const std::string& relative_path,
                         streamed_write::Streams& streams);
// Closes the upload's stream first (so later chunks get "The item is gone"), then confirms the
// content. The attachment stays pending.
tolvane::Result<AttachmentRef> finish(const std::filesystem::path& folder, std::string_view id,
                                      streamed_write::Streams& streams);

// The whole content in one go; more than 1024 MB is refused before anything is made.
tolvane::Result<AttachmentRef> add_bytes(const std::filesystem::path& folder, const std::string& name,
                                         transcript::AttachmentKind kind, std::string_view bytes);
// A pasted text: `add_bytes` with kind `text`.
tolvane::Result<AttachmentRef> add_text(const std::filesystem::path& folder, const std::string& name,
                                        std::string_view text);
// A copy of a file or folder the user picked (links followed at the source, as the user meant
// what the link shows). A folder is copied through the counting copy (links inside skipped).
tolvane::Result<AttachmentRef> add_from_path(const std::filesystem::path& folder, const std::filesystem::path& source);

// Every attachment of the folder, pending and sent alike, sorted by id (oldest first). Never fails:
// a missing folder lists nothing.
std::vector<AttachmentRef> list(const std::filesystem::path& folder);

// Closes the id's stream and discards the attachment when it is pending; a sent one, or an id that
// names nothing, is left alone and the call succeeds; a pending one goes through `withdraw`, so
// one sent meanwhile is never deleted. Fails only with "Invalid attachment".
tolvane::Status remove(const std::filesystem::path& folder, std::string_view id, streamed_write::Streams& streams);

// Discards the attachment only while it is pending: its `.pending` marker is removed first, in one
// step, and only then its folder (links inside removed, never followed). A send commits an
// attachment by renaming that marker, so of the two racing each other exactly one wins: an
// attachment sent meanwhile is left whole. True when it was withdrawn.
bool withdraw(const std::filesystem::path& folder, std::string_view id);

// Deletes the attachment folder (links inside are removed, never followed), then `<id>.pending`,
// then `<id>.json`; best effort, each step's failure ignored. A malformed id does nothing.
void discard(const std::filesystem::path& folder, std::string_view id);

namespace detail {
// For tests: runs in `remove` once it found the attachment pending, right before it discards it
// (default: nothing).
extern tolvane::Hook<void(const std::filesystem::path& folder, std::string_view id)> before_discard;
}  // namespace detail

}  // namespace attachments
