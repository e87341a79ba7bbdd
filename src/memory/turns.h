// New turns and the extraction prompt text: how a conversation becomes input for fact extraction.
// `turns::read_after` reads the turns recorded after a memory cursor, newest first, into a window
// of at most 24,000 characters that ends at the newest finished agent turn; `prompt::runs` groups
// turns by the agent that answered them; `prompt::fill_prompt` puts turns into the memory
// service's extraction prompt, fenced so that no turn text can break out of its place.
//
// Thread-safety: `runs`, `fill_prompt` and `turns_from_json` are pure. `read_after` uses its
// source alone; `read_conversation` holds the transcript state's writers lock for its whole read
// and does file work: call it from a pool thread.
//
// - New turns and the prompt text (`src/memory/turns`): `turns::read_after` walks pages of 50 turns
//   newest first into the 24,000-character window ending at the newest finished agent turn;
//   `turns::read_conversation` runs it inside `open_transcripts::reader::with_conversation` (the
//   writers lock held for the whole read, a streaming turn seen through the open writer);
//   `write::read_window` checks the cursor's owner first. `prompt::fill_prompt` takes the prompt
//   text and fence tag (not the client's type), strips fence tags until none is left in one pass
//   (every tag ends at the first `>` after its `<`: the kept text holds no tag, and a `>` that
//   closes one drops it back to its leftmost `<` and restores the scan state saved there, so tags
//   joined by a removal go too; same result as removing the first PCRE2 match and searching again,
//   checked by a randomized differential test), and escapes only `&` and `<`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ground/result.h"

namespace memory {
struct Owner;
}  // namespace memory

namespace transcript {
class ReadSlices;
struct TranscriptError;
}  // namespace transcript

namespace memory::prompt {

// The user spoke the turn.
struct User {
    bool operator==(const User&) const = default;
};
// An agent answered: its provider id (`claude`, `openai`, `gemini`, `mistral`, `tolvane`, …) and
// model, if it named one.
struct Agent {
    std::string provider;
    std::optional<std::string> model;
    bool operator==(const Agent&) const = default;
};
using Speaker = std::variant<User, Agent>;

// One turn as extraction text.
struct TurnText {
    Speaker speaker;
    std::string text;
    bool operator==(const TurnText&) const = default;
};

// "user" or "agent".
std::string_view role_label(const Speaker& speaker);

// The `turns` argument of `extract_memories`: an array of objects with `role` ("user" or "agent"),
// `text`, and for an agent `provider` and an optional `model` (null counts as none); other keys
// are skipped. Errors: "invalid type: <value>, expected a sequence", "invalid type: <value>,
// expected a turn object", "missing field `role`", "missing field `text`", "missing field
// `provider`", "unknown variant `<role>`, expected `user` or `agent`", or the strict read's text
// for a key of the wrong kind.
tolvane::Result<std::vector<TurnText>> turns_from_json(const nlohmann::json& value);

// A run of turns spoken to one agent: its provider, its model (the last one its agent turns named)
// and the turns, a part of the list handed to `runs`, which they borrow.
struct Run {
    std::string provider;
    std::optional<std::string> model;
    std::span<const TurnText> turns;
};

// The turns grouped into runs, in list order: agent turns of the same provider (for `tolvane`, of
// the same provider and model) share a run, which takes the user turns before its first agent turn
// that no earlier run took; turns after the last agent turn belong to none.
std::vector<Run> runs(std::span<const TurnText> turns);

// The extraction prompt `prompt` with its one "{{turns}}" replaced by each turn as
// `<message role="user|agent">\n<text>\n</message>\n`: the text trimmed, every opening or closing
// tag named `fence_tag` removed (in any case, until none is left), trimmed again (a turn left
// empty gives no message), then "&" and "<" escaped as "&amp;" and "&lt;". Tags are stripped in
// one pass over the text, so a turn of megabytes of tags costs about its length.
// Errors: "the extraction prompt holds {{turns}} <n> times, not once"; "the fence tag "<tag>" is
// not a tag name" (the tag quoted with backslash escapes) when it is empty or holds anything but
// ASCII letters, digits, '-' and '_'.
tolvane::Result<std::string> fill_prompt(std::string_view prompt, std::string_view fence_tag,
                                         std::span<const TurnText> turns);

}  // namespace memory::prompt

namespace memory::turns {

// Turns read per page of the transcript.
inline constexpr std::uint32_t PAGE_TURNS = 50;
// Characters (Unicode scalar values) the window holds at most.
inline constexpr std::size_t WINDOW_CHARS = 24'000;
// Characters taken from one turn at most; a longer text is cut and MARK appended.
inline constexpr std::size_t TURN_CHARS = 4'000;
inline constexpr std::string_view MARK = "\u2026";

// No finished agent turn lies after the cursor.
struct NothingNew {
    bool operator==(const NothingNew&) const = default;
};
// The newest finished agent turn after the cursor is `last`, but the window holds no user text.
struct NoUserText {
    std::uint64_t last = 0;
    bool operator==(const NoUserText&) const = default;
};
// The window's turns, oldest first; `first` is the oldest turn's seq, `last` the newest finished
// agent turn's.
struct Turns {
    std::vector<prompt::TurnText> turns;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool operator==(const Turns&) const = default;
};
using Window = std::variant<NothingNew, NoUserText, Turns>;

// The window of turns after seq `after`, read backwards PAGE_TURNS at a time and no further than
// needed. A request of origin "user" or "queue" gives its trimmed text (none when blank); an agent
// turn its text blocks (`activity_capture::conversation::agent_text`), even when empty; system
// requests and notices give nothing. Turns newer than the newest finished agent turn stay out.
// When the agent turns after the user's last message alone fill the budget, only the newest of them
// stays, with the user's message and as much older context as fits. Error: the source's.
tolvane::Result<Window, transcript::TranscriptError> read_after(transcript::ReadSlices& source,
                                                                std::uint64_t after);

// `read_after` on the conversation's transcript: through its open writer, or a store opened for
// the read, under the transcript state's writers lock for the whole read. None when the
// conversation has no log; an error text when the account's folders or the log cannot be reached
// or read.
tolvane::Result<std::optional<Window>> read_conversation(const std::string& workspace_key,
                                                         const std::string& conversation_id,
                                                         std::uint64_t after);

}  // namespace memory::turns

namespace memory::write {

// What the writer reads for one conversation: the cursor's seq and the window after it.
struct ReadWindow {
    std::uint64_t from = 0;
    turns::Window window;
    bool operator==(const ReadWindow&) const = default;
};

// The writer's read (a blocking task): the cursor in `cursor_file` must be bound to `expected`,
// otherwise "[memory] <conversation>: not bound to this account; skipped" at info level and none;
// then `turns::read_conversation` after the cursor's seq (none when the conversation has no log).
// Errors: `read_conversation`'s texts.
tolvane::Result<std::optional<ReadWindow>> read_window(const std::filesystem::path& cursor_file, const Owner& expected,
                                                       const std::string& conversation_id,
                                                       const std::string& workspace_key);

}  // namespace memory::write
