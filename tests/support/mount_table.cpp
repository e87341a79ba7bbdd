// The process's mount table.
#include "support/mount_table.h"

#include <fstream>
#include <string>

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// The table writes a space, a tab, a line feed and a backslash of a path as "\ooo" (octal).
std::string unescaped(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const bool octal = i + 3 < field.size() && field.find_first_not_of("01234567", i + 1) >= i + 4;
        if (field[i] == '\\' && octal) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Whether any mount point of the table satisfies `wanted`.
template <typename Wanted>
bool any_mount_point(const Wanted& wanted) {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        // "<id> <parent> <major:minor> <root> <mount point> ...": the fifth field.
        std::size_t at = 0;
        for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
        if (at == std::string::npos) continue;
        const std::size_t end = line.find(' ', at + 1);
        if (wanted(unescaped(line.substr(at + 1, end - at - 1)))) return true;
    }
    return false;
}

}  // namespace

bool is_mount_point(const fs::path& folder) {
    return any_mount_point([&](const std::string& point) { return point == folder.string(); });
}

bool mounted_below(const fs::path& folder) {
    const std::string prefix = folder.string() + "/";
    return any_mount_point(
        [&](const std::string& point) { return point == folder.string() || point.starts_with(prefix); });
}

}  // namespace testing_support
