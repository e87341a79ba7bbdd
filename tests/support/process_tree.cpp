/*
 * Works on snapshots of /proc: one scan maps each process to its parent, and the tree walk and the
 * search for adopted children are both drawn from that map. Stopping a tree and listing its open
 * files start from the tree walk. To collect what a kill leaves behind, a driver becomes the
 * subreaper first, then kills the tree, then waits for the orphans, which by then are its own
 * children.
 */
#include "support/process_tree.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace testing_support {
namespace {

// Each process's parent, for every process that could be read (one that ends meanwhile fails the
// read with ESRCH: read with stdio, which says so).
std::map<pid_t, pid_t> parents_of_all() {
    std::map<pid_t, pid_t> parents;
    DIR* proc = ::opendir("/proc");
    if (!proc) return parents;
    while (const dirent* entry = ::readdir(proc)) {
        // Entries that are not processes, such as "self", give 0 and are skipped.
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::string text(512, '\0');
        FILE* stat = std::fopen(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), "r");
        if (!stat) continue;
        // A failed read gives an empty text, which the missing parenthesis below then skips. The
        // 512 bytes need only reach the parent's pid, near the start of the line.
        text.resize(std::fread(text.data(), 1, text.size(), stat));
        std::fclose(stat);
        // The name may itself hold a parenthesis, so the last one counts: "12 (a) b) S 7" gives
        // state S and parent 7.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        parents[pid] = parent;
    }
    ::closedir(proc);
    return parents;
}

}  // namespace

void become_subreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("cannot become the subreaper");
}

std::set<pid_t> process_tree(pid_t root) {
    const std::map<pid_t, pid_t> parents = parents_of_all();
    std::set<pid_t> tree{root};
    // Repeats until a pass adds nothing, because the map runs in pid order and a child may have a
    // lower pid than its parent. With 300 below root 100 and 200 below 300, the first pass adds
    // 300 and the second 200.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : parents)
            if (tree.count(parent) && tree.insert(pid).second) grew = true;
    }
    return tree;
}

void stop_and_kill_tree(pid_t root) {
    std::set<pid_t> stopped;
    // A process may have forked just before its stop took hold, so the tree is read again until a
    // round finds nobody new, at most 50 times.
    for (int round = 0; round < 50; ++round) {
        bool grew = false;
        for (const pid_t pid : process_tree(root))
            if (stopped.insert(pid).second) {
                ::kill(pid, SIGSTOP);
                grew = true;
            }
        if (!grew) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Kills from the collected set rather than a fresh scan: once a parent dies, its children get
    // another parent and would drop out of the tree.
    for (const pid_t pid : stopped) ::kill(pid, SIGKILL);
}

std::vector<std::string> files_open_for_writing(pid_t root, const std::vector<std::filesystem::path>& roots) {
    std::vector<std::string> open;
    for (const pid_t pid : process_tree(root)) {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        DIR* dir = ::opendir(fds.c_str());
        if (!dir) continue;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            char target[4096];
            const ssize_t n = ::readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target);
            // readlink adds no NUL and cuts silently, so a full buffer counts as a path cut short.
            if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
            const std::string path(target, static_cast<std::size_t>(n));
            bool below = false;
            // The added slash keeps "/tmp/ab/x" from counting as below "/tmp/a".
            for (const std::filesystem::path& folder : roots) below = below || path.starts_with(folder.string() + "/");
            if (!below) continue;
            // The flags line is octal. 0100001 has access mode 1, write-only, and is listed;
            // 0100000 is read-only and is not. A file open through two such descriptors appears
            // twice.
            std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry->d_name);
            for (std::string line; std::getline(info, line);)
                if (line.starts_with("flags:") && (std::stoul(line.substr(6), nullptr, 8) & O_ACCMODE) != O_RDONLY)
                    open.push_back(path);
        }
        ::closedir(dir);
    }
    return open;
}

// Children this process started itself match too, so the caller has to name them in `known`. An
// ended child still shows until it is reaped.
std::vector<pid_t> adopted_children(const std::set<pid_t>& known) {
    std::vector<pid_t> found;
    const pid_t self = ::getpid();
    for (const auto& [pid, parent] : parents_of_all())
        if (parent == self && !known.count(pid)) found.push_back(pid);
    return found;
}

int wait_for_orphans(const std::set<pid_t>& known, std::chrono::milliseconds patience) {
    int count = 0;
    // One deadline covers the whole call, not each child.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        // Scanned afresh each round, since an orphan that ends can leave children of its own to
        // this process. A killed one is reaped and counted in a later round.
        const auto left = adopted_children(known);
        if (left.empty()) return count;
        for (const pid_t pid : left) {
            int raw = 0;
            if (::waitpid(pid, &raw, WNOHANG) == pid)
                ++count;
            else if (std::chrono::steady_clock::now() > deadline)
                ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace testing_support
