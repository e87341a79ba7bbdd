// One value of the earlier build's application-wide store: the entry "app" of
// `project-storage.json` in the legacy folder (the application data folder), which the earlier web
// UI kept its own settings in. The preferences first run reads its onboarding mark from it.
//
// Thread-safety: any thread; reads one file and takes no lock.
#pragma once

#include <string_view>

#include "json/json.h"

namespace legacy_layout {

// A copy of the value under `key` in the "app" object of `project-storage.json`, whatever its
// kind; null when the file is missing, cannot be read, is not an object of objects, or has no
// "app" entry or no such key. Nothing is logged and the file is never set aside or changed.
json::Value legacy_app_value(std::string_view key);

}  // namespace legacy_layout
