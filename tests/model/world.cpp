/*
 * Makes the edits of a user or an agent in a real folder, then reads that folder and a git
 * repository back so that the two can be compared by blob id. observe walks a folder into a Tree
 * whose entries carry the id git gives the same bytes, while Repository runs git as a child
 * process and keeps what it learned of commits, trees, ancestry and renames. make_edit turns an
 * Edit into file operations and answers with what then stands at the touched paths, or with the
 * reason it was skipped. Background and Grower own longer-lived children and list their pids in
 * one shared set until they are reaped. any_tree_holds knows only paths that new_commits has taken
 * in, and ignore_rules_of only .gitignore files read here before.
 */
#include "model/world.h"

#include <fcntl.h>
#include <git2.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

// Passed to every posix_spawnp below, so the children see this process's own environment, PATH
// included.
extern char** environ;

namespace model_trials {
namespace fs = std::filesystem;

namespace {

// Reads to the end of the file or pipe. A read broken off by a signal is tried again, another
// error throws, and the descriptor stays open for the caller to close.
std::string read_whole(int fd) {
    std::string bytes;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("read failed: ") + std::strerror(errno));
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

// Cuts line ends and spaces from the end only; spaces at the front stay.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// The text of each .gitignore that entry_at read, keyed by blob id. One map serves the whole
// process, so rules stay known after the file itself has changed or gone.
std::map<std::string, std::string>& ignore_rules_seen() {
    static std::map<std::string, std::string> seen;
    return seen;
}

// The entry at `path` (not followed), or nothing when there is none or it is a folder.
std::optional<Entry> entry_at(const fs::path& path) {
    // lstat describes the link itself, so a link to a folder is recorded as a link and a dangling
    // one still counts as an entry.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    Entry entry;
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        // Git stores a link as a blob that holds the target's text, so hashing the target gives an
        // id that compares directly with the one in a commit's tree.
        const std::string target = fs::read_symlink(path, ec).string();
        entry.kind = Entry::Kind::link;
        entry.blob = blob_id(target);
        entry.size = target.size();
        return entry;
    }
    // Pipes, sockets and devices are told apart before the open and never read.
    if (!S_ISREG(st.st_mode)) {
        entry.kind = Entry::Kind::other;
        return entry;
    }
    // The entry may change between lstat and open. O_NOFOLLOW makes the open fail on a link put
    // there since, and O_NONBLOCK keeps a pipe put there from hanging it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // A file that stands but can't be read is recorded as other, not as absent: nothing would tell
    // the caller that it was removed.
    if (fd < 0) {
        entry.kind = Entry::Kind::other;
        return entry;
    }
    std::string bytes;
    try {
        bytes = read_whole(fd);
    } catch (const std::exception&) {
        ::close(fd);
        entry.kind = Entry::Kind::other;
        return entry;
    }
    ::close(fd);
    // Only the owner's bit counts, as in git, which records a file as 100755 or 100644 and no
    // other mode.
    entry.exec = (st.st_mode & S_IXUSR) != 0;
    entry.blob = blob_id(bytes);
    entry.size = bytes.size();
    // Kept by content, so ignore_rules_of can later give the rules for any blob id this process
    // has met in a .gitignore.
    if (path.filename() == ".gitignore") ignore_rules_seen()[entry.blob] = bytes;
    return entry;
}

// Writes the file in place, making its parent folders first. A file that stands keeps its mode and
// inode, since 0644 applies to a new file only. A link at the last part of the path is refused by
// O_NOFOLLOW, so the bytes never land in the link's target.
void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from `done` until all are out.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may set errno itself and so hide why the write failed.
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "write " + path.string());
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// A file that can't be opened reads as empty, so callers that build on the old text, as set_line
// and append do, treat a missing file like an empty one.
std::string read_bytes(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    std::string bytes = read_whole(fd);
    ::close(fd);
    return bytes;
}

// Hexadecimal without prefix or padding: tag 255 gives "ff". The edits and Grower both mark their
// text with it, so a line can be traced back to the edit that wrote it.
std::string tag_text(std::uint32_t tag) {
    std::ostringstream out;
    out << std::hex << tag;
    return out.str();
}

std::string who(const Edit& edit) {
    return edit.actor == Actor::user ? std::string("the user") : "agent " + std::to_string(edit.session);
}

// Tagged lines: the body of a file an edit writes whole.
std::string tagged_lines(const Edit& edit, int count) {
    std::string text;
    for (int n = 0; n < count; ++n)
        text += "line " + std::to_string(n) + " written by " + who(edit) + " #" + tag_text(edit.tag) + "\n";
    return text;
}

// Bytes that depend on the tag alone: std::mt19937 gives the same sequence for the same seed on
// each run, so one tag makes one blob id. The result is 2048 bytes long.
std::string binary_bytes(std::uint32_t tag) {
    // The length is given because the literal holds null bytes; without it the string would end at
    // the first one.
    std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    std::mt19937 random(tag);
    while (bytes.size() < 2048) bytes.push_back(static_cast<char>(random() & 0xff));
    return bytes;
}

// Judges the entry itself, so a link to a regular file is not regular. The edits lean on this to
// skip links where they would rewrite a file.
bool is_regular(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool is_folder(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// True for a dangling link too, where a check that follows links would say that nothing is there.
bool stands(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The name with the first letter of its last part in the other case ("notes.txt": "Notes.txt").
std::string case_flipped(const std::string& path) {
    // Looks only behind the last slash and passes over characters that are no ASCII letters:
    // "src/2nd.c" becomes "src/2Nd.c". A name without a letter comes back unchanged, which
    // make_edit takes as a rename that can't be done.
    std::string flipped = path;
    const std::size_t slash = flipped.rfind('/');
    for (std::size_t at = slash == std::string::npos ? 0 : slash + 1; at < flipped.size(); ++at) {
        const char c = flipped[at];
        if (c >= 'a' && c <= 'z') {
            flipped[at] = static_cast<char>(c - 'a' + 'A');
            return flipped;
        }
        if (c >= 'A' && c <= 'Z') {
            flipped[at] = static_cast<char>(c - 'A' + 'a');
            return flipped;
        }
    }
    return flipped;
}

// Every file and link below `folder` (relative to `root`), for an edit that removes a folder.
void entries_below(const fs::path& root, const std::string& folder, std::map<std::string, std::optional<Entry>>& out) {
    // Notes each entry as gone while the folder still stands, so it has to run before the folder
    // is removed or renamed. What observe passes over, such as .git, is not noted.
    for (const auto& [path, entry] : observe(root / folder)) out[folder + "/" + path] = std::nullopt;
}

}  // namespace

// Runs a program to its end with `input` on its stdin, gathering stdout and stderr apart. One poll
// loop serves all three pipes under a single deadline, and the child is reaped before the return.
// A program that can't be started is told in `err`, with `code` left as Ran sets it.
Ran run_program(const std::vector<std::string>& argv, const fs::path& cwd, const std::string& input,
                std::chrono::milliseconds limit) {
    Ran ran;
    int in[2], out[2], err[2];
    // Close-on-exec keeps the pipe ends out of this child and of others spawned meanwhile. The
    // copies that dup2 makes on 0, 1 and 2 don't carry the flag, so the child keeps just those.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The folder is changed in the child alone; this process's own working folder stays as it is.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> args;
    // posix_spawnp wants pointers to non-const characters but doesn't change them. They point into
    // `argv`, which outlives the call.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // Answers with the error number itself instead of setting errno, which is why the message
    // below is made from `rc`. The child's pipe ends are closed here right after, or the reads
    // would never meet an end of file.
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        ran.err = "couldn't start " + argv.front() + ": " + std::strerror(rc);
        return ran;
    }
    std::size_t written = 0;
    // With nothing to send, stdin is closed at once, so a program that reads it meets the end of
    // file instead of waiting.
    if (input.empty()) {
        ::close(in[1]);
        in[1] = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    // Counts stdout and stderr. The loop goes on until both have ended and the input is written or
    // refused.
    int open_pipes = 2;
    while (open_pipes > 0 || in[1] >= 0) {
        // Rebuilt on each round from the descriptors still open; -1 marks one that is done.
        pollfd fds[3];
        int count = 0;
        if (out[0] >= 0) fds[count++] = {out[0], POLLIN, 0};
        if (err[0] >= 0) fds[count++] = {err[0], POLLIN, 0};
        if (in[1] >= 0) fds[count++] = {in[1], POLLOUT, 0};
        // Worked out anew on each round, so the limit bounds the whole run and not each wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // A poll broken off by a signal leaves every `revents` at 0, so the pass below does
        // nothing and the loop polls again.
        if (::poll(fds, static_cast<nfds_t>(count), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in[1]) {
                const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                // Closing stdin is what tells the child that the input is complete. A failed write
                // ends the input too, as the child may have stopped reading.
                if (n < 0 || written == input.size()) {
                    ::close(in[1]);
                    in[1] = -1;
                }
                continue;
            }
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (fds[i].fd == out[0] ? ran.out : ran.err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                (fds[i].fd == out[0] ? out[0] : err[0]) = -1;
                // Reached at the end of file or on a read error. An interrupted read leaves the
                // pipe counted, and it is polled again.
                --open_pipes;
            }
        }
    }
    if (timed_out) ::kill(pid, SIGKILL);
    for (int fd : {in[1], out[0], err[0]})
        if (fd >= 0) ::close(fd);
    int raw = 0;
    // Runs after a kill as well as after a normal end, so that no child stays behind as a zombie.
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    // An exit status is taken as it is; a child ended by a signal, as by the SIGKILL at the limit,
    // gives -1. Callers that test for 0 thus see both as failures.
    ran.code = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    if (timed_out) ran.err += "\ntimed out";
    return ran;
}

// The id git itself gives a blob with these bytes, so an entry read from disk compares directly
// with one listed by ls-tree. Nothing is written to a repository.
std::string blob_id(const std::string& bytes) {
    // A local static is set up once, on the first call, so libgit2 is started before the first
    // hash and not again for later ones.
    static const bool started = git_libgit2_init() > 0;
    (void)started;
    git_oid oid;
    if (git_odb_hash(&oid, bytes.data(), bytes.size(), GIT_OBJECT_BLOB) != 0) throw std::runtime_error("git_odb_hash");
    // One byte more than the hex digits, for the null that ends the text.
    char text[GIT_OID_HEXSZ + 1];
    git_oid_tostr(text, sizeof text, &oid);
    return text;
}

std::optional<std::string> ignore_rules_of(const std::string& blob) {
    // Nothing means that no .gitignore with this content has been read, which is not the same as
    // one that was read and is empty.
    const auto found = ignore_rules_seen().find(blob);
    if (found == ignore_rules_seen().end()) return std::nullopt;
    return found->second;
}

// A snapshot of files, links and other entries by path relative to `root`. Folders have no entry
// of their own, so an empty one leaves no trace, and a `root` that is missing or no folder gives
// an empty tree.
Tree observe(const fs::path& root) {
    Tree tree;
    std::error_code ec;
    if (!is_folder(root)) return tree;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Matches at any depth, so a nested repository's own files are listed while its .git is
        // not.
        if (it->path().filename() == ".git") {
            // Needed besides `continue`: the iterator would otherwise still enter the folder on
            // its next step.
            it.disable_recursion_pending();
            continue;
        }
        // With root "/w", the file "/w/src/main.c" is kept under "src/main.c", the form in which
        // ls-tree lists paths.
        if (auto entry = entry_at(it->path())) tree[it->path().lexically_relative(root).string()] = *entry;
    }
    return tree;
}

// For messages. The blob id is cut to its first 10 digits, so two entries that read alike are not
// proved equal.
std::string shown(const std::optional<Entry>& entry) {
    if (!entry) return "nothing";
    switch (entry->kind) {
        case Entry::Kind::file:
            return std::string(entry->exec ? "file 100755 " : "file 100644 ") + entry->blob.substr(0, 10) + " (" +
                   std::to_string(entry->size) + " bytes)";
        case Entry::Kind::link:
            return "link " + entry->blob.substr(0, 10);
        case Entry::Kind::other:
            return "other";
    }
    return "?";
}

// ---- the repository -----------------------------------------------------------------------------

std::string Repository::git(const std::vector<std::string>& args) const {
    // For commands that have to work: a failure throws and names the arguments. Where failure is
    // an answer, as for a ref that may not exist, try_git is used instead.
    auto out = try_git(args);
    if (!out) {
        std::string line;
        for (const auto& arg : args) line += " " + arg;
        throw std::runtime_error("git" + line + " failed");
    }
    return *out;
}

std::optional<std::string> Repository::try_git(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"git", "--git-dir", gitdir_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Runs in the current folder and names the repository by --git-dir. Only stdout reaches the
    // caller; what git said on stderr is dropped.
    Ran ran = run_program(argv);
    if (ran.code != 0) return std::nullopt;
    return ran.out;
}

// Answers with the commits in the object store that no earlier call took in, reachable from a ref
// or not. Each is parsed into commits_, and the paths of its tree join tree_paths_.
std::vector<std::string> Repository::new_commits() {
    std::vector<std::string> fresh;
    std::istringstream all(git({"cat-file", "--batch-all-objects", "--batch-check=%(objectname) %(objecttype)"}));
    for (std::string line; std::getline(all, line);) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos || line.compare(space + 1, std::string::npos, "commit") != 0) continue;
        const std::string id = line.substr(0, space);
        // insert tells whether the id was new, so a commit is returned once in this object's life
        // unless commit() takes its id out of seen_ again.
        if (seen_.insert(id).second) fresh.push_back(id);
    }
    if (fresh.empty()) return fresh;
    std::string input;
    for (const std::string& id : fresh) input += id + "\n";
    std::vector<std::string> argv{"git", "--git-dir", gitdir_.string(), "cat-file", "--batch"};
    // One child gets all ids on its stdin, one to a line, instead of one child for each commit.
    const Ran ran = run_program(argv, {}, input);
    if (ran.code != 0) throw std::runtime_error("git cat-file --batch failed: " + ran.err);
    std::size_t at = 0;
    while (at < ran.out.size()) {
        const std::size_t end = ran.out.find('\n', at);
        std::istringstream header(ran.out.substr(at, end - at));
        std::string id, type;
        std::size_t size = 0;
        header >> id >> type >> size;
        const std::string body = ran.out.substr(end + 1, size);
        // Each record is a header line, `size` bytes of body and a newline. For a 40-digit id, the
        // header "<id> commit 200" is 51 characters, so its newline is at 51, the body fills 52 to
        // 251, and the next header starts at 51 + 1 + 200 + 1 = 253.
        at = end + 1 + size + 1;
        Commit commit;
        commit.id = id;
        std::istringstream lines(body);
        std::string line;
        // The headers end at the first empty line, and the line after it is the subject. Stopping
        // there keeps a message line that starts with "tree " or "parent " from being taken for a
        // header.
        while (std::getline(lines, line) && !line.empty()) {
            if (line.starts_with("tree ")) commit.tree = line.substr(5);
            if (line.starts_with("parent ")) commit.parents.push_back(line.substr(7));
        }
        std::getline(lines, commit.subject);
        commits_[id] = commit;
        // Has to follow the store into commits_: tree_of_commit looks the commit up there and
        // would otherwise turn to commit(), which calls this method again.
        for (const auto& [path, entry] : tree_of_commit(id)) tree_paths_.insert(path);
    }
    return fresh;
}

const Commit& Repository::commit(const std::string& id) {
    if (!commits_.count(id)) {
        // Taking the id out of seen_ lets new_commits parse it even if it was met before. Whatever
        // else that call takes in counts as seen, so a later new_commits won't return it.
        seen_.erase(id);
        new_commits();
    }
    auto found = commits_.find(id);
    if (found == commits_.end()) throw std::runtime_error("no commit " + id);
    return found->second;
}

// The files of a commit by full path. Listings are kept by tree id and not by commit id, so
// commits with the same content share one, and a tree's id fixes its content, so a kept listing
// can't go stale.
const GitTree& Repository::tree_of_commit(const std::string& id) {
    const std::string tree = commits_.count(id) ? commits_.at(id).tree : commit(id).tree;
    auto found = trees_.find(tree);
    if (found != trees_.end()) return found->second;
    GitTree entries;
    // With -z the paths come unquoted and end in a null byte, so names with spaces, quotes or line
    // ends arrive as they are.
    const std::string listing = git({"ls-tree", "-r", "-z", "--full-tree", tree});
    std::size_t at = 0;
    while (at < listing.size()) {
        const std::size_t end = listing.find('\0', at);
        const std::string item = listing.substr(at, end - at);
        at = end == std::string::npos ? listing.size() : end + 1;
        // An item reads "100644 blob <id>", a tab, then the path. The first tab is the divider,
        // since a path may hold tabs of its own.
        const std::size_t tab = item.find('\t');
        if (tab == std::string::npos) continue;
        std::istringstream head(item.substr(0, tab));
        GitEntry entry;
        std::string type;
        head >> entry.mode >> type >> entry.blob;
        entries[item.substr(tab + 1)] = entry;
    }
    return trees_.emplace(tree, std::move(entries)).first->second;
}

// The path has to match in its exact spelling, also when the folder folds case.
std::optional<GitEntry> Repository::at(const std::string& commit, const std::string& path) {
    const GitTree& tree = tree_of_commit(commit);
    auto found = tree.find(path);
    if (found == tree.end()) return std::nullopt;
    return found->second;
}

std::vector<std::string> Repository::moves_of(const std::string& ref) const {
    std::vector<std::string> moves;
    // The ref's reflog, newest first. The closing "--" makes git read `ref` as a revision and
    // never as a path. A ref git can't list gives an empty answer.
    const auto listed = try_git({"log", "-g", "--format=%H", ref, "--"});
    if (!listed) return moves;
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) moves.push_back(line);
    return moves;
}

// The commit a ref stands for; "^{commit}" peels an annotated tag and refuses anything that leads
// to no commit. With a worktree, git runs inside it, so HEAD means that worktree's own HEAD.
std::optional<std::string> Repository::resolve(const std::string& ref, const fs::path& worktree) const {
    std::vector<std::string> argv;
    if (worktree.empty())
        argv = {"git", "--git-dir", gitdir_.string(), "rev-parse", "--verify", "-q", ref + "^{commit}"};
    else
        argv = {"git", "-C", worktree.string(), "rev-parse", "--verify", "-q", ref + "^{commit}"};
    const Ran ran = run_program(argv);
    if (ran.code != 0) return std::nullopt;
    return trimmed(ran.out);
}

const std::set<std::string>& Repository::ancestry(const std::string& id) {
    auto found = ancestry_.find(id);
    if (found != ancestry_.end()) return found->second;
    std::set<std::string> ids;
    // rev-list names the commit itself too, so the set holds `id` along with all its ancestors. It
    // can be kept for good because a commit's parents never change.
    std::istringstream lines(git({"rev-list", id}));
    for (std::string line; std::getline(lines, line);) ids.insert(line);
    return ancestry_.emplace(id, std::move(ids)).first->second;
}

std::vector<std::string> Repository::merge_bases(const std::string& a, const std::string& b) {
    std::vector<std::string> bases;
    // git merge-base exits with 1 when the two share no ancestor, so unrelated histories give an
    // empty list and don't throw.
    std::istringstream lines(try_git({"merge-base", "--all", a, b}).value_or(""));
    for (std::string line; std::getline(lines, line);)
        if (!trimmed(line).empty()) bases.push_back(trimmed(line));
    return bases;
}

// An empty answer means that fsck exited with 0 and said nothing beyond the kinds of line passed
// over here.
std::string Repository::fsck_problems() const {
    const Ran ran = run_program({"git", "--git-dir", gitdir_.string(), "fsck", "--full", "--strict", "--no-progress"});
    std::string reported;
    std::istringstream lines(ran.out + ran.err);
    for (std::string line; std::getline(lines, line);) {
        // A .gitignore an actor made a link is recorded as it stands; git's warning is about that
        // actor's content, not the repository's health.
        if (line.starts_with("warning in tree ") && line.find(": gitignoreSymlink: ") != std::string::npos) continue;
        // Objects that no ref reaches are normal in a repository in use, so dangling ones are no
        // problem to report.
        if (!line.starts_with("dangling ") && !line.starts_with("notice: ") && !line.empty()) reported += line + "; ";
    }
    // A failing exit code is reported even when each line was passed over.
    if (ran.code != 0 || !reported.empty())
        return "git fsck --full --strict (exit " + std::to_string(ran.code) + "): " + reported;
    return {};
}

bool Repository::any_tree_holds(const std::string& path) const { return tree_paths_.count(path) > 0; }

// Whether at least one of these commits holds exactly this content at this path; the mode is not
// compared.
bool Repository::blob_in(const std::set<std::string>& ids, const std::string& path, const std::string& blob) {
    for (const std::string& id : ids) {
        auto entry = at(id, path);
        if (entry && entry->blob == blob) return true;
    }
    return false;
}

std::string Repository::blob_bytes(const std::string& blob) const {
    if (auto kept = blobs_.find(blob); kept != blobs_.end()) return kept->second;
    std::string bytes = git({"cat-file", "blob", blob});
    // Blobs under 1 MiB are kept; larger ones are fetched from git on each call, so that they
    // don't pile up in memory.
    if (bytes.size() < (1u << 20)) blobs_.emplace(blob, bytes);
    return bytes;
}

// Old path to new path for the renames git detects between two commits, kept for each ordered
// pair: from a to b and from b to a are separate answers.
const std::map<std::string, std::string>& Repository::renames(const std::string& from, const std::string& to) {
    const auto key = std::make_pair(from, to);
    if (auto known = renames_.find(key); known != renames_.end()) return known->second;
    std::map<std::string, std::string>& found = renames_[key];
    std::istringstream listed(git({"diff-tree", "-r", "-M", "--name-status", "-z", from, to}));
    for (std::string status; std::getline(listed, status, '\0');) {
        std::string path, other;
        if (!std::getline(listed, path, '\0')) break;
        // With -z a rename or copy is a status followed by two paths, other changes by one. The
        // second path is read before the test for 'R', so a copy's is consumed too; left unread,
        // it would be taken for the next status.
        if (!status.empty() && (status[0] == 'R' || status[0] == 'C') && std::getline(listed, other, '\0') &&
            status[0] == 'R')
            found[path] = other;
    }
    return found;
}

// ---- the fixture and the edits ------------------------------------------------------------------

std::map<std::string, std::string> fixture_files() {
    std::map<std::string, std::string> files;
    const auto numbered = [](const std::string& name, int count) {
        std::string text;
        for (int n = 0; n < count; ++n) text += "line " + std::to_string(n) + " of " + name + "\n";
        return text;
    };
    files["notes.txt"] = numbered("the notes", 12);
    files["todo.md"] = numbered("the list", 8);
    files["src/main.c"] = numbered("main", 14);
    files["src/util.h"] = numbered("util", 6);
    files["docs/guide.md"] = numbered("the guide", 10);
    files["README.md"] = numbered("the readme", 5);
    files[FIXTURE_SCRIPT] = "#!/bin/sh\necho run\n";
    Edit logo;
    logo.tag = 1;
    files["logo.png"] = binary_bytes(logo.tag);
    files[".gitignore"] = "*.log\nbuild/\n";
    files["debug.log"] = "an ignored log\n";
    return files;
}

std::string growth(std::uint32_t tag, int lines) {
    std::string text = "growing #" + tag_text(tag) + "\n";
    for (int n = 0; n < lines; ++n) text += "grown line " + std::to_string(n) + " #" + tag_text(tag) + "\n";
    return text;
}

// Folds ASCII letters only. Names that differ in the case of other letters stay different here.
std::string folded(const std::string& path) {
    std::string out = path;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Swaps each part of `path` for the name its folder lists under the same folded form. Where the
// disk has "src/main.c", "SRC/Main.c" gives "src/main.c" with `listed` true, and "SRC/new.c" gives
// "src/new.c" with `listed` false.
std::string spelled_as_listed(const fs::path& root, const std::string& path, bool* listed) {
    std::string spelled;
    fs::path dir = root;
    bool all = true;
    std::istringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');) {
        if (all) {
            bool found = false;
            std::error_code ec;
            for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (folded(name) == folded(part)) {
                    part = name;
                    found = true;
                    break;
                }
            }
            // After the first part that isn't found there is no folder left to look in, so the
            // remaining parts are kept as asked.
            all = found;
            dir /= part;
        }
        spelled += (spelled.empty() ? "" : "/") + part;
    }
    if (listed) *listed = all;
    return spelled;
}

namespace {

// Whether the folder lists a file or link at `path` under this very spelling.
bool listed_as(const fs::path& root, const std::string& path) {
    bool listed = false;
    // entry_at answers nothing for a folder, so a folder listed under this spelling doesn't count.
    return spelled_as_listed(root, path, &listed) == path && listed && entry_at(root / path).has_value();
}

// On a folder that folds case: the entries an edit made, each under the spelling the folder lists
// now, and every spelling of its paths that stood before (`before`) and is listed no more as
// removed (a rename onto a name another spelling held replaced that entry).
std::map<std::string, std::optional<Entry>> as_listed(const fs::path& root,
                                                      const std::map<std::string, std::optional<Entry>>& entries,
                                                      const std::set<std::string>& before) {
    std::map<std::string, std::optional<Entry>> out;
    for (const auto& [at, entry] : entries) {
        // Three cases: an entry noted as gone stays under its own spelling, one that stands is
        // read again under the listed spelling, and one that is no longer listed is left out.
        bool listed = false;
        const std::string spelled = spelled_as_listed(root, at, &listed);
        if (!entry)
            out[at] = std::nullopt;
        else if (listed)
            out[spelled] = entry_at(root / spelled);
    }
    for (const std::string& was : before)
        if (!out.count(was) && !listed_as(root, was)) out[was] = std::nullopt;
    return out;
}

}  // namespace

// Carries out one edit and answers with the touched paths, each with the entry that now stands
// there or nothing where it is gone. An edit that doesn't fit what is on disk sets `skipped`. The
// checks come before the first change in most kinds, and errors thrown during the edit are caught
// and become `skipped` as well.
Made make_edit(const fs::path& root, const Edit& edit, const std::string& written_path, bool folds_case,
               const std::string& apps_copy) {
    Made made;
    // A given `written_path` takes the place of the edit's own path; it is reported back in
    // `made.path`, respelled where the folder folds case.
    std::string path = written_path.empty() ? edit.path : written_path;
    // A walk offers a folder it does not enter (a nested repository) with a slash at the end.
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // The spellings the folder lists for the paths the edit touches, before it.
    std::set<std::string> listed_before;
    // Remembers a spelling only when it is on disk now, for as_listed to compare with after the
    // edit. It has to run before the files are touched, as the old spelling can't be read back
    // later.
    const auto note_listed = [&](const std::string& at) {
        bool listed = false;
        const std::string spelled = spelled_as_listed(root, at, &listed);
        if (listed) listed_before.insert(spelled);
        return spelled;
    };
    if (folds_case) {
        path = note_listed(path);
        if (edit.kind == EditKind::rename) note_listed(edit.other);
        if (edit.kind == EditKind::case_rename) note_listed(case_flipped(path));
    }
    made.path = path;
    const fs::path file = root / path;
    // Reads the entry back from disk instead of working it out from what was written, so the
    // answer is what a later observe would find.
    const auto record = [&](const std::string& at) { made.entries[at] = entry_at(root / at); };
    try {
        switch (edit.kind) {
            case EditKind::set_line: {
                if (stands(file) && !is_regular(file)) {
                    made.skipped = path + " is no file";
                    break;
                }
                std::vector<std::string> lines;
                std::istringstream in(read_bytes(file));
                for (std::string line; std::getline(in, line);) lines.push_back(line);
                const std::string tagged = "line set by " + who(edit) + " #" + tag_text(edit.tag);
                if (lines.empty()) lines.push_back("a new file of " + who(edit));
                if (static_cast<std::size_t>(edit.line) < lines.size())
                    lines[static_cast<std::size_t>(edit.line)] = tagged;
                else
                    lines.push_back(tagged);
                std::string text;
                // Each line gets a line end, so a last line that had none gains one.
                for (const std::string& line : lines) text += line + "\n";
                write_bytes(file, text);
                record(path);
                break;
            }
            case EditKind::append: {
                if (stands(file) && !is_regular(file)) {
                    made.skipped = path + " is no file";
                    break;
                }
                std::string text = read_bytes(file);
                // Without this the tagged text would run on in an unfinished last line and change
                // that line instead of adding one.
                if (!text.empty() && text.back() != '\n') text += "\n";
                text += "appended by " + who(edit) + " #" + tag_text(edit.tag) + "\n";
                write_bytes(file, text);
                record(path);
                break;
            }
            // These kinds differ in the path the edit carries; the writing is the same but for
            // binary, which gets bytes instead of lines.
            case EditKind::write:
            case EditKind::binary:
            case EditKind::refused_name:
            case EditKind::junk_name:
            case EditKind::ignored_file: {
                if (stands(file) && !is_regular(file)) {
                    made.skipped = path + " is no file";
                    break;
                }
                write_bytes(file, edit.kind == EditKind::binary ? binary_bytes(edit.tag) : tagged_lines(edit, 6));
                record(path);
                break;
            }
            case EditKind::big_file: {
                write_bytes(file, "a big file #" + tag_text(edit.tag) + "\n");
                // Grows the file by its length alone, without writing the bytes out: they read as
                // zeros. The tag makes sizes differ, so tag 5000 gives 10485760 + 904 = 10486664
                // bytes.
                fs::resize_file(file, (10u << 20) + edit.tag % 4096);
                record(path);
                break;
            }
            case EditKind::remove: {
                if (!stands(file)) {
                    made.skipped = path + " is not there";
                    break;
                }
                if (is_folder(file)) {
                    // The names have to be gathered first; after remove_all there is nothing left
                    // to list.
                    entries_below(root, path, made.entries);
                    fs::remove_all(file);
                } else {
                    made.entries[path] = std::nullopt;
                    fs::remove(file);
                }
                break;
            }
            case EditKind::rename:
            case EditKind::case_rename: {
                std::string to = edit.kind == EditKind::rename ? edit.other : case_flipped(path);
                if (folds_case && edit.kind == EditKind::rename) {
                    // The new name as asked, in the folders the folder lists.
                    const std::size_t slash = to.rfind('/');
                    if (slash != std::string::npos)
                        to = spelled_as_listed(root, to.substr(0, slash)) + to.substr(slash);
                }
                // `to == path` is also the case of a name without a letter to flip. A regular file
                // at the new name is no obstacle: rename replaces it.
                if (!stands(file) || is_folder(file) || is_folder(root / to) || to == path) {
                    made.skipped = path + " can't be renamed to " + to;
                    break;
                }
                fs::create_directories((root / to).parent_path());
                if (::rename(file.c_str(), (root / to).c_str()) != 0)
                    throw std::system_error(errno, std::generic_category(), "rename");
                made.entries[path] = std::nullopt;
                record(to);
                break;
            }
            case EditKind::exec_on:
            case EditKind::exec_off: {
                if (!is_regular(file)) {
                    made.skipped = path + " is no file";
                    break;
                }
                // A mode already as asked is no edit: the file holds what it held, and any write
                // of the file after it loses nothing of the actor's.
                if (const auto held = entry_at(file); held && held->exec == (edit.kind == EditKind::exec_on)) {
                    made.skipped = path + (held->exec ? " is executable already" : " is not executable already");
                    break;
                }
                fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                                edit.kind == EditKind::exec_on ? fs::perm_options::add : fs::perm_options::remove);
                record(path);
                break;
            }
            case EditKind::link_inside:
            case EditKind::link_outside:
            case EditKind::link_dangling: {
                if (is_folder(file)) {
                    made.skipped = path + " is a folder";
                    break;
                }
                std::string target = "missing/nowhere";
                if (edit.kind == EditKind::link_outside) target = "/etc/hostname";
                // A relative target is resolved from the link's own folder, so a link at "src/x"
                // needs "../notes.txt" to reach the notes at the top.
                if (edit.kind == EditKind::link_inside)
                    target = path.find('/') == std::string::npos ? "notes.txt" : "../notes.txt";
                std::error_code ec;
                // create_symlink fails where something stands, so an old file or link goes first.
                // The error code version is used because a missing file is fine here.
                fs::remove(file, ec);
                fs::create_directories(file.parent_path());
                fs::create_symlink(target, file);
                record(path);
                break;
            }
            case EditKind::to_folder: {
                if (!is_regular(file)) {
                    made.skipped = path + " is no file";
                    break;
                }
                // The file has to go first, as a folder can't be made under a name that a file
                // holds.
                fs::remove(file);
                made.entries[path] = std::nullopt;
                write_bytes(file / "inside.txt", tagged_lines(edit, 2));
                record(path + "/inside.txt");
                break;
            }
            case EditKind::to_file: {
                if (!is_folder(file)) {
                    made.skipped = path + " is no folder";
                    break;
                }
                entries_below(root, path, made.entries);
                fs::remove_all(file);
                write_bytes(file, tagged_lines(edit, 3));
                record(path);
                break;
            }
            case EditKind::grow: {
                if (stands(file) && !is_regular(file)) {
                    made.skipped = path + " is no file";
                    break;
                }
                // Writes the heading line only. The file has to exist before a Grower is started
                // on it, because Grower opens without creating; `grows` tells the caller that this
                // edit calls for one.
                write_bytes(file, growth(edit.tag, 0));
                made.grows = true;
                record(path);
                break;
            }
            case EditKind::folder_rename: {
                const std::string to = edit.other.empty() ? path + "-moved" : edit.other;
                // A target that stands is refused unless it differs from the path in case alone:
                // on a folder that folds case, "Docs" stands because it is "docs" itself.
                if (!is_folder(file) || to == path || (stands(root / to) && folded(to) != folded(path))) {
                    made.skipped = path + " can't be renamed to " + to;
                    break;
                }
                if (folds_case) note_listed(to);
                // The old names are noted before the move and the new ones after it, since observe
                // reads what is on disk.
                entries_below(root, path, made.entries);
                fs::create_directories((root / to).parent_path());
                if (::rename(file.c_str(), (root / to).c_str()) != 0)
                    throw std::system_error(errno, std::generic_category(), "rename");
                made.moved_to = to;
                // A copy the app had named beside its entry, or had put in the entry's place, moves
                // along with the folder: it stays the app's, which takes it away, and is no file of
                // the actor's.
                const auto apps = [&](const std::string& below) {
                    // The app's copy is known by its path before the move, so the old folder name
                    // is put back in front of the part below it before the two are compared.
                    const std::string was = path + "/" + below;
                    return !apps_copy.empty() && (folds_case ? folded(was) == folded(apps_copy) : was == apps_copy);
                };
                // The slash put in front lets the search match a name directly in the folder as
                // well as one deeper down.
                for (const auto& [below, entry] : observe(root / to))
                    if (("/" + below).find("/.tolvane-") == std::string::npos && !apps(below))
                        made.entries[to + "/" + below] = entry;
                break;
            }
            case EditKind::dated_edit: {
                if (stands(file) && !is_regular(file)) {
                    made.skipped = path + " is no file";
                    break;
                }
                // The same number of bytes, so that only the content and the time tell the edit.
                std::string text = read_bytes(file);
                const std::string mark = tag_text(edit.tag);
                // A text shorter than the mark is padded with spaces to the mark's length, so this
                // is the one case in which the size changes.
                if (text.size() < mark.size()) text.resize(mark.size(), ' ');
                // Puts the mark at the very end but before a closing line end. With "abc def" plus
                // a line end (8 bytes) and the mark "1f", the position is 8 - 2 - 1 = 5, which
                // gives "abc d1f" and the same line end.
                text.replace(text.size() - mark.size() - (text.ends_with("\n") && text.size() > mark.size() ? 1 : 0),
                             mark.size(), mark);
                write_bytes(file, text);
                // Hours ahead of the clock (a clock set back since) or behind it (an archive
                // unpacked with its times, a file copied with them kept).
                const auto hours = std::chrono::hours(edit.line % 2 == 1 ? 3 : -3 - edit.line % 5);
                const timespec when{std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + hours), 0};
                // Access time and modification time, in that order. They are set after the write,
                // which would otherwise stamp the file with the present.
                const timespec times[2] = {when, when};
                ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
                record(path);
                break;
            }
            case EditKind::many_files: {
                if (stands(file)) {
                    made.skipped = path + " is there already";
                    break;
                }
                // At least one file is made, also for a line number of 0 or below.
                const int count = std::max(1, edit.line);
                for (int n = 0; n < count; ++n) {
                    // A hundred files to a folder: number 250 becomes "d2/f250.txt" below the
                    // path.
                    const std::string at = path + "/d" + std::to_string(n / 100) + "/f" + std::to_string(n) + ".txt";
                    write_bytes(root / at, "generated file " + std::to_string(n) + " #" + tag_text(edit.tag) + "\n");
                    record(at);
                }
                break;
            }
            case EditKind::git_checkout:
            case EditKind::git_stash:
            case EditKind::git_reset:
            case EditKind::git_split:
            case EditKind::git_gc: {
                // Git decides by itself which files it touches, so the edit's entries are found by
                // comparing the folder before and after.
                const Tree was = observe(root);
                // Commits and stashes need an identity; giving it on the command line makes them
                // independent of the machine's git settings.
                const std::vector<std::string> who_commits = {"-c", "user.name=Agent", "-c",
                                                              "user.email=agent@example.invalid"};
                std::vector<std::vector<std::string>> steps;
                const auto git = [&](std::vector<std::string> args) {
                    std::vector<std::string> argv{"git"};
                    argv.insert(argv.end(), who_commits.begin(), who_commits.end());
                    argv.insert(argv.end(), args.begin(), args.end());
                    steps.push_back(std::move(argv));
                };
                if (edit.kind == EditKind::git_checkout) git({"checkout", "-q", "main"});
                if (edit.kind == EditKind::git_stash) git({"stash", "-q", "--include-untracked"});
                if (edit.kind == EditKind::git_reset) git({"reset", "-q", "--hard"});
                if (edit.kind == EditKind::git_split) {
                    git({"-c", "core.splitIndex=true", "add", "-A"});
                    git({"-c", "core.splitIndex=true", "commit", "-q", "--allow-empty", "-m",
                         "agent: split index #" + tag_text(edit.tag)});
                }
                if (edit.kind == EditKind::git_gc) git({"gc", "-q"});
                for (const auto& step : steps) {
                    const Ran ran = run_program(step, root);
                    if (ran.code != 0) {
                        made.skipped = "git refused: " + ran.err.substr(0, 200);
                        // Leaves the loop over the steps only, so a commit isn't tried after a
                        // failed add. The comparison below still runs and records what git changed
                        // before it refused.
                        break;
                    }
                }
                const Tree now = observe(root);
                // Entries that are gone or differ. A file that gave way to a folder counts as
                // gone, since observe doesn't list folders.
                for (const auto& [at, entry] : was)
                    if (auto there = now.find(at); there == now.end() || !(there->second == entry))
                        made.entries[at] = there == now.end() ? std::nullopt : std::optional<Entry>(there->second);
                // Entries that were not there before, which the first pass can't meet.
                for (const auto& [at, entry] : now)
                    if (!was.count(at)) made.entries[at] = entry;
                // A git that did nothing to the files still did its work (the index split, the
                // objects packed, HEAD on another branch).
                if (made.skipped.empty()) made.git_ran = true;
                break;
            }
            case EditKind::stale_lock:
            case EditKind::git_commit:
                // Nothing is touched for these two kinds; the answer carries only the reason.
                made.skipped = "made by the driver";
                break;
            case EditKind::nested_repo: {
                if (stands(file)) {
                    made.skipped = path + " is there already";
                    break;
                }
                write_bytes(file / "lib.c", "int lib_" + tag_text(edit.tag) + ";\n");
                const std::vector<std::vector<std::string>> steps = {
                    {"git", "init", "-q"},
                    {"git", "add", "lib.c"},
                    {"git", "-c", "user.name=Nested", "-c", "user.email=nested@example.invalid", "commit", "-q", "-m",
                     "nested"}};
                // The order matters: init makes the repository that add and commit then work on,
                // all of them run inside the new folder.
                for (const auto& step : steps)
                    if (run_program(step, file).code != 0) throw std::runtime_error("git in the nested repository failed");
                record(path + "/lib.c");
                break;
            }
        }
    } catch (const std::exception& e) {
        // Entries noted before the error may no longer be true: if remove_all stops halfway, files
        // already noted as gone may still stand. Each noted path is therefore read again from
        // disk.
        made.skipped = std::string("the file system refused: ") + e.what();
        // What the failed edit left stands, and is recorded as the actor's.
        for (auto& [at, entry] : made.entries) entry = entry_at(root / at);
    }
    // Comes after the catch, so the entries of an edit that failed are respelled as well.
    if (folds_case && !made.entries.empty()) made.entries = as_listed(root, made.entries, listed_before);
    return made;
}

// ---- the growing file ---------------------------------------------------------------------------

namespace {
// Pids of children that live on between calls. Each is added right after its start and taken out
// only once reaped, because the system may give the number to another process from then on.
std::set<pid_t>& growers() {
    static std::set<pid_t> pids;
    return pids;
}
}  // namespace

// Covers Background and Grower children. Those of run_program are never in the set, as they are
// reaped before it returns.
const std::set<pid_t>& own_children() { return growers(); }

// Starts a program and returns while it runs, with stdout and stderr joined in one pipe that
// wait() reads. It throws when the program can't be started, so an object that exists had a
// running child.
Background::Background(const std::vector<std::string>& argv, const fs::path& cwd) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets an empty stdin, so it can't read from or wait on this process's own.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The destructor doesn't run when a constructor throws, so the read end has to be closed here.
    if (rc != 0) {
        ::close(out[0]);
        pid_ = -1;
        throw std::runtime_error("couldn't start " + argv.front() + ": " + std::strerror(rc));
    }
    out_ = out[0];
    growers().insert(pid_);
}

// A child nobody waited for is killed and reaped here. After a wait() pid_ is -1 and only the pipe
// is left to close.
Background::~Background() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        (void)wait(std::chrono::seconds(10));
    }
    if (out_ >= 0) ::close(out_);
}

// Gathers the output until the pipe ends, then reaps the child. At the limit the child is killed
// and `err` says so. It can be used once: a later call finds no pid and returns an empty Ran.
Ran Background::wait(std::chrono::milliseconds limit) {
    Ran ran;
    if (pid_ <= 0) return ran;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool open = out_ >= 0;
    while (open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid_, SIGKILL);
            ran.err += "timed out";
            break;
        }
        pollfd ready{out_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline decides.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n > 0) ran.out.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) open = false;
    }
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    // After waitpid, so that own_children names the pid for as long as the system holds it for
    // this child.
    growers().erase(pid_);
    pid_ = -1;
    ran.code = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return ran;
}

// Forks a writer that appends tagged lines to `file` until it is killed, and returns once the
// writer has opened the file or failed to. The file has to exist already.
Grower::Grower(const fs::path& file, std::uint32_t tag) : tag_(tag) {
    const std::string tag_hex = tag_text(tag);
    // A shared mapping stays one memory across fork: the child's count shows up here, where an
    // ordinary variable would be copied and stay at 0.
    void* shared = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) throw std::runtime_error("mmap failed");
    written_ = static_cast<std::uint64_t*>(shared);
    *written_ = 0;
    // The writer holds the file open before the operation starts, as a program appending to it
    // does: one forked child the machine's load kept from its open until the operation had taken the
    // file away met no file, wrote nothing, and the trials took the file's removal (its bytes in the
    // operation's record) for lost growth.
    int opened[2] = {-1, -1};
    if (::pipe2(opened, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(opened[0]);
        ::close(opened[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        ::close(opened[0]);
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        // The answer is sent on failure too, so the parent is not left waiting.
        const char said = fd < 0 ? 'n' : 'y';
        // _exit leaves the forked child without running exit handlers or flushing the stdio
        // buffers it copied from the parent.
        if (::write(opened[1], &said, 1) != 1 || fd < 0) ::_exit(1);
        ::close(opened[1]);
        // Lines as `growth` makes them; the count goes on from the lines already there.
        for (int n = 0;; ++n) {
            const std::string line = "grown line " + std::to_string(n) + " #" + tag_hex + "\n";
            // Each line goes out in one write. A short or failed one ends the child before the
            // count moves, so the count covers whole lines only.
            if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
            // Stored after the write: the file may be one line ahead of the count, but never
            // behind it. The release pairs with the acquire in ends_as_written.
            __atomic_store_n(written_, static_cast<std::uint64_t>(n + 1), __ATOMIC_RELEASE);
            // Three milliseconds between lines, so at most some 330 lines a second.
            const timespec pause{0, 3'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }
    growers().insert(pid_);
    ::close(opened[1]);
    char said = 0;
    // Waits for the byte, whatever it says. If the child died without sending it, the read ends as
    // well, because the parent has closed its own write end.
    while (::read(opened[0], &said, 1) < 0 && errno == EINTR) {
    }
    ::close(opened[0]);
}

Grower::~Grower() {
    stop();
    // The mapping outlives stop(), so the count can still be read once the writer is dead; it goes
    // only here, after the child that writes to it.
    if (written_) ::munmap(written_, sizeof(std::uint64_t));
}

// Whether `bytes` end with the last line the writer got out, which tells if growth was lost. With
// no line counted there is nothing to look for, and the answer is true.
bool Grower::ends_as_written(const std::string& bytes) const {
    const std::uint64_t lines = written_ ? __atomic_load_n(written_, __ATOMIC_ACQUIRE) : 0;
    if (lines == 0) return true;
    for (const std::uint64_t n : {lines - 1, lines})
        if (bytes.ends_with("grown line " + std::to_string(n) + " #" + tag_text(tag_) + "\n")) return true;
    return false;
}

// Takes the line with its line end. Only the shape and the tag are checked, not whether the number
// was reached.
bool Grower::wrote_line(const std::string& line) const {
    const std::string head = "grown line ", tail = " #" + tag_text(tag_) + "\n";
    if (line.size() <= head.size() + tail.size() || !line.starts_with(head) || !line.ends_with(tail)) return false;
    const std::string count = line.substr(head.size(), line.size() - head.size() - tail.size());
    return count.find_first_not_of("0123456789") == std::string::npos;
}

// Kills and reaps the writer, after which the file grows no more. Calling it again does nothing,
// so the destructor can do so after an explicit stop.
void Grower::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    growers().erase(pid_);
    pid_ = -1;
}

}  // namespace model_trials
