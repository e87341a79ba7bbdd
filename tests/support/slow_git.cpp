/*
 * Writes a shell script that numbers its calls in a file beside it and hands each one to
 * /usr/bin/git. Early calls replace the script by exec; later ones run git as a child that the
 * script stops and continues in turn, then waits for to pass on its exit code.
 */
#include "support/slow_git.h"

#include <fstream>
#include <stdexcept>

namespace testing_support {
namespace fs = std::filesystem;

fs::path write_slow_git(const fs::path& folder, int slow_call, std::chrono::milliseconds slow_wait) {
    fs::create_directories(folder);
    const fs::path program = folder / "git";
    const fs::path count = folder / "calls";
    {
        std::ofstream script(program, std::ios::trunc);
        // With `slow_call` 3, the first two calls get n=1 and n=2 and reach the exec; the third
        // reads 2, gets n=3 and takes the slow branch.
        script << "#!/bin/sh\n"
               << "n=$(( $(cat '" << count.string() << "' 2>/dev/null || echo 0) + 1 ))\n"
               << "echo $n > '" << count.string() << "'\n"
               << "echo \"$n $*\" >> '" << count.string() << ".log'\n"
               << "if [ \"$n\" -ge " << slow_call << " ]; then\n"
               << "  /usr/bin/git \"$@\" <&0 &\n"
               << "  pid=$!\n"
               << "  end=$(( $(date +%s%N) / 1000000 + " << slow_wait.count() << " ))\n"
               << "  while kill -0 $pid 2>/dev/null && [ $(( $(date +%s%N) / 1000000 )) -lt $end ]; do\n"
               << "    kill -STOP $pid 2>/dev/null; sleep 0.045; kill -CONT $pid 2>/dev/null; sleep 0.005\n"
               << "  done\n"
               << "  kill -CONT $pid 2>/dev/null\n"
               << "  wait $pid\n"
               << "  exit $?\n"
               << "fi\n"
               << "exec /usr/bin/git \"$@\"\n";
        if (!script) throw std::runtime_error("couldn't write " + program.string());
    }
    fs::permissions(program, fs::perms::owner_all);
    // Resets the count, so a folder used again starts from call 1.
    std::ofstream(count, std::ios::trunc) << "0\n";
    std::ofstream(count.string() + ".log", std::ios::trunc).close();
    return program;
}

}  // namespace testing_support
