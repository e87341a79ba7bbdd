// The History's row facts and saved judgements, remembered by commit ids (see history_memory.h).
#include "checkpoint/history_memory.h"

#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "checkpoint/checkpoint.h"
#include "checkpoint/repo.h"
#include "ground/utf8.h"

namespace checkpoint {
namespace {

// Past this many bytes of facts, or this many judgements, the memory starts afresh: a row's facts
// are about a hundred bytes and its message, a judgement a few dozen, so a session of tens of
// thousands of checkpoints fits.
constexpr std::size_t MOST_FACT_BYTES = 32u << 20;
constexpr std::size_t MOST_JUDGEMENTS = 1u << 18;
// A message longer than this is read afresh each time rather than held: one such commit would
// take the room of thousands of ordinary ones.
constexpr std::size_t LONGEST_REMEMBERED_BODY = 64u << 10;
// What one remembered row costs besides its message (the map's node, key and facts).
constexpr std::size_t FACT_OVERHEAD = 128;


struct JudgementKey {
    git_oid row{}, main{}, base{};
};
struct JudgementHash {
    std::size_t operator()(const JudgementKey& key) const {
        const libgit::OidHash h;
        return h(key.row) ^ (h(key.main) * 31) ^ (h(key.base) * 1009);
    }
};
struct JudgementEqual {
    bool operator()(const JudgementKey& a, const JudgementKey& b) const {
        return git_oid_equal(&a.row, &b.row) && git_oid_equal(&a.main, &b.main) && git_oid_equal(&a.base, &b.base);
    }
};

struct HistoryMemory {
    std::mutex mutex;
    std::unordered_map<git_oid, RowFacts, libgit::OidHash, libgit::OidEqual> facts;
    std::size_t fact_bytes = 0;
    std::unordered_map<JudgementKey, bool, JudgementHash, JudgementEqual> judgements;
    // The rows and `main` tips of `judgements` (the base left zero).
    std::unordered_set<JudgementKey, JudgementHash, JudgementEqual> judged;
};

HistoryMemory& history_memory() {
    static HistoryMemory* m = new HistoryMemory;  // lives with the process: pool threads may ask while it exits
    return *m;
}

// `text` without trailing white space.
std::string body_without_trailing_space(const std::string& text) {
    const std::string_view kept = utf8::trim_white_space(text);
    if (kept.empty()) return {};
    return text.substr(0, static_cast<std::size_t>(kept.data() - text.data()) + kept.size());
}

RowFacts row_facts_of(const git_commit* commit) {
    RowFacts facts;
    facts.tree = *git_commit_tree_id(commit);
    facts.parent_count = git_commit_parentcount(commit);
    if (facts.parent_count > 0) facts.first_parent = *git_commit_parent_id(commit, 0);
    facts.timestamp = commit_time(commit);
    const char* raw_message = git_commit_message(commit);
    const std::string message = raw_message && utf8::valid(raw_message) ? raw_message : "(no message)";
    Trailer trailer = parse_files_trailer(message);
    facts.body = body_without_trailing_space(trailer.body);
    facts.file_count = trailer.count;
    facts.hidden = is_machine_only_commit(facts.body) || is_empty_baseline_commit(commit);
    return facts;
}

}  // namespace

int row_facts(RowFacts& out, git_repository* repo, const git_oid& commit) {
    {
        std::lock_guard<std::mutex> held(history_memory().mutex);
        if (auto found = history_memory().facts.find(commit); found != history_memory().facts.end()) {
            out = found->second;
            return 0;
        }
    }
    git_commit* raw = nullptr;
    if (const int rc = git_commit_lookup(&raw, repo, &commit); rc < 0) return rc;
    const libgit::Commit owned(raw);
    out = row_facts_of(owned.get());
    if (out.body.size() > LONGEST_REMEMBERED_BODY) return 0;
    const std::size_t bytes = FACT_OVERHEAD + out.body.size();
    std::lock_guard<std::mutex> held(history_memory().mutex);
    HistoryMemory& m = history_memory();
    if (m.fact_bytes + bytes > MOST_FACT_BYTES) {
        m.facts.clear();
        m.fact_bytes = 0;
    }
    if (m.facts.emplace(commit, out).second) m.fact_bytes += bytes;
    return 0;
}

std::optional<bool> recalled_judgement(const git_oid& row, const git_oid& main, const git_oid& base) {
    std::lock_guard<std::mutex> held(history_memory().mutex);
    const auto found = history_memory().judgements.find(JudgementKey{row, main, base});
    if (found == history_memory().judgements.end()) return std::nullopt;
    return found->second;
}

void remember_judgement(const git_oid& row, const git_oid& main, const git_oid& base, bool saved) {
    std::lock_guard<std::mutex> held(history_memory().mutex);
    if (history_memory().judgements.size() >= MOST_JUDGEMENTS) {
        history_memory().judgements.clear();
        history_memory().judged.clear();
    }
    history_memory().judgements[JudgementKey{row, main, base}] = saved;
    history_memory().judged.insert(JudgementKey{row, main, {}});
}

bool judged_before(const git_oid& row, const git_oid& main) {
    std::lock_guard<std::mutex> held(history_memory().mutex);
    return history_memory().judged.count(JudgementKey{row, main, {}}) > 0;
}

void forget_history_memory() {
    std::lock_guard<std::mutex> held(history_memory().mutex);
    history_memory().facts.clear();
    history_memory().fact_bytes = 0;
    history_memory().judgements.clear();
    history_memory().judged.clear();
}

std::uint64_t commit_time(const git_commit* commit) {
    const git_time_t time = git_commit_time(commit);
    return time > 0 ? static_cast<std::uint64_t>(time) : 0;
}

}  // namespace checkpoint
