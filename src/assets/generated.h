// The tables the build generates from `ui/` and `icons/32x32.png` (tools/assetgen), linked into
// the executable: the compressed files, their script and page hashes, and the default window
// icon. Only `assets` and `config` read them; everyone else goes through `assets::Store`.
//
// Thread-safety: constant data; safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace assets::generated {

// One file of `ui/`: its key ("/" and the path below `ui/`) and where its brotli stream lies in
// the blob. Sorted by key, in byte order.
struct FileEntry {
    std::string_view key;
    std::size_t offset;
    std::size_t size;
};

// An HTML page's inline-script hash sources, in document order. Sorted by key.
struct PageEntry {
    std::string_view key;
    std::span<const std::string_view> hashes;
};

inline constexpr std::size_t ICON_WIDTH = 32;
inline constexpr std::size_t ICON_HEIGHT = 32;
using IconPixels = std::array<std::uint8_t, ICON_WIDTH * ICON_HEIGHT * 4>;

std::span<const FileEntry> files();
// Every compressed file, back to back.
std::span<const std::uint8_t> blob();
// The hash source of every ".js" and ".mjs" file, sorted in byte order.
std::span<const std::string_view> script_hashes();
std::span<const PageEntry> pages();
// Straight RGBA, rows top to bottom, decoded from `icons/32x32.png` at build time.
const IconPixels& icon_rgba();

}  // namespace assets::generated
