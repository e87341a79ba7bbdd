// Install checks and removal: does a stamp run from its install folder, is an install stranded,
// and removing one.
#include "runtime/installed.h"

#include <string>
#include <system_error>

#include "bindings/bindings.h"
#include "installs/registry.h"
#include "lib/folder_name.h"
#include "lib/managed.h"
#include "lib/write_atomic.h"
#include "machine/machine.h"
#include "machine/stamp.h"
#include "runtime/launcher.h"
#include "runtime/runtime.h"

namespace runtime {
namespace {

namespace fs = std::filesystem;

// `canonical` needs the path to exist, so a missing file or a dangling link gives none, which the
// checks below read as a failed check.
std::optional<fs::path> resolved_path(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return resolved;
}

// Component-wise: `inner` lies below `folder` (both canonical), not at it.
bool lies_inside(const fs::path& inner, const fs::path& folder) {
    // Whole components are compared, so the folder /t/a holds /t/a/bin/x but not /t/ab/x, which a
    // plain text prefix would let through.
    auto i = inner.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++i) {
        if (f->empty()) continue;  // a trailing separator adds an empty last component
        if (i == inner.end() || *i != *f) return false;
    }
    // All folder components matched here; with nothing left over, `inner` is the folder itself and
    // does not count as inside.
    return i != inner.end();
}

// A failed lookup reads as "no file" instead of throwing, and links are followed.
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The launcher part of the check: its exec line names the script (and maybe a node), its text is
// byte for byte what an install writes for them, and the script lies inside the folder.
bool launcher_runs_from(const fs::path& launcher, const fs::path& folder, const std::optional<fs::path>& node) {
    const auto text = tolvane::read_or_none(launcher);
    if (!text) return false;
    const auto paths = launcher_paths(*text);
    std::optional<fs::path> named_node;
    fs::path script;
    // One path means a launcher without a Node program; two mean Node first, then the script.
    // `launcher_script` can name no other number of paths.
    if (paths.size() == 1) {
        script = paths[0];
    } else if (paths.size() == 2) {
        named_node = paths[0];
        script = paths[1];
        // A given `node` must be exactly the one named and must exist as a file. Without one, as
        // in a development build, the named Node is not checked here.
        if (node && (*named_node != *node || !is_file(*named_node))) return false;
    } else {
        return false;
    }
    // Writing the text anew from the paths just read catches what `launcher_paths` drops, such as
    // extra arguments, further lines or another quoting style.
    if (*text != launcher_script(named_node, script)) return false;
    const auto resolved_script = resolved_path(script);
    return resolved_script && lies_inside(*resolved_script, folder);
}

}  // namespace

bool program_inside(const fs::path& program, const fs::path& install_dir) {
    const auto folder = resolved_path(install_dir);
    const auto resolved = resolved_path(program);
    return folder && resolved && lies_inside(*resolved, *folder) && is_file(*resolved);
}

bool stamp_runs_from(const fs::path& stamp_file, const fs::path& install_dir, const std::optional<fs::path>& node) {
    const auto text = tolvane::read_or_none(stamp_file);
    if (!text) return false;
    const auto stamp = parse_stamp(*text);
    if (!stamp || !program_inside(stamp->program, install_dir)) return false;
    // The name tested is the one in the stamp, before links are followed; a program with another
    // name is accepted once it lies inside the folder.
    if (fs::path(stamp->program).filename() != LAUNCHER_NAME) return true;
    const auto folder = resolved_path(install_dir);
    const auto program = resolved_path(stamp->program);
    return folder && program && launcher_runs_from(*program, *folder, node);
}

bool stranded(std::string_view tool) { return stranded(tool, bindings::build_target()); }

bool stranded(std::string_view tool, std::string_view target) {
    if (const auto meta = bindings::harness_meta(tool); meta && bindings::unavailable_label(*meta, target))
        return false;
    const auto stamp = stamp_path(tool);
    const auto folder = machine::install_dir(tool);
    const auto legacy = machine::legacy_runtime_dir();
    const auto node = launcher_node();
    // This tests whether the lookups succeeded. `node` is a Result around an optional, so a
    // development build's none passes, and `*node` below hands on that optional.
    if (!stamp || !folder || !legacy || !node) return false;
    // An existing stamp decides alone, so a leftover legacy file cannot mark a tool that was
    // installed again as stranded.
    if (is_file(*stamp)) return !stamp_runs_from(*stamp, *folder, *node);
    return is_file(*legacy / (std::string(tool) + ".json"));
}

tolvane::Status remove(std::string_view tool) {
    return remove(tool, tolvane::managed::try_get<installs::InstallRegistry>());
}

tolvane::Status remove(std::string_view tool, installs::InstallRegistry* registry) {
    const std::string id(tool);
    if (!tolvane::is_plain_folder_name(tool) || tool.find('/') != std::string_view::npos)
        return tolvane::fail("not a folder name: " + id);
    // Declared outside the `if` so that the hold lasts until the function returns, through both
    // deletions.
    std::optional<installs::ExclusiveHold> held;
    if (registry) {
        held = registry->hold(tool);
        if (!held) return tolvane::fail(installs::installing_now_text(tool));
    }
    auto folder = machine::install_dir(tool);
    if (!folder) return tolvane::fail(folder.error());
    const fs::path stamp = machine::stamp_beside(*folder);
    std::error_code ec;
    // `symlink_status` looks at the link itself, so a dangling link is still found and deleted.
    if (fs::symlink_status(stamp, ec).type() != fs::file_type::not_found) {
        // The stamp goes first: if deleting the folder then fails halfway, no stamp is left
        // pointing into it.
        fs::remove(stamp, ec);
        if (ec) return tolvane::fail("remove " + id + " stamp: " + ec.message());
    }
    if (fs::symlink_status(*folder, ec).type() != fs::file_type::not_found) {
        fs::remove_all(*folder, ec);
        if (ec) return tolvane::fail("remove " + id + " install: " + ec.message());
    }
    return {};
}

}  // namespace runtime
