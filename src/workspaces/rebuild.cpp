// The sessions a workspace's private folder holds, read from its worktree files and its private
// repository.
#include "workspaces/rebuild.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "ground/utf8.h"
#include "lib/write_atomic.h"
#include "libgit/libgit.h"
#include "logging/logging.h"

namespace workspaces {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view REBUILD_TARGET = "tolvane_desktop_lib::workspaces";
// A worktree's `.git` file and its HEAD hold one short line.
constexpr std::uint64_t SMALL_FILE = 4096;
// How far back the histories are read for a session's saved name.
constexpr int HISTORY_LIMIT = 5000;

bool is_session_id(const std::string& name) {
    return name.rfind("session-", 0) == 0 && name.size() > 8 &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
           });
}

// The first line of a small regular file, without its line end; none when it is anything else.
std::optional<std::string> first_line(const fs::path& file) {
    auto text = tolvane::read_or_none(file, SMALL_FILE);
    if (!text) return std::nullopt;
    const std::size_t end = text->find_first_of("\r\n");
    return end == std::string::npos ? *text : text->substr(0, end);
}

// The branch of the worktree at `worktree`, when its `.git` file names a worktree of `gitdir`.
std::optional<std::string> registered_branch(const fs::path& worktree, const fs::path& gitdir) {
    const auto link = first_line(worktree / ".git");
    if (!link || link->rfind("gitdir: ", 0) != 0) return std::nullopt;
    const fs::path admin = fs::path(link->substr(8)).lexically_normal();
    if (admin.parent_path() != (gitdir / "worktrees").lexically_normal()) return std::nullopt;
    const auto head = first_line(admin / "HEAD");
    constexpr std::string_view REF = "ref: refs/heads/";
    if (!head || head->rfind(REF, 0) != 0) return std::nullopt;
    std::string branch = head->substr(REF.size());
    if (branch.rfind("session/", 0) != 0) return std::nullopt;
    return branch;
}

// The commits of the first-parent chain from `tip`, newest first, at most HISTORY_LIMIT.
std::vector<git_oid> first_parents(git_repository* repo, const git_oid& tip) {
    std::vector<git_oid> chain;
    git_oid at = tip;
    while (chain.size() < static_cast<std::size_t>(HISTORY_LIMIT)) {
        git_commit* raw = nullptr;
        if (git_commit_lookup(&raw, repo, &at) != 0) break;
        libgit::Commit commit(raw);
        chain.push_back(at);
        if (git_commit_parentcount(commit.get()) == 0) break;
        at = *git_commit_parent_id(commit.get(), 0);
    }
    return chain;
}

struct OidLess {
    bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_cmp(&a, &b) < 0; }
};

// The session's name as its last Save recorded it: "Merge session: <name>" on `main`, the newest
// whose second parent lies on the session's first-parent chain.
std::map<std::string, std::string> saved_names(const fs::path& gitdir, const std::map<std::string, std::string>& branches) {
    std::map<std::string, std::string> names;
    libgit::init();
    git_repository* raw = nullptr;
    if (git_repository_open_bare(&raw, gitdir.c_str()) != 0) return names;
    libgit::Repository repo(raw);
    git_oid main_tip;
    if (git_reference_name_to_id(&main_tip, repo.get(), "refs/heads/main") != 0) return names;
    std::map<git_oid, std::string, OidLess> session_of;  // a commit on a session's chain, to its id
    for (const auto& [id, branch] : branches) {
        git_oid tip;
        if (git_reference_name_to_id(&tip, repo.get(), ("refs/heads/" + branch).c_str()) != 0) continue;
        for (const git_oid& commit : first_parents(repo.get(), tip)) session_of.emplace(commit, id);
    }
    constexpr std::string_view MERGED = "Merge session: ";
    for (const git_oid& on_main : first_parents(repo.get(), main_tip)) {
        git_commit* commit_raw = nullptr;
        if (git_commit_lookup(&commit_raw, repo.get(), &on_main) != 0) continue;
        libgit::Commit commit(commit_raw);
        if (git_commit_parentcount(commit.get()) < 2) continue;
        const std::string_view summary = git_commit_summary(commit.get()) ? git_commit_summary(commit.get()) : "";
        if (summary.rfind(MERGED, 0) != 0 || summary.size() == MERGED.size()) continue;
        const auto session = session_of.find(*git_commit_parent_id(commit.get(), 1));
        if (session == session_of.end()) continue;
        names.emplace(session->second, std::string(summary.substr(MERGED.size())));  // the newest stays
    }
    return names;
}

}  // namespace

std::string session_name_from_branch(std::string_view branch) {
    std::string slug(branch.substr(branch.rfind('/') == std::string_view::npos ? 0 : branch.rfind('/') + 1));
    const std::size_t hex = slug.rfind('-');
    if (hex != std::string::npos && slug.size() - hex - 1 == 6 &&
        std::all_of(slug.begin() + static_cast<std::ptrdiff_t>(hex) + 1, slug.end(),
                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
        slug.resize(hex);
    else if (slug.size() == 6 && std::all_of(slug.begin(), slug.end(), [](char c) {
                 return std::isxdigit(static_cast<unsigned char>(c)) != 0;
             }))
        slug.clear();  // an empty slug: "session/-3fa9c1"
    std::replace(slug.begin(), slug.end(), '-', ' ');
    if (slug.empty()) return "Session";
    slug[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(slug[0])));
    return slug;
}

std::vector<project_records::PersistedSession> sessions_on_disk(const fs::path& workspace) {
    const fs::path gitdir = workspace / "git";
    std::vector<project_records::PersistedSession> found;
    std::error_code ec;
    for (fs::directory_iterator it(workspace / "sessions", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string id = it->path().filename().string();
        struct stat st {};
        if (!is_session_id(id) || ::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        const auto branch = registered_branch(it->path(), gitdir);
        if (!branch) continue;
        if (!utf8::valid(*branch)) {
            // The record is JSON and must name the branch exactly: a branch another tool renamed
            // to bytes that are not UTF-8 would make every save of the folder fail.
            logging::warn(REBUILD_TARGET, "workspaces: the session " + logging::outside_value(id) +
                                              " is on a branch whose name is not UTF-8 (" +
                                              logging::outside_value(*branch) + "); it is left out");
            continue;
        }
        project_records::PersistedSession session;
        session.id = id;
        session.branch = *branch;
        session.worktree_path = utf8::lossy(it->path().native());
        found.push_back(std::move(session));
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    std::map<std::string, std::string> branches;
    for (const auto& session : found) branches.emplace(session.id, session.branch);
    const std::map<std::string, std::string> saved = found.empty() ? std::map<std::string, std::string>{}
                                                                    : saved_names(gitdir, branches);
    for (auto& session : found) {
        const auto name = saved.find(session.id);
        session.name = name != saved.end() ? name->second : session_name_from_branch(session.branch);
        logging::info(REBUILD_TARGET, "workspaces: found the session " + logging::outside_value(session.id) + " (" +
                                          logging::outside_value(session.name) + ") in the private folder");
    }
    return found;
}

}  // namespace workspaces
