// The attachment commands of the UI.
#include "attachments/commands.h"

#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "accounts/accounts.h"
#include "attachments/attachments.h"
#include "attachments/store.h"
#include "commands/commands.h"
#include "open_transcripts/open_transcripts.h"
#include "platform/calls.h"
#include "private_folders/private_folders.h"
#include "streamed_write/streams.h"
#include "tasks/wait.h"
#include "transcript/record.h"

namespace attachments::commands {

using transcript::AttachmentKind;
using Answer = tolvane::Result<nlohmann::ordered_json>;

// The answer is a view into the call's own body, not a copy, so it holds only as long as `call`
// does. The byte commands therefore copy it into a `std::string` before they hand it to a task. An
// empty body is still a success.
tolvane::Result<std::string_view> raw_body(const platform::Call& call) {
    if (!call.has_raw_body()) return tolvane::fail("Expected the file's bytes");
    // The body is dereferenced here, so the `has_raw_body` check has to come first.
    const platform::Bytes& bytes = *call.body;
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Reads the kind that arrives as header text in `add_attachment_bytes_command`;
// `begin_attachment_command` gets its kind from the JSON arguments and reads it with
// `transcript::read_attachment_kind` instead.
tolvane::Result<AttachmentKind> kind_of(std::string_view text) {
    if (text == "file") return AttachmentKind::file;
    if (text == "folder") return AttachmentKind::folder;
    if (text == "text") return AttachmentKind::text;
    if (text == "image") return AttachmentKind::image;
    return tolvane::fail("Invalid attachment kind");
}

tolvane::Result<std::filesystem::path> dir_for(const std::string& window_label, const std::string& conversation_id) {
    // Routing comes before the account lookup, so a conversation the window does not hold is
    // refused before any account or workspace folder is looked up or made.
    auto route = open_transcripts::route(window_label, conversation_id);
    if (!route) return tolvane::fail(route.error());
    auto data = accounts::data_dir();
    if (!data) return tolvane::fail(data.error());
    auto root = private_folders::root_in(*data);
    if (!root) return tolvane::fail(root.error());
    // The key and the id both come from the route, not from the caller's text, so the folder is
    // the one the routing settled on.
    return attachments::attachments_dir(*root, route->workspace_key, route->conversation_id);
}

namespace {

// Runs `work` on a blocking task and waits for it; no lock is held meanwhile. A task that throws
// or is dropped before it ran answers "Attach task failed: <why>".
template <class Work>
Answer attach_cmd_on_blocking_task(Work work) {
    // Two results are nested here: the outer one says whether the task ran, the inner `Answer` is
    // what the work returned. Only an outer failure gets the "Attach task failed" prefix.
    auto done = tasks::wait_blocking(std::move(work), "attachments");
    if (!done) return tolvane::fail("Attach task failed: " + done.error());
    // The inner answer may itself be a failure; it is moved out as it is, so the store's message
    // reaches the UI without a prefix.
    return std::move(done).value();
}

tolvane::CommandResult attach_cmd_reply(Answer answer) {
    if (!answer) return tolvane::fail(std::move(answer).error());
    return std::move(answer).value();
}

// The store's one writer of a reference, so the keys keep its order (id, name, kind, path, size).
nlohmann::ordered_json attach_cmd_ref_value(const AttachmentRef& ref) {
    // Parsed as `ordered_json` because plain `nlohmann::json` sorts keys by name and would put
    // `kind` before `name`. `size` is absent for folders and for content that cannot be measured.
    return nlohmann::ordered_json::parse(ref_json(ref));
}

// Shared by the commands that answer one reference: a store error passes through with its text, a
// success becomes the JSON object.
Answer attach_cmd_ref_answer(tolvane::Result<AttachmentRef> ref) {
    if (!ref) return tolvane::fail(std::move(ref).error());
    return attach_cmd_ref_value(*ref);
}

tolvane::CommandResult list_attachments_command(tolvane::Invocation& inv) {
    const auto conversation_id = inv.required<std::string>("conversationId");
    auto folder = dir_for(inv.window(), conversation_id);
    if (!folder) return tolvane::fail(folder.error());
    return attach_cmd_reply(attach_cmd_on_blocking_task([folder = *folder]() -> Answer {
        // Starts as an array, since a default JSON value is null: a conversation with no
        // attachments folder yet answers `[]`.
        auto refs = nlohmann::ordered_json::array();
        // The store sorts by id, and sent attachments are listed beside pending ones.
        for (const auto& ref : attachments::list(folder)) refs.push_back(attach_cmd_ref_value(ref));
        return refs;
    }));
}

tolvane::CommandResult remove_attachment_command(tolvane::Invocation& inv) {
    const auto conversation_id = inv.required<std::string>("conversationId");
    const auto id = inv.required<std::string>("id");
    auto folder = dir_for(inv.window(), conversation_id);
    if (!folder) return tolvane::fail(folder.error());
    auto& streams = inv.state<streamed_write::Streams>();
    return attach_cmd_reply(attach_cmd_on_blocking_task([folder = *folder, id, &streams]() -> Answer {
        // The store closes the upload stream first and then withdraws the attachment only if it is
        // still pending. For an id already sent, or unknown but well formed, it changes nothing
        // and reports success; only a malformed id fails.
        auto removed = attachments::remove(folder, id, streams);
        if (!removed) return tolvane::fail(removed.error());
        // Null is the success answer, as there is nothing to describe after a removal.
        return nlohmann::ordered_json(nullptr);
    }));
}

tolvane::CommandResult begin_attachment_command(tolvane::Invocation& inv) {
    const auto conversation_id = inv.required<std::string>("conversationId");
    const auto name = inv.required<std::string>("name");
    const auto kind = inv.required_as<AttachmentKind>("kind", transcript::read_attachment_kind);
    auto folder = dir_for(inv.window(), conversation_id);
    if (!folder) return tolvane::fail(folder.error());
    auto& streams = inv.state<streamed_write::Streams>();
    return attach_cmd_reply(attach_cmd_on_blocking_task([folder = *folder, name, kind, &streams]() -> Answer {
        // The store reserves the folder and its `.pending` marker, then opens a stream under the
        // new id. The UI must send that id back with each chunk and with the finish. For a kind
        // other than folder no content exists yet, so this answer has no `size`.
        return attach_cmd_ref_answer(attachments::begin(folder, name, kind, streams));
    }));
}

tolvane::CommandResult append_attachment_bytes_command(tolvane::Invocation& inv) {
    const auto& headers = inv.headers();
    auto conversation_id = header(headers, "conversation-id");
    if (!conversation_id) return tolvane::fail(conversation_id.error());
    auto id = header(headers, "attachment-id");
    if (!id) return tolvane::fail(id.error());
    auto relative = header(headers, "relative-path");
    if (!relative) return tolvane::fail(relative.error());
    // Only an entry kind read as exactly "dir" makes a folder; an absent or refused one is a chunk.
    const auto entry_kind = header(headers, "entry-kind");
    const bool folder_entry = entry_kind && *entry_kind == "dir";
    auto body = raw_body(inv.call());
    // A raw body is required for a folder entry too, although its bytes are not used: the check
    // runs before the two cases part.
    if (!body) return tolvane::fail(body.error());
    auto folder = dir_for(inv.window(), *conversation_id);
    if (!folder) return tolvane::fail(folder.error());
    auto& streams = inv.state<streamed_write::Streams>();
    if (folder_entry) {
        return attach_cmd_reply(
            attach_cmd_on_blocking_task([folder = *folder, id = *id, relative = *relative, &streams]() -> Answer {
                // Works only inside a pending attachment of kind folder, and the path must start
                // with the attachment's name: for "photos", "photos/2024" is accepted and "2024"
                // is refused.
                auto made = attachments::make_dir(folder, id, relative, streams);
                if (!made) return tolvane::fail(made.error());
                // A folder entry has no bytes, so it answers 0 where a chunk answers the number
                // from `append`; both cases give the UI a number.
                return nlohmann::ordered_json(0);
            }));
    }
    // `body` only views the call, so the task gets its own copy of the bytes.
    return attach_cmd_reply(attach_cmd_on_blocking_task(
        [folder = *folder, id = *id, relative = *relative, bytes = std::string(*body), &streams]() -> Answer {
            // For a single file `relative` must equal the stored name exactly; for a folder it
            // must be a path below that name. The name to use is the one `begin` answered, which
            // may differ from the one asked for.
            auto size = attachments::append(folder, id, relative, bytes, streams);
            if (!size) return tolvane::fail(size.error());
            return nlohmann::ordered_json(*size);
        }));
}

tolvane::CommandResult finish_attachment_command(tolvane::Invocation& inv) {
    const auto conversation_id = inv.required<std::string>("conversationId");
    const auto id = inv.required<std::string>("id");
    auto folder = dir_for(inv.window(), conversation_id);
    if (!folder) return tolvane::fail(folder.error());
    auto& streams = inv.state<streamed_write::Streams>();
    return attach_cmd_reply(attach_cmd_on_blocking_task([folder = *folder, id, &streams]() -> Answer {
        // The stream is closed before the checks, so even a failed finish ends the upload. If no
        // content was written the store answers "The attachment is empty". The attachment stays
        // pending until a send commits it.
        return attach_cmd_ref_answer(attachments::finish(folder, id, streams));
    }));
}

tolvane::CommandResult add_attachment_bytes_command(tolvane::Invocation& inv) {
    const auto& headers = inv.headers();
    auto conversation_id = header(headers, "conversation-id");
    if (!conversation_id) return tolvane::fail(conversation_id.error());
    auto name = header(headers, "attachment-name");
    if (!name) return tolvane::fail(name.error());
    auto kind_text = header(headers, "attachment-kind");
    if (!kind_text) return tolvane::fail(kind_text.error());
    // The kind is checked before `dir_for` runs, so a bad one fails before any folder is touched.
    auto kind = kind_of(*kind_text);
    if (!kind) return tolvane::fail(kind.error());
    auto body = raw_body(inv.call());
    if (!body) return tolvane::fail(body.error());
    auto folder = dir_for(inv.window(), *conversation_id);
    if (!folder) return tolvane::fail(folder.error());
    return attach_cmd_reply(attach_cmd_on_blocking_task(
        [folder = *folder, name = *name, kind = *kind, bytes = std::string(*body)]() -> Answer {
            // No stream is involved: the store reserves, writes and answers in one go, and
            // discards the reservation if the write fails.
            return attach_cmd_ref_answer(attachments::add_bytes(folder, name, kind, bytes));
        }));
}

tolvane::CommandResult add_attachment_text_command(tolvane::Invocation& inv) {
    const auto conversation_id = inv.required<std::string>("conversationId");
    const auto name = inv.required<std::string>("name");
    const auto text = inv.required<std::string>("text");
    auto folder = dir_for(inv.window(), conversation_id);
    if (!folder) return tolvane::fail(folder.error());
    return attach_cmd_reply(attach_cmd_on_blocking_task([folder = *folder, name, text]() -> Answer {
        // The store treats text as bytes of kind text, so the same size limit and name cleaning
        // apply as for an uploaded file.
        return attach_cmd_ref_answer(attachments::add_text(folder, name, text));
    }));
}

tolvane::CommandResult add_attachment_from_path_command(tolvane::Invocation& inv) {
    const auto conversation_id = inv.required<std::string>("conversationId");
    const auto source = inv.required<std::string>("sourcePath");
    auto folder = dir_for(inv.window(), conversation_id);
    if (!folder) return tolvane::fail(folder.error());
    // The picker gives absolute paths. A NUL would cut the path short at the system call, and a
    // relative path would be read against the core's own working folder: neither names the file
    // the user picked.
    if (source.find('\0') != std::string::npos || !std::filesystem::path(source).is_absolute()) {
        // The same text the store gives for a path that does not exist, so the UI sees one message
        // for both. "notes.txt" is refused here; "/tmp/notes.txt" goes on to the store.
        return tolvane::fail("The file is gone");
    }
    return attach_cmd_reply(attach_cmd_on_blocking_task([folder = *folder, source]() -> Answer {
        // The store decides between file and folder by looking at the path, and copies the
        // content; the picked item itself stays where it is.
        return attach_cmd_ref_answer(attachments::add_from_path(folder, std::filesystem::path(source)));
    }));
}

}  // namespace

void register_commands(tolvane::Commands& commands) {
    commands.add("list_attachments", list_attachments_command);
    commands.add("remove_attachment", remove_attachment_command);
    commands.add("begin_attachment", begin_attachment_command);
    commands.add("append_attachment_bytes", append_attachment_bytes_command);
    commands.add("finish_attachment", finish_attachment_command);
    commands.add("add_attachment_bytes", add_attachment_bytes_command);
    commands.add("add_attachment_text", add_attachment_text_command);
    commands.add("add_attachment_from_path", add_attachment_from_path_command);
}

}  // namespace attachments::commands
