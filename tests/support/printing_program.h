// Programs of this machine for the update install's tests: the installer refuses a bin/tolvane that
// is not an ELF program of this machine, or that does not answer `--version` with the offered
// version, so the builds the tests install are real programs, each printing its version, made from
// one helper built with the tests; and the ways such a program may still fail to run here.
//
// Thread-safety: the functions keep no state.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// The bytes of a program of this machine that prints `text` (at most 200 bytes) and exits 0; a
// text ">/some/file" makes one that writes its arguments, joined by spaces, as a line into that
// file instead. Run as `--version` (alone) it answers as the app does, "Tolvane Desktop
// <version>\n", and prints or writes nothing else. Throws std::runtime_error when the helper is
// missing.
std::string printing_program(std::string_view text, std::string_view version);

// `program` (a `printing_program`) that never answers `--version`: it waits until it is killed.
std::string never_answering_its_version(std::string program);

// `program` marked as built for another machine type (its ELF header's machine field: aarch64 here,
// x86_64 on an aarch64 machine): what a release for another platform holds.
std::string for_another_machine(std::string program);

// `program` naming a loader (its PT_INTERP) that no machine has, "/no/such/loader.so": what a build
// for another C library or system of the same processor holds (a musl build names
// /lib/ld-musl-x86_64.so.1). Throws std::runtime_error when it names no loader.
std::string with_a_missing_loader(std::string program);

// `program` whose first needed library (DT_NEEDED) is "libabsent.so", which no machine has: what
// a build linked against a library this machine lacks holds. The loader then ends it with code 127.
// Throws std::runtime_error when it needs no library.
std::string needing_a_missing_library(std::string program);

// `program` whose need of the C library's version "GLIBC_2.34" reads "GLIBC_2.99" (its hash mended
// to match): what a build made on a newer distribution holds. The loader then ends it
// with code 1. Throws std::runtime_error when it needs no such version.
std::string needing_a_newer_c_library(std::string program);

// The path of the C library this process loaded, as the loader names it in its errors.
std::string loaded_c_library();

// The path of the library named `file_name` ("libstdc++.so.6") that this process loaded. Throws
// std::runtime_error when it loaded none of that name. `needing_a_missing_library` renames the
// printing program's first need, libstdc++.so.6: a copy of it named libabsent.so lets that program
// run again, where the loader is told to look.
std::string loaded_library(std::string_view file_name);

// The bytes of a shared library of this machine (tests/fakes/standalone/shared_library.cpp): an
// ELF file of this machine's kind with no program in it, which dies by SIGSEGV when run.
std::string a_shared_library();

}  // namespace testing_support
