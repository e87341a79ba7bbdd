// A test that must have the built program bind the sign-in's fixed port (127.0.0.1:8920, the one
// address the identity provider sends the browser back to) shares that port with every other test
// run on the machine: CTest's resource lock orders the tests of one run, not two runs side by side.
// Such a test waits for the port first and skips, naming the program that holds it, when it
// stays taken.
//
// Thread-safety: any thread; it binds the port a moment at a time and reads /proc.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace testing_support {

// Waits up to `within` until 127.0.0.1:`port` can be bound (SO_REUSEADDR, as the sign-in binds it). None once the port is free; else
// the reason to skip: "the test needs 127.0.0.1:<port>, the product's fixed port, and <holder>
// (another test's app, or another run's)", where <holder> is "127.0.0.1:<port> is held by
// <program> (pid <n>)", or "it stays taken" when no process this user may look into holds it.
std::optional<std::string> fixed_port_taken(std::uint16_t port,
                                            std::chrono::milliseconds within = std::chrono::minutes(3));

}  // namespace testing_support
