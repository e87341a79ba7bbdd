// The merge bases and fork-point answers of session tips, remembered by commit ids (see ancestry.h).
#include "checkpoint/ancestry.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace checkpoint {
namespace {

// Past this many answers the memory starts afresh: each is about a hundred bytes, and a session
// needs one per question for its tip only.
constexpr std::size_t MOST_ANSWERS = 4096;

enum class Question : char { merge_base = 'm', descends = 'd' };

struct Answer {
    git_oid base{};     // the merge base
    bool descends = false;
};

struct Memory {
    std::mutex mutex;
    std::map<std::string, Answer> answers;
};

Memory& memory() {
    static Memory* m = new Memory;  // lives with the process: pool threads may ask while it exits
    return *m;
}

std::string repository_of(git_repository* repo) {
    const char* common = git_repository_commondir(repo);
    return common ? common : "";
}

// The key of a question: the question, the repository, then the two ids, so that one commit's
// answers sit side by side (see `note_new_commit`).
std::string key_of(Question question, const std::string& repository, const git_oid& first) {
    std::string key(1, static_cast<char>(question));
    key += repository;
    key.push_back('\0');
    key.append(reinterpret_cast<const char*>(first.id), GIT_OID_RAWSZ);
    return key;
}
std::string key_of(Question question, const std::string& repository, const git_oid& first, const git_oid& second) {
    std::string key = key_of(question, repository, first);
    key.append(reinterpret_cast<const char*>(second.id), GIT_OID_RAWSZ);
    return key;
}

std::optional<Answer> recalled(const std::string& key) {
    std::lock_guard<std::mutex> held(memory().mutex);
    auto found = memory().answers.find(key);
    if (found == memory().answers.end()) return std::nullopt;
    return found->second;
}

void remember(const std::string& key, const Answer& answer) {
    std::lock_guard<std::mutex> held(memory().mutex);
    if (memory().answers.size() >= MOST_ANSWERS) memory().answers.clear();
    memory().answers[key] = answer;
}

// The only parent of `commit`; none when it has none or several, or cannot be read.
std::optional<git_oid> only_parent(git_repository* repo, const git_oid& commit) {
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo, &commit) < 0) return std::nullopt;
    libgit::Commit owned(raw);
    if (git_commit_parentcount(owned.get()) != 1) return std::nullopt;
    const git_oid* parent = git_commit_parent_id(owned.get(), 0);
    if (!parent) return std::nullopt;
    return *parent;
}

// What `child`, made on `parent` alone, inherits of `parent`'s answer to a question about `other`.
std::optional<Answer> inherited(Question question, const git_oid& parent, const git_oid& other, const Answer& answer) {
    if (question == Question::descends) return Answer{{}, answer.descends || git_oid_equal(&parent, &other)};
    if (git_oid_equal(&answer.base, &parent)) return std::nullopt;
    return answer;
}

}  // namespace

int merge_base_of(git_oid* out, git_repository* repo, const git_oid& head, const git_oid& main) {
    const std::string repository = repository_of(repo);
    const std::string key = key_of(Question::merge_base, repository, head, main);
    if (auto answer = recalled(key)) {
        *out = answer->base;
        return 0;
    }
    if (auto parent = only_parent(repo, head)) {
        if (auto answer = recalled(key_of(Question::merge_base, repository, *parent, main))) {
            if (auto passed = inherited(Question::merge_base, *parent, main, *answer)) {
                remember(key, *passed);
                *out = passed->base;
                return 0;
            }
        }
    }
    git_oidarray bases{};
    if (int rc = git_merge_bases(&bases, repo, &head, &main); rc < 0) return rc;
    const std::size_t count = bases.count;
    if (count == 0) {
        git_oidarray_dispose(&bases);
        return GIT_ENOTFOUND;
    }
    // The first of the bases is the one `git_merge_base` answers.
    *out = bases.ids[0];
    git_oidarray_dispose(&bases);
    if (count == 1) remember(key, Answer{*out, false});
    return 0;
}

namespace {

// 0 when the store holds both commits, else the failure (and libgit2's error) of looking up the
// first it lacks.
int lookup_failure(git_repository* repo, const git_oid& commit, const git_oid& ancestor) {
    git_odb* odb = nullptr;
    if (const int rc = git_repository_odb(&odb, repo); rc < 0) return rc;
    int failure = 0;
    for (const git_oid* id : {&commit, &ancestor}) {
        if (git_odb_exists(odb, id)) continue;
        git_commit* found = nullptr;
        failure = git_commit_lookup(&found, repo, id);
        git_commit_free(found);
        if (failure < 0) break;
        failure = 0;
    }
    git_odb_free(odb);
    return failure;
}

}  // namespace

int descends_from(git_repository* repo, const git_oid& commit, const git_oid& ancestor) {
    const std::string repository = repository_of(repo);
    const std::string key = key_of(Question::descends, repository, commit, ancestor);
    if (auto answer = recalled(key)) return answer->descends ? 1 : 0;
    if (auto parent = only_parent(repo, commit)) {
        if (auto answer = recalled(key_of(Question::descends, repository, *parent, ancestor))) {
            auto passed = inherited(Question::descends, *parent, ancestor, *answer);
            remember(key, *passed);
            return passed->descends ? 1 : 0;
        }
    }
    // libgit2's walk loses a little memory each time it meets a commit the store lacks, so that
    // case is answered here, with the error libgit2's own look-up gives.
    if (const int missing = lookup_failure(repo, commit, ancestor)) return missing;
    const int rc = git_graph_descendant_of(repo, &commit, &ancestor);
    if (rc >= 0) remember(key, Answer{{}, rc == 1});
    return rc;
}

void note_new_commit(git_repository* repo, const git_oid& parent, const git_oid& child) {
    const std::string repository = repository_of(repo);
    std::lock_guard<std::mutex> held(memory().mutex);
    auto& answers = memory().answers;
    std::map<std::string, Answer> passed;
    for (Question question : {Question::merge_base, Question::descends}) {
        const std::string prefix = key_of(question, repository, parent);
        for (auto it = answers.lower_bound(prefix); it != answers.end() && it->first.compare(0, prefix.size(), prefix) == 0;
             ++it) {
            if (it->first.size() != prefix.size() + GIT_OID_RAWSZ) continue;
            git_oid other{};
            git_oid_fromraw(&other, reinterpret_cast<const unsigned char*>(it->first.data() + prefix.size()));
            if (auto answer = inherited(question, parent, other, it->second))
                passed[key_of(question, repository, child, other)] = *answer;
        }
    }
    if (answers.size() + passed.size() > MOST_ANSWERS) answers.clear();
    answers.merge(passed);
}

void forget_ancestry() {
    std::lock_guard<std::mutex> held(memory().mutex);
    memory().answers.clear();
}

}  // namespace checkpoint
