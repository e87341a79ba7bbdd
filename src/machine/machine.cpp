// Machine state: the machine folders and `install.json`, its strict reader and exact writer, its
// creation from an earlier build's files, and the one locked read-modify-write.
#include "machine/machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "bindings/bindings.h"
#include "ground/utf8.h"
#include "json/json.h"
#include "lib/folder_name.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "machine/first_run.h"
#include "platform/calls.h"
#include "platform/folders.h"
#include "saved_version/saved_version.h"

namespace machine {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view TARGET = "tolvane_desktop_lib::machine";
constexpr std::uint32_t SUPPORTED_VERSION = 1;
// A window ref is about a hundred bytes: thousands of them fit. A longer file (a link to a device,
// a huge sparse file) is one this build cannot read, never one it reads whole.
constexpr std::uint64_t INSTALL_FILE_LIMIT = 4ull << 20;
// The earlier build's install id is one UUID.
constexpr std::uint64_t EARLIER_INSTALL_ID_LIMIT = 64ull << 10;

// Paths in this component's messages are shown whole.
std::string shown(const fs::path& path) { return utf8::lossy(path.native()); }

tolvane::Result<fs::path> created(fs::path dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // A file in the way must fail the builder, whatever create_directories made of it.
    if (!ec && !fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return tolvane::fail("create " + shown(dir) + ": " + ec.message());
    return dir;
}

// A name joined as one folder: "user_01/" passes the check and is joined without the slash.
std::string folder_name(std::string_view name) {
    std::string out(name);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

tolvane::Err<std::string> not_a_folder_name(std::string_view name) {
    return tolvane::fail("not a folder name: " + utf8::lossy(name));
}

// ---- Reading files ----


// ---- The record's reader ----
// Each answers the reader's message, prefixed with where in the record it went wrong.

tolvane::Err<std::string> at(std::string_view where, const std::string& message) {
    return tolvane::fail(std::string(where) + ": " + message);
}

// An optional text: missing or null is absent.
tolvane::Status read_optional_text(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
    const auto member = object.find(key);
    if (member == object.end() || member->is_null()) return {};
    auto text = json::as_string(*member);
    if (!text) return at(key, text.error());
    out = std::move(text).value();
    return {};
}

tolvane::Status read_optional_time(const nlohmann::json& object, const char* key,
                                   std::optional<std::uint64_t>& out) {
    const auto member = object.find(key);
    if (member == object.end() || member->is_null()) return {};
    auto n = json::as_u64(*member);
    if (!n) return at(key, n.error());
    out = *n;
    return {};
}

tolvane::Result<StagedUpdate> staged_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return tolvane::fail("invalid type: " + json::describe(value) + ", expected struct StagedUpdate");
    StagedUpdate staged;
    const auto version = value.find("version");
    if (version == value.end()) return tolvane::fail("missing field `version`");
    auto text = json::as_string(*version);
    if (!text) return at("version", text.error());
    staged.version = std::move(text).value();
    if (auto read = read_optional_text(value, "from", staged.from); !read) return tolvane::fail(read.error());
    if (auto read = read_optional_text(value, "channel", staged.channel); !read) return tolvane::fail(read.error());
    return staged;
}

tolvane::Result<WindowRef> window_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return tolvane::fail("invalid type: " + json::describe(value) + ", expected struct WindowRef");
    WindowRef window;
    const auto label = value.find("label");
    if (label == value.end()) return tolvane::fail("missing field `label`");
    auto text = json::as_string(*label);
    if (!text) return at("label", text.error());
    window.label = std::move(text).value();
    if (auto read = read_optional_text(value, "folder", window.folder); !read) return tolvane::fail(read.error());
    if (auto read = read_optional_text(value, "account", window.account); !read) return tolvane::fail(read.error());
    return window;
}

tolvane::Result<std::map<std::string, std::string>> text_map_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return tolvane::fail("invalid type: " + json::describe(value) + ", expected a map");
    std::map<std::string, std::string> out;
    for (const auto& [key, member] : value.items()) {
        auto text = json::as_string(member);
        if (!text) return at(key, text.error());
        out.emplace(key, std::move(text).value());
    }
    return out;
}

tolvane::Result<std::vector<WindowRef>> windows_from_json(const nlohmann::json& value) {
    if (!value.is_array()) return tolvane::fail("invalid type: " + json::describe(value) + ", expected a sequence");
    std::vector<WindowRef> out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto window = window_from_json(value[i]);
        if (!window) return at(std::to_string(i), window.error());
        out.push_back(std::move(window).value());
    }
    return out;
}

// The whole record by the reading rules: unknown keys ignored, a missing key takes its default,
// null is absent only for the optional texts and numbers and for `staged`.
tolvane::Result<Install> install_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return tolvane::fail("invalid type: " + json::describe(value) + ", expected struct Install");
    Install install;
    if (const auto v = value.find("version"); v != value.end()) {
        auto version = json::as_u32(*v);
        if (!version) return at("version", version.error());
        install.version = *version;
    }
    if (auto read = read_optional_text(value, "installId", install.install_id); !read) return tolvane::fail(read.error());
    if (auto read = read_optional_text(value, "account", install.account); !read) return tolvane::fail(read.error());
    if (const auto v = value.find("backendAccounts"); v != value.end()) {
        auto map = text_map_from_json(*v);
        if (!map) return at("backendAccounts", map.error());
        install.backend_accounts = std::move(map).value();
    }
    if (const auto v = value.find("windows"); v != value.end()) {
        auto windows = windows_from_json(*v);
        if (!windows) return at("windows", windows.error());
        install.windows = std::move(windows).value();
    }
    if (const auto v = value.find("update"); v != value.end()) {
        if (v->is_null()) return at("update", "invalid type: null, expected struct UpdateState");
        auto update = update_from_json(*v);
        if (!update) return at("update", update.error());
        install.update = std::move(update).value();
    }
    if (const auto v = value.find("legacyKeysAdopted"); v != value.end()) {
        auto flag = json::as_bool(*v);
        if (!flag) return at("legacyKeysAdopted", flag.error());
        install.legacy_keys_adopted = *flag;
    }
    if (const auto v = value.find("legacyCopy"); v != value.end()) {
        auto progress = legacy_layout::progress_from_json(*v);
        if (!progress) return at("legacyCopy", progress.error());
        install.legacy_copy = std::move(progress).value();
    }
    return install;
}

nlohmann::ordered_json window_to_json(const WindowRef& window) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["label"] = window.label;
    if (window.folder) out["folder"] = *window.folder;
    if (window.account) out["account"] = *window.account;
    return out;
}

// ---- Creation from an earlier build's files ----

// `analytics-install-id`, trimmed; none when missing, unreadable, empty or not text.
std::optional<std::string> earlier_install_id(const fs::path& app_data) {
    const auto bytes = tolvane::read_or_none(app_data / "analytics-install-id", EARLIER_INSTALL_ID_LIMIT);
    if (!bytes || !utf8::valid(*bytes)) return std::nullopt;
    const std::string_view trimmed = utf8::trim_white_space(*bytes);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Install fresh_from_earlier_build() {
    Install fresh;
    const fs::path app_data = platform::app_data_dir();
    fresh.install_id = earlier_install_id(app_data);
    fresh.windows = earlier_windows(app_data);
    return fresh;
}

// ---- The locked steps ----

// Under LOCK: the record a writer starts from, or the refusal that leaves the file alone.
tolvane::Result<Install> base_for_writing(const fs::path& file, bool& stored) {
    stored = false;
    auto read_back = read(file);
    if (read_back) {
        stored = true;
        return std::move(read_back).value();
    }
    const Unread& unread = read_back.error();
    switch (unread.kind) {
        case UnreadKind::Missing:
            return Install{};
        case UnreadKind::Unreadable: {
            const tolvane::SetAside aside = tolvane::set_aside_unreadable(file);
            if (!aside.moved) {
                return tolvane::fail(shown(file) + " could not be set aside (" + aside.error + "); it is not written");
            }
            return Install{};
        }
        case UnreadKind::Newer:
            return tolvane::fail(shown(file) + " is from a newer build; this build does not write it");
        case UnreadKind::Failed:
            return tolvane::fail(shown(file) + " could not be read (" + unread.error + "); it is not written");
    }
    return Install{};
}

// Under LOCK: the record `get` answers, creating the file when it is missing or was set aside.
Install current_or_created(const fs::path& file) {
    auto read_back = read(file);
    if (read_back) return std::move(read_back).value();
    switch (read_back.error().kind) {
        case UnreadKind::Newer:
        case UnreadKind::Failed:
            return Install{};
        case UnreadKind::Unreadable:
            // A file that could not be moved is the only copy of its data: never write over it.
            if (!tolvane::set_aside_unreadable(file).moved) return Install{};
            break;
        case UnreadKind::Missing:
            break;
    }
    Install fresh = fresh_from_earlier_build();
    fresh.version = SUPPORTED_VERSION;
    if (auto written = write_file(file, fresh); !written) {
        logging::warn(TARGET, "install: first write failed: " + written.error());
    }
    return fresh;
}

}  // namespace

// ---- Folders ----

tolvane::Result<fs::path> machine_dir() { return created(platform::app_data_dir() / "machine"); }

tolvane::Result<fs::path> agent_dir(std::string_view name) {
    if (!tolvane::is_plain_folder_name(name)) return not_a_folder_name(name);
    auto machine = machine_dir();
    if (!machine) return machine;
    return created(*machine / "agents" / folder_name(name));
}

tolvane::Result<fs::path> tools_dir() {
    auto machine = machine_dir();
    if (!machine) return machine;
    return created(*machine / "tools");
}

tolvane::Result<fs::path> install_dir(std::string_view tool_id) {
    // Tool ids come from a downloaded manifest: one that is not a plain name could reach outside
    // `machine`, so it is refused before anything is created.
    if (!tolvane::is_plain_folder_name(tool_id)) return not_a_folder_name(tool_id);
    const std::string id = folder_name(tool_id);
    if (id == "llama-server") {
        auto mastra = agent_dir("mastra");
        if (!mastra) return mastra;
        return *mastra / "llama-server";
    }
    if (bindings::harness_meta(id)) {
        auto agent = agent_dir(id);
        if (!agent) return agent;
        return *agent / "runtime";
    }
    auto tools = tools_dir();
    if (!tools) return tools;
    return *tools / id;
}

tolvane::Result<fs::path> legacy_runtime_dir() { return platform::app_data_dir() / "runtime"; }

// ---- The record ----

nlohmann::ordered_json update_to_json(const UpdateState& update) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (update.staged) {
        nlohmann::ordered_json staged = nlohmann::ordered_json::object();
        staged["version"] = update.staged->version;
        staged["from"] = update.staged->from ? nlohmann::ordered_json(*update.staged->from) : nullptr;
        staged["channel"] = update.staged->channel ? nlohmann::ordered_json(*update.staged->channel) : nullptr;
        out["staged"] = std::move(staged);
    }
    if (update.last_check_at) out["lastCheckAt"] = *update.last_check_at;
    if (update.last_runtime_check_at) out["lastRuntimeCheckAt"] = *update.last_runtime_check_at;
    if (update.last_usage_check_at) out["lastUsageCheckAt"] = *update.last_usage_check_at;
    return out;
}

tolvane::Result<UpdateState> update_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return tolvane::fail("invalid type: " + json::describe(value) + ", expected struct UpdateState");
    UpdateState update;
    if (const auto staged = value.find("staged"); staged != value.end() && !staged->is_null()) {
        auto read = staged_from_json(*staged);
        if (!read) return at("staged", read.error());
        update.staged = std::move(read).value();
    }
    for (auto [key, out] : {std::pair<const char*, std::optional<std::uint64_t>*>{"lastCheckAt", &update.last_check_at},
                            {"lastRuntimeCheckAt", &update.last_runtime_check_at},
                            {"lastUsageCheckAt", &update.last_usage_check_at}}) {
        if (auto read = read_optional_time(value, key, *out); !read) return tolvane::fail(read.error());
    }
    return update;
}

std::string to_text(const Install& install) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = install.version;
    if (install.install_id) out["installId"] = *install.install_id;
    if (install.account) out["account"] = *install.account;
    if (!install.backend_accounts.empty()) {
        nlohmann::ordered_json accounts = nlohmann::ordered_json::object();
        for (const auto& [key, value] : install.backend_accounts) accounts[key] = value;
        out["backendAccounts"] = std::move(accounts);
    }
    nlohmann::ordered_json windows = nlohmann::ordered_json::array();
    for (const WindowRef& window : install.windows) windows.push_back(window_to_json(window));
    out["windows"] = std::move(windows);
    out["update"] = update_to_json(install.update);
    if (install.legacy_keys_adopted) out["legacyKeysAdopted"] = true;
    if (install.legacy_copy.any()) out["legacyCopy"] = legacy_layout::to_json(install.legacy_copy);
    return json::pretty(out);
}

tolvane::Result<Install, Unread> read(const fs::path& file) {
    auto bytes = tolvane::read_regular_if_exists(file, INSTALL_FILE_LIMIT);
    if (!bytes) {
        logging::warn(TARGET, shown(file) + ": not read (" + bytes.error() + "); the defaults apply and saves are kept off");
        return tolvane::Err{Unread{UnreadKind::Failed, bytes.error()}};
    }
    if (!bytes->has_value()) return tolvane::Err{Unread{UnreadKind::Missing, {}}};
    const std::string& text = **bytes;

    // The version first: a newer build's file is refused without judging the rest of it.
    auto probed = saved_version::probe(text);
    if (!probed) {
        logging::warn(TARGET, shown(file) + ": unreadable (" + probed.error() + ")");
        return tolvane::Err{Unread{UnreadKind::Unreadable, probed.error()}};
    }
    if (probed->version > SUPPORTED_VERSION) {
        logging::warn(TARGET, shown(file) + ": version " + std::to_string(probed->version) + " is newer than supported " +
                                  std::to_string(SUPPORTED_VERSION) + "; the defaults apply and saves are kept off");
        return tolvane::Err{Unread{UnreadKind::Newer, std::to_string(probed->version)}};
    }
    auto value = json::parse(text);
    auto install = value ? install_from_json(*value) : tolvane::Result<Install>(tolvane::fail(value.error().text()));
    if (!install) {
        logging::warn(TARGET, shown(file) + ": unreadable (" + install.error() + ")");
        return tolvane::Err{Unread{UnreadKind::Unreadable, install.error()}};
    }
    return std::move(install).value();
}

tolvane::Status write_file(const fs::path& file, const Install& install) {
    std::string text;
    try {
        text = to_text(install);
    } catch (const std::exception& e) {
        return tolvane::fail(e.what());
    }
    return tolvane::write_atomic(file, text);
}

// ---- The lock ----

Lock LOCK;

void Lock::lock() {
    mutex_.lock();
    owner_.store(std::this_thread::get_id());
}

void Lock::unlock() {
    owner_.store(std::thread::id{});
    mutex_.unlock();
}

bool Lock::held_here() const { return owner_.load() == std::this_thread::get_id(); }

// ---- Get and update ----

tolvane::Hook<std::vector<WindowRef>(const fs::path&)> earlier_windows{
    [](const fs::path&) { return std::vector<WindowRef>{}; }};

tolvane::Result<fs::path> install_file() {
    auto machine = machine_dir();
    if (!machine) return machine;
    return *machine / "install.json";
}

Install get() {
    assert(!LOCK.held_here() && "machine::get called with machine::LOCK held");
    if (LOCK.held_here()) {
        // In a release build, locking again would hang this thread for good.
        logging::error(TARGET, "install: the state was read with its lock held; the defaults apply");
        return Install{};
    }
    try {
        auto file = install_file();
        if (!file) return Install{};
        Held held(LOCK);
        return current_or_created(*file);
    } catch (const std::exception& e) {
        logging::warn(TARGET, std::string("install: the state was not read: ") + e.what());
        return Install{};
    }
}

namespace {

// The read-modify-write itself; `update` turns what it throws into its error.
// The record a readable file holds, read without a word: anything else is for `get` and
// `base_for_writing` to handle (and log) as ever.
std::optional<Install> readable_record(const fs::path& file) {
    auto bytes = tolvane::read_regular_if_exists(file, INSTALL_FILE_LIMIT);
    if (!bytes || !bytes->has_value()) return std::nullopt;
    const std::string& text = **bytes;
    auto probed = saved_version::probe(text);
    if (!probed || probed->version > SUPPORTED_VERSION) return std::nullopt;
    auto value = json::parse(text);
    if (!value) return std::nullopt;
    auto install = install_from_json(*value);
    if (!install) return std::nullopt;
    return std::move(install).value();
}

tolvane::Result<Install> locked_update(const std::function<void(Install&)>& change) {
    auto file = install_file();
    if (!file) return tolvane::fail(file.error());
    Held held(LOCK);
    bool stored = false;
    // A file that reads is the base as it stands (what `get` would do with it is to read it): one
    // read and one parse, not two, for every save of the window list.
    std::optional<Install> readable = readable_record(*file);
    if (!readable) {
        held.unlock();
        (void)get();
        held.lock();
    }
    auto base = readable ? tolvane::Result<Install>(std::move(*readable)) : base_for_writing(*file, stored);
    if (readable) stored = true;
    if (!base) return tolvane::fail(base.error());
    Install record = *base;
    change(record);
    record.version = SUPPORTED_VERSION;
    // The file, just read, holds this very record already, in the very text a write would give it
    // (a save of the same windows): nothing to write, and no flush. A file of another text (keys
    // this build drops, another layout) is written as ever.
    const bool as_stored = stored && record == *base && [&] {
        const std::optional<std::string> text = tolvane::read_or_none(*file);
        return text && *text == to_text(record);
    }();
    if (!as_stored) {
        if (auto written = write_file(*file, record); !written) return tolvane::fail(written.error());
    }
    emit_install_changed(record.update);
    return record;
}

}  // namespace

tolvane::Result<Install> update(const std::function<void(Install&)>& change) {
    try {
        return locked_update(change);
    } catch (const std::exception& e) {
        return tolvane::fail(std::string("install: ") + e.what());
    }
}

void emit_install_changed(const UpdateState& update) {
    try {
        platform::emit("install-changed", nlohmann::json(update_to_json(update)));
    } catch (const std::exception& e) {
        logging::debug(TARGET, std::string("install: install-changed not sent: ") + e.what());
    }
}

tolvane::Hook<void()> prepare{[] { first_run::prepare(); }};

}  // namespace machine
