// Application storage in `storage.json` of the account data folder.
#include "app_storage/app_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "accounts/accounts.h"
#include "commands/commands.h"
#include "json/json.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "workspaces/workspaces.h"

namespace app_storage {
namespace {

// The log lines belong to the workspace store, whose lock guards this file too.
constexpr std::string_view TARGET = "tolvane_desktop_lib::workspaces";
constexpr const char* FILE_NAME = "storage.json";
// The UI's values; a longer file (a link to a device, a huge sparse file) counts as unreadable.
constexpr std::uint64_t FILE_LIMIT = 64ull << 20;


// The stored object; none when the file is missing, unreadable or not an object.
std::optional<json::Value> read_object(const std::filesystem::path& path) {
    auto bytes = tolvane::read_regular_if_exists(path, FILE_LIMIT);
    if (!bytes || !*bytes) return std::nullopt;
    auto parsed = json::parse(**bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(parsed).value();
}

// The object a write starts from: the stored one, or an empty one once an unusable file has been
// set aside. Fails when the file cannot be read or cannot be moved out of the way.
tolvane::Result<json::Value> object_to_change(const std::filesystem::path& path) {
    const std::string shown = accounts::log_path(path);
    auto bytes = tolvane::read_regular_if_exists(path, FILE_LIMIT);
    if (!bytes) return tolvane::fail("read " + shown + ": " + bytes.error());
    if (!*bytes) return json::Value::object();
    auto parsed = json::parse(**bytes);
    if (parsed && parsed->is_object()) return std::move(parsed).value();
    if (!parsed) {
        logging::error(TARGET, "Failed to parse " + shown + " (" + parsed.error().text() + ")");
    } else {
        logging::error(TARGET, shown + ": not an object");
    }
    const tolvane::SetAside aside = tolvane::set_aside_unreadable(path);
    if (!aside.moved) return tolvane::fail(shown + " could not be set aside (" + aside.error + "); it is not written");
    return json::Value::object();
}

}  // namespace

nlohmann::json get_app_storage(std::string_view key) {
    auto data = accounts::data_dir();
    if (!data) return nullptr;
    const auto object = read_object(*data / FILE_NAME);
    if (!object) return nullptr;
    const auto member = object->find(std::string(key));
    return member == object->end() ? nlohmann::json(nullptr) : *member;
}

tolvane::Status set_app_storage(std::string_view key, const nlohmann::json& value) {
    auto data = accounts::data_dir();
    if (!data) return tolvane::fail(data.error());
    const std::filesystem::path path = *data / FILE_NAME;
    std::lock_guard lock(workspaces::LOCK);
    auto object = object_to_change(path);
    if (!object) return tolvane::fail(object.error());
    if (value.is_null()) {
        object->erase(std::string(key));
    } else {
        (*object)[std::string(key)] = value;
    }
    return tolvane::write_atomic(path, json::pretty(*object));
}

void register_commands(tolvane::Commands& commands) {
    commands.add("get_app_storage", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto key = inv.required<std::string>("key");
        return get_app_storage(key);
    });
    commands.add("set_app_storage", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto key = inv.required<std::string>("key");
        const nlohmann::json value = inv.required_value("value");
        if (auto stored = set_app_storage(key, value); !stored)
            return tolvane::Err{nlohmann::json(stored.error())};
        return nlohmann::json(nullptr);
    });
}

}  // namespace app_storage
