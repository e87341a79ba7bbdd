// Reading files whole in tests.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Every file directly in the folder, concatenated (a log folder with its rotated files).
std::string read_folder(const std::filesystem::path& folder);

}  // namespace testing_support
