// The installer's resources made for a test.
#include "support/installer_resources.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "fakes/test_archives.h"
#include "support/build_paths.h"

namespace testing_support {

namespace {

namespace fs = std::filesystem;

// Reads in binary, as the npm files packed with it must keep their bytes; an empty file gives an
// empty string.
std::string resources_read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("installer resources: cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void resources_write(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // The flush brings out errors that buffered bytes would hide until the stream closes; a file
    // that failed to open is caught here too.
    if (!out.flush()) throw std::runtime_error("installer resources: cannot write " + path.string());
}

// The first executable `name` on PATH, with links resolved.
fs::path on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    // An unset PATH counts as empty: the loop finds no folder and the function throws.
    std::stringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        // Shells read an empty PATH entry as the current folder; here it is passed over.
        if (folder.empty()) continue;
        const fs::path candidate = fs::path(folder) / name;
        // Folders pass the X_OK test as well, hence the check for a regular file. `packed_npm`
        // relies on the links being resolved.
        if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return fs::canonical(candidate);
    }
    throw std::runtime_error("installer resources: no " + name + " on PATH");
}

// The npm on PATH packed with "bin/npm-cli.js" at the archive's top; made once per process.
const std::string& packed_npm() {
    static std::once_flag once;
    static std::string packed;
    // When packing throws, the flag stays unset and the next call tries again.
    std::call_once(once, [] {
        const fs::path cli = on_path("npm");  // .../npm/bin/npm-cli.js once links are resolved
        // Two steps up from the script: /usr/lib/node_modules/npm/bin/npm-cli.js gives
        // /usr/lib/node_modules/npm. An npm that is a wrapper script elsewhere fails the check
        // below.
        const fs::path root = cli.parent_path().parent_path();
        if (!fs::is_regular_file(root / "bin" / "npm-cli.js"))
            throw std::runtime_error("installer resources: no bin/npm-cli.js under " + root.string());
        std::vector<TarEntry> entries;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            const fs::path relative = it->path().lexically_relative(root);
            // The entry's own status, not its target's, so a link is packed as a link and its
            // target's content is not packed in its place.
            const auto status = it->symlink_status();
            const unsigned mode = static_cast<unsigned>(status.permissions()) & 07777;
            if (fs::is_symlink(status)) {
                entries.push_back({relative.string(), TarEntry::Type::symlink, 0777, "", fs::read_symlink(it->path())});
            } else if (fs::is_directory(status)) {
                entries.push_back({relative.string() + "/", TarEntry::Type::folder, mode, "", ""});
            } else if (fs::is_regular_file(status)) {
                entries.push_back({relative.string(), TarEntry::Type::file, mode, resources_read(it->path()), ""});
            }
        }
        packed = make_tar_gz(entries);
    });
    return packed;
}

// The length is given because the fourth byte is zero: without it the string would end after
// three. The header passes for gzip, and the text after it fails to decompress.
std::string corrupt_gzip() { return std::string("\x1f\x8b\x08\x00", 4) + "this is no gzip stream, only its first bytes\n"; }

// `real` is a function so that its content is made only when asked for: a set with npm absent
// needs no npm on PATH.
void put_resource(const fs::path& path, ResourceState state, const std::function<std::string()>& real) {
    switch (state) {
        case ResourceState::real:
            resources_write(path, real());
            return;
        case ResourceState::empty:
            resources_write(path, "");
            return;
        case ResourceState::corrupt:
            resources_write(path, corrupt_gzip());
            return;
        case ResourceState::absent:
            std::error_code ec;
            // Clears away what an earlier call may have left in the same folder; a file that isn't
            // there is no error.
            fs::remove(path, ec);
            return;
    }
}

}  // namespace

fs::path fake_uv_script() { return tests_dir() / "fakes" / "fake-uv.sh"; }

void make_installer_resources(const fs::path& dir, const InstallerResourceSet& set) {
    fs::create_directories(dir);
    put_resource(dir / "node.gz", set.node, [] {
        // The path of node is written into the script when it is made, so the script finds node
        // whatever PATH it later runs with.
        return gzip_bytes("#!/bin/sh\nexec '" + on_path("node").string() + "' \"$@\"\n");
    });
    put_resource(dir / "uv.gz", set.uv, [] { return gzip_bytes(resources_read(fake_uv_script())); });
    put_resource(dir / "npm.tar.gz", set.npm, [] { return packed_npm(); });
    put_resource(dir / "sidecar-runtime.tar.gz", set.sidecar_runtime, [] {
        return make_tar_gz({
            {"node_modules/", TarEntry::Type::folder, 0755, "", ""},
            {"node_modules/fake-runtime-dep/", TarEntry::Type::folder, 0755, "", ""},
            {"node_modules/fake-runtime-dep/package.json", TarEntry::Type::file, 0644,
             "{\"name\":\"fake-runtime-dep\",\"version\":\"1.0.0\",\"main\":\"index.js\"}\n", ""},
            {"node_modules/fake-runtime-dep/index.js", TarEntry::Type::file, 0644,
             "module.exports = 'fake-runtime-dep';\n", ""},
        });
    });
}

std::vector<nlohmann::json> fake_uv_calls(const fs::path& log) {
    std::vector<nlohmann::json> calls;
    std::ifstream in(log);
    std::string line;
    // A log that cannot be opened ends the loop at once; a line that is not valid JSON makes the
    // parse throw.
    while (std::getline(in, line))
        if (!line.empty()) calls.push_back(nlohmann::json::parse(line));
    return calls;
}

}  // namespace testing_support
