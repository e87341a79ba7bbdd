// Managed states: the process-wide registry of one state per type.
#include "lib/managed.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace tolvane::managed {
namespace {

struct Registry {
    std::shared_mutex mutex;  // guards `states`; lookups share it
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::string readable_type(const char* mangled) {
    int status = 0;
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string out = (status == 0 && plain) ? plain : mangled;
    std::free(plain);
    return out;
}

// A registration fault is a programming error that no caller can handle: say which type and stop.
[[noreturn]] void stop(const char* what, const char* mangled) {
    std::fprintf(stderr, "managed state %s: %s\n", what, readable_type(mangled).c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace

namespace detail {

void put(std::type_index type, const char* name, std::shared_ptr<void> state) {
    bool inserted = false;
    {
        std::unique_lock<std::shared_mutex> lock(registry().mutex);
        inserted = registry().states.emplace(type, std::move(state)).second;
    }
    if (!inserted) stop("registered twice", name);
}

std::shared_ptr<void> find(std::type_index type) {
    std::shared_lock<std::shared_mutex> lock(registry().mutex);
    auto it = registry().states.find(type);
    return it == registry().states.end() ? nullptr : it->second;
}

void missing(const char* name) { stop("never registered (manage<T>() must run at start-up before get<T>())", name); }

}  // namespace detail

void clear() {
    std::unordered_map<std::type_index, std::shared_ptr<void>> gone;
    {
        std::unique_lock<std::shared_mutex> lock(registry().mutex);
        gone.swap(registry().states);
    }
    // The states are destroyed here, outside the lock, so a destructor may look up others.
}

}  // namespace tolvane::managed
