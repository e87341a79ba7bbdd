// Shipped runtimes: the programs the installer and the sidecar need before anything can be
// downloaded. The npm and the sidecar runtime (the Node modules the sidecar script loads) ship as
// gzip tar archives in the resource folder ("npm.tar.gz", "sidecar-runtime.tar.gz") and are
// unpacked into the machine tools folder on first use and again whenever the shipped archive
// changes (its size or modification time, recorded in a marker file beside the folder); `node`
// and `uv` ship as single programs that the sidecar component publishes. Only a development build
// (application version exactly "0.0.0-dev") falls back to a program on the expanded search path
// when a shipped resource is missing or is a 0-byte placeholder.
//
// Tools folder entries: "npm" (unpacked npm, entry "bin/npm-cli.js"), ".npm.stamp", staging
// ".npm.tmp"; "sidecar" (holds "node_modules"), ".sidecar-runtime.stamp", staging ".sidecar.tmp".
// The markers hold the fingerprint text, no JSON and no line feed.
//
// Thread-safety: every function may be called from any thread and blocks on file work. Each
// archive is checked without a lock first, then again under its own unpack lock, so concurrent
// callers unpack it at most once and later callers take the lock-free path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "ground/result.h"

namespace runtime {

// The version of a development build.
inline constexpr std::string_view DEV_VERSION = "0.0.0-dev";

// How to run npm: the script "npm-cli.js" of the unpacked npm, run as the first argument of the
// Node program (`node_script`), or, in a development build's fallback, an npm found on the search
// path, run directly (`program`).
struct NpmInvocation {
    enum class Kind { node_script, program };
    Kind kind = Kind::node_script;
    std::filesystem::path path;
};

// A shipped archive's fingerprint: "<size in bytes>-<modification time in whole seconds since the
// epoch>" (0 for a time that cannot be read or lies before the epoch). Fails with the system's
// text when the file's metadata cannot be read.
tolvane::Result<std::string> archive_fingerprint(const std::filesystem::path& archive);

// The npm to run, unpacking "npm.tar.gz" when it changed. Unavailable archive (no resource folder,
// "bundled resource <path> not found", "bundled npm.tar.gz is a dev placeholder"): a development
// build asks `system_fallback("npm", reason)`; any other build, and every other failure ("stat
// npm.tar.gz: ...", the tools folder's text, "create npm staging: ...", "read npm.tar.gz: ...",
// "extract npm: ...", publish_dir's text, "write npm stamp: ..."), fails with "bundled npm
// unavailable: " and the reason.
tolvane::Result<NpmInvocation> resolve_npm(std::string_view app_version);
// The same for this build's version (config::VERSION).
tolvane::Result<NpmInvocation> resolve_npm();

// The "sidecar" folder of the tools folder, unpacking "sidecar-runtime.tar.gz" when it changed or
// "node_modules" is gone. Errors, never with a fallback: "bundled sidecar-runtime.tar.gz missing:
// <why>", "bundled sidecar-runtime.tar.gz is a dev placeholder", "resource_dir: ...", the tools
// folder's text, "create sidecar staging: ...", "read sidecar-runtime.tar.gz: ...", "extract
// sidecar runtime: ...", publish_dir's text, "write sidecar stamp: ...". The body of the hook
// `ensure_sidecar_runtime` (runtime.h).
tolvane::Result<std::filesystem::path> unpack_sidecar_runtime();

// A program shipped as "<tool>.gz" and published into the tools folder by
// `ensure_runtime_binary` (runtime_binaries.h). When the resource is unavailable, a development build asks
// `system_fallback(tool, reason)`; otherwise, and for every other failure: "bundled <tool>
// unavailable: <reason>".
tolvane::Result<std::filesystem::path> install_runtime_binary(std::string_view tool, std::string_view app_version);
// The same for this build's version (config::VERSION).
tolvane::Result<std::filesystem::path> install_runtime_binary(std::string_view tool);

// The first `program` on the expanded search path that is a regular file (links followed) with an
// execute bit, logged at warning level ("Bundled <program> unavailable (<reason>); dev build
// falling back to <path>"). Error: "bundled <program> unavailable (<reason>) and no <program> on
// PATH".
tolvane::Result<std::filesystem::path> system_fallback(std::string_view program, std::string_view reason);
// The same over a given search path (a ':'-separated list), for tests.
tolvane::Result<std::filesystem::path> system_fallback(std::string_view program, std::string_view reason,
                                                       const std::string& search_path);

}  // namespace runtime
