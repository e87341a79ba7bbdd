// Managed states: one instance per type for the whole process, registered at start-up and reached
// by type from anywhere (as command arguments through the Invocation).
//
// Thread-safety: registration happens on the main thread before the loop runs; lookups may run on
// any thread. The states themselves guard their own contents.
#pragma once

#include <memory>
#include <typeindex>
#include <typeinfo>

namespace tolvane::managed {

namespace detail {
// Registering a type twice stops the process (each state is registered exactly once).
void put(std::type_index type, const char* name, std::shared_ptr<void> state);
std::shared_ptr<void> find(std::type_index type);
[[noreturn]] void missing(const char* name);
}  // namespace detail

template <class T>
void manage(std::shared_ptr<T> state) {
    detail::put(typeid(T), typeid(T).name(), std::static_pointer_cast<void>(std::move(state)));
}

// The state, or nullptr when it was never registered.
template <class T>
T* try_get() {
    return static_cast<T*>(detail::find(typeid(T)).get());
}

// The state, shared: for work that may outlive the end of `run` (a pool task), which `clear` must
// not pull the state from under. nullptr when it was never registered or is already forgotten.
template <class T>
std::shared_ptr<T> try_hold() {
    return std::static_pointer_cast<T>(detail::find(typeid(T)));
}

// The state; a missing one is a programming error and stops the process.
template <class T>
T& get() {
    T* state = try_get<T>();
    if (!state) detail::missing(typeid(T).name());
    return *state;
}

// Forgets every state (tests and the end of `run`).
void clear();

}  // namespace tolvane::managed
