// A session's divergence from the workspace folder's `main`.
#include "sessions/divergence.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "sessions/git_output.h"
#include "tolvane_git/runner.h"

namespace sessions {
namespace {

// The subject of a folder snapshot on `main`, and what the UI shows for it.
constexpr std::string_view DIVERGENCE_SNAPSHOT_SUBJECT = "Sync folder state";
constexpr std::string_view DIVERGENCE_SNAPSHOT_LABEL = "Folder changes";


// Decimal digits with one optional leading sign (`allow_minus` admits "-"); nothing else.
template <class Int>
bool divergence_decimal(std::string_view text, bool allow_minus, Int& out) {
    bool negative = false;
    // One sign at most is taken off here. A "-" where allow_minus is false stays in the text, so
    // the digit check below refuses it.
    if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    // from_chars accepts a minus for signed types, so without this check "+-5" would lose its plus
    // and still parse as -5.
    for (char c : text)
        if (c < '0' || c > '9') return false;
    // The digits are parsed together with their minus, not negated afterwards, because the
    // smallest signed value has no positive counterpart: -9223372036854775808 fits 64 bits while
    // 9223372036854775808 does not.
    if (negative) {
        // from_chars reads the sign itself; keep the minus with the digits.
        std::string signed_text = "-" + std::string(text);
        auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), out);
        return ec == std::errc() && end == signed_text.data() + signed_text.size();
    }
    // A value too large for Int, such as 4294967296 for 32 unsigned bits, comes back as an error
    // in ec and leaves out unchanged.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

nlohmann::json to_json(const Divergence& divergence) {
    nlohmann::json commits = nlohmann::json::array();
    for (const BehindCommit& commit : divergence.behind_commits)
        commits.push_back({{"id", commit.id}, {"message", commit.message}, {"timestamp", commit.timestamp}});
    return {{"ahead", divergence.ahead}, {"behind", divergence.behind}, {"behind_commits", std::move(commits)}};
}

std::uint32_t parse_ahead_count(std::string_view output) {
    const std::vector<std::string_view> fields = detail::blank_separated(output);
    std::uint32_t ahead = 0;
    // The left count comes first and belongs to main, so "3\t5" gives 5. Unusable output reads as
    // 0 and is not reported as a failure.
    if (fields.size() < 2 || !divergence_decimal(fields[1], false, ahead)) return 0;
    return ahead;
}

std::vector<BehindCommit> parse_behind_commits(std::string_view output) {
    std::vector<BehindCommit> commits;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        const bool last = end == std::string_view::npos;
        // With no newline left the line runs to the end of the output, and start then lands one
        // past the size, which ends the loop.
        if (last) end = output.size();
        std::string_view line = output.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        // Only the first two tabs separate fields: "a1\t1700\tfix\tall" gives id "a1", time 1700
        // and subject "fix\tall".
        const std::size_t first_tab = line.find('\t');
        if (first_tab == std::string_view::npos) continue;
        const std::size_t second_tab = line.find('\t', first_tab + 1);
        std::string_view subject;
        std::string_view time;
        if (second_tab != std::string_view::npos) {
            time = line.substr(first_tab + 1, second_tab - first_tab - 1);
            subject = line.substr(second_tab + 1);
        } else if (last) {
            // The runner trimmed the output: the tab before an empty last subject went with it.
            time = line.substr(first_tab + 1);
        } else {
            continue;
        }
        std::int64_t timestamp = 0;
        if (!divergence_decimal(time, true, timestamp)) continue;
        BehindCommit commit;
        commit.id = std::string(line.substr(0, first_tab));
        // The whole subject must match, so "Sync folder state again" is shown as written.
        commit.message = subject == DIVERGENCE_SNAPSHOT_SUBJECT ? std::string(DIVERGENCE_SNAPSHOT_LABEL) : std::string(subject);
        commit.timestamp = timestamp;
        commits.push_back(std::move(commit));
    }
    return commits;
}

tolvane::Result<Divergence> compute_divergence(const tolvane_git::ProjectGit& git, const std::string& branch) {
    // The three dots make git count both sides separately, main's own commits on the left and the
    // branch's on the right. The full ref name keeps a tag called main from being picked instead.
    auto counts = git.run({"rev-list", "--count", "--left-right", "refs/heads/main..." + branch});
    if (!counts) return tolvane::fail("Failed to compute session divergence: " + counts.error());
    // First-parent keeps commits that came into main through a merge out of the list; the merge
    // itself stays as one entry.
    auto listed = git.run({"log", "--first-parent", "--format=%H%x09%ct%x09%s", "refs/heads/main", "^" + branch});
    if (!listed) return tolvane::fail("Failed to list Home-only commits: " + listed.error());
    Divergence divergence;
    divergence.ahead = parse_ahead_count(*counts);
    divergence.behind_commits = parse_behind_commits(*listed);
    // The number comes from the parsed list, not from the left count above, which also includes
    // commits reached through merges. It therefore agrees with the entries returned beside it, and
    // the size is capped before narrowing so that it cannot wrap.
    divergence.behind = static_cast<std::uint32_t>(
        std::min<std::size_t>(divergence.behind_commits.size(), std::numeric_limits<std::uint32_t>::max()));
    return divergence;
}

}  // namespace sessions
