// Accounts: the loggable form of a path, and the defaults of the operations not built yet.
#include "accounts/accounts.h"

#include <string_view>
#include <vector>

#include "lib/utf8.h"
#include "logging/logging.h"

namespace accounts {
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

}  // namespace accounts

// ---- Defaults of the operations not built yet ----

namespace accounts {
namespace {
constexpr std::string_view TARGET = "tolvane_desktop_lib::accounts";
}

tolvane::Hook<void()> prepare{[] {
    logging::debug(TARGET, "accounts: not built yet; no account is made current");
}};

tolvane::Hook<void()> prepare_data{[] {
    logging::debug(TARGET, "accounts: not built yet; no account data is prepared");
}};

tolvane::Hook<tolvane::Result<std::filesystem::path>()> data_dir{[]() -> tolvane::Result<std::filesystem::path> {
    return tolvane::fail("no account is current (accounts are not built yet)");
}};

tolvane::Hook<tolvane::Result<std::filesystem::path>()> accounts_root{
    []() -> tolvane::Result<std::filesystem::path> { return tolvane::fail("accounts are not built yet"); }};

tasks::Guarded<Switch> SWITCH;

tolvane::Hook<void()> finish_switch{[] {
    logging::debug(TARGET, "accounts: not built yet; no account switch to finish");
}};

}  // namespace accounts
