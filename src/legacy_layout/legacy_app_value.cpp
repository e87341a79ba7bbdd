// The earlier build's application-wide store, read for one value.
#include "legacy_layout/legacy_app_value.h"

#include <string>

#include "lib/write_atomic.h"
#include "platform/folders.h"

namespace legacy_layout {

json::Value legacy_app_value(std::string_view key) {
    // Read no further than the record copy reads the same file: a larger file is not the earlier
    // UI's store.
    std::string text;
    if (tolvane::read_regular_file(platform::app_data_dir() / "project-storage.json", text, tolvane::READ_OR_NONE_LIMIT,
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

}  // namespace legacy_layout
