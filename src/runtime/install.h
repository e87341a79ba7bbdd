// The installer's entry: installs the version of one tool that the runtime manifest names for this
// build. It resolves the tool and its version, refuses a manifest entry that would run a program
// outside the install folder, and takes one road: a signed archive (downloaded, checked against its
// SHA-256 digest and minisign signature, unpacked and swapped in), npm or uv. Every road ends with
// the tool's stamp; an archive install then runs the git choice again (`cache_git`).
//
// Thread-safety: every function may be called from any thread and blocks on the network, the file
// system and child programs, so callers run it on a task thread. Nothing is locked here: the
// install registry (one install per tool) is the callers' business.
//
// Error texts, each ending the install where it stands: "http client: ...", the manifest fetch's
// texts ("fetch manifest: ...", "parse manifest: ..."), "<tool> not in runtimes manifest",
// "<tool>: no version compatible with app <app version>", "<tool> <version> missing from manifest",
// "<tool>: unsupported upstream source kind None" or "... Some(\"<kind>\")",
// "<tool>: unsupported layout None" or "... Some(\"<layout>\")", "<tool>: no artifact for <target>",
// "<tool>: manifest has no entrypoint for this OS" and the manifest refusals (checked before any
// download), the download, verification and unpacking texts, the npm and uv roads' texts,
// machine::install_dir's "not a folder name: <tool>", "stamp: ..." and "write stamp: ...".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "ground/result.h"

namespace runtime {

class EventSink;

// One install, without the final event: sends `resolving`, then its road's events; never `done`
// or `failed`. `app_version` picks the version ("0.0.0-dev" takes every version), `target` the
// artifact (the build's own is bindings::build_target()).
tolvane::Status install_inner(std::string_view tool, EventSink& sink);
tolvane::Status install_inner(std::string_view tool, EventSink& sink, std::string_view app_version,
                              std::string_view target);

// `install_inner`, then `done` on success or `failed` carrying exactly the returned text. (The
// hook `runtime::install` of git.h is this with a line callback in place of the sink.)
tolvane::Status install_with_sink(std::string_view tool, EventSink& sink);
tolvane::Status install_with_sink(std::string_view tool, EventSink& sink, std::string_view app_version,
                                  std::string_view target);

// The body of the hook `runtime::install` (git.h): `install_with_sink`, each event handed to `progress` as
// its compact JSON line ({"event":"resolving"}, ...). Outside the install registry's view, but
// with the registry's exclusive hold of the tool while it runs; without it (the tool is being
// installed or removed) the error "<tool> is installing right now — try again once it finishes."
tolvane::Status install_reporting_lines(const std::string& tool, std::function<void(const std::string&)> progress);

// The body of the hook `runtime::can_install` (git.h): true unless the fetched manifest shows that
// the tool cannot be installed here: it is not listed, no version suits `app_version`, or the
// chosen version has no artifact for `target` and is no npm or uv tool. A manifest that cannot be
// fetched or read answers true, so the attempt reports the real failure. Blocks on one fetch.
bool can_install_here(const std::string& tool);
bool can_install_here(const std::string& tool, std::string_view app_version, std::string_view target);

}  // namespace runtime
