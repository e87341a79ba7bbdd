// Accounts: the current account, its folders and the start-up steps.
#include "accounts/accounts.h"

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "credentials/credentials.h"
#include "legacy_layout/legacy_layout.h"
#include "lib/folder_name.h"
#include "lib/utf8.h"
#include "lib/write_atomic.h"
#include "machine/machine.h"
#include "platform/folders.h"
#include "logging/logging.h"
#include "workspaces/first_run.h"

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

namespace {

// The older single-user layout's entries and their names in the account data folder, in the order
// they are copied. The outbox is a state file: one longer than its reader reads is not copied.
struct LegacyEntry {
    const char* older;
    const char* now;
    std::uint64_t file_limit;
};
constexpr LegacyEntry LEGACY_ENTRIES[] = {
    {"tolvane-local", "tolvane-local", std::numeric_limits<std::uint64_t>::max()},
    {"message-outbox.json", "outbox.json", tolvane::READ_OR_NONE_LIMIT},
    {"shared-pages", "shared-pages", std::numeric_limits<std::uint64_t>::max()},
};

// Copies every older entry that is still missing; false when any copy failed (each is logged).
bool copy_legacy_entries(const std::filesystem::path& legacy_root, const std::filesystem::path& data) {
    bool all = true;
    for (const LegacyEntry& entry : LEGACY_ENTRIES) {
        auto copied = legacy_layout::copy(legacy_root / entry.older, data / entry.now, entry.file_limit);
        if (!copied) {
            logging::warn(TARGET, "accounts: " + copied.error());
            all = false;
        }
    }
    return all;
}

// Brings what is still missing of the older layout into the account data folder, and records each
// step only when it fully succeeded, so an interrupted or failed run is repeated at the next one.
void carry_legacy_data(legacy_layout::DataCopy stands) {
    const std::filesystem::path legacy_root = platform::app_data_dir();
    auto data = data_dir();
    if (!data) return;
    if (stands == legacy_layout::DataCopy::RecordsCopied) {
        const auto outcome = workspaces::first_run::prepare_in(legacy_root, *data, true);
        if (outcome.records && outcome.folders) legacy_layout::mark_copied(legacy_layout::Step::Data);
        return;
    }
    const bool entries = copy_legacy_entries(legacy_root, *data);
    const auto outcome = workspaces::first_run::prepare_in(legacy_root, *data, false);
    if (!entries || !outcome.records) return;
    legacy_layout::mark_copied(legacy_layout::Step::Records);
    if (outcome.folders) legacy_layout::mark_copied(legacy_layout::Step::Data);
}

}  // namespace

tolvane::Hook<void()> prepare_data{[] {
    try {
        const std::optional<std::string> account = current();
        if (!account) return;
        // The older data goes to the first account prepared on this machine, and only to it.
        const legacy_layout::DataCopy stands = legacy_layout::data_copy(*account);
        if (stands == legacy_layout::DataCopy::NotThisAccount) return;
        // At every preparation of the claiming account: an older key may have been left behind when
        // the account already had its own item, or when the keychain failed last time.
        credentials::adopt_legacy();
        if (stands == legacy_layout::DataCopy::AllCopied) return;
        carry_legacy_data(stands);
    } catch (const std::exception& e) {
        logging::error(TARGET, std::string("accounts: preparing the account data failed: ") + e.what());
    }
}};

}  // namespace accounts
