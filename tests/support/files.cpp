/*
 * Helpers that read, write and list files for tests. Both writers go through `put`, which makes
 * the parent folders and differs between them just in the open mode, truncating or appending. The
 * folder readers pass an error code, so a folder that cannot be opened gives an empty result
 * instead of an exception.
 */
#include "support/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

namespace testing_support {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

namespace {
void put(const std::filesystem::path& path, const std::string& bytes, std::ios::openmode mode) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | mode);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}
}  // namespace

void write_file(const std::filesystem::path& path, const std::string& bytes) { put(path, bytes, std::ios::trunc); }

void append_file(const std::filesystem::path& path, const std::string& bytes) { put(path, bytes, std::ios::app); }

std::string read_folder(const std::filesystem::path& folder) {
    std::string all;
    std::error_code ec;
    // Directory order is unspecified, so the pieces may be joined in any order; search the result
    // rather than compare it as a whole.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) all += read_file(entry.path());
    return all;
}

std::vector<std::string> relative_entries(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        out.push_back(std::filesystem::relative(it->path(), folder).string());
    // Iteration order is unspecified; sorting lets two listings be compared directly.
    std::sort(out.begin(), out.end());
    return out;
}

// `ordered_json` keeps keys in insertion order where plain `json` sorts them: `{"b": 1, "a": 2}`
// becomes `{"b":1,"a":2}`.
std::string compact_json(const std::string& text) { return nlohmann::ordered_json::parse(text).dump(); }

void make_wide_folder(const std::filesystem::path& folder, std::size_t count, const std::string& prefix) {
    std::filesystem::create_directories(folder);
    // Prefix `f` and count 3 give `f0`, `f1` and `f2`.
    for (std::size_t i = 0; i < count; ++i) {
        const std::string path = (folder / (prefix + std::to_string(i))).string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot make " + path);
        ::close(fd);
    }
}

}  // namespace testing_support
