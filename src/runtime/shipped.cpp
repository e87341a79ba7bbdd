// The shipped npm and sidecar runtime, unpacked when their archives change; the shipped single
// programs; and a development build's fallback to the search path.
#include "runtime/shipped.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <variant>
#include <system_error>

#include "config/config.h"
#include "config/settings.h"
#include "ground/utf8.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "machine/machine.h"
#include "runtime/publish.h"
#include "runtime/runtime_binaries.h"
#include "runtime/unpack.h"
#include "search_path/search_path.h"

namespace runtime {
namespace {

namespace fs = std::filesystem;

constexpr const char* SHIPPED_TARGET = "tolvane_desktop_lib::runtime";

// One lock for each archive, so unpacking npm does not hold up a caller that needs the sidecar.
// Both stand above the archive constants, which bind references to them.
std::mutex NPM_UNPACK_LOCK;
std::mutex SIDECAR_UNPACK_LOCK;

std::string shipped_os_text(int error) { return std::error_code(error, std::generic_category()).message(); }
std::string shipped_shown(const fs::path& path) { return utf8::lossy(path.native()); }

// Errors count as "no": the overload with `ec` does not throw, so a missing or unreadable path
// answers false.
bool shipped_regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool shipped_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// One shipped archive's names and texts; the two differ only here.
struct ShippedArchive {
    const char* resource;      // file name in the resource folder
    const char* extract_word;  // "extract <word>: "
    const char* short_word;    // "create <word> staging: ", "write <word> stamp: "
    const char* folder;        // target folder in the tools folder
    // The marker lies in the tools folder beside the target, not inside it, so publishing a new
    // target folder does not carry or remove it.
    const char* marker;
    // Also directly in the tools folder, so the staged tree and its target are siblings. The name
    // is fixed, and just the lock keeps two threads out of it.
    const char* staging;
    std::mutex& lock;
    // Looks for one piece that the unpacked tree must hold. It guards against a matching marker
    // whose folder has since been deleted or emptied.
    bool (*ready)(const fs::path& target);
    // How the archive's existence is checked; npm insists on a regular file first.
    bool must_be_regular;
};

const ShippedArchive NPM_ARCHIVE{"npm.tar.gz", "npm", "npm", "npm", ".npm.stamp", ".npm.tmp", NPM_UNPACK_LOCK,
                                 [](const fs::path& target) { return shipped_regular_file(target / "bin" / "npm-cli.js"); },
                                 true};
const ShippedArchive SIDECAR_ARCHIVE{"sidecar-runtime.tar.gz", "sidecar runtime", "sidecar", "sidecar",
                                     ".sidecar-runtime.stamp", ".sidecar.tmp", SIDECAR_UNPACK_LOCK,
                                     [](const fs::path& target) { return shipped_folder(target / "node_modules"); },
                                     false};

// An unpack's outcome: the target folder, or why not; `unavailable` marks a missing archive or a
// development placeholder, the only failures a development build may fall back from.
struct ShippedUnpack {
    std::optional<fs::path> target;
    std::string reason;
    // resolve_npm reads this flag to decide on the fallback, so a new failure path has to choose
    // deliberately between the two builders below.
    bool unavailable = false;
};

ShippedUnpack shipped_failed(std::string reason) { return {std::nullopt, std::move(reason), false}; }
ShippedUnpack shipped_unavailable(std::string reason) { return {std::nullopt, std::move(reason), true}; }

// The archive's size, or why it cannot be used.
std::variant<std::uintmax_t, ShippedUnpack> check_shipped_archive(const ShippedArchive& shipped, const fs::path& archive) {
    const std::string name = shipped.resource;
    // For npm, absence is settled here, so a stat failure afterwards is a real failure. For the
    // sidecar runtime this test is skipped and the stat failure itself means absence. That is why
    // the two branches below sort the same error differently.
    if (shipped.must_be_regular && !shipped_regular_file(archive))
        return shipped_unavailable("bundled resource " + shipped_shown(archive) + " not found");
    struct stat info {};
    if (::stat(archive.c_str(), &info) != 0) {
        const std::string why = shipped_os_text(errno);
        if (shipped.must_be_regular) return shipped_failed("stat " + name + ": " + why);
        return shipped_unavailable("bundled " + name + " missing: " + why);
    }
    if (info.st_size == 0) return shipped_unavailable("bundled " + name + " is a dev placeholder");
    return static_cast<std::uintmax_t>(info.st_size);
}

// The tree is checked before the marker is read, and the marker must equal the fingerprint
// exactly, with no trimming; an added line feed would cause a new unpack.
bool shipped_current(const ShippedArchive& shipped, const fs::path& target, const fs::path& marker,
                      const std::string& fingerprint) {
    if (!shipped.ready(target)) return false;
    const auto recorded = tolvane::read_or_none(marker);
    return recorded && *recorded == fingerprint;
}

// Steps under the archive's lock: fresh staging folder, extract, publish, record the fingerprint.
ShippedUnpack unpack_shipped_now(const ShippedArchive& shipped, const fs::path& archive, const fs::path& tools,
                    const std::string& fingerprint) {
    const fs::path target = tools / shipped.folder;
    const fs::path staging = tools / shipped.staging;
    logging::info(SHIPPED_TARGET, "Unpacking bundled " + std::string(shipped.resource) + " into " +
                                      logging::outside_value(shipped_shown(target)));
    std::error_code ec;
    // Clears what an interrupted run left behind; old files would otherwise be mixed into the new
    // tree and published with it.
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    if (ec) return shipped_failed("create " + std::string(shipped.short_word) + " staging: " + ec.message());
    // Opened and closed again just to learn whether the archive can be read, so that this failure
    // gets its own "read" text instead of appearing as an extraction error.
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return shipped_failed("read " + std::string(shipped.resource) + ": " + shipped_os_text(errno));
    ::close(fd);
    if (auto extracted = extract_file_into(archive, staging); !extracted) {
        constexpr std::string_view PREFIX = "extract: ";
        std::string why = extracted.error();
        // Drops the extractor's own prefix so the word is not doubled: "extract: bad header"
        // becomes "extract npm: bad header".
        if (why.starts_with(PREFIX)) why.erase(0, PREFIX.size());
        return shipped_failed("extract " + std::string(shipped.extract_word) + ": " + why);
    }
    // Extraction is complete by now, so a failure up to this point leaves the target folder
    // untouched and only the staging folder changed.
    if (auto published = publish_dir(staging, target); !published) return shipped_failed(published.error());
    strip_quarantine(target);
    // Recorded last, for the same reason as the program stamps: if the run stops after publishing,
    // the old or missing marker makes the next call unpack again.
    if (auto written = tolvane::write_atomic(tools / shipped.marker, fingerprint); !written)
        return shipped_failed("write " + std::string(shipped.short_word) + " stamp: " + written.error());
    return {target, {}, false};
}

// Runs the whole road for one archive: check it, take its fingerprint, compare without the lock,
// compare again under it, then unpack. Every outcome, including the refusals of the check, comes
// back as a ShippedUnpack.
ShippedUnpack unpack_shipped(const ShippedArchive& shipped) {
    const fs::path archive = config::resource_dir() / shipped.resource;
    auto checked = check_shipped_archive(shipped, archive);
    if (auto* refused = std::get_if<ShippedUnpack>(&checked)) return std::move(*refused);
    auto tools = machine::tools_dir();
    if (!tools) return shipped_failed(tools.error());
    const fs::path target = *tools / shipped.folder;
    const fs::path marker = *tools / shipped.marker;
    // Taken before extraction and handed on to be recorded. If an update replaces the archive
    // meanwhile, the marker holds the old fingerprint and a later call sees the difference.
    auto fingerprint = archive_fingerprint(archive);
    if (!fingerprint) return shipped_failed("stat " + std::string(shipped.resource) + ": " + fingerprint.error());
    if (shipped_current(shipped, target, marker, *fingerprint)) return {target, {}, false};

    std::lock_guard<std::mutex> hold(shipped.lock);
    // Another caller may have unpacked it while this one waited.
    if (shipped_current(shipped, target, marker, *fingerprint)) return {target, {}, false};
    return unpack_shipped_now(shipped, archive, *tools, *fingerprint);
}

}  // namespace

// Size and whole seconds, unlike the program stamps, which also carry nanoseconds: 5000 bytes
// modified at 1700000000.9 s give "5000-1700000000". A time before 1970 is counted as 0, giving
// "5000-0".
tolvane::Result<std::string> archive_fingerprint(const fs::path& archive) {
    struct stat info {};
    if (::stat(archive.c_str(), &info) != 0) return tolvane::fail(shipped_os_text(errno));
    const long long seconds = info.st_mtim.tv_sec < 0 ? 0 : static_cast<long long>(info.st_mtim.tv_sec);
    return std::to_string(static_cast<std::uintmax_t>(info.st_size)) + "-" + std::to_string(seconds);
}

// The kind tells the caller how to start npm: the shipped one is a script that Node has to run,
// while one found on the search path is a program of its own. Only a development build with a
// missing or placeholder archive may fall back; a damaged archive fails in every build, so the
// fault is not hidden.
tolvane::Result<NpmInvocation> resolve_npm(std::string_view app_version) {
    ShippedUnpack unpacked = unpack_shipped(NPM_ARCHIVE);
    if (unpacked.target) return NpmInvocation{NpmInvocation::Kind::node_script, *unpacked.target / "bin" / "npm-cli.js"};
    if (unpacked.unavailable && app_version == DEV_VERSION) {
        auto found = system_fallback("npm", unpacked.reason);
        if (!found) return tolvane::fail(found.error());
        return NpmInvocation{NpmInvocation::Kind::program, *found};
    }
    return tolvane::fail("bundled npm unavailable: " + unpacked.reason);
}

tolvane::Result<NpmInvocation> resolve_npm() { return resolve_npm(config::VERSION); }

// Has no fallback to the search path and passes the reason on without a prefix, whatever the
// build.
tolvane::Result<fs::path> unpack_sidecar_runtime() {
    ShippedUnpack unpacked = unpack_shipped(SIDECAR_ARCHIVE);
    if (!unpacked.target) return tolvane::fail(unpacked.reason);
    return *unpacked.target;
}

// Applies the rule of resolve_npm to single programs: not_present may fall back in a development
// build, failed may not.
tolvane::Result<fs::path> install_runtime_binary(std::string_view tool, std::string_view app_version) {
    RuntimeBinary binary = ensure_runtime_binary(tool);
    if (binary.kind == RuntimeBinary::Kind::ready) return binary.path;
    if (binary.kind == RuntimeBinary::Kind::not_present && app_version == DEV_VERSION)
        return system_fallback(tool, binary.text);
    return tolvane::fail("bundled " + std::string(tool) + " unavailable: " + binary.text);
}

tolvane::Result<fs::path> install_runtime_binary(std::string_view tool) {
    return install_runtime_binary(tool, config::VERSION);
}

tolvane::Result<fs::path> system_fallback(std::string_view program, std::string_view reason) {
    return system_fallback(program, reason, search_path::expanded_path());
}

// Takes the first match in path order, as a shell would, and logs a warning so that the use of an
// outside program can be seen. The search path is a parameter, so the lookup does not depend on
// the process's environment.
tolvane::Result<fs::path> system_fallback(std::string_view program, std::string_view reason,
                                          const std::string& search_path) {
    const std::string name(program);
    std::size_t start = 0;
    while (start <= search_path.size()) {
        // The last entry has no colon after it; find then gives npos, which min cuts to the text's
        // length. For "/a:/b" the entries end at 2 and 5, and the next start, 6, is past the
        // length 5 and ends the loop.
        const std::size_t end = std::min(search_path.find(':', start), search_path.size());
        const std::string folder = search_path.substr(start, end - start);
        start = end + 1;
        // A doubled, leading or trailing colon gives an empty entry. By POSIX custom that would
        // mean the current folder; here it is skipped.
        if (folder.empty()) continue;
        const fs::path candidate = fs::path(folder) / name;
        struct stat info {};
        // stat follows links, so a link to a program is accepted. Folders of that name are passed
        // over, and one execute bit for owner, group or others is enough.
        if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0) continue;
        logging::warn(SHIPPED_TARGET, "Bundled " + name + " unavailable (" + std::string(reason) +
                                          "); dev build falling back to " + shipped_shown(candidate));
        return candidate;
    }
    return tolvane::fail("bundled " + name + " unavailable (" + std::string(reason) + ") and no " + name + " on PATH");
}

}  // namespace runtime
