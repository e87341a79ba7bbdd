// The application resources the installer reads (TOLVANE_RESOURCE_DIR), made for a test:
//   "node.gz"                gzip of a shell script that execs the node found on PATH
//   "uv.gz"                  gzip of tests/fakes/fake-uv.sh (the fake uv)
//   "npm.tar.gz"             the npm found on PATH, packed so that "bin/npm-cli.js" is at its top
//   "sidecar-runtime.tar.gz" "node_modules/fake-runtime-dep/package.json" and ".../index.js"
// each either real, a 0-byte placeholder, corrupt (a gzip header followed by garbage) or left out.
//
// The fake uv accepts only `tool install --force <package>==<version>` with UV_TOOL_DIR,
// UV_TOOL_BIN_DIR, UV_PYTHON_INSTALL_DIR, UV_CACHE_DIR set and UV_PYTHON_PREFERENCE
// "only-managed"; any other call exits 2. Package "fails" exits 1 with "error: ..." on stderr.
// Otherwise it fills the four folders: "<UV_TOOL_BIN_DIR>/<package>" (0755, prints
// "<package> <version>"), "<UV_TOOL_DIR>/<package>/", "<UV_PYTHON_INSTALL_DIR>/" and a file in
// "<UV_CACHE_DIR>/". Each call appends one JSON line to FAKE_UV_LOG (default "$HOME/fake-uv.log"):
// {"args":[...],"PATH":"...","UV_TOOL_DIR":"...","UV_TOOL_BIN_DIR":"...",
//  "UV_PYTHON_INSTALL_DIR":"...","UV_CACHE_DIR":"...","UV_PYTHON_PREFERENCE":"..."}.
//
// Thread-safety: the functions keep no state; the packed npm is made once per process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace testing_support {

enum class ResourceState { real, empty, corrupt, absent };

struct InstallerResourceSet {
    ResourceState node = ResourceState::real;
    ResourceState uv = ResourceState::real;
    ResourceState npm = ResourceState::real;
    ResourceState sidecar_runtime = ResourceState::real;
};

// Writes the four resources into `dir` (made when missing) as `set` says; other files in `dir`
// stay. Throws std::runtime_error when a real resource cannot be made (no node or npm on PATH).
void make_installer_resources(const std::filesystem::path& dir, const InstallerResourceSet& set = {});

// The fake uv's script (tests/fakes/fake-uv.sh).
std::filesystem::path fake_uv_script();

// The lines the fake uv appended to `log`, each parsed; a missing log gives none.
std::vector<nlohmann::json> fake_uv_calls(const std::filesystem::path& log);

}  // namespace testing_support
