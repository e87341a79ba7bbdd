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

// The facts from the parts of a commit that a row takes.
RowFacts facts_from(const git_oid& tree, unsigned parent_count, const git_oid* first_parent, git_time_t time,
                    const char* raw_message, bool empty_baseline) {
    RowFacts facts;
    facts.tree = tree;
    facts.parent_count = parent_count;
    if (parent_count > 0) facts.first_parent = *first_parent;
    facts.timestamp = time > 0 ? static_cast<std::uint64_t>(time) : 0;
    const std::string message = raw_message && utf8::valid(raw_message) ? raw_message : "(no message)";
    Trailer trailer = parse_files_trailer(message);
    facts.body = body_without_trailing_space(trailer.body);
    facts.file_count = trailer.count;
    facts.hidden = is_machine_only_commit(facts.body) || empty_baseline;
    return facts;
}

// `line` starts with `header` followed by a whole object id and a line end: the id, and `line`
// moved past it.
std::optional<git_oid> id_line(std::string_view& line, std::string_view header) {
    if (line.size() < header.size() + GIT_OID_HEXSZ + 1 || line.substr(0, header.size()) != header ||
        line[header.size() + GIT_OID_HEXSZ] != '\n')
        return std::nullopt;
    for (const char c : line.substr(header.size(), GIT_OID_HEXSZ))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    git_oid id;
    if (git_oid_fromstrn(&id, line.data() + header.size(), GIT_OID_HEXSZ) < 0) return std::nullopt;
    line.remove_prefix(header.size() + GIT_OID_HEXSZ + 1);
    return id;
}

// `line` starts with a signature line as git writes it ("<header>Name <email> <seconds> <+hhmm>"):
// its seconds, and `line` moved past it.
std::optional<git_time_t> signature_line(std::string_view& line, std::string_view header) {
    if (line.substr(0, header.size()) != header) return std::nullopt;
    const std::size_t end = line.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view signature = line.substr(header.size(), end - header.size());
    const std::size_t email_start = signature.rfind('<');
    const std::size_t email_end = signature.rfind('>');
    if (email_start == std::string_view::npos || email_end == std::string_view::npos || email_end <= email_start)
        return std::nullopt;
    std::string_view when = signature.substr(email_end + 1);
    if (when.size() < 2 || when[0] != ' ') return std::nullopt;
    when.remove_prefix(1);
    const std::size_t digits = when.find(' ');
    if (digits == 0 || digits == std::string_view::npos || digits > 18) return std::nullopt;
    git_time_t seconds = 0;
    for (const char c : when.substr(0, digits)) {
        if (c < '0' || c > '9') return std::nullopt;
        seconds = seconds * 10 + (c - '0');
    }
    const std::string_view zone = when.substr(digits + 1);
    if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
    for (const char c : zone.substr(1))
        if (c < '0' || c > '9') return std::nullopt;
    line.remove_prefix(end + 1);
    return seconds;
}

}  // namespace

// The facts of a commit with parents as git writes it (its tree, its parents, one author and one
// committer line, no further header, a blank line and the message, no NUL byte), read straight
// from the object store with libgit2's check of its hash: libgit2's parse of the commit into an
// object, its cache and the cache's release were a third of a first listing's own work, and for
// such a commit libgit2's accessors give these same parts (the message after the blank line,
// leading line ends dropped). None for any other object: libgit2 then reads it, and names what is
// wrong as it always has.
std::optional<RowFacts> facts_of_written_commit(git_repository* repo, const git_oid& commit) {
    git_odb* raw_odb = nullptr;
    if (git_repository_odb(&raw_odb, repo) < 0) return std::nullopt;
    const libgit::Owned<git_odb, git_odb_free> odb(raw_odb);
    git_odb_object* raw = nullptr;
    if (git_odb_read(&raw, odb.get(), &commit) < 0) return std::nullopt;
    const libgit::Owned<git_odb_object, git_odb_object_free> object(raw);
    if (git_odb_object_type(raw) != GIT_OBJECT_COMMIT) return std::nullopt;
    std::string_view rest(static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw));
    if (rest.find('\0') != std::string_view::npos) return std::nullopt;
    const auto tree = id_line(rest, "tree ");
    if (!tree) return std::nullopt;
    unsigned parent_count = 0;
    git_oid first_parent{};
    while (auto parent = id_line(rest, "parent ")) {
        if (parent_count++ == 0) first_parent = *parent;
    }
    if (parent_count == 0) return std::nullopt;
    if (!signature_line(rest, "author ")) return std::nullopt;
    const auto time = signature_line(rest, "committer ");
    if (!time || rest.empty() || rest[0] != '\n') return std::nullopt;
    rest.remove_prefix(1);
    while (!rest.empty() && rest[0] == '\n') rest.remove_prefix(1);
    const std::string message(rest);
    return facts_from(*tree, parent_count, &first_parent, *time, message.c_str(), false);
}

RowFacts row_facts_of(const git_commit* commit) {
    const unsigned parents = git_commit_parentcount(commit);
    return facts_from(*git_commit_tree_id(commit), parents, parents > 0 ? git_commit_parent_id(commit, 0) : nullptr,
                      git_commit_time(commit), git_commit_message(commit), is_empty_baseline_commit(commit));
}

int row_facts(RowFacts& out, git_repository* repo, const git_oid& commit) {
    {
        std::lock_guard<std::mutex> held(history_memory().mutex);
        if (auto found = history_memory().facts.find(commit); found != history_memory().facts.end()) {
            out = found->second;
            return 0;
        }
    }
    if (auto written = facts_of_written_commit(repo, commit)) {
        out = std::move(*written);
    } else {
        git_commit* raw = nullptr;
        if (const int rc = git_commit_lookup(&raw, repo, &commit); rc < 0) return rc;
        const libgit::Commit owned(raw);
        out = row_facts_of(owned.get());
    }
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
