// The preparation of an account's data: the older single-user layout's data and provider keys
// brought into the first account prepared on this machine.
#include "account_switch/prepare_data.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/accounts.h"
#include "credentials/credentials.h"
#include "legacy_layout/legacy_layout.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "machine/legacy_progress.h"
#include "platform/folders.h"
#include "workspaces/first_run.h"

namespace account_switch {
namespace {

constexpr std::string_view TARGET = "tolvane_desktop_lib::accounts";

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
    auto data = accounts::data_dir();
    if (!data) return;
    if (stands == legacy_layout::DataCopy::RecordsCopied) {
        const auto outcome = workspaces::first_run::prepare_in(legacy_root, *data, true);
        if (outcome.records && outcome.folders) machine::mark_copied(legacy_layout::Step::Data);
        return;
    }
    const bool entries = copy_legacy_entries(legacy_root, *data);
    const auto outcome = workspaces::first_run::prepare_in(legacy_root, *data, false);
    if (!entries || !outcome.records) return;
    machine::mark_copied(legacy_layout::Step::Records);
    if (outcome.folders) machine::mark_copied(legacy_layout::Step::Data);
}

}  // namespace

tolvane::Hook<void()> prepare_data{[] {
    try {
        const std::optional<std::string> account = accounts::current();
        if (!account) return;
        // The older data goes to the first account prepared on this machine, and only to it.
        const legacy_layout::DataCopy stands = machine::data_copy(*account);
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

}  // namespace account_switch
