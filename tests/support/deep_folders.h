// Folder chains deeper than the longest path the system takes, built and removed by descriptor,
// and a scope that lowers the process's soft limit of open descriptors (as a desktop session
// starts programs with 1,024) and restores it afterwards.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace testing_support {

// Builds `depth` nested folders named `name` below the existing folder `top`, and writes
// `file_name` holding `bytes` into the deepest one (no file when `file_name` is empty). Throws
// std::runtime_error on a failure.
void make_folder_chain(const std::filesystem::path& top, std::size_t depth, const std::string& name,
                       const std::string& file_name = "", const std::string& bytes = "");

// The relative path of that chain's file: `depth` times "<name>/", then the file's name.
std::string chain_path(std::size_t depth, const std::string& name, const std::string& file_name);

class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft);
    ~DescriptorLimit();
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

}  // namespace testing_support
