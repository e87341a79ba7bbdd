// The publish merge: git's tree-level merge read into a `PublishMerge`, and the settling of the
// conflicts that cannot be merged as text.
#include "sessions/publish_merge.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "checkpoint/repo.h"
#include "ground/utf8.h"
#include "libgit/libgit.h"
#include "logging/logging.h"
#include "sessions/git_output.h"

namespace sessions {
namespace {

constexpr std::string_view PUBLISH_MERGE_LOG_TARGET = "tolvane_desktop_lib::sessions";

bool is_merge_field_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim_merge_field(std::string_view text) {
    while (!text.empty() && is_merge_field_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_merge_field_space(text.back())) text.remove_suffix(1);
    return text;
}

// A count field: one optional "+", then decimal digits fitting 64 bits.
std::optional<std::uint64_t> merge_message_count(std::string_view field) {
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    if (field.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = std::uint64_t(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The octal mode of a settled entry, or why it is unreadable.
tolvane::Result<std::uint32_t> settled_octal_mode(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return tolvane::fail(std::string("it is empty"));
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '7') return tolvane::fail("'" + std::string(1, c) + "' is not an octal digit");
        value = value * 8 + std::uint64_t(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return tolvane::fail(std::string("it is too large"));
    }
    return std::uint32_t(value);
}

using SettledIndex = libgit::Index;

tolvane::Status settle_in_merged_index(git_index* index, const SettledPath& settled) {
    if (const auto* keep = std::get_if<settlement::Keep>(&settled.settlement)) {
        auto mode = settled_octal_mode(keep->mode);
        if (!mode)
            return tolvane::fail("Unreadable file mode " + keep->mode + " for " + settled.path + ": " + mode.error());
        git_index_entry entry{};
        if (const int rc = git_oid_fromstrn(&entry.id, keep->oid.data(), keep->oid.size()); rc < 0)
            return tolvane::fail(libgit::error_text(rc));
        entry.mode = *mode;
        entry.path = settled.path.c_str();
        if (const int rc = git_index_add(index, &entry); rc < 0)
            return tolvane::fail("Failed to settle " + settled.path + ": " + libgit::error_text(rc));
        return {};
    }
    if (git_index_get_bypath(index, settled.path.c_str(), 0) == nullptr) return {};
    if (const int rc = git_index_remove_bypath(index, settled.path.c_str()); rc < 0)
        return tolvane::fail("Failed to settle the deletion of " + settled.path + ": " + libgit::error_text(rc));
    return {};
}

}  // namespace

std::vector<std::string> PublishMerge::conflicted_paths() const {
    std::vector<std::string> paths;
    paths.reserve(records.size());
    for (const UnmergedEntry& entry : records) paths.push_back(entry.path);
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

bool PublishMerge::has_conflict_without_records() const {
    if (clean) return false;
    if (records.empty()) return true;
    std::set<std::string_view> recorded;
    for (const UnmergedEntry& entry : records) recorded.insert(entry.path);
    for (const MessageConflict& message : message_conflicts) {
        if (message.description.rfind("CONFLICT", 0) != 0) continue;
        if (message.paths.empty()) return true;
        for (const std::string& path : message.paths)
            if (!recorded.count(path)) return true;
    }
    return false;
}

bool PublishMerge::has_file_against_folder() const {
    if (clean) return false;
    if (std::any_of(message_conflicts.begin(), message_conflicts.end(),
                    [](const MessageConflict& message) { return message.description == "CONFLICT (file/directory)"; }))
        return true;
    // A conflicted path beneath another: git carried one side's files into a folder the other side
    // renamed, where a file of the same name as their folder stands, and reports only where they
    // went ("CONFLICT (file location)"), with no entry it could show for the files beneath.
    const std::vector<std::string> paths = conflicted_paths();
    const std::set<std::string_view> all(paths.begin(), paths.end());
    for (const std::string& path : paths)
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            if (all.count(std::string_view(path).substr(0, slash))) return true;
    return false;
}

std::vector<MessageConflict> parse_message_conflicts(const std::vector<std::string>& fields) {
    std::vector<MessageConflict> messages;
    std::size_t at = 0;
    while (at < fields.size()) {
        const std::string_view count_field = trim_merge_field(fields[at]);
        if (count_field.empty()) break;
        const auto count = merge_message_count(count_field);
        if (!count) break;
        if (*count >= fields.size() - at - 1) break;  // the description would lie past the last field
        const std::size_t description = at + 1 + std::size_t(*count);
        MessageConflict message;
        message.paths.assign(fields.begin() + std::ptrdiff_t(at + 1), fields.begin() + std::ptrdiff_t(description));
        message.description = fields[description];
        messages.push_back(std::move(message));
        at = description + 2;
    }
    return messages;
}

tolvane::Result<PublishMerge> compute_publish_merge(const tolvane_git::ProjectGit& git, const std::string& ours,
                                                    const std::string& theirs) {
    auto ran = tolvane_git::git_reporting(git.gitdir, git.worktree, {"merge-tree", "--write-tree", "-z", ours, theirs});
    if (!ran) return tolvane::fail(std::move(ran).error());
    const std::vector<std::string_view> pieces = detail::nul_fields(ran->out);
    const std::vector<std::string> fields(pieces.begin(), pieces.end());
    const std::string_view tree = fields.empty() ? std::string_view() : trim_merge_field(fields.front());
    if (!is_object_id(tree)) {
        const std::string detail = !ran->err.empty() ? utf8::lossy(trim_merge_field(ran->err))
                                                     : utf8::lossy(trim_merge_field(ran->out));
        return tolvane::fail("git merge-tree failed: " + detail);
    }
    PublishMerge merge;
    merge.tree = std::string(tree);
    merge.clean = ran->success;
    std::size_t at = 1;
    if (!merge.clean) {
        for (; at < fields.size(); ++at) {
            if (fields[at].empty()) {
                ++at;
                break;
            }
            if (auto entry = parse_unmerged_record(fields[at])) merge.records.push_back(std::move(*entry));
        }
    }
    const std::vector<std::string> informational(fields.begin() + std::ptrdiff_t(std::min(at, fields.size())),
                                                 fields.end());
    merge.message_conflicts = parse_message_conflicts(informational);
    for (const std::string& field : informational) {
        if (field.empty()) continue;
        if (!merge.messages.empty()) merge.messages += " | ";
        merge.messages += field;
    }
    return merge;
}

SettlingOutcome settle_publish_conflicts(const PublishMerge& merge, const StageMasks& masks,
                                         const std::map<std::string, ConflictBlob>& blobs,
                                         const std::map<std::string, bool>& side_binaries, SessionSide session) {
    const int session_stage = session == SessionSide::Ours ? 2 : 3;
    // A conflict of two kinds of entry at one path (a file on one side, a link on the other): git
    // records one side at the path and moves the other aside to "<path>~<side>", a name nobody made.
    // Both are settled at the path itself, with the session's version from either name, and the
    // moved-aside name goes; an unmergeable conflict like any other.
    std::map<std::string, std::string> moved_aside;  // the name git moved a side to -> the path
    for (const MessageConflict& message : merge.message_conflicts) {
        if (message.description != "CONFLICT (distinct modes)") continue;  // git's name for the type of "distinct types"
        for (const std::string& path : message.paths)
            for (const std::string& other : message.paths)
                if (other.size() > path.size() + 1 && other.starts_with(path + "~")) moved_aside[other] = path;
    }
    const auto session_record_at = [&](const std::string& path) {
        return std::find_if(merge.records.begin(), merge.records.end(), [&](const UnmergedEntry& entry) {
            if (entry.stage != session_stage) return false;
            if (entry.path == path) return true;
            const auto aside = moved_aside.find(entry.path);
            return aside != moved_aside.end() && aside->second == path;
        });
    };
    const auto of_two_kinds = [&](const std::string& path) {
        return std::any_of(moved_aside.begin(), moved_aside.end(), [&](const auto& pair) { return pair.second == path; });
    };
    SettlingOutcome outcome;
    for (std::string& path : merge.conflicted_paths()) {
        if (moved_aside.count(path)) {
            outcome.settled.push_back(SettledPath{std::move(path), settlement::Remove{}, true});
            continue;
        }
        if (of_two_kinds(path)) {
            const auto record = session_record_at(path);
            Settlement settlement = record != merge.records.end()
                                        ? Settlement(settlement::Keep{record->mode, record->oid})
                                        : Settlement(settlement::Remove{});
            logging::info(PUBLISH_MERGE_LOG_TARGET, "Auto-resolved an unmergeable conflict in " +
                                                        logging::outside_value(path) + " by keeping the session's version");
            outcome.settled.push_back(SettledPath{std::move(path), std::move(settlement)});
            continue;
        }
        const auto shape = conflict_shape(path, masks, blobs, side_binaries);
        if (!shape || *shape == ConflictShape::Text) {
            outcome.unsettled.push_back(std::move(path));
            continue;
        }
        const auto session_record =
            std::find_if(merge.records.begin(), merge.records.end(), [&](const UnmergedEntry& entry) {
                return entry.path == path && entry.stage == session_stage;
            });
        Settlement settlement = session_record != merge.records.end()
                                    ? Settlement(settlement::Keep{session_record->mode, session_record->oid})
                                    : Settlement(settlement::Remove{});
        logging::info(PUBLISH_MERGE_LOG_TARGET, "Auto-resolved an unmergeable conflict in " + logging::outside_value(path) +
                                                    " by keeping the session's version");
        outcome.settled.push_back(SettledPath{std::move(path), std::move(settlement)});
    }
    return outcome;
}

tolvane::Result<std::string> write_settled_tree(const std::filesystem::path& gitdir, const std::string& tree_id,
                                                const std::vector<SettledPath>& settled) {
    libgit::init();
    git_repository* repo_raw = nullptr;
    if (const int rc = git_repository_open_ext(&repo_raw, gitdir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr); rc < 0)
        return tolvane::fail("Failed to open the project repository: " + libgit::error_text(rc));
    libgit::Repository repo(repo_raw);

    git_oid id{};
    if (const int rc = git_oid_fromstrn(&id, tree_id.data(), tree_id.size()); rc < 0)
        return tolvane::fail(libgit::error_text(rc));
    git_tree* tree_raw = nullptr;
    if (const int rc = git_tree_lookup(&tree_raw, repo_raw, &id); rc < 0) return tolvane::fail(libgit::error_text(rc));
    libgit::Tree tree(tree_raw);
    git_index* index_raw = nullptr;
    if (const int rc = git_index_new(&index_raw); rc < 0) return tolvane::fail(libgit::error_text(rc));
    SettledIndex index(index_raw);
    if (const int rc = git_index_read_tree(index_raw, tree_raw); rc < 0)
        return tolvane::fail("Failed to read the merged tree into an index: " + libgit::error_text(rc));

    for (const SettledPath& path : settled)
        if (auto done = settle_in_merged_index(index_raw, path); !done) return tolvane::fail(std::move(done).error());

    git_oid written{};
    if (const int rc = checkpoint::write_past_removed_object_folders(
            [&] { return git_index_write_tree_to(&written, index_raw, repo_raw); });
        rc < 0)
        return tolvane::fail("Failed to write the settled merge tree: " + libgit::error_text(rc));
    return libgit::hex(written);
}

}  // namespace sessions
