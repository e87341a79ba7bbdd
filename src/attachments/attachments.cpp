// The attachments' defaults until attachments are built: nothing is swept, and a send commits
// nothing (no attachment can have been staged).
#include "attachments/attachments.h"

#include <system_error>

#include "logging/logging.h"
#include "transcript/transcript.h"

namespace attachments {
namespace {

// The folder beside the conversation's transcript folder; a bad key or id fails as the store does.
tolvane::Result<std::filesystem::path> folder_beside_transcript(const std::filesystem::path& workspaces_root,
                                                                const std::string& workspace_key,
                                                                const std::string& conversation_id) {
    auto transcript = transcript::transcript_dir(workspaces_root, workspace_key, conversation_id);
    if (!transcript) return tolvane::fail(transcript.error().text());
    return transcript->parent_path() / "attachments";
}

tolvane::Result<SendAttachments> commit_nothing(const std::filesystem::path& workspaces_root,
                                                const std::string& workspace_key,
                                                const std::string& conversation_id,
                                                const std::vector<std::string>& attachment_ids) {
    auto dir = attachments_dir(workspaces_root, workspace_key, conversation_id);
    if (!dir) return tolvane::fail(dir.error());
    if (!attachment_ids.empty()) return tolvane::fail("The attachment is gone");
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return tolvane::fail("Failed to create the attachments folder: " + ec.message());
    SendAttachments sent;
    auto canonical = std::filesystem::canonical(*dir, ec);
    sent.dir = ec ? *dir : canonical;
    return sent;
}

}  // namespace

tolvane::Hook<tolvane::Result<std::filesystem::path>(const std::filesystem::path&, const std::string&,
                                                     const std::string&)>
    attachments_dir{folder_beside_transcript};

tolvane::Hook<void(const std::filesystem::path&)> discard_pending{[](const std::filesystem::path&) {
    logging::debug("tolvane_desktop_lib::attachments", "attachments: not built yet; nothing staged to discard");
}};

tolvane::Hook<void(const std::filesystem::path&, std::chrono::system_clock::time_point)> sweep_pending{
    [](const std::filesystem::path&, std::chrono::system_clock::time_point) {
        logging::debug("tolvane_desktop_lib::attachments", "attachments: not built yet; nothing is swept");
    }};

tolvane::Hook<tolvane::Result<SendAttachments>(const std::filesystem::path&, const std::string&, const std::string&,
                                               const std::vector<std::string>&)>
    prepare_for_send{commit_nothing};

}  // namespace attachments
