#include "runtime/publish.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "logging/logging.h"
#include "machine/machine.h"
#include "platform/held_folder.h"

namespace runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PUBLISH_LOG = "tolvane_desktop_lib::runtime::publish";

fs::path publish_sibling(const fs::path& install_dir, const char* kind) {
    std::string name = install_dir.filename().string();
    if (name.empty()) name = "tool";
    return install_dir.parent_path() / ("." + name + "." + kind + "." + std::to_string(::getpid()));
}

std::error_code default_publish_rename(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
}

// A sibling a publish leaves: ".<name>.old.<pid>" or ".<name>.tmp.<pid>", split into its name and
// whether it is a set-aside previous install.
struct PublishSibling {
    std::string name;
    bool old = false;
};

std::optional<PublishSibling> publish_sibling_of(std::string_view entry) {
    if (!entry.starts_with('.')) return std::nullopt;
    const auto last = entry.rfind('.');
    if (last == 0 || last + 1 >= entry.size() || entry.size() - last - 1 > 10) return std::nullopt;
    const std::string_view pid = entry.substr(last + 1);
    if (!std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    const std::string_view rest = entry.substr(1, last - 1);
    for (const std::string_view kind : {std::string_view(".old"), std::string_view(".tmp")}) {
        if (rest.size() > kind.size() && rest.ends_with(kind))
            return PublishSibling{std::string(rest.substr(0, rest.size() - kind.size())), kind == ".old"};
    }
    return std::nullopt;
}

bool is_missing(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

// The siblings of `install_dir` no live install holds, each held now (so no install takes it
// meanwhile), the set-aside previous installs first; never `spared` (the caller's own staging).
std::vector<std::pair<fs::path, platform::HeldFolder>> unheld_siblings(const fs::path& install_dir,
                                                                       const fs::path& spared) {
    const std::string name = install_dir.filename().string();
    std::vector<std::pair<fs::path, bool>> found;
    std::error_code ec;
    for (fs::directory_iterator it(install_dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const auto sibling = publish_sibling_of(it->path().filename().string());
        std::error_code type_ec;
        if (sibling && sibling->name == name && it->path() != spared &&
            it->symlink_status(type_ec).type() == fs::file_type::directory)
            found.emplace_back(it->path(), sibling->old);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second : a.first < b.first;
    });
    std::vector<std::pair<fs::path, platform::HeldFolder>> unheld;
    for (const auto& [path, old] : found) {
        auto held = platform::hold_folder(path);
        if (held) unheld.emplace_back(path, std::move(held).value());
    }
    return unheld;
}

}  // namespace

tolvane::Hook<std::error_code(const fs::path& staging, const fs::path& install_dir)> publish_swap{
    [](const fs::path& staging, const fs::path& install_dir) { return platform::exchange_paths(staging, install_dir); }};
tolvane::Hook<std::error_code(const fs::path& from, const fs::path& to)> publish_rename{default_publish_rename};

fs::path backup_dir_for(const fs::path& install_dir) { return publish_sibling(install_dir, "old"); }

namespace {


// The repair of `install_dir`, sparing the folder `spared` (a publish's own staging folder, which
// its caller need not hold).
void repair_install(const fs::path& install_dir, const fs::path& spared) {
    if (install_dir.filename().empty() || install_dir.parent_path().empty()) return;
    auto siblings = unheld_siblings(install_dir, spared);
    if (siblings.empty()) return;
    auto first = siblings.begin();
    const bool old_first = publish_sibling_of(first->first.filename().string())->old;
    if (old_first && !is_missing(install_dir)) {
        // Killed while a tool filled its install folder in place (uv): the set-aside previous
        // install has beside it the ".tmp" of the same process, which that install keeps until it
        // is done, and the name holds a half-made install. It goes where the ".tmp" was (one rename
        // over that empty folder), so that the previous install comes back below.
        const std::string old_name = first->first.filename().string();
        const fs::path filling =
            install_dir.parent_path() / (old_name.substr(0, old_name.rfind(".old.")) + ".tmp." +
                                         old_name.substr(old_name.rfind('.') + 1));
        const bool filled_in_place = std::any_of(siblings.begin(), siblings.end(),
                                                 [&](const auto& sibling) { return sibling.first == filling; });
        if (filled_in_place) {
            if (auto aside = publish_rename(install_dir, filling)) {
                logging::warn(PUBLISH_LOG, "[runtime] could not put " + install_dir.string() + " back from " +
                                               first->first.string() + ": " + aside.message());
                return;
            }
        }
    }
    if (old_first && is_missing(install_dir)) {
        // Killed between a publish's two renames: the set-aside folder is the whole previous install.
        if (auto back = publish_rename(first->first, install_dir)) {
            logging::warn(PUBLISH_LOG, "[runtime] could not put " + install_dir.string() + " back from " +
                                           first->first.string() + ": " + back.message());
            return;
        }
        logging::info(PUBLISH_LOG, "[runtime] put " + install_dir.string() + " back from " + first->first.string() +
                                       ", left by an interrupted install");
        ++first;
    }
    for (auto it = first; it != siblings.end(); ++it) {
        std::error_code ec;
        fs::remove_all(it->first, ec);
        if (ec)
            logging::warn(PUBLISH_LOG, "[runtime] could not remove " + it->first.string() +
                                           ", left by an interrupted install: " + ec.message());
        else
            logging::info(PUBLISH_LOG, "[runtime] removed " + it->first.string() + ", left by an interrupted install");
    }
}

}  // namespace

void put_back_interrupted_install(const fs::path& install_dir) { repair_install(install_dir, {}); }

void put_back_interrupted_installs() {
    std::vector<fs::path> parents;
    if (auto tools = machine::tools_dir()) parents.push_back(*tools);
    if (auto machine_folder = machine::machine_dir()) {
        std::error_code ec;
        for (fs::directory_iterator it(*machine_folder / "agents", ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (it->symlink_status(type_ec).type() == fs::file_type::directory) parents.push_back(it->path());
        }
    }
    for (const fs::path& parent : parents) {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec))
            if (auto sibling = publish_sibling_of(it->path().filename().string())) names.push_back(sibling->name);
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        for (const std::string& name : names)
            if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos)
                put_back_interrupted_install(parent / name);
    }
}

tolvane::Status publish_dir(const fs::path& staging, const fs::path& install_dir) {
    if (install_dir.parent_path().empty()) return tolvane::fail("invalid runtime dir");
    // 1. What a killed install left: a missing install comes back first, so that it is what the
    //    swap below replaces.
    repair_install(install_dir, staging);
    const fs::path backup = backup_dir_for(install_dir);
    std::error_code ignored;
    fs::remove_all(backup, ignored);
    const auto failed = [&](std::string text) {
        fs::remove_all(staging, ignored);
        return tolvane::fail(std::move(text));
    };

    // 2. A first install: one rename.
    if (is_missing(install_dir)) {
        if (auto moved = publish_rename(staging, install_dir)) return failed("publish runtime: " + moved.message());
        return {};
    }
    // 3. The previous install is held from here until it is removed: a repair elsewhere must not
    //    take it for a leftover while it is set aside.
    auto held = platform::hold_folder(install_dir);
    if (!held && held.error() == EWOULDBLOCK)
        return failed("stage old runtime: " + install_dir.string() + " is held by another install");

    // 4. One step where the file system has it: the name never goes missing.
    const std::error_code swapped = publish_swap(staging, install_dir);
    if (!swapped) {
        fs::remove_all(staging, ignored);  // now the previous install
        return {};
    }
    if (!platform::cannot_exchange(swapped)) return failed("publish runtime: " + swapped.message());

    // 5. Else two renames; a kill between them leaves the previous install whole under the backup
    //    name, for the repair.
    if (auto aside = publish_rename(install_dir, backup)) return failed("stage old runtime: " + aside.message());
    if (auto placed = publish_rename(staging, install_dir)) {
        (void)publish_rename(backup, install_dir);
        return failed("publish runtime: " + placed.message());
    }
    fs::remove_all(backup, ignored);
    return {};
}

void strip_quarantine(const fs::path&) {}

}  // namespace runtime
