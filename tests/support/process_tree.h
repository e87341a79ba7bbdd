// A program under test and everything it started, seen and stopped as a power cut would stop them:
// the tree of processes below one, read from /proc; every one of them stopped first (so none can
// start another meanwhile), then all killed; and the orphans such a kill leaves (a git child still
// writing) waited for by a driver that made itself their child subreaper.
//
// Thread-safety: every function reads /proc afresh and may be called from any thread; the
// subreaper setting belongs to the whole process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

// Makes this process the reaper of its orphaned descendants; throws std::runtime_error when the
// kernel refuses.
void become_subreaper();

// `root` and every process below it, as far as /proc shows them now.
std::set<pid_t> process_tree(pid_t root);

// Stops `root` and every process below it with SIGSTOP (again and again until no new one shows),
// then sends each SIGKILL. Does not wait for any of them.
void stop_and_kill_tree(pid_t root);

// The files below one of `roots` that `root` or a process below it holds open for writing, as
// /proc names them (an unnamed file shows as "<folder>/#<n> (deleted)").
std::vector<std::string> files_open_for_writing(pid_t root, const std::vector<std::filesystem::path>& roots);

// The processes whose parent is this one, but for those in `known`.
std::vector<pid_t> adopted_children(const std::set<pid_t>& known);

// Waits for the children this process adopted (but those in `known`: its own children it goes on
// with) to end and reaps them; one still running after `patience` is killed. Answers how many
// there were.
int wait_for_orphans(const std::set<pid_t>& known, std::chrono::milliseconds patience = std::chrono::seconds(60));

}  // namespace testing_support
