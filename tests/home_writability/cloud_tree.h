// A workspace folder on a "cloud drive" for the writability tests: a real folder under a private
// temporary folder whose path text reads as a Google Drive (or another provider's) folder, so the
// scan and the probe treat it as one. Folders made with a mode keep it; every folder is made
// writable again before the temporary folder is removed, so a test that runs unprivileged leaves
// nothing behind.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_home.h"

namespace home_writability_testing {

class CloudTree {
public:
    // `provider_path` is the part between the temporary folder and the workspace folder `ws`.
    explicit CloudTree(const std::string& provider_path = "Library/CloudStorage/GoogleDrive-test")
        : home_(dir_.path() / provider_path / "ws") {
        std::filesystem::create_directories(home_);
    }
    ~CloudTree() {
        std::error_code ec;
        ::chmod(dir_.path().c_str(), 0755);
        for (auto it = std::filesystem::recursive_directory_iterator(dir_.path(), ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
        }
    }
    CloudTree(const CloudTree&) = delete;
    CloudTree& operator=(const CloudTree&) = delete;

    const std::filesystem::path& root() const { return dir_.path(); }  // the private temporary folder
    const std::filesystem::path& home() const { return home_; }         // the workspace folder

    // Makes the folder `relative` (and its parents, 0755) under the workspace folder, then gives it
    // `mode`; answers its full path.
    std::filesystem::path folder(const std::string& relative, mode_t mode = 0755) const {
        const std::filesystem::path path = home_ / relative;
        std::filesystem::create_directories(path);
        ::chmod(path.c_str(), mode);
        return path;
    }

    // Every probe file left anywhere below the temporary folder, as paths relative to it.
    std::vector<std::string> probe_files_left() const {
        std::vector<std::string> left;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(dir_.path(), ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().filename().string().starts_with(".tolvane-write-probe-")) {
                left.push_back(std::filesystem::relative(it->path(), dir_.path()).string());
            }
        }
        return left;
    }

private:
    testing_support::TempDir dir_;
    std::filesystem::path home_;
};

}  // namespace home_writability_testing
