// Settings of the built-in configuration that tests and installs may override: every outside
// address and the resource folder. This is the one place that reads their environment overrides.
//
// Thread-safety: pure reads of constants and the environment; safe on any thread.
#pragma once

#include <filesystem>
#include <string>

namespace config {

// The crash-report service's DSN; empty (the default) runs the crash-report client disabled.
// Override: TOLVANE_DSN.
std::string dsn();

// The maker's download service, "https://<host>" without a trailing slash (a ".invalid" placeholder
// by default). Override: TOLVANE_DOWNLOAD_BASE.
std::string download_base();

// The analytics service's project key: TOLVANE_ANALYTICS_KEY when set, else `given` (the key the
// UI names when it starts the client). No key is built in: an empty key keeps analytics off.
std::string analytics_key(const std::string& given);

// The analytics service's ingestion host, without a trailing slash: TOLVANE_ANALYTICS_HOST when
// set, else `given` (the host the UI names when it starts the client). Tests point it at a fake.
std::string analytics_host(const std::string& given);

// The resource folder: TOLVANE_RESOURCE_DIR when set; else <exe dir>/../share/tolvane when it
// exists (installed); else <exe dir>/resources (the build tree).
std::filesystem::path resource_dir();

}  // namespace config
