// The loggable form of a path.
#include "lib/log_path.h"

#include <vector>

#include "ground/utf8.h"

namespace tolvane {
namespace {

// The components of a path as a path reader sees them: a leading "/" is one component, empty
// parts and "." parts (except a "." at the very start) are dropped.
std::vector<std::string> components(const std::filesystem::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path) {
        const std::string& text = part.native();
        if (text.empty() || (text == "." && !out.empty())) continue;
        out.push_back(text);
    }
    return out;
}

}  // namespace

std::string log_path(const std::filesystem::path& path) {
    const std::vector<std::string> parts = components(path);
    // The last component is never the `accounts` folder: it names no account below it.
    for (std::size_t i = parts.size() >= 2 ? parts.size() - 1 : 0; i-- > 0;) {
        if (parts[i] != "accounts") continue;
        std::string shown;
        for (std::size_t k = i + 2; k < parts.size(); ++k) {
            if (!shown.empty()) shown += '/';
            shown += parts[k];
        }
        return utf8::lossy(shown.empty() ? std::string(".") : shown);
    }
    return utf8::lossy(path.native());
}

}  // namespace tolvane
