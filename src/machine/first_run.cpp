// The machine's first run: the older layout's window geometry, tools and model files copied into
// the machine folder.
#include "machine/first_run.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <system_error>

#include "bindings/bindings.h"
#include "ground/utf8.h"
#include "json/json.h"
#include "legacy_layout/legacy_layout.h"
#include "lib/folder_name.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "machine/legacy_progress.h"
#include "machine/machine.h"
#include "machine/stamp.h"
#include "platform/folders.h"

namespace machine::first_run {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MACHINE = "tolvane_desktop_lib::machine";
constexpr std::string_view FIRST_RUN = "tolvane_desktop_lib::machine::first_run";
constexpr std::string_view STAMP = ".json";

std::string shown(const fs::path& path) { return utf8::lossy(path.native()); }

bool exists_unfollowed(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// The entry's name without ".json" when it has that ending, else the whole name.
std::string stem_of(const std::string& name) {
    return name.ends_with(STAMP) ? name.substr(0, name.size() - STAMP.size()) : name;
}

struct Entry {
    fs::path path;
    bool regular = false;  // a regular file itself, not a link to one
};

tolvane::Result<std::vector<Entry>> list_runtime(const fs::path& runtime) {
    std::error_code ec;
    fs::directory_iterator it(runtime, ec);
    std::vector<Entry> entries;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        entries.push_back({it->path(), it->symlink_status(type_ec).type() == fs::file_type::regular});
    }
    if (ec) return tolvane::fail("read runtime: " + ec.message());
    // Folders (and everything else that is not a regular file) before the stamps describing them.
    std::stable_partition(entries.begin(), entries.end(), [](const Entry& e) { return !e.regular; });
    return entries;
}

// At most 64 MiB: a larger file is no stamp the earlier build wrote, and reading it whole would
// hold up the start.
std::optional<std::string> read_text(const fs::path& path) { return tolvane::read_or_none(path); }

// The stamp's content parsed, or nothing when it is no JSON text (it is then copied byte for byte).
std::optional<json::Ordered> parsed_stamp(const fs::path& source) {
    std::error_code ec;
    if (!fs::is_regular_file(source, ec) || source.extension() != STAMP) return std::nullopt;
    auto text = read_text(source);
    if (!text) return std::nullopt;
    auto value = json::parse_ordered(*text);
    if (!value) return std::nullopt;
    return std::move(value).value();
}

tolvane::Status write_stamp(json::Ordered value, const fs::path& source, const fs::path& destination) {
    rewrite_paths(value, shown(fs::path(source).replace_extension()), shown(fs::path(destination).replace_extension()));
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return tolvane::fail(shown(destination.parent_path()) + ": " + ec.message());
    return tolvane::write_atomic(destination, json::compact(value));
}

std::string joined(const Failures& failures) {
    std::string text;
    for (const auto& failure : failures) {
        if (!text.empty()) text += "; ";
        text += failure;
    }
    return text;
}

}  // namespace

void rewrite_paths(nlohmann::ordered_json& value, std::string_view old_path, std::string_view new_path) {
    if (value.is_array() || value.is_object()) {
        for (auto& member : value) rewrite_paths(member, old_path, new_path);
        return;
    }
    if (!value.is_string()) return;
    const auto& text = value.get_ref<const std::string&>();
    if (!text.starts_with(old_path)) return;
    const std::string_view rest = std::string_view(text).substr(old_path.size());
    if (!rest.empty() && rest.front() != '/' && rest.front() != '\\') return;
    value = std::string(new_path) + std::string(rest);
}

tolvane::Status copy_entry(const fs::path& source, const fs::path& destination) {
    if (exists_unfollowed(destination)) return {};
    if (auto stamp = parsed_stamp(source)) return write_stamp(std::move(*stamp), source, destination);
    auto copied = legacy_layout::copy(source, destination);
    if (!copied) return tolvane::fail(copied.error());
    return {};
}

tolvane::Result<fs::path> destination_of(const fs::path& entry) {
    const std::string name = entry.filename().native();
    std::error_code ec;
    const std::string stem = stem_of(name);
    // A stamp whose stem is no plain folder name ("..json") has no install folder; it goes to the
    // tools folder as any other odd entry does.
    if (name.ends_with(STAMP) && fs::is_regular_file(entry, ec) && tolvane::is_plain_folder_name(stem)) {
        auto folder = install_dir(stem);
        if (!folder) return tolvane::fail(folder.error());
        return stamp_beside(*folder);
    }
    if (fs::is_directory(entry, ec) && name != "sidecar" && name != "npm" && !name.starts_with('.')) {
        return install_dir(name);
    }
    auto tools = tools_dir();
    if (!tools) return tools;
    return *tools / entry.filename();
}

tolvane::Result<Failures> copy_runtimes(const fs::path& runtime, const DestinationRule& rule) {
    auto entries = list_runtime(runtime);
    if (!entries) return tolvane::fail(entries.error());
    Failures failures;
    for (const Entry& entry : *entries) {
        if (entry.path.filename().empty()) continue;
        const std::string name = utf8::lossy(entry.path.filename().native());
        if (bindings::harness_meta(stem_of(name))) {
            logging::info(FIRST_RUN, "machine: " + shown(entry.path) + " is not copied; the agent installs again");
            continue;
        }
        std::error_code ec;
        const fs::path described = fs::path(entry.path).replace_extension();
        if (name.ends_with(STAMP) && fs::is_regular_file(entry.path, ec) && fs::is_directory(described, ec)) {
            // A stamp says where its tree is installed: copying it without the tree would
            // describe an install that is not there.
            auto tree = rule(described);
            if (!tree) return tolvane::fail(tree.error());
            if (!exists_unfollowed(*tree)) {
                logging::info(FIRST_RUN, "machine: " + shown(entry.path) + " has no tree in place; it installs again");
                continue;
            }
        }
        auto destination = rule(entry.path);
        if (!destination) return tolvane::fail(destination.error());
        if (auto copied = copy_entry(entry.path, *destination); !copied) failures.push_back(copied.error());
    }
    return failures;
}

tolvane::Result<Failures> copy_legacy_files() {
    const fs::path data = platform::app_data_dir();
    Failures failures;

    auto runtime = legacy_runtime_dir();
    if (!runtime) return tolvane::fail(runtime.error());
    std::error_code ec;
    if (fs::is_directory(*runtime, ec)) {
        auto copied = copy_runtimes(*runtime, destination_of);
        if (!copied) return copied;
        failures.insert(failures.end(), copied->begin(), copied->end());
    }

    const fs::path model = data / "tolvane-model";
    if (fs::is_directory(model, ec)) {
        auto mastra = agent_dir("mastra");
        if (!mastra) return tolvane::fail(mastra.error());
        std::vector<fs::path> entries;
        fs::directory_iterator it(model, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
        if (ec) return tolvane::fail("read tolvane-model: " + ec.message());
        for (const auto& entry : entries) {
            if (auto copied = copy_entry(entry, *mastra / entry.filename()); !copied) failures.push_back(copied.error());
        }
    }
    return failures;
}

void copy() {
    const fs::path config = platform::config_dir();
    auto geometry = legacy_layout::copy(config / ".window-state.json", config / "machine" / "window-geometry.json");
    if (!geometry) logging::warn(FIRST_RUN, "machine: the window geometry is copied on the next start: " + geometry.error());

    if (get().legacy_copy.machine) return;
    auto copied = copy_legacy_files();
    if (!copied) {
        logging::warn(FIRST_RUN, "machine: the copy runs again on the next start: " + copied.error());
        return;
    }
    // Entries that failed are not tried again: the components that own them install them anew.
    if (!copied->empty()) logging::warn(FIRST_RUN, "machine: these parts install again: " + joined(*copied));
    machine::mark_copied(legacy_layout::Step::Machine);
}

void prepare() {
    auto dir = machine_dir();
    if (!dir) {
        logging::warn(MACHINE, "machine: " + dir.error());
        return;
    }
    // The window-geometry store writes machine/window-geometry.json in the config folder.
    std::error_code ec;
    fs::create_directories(platform::config_dir() / "machine", ec);
    if (ec) logging::warn(MACHINE, "machine: no folder for the window geometry: " + ec.message());
    copy();
}

}  // namespace machine::first_run
