// Runs one step of a sequence whose failures must not stop the steps after it (the setup hook's
// background steps, a destroyed window's teardown): what the step throws is logged at error level
// with the step's name, and the sequence goes on.
// Thread-safety: none of its own; the step decides.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "logging/logging.h"

namespace tolvane {

template <class Step>
void run_logged(std::string_view what, Step&& step) noexcept {
    try {
        step();
    } catch (const std::exception& e) {
        logging::error(logging::ROOT, std::string(what) + " failed: " + e.what());
    } catch (...) {
        logging::error(logging::ROOT, std::string(what) + " failed with an unknown exception");
    }
}

}  // namespace tolvane
