// The start-up record.
#include "app/startup_trace.h"

#include <mutex>
#include <utility>

namespace tolvane {
namespace {

struct Trace {
    std::mutex mutex;
    std::vector<std::string> steps;
};

Trace& trace() {
    static Trace* t = new Trace;  // steps may be recorded by threads that outlive main
    return *t;
}

}  // namespace

void record_startup_step(std::string name) {
    std::lock_guard<std::mutex> lock(trace().mutex);
    trace().steps.push_back(std::move(name));
}

std::vector<std::string> startup_trace() {
    std::lock_guard<std::mutex> lock(trace().mutex);
    return trace().steps;
}

void clear_startup_trace() {
    std::lock_guard<std::mutex> lock(trace().mutex);
    trace().steps.clear();
}

}  // namespace tolvane
