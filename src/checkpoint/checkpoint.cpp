// The checkpoint records, their JSON, the message rules, the per-turn seam and the per-folder
// switch.
#include "checkpoint/checkpoint.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "checkpoint/commands.h"
#include "checkpoint/index_refresh.h"
#include "checkpoint/setup.h"
#include "checkpoint/summary.h"
#include "lib/app_state.h"
#include "lib/managed.h"

namespace checkpoint {

// Builds the JSON forms of the checkpoint records, reads and writes the file count carried at the
// end of a commit message, and sorts commits by their message text. The list overloads of
// `json_of` go through one template, which calls back into the overload for a single record, so a
// record's shape is set in one place. Apart from the replaceable `checkpoint_changes` hook and the
// skipped folders read from the application state, the functions here work only on their
// arguments.
ChangeCounts ChangeCounts::of(const std::vector<CheckpointFile>& files) {
    ChangeCounts counts;
    for (const CheckpointFile& file : files) {
        // A "renamed" file falls through to modified: one added and one renamed file give created
        // 1, modified 1, deleted 0.
        if (file.change_type == "added") ++counts.created;
        else if (file.change_type == "deleted") ++counts.deleted;
        else ++counts.modified;
    }
    return counts;
}

nlohmann::ordered_json json_of(const ChangeCounts& counts) {
    nlohmann::ordered_json out;
    out["created"] = counts.created;
    out["modified"] = counts.modified;
    out["deleted"] = counts.deleted;
    return out;
}

nlohmann::ordered_json json_of(const Checkpoint& checkpoint) {
    nlohmann::ordered_json out;
    out["id"] = checkpoint.id;
    out["message"] = checkpoint.message;
    out["timestamp"] = checkpoint.timestamp;
    out["files"] = checkpoint.files;
    // Both branches are spelled as JSON values because the conditional operator needs one common
    // type. The key stays with null when the count is absent, unlike `changes` below, whose key
    // disappears.
    out["file_count"] = checkpoint.file_count ? nlohmann::ordered_json(*checkpoint.file_count) : nlohmann::ordered_json(nullptr);
    if (checkpoint.changes) out["changes"] = json_of(*checkpoint.changes);
    out["is_saved"] = checkpoint.is_saved;
    out["kind"] = checkpoint.kind;
    return out;
}

nlohmann::ordered_json json_of(const CreateCheckpointResult& result) {
    nlohmann::ordered_json out;
    out["checkpoint"] = result.checkpoint ? json_of(*result.checkpoint) : nlohmann::ordered_json(nullptr);
    out["over_budget"] = result.over_budget;
    return out;
}

nlohmann::ordered_json json_of(const CheckpointFile& file) {
    nlohmann::ordered_json out;
    out["path"] = file.path;
    out["change_type"] = file.change_type;
    if (file.previous_path) out["previous_path"] = *file.previous_path;
    return out;
}

nlohmann::ordered_json json_of(const DiffLine& line) {
    auto number = [](const std::optional<std::uint32_t>& n) {
        return n ? nlohmann::ordered_json(*n) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out;
    out["kind"] = line.kind;
    out["text"] = line.text;
    out["old_line"] = number(line.old_line);
    out["new_line"] = number(line.new_line);
    return out;
}

namespace {
template <class T>
nlohmann::ordered_json array_of(const std::vector<T>& items) {
    // Starts as an explicit array: a default-constructed value is null, so an empty list would
    // otherwise serialize as null instead of [].
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const T& item : items) out.push_back(json_of(item));
    return out;
}
}  // namespace

nlohmann::ordered_json json_of(const std::vector<Checkpoint>& checkpoints) { return array_of(checkpoints); }
nlohmann::ordered_json json_of(const std::vector<CheckpointFile>& files) { return array_of(files); }
nlohmann::ordered_json json_of(const std::vector<DiffLine>& lines) { return array_of(lines); }

nlohmann::json to_json(const ChangeCounts& counts) {
    // Plain `nlohmann::json` sorts its keys, so the order written here has no effect on the
    // output.
    return nlohmann::json{{"created", counts.created}, {"modified", counts.modified}, {"deleted", counts.deleted}};
}

namespace {

// Shared by the parser and the writer below. Changing it would leave the counts in messages
// already committed unread.
constexpr std::string_view TRAILER = "\n\nFiles: ";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Accepts the whole of `rest` as one number or nothing: " +12\n" gives 12, while "12 files" gives
// no count.
std::optional<std::uint32_t> read_count(std::string_view rest) {
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
    // `from_chars` takes no leading plus, so one is removed here; in "++5" the second fails the
    // digit check.
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty() || rest.front() < '0' || rest.front() > '9') return std::nullopt;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // An error covers overflow, such as 4294967296; the end check refuses text left after the
    // digits.
    if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return value;
}

}  // namespace

Trailer parse_files_trailer(std::string_view message) {
    // Only the last trailer is tried: "A\n\nFiles: 3\n\nFiles: 7" gives the body "A\n\nFiles: 3"
    // and 7. If the last one doesn't parse, an earlier valid one is not used and the message stays
    // whole.
    const std::size_t at = message.rfind(TRAILER);
    if (at == std::string_view::npos) return {std::string(message), std::nullopt};
    auto count = read_count(message.substr(at + TRAILER.size()));
    if (!count) return {std::string(message), std::nullopt};
    return {std::string(message.substr(0, at)), count};
}

// Appends without looking for an existing trailer, so calling it twice stacks two, and parsing
// then removes just the outer one.
std::string with_files_trailer(std::string_view message, std::size_t count) {
    std::string out(message);
    out.append(TRAILER).append(std::to_string(count));
    return out;
}

// Matches case-sensitive prefixes, so a files trailer at the end doesn't change the kind.
std::string checkpoint_kind(std::string_view message) {
    if (message.starts_with("Saved to Published Workspace") || message.starts_with("Saved session") ||
        message.starts_with("Saved to Home"))
        return "save";
    if (message.starts_with("Updated from Published Workspace") || message.starts_with("Updated from Home"))
        return "update";
    return "turn";
}

bool is_machine_only_commit(std::string_view message) {
    // Compares the entire text: a trailing newline or a files trailer makes the answer false.
    return message == "Untrack folder metadata" || message == "Sync folder state";
}

std::vector<CheckpointFile> assumed_modified(const std::vector<std::string>& paths) {
    std::vector<CheckpointFile> files;
    files.reserve(paths.size());
    for (const std::string& path : paths) files.push_back({path, "modified", std::nullopt});
    return files;
}

std::vector<std::string> paths_of(const std::vector<CheckpointFile>& files) {
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (const CheckpointFile& file : files) paths.push_back(file.path);
    return paths;
}

// A rename contributes both its old and new path; the set drops duplicates and orders the names.
std::set<std::string> every_name(const std::vector<CheckpointFile>& files) {
    std::set<std::string> names;
    for (const CheckpointFile& file : files) {
        names.insert(file.path);
        if (file.previous_path) names.insert(*file.previous_path);
    }
    return names;
}

std::vector<CheckpointFile> keep_by_flags(const std::vector<CheckpointFile>& files, const std::vector<bool>& flags) {
    std::vector<CheckpointFile> kept;
    // Stops at the shorter list, so files without a flag are dropped.
    for (std::size_t i = 0; i < files.size() && i < flags.size(); ++i)
        if (flags[i]) kept.push_back(files[i]);
    return kept;
}

// The default passes the caller's `gitdir` straight on and never works it out from `folder`.
tolvane::Hook<tolvane::Result<CreateCheckpointResult>(const std::string&, const std::filesystem::path&,
                                                      const std::vector<std::string>&, const std::string&)>
    checkpoint_changes{[](const std::string& folder, const std::filesystem::path& gitdir,
                          const std::vector<std::string>& files, const std::string& message) {
        return take_checkpoint(folder, gitdir, files, message);
    }};

bool is_checkpointing_skipped(const std::string& folder) {
    auto* app = tolvane::managed::try_get<tolvane::AppState>();
    if (!app) return false;
    // The lookup compares exact strings: "/a/b" and "/a/b/" are different folders here.
    return app->checkpoints_skipped.with([&](const std::set<std::string>& skipped) { return skipped.count(folder) > 0; });
}

void register_commands(tolvane::Commands& commands) {
    repair_indexes_with_file_status();
    register_setup_commands(commands);
    register_history_commands(commands);
    register_status_commands(commands);
    register_restore_commands(commands);
    register_summary_commands(commands);
}

}  // namespace checkpoint
