// Adoption of the UI's old storage keys into `install.json`.
#include "machine/legacy_keys.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "logging/logging.h"
#include "machine/machine.h"

namespace machine {
namespace {

std::optional<std::string> value_of(const std::map<std::string, std::string>& keys, const std::string& key) {
    const auto found = keys.find(key);
    if (found == keys.end()) return std::nullopt;
    return found->second;
}

// Digits only, after an optional leading '+', at least one, and within 64 bits.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
    // Only one sign is dropped: "+12" is read as "12", while "++12" still has a '+' that the digit
    // check refuses.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t n = 0;
    // A value past 64 bits, such as "18446744073709551616", sets `error` and so gives nothing
    // instead of a wrapped number.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// A missing key or a text that is no number leaves `field` as it was; a good one replaces what is
// there.
void set_time(const std::map<std::string, std::string>& keys, const std::string& key,
              std::optional<std::uint64_t>& field) {
    if (const auto text = value_of(keys, key)) {
        if (const auto n = unsigned_decimal(*text)) field = *n;
    }
}

void adopt_into(Install& install, const std::map<std::string, std::string>& keys) {
    // Tested on the record `update` read under the lock, so a repeated call cannot put old values
    // over newer ones.
    if (install.legacy_keys_adopted) return;
    UpdateState& update = install.update;
    // Without a version there is nothing staged: the other two texts are then ignored and `staged`
    // stays as it is.
    if (const auto version = value_of(keys, "pending_update_version"); version && !version->empty()) {
        update.staged = StagedUpdate{*version, value_of(keys, "pending_update_from_version"),
                                     value_of(keys, "pending_update_channel")};
    }
    set_time(keys, "last_update_check_at", update.last_check_at);
    set_time(keys, "last_runtime_update_check_at", update.last_runtime_check_at);
    set_time(keys, "message-usage-check-at", update.last_usage_check_at);
    // Set even when keys were missing or unreadable, so those are not tried again. It is saved in
    // the same write as the values.
    install.legacy_keys_adopted = true;
}

}  // namespace

void adopt_legacy_keys(const std::map<std::string, std::string>& keys) {
    auto written = update([&](Install& install) { adopt_into(install, keys); });
    if (!written) logging::warn("tolvane_desktop_lib::machine", "install: the old keys were not kept: " + written.error());
}

}  // namespace machine
