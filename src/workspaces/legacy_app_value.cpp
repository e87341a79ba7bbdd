// The earlier build's application-wide store, read for one value.
#include "workspaces/legacy_app_value.h"

#include <string>

#include "lib/write_atomic.h"
#include "platform/folders.h"

namespace workspaces::first_run {
namespace {

// Far above any settings store the earlier UI kept; a larger file is not its store.
constexpr std::uint64_t LEGACY_STORAGE_LIMIT = 256ull << 20;

}  // namespace

json::Value legacy_app_value(std::string_view key) {
    std::string text;
    if (tolvane::read_regular_file(platform::app_data_dir() / "project-storage.json", text, LEGACY_STORAGE_LIMIT,
                                   true) != 0)
        return nullptr;
    auto parsed = json::parse(text, json::ReadOptions{json::Duplicates::keep_last});
    if (!parsed || !parsed->is_object()) return nullptr;
    for (const auto& [name, entry] : parsed->items())
        if (!entry.is_object()) return nullptr;
    const auto app = parsed->find("app");
    if (app == parsed->end()) return nullptr;
    const auto value = app->find(std::string(key));
    if (value == app->end()) return nullptr;
    return *value;
}

}  // namespace workspaces::first_run
