/*
 * Installs a Node.js package by running npm against a private staging folder and then swapping the
 * result into place. `install_npm` drives the sequence: it resolves Node and npm, builds the
 * child's PATH with `npm_child_path`, runs npm, inspects the installed command with
 * `npm_bin_is_native` to choose the launcher's form, publishes and stamps. The order matters
 * because the launcher must be in staging before the swap, and the stamp is written only once the
 * publish has succeeded.
 */
#include "runtime/npm_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include "ground/utf8.h"
#include "logging/logging.h"
#include "machine/machine.h"
#include "platform/held_folder.h"
#include "process/process.h"
#include "runtime/install_event.h"
#include "runtime/launcher.h"
#include "runtime/publish.h"
#include "runtime/runtime.h"
#include "runtime/shipped.h"
#include "search_path/search_path.h"

namespace runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NPM_INSTALL_LOG_TARGET = "tolvane::runtime::npm";

// npm's command line: the program itself, or node with the carried npm-cli.js first.
std::vector<std::string> npm_command_words(const NpmInvocation& npm, const fs::path& node) {
    // A standalone npm runs directly; otherwise the resolved path is a script, so Node becomes
    // argv[0] and the script its first argument.
    if (npm.kind == NpmInvocation::Kind::program) return {npm.path.string()};
    return {node.string(), npm.path.string()};
}

std::string npm_trimmed_stderr(const std::string& err) {
    // Decoding comes before trimming, so bytes that are not valid UTF-8 cannot end up in the
    // install's error text.
    return std::string(utf8::trim_white_space(utf8::lossy(err)));
}

tolvane::Status write_npm_launcher(const std::string& tool, const fs::path& file, const std::string& text) {
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing flushes the buffered text, so a late write error such as a full disk is seen by
        // the check below, which also catches a failed open.
        if (out) out.close();
        if (!out) return tolvane::fail(tool + ": write launcher: " + std::strerror(errno));
    }
    // A newly created file has no execute bit, and the launcher has to be run as a program.
    if (::chmod(file.c_str(), 0755) != 0) return tolvane::fail(tool + ": chmod launcher: " + std::strerror(errno));
    return {};
}

}  // namespace

// The format must stay in step with `publish_sibling_of` in publish.cpp: for tool "foo" and pid
// 4242 this gives ".foo.tmp.4242", which is parsed there as name "foo", kind ".tmp". With another
// shape, repairs would overlook the leftovers of killed installs.
std::string npm_staging_name(const std::string& tool) {
    return "." + tool + ".tmp." + std::to_string(::getpid());
}

tolvane::Result<std::string> npm_child_path(const fs::path& node, const std::string& expanded) {
    std::vector<std::string> entries;
    // First place makes a lookup of `node` by npm or a package script find this Node before one on
    // the user's path.
    if (node.has_parent_path()) entries.push_back(node.parent_path().string());
    std::size_t start = 0;
    // With "/a::/b" (size 6), the passes yield "/a", then an empty entry at 3, then "/b" from 4;
    // start becomes 7 and the loop ends. An empty string takes one pass and adds nothing.
    while (start <= expanded.size()) {
        std::size_t end = expanded.find(':', start);
        if (end == std::string::npos) end = expanded.size();
        // Empty entries are dropped because a PATH lookup would read them as the current
        // directory.
        if (end > start) entries.push_back(expanded.substr(start, end - start));
        start = end + 1;
    }
    std::string joined;
    for (const std::string& entry : entries) {
        // The entries split above cannot contain a colon, so only Node's own folder can fail here;
        // joined as it is, it would be read as two folders.
        if (entry.find(':') != std::string::npos)
            return tolvane::fail("path segment contains separator `:`");
        if (!joined.empty()) joined += ':';
        joined += entry;
    }
    return joined;
}

bool npm_bin_is_native(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::array<unsigned char, 4> head{};
    // A file that cannot be opened or has under four bytes fails the read, and `install_npm` then
    // has the launcher run it with Node.
    if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) return false;
    // Bytes are compared in file order, so each byte order of a format needs its own row.
    static constexpr std::array<std::array<unsigned char, 4>, 7> signatures{{
        {0x7F, 0x45, 0x4C, 0x46},  // ELF
        {0xCA, 0xFE, 0xBA, 0xBE},  // universal Mach-O
        {0xBE, 0xBA, 0xFE, 0xCA},  // universal Mach-O, swapped
        {0xCE, 0xFA, 0xED, 0xFE},  // Mach-O 32-bit, little-endian
        {0xCF, 0xFA, 0xED, 0xFE},  // Mach-O 64-bit, little-endian
        {0xFE, 0xED, 0xFA, 0xCE},  // Mach-O 32-bit, big-endian
        {0xFE, 0xED, 0xFA, 0xCF},  // Mach-O 64-bit, big-endian
    }};
    for (const auto& signature : signatures)
        if (signature == head) return true;
    return false;
}

tolvane::Status install_npm(const UpstreamPackage& package, const EventSink& events) {
    const std::string& tool = package.tool;
    // 1. What to install.
    if (!package.package) return tolvane::fail(tool + ": upstream tool missing source.package");
    if (!package.bin) return tolvane::fail(tool + ": upstream tool missing source.bin");
    const std::string& bin = *package.bin;

    // 2. The Node program and npm.
    auto node = install_runtime_binary("node");
    if (!node) return tolvane::fail(tool + ": " + node.error());
    auto npm = resolve_npm();
    if (!npm) return tolvane::fail(tool + ": " + npm.error());

    // 3. The install folder and its parent.
    auto install = machine::install_dir(tool);
    if (!install) return tolvane::fail(install.error());
    const fs::path install_folder = install.value();
    if (!install_folder.has_parent_path() || install_folder.parent_path().empty())
        return tolvane::fail(tool + ": install dir has no parent");
    const fs::path parent = install_folder.parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return tolvane::fail("create runtime dir: " + ec.message());

    // 4. A fresh staging folder beside it, after what a killed install left is put right.
    put_back_interrupted_install(install_folder);
    // Sharing the install folder's parent lets the publish work by renaming or exchanging names
    // instead of copying.
    const fs::path staging = parent / npm_staging_name(tool);
    fs::remove_all(staging, ec);
    // Held until the publish ends: a repair of interrupted installs leaves a live one's folder alone.
    auto held = platform::make_held_folder(staging);
    if (!held)
        return tolvane::fail("create staging: " + std::error_code(held.error(), std::system_category()).message());

    // 5, 6. Announce and log the package.
    events.send(InstallEvent::downloading(0, std::nullopt));
    const std::string spec = *package.package + "@" + package.version;
    // The package, version and pin come from the manifest: logged as outside values.
    logging::info(NPM_INSTALL_LOG_TARGET,
                  tool + ": npm install " + logging::outside_value(spec) +
                      (package.integrity ? " (pinned " + logging::outside_value(*package.integrity) + ")" : ""));

    // 7, 8. The child's search path.
    auto expanded = search_path::expanded_path_off_runtime();
    if (!expanded) return tolvane::fail(expanded.error());
    auto child_path = npm_child_path(node.value(), expanded.value());
    if (!child_path) return tolvane::fail(tool + ": build PATH: " + child_path.error());

    // 9, 10. npm fills the staging folder.
    std::vector<std::string> argv = npm_command_words(npm.value(), node.value());
    for (const char* word : {"install", "-g"}) argv.emplace_back(word);
    argv.push_back(spec);
    argv.emplace_back("--prefix");
    argv.push_back(staging.string());
    for (const char* word : {"--no-audit", "--no-fund", "--loglevel=error"}) argv.emplace_back(word);
    const std::chrono::milliseconds limit = upstream_install_limit();
    auto ran = process::run(process::Options{.argv = argv, .env_set = {{"PATH", child_path.value()}}}, limit);
    if (!ran) return tolvane::fail(tool + ": spawn npm: " + ran.error());
    if (ran.value().timed_out) {
        fs::remove_all(staging, ec);
        return tolvane::fail(tool + ": npm install " + spec + " timed out after " + std::to_string(limit.count()) +
                             " ms");
    }
    if (!ran.value().status.success()) {
        fs::remove_all(staging, ec);
        return tolvane::fail(tool + ": npm install " + spec + " failed: " + npm_trimmed_stderr(ran.value().err));
    }

    // 11, 12. The launcher names the final command, with node unless the command is native.
    const fs::path command = install_folder / "bin" / bin;
    // Left empty, it makes the launcher name only the command.
    std::optional<fs::path> launcher_runs_with;
    if (!npm_bin_is_native(staging / "bin" / bin)) launcher_runs_with = node.value();
    if (auto written = write_npm_launcher(tool, staging / std::string(LAUNCHER_NAME),
                                          launcher_script(launcher_runs_with, command));
        !written)
        return written;

    // 13. Swap it into place.
    events.send(InstallEvent::extracting());
    // On failure the function returns before the stamp, so an earlier stamp keeps describing the
    // previous install.
    if (auto published = publish_dir(staging, install_folder); !published) return published;
    strip_quarantine(install_folder);

    // 14. The stamp: the launcher, no args, no env.
    auto stamp = stamp_path(tool);
    if (!stamp) return tolvane::fail(stamp.error());
    // The stamp records the launcher by its path in the install folder, which exists only after
    // the publish.
    return write_stamp(stamp.value(),
                       Stamp{package.version, (install_folder / std::string(LAUNCHER_NAME)).string(), {}, {}});
}

}  // namespace runtime
