// Finding the child programs a test's core left running, by their command line: a model server
// started with a file of the test's own temporary HOME can only be one of this test's.
//
// Reads /proc of this machine; processes of other users are skipped, and a process that ended
// (a zombie included, whose command line is empty) is never named.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// The arguments of process `pid`, the program first; none when it is gone or has ended.
std::optional<std::vector<std::string>> command_line(pid_t pid);

// The live processes of this user whose command line holds an argument exactly equal to
// `argument`, in ascending pid order.
std::vector<pid_t> processes_with_argument(const std::string& argument);

// SIGKILL to every process `processes_with_argument` names: a test's clean-up, so a fault in the
// code under test leaves no program behind.
void kill_processes_with_argument(const std::string& argument);

// The bytes waiting in the stdin pipe of process `pid`, read through a second reader of it; 0 when
// that cannot be read (the process gone, its input no pipe).
int bytes_in_stdin_pipe(pid_t pid);

}  // namespace testing_support
