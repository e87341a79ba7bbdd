// The machine facts of crash reports and launch attributes.
#include "observability/system_info.h"

#include <sys/utsname.h>

#include <fstream>
#include <string_view>

namespace observability {

std::optional<std::string> os_release_version(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::optional<std::string> found;
    while (std::getline(in, line)) {
        if (!line.starts_with("VERSION_ID=")) continue;
        std::string_view value = std::string_view(line).substr(11);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.remove_suffix(1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // A later assignment overrides an earlier one, as in the shell the file is written for.
        found = value.empty() ? std::nullopt : std::optional<std::string>(value);
    }
    return found;
}

std::string machine_arch() {
    utsname u{};
    if (::uname(&u) == 0 && u.machine[0] != '\0') return u.machine;
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

}  // namespace observability
