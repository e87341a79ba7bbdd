// The on-device model table, its folder, the default by memory and the completeness check.
#include "tolvane_model/models.h"

#include <array>
#include <system_error>

#include "config/settings.h"
#include "logging/logging.h"
#include "machine/machine.h"
#include "platform/system_info.h"

namespace tolvane_model {
namespace {

constexpr std::string_view MODELS_TARGET = "tolvane_desktop_lib::tolvane_model";

// Positions matter: default_model takes entry 0 as the smaller model and entry 1 as the larger. A
// changed file needs its new exact byte count too, or is_downloaded will answer no for a complete
// download.
constexpr std::array<ModelEntry, 2> MODELS_TABLE{{
    {"qwen3.5-4b", "Qwen3.5 4B", "Alibaba", "/Qwen_Qwen3.5-4B-GGUF/resolve/main/Qwen_Qwen3.5-4B-Q4_K_M.gguf",
     "Qwen_Qwen3.5-4B-Q4_K_M.gguf", 3013027808ULL, 8589934592ULL},
    {"qwen3.5-9b", "Qwen3.5 9B", "Alibaba", "/Qwen_Qwen3.5-9B-GGUF/resolve/main/Qwen_Qwen3.5-9B-Q4_K_M.gguf",
     "Qwen_Qwen3.5-9B-Q4_K_M.gguf", 6169341984ULL, 17179869184ULL},
}};

std::optional<std::uint64_t> models_read_total_ram() {
    auto total = platform::read_total_memory();
    if (!total) {
        logging::warn(MODELS_TARGET, "tolvane model: cannot read total RAM: " + total.error());
        return std::nullopt;
    }
    return *total;
}

}  // namespace

std::span<const ModelEntry> catalog() { return MODELS_TABLE; }

const ModelEntry* find_model(std::string_view id) {
    for (const ModelEntry& entry : MODELS_TABLE) {
        // The pointer is into the constant table, so callers may keep it for the life of the
        // program.
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

const ModelEntry& default_model(std::optional<std::uint64_t> total_ram) {
    // The threshold is higher than the larger model's own recommended memory: a machine with 16
    // GiB meets the recommendation of 17179869184 bytes but still gets the smaller model by
    // default. Unknown memory does as well.
    if (total_ram && *total_ram >= LARGE_MODEL_RAM_BYTES) return MODELS_TABLE[1];
    return MODELS_TABLE[0];
}

std::string model_url(const ModelEntry& entry) { return config::model_hub_base() + std::string(entry.hub_path); }

tolvane::Result<std::filesystem::path> models_dir() { return machine::agent_dir("mastra"); }

tolvane::Result<std::filesystem::path> model_path(const ModelEntry& entry) {
    auto folder = models_dir();
    if (!folder) return tolvane::fail(folder.error());
    return *folder / std::filesystem::path(std::string(entry.file));
}

bool is_downloaded(const ModelEntry& entry) {
    auto path = model_path(entry);
    if (!path) return false;
    // The error_code overloads report a missing file through `error` instead of throwing.
    std::error_code error;
    // status() follows links; only a regular file has a length worth comparing.
    if (!std::filesystem::is_regular_file(*path, error) || error) return false;
    const auto length = std::filesystem::file_size(*path, error);
    // A partial download has a different length and so counts as absent. Only the length is
    // compared, not the contents.
    return !error && length == entry.size_bytes;
}

tolvane::Hook<std::optional<std::uint64_t>()> total_ram_bytes{models_read_total_ram};

}  // namespace tolvane_model
