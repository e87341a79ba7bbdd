/*
 * Defines the default time limit that `install_uv` reads per install.
 */
#include "runtime/upstream.h"

namespace runtime {

// Gives 600000 ms, the count a timeout error prints.
tolvane::Hook<std::chrono::milliseconds()> upstream_install_limit{
    [] { return std::chrono::milliseconds(std::chrono::minutes(10)); }};

}  // namespace runtime
