// Project storage, the pins file and the workspace store's commands.
#include "workspaces/storage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "commands/commands.h"
#include "ground/utf8.h"
#include "json/json.h"
#include "lib/app_state.h"
#include "lib/write_atomic.h"
#include "platform/dirfd.h"
#include "private_folders/private_folders.h"
#include "workspaces/artifacts.h"
#include "workspaces/file_bytes.h"
#include "workspaces/record.h"
#include "workspaces/workspaces.h"

namespace workspaces {

namespace detail {
tolvane::Hook<void(const std::filesystem::path&)> before_pins_write{[](const std::filesystem::path&) {}};
}  // namespace detail

namespace {

namespace fs = std::filesystem;

constexpr const char* NOT_A_DIRECTORY = "Path is not a directory";
constexpr const char* LEADS_OUTSIDE = "it leads outside the workspace folder";
// The pins file is a short list; a cloned repository can ship anything in its place.
constexpr std::uint64_t PINS_FILE_LIMIT = 16ull << 20;

bool is_link(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether `path` resolves to `folder` or a place below it; both are resolved first.
bool resolves_inside(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const fs::path real_folder = fs::canonical(folder, ec);
    if (ec) return false;
    const fs::path real_path = fs::canonical(path, ec);
    if (ec) return false;
    auto f = real_folder.begin();
    auto p = real_path.begin();
    for (; f != real_folder.end(); ++f, ++p) {
        if (p == real_path.end() || *p != *f) return false;
    }
    return true;
}

std::string leads_outside(const fs::path& path) { return path.string() + ": " + LEADS_OUTSIDE; }

// The pins file's text in `dot` (the checked `.tolvane` folder), none when there is none, else the
// errno of the failure. Opened through the folder's descriptor without following a link in the
// file's own place (ELOOP), never waiting on a pipe.
int read_pins_in(const fs::path& dot, std::optional<std::string>& text) {
    auto folder = platform::open_folder(dot);
    if (!folder) return folder.error().code == ENOENT ? 0 : folder.error().code;
    auto file = platform::open_beneath(*folder, "pins.yaml", O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (!file) return file.error().code == ENOENT ? 0 : file.error().code;
    std::string bytes;
    if (const int err = tolvane::read_regular_fd(file->get(), bytes, PINS_FILE_LIMIT); err != 0) return err;
    text = std::move(bytes);
    return 0;
}

nlohmann::json or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

tolvane::CommandResult answer(const tolvane::Status& done) {
    if (!done) return tolvane::Err{nlohmann::json(done.error())};
    return nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json get_project_storage(std::string_view folder, std::string_view key) {
    const auto record = load(folder);
    if (!record) return nullptr;
    const auto found = record->storage.find(std::string(key));
    return found == record->storage.end() ? nlohmann::json(nullptr) : found->second;
}

tolvane::Status set_project_storage(std::string_view folder, std::string_view key, const nlohmann::json& value) {
    auto found = private_folders::root();
    if (!found) return tolvane::fail(found.error());
    // The record's reader refuses what is nested too deeply; such a value would make the whole
    // record unreadable at the next read.
    if (json::depth(value, MAX_STORED_DEPTH) >= MAX_STORED_DEPTH) return tolvane::fail("value nested too deeply to be stored");
    return update_in(*found, folder, [&](WorkspaceFile& record) {
        if (value.is_null()) {
            record.storage.erase(std::string(key));
        } else {
            record.storage[std::string(key)] = value;
        }
    });
}

tolvane::Result<std::optional<std::string>> read_pins_file(const std::string& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return tolvane::fail(NOT_A_DIRECTORY);
    const fs::path dot = fs::path(folder) / ".tolvane";
    const fs::path file = dot / "pins.yaml";
    // The read goes no further than the write: not through a `.tolvane` link out of the folder.
    if (is_link(dot) && !resolves_inside(dot, folder))
        return tolvane::fail("read " + file.string() + ": " + LEADS_OUTSIDE);
    std::optional<std::string> text;
    if (const int err = read_pins_in(dot, text); err != 0)
        return tolvane::fail("read " + file.string() + ": " + tolvane::read_failure_text(err, PINS_FILE_LIMIT, false));
    if (text && !utf8::valid(*text)) return tolvane::fail("read " + file.string() + ": " + detail::NOT_UTF8);
    return text;
}

tolvane::Status write_pins_file(const std::string& folder, std::string_view contents) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return tolvane::fail(NOT_A_DIRECTORY);
    const fs::path dot = fs::path(folder) / ".tolvane";
    const fs::path file = dot / "pins.yaml";
    auto top = platform::open_folder(folder);
    if (!top) return tolvane::fail(NOT_A_DIRECTORY);
    // `.tolvane` is reached beneath the folder and held open, so the file goes into the folder
    // checked: a link on the way that stays inside is followed, one leading out is refused
    // (EXDEV), and a link swapped in afterwards cannot take the write elsewhere.
    const auto open_dot = [&] {
        auto beneath = platform::open_beneath(*top, ".tolvane", O_RDONLY | O_DIRECTORY);
        // An absolute link is refused beneath the folder even where it leads inside: such a link
        // is followed as its resolved place below the folder, itself reached beneath it.
        if (!beneath && beneath.error().code == EXDEV && resolves_inside(dot, folder)) {
            std::error_code failed;
            const fs::path below = fs::canonical(dot, failed).lexically_relative(fs::canonical(folder, failed));
            if (!failed && !below.empty() && *below.begin() != "..")
                beneath = platform::open_beneath(*top, below == "." ? fs::path() : below, O_RDONLY | O_DIRECTORY);
        }
        return beneath;
    };
    auto opened = open_dot();
    if (!opened && opened.error().code == ENOENT) {
        if (::mkdirat(top->get(), ".tolvane", 0777) != 0 && errno != EEXIST)
            return tolvane::fail("create " + dot.string() + ": " + std::system_category().message(errno));
        opened = open_dot();
    }
    if (!opened) {
        if (opened.error().code == EXDEV) return tolvane::fail(leads_outside(dot));
        return tolvane::fail("create " + dot.string() + ": " + std::system_category().message(opened.error().code));
    }
    struct stat st {};
    if (::fstatat(opened->get(), "pins.yaml", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return tolvane::fail(leads_outside(file));
    detail::before_pins_write(dot);
    return tolvane::write_atomic_at(opened->get(), "pins.yaml", contents);
}

void register_commands(tolvane::Commands& commands) {
    commands.add("get_project_storage", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto folder = inv.required<std::string>("folder");
        const auto key = inv.required<std::string>("key");
        return get_project_storage(folder, key);
    });
    commands.add("set_project_storage", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto folder = inv.required<std::string>("folder");
        const auto key = inv.required<std::string>("key");
        const nlohmann::json& value = inv.required_value("value");
        return answer(set_project_storage(folder, key, value));
    });
    commands.add("read_pins_file", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto folder = inv.required<std::string>("folder");
        auto text = read_pins_file(folder);
        if (!text) return tolvane::Err{nlohmann::json(text.error())};
        return or_null(*text);
    });
    commands.add("write_pins_file", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto folder = inv.required<std::string>("folder");
        const auto contents = inv.required<std::string>("contents");
        return answer(write_pins_file(folder, contents));
    });
    commands.add("save_published_artifact", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto file = inv.required<std::string>("artifactKey");
        const auto artifact = inv.required_as<artifacts::PublishedArtifact>("artifact", artifacts::from_json);
        auto& windows = inv.state<tolvane::AppState>().windows;
        return answer(artifacts::save_published_artifact(windows, inv.window(), file, artifact));
    });
    commands.add("get_published_artifact", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto file = inv.required<std::string>("artifactKey");
        auto& windows = inv.state<tolvane::AppState>().windows;
        auto found = artifacts::get_published_artifact(windows, inv.window(), file);
        if (!found) return tolvane::Err{nlohmann::json(found.error())};
        if (!*found) return nlohmann::json(nullptr);
        return artifacts::to_json(**found);
    });
    commands.add("delete_published_artifact", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto file = inv.required<std::string>("artifactKey");
        auto& windows = inv.state<tolvane::AppState>().windows;
        return answer(artifacts::delete_published_artifact(windows, inv.window(), file));
    });
}

}  // namespace workspaces
