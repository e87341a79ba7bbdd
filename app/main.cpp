// The executable's entry point: all logic lives in the core library.
#include <chrono>

#include "app/run.h"
#include "tasks/tasks.h"

int main(int argc, char** argv) {
    const int code = tolvane::run(argc, argv);
    // Background work gets a moment to finish before the statics it may use are destroyed.
    tasks::close_for_exit(std::chrono::seconds(2));
    return code;
}
