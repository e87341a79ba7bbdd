// The configuration context `run` builds the application from: the built-in record and package
// (src/config), the window icon and the embedded web UI (src/assets).
//
// Thread-safety: a built Context is read-only and may be shared.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "assets/assets.h"
#include "config/config.h"

namespace tolvane::context {

struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> rgba;  // straight RGBA, rows top to bottom
};

struct Context {
    config::Record record;
    config::PackageInfo package;
    // Decoded from the first icon at build time; 32 x 32, every pixel opaque.
    Icon default_window_icon;
    std::shared_ptr<const assets::Store> assets;
};

// Builds the context around `store` (by default the embedded one). Cannot fail: every value is
// checked when the program is compiled.
Context build_context(assets::Store store);
Context build_context();

}  // namespace tolvane::context
