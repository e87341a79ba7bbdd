#include "templates/staging.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ground/utf8.h"
#include "lib/uuid.h"
#include "logging/logging.h"
#include "platform/trash.h"

namespace templates::staging {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view STAGING_LOG = "tolvane_desktop_lib::templates::staging";
constexpr const char* OUTSIDE_SESSION = "Destination is outside the session folder";

// Whether `path` lies under `root`, whole component by whole component.
bool staging_starts_with(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

tolvane::Status stays_in(const fs::path& root, const fs::path& path) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) return tolvane::fail("canonicalize " + path.string() + ": " + ec.message());
    if (!staging_starts_with(canonical, root)) return tolvane::fail(OUTSIDE_SESSION);
    return {};
}

// The folder `path`, checked to lie in `root` and opened beneath it: the folder the check
// approved, which a folder swapped for a link afterwards cannot replace (links that stay inside
// `root` are followed, one that leads out is refused).
tolvane::Result<platform::Fd> open_inside(const fs::path& root, const fs::path& path) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) return tolvane::fail("canonicalize " + path.string() + ": " + ec.message());
    if (!staging_starts_with(canonical, root)) return tolvane::fail(OUTSIDE_SESSION);
    auto top = platform::open_folder(root);
    if (!top) return tolvane::fail("canonicalize session folder: " + top.error().text());
    const fs::path below = canonical.lexically_relative(root);
    auto folder = platform::open_beneath(*top, below == "." ? fs::path() : below, O_RDONLY | O_DIRECTORY);
    if (!folder) {
        if (folder.error().code == EXDEV) return tolvane::fail(OUTSIDE_SESSION);
        return tolvane::fail("canonicalize " + path.string() + ": " + folder.error().text());
    }
    return std::move(*folder);
}

tolvane::Status move_named(const fs::path& from, const fs::path& to) {
    auto moved = rename_folder(from, to);
    if (!moved) return tolvane::fail("move " + from.string() + " to " + to.string() + ": " + moved.error());
    return {};
}

// A move back after a failed step: its failure must not hide the step's error, so it is logged and
// answered for the caller to name where the original now is.
bool put_back(const fs::path& from, const fs::path& to) {
    auto moved = move_named(from, to);
    if (moved) return true;
    logging::warn(STAGING_LOG, "[templates] " + logging::outside_value(moved.error()));
    return false;
}

tolvane::Status to_bin(const fs::path& path) {
    auto trashed = platform::move_to_trash(path.string());
    if (!trashed) return tolvane::fail("move " + path.string() + " to the bin: " + trashed.error());
    return {};
}

void remove_if_empty(const fs::path& old) {
    if (::rmdir(old.c_str()) == 0 || errno == ENOENT) return;
    logging::warn(STAGING_LOG,
                  "[templates] " + logging::outside_value(old.string()) + " not removed: " + std::strerror(errno));
}

std::string original_at(const fs::path& path) { return "; the original folder is now at " + path.string(); }

// Sets the destination aside in `old`, moves the staging copy in and trashes the set-aside copy.
tolvane::Status swap_in(const fs::path& staging, const fs::path& destination, const fs::path& old,
                        const fs::path& name) {
    if (::mkdir(old.c_str(), 0777) != 0)
        return tolvane::fail("mkdir " + old.string() + ": " + std::strerror(errno));
    const fs::path set_aside = old / name;
    auto outcome = [&]() -> tolvane::Status {
        if (auto aside = move_named(destination, set_aside); !aside) return aside;
        if (auto in = move_named(staging, destination); !in) {
            if (put_back(set_aside, destination)) return in;
            return tolvane::fail(in.error() + original_at(set_aside));
        }
        if (auto binned = to_bin(set_aside); !binned) {
            put_back(destination, staging);
            if (put_back(set_aside, destination)) return binned;
            return tolvane::fail(binned.error() + original_at(set_aside));
        }
        return {};
    }();
    remove_if_empty(old);
    return outcome;
}

}  // namespace

tolvane::Hook<tolvane::Status(const fs::path&, const fs::path&)> rename_folder(
    [](const fs::path& from, const fs::path& to) -> tolvane::Status {
        if (std::rename(from.c_str(), to.c_str()) != 0) return tolvane::fail(std::strerror(errno));
        return {};
    });

std::optional<fs::path> beside(const fs::path& path, const std::string& tag) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return path.parent_path() / ("." + utf8::lossy(name.string()) + "." + tolvane::uuid_v4() + "." + tag);
}

tolvane::Result<platform::Fd> make_destination(const fs::path& within, const fs::path& folder) {
    for (const auto& part : folder)
        if (part == "..") return tolvane::fail(OUTSIDE_SESSION);
    std::error_code ec;
    // Paths are judged against `within` as the workspace check approved it, not against what it
    // leads to now: a folder swapped for a link since would otherwise carry the copy out of the
    // workspace. Only its absence is read here.
    (void)fs::canonical(within, ec);
    if (ec) return tolvane::fail("canonicalize session folder: " + ec.message());
    const fs::path& root = within;
    fs::path nearest = folder;
    while (!nearest.empty() && !fs::exists(nearest, ec)) {
        if (nearest == nearest.parent_path()) nearest.clear();
        else nearest = nearest.parent_path();
    }
    if (nearest.empty()) return tolvane::fail(OUTSIDE_SESSION);
    if (auto inside = stays_in(root, nearest); !inside) return tolvane::fail(inside.error());
    fs::create_directories(folder, ec);
    if (ec) return tolvane::fail("mkdir " + folder.string() + ": " + ec.message());
    return open_inside(root, folder);
}

tolvane::Result<bool> put_in_place(const fs::path& within, const fs::path& staging, const fs::path& destination) {
    std::error_code ec;
    if (!fs::exists(destination, ec)) {
        if (auto moved = move_named(staging, destination); !moved) return tolvane::fail(moved.error());
        return false;
    }
    (void)fs::canonical(within, ec);  // as in `make_destination`: `within` itself is the root
    if (ec) return tolvane::fail("canonicalize session folder: " + ec.message());
    if (auto inside = stays_in(within, destination); !inside) return tolvane::fail(inside.error());
    const auto old = beside(destination, "old");
    if (!old) return tolvane::fail("Destination has no name: " + destination.string());
    if (auto swapped = swap_in(staging, destination, *old, destination.filename()); !swapped)
        return tolvane::fail(swapped.error());
    return true;
}

}  // namespace templates::staging
