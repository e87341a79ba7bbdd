// Accounts: the current account, its folders, the start-up step and the record of a switch.
#include "accounts/accounts.h"

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "lib/folder_name.h"
#include "ground/utf8.h"
#include "machine/machine.h"
#include "logging/logging.h"
#include "platform/folders.h"

// ---- The current account and its folders ----
namespace accounts {
namespace {

constexpr std::string_view TARGET = "tolvane_desktop_lib::accounts";

tasks::Guarded<std::optional<std::string>> CURRENT;

// Creates `dir` with its parents; the error shows `shown` for the path.
tolvane::Status create(const std::filesystem::path& dir, const std::string& shown) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return tolvane::fail("create " + shown + ": " + ec.message());
    return {};
}

}  // namespace

tasks::Guarded<Switch> SWITCH;

std::optional<std::string> current() { return *CURRENT.lock(); }

bool set_current(std::optional<std::string> account) {
    if (account && !tolvane::is_plain_folder_name(*account)) return false;
    // "user_01/" passes as a folder name; the account is kept without the slash.
    if (account) {
        while (!account->empty() && account->back() == '/') account->pop_back();
    }
    *CURRENT.lock() = std::move(account);
    return true;
}

tolvane::Hook<tolvane::Result<std::filesystem::path>()> accounts_root{
    []() -> tolvane::Result<std::filesystem::path> {
        const std::filesystem::path root = platform::app_data_dir() / "accounts";
        if (auto made = create(root, utf8::lossy(root.native())); !made) return tolvane::fail(made.error());
        return root;
    }};

tolvane::Result<std::filesystem::path> account_dir() {
    const std::optional<std::string> account = current();
    if (!account) return tolvane::fail("no account has signed in");
    auto root = accounts_root();
    if (!root) return root;
    std::filesystem::path dir = *root / *account;
    if (auto made = create(dir, log_path(dir)); !made) return tolvane::fail(made.error());
    return dir;
}

tolvane::Hook<tolvane::Result<std::filesystem::path>()> data_dir{[]() -> tolvane::Result<std::filesystem::path> {
    auto account = account_dir();
    if (!account) return account;
    std::filesystem::path dir = *account / "data";
    if (auto made = create(dir, log_path(dir)); !made) return tolvane::fail(made.error());
    return dir;
}};

std::optional<std::filesystem::path> data_file_in(const std::filesystem::path& root, std::string_view account,
                                                  std::string_view file) {
    if (!tolvane::is_plain_folder_name(account)) return std::nullopt;
    std::string name(account);
    while (!name.empty() && name.back() == '/') name.pop_back();
    return root / name / "data" / std::string(file);
}

tolvane::Hook<void()> prepare{[] {
    const std::optional<std::string> recorded = machine::get().account;
    if (recorded && set_current(*recorded)) return;
    // A name that is not a plain folder name could reach outside `accounts`: never current.
    if (recorded) logging::error(TARGET, "accounts: the install file names an account that is not a folder name");
    set_current(std::nullopt);
}};

}  // namespace accounts
