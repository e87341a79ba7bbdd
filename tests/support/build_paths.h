// Where the build put the programs the tests start, and where the source tree is.
//
// These are absolute paths of this clone. They are compiled into build_paths.cpp alone, so that
// every other test object is the same in any clone and the compiler cache can share it.
#pragma once

#include <filesystem>

namespace testing_support {

// The built app (build/tolvane).
const std::filesystem::path& tolvane_binary();
// The source tree's root and its tests/ folder.
const std::filesystem::path& source_dir();
const std::filesystem::path& tests_dir();
// Helper programs built with the tests.
const std::filesystem::path& port_holder_binary();
const std::filesystem::path& transcript_replay_binary();
// The fake download service as a program (tests/fakes/standalone/download_fake_main.cpp).
const std::filesystem::path& download_fake_binary();
// The program that prints the text written into it (tests/fakes/standalone/printing_program_main.cpp).
const std::filesystem::path& printing_program_binary();
// A shared library with nothing in it (tests/fakes/standalone/shared_library.cpp).
const std::filesystem::path& shared_library_binary();
// The FUSE passthrough program (tests/tools/passthrough.cpp); tests mount it through
// passthrough_folder.h.
const std::filesystem::path& passthrough_binary();
// The configured build folder (the one holding build/tolvane), and the CMake and CPack programs
// that configured it: the install tests install and package that build.
const std::filesystem::path& build_dir();
const std::filesystem::path& cmake_program();
const std::filesystem::path& cpack_program();

}  // namespace testing_support
