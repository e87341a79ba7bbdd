// The requests exchange for one entry: the prompt that asks a model for the person's requests, the
// activities they belong to and a one-sentence summary per changed file; the JSON schema its
// answer must follow; and the lenient reading of that answer. Also the pieces the prompt is built
// from (trimmed diffs, the context block, one open activity's block, escaping) and the fixed
// instruction texts the description rewrite reuses word for word.
//
// Material placed inside a tag is escaped ("&" to "&amp;", then "<" to "&lt;"; `escape`), in an
// attribute also the double quote (`attribute`); paths read back from an answer are unescaped in
// the reverse order (`path_as_given`), so a path the model copies as shown is the real path.
//
// Thread-safety: pure text functions of their arguments; no files, clock or logging. None fails:
// a malformed answer reads as empty lists and empty texts.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "activity_capture/assign.h"
#include "activity_capture/call.h"
#include "activity_capture/conversation.h"
#include "activity_capture/requests/context.h"

namespace activity_capture::requests::prompt {

// What the requests prompt shows for one entry. The requests step fills it: the first
// `MAX_LISTED_FILES` changed files, the rest counted in `unlisted_files`.
struct RequestsInput {
    std::string folder;                                // the entry's top-level folder; "/" for the root
    std::vector<call::PromptFile> files;               // in entry order
    std::vector<assign::OpenActivity> open_activities;  // keyed "A1", "A2", ... in this order
    std::vector<conversation::Message> messages;       // since the last Save, oldest first
    context::Context context;                          // empty when `with_diffs` is false
    std::size_t unlisted_files = 0;
    bool with_diffs = true;  // false for an on-device model: no diffs, no context
};

// How many of an entry's changed files the prompt lists.
inline constexpr std::size_t MAX_LISTED_FILES = 100;
// Diff limits: per file (line length plus one byte a line), lines per file, the whole prompt.
inline constexpr std::size_t DIFF_FILE_BYTES = 4096;
inline constexpr std::size_t DIFF_FILE_LINES = 60;
inline constexpr std::size_t DIFF_BUDGET_BYTES = 24576;

// Instruction texts shared with the description prompt, byte for byte.
// The introduction: "Tolvane records the saves ..." to "Write for them. " (488 bytes).
extern const std::string_view INTRODUCTION;
// The five title bullets: "- A title names what is now different" to "it never narrows to the
// newest save. " (1390 bytes).
extern const std::string_view TITLE_BULLETS;
// The six description bullets: "- A description is at most two sentences." to "the lesson is
// still there."" without a line break (1718 bytes).
extern const std::string_view DESCRIPTION_BULLETS;
// The three key-file bullets: "- "files" on each activity lists ..." to "the only pick when it
// is the only file." without a line break (806 bytes).
extern const std::string_view KEY_FILE_BULLETS;
// The first rule for everything: "- The person who saved is never in the text." to "a
// recipient, a bot.\n" (583 bytes).
extern const std::string_view PERSON_BULLET;

// The whole requests prompt.
std::string build_requests_prompt(const RequestsInput& input);

// The answer's JSON Schema; the same every time, objects with their keys in byte order.
nlohmann::json answer_schema();

// Reads an answer: every object element of `requests`, `activities` and `changes`, texts that are
// not strings as empty, paths unescaped. No limits, trimming or de-duplication.
assign::Answer parse_answer(const nlohmann::json& answer);

// The diffs as the prompt shows them, (path, trimmed text) in `files` order: at most 60 lines and
// 4,096 bytes a file, 24,576 bytes in all; a cut diff ends with "… cut after N lines; M more
// lines changed."; a file whose first line does not fit gets none. Empty without `with_diffs`.
std::vector<std::pair<std::string, std::string>> call_diffs(const RequestsInput& input);

// "<context>...</context>\n" with the READMEs, the main file's opening and, when `titles` is not
// empty, the session's activity titles; empty when there is nothing to show.
std::string context_block(const context::Context& context, const std::vector<std::string>& titles);

// One open activity under `key` (written unchanged): title, flags, description, files and the
// requests since its description.
std::string activity_block(std::string_view key, const assign::OpenActivity& activity);

// "the workspace root" for "/", else "the folder \"<escaped name>\"".
std::string folder_phrase(std::string_view folder);

// Text escaping: "&" to "&amp;", then "<" to "&lt;".
std::string escape(std::string_view text);
// Attribute escaping: text escaping, then "\"" to "&quot;".
std::string attribute(std::string_view text);
// The reverse of text escaping: "&lt;" to "<", then "&amp;" to "&" (each once, in that order).
std::string path_as_given(std::string_view text);

// The string elements of the array under `key` of `object`, unescaped, in order; empty when
// `object` is not an object or the key is missing or not an array.
std::vector<std::string> paths(const nlohmann::json& object, std::string_view key);

// The object elements of `value` when it is an array, in order (pointers into `value`, valid as
// long as it lives); empty otherwise.
std::vector<const nlohmann::json*> objects(const nlohmann::json& value);

}  // namespace activity_capture::requests::prompt
