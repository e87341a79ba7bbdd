/*
 * Turns the path macros that the build defines into path objects for the tests. Each accessor
 * holds its own function-local static, built from its macro on the first call and returned by
 * reference, so callers share one object and need not copy it. Nothing here checks that a path
 * exists.
 */
#include "support/build_paths.h"

namespace testing_support {

const std::filesystem::path& tolvane_binary() {
    // Being local, the object is built when first asked for, so static initialisers in other
    // source files can call this without depending on initialisation order. The language also
    // makes that first construction safe when several threads arrive together.
    static const std::filesystem::path path(TOLVANE_BINARY);
    return path;
}

const std::filesystem::path& source_dir() {
    static const std::filesystem::path path(TOLVANE_SOURCE_DIR);
    return path;
}

const std::filesystem::path& tests_dir() {
    static const std::filesystem::path path(TOLVANE_TESTS_DIR);
    return path;
}

const std::filesystem::path& port_holder_binary() {
    static const std::filesystem::path path(TOLVANE_PORT_HOLDER);
    return path;
}

const std::filesystem::path& transcript_replay_binary() {
    static const std::filesystem::path path(TOLVANE_TRANSCRIPT_REPLAY);
    return path;
}

const std::filesystem::path& download_fake_binary() {
    static const std::filesystem::path path(TOLVANE_DOWNLOAD_FAKE);
    return path;
}

const std::filesystem::path& printing_program_binary() {
    static const std::filesystem::path path(TOLVANE_PRINTING_PROGRAM);
    return path;
}

const std::filesystem::path& shared_library_binary() {
    static const std::filesystem::path path(TOLVANE_SHARED_LIBRARY);
    return path;
}

const std::filesystem::path& passthrough_binary() {
    static const std::filesystem::path path(TOLVANE_PASSTHROUGH);
    return path;
}

const std::filesystem::path& build_dir() {
    static const std::filesystem::path path(TOLVANE_BUILD_DIR);
    return path;
}

const std::filesystem::path& cmake_program() {
    static const std::filesystem::path path(TOLVANE_CMAKE);
    return path;
}

const std::filesystem::path& cpack_program() {
    static const std::filesystem::path path(TOLVANE_CPACK);
    return path;
}

}  // namespace testing_support
