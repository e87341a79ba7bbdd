// The record of how far the copy of an older layout has come, kept as `legacyCopy` in
// `install.json` (see legacy_progress.h).
#include "machine/legacy_progress.h"

#include <string>
#include <string_view>

#include "logging/logging.h"
#include "machine/machine.h"

namespace machine {
namespace {

constexpr std::string_view LEGACY_PROGRESS_TARGET = "tolvane_desktop_lib::legacy_layout";

void set_legacy_step(legacy_layout::Progress& progress, legacy_layout::Step step) {
    switch (step) {
        case legacy_layout::Step::Machine: progress.machine = true; break;
        case legacy_layout::Step::Records: progress.records = true; break;
        case legacy_layout::Step::Data: progress.data = true; break;
    }
}

legacy_layout::DataCopy legacy_stage_for(const legacy_layout::Progress& progress, const std::string& account) {
    if (progress.account != account) return legacy_layout::DataCopy::NotThisAccount;
    if (progress.data) return legacy_layout::DataCopy::AllCopied;
    if (progress.records) return legacy_layout::DataCopy::RecordsCopied;
    return legacy_layout::DataCopy::RecordsPending;
}

}  // namespace

// Both go through the machine state's one read-modify-write: it asks `machine::get` before taking
// the lock, refuses a newer or unreadable file, and never writes over an unparsable file it could
// not set aside.
void mark_copied(legacy_layout::Step step) {
    auto written = update([step](Install& install) { set_legacy_step(install.legacy_copy, step); });
    if (!written) {
        logging::warn(LEGACY_PROGRESS_TARGET, "legacy layout: the " + std::string(legacy_layout::step_name(step)) +
                                  " copy runs again on the next start: " + written.error());
    }
}

legacy_layout::DataCopy data_copy(const std::string& account) {
    legacy_layout::Progress progress = get().legacy_copy;
    if (!progress.account) {
        // The claim is read again under the lock: an account that claimed meanwhile keeps it.
        auto written = update([&account](Install& install) {
            if (!install.legacy_copy.account) install.legacy_copy.account = account;
        });
        if (!written) {
            logging::warn(LEGACY_PROGRESS_TARGET, "legacy layout: the earlier data is not claimed: " + written.error());
            return legacy_layout::DataCopy::NotThisAccount;
        }
        progress = written->legacy_copy;
    }
    return legacy_stage_for(progress, account);
}

}  // namespace machine
