// Transcript access for other components: slice reads through the open writer or a store opened
// for the one read, and the notice of saved memory facts.
#include "open_transcripts/reader.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "accounts/accounts.h"
#include "config/config.h"
#include "lib/managed.h"
#include "open_transcripts/open_transcripts.h"
#include "private_folders/private_folders.h"
#include "transcript/writer.h"

namespace open_transcripts {

// The transcript's records and store.
using transcript::ReadSlices;
using transcript::TranscriptStore;
namespace {

constexpr const char* MEMORY_SAVED = "memory_saved";

tolvane::Result<std::filesystem::path> workspaces_root() {
    auto data = accounts::data_dir();
    if (!data) return tolvane::fail(data.error());
    auto root = private_folders::root_in(*data);
    if (!root) return tolvane::fail(root.error());
    return std::move(root).value();
}

nlohmann::json memory_note(const OpenWriter& open, std::uint64_t seq, const std::vector<std::string>& facts) {
    std::string id = open.window_label;
    id.append("__").append(open.conversation_id).append("__memory");
    return nlohmann::json{
        {"event", "note"}, {"id", std::move(id)}, {"seq", seq}, {"reason", MEMORY_SAVED}, {"facts", facts}};
}

}  // namespace

namespace reader {

tolvane::Result<bool> with_slices(const std::string& workspace_key, const std::string& conversation_id,
                                  const std::function<void(ReadSlices&)>& read) {
    // The lock stays held for the whole read, a temporary open included, so no writer of this
    // conversation can be registered while the store is open here.
    auto writers = state().writers.lock();
    auto it = writers->find(conversation_id);
    if (it != writers->end()) {
        read(it->second.writer);  // the writer passes its open turn to the store
        return true;
    }
    auto root = workspaces_root();
    if (!root) return tolvane::fail(root.error());
    auto exists = transcript::has_log(*root, workspace_key, conversation_id);
    if (!exists) return tolvane::fail(exists.error().text());
    if (!*exists) return false;
    auto store = TranscriptStore::open(*root, workspace_key, conversation_id, config::VERSION, now_ms());
    if (!store) return tolvane::fail(store.error().text());
    read(*store);
    return true;
}

}  // namespace reader

tolvane::Status record_memory_saved(const std::filesystem::path& workspaces_root,
                                    const std::string& workspace_key, const std::string& conversation_id,
                                    const std::vector<std::string>& facts) {
    std::optional<std::pair<std::string, nlohmann::json>> note;
    {
        auto writers = state().writers.lock();
        const std::uint64_t now = now_ms();
        auto it = writers->find(conversation_id);
        if (it != writers->end()) {
            OpenWriter& open = it->second;
            auto seq = open.writer.append_live_notice(MEMORY_SAVED, facts, now);
            if (!seq) return tolvane::fail(seq.error().text());
            // A retired writer's conversation is shown in no window.
            if (!open.retired) note.emplace(open.window_label, memory_note(open, *seq, facts));
        } else {
            auto exists = transcript::has_log(workspaces_root, workspace_key, conversation_id);
            if (!exists) return tolvane::fail(exists.error().text());
            if (!*exists) return {};
            auto writer = transcript::Writer::open(workspaces_root, workspace_key, conversation_id,
                                                   std::string(config::VERSION), now);
            if (!writer) return tolvane::fail(writer.error().text());
            auto seq = writer->append_live_notice(MEMORY_SAVED, facts, now);
            if (!seq) return tolvane::fail(seq.error().text());
        }
    }
    if (note) emit(note->first, note->second);
    return {};
}

}  // namespace open_transcripts
