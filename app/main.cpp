// The executable's entry point: all logic lives in the core library.
#include <chrono>

#include "app/run.h"
#include "lib/managed.h"
#include "tasks/tasks.h"

int main(int argc, char** argv) {
    const int code = tolvane::run(argc, argv);
    // Background work gets a moment to finish before the statics it may use are destroyed. The
    // pool is closed before the states are forgotten: no queued task runs after that, and a task
    // still running past the limit holds the states it uses.
    tasks::close_for_exit(std::chrono::seconds(2));
    tolvane::managed::clear();
    return code;
}
