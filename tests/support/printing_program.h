// Programs of this machine for the update install's tests: the installer refuses a bin/tolvane that
// is not an ELF program of this machine, so the builds the tests install are real programs, each
// printing its version, made from one helper built with the tests.
//
// Thread-safety: the functions keep no state.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// The bytes of a program of this machine that prints `text` (at most 200 bytes) and exits 0; a
// text ">/some/file" makes one that writes its arguments, joined by spaces, as a line into that
// file instead. Throws std::runtime_error when the helper is missing.
std::string printing_program(std::string_view text);

// `program` marked as built for another machine type (its ELF header's machine field: aarch64 here,
// x86_64 on an aarch64 machine): what a release for another platform holds.
std::string for_another_machine(std::string program);

// `program` naming a loader (its PT_INTERP) that no machine has, "/no/such/loader.so": what a build
// for another C library or system of the same processor holds (a musl build names
// /lib/ld-musl-x86_64.so.1). Throws std::runtime_error when it names no loader.
std::string with_a_missing_loader(std::string program);

}  // namespace testing_support
