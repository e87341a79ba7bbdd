#include "support/files.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace testing_support {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string read_folder(const std::filesystem::path& folder) {
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) all += read_file(entry.path());
    return all;
}

}  // namespace testing_support
