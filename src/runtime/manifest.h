// The runtime manifest: the one document on the maker's download service that lists every tool
// the application installs by itself, its published versions, how each is delivered and what it
// needs to run; its fetch with one retry, and the choice of the version meant for this build.
//
// Reading: a key this build does not know is ignored at every level; a known key repeated inside
// one record makes the document unreadable; a key repeated inside a map (`tools`, `versions`,
// `artifacts`, `env`) keeps the value that comes last; an optional text or record given as null
// is absent, an absent map is empty. The manifest is never cached: every caller fetches its own.
//
// Thread-safety: pure functions and blocking fetches on the caller's own client; nothing shared.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ground/result.h"
#include "runtime/http_client.h"

namespace runtime {

struct Source {
    std::optional<std::string> kind;     // "npm" or "uv" are installed; anything else is refused
    std::optional<std::string> package;  // handed to the package manager
    std::optional<std::string> bin;      // the executable the package provides
};

// JSON keys "unix" and "windows" (`unix` is a predefined macro of GNU C++, hence the names).
struct Entrypoint {
    std::optional<std::string> unix_path;  // relative to the unpacked archive (the one this build reads)
    std::optional<std::string> windows_path;
};

struct Artifact {
    std::string url;
    std::string sha256;              // hex, as the manifest wrote it
    std::optional<std::string> sig;  // address of the minisign signature (base64 of the file)
    // "size": the artifact's length in bytes, when the manifest gives it as a whole number (any
    // other value is passed over, as an unknown key is); the download holds no more than this.
    std::optional<std::uint64_t> size{};
};

struct ToolVersion {
    std::optional<std::string> min_app_version;  // "minAppVersion"
    std::map<std::string, Artifact> artifacts;   // by platform key (target triple)
    std::optional<Entrypoint> entrypoint;
    // In document order; a repeated name keeps its first place and its last value.
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> layout;     // only "tree" is installed
    std::optional<std::string> integrity;  // shown in the npm install's log line only
};

struct ToolEntry {
    std::optional<std::string> delivery;  // "upstream": a package manager; else a signed archive
    std::map<std::string, ToolVersion> versions;
    std::optional<Source> source;
};

struct Manifest {
    std::map<std::string, ToolEntry> tools;
};

struct ManifestFetchError {
    std::string message;
    bool retryable = false;
    const std::string& text() const { return message; }
};

// The manifest's address: the download service (`config::download_base()`) and
// "/runtimes/providers.json".
std::string manifest_url();

// Parses a whole document (only white space may follow the value). Error: "parse manifest: " and
// the reader's message ("missing field `tools` at /", "duplicate field `url` at /tools/x/...",
// "invalid type: ..., expected ... at ...", or the JSON reader's own text).
tolvane::Result<Manifest> parse_manifest(std::string_view body);

// The most of a manifest's body that is read: the document is a small text, and the service that
// sends it is not trusted to end it (the update manifest has the same cap).
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = std::uint64_t(8) << 20;

// One attempt. Errors (retryable in brackets): "fetch manifest: <error chain>" when no response
// arrived [yes; no when the address is unusable or refused, or a redirect failed]; "fetch
// manifest: HTTP <status> <reason>" [yes for 500-599 only]; "fetch manifest: <error chain>" when
// the body broke off [yes]; "fetch manifest: too large (over 8388608 bytes)" when a declared
// length or the body passes MAX_MANIFEST_BYTES, whose reading stops there [no]; "parse manifest:
// ..." [no]. The whole request is limited to `client.limits.manifest_total`.
tolvane::Result<Manifest, ManifestFetchError> fetch_manifest_once(const HttpClient& client, const std::string& url);

// One attempt and, after a retryable failure, a warning "<message>; retrying once", a pause of
// `client.limits.retry_pause` and one more attempt whose outcome is the result.
tolvane::Result<Manifest, ManifestFetchError> fetch_manifest(const HttpClient& client, const std::string& url);

// The greatest usable version of `entry` (a key of `versions`), or none. Usable: the app is a
// development build ("0.0.0-dev"), or the version has no `minAppVersion`, or the app version is
// not below it. The overload without a version uses this build's (`config::VERSION`).
std::optional<std::string> select_version(const ToolEntry& entry, std::string_view app_version);
std::optional<std::string> select_version(const ToolEntry& entry);

// The archive road's refusals of what the unsigned manifest says will run, checked right after
// the version is chosen and before anything is downloaded:
//   "<tool>: manifest has no entrypoint for this OS" (no `entrypoint.unix`),
//   "<tool>: manifest entrypoint leaves the install folder" (absolute, or a ".." component),
//   "<tool>: manifest env <name> leaves the install folder" (a name starting with "LD_" whose
//   value is absolute or has a ".." component),
//   "<tool>: manifest env <name> could make the tool run other programs; refusing to install" (a
//   name starting with "GIT_", or BASH_ENV, ENV, NODE_OPTIONS, PYTHONSTARTUP, PYTHONPATH,
//   PERL5OPT, PERL5LIB, RUBYOPT: variables through which the program would run what they name).
tolvane::Status check_archive_paths(std::string_view tool, const ToolVersion& version);

// The version's archive for `target` (by default `bindings::build_target()`).
// Error: "<tool>: no artifact for <target>".
tolvane::Result<Artifact> artifact_for(std::string_view tool, const ToolVersion& version, std::string_view target);
tolvane::Result<Artifact> artifact_for(std::string_view tool, const ToolVersion& version);

}  // namespace runtime
