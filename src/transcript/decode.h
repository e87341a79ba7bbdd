// Decoding a slice of a transcript log into the turns the UI shows: the decoded types and their
// JSON (the reply of `read_slice`), `fold`, which turns a slice's records into a `Slice`, and
// `has_unindexed_turn`, which tells the slice reader that its turn index lags behind the log.
//
// Decoding never fails: what cannot be placed is skipped and counted (orphans, duplicates).
// Everything here is a plain value or a pure function: safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "transcript/record.h"

namespace transcript {

enum class AgentStatus { streaming, complete, aborted, failed };
enum class AskKind { permission, question, plan };
enum class ToolState { running, ok, error, denied };

std::string_view text_of(AgentStatus v);
std::string_view text_of(AskKind v);
std::string_view text_of(ToolState v);

// An attachment of a request as the UI sees it; `path` is absolute when a folder was given.
struct RequestAttachment {
    std::string id;
    std::string name;
    AttachmentKind kind = AttachmentKind::file;
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> files;
    std::string path;

    // Copies every field; with a folder, `path` becomes the folder joined with the stored path
    // (an absolute stored path stays), as text with bytes that are not UTF-8 replaced.
    static RequestAttachment from_record(const AttachmentRecord& record,
                                         const std::optional<std::filesystem::path>& folder);
};

struct Resolved {
    std::string decision;
    std::optional<nlohmann::json> answers;
};

struct Ask {
    AskKind kind = AskKind::permission;
    std::optional<nlohmann::json> payload;
    std::uint64_t asked_at = 0;
    std::optional<std::uint64_t> resolved_at;
    std::optional<Resolved> resolved;  // none while the ask waits for an answer
};

struct Block;

// A text or thinking block.
struct TextBlock {
    bool thinking = false;  // kind "thinking" rather than "text"
    std::string id;
    std::string text;
    bool streaming = false;
};

struct ToolBlock {
    std::string id;
    std::string name;
    std::optional<std::string> category;
    ToolState status = ToolState::running;
    std::optional<nlohmann::json> input;
    std::optional<std::string> error;
    std::vector<Block> children;
    bool streaming = false;
    std::optional<Ask> ask;
};

struct Block {
    std::variant<TextBlock, ToolBlock> value;
};

struct AgentError {
    std::string kind;
    std::optional<std::uint16_t> code;
    std::optional<std::uint64_t> retry_after;
    std::string message;
};

struct AgentUsage {
    std::uint64_t context_tokens = 0;
    std::optional<std::uint64_t> context_window;
    std::optional<nlohmann::json> breakdown;
};

struct RequestTurn {
    std::uint64_t seq = 0;
    std::string id;
    Origin origin = Origin::user;
    std::optional<std::string> reason;
    std::string text;
    std::uint64_t sent_at = 0;
    std::optional<std::string> message_uuid;
    std::vector<RequestAttachment> attachments;
};

struct AgentTurn {
    std::uint64_t seq = 0;
    std::string id;
    std::string provider;
    std::optional<std::string> model;
    std::optional<std::string> provider_session_id;
    std::vector<Block> blocks;
    AgentStatus status = AgentStatus::aborted;
    std::uint64_t started_at = 0;
    std::optional<std::uint64_t> ended_at;
    std::optional<AgentError> error;
    std::optional<AgentUsage> usage;
    std::optional<std::string> message_uuid;
    std::optional<std::string> checkpoint_id;
};

struct NoticeTurn {
    std::uint64_t seq = 0;
    std::string id;
    std::string reason;
    std::uint64_t at = 0;
    std::vector<std::string> facts;
};

struct Turn {
    std::variant<RequestTurn, AgentTurn, NoticeTurn> value;
    std::uint64_t seq() const;
};

// A conversation's decoded history, or one page of it.
struct Slice {
    std::vector<Turn> turns;  // ascending seq
    std::optional<std::uint64_t> oldest;
    bool has_more = false;  // set by the store's slice reader, never by `fold`
    std::uint32_t orphans = 0;
    std::uint32_t duplicates = 0;
};

// The UI's JSON: compact, camelCase keys in the order of the tables, absent keys left out.
nlohmann::ordered_json to_json(const Slice& slice);
nlohmann::ordered_json to_json(const Turn& turn);
nlohmann::ordered_json to_json(const Block& block);
// The attachments of a request as a JSON array, for the `request` session event.
nlohmann::ordered_json attachments_json(const std::vector<RequestAttachment>& attachments);

// Decodes the known records of one slice, in file order. `before`: nothing at or above it is
// decoded. `indexed`: the `s` of every turn-index entry inside the slice (absent turns the index
// check off). `open_turn`: the turn the conversation's writer holds open, when read through it.
// `folder`: the conversation folder, against which attachment paths are resolved. `has_more` is
// left false.
Slice fold(std::vector<Record> records, std::optional<std::uint64_t> before,
           const std::optional<std::vector<std::uint64_t>>& indexed,
           std::optional<std::uint64_t> open_turn,
           const std::optional<std::filesystem::path>& folder);

// True when a turn-opening line of the slice (higher than every `s` before it, below `before`)
// is not among the indexed sequence numbers: the index lags and must be rebuilt.
bool has_unindexed_turn(const std::vector<ParsedLine>& lines, const std::vector<std::uint64_t>& indexed,
                        std::optional<std::uint64_t> before);

// The versions of one block folded: the combined text of its text and thinking versions, and its
// last version (highest `ver`, the latest in the file among equals). `versions` is not empty.
struct Settled {
    std::string text;
    const BlockRecord* last = nullptr;
};
Settled settle(const std::vector<const BlockRecord*>& versions);

}  // namespace transcript
