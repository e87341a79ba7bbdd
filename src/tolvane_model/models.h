// The on-device models: the built-in table of the two GGUF files the local server can load, the
// folder they live in, which one suits this machine's memory, and whether a file is complete.
//
// Thread-safety: every function may be called from any thread. `models_dir` and `is_downloaded`
// touch the disk (the folder is made when missing); `total_ram_bytes` makes one system call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ground/result.h"
#include "lib/hook.h"

namespace tolvane_model {

// One model of the built-in table. The table is constant; tests may build entries of their own.
struct ModelEntry {
    std::string_view id;     // stored in the selection and passed by the commands
    std::string_view label;  // shown to the user
    std::string_view maker;
    std::string_view hub_path;  // the file's path on the model hub, after its base address
    std::string_view file;      // the file name in the models folder
    std::uint64_t size_bytes;   // the complete file's exact size
    std::uint64_t recommended_ram_bytes;
};

// "qwen3.5-4b" then "qwen3.5-9b": the order of every listing.
std::span<const ModelEntry> catalog();

// The entry whose id equals `id` exactly (case-sensitive, nothing trimmed); none otherwise.
const ModelEntry* find_model(std::string_view id);

// The memory at and above which the larger model is the default: 20 GiB.
inline constexpr std::uint64_t LARGE_MODEL_RAM_BYTES = 21474836480ULL;

// "qwen3.5-9b" when `total_ram` is known and at least 20 GiB; else "qwen3.5-4b".
const ModelEntry& default_model(std::optional<std::uint64_t> total_ram);

// The download address: the model hub's base address (settings) followed by the entry's path.
std::string model_url(const ModelEntry& entry);

// The `mastra` folder of the machine's agents folder, made when missing. Error: the machine
// folder's own text, or "create <folder>: <system text>".
tolvane::Result<std::filesystem::path> models_dir();

// The entry's file in the models folder; the folder's error when it cannot be had.
tolvane::Result<std::filesystem::path> model_path(const ModelEntry& entry);

// Whether the entry's file (links followed) is a file of exactly `size_bytes` bytes. Any failure
// (no folder, no file, not a regular file) is "no". Never opens the file.
bool is_downloaded(const ModelEntry& entry);

// The machine's total memory in bytes, or none (then "tolvane model: cannot read total RAM:
// <system text>" is logged). Tests replace it to pick the machine's size.
extern tolvane::Hook<std::optional<std::uint64_t>()> total_ram_bytes;

}  // namespace tolvane_model
