// Agent runtime: the install stamps that say where a managed program lives and how to run it, and
// the sidecar runtime (the Node modules the sidecar script loads) unpacked from the resources.
//
// A stamp is the JSON file beside an install folder (`<install folder>.json`); a program without a
// readable stamp counts as not installed, whatever its folder holds. The readers never fail and
// log nothing: a missing, unreadable or malformed stamp reads as "not installed". A stamp is the
// last file an install writes, replaced whole (`write_atomic`), so a crash never leaves half of one.
//
// Thread-safety: every function may be called from any thread; the readers take no lock (a stamp
// is written only by the one install of its program, which the install registry guarantees) and
// block on file reads, so asynchronous callers run them on blocking tasks. The hook may be called
// and set from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"

namespace runtime {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// One stamp's content. `args` may be absent in the file (read as empty); `env` may not.
struct Stamp {
    std::string version;
    std::string program;
    std::vector<std::string> args;
    EnvPairs env;
};

// How to run an installed program: its path, the arguments placed before the caller's own, and
// the variables set in the child's environment.
struct Resolved {
    std::filesystem::path program;
    std::vector<std::string> args;
    EnvPairs env;
};

// The tool's stamp: `machine::stamp_beside` its install folder (machine::install_dir). Fails with
// install_dir's text.
tolvane::Result<std::filesystem::path> stamp_path(std::string_view tool);

// A stamp's bytes: pretty JSON with a two-space indent and no line feed at the end, the keys
// `version`, `program`, `args`, `env` in that order, always all four.
std::string stamp_text(const Stamp& stamp);

// Writes `stamp_text` to the stamp file `path` with `write_atomic`. Error: "write stamp: " and
// write_atomic's text.
tolvane::Status write_stamp(const std::filesystem::path& path, const Stamp& stamp);

// A stamp's text read strictly: a repeated key, a missing `version`, `program` or `env`, a value
// of the wrong type or trailing text make it unreadable (none). Unknown keys are ignored.
std::optional<Stamp> parse_stamp(std::string_view text);

// The run recipe of an installed tool: only when its stamp reads and names a program that,
// resolved (links followed), is a regular file inside the tool's resolved install folder
// (`program_inside`, installed.h). A stamp naming anything outside it gives no recipe, so no
// caller ever runs a program an install did not put there.
std::optional<Resolved> managed(std::string_view tool);

// The stamp's `version`, even when the program it names is gone.
std::optional<std::string> installed_version(std::string_view tool);

// Makes sure the sidecar runtime shipped as `sidecar-runtime.tar.gz` is unpacked into the `sidecar`
// folder of the machine tools folder, and answers that folder; the sidecar places its script there
// and falls back to the bare script resource when this fails.
// Default: `unpack_sidecar_runtime` (shipped.h), with its error texts.
extern tolvane::Hook<tolvane::Result<std::filesystem::path>()> ensure_sidecar_runtime;

}  // namespace runtime
