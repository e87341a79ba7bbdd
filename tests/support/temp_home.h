// A temporary HOME with its own XDG folders for one test; the environment is restored afterwards.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace testing_support {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path data_home() const { return root_ / "data"; }
    std::filesystem::path cache_home() const { return root_ / "cache"; }
    std::filesystem::path config_home() const { return root_ / "config"; }
    std::filesystem::path runtime_dir() const { return root_ / "run"; }
    // The app's data folder under this home, and the machine state file in it.
    std::filesystem::path app_data() const { return data_home() / "com.tolvane.desktop"; }
    std::filesystem::path install_json() const { return app_data() / "machine" / "install.json"; }
    // Every log file of the app's log folder, one after the other.
    std::string app_log() const;
    // The variables this fixture sets, for a child process's environment.
    std::map<std::string, std::string> env() const;

private:
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// Writes the machine's `install.json` naming `account`, so that it is the current account once an
// app started on this home has read it.
void record_current_account(const TempHome& home, const std::string& account);

// A fresh empty temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace testing_support
