/*
 * Gives a test folders of its own under the system's temporary folder and removes them with the
 * object. TempHome also points HOME and the XDG variables into its folder, keeping the old values
 * in `saved_` for its destructor. The environment belongs to the whole process, so homes alive
 * together must end in reverse order of their making.
 */
#include "support/temp_home.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "platform/dirfd.h"
#include "support/files.h"

namespace testing_support {
namespace fs = std::filesystem;

namespace {
// Removes `folder` whole; a tree deeper than the longest path the system takes (which the path
// based removal gives up on) is removed by descriptor.
void remove_temp(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    // An error with the folder gone leaves nothing to do.
    if (!ec || !fs::exists(folder)) return;
    if (auto parent = platform::open_folder(folder.parent_path())) platform::remove_tree_at(*parent, folder.filename());
}

fs::path make_temp(const char* stem) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    // mkdtemp writes the chosen name over the X's in place, so it needs a buffer it may change.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return fs::path(tmpl);
}
}  // namespace

std::string TempHome::app_log() const { return read_folder(app_data() / "logs"); }

TempHome::TempHome() : root_(make_temp("tolvane-test")) {
    for (const auto& [k, v] : env()) {
        const char* old = ::getenv(k.c_str());
        // Copied before setenv, which may invalidate the pointer. No value means the variable was
        // unset, which differs from set but empty: the destructor unsets the one and restores the
        // other.
        saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
        fs::create_directories(v);
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    ::chmod(runtime_dir().c_str(), 0700);
}

TempHome::~TempHome() {
    for (const auto& [k, v] : saved_) {
        if (v)
            ::setenv(k.c_str(), v->c_str(), 1);
        else
            ::unsetenv(k.c_str());
    }
    std::error_code ec;
    // A test may have taken the owner's rights from the root, and removal needs them. A failure
    // stays in `ec`, since a destructor must not throw.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    remove_temp(root_);
}

std::map<std::string, std::string> TempHome::env() const {
    return {{"HOME", home().string()},
            {"XDG_DATA_HOME", data_home().string()},
            {"XDG_CACHE_HOME", cache_home().string()},
            {"XDG_CONFIG_HOME", config_home().string()},
            {"XDG_RUNTIME_DIR", runtime_dir().string()}};
}

TempDir::TempDir() : path_(make_temp("tolvane-tmp")) {}
TempDir::~TempDir() { remove_temp(path_); }

void record_current_account(const TempHome& home, const std::string& account) {
    const fs::path machine = home.data_home() / "com.tolvane.desktop" / "machine";
    fs::create_directories(machine);
    // `account` goes into the JSON unescaped, so it must hold no quote or backslash.
    std::ofstream(machine / "install.json") << R"({"version":1,"account":")" << account
                                            << R"(","windows":[],"update":{}})";
}

}  // namespace testing_support
