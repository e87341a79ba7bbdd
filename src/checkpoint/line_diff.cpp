// One file's line diff: blob limits, a longest-common-subsequence diff of the changed middle, and
// three lines of context with the rest folded.
#include "checkpoint/line_diff.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "checkpoint/repo.h"
#include "checkpoint/trees.h"
#include "ground/utf8.h"

namespace checkpoint {

namespace {

// A blob of exactly this size is still diffed, since `limit_notice` refuses only what is larger.
// The size is tested on the raw blob, before its bytes are converted or split.
constexpr std::size_t MAX_DIFF_BLOB_BYTES = 1'048'576;
// Bounds the table in `middle_steps`, whose size is the product of both sides: at 2,000 lines each
// it has 2,001 x 2,001 cells of four bytes, about 16 MB.
constexpr std::size_t MAX_MIDDLE_LINES = 2'000;
constexpr std::size_t CONTEXT_LINES = 3;
constexpr const char* FOLD = "\u22EF";

// Lines of a text without their endings; "\r\n" ends a line like "\n", and a final line feed
// opens no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into `text`, so its owner must outlive them. Files that differ only in "\n"
    // against "\r\n", or in a final line feed, split into the same lines and so show no change.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            // An unterminated last line is taken whole: a '\r' at its end stays part of the line,
            // because only one before '\n' is dropped.
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t stop = end;
        if (stop > start && text[stop - 1] == '\r') --stop;
        lines.push_back(text.substr(start, stop - start));
        start = end + 1;
    }
    return lines;
}

enum class StepKind : std::uint8_t { context, add, remove };
// `text` is a view into the converted texts that `diff_texts` holds; `render` copies it before
// they go.
struct Step {
    StepKind kind;
    std::string_view text;
};

// Each distinct line as a small number, so the table compares integers, not strings.
std::vector<std::uint32_t> line_numbers(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to,
                                        std::unordered_map<std::string_view, std::uint32_t>& ids) {
    // Both sides must be numbered through the same `ids`, or equal lines would not get equal
    // numbers. A line seen before keeps its number; a new one takes the map's size before it goes
    // in, so numbers run 0, 1, 2.
    std::vector<std::uint32_t> out;
    out.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) {
        auto [it, inserted] = ids.try_emplace(lines[i], static_cast<std::uint32_t>(ids.size()));
        out.push_back(it->second);
    }
    return out;
}

// The middle steps in file order: within a changed stretch removals come before additions.
std::vector<Step> middle_steps(const std::vector<std::string_view>& old_lines, const std::vector<std::string_view>& new_lines,
                               std::size_t prefix, std::size_t old_end, std::size_t new_end) {
    std::unordered_map<std::string_view, std::uint32_t> ids;
    const std::vector<std::uint32_t> a = line_numbers(old_lines, prefix, old_end, ids);
    const std::vector<std::uint32_t> b = line_numbers(new_lines, prefix, new_end, ids);
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    const std::size_t width = m + 1;
    // Cell (i, j) holds the length of the longest common subsequence of the first i old and first
    // j new middle lines. Row 0 and column 0 stay zero, as an empty side has nothing in common
    // with the other.
    std::vector<std::uint32_t> table((n + 1) * width, 0);
    for (std::size_t i = 1; i <= n; ++i) {
        std::uint32_t* row = &table[i * width];
        const std::uint32_t* above = &table[(i - 1) * width];
        const std::uint32_t line = a[i - 1];
        for (std::size_t j = 1; j <= m; ++j) {
            row[j] = line == b[j - 1] ? above[j - 1] + 1 : std::max(above[j], row[j - 1]);
        }
    }

    std::vector<Step> steps;
    steps.reserve(n + m);
    std::size_t i = n;
    std::size_t j = m;
    // Walks from the last cell back to the first, so steps come out last first and are reversed
    // below. On a tie the addition is taken first, which puts it after the removal once reversed:
    // old "x" against new "y" ties at 0, gives add y then remove x, and ends as remove x, add y.
    // Testing `i == 0` first keeps `i - 1` from wrapping.
    while (i > 0 || j > 0) {
        if (i > 0 && j > 0 && a[i - 1] == b[j - 1]) {
            steps.push_back({StepKind::context, old_lines[prefix + i - 1]});
            --i;
            --j;
        } else if (j > 0 && (i == 0 || table[i * width + j - 1] >= table[(i - 1) * width + j])) {
            steps.push_back({StepKind::add, new_lines[prefix + j - 1]});
            --j;
        } else {
            steps.push_back({StepKind::remove, old_lines[prefix + i - 1]});
            --i;
        }
    }
    std::reverse(steps.begin(), steps.end());
    return steps;
}

// Which steps lie within three positions of a change.
std::vector<bool> shown_steps(const std::vector<Step>& steps) {
    std::vector<bool> shown(steps.size(), false);
    for (std::size_t k = 0; k < steps.size(); ++k) {
        if (steps[k].kind == StepKind::context) continue;
        // The indexes are unsigned, so the start is clamped before subtracting. A change at step 5
        // shows steps 2 to 8; one at step 1 shows from step 0.
        const std::size_t from = k >= CONTEXT_LINES ? k - CONTEXT_LINES : 0;
        const std::size_t to = std::min(steps.size() - 1, k + CONTEXT_LINES);
        for (std::size_t s = from; s <= to; ++s) shown[s] = true;
    }
    return shown;
}

std::vector<DiffLine> render(const std::vector<Step>& steps) {
    const std::vector<bool> shown = shown_steps(steps);
    std::vector<DiffLine> out;
    std::uint32_t old_line = 0;
    std::uint32_t new_line = 0;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const Step& step = steps[k];
        if (step.kind != StepKind::add) ++old_line;
        if (step.kind != StepKind::remove) ++new_line;
        if (!shown[k]) {
            // Only the first step of a hidden run adds the fold line. Two identical non-empty
            // texts are one hidden run and give a single fold; two empty texts give no lines.
            if (k == 0 || shown[k - 1]) out.push_back(DiffLine{"header", FOLD, std::nullopt, std::nullopt});
            continue;
        }
        switch (step.kind) {
            case StepKind::context: out.push_back(DiffLine{"context", std::string(step.text), old_line, new_line}); break;
            case StepKind::add: out.push_back(DiffLine{"add", std::string(step.text), std::nullopt, new_line}); break;
            case StepKind::remove: out.push_back(DiffLine{"remove", std::string(step.text), old_line, std::nullopt}); break;
        }
    }
    return out;
}

std::vector<DiffLine> notice(const char* text) { return {DiffLine{"header", text, std::nullopt, std::nullopt}}; }

// The blob at `path` of `tree`; none for a missing tree or path, a folder, a submodule or an
// object that cannot be read, unless for want of descriptors: that fails with the system's text,
// as the file would pass for missing on that side.
tolvane::Result<libgit::Blob> blob_at(git_repository* repo, const git_tree* tree, const std::string& path) {
    // A path the tree lacks (or one through a file) reads nothing: that side is empty, however
    // short of descriptors the process is.
    auto entry = entry_at_or_failure(tree, path);
    // Shared by the tree walk and the blob lookup, so both sort a failed read the same way: an
    // error for want of descriptors, otherwise an empty side.
    auto unread = [repo](const std::string& failure) -> tolvane::Result<libgit::Blob> {
        if (auto shortage = for_want_of_descriptors(repo, failure)) return tolvane::fail(std::move(*shortage));
        return libgit::Blob();
    };
    if (!entry) return unread(entry.error());
    // A submodule's id names a commit of another repository, so it is not looked up here. A
    // folder's id names a tree, which the blob lookup below refuses.
    if (!*entry || (*entry)->mode == GIT_FILEMODE_COMMIT) return libgit::Blob();
    git_blob* blob = nullptr;
    if (const int rc = git_blob_lookup(&blob, repo, &(*entry)->id); rc < 0) return unread(libgit::error_text(rc));
    return libgit::Blob(blob);
}

// The notice a blob calls for instead of a diff, if any: size first, then binary content.
const char* limit_notice(const git_blob* blob) {
    if (!blob) return nullptr;
    if (static_cast<std::uint64_t>(git_blob_rawsize(blob)) > MAX_DIFF_BLOB_BYTES) return "File too large to diff";
    if (git_blob_is_binary(blob)) return "Binary file";
    return nullptr;
}

std::string_view blob_bytes(const git_blob* blob) {
    // No blob reads as empty text, so a file missing on the older side shows as all additions.
    // Otherwise the view is valid only while the blob is held.
    if (!blob) return {};
    return {static_cast<const char*>(git_blob_rawcontent(blob)), static_cast<std::size_t>(git_blob_rawsize(blob))};
}

}  // namespace

std::vector<DiffLine> too_large_to_diff() { return notice("File too large to diff"); }

std::vector<DiffLine> diff_texts(std::string_view older, std::string_view newer) {
    // These two strings own the bytes behind every line view and step below, so they must live
    // until `render` returns.
    const std::string old_text = utf8::lossy(older);
    const std::string new_text = utf8::lossy(newer);
    const std::vector<std::string_view> old_lines = split_lines(old_text);
    const std::vector<std::string_view> new_lines = split_lines(new_text);

    std::size_t prefix = 0;
    while (prefix < old_lines.size() && prefix < new_lines.size() && old_lines[prefix] == new_lines[prefix]) ++prefix;
    std::size_t old_end = old_lines.size();
    std::size_t new_end = new_lines.size();
    // Stopping at `prefix` keeps a line from counting as both prefix and suffix. For old "a, a"
    // and new "a", the prefix takes the one new line and the second old "a" remains as a removal.
    while (old_end > prefix && new_end > prefix && old_lines[old_end - 1] == new_lines[new_end - 1]) {
        --old_end;
        --new_end;
    }
    if (old_end - prefix > MAX_MIDDLE_LINES || new_end - prefix > MAX_MIDDLE_LINES) return too_large_to_diff();

    std::vector<Step> steps;
    // An upper bound: every old line gives at most one step, and only middle lines of the new text
    // can add more.
    steps.reserve(old_lines.size() + new_end - prefix);
    for (std::size_t i = 0; i < prefix; ++i) steps.push_back({StepKind::context, old_lines[i]});
    for (const Step& step : middle_steps(old_lines, new_lines, prefix, old_end, new_end)) steps.push_back(step);
    // The suffix is equal on both sides, so the old lines serve for both; `render` counts the new
    // numbers itself.
    for (std::size_t i = old_end; i < old_lines.size(); ++i) steps.push_back({StepKind::context, old_lines[i]});
    return render(steps);
}

tolvane::Result<std::vector<DiffLine>> diff_paths_between_trees(git_repository* repo, const git_tree* older,
                                                                const std::string& older_path, const git_tree* newer,
                                                                const std::string& newer_path) {
    // Each side has its own path, so a caller can compare a file across a rename.
    const auto old_blob = blob_at(repo, older, older_path);
    if (!old_blob) return tolvane::fail(old_blob.error());
    const auto new_blob = blob_at(repo, newer, newer_path);
    if (!new_blob) return tolvane::fail(new_blob.error());
    // The older side's notice wins when both blobs call for one.
    if (const char* text = limit_notice(old_blob->get())) return notice(text);
    if (const char* text = limit_notice(new_blob->get())) return notice(text);
    return diff_texts(blob_bytes(old_blob->get()), blob_bytes(new_blob->get()));
}

tolvane::Result<std::vector<DiffLine>> get_file_diff(const std::filesystem::path& gitdir, const std::string& worktree,
                                                     const std::string& checkpoint_id, const std::string& file_path) {
    auto repo = open_repo(gitdir, worktree);
    if (!repo) return tolvane::fail(repo.error());
    auto found = checkpoint_commit(repo->get(), checkpoint_id);
    if (!found) return tolvane::fail(found.error());
    libgit::Commit commit = std::move(found).value();
    auto tree = tree_of(commit.get());
    if (!tree) return tolvane::fail(tree.error());

    auto parent_tree = first_parent_tree(repo->get(), commit.get());
    if (!parent_tree) return tolvane::fail(parent_tree.error());
    // The parent's tree goes first as the older side; swapped, additions would show as removals.
    return diff_paths_between_trees(repo->get(), parent_tree->get(), file_path, tree->get(), file_path);
}

tolvane::Result<std::vector<DiffLine>> get_revs_file_diff(const std::filesystem::path& gitdir, const std::string& worktree,
                                                          const std::string& older_rev, const std::string& newer_rev,
                                                          const std::string& file_path) {
    auto repo = open_repo(gitdir, worktree);
    if (!repo) return tolvane::fail(repo.error());
    auto older = revparse_tree(repo->get(), older_rev);
    if (!older) return tolvane::fail(older.error());
    auto newer = revparse_tree(repo->get(), newer_rev);
    if (!newer) return tolvane::fail(newer.error());
    // The same path is read on both sides, so a file renamed between the revisions shows as wholly
    // added under its new name or wholly removed under its old one.
    return diff_paths_between_trees(repo->get(), older->get(), file_path, newer->get(), file_path);
}

}  // namespace checkpoint
