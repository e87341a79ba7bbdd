// The installer's entry: resolving a tool in the runtime manifest, refusing what would run outside
// the install folder, and taking the tool's road (archive, npm or uv) to its stamp.
#include "runtime/install.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "bindings/bindings.h"
#include "config/config.h"
#include "config/settings.h"
#include "installs/registry.h"
#include "lib/managed.h"
#include "machine/machine.h"
#include "runtime/artifact.h"
#include "runtime/git.h"
#include "runtime/http_client.h"
#include "runtime/install_event.h"
#include "runtime/manifest.h"
#include "runtime/npm_install.h"
#include "runtime/publish.h"
#include "runtime/runtime.h"
#include "runtime/unpack.h"
#include "runtime/upstream.h"
#include "runtime/uv_install.h"

namespace runtime {
namespace {

// `None`, or `Some("<text>")`, as the unsupported-road texts write an optional value.
std::string install_optional_text(const std::optional<std::string>& value) {
    if (!value) return "None";
    return "Some(\"" + *value + "\")";
}

// A stamp value of the manifest's `env`: joined onto the install folder unless absolute.
std::string install_env_value(const std::filesystem::path& install_dir, const std::string& value) {
    const std::filesystem::path path(value);
    if (path.is_absolute()) return value;
    return (install_dir / path).string();
}

tolvane::Status install_upstream(std::string_view tool, const ToolEntry& entry, const std::string& version,
                                 const ToolVersion& chosen, EventSink& sink) {
    const std::optional<std::string> kind = entry.source ? entry.source->kind : std::nullopt;
    if (kind != "uv" && kind != "npm")
        return tolvane::fail(std::string(tool) + ": unsupported upstream source kind " + install_optional_text(kind));
    UpstreamPackage package{std::string(tool), entry.source->package, entry.source->bin, version, chosen.integrity};
    if (*kind == "uv") return install_uv(package, sink);
    return install_npm(package, sink);
}

// The archive road from the chosen version to the stamp (steps after the version is chosen).
tolvane::Status install_archive(const HttpClient& client, std::string_view tool, const std::string& version,
                                const ToolVersion& chosen, std::string_view target, EventSink& sink) {
    // The entry point and the env paths are checked before anything is downloaded, so a manifest
    // that would run a program outside the install folder changes nothing.
    if (auto checked = check_archive_paths(tool, chosen); !checked) return checked;
    auto artifact = artifact_for(tool, chosen, target);
    if (!artifact) return tolvane::fail(artifact.error());

    auto data = download_artifact(client, artifact->url,
                                  [&sink](std::uint64_t received, std::optional<std::uint64_t> total) {
                                      sink.send(InstallEvent::downloading(received, total));
                                  },
                                  artifact_cap(*artifact));
    if (!data) return tolvane::fail(data.error());

    sink.send(InstallEvent::verifying());
    if (auto verified = verify_artifact(client, tool, *artifact, *data, config::updater_pubkey()); !verified)
        return verified;

    sink.send(InstallEvent::extracting());
    auto install_dir = machine::install_dir(tool);
    if (!install_dir) return tolvane::fail(install_dir.error());
    if (auto unpacked = extract_tree(*data, *install_dir); !unpacked) return unpacked;
    strip_quarantine(*install_dir);

    Stamp stamp;
    stamp.version = version;
    stamp.program = (*install_dir / *chosen.entrypoint->unix_path).string();
    for (const auto& [name, value] : chosen.env) stamp.env.emplace_back(name, install_env_value(*install_dir, value));
    auto stamp_file = stamp_path(tool);
    if (!stamp_file) return tolvane::fail(stamp_file.error());
    if (auto written = write_stamp(*stamp_file, stamp); !written) return written;

    // A new managed git becomes the git the core runs; for any other tool the choice stays.
    cache_git();
    return {};
}

}  // namespace

tolvane::Status install_inner(std::string_view tool, EventSink& sink, std::string_view app_version,
                              std::string_view target) {
    sink.send(InstallEvent::resolving());
    auto client = http_client();
    if (!client) return tolvane::fail(client.error());
    auto manifest = fetch_manifest(*client, manifest_url());
    if (!manifest) return tolvane::fail(manifest.error().message);

    const auto entry = manifest->tools.find(std::string(tool));
    if (entry == manifest->tools.end()) return tolvane::fail(std::string(tool) + " not in runtimes manifest");
    const auto version = select_version(entry->second, app_version);
    if (!version)
        return tolvane::fail(std::string(tool) + ": no version compatible with app " + std::string(app_version));
    const auto chosen = entry->second.versions.find(*version);
    if (chosen == entry->second.versions.end())
        return tolvane::fail(std::string(tool) + " " + *version + " missing from manifest");

    if (entry->second.delivery == "upstream")
        return install_upstream(tool, entry->second, *version, chosen->second, sink);
    if (chosen->second.layout != "tree")
        return tolvane::fail(std::string(tool) + ": unsupported layout " + install_optional_text(chosen->second.layout));
    return install_archive(*client, tool, *version, chosen->second, target, sink);
}

tolvane::Status install_inner(std::string_view tool, EventSink& sink) {
    return install_inner(tool, sink, config::VERSION, bindings::build_target());
}

tolvane::Status install_with_sink(std::string_view tool, EventSink& sink, std::string_view app_version,
                                  std::string_view target) {
    auto installed = install_inner(tool, sink, app_version, target);
    if (installed)
        sink.send(InstallEvent::done());
    else
        sink.send(InstallEvent::failed(installed.error()));
    return installed;
}

tolvane::Status install_with_sink(std::string_view tool, EventSink& sink) {
    return install_with_sink(tool, sink, config::VERSION, bindings::build_target());
}

tolvane::Status install_reporting_lines(const std::string& tool, std::function<void(const std::string&)> progress) {
    // The registry, when there is one, follows the steps only of an install it already lists. The
    // tool is held for the whole install, so no removal or second install runs beside this one.
    auto* registry = tolvane::managed::try_get<installs::InstallRegistry>();
    std::optional<installs::ExclusiveHold> held;
    if (registry) {
        held = registry->hold(tool);
        if (!held) return tolvane::fail(installs::installing_now_text(tool));
    }
    auto sink = EventSink::to_lines(registry, tool, std::move(progress));
    return install_with_sink(tool, sink);
}

bool can_install_here(const std::string& tool, std::string_view app_version, std::string_view target) {
    auto client = http_client();
    if (!client) return true;
    auto manifest = fetch_manifest(*client, manifest_url());
    if (!manifest) return true;
    const auto entry = manifest->tools.find(tool);
    if (entry == manifest->tools.end()) return false;
    const auto version = select_version(entry->second, app_version);
    if (!version) return false;
    const auto chosen = entry->second.versions.find(*version);
    if (chosen == entry->second.versions.end()) return false;
    if (entry->second.delivery == "upstream") return true;
    return static_cast<bool>(artifact_for(tool, chosen->second, target));
}

bool can_install_here(const std::string& tool) { return can_install_here(tool, config::VERSION, bindings::build_target()); }

}  // namespace runtime
