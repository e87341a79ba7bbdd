// The usage outbox: the file form of `outbox.json`, recording a message, and the locked
// read-modify-write operations the reporter uses.
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "accounts/accounts.h"
#include "ground/utf8.h"
#include "json/json.h"
#include "lib/time_text.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "message_meter/message_meter.h"
#include "message_meter/texts.h"
#include "saved_version/saved_version.h"
#include "tasks/tasks.h"

namespace message_meter {

// Not recursive: append_at, take_batch_and_prune and clear_batch each take it once on entry, and
// the helpers they call take no lock. Calling one of the three from another would hang the thread
// on its own lock.
std::mutex OUTBOX_LOCK;
// Never destroyed: the reporter waits on it until the process ends, and destroying a condition
// variable with a waiter blocks the exit.
WakeSignal& FLUSH_WAKE = *new WakeSignal;

// Both the stamp in `record` and, through the caller's `now`, the pruning depend on this clock, so
// a replaced clock has to move for both sides to agree.
tolvane::Hook<std::chrono::system_clock::time_point()> clock{[] { return std::chrono::system_clock::now(); }};

void WakeSignal::wake() {
    {
        // The flag is set under the mutex so that a waiter between testing `pending_` and going to
        // sleep cannot miss it. The notify comes after the block so that the woken thread does not
        // at once run into a held mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = true;
    }
    cv_.notify_all();
}

bool WakeSignal::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping, which is how an earlier wake ends the wait at once,
    // and again after each wake-up, so a spurious one does not count. A wake that arrives just as
    // the limit passes still gives true.
    const bool woken = cv_.wait_for(lock, limit, [&] { return pending_; });
    // Still under the mutex, so no wake can slip in between the test and this reset: after a
    // timeout the flag is false already, and after a wake this takes it.
    pending_ = false;
    return woken;
}

namespace {

using tolvane_backend::TolvaneBackend;
namespace fs = std::filesystem;

// Entries waiting to be reported, a few hundred bytes each; a longer file counts as unreadable.
constexpr std::uint64_t OUTBOX_FILE_LIMIT = 64ull << 20;

// A lock that outlives a holder that threw: the file is the only state it guards.
std::unique_lock<std::mutex> lock_outbox() { return std::unique_lock<std::mutex>(OUTBOX_LOCK); }

// Accepts 1 to 32 bytes of lower-case ASCII letters, digits and hyphens: "my-model2" passes,
// "My_Model" does not. The explicit ranges keep the answer independent of the locale.
bool is_provider_slug(std::string_view provider) {
    if (provider.empty() || provider.size() > 32) return false;
    for (const char c : provider) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A missing key and a value of the wrong type give different errors, and both name the key, so the
// logged parse failure points at the field.
tolvane::Result<std::string> text_member(const json::Value& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end()) return tolvane::fail(std::string("missing field `") + key + "`");
    auto text = json::as_string(*it);
    if (!text) return tolvane::fail(std::string(key) + ": " + text.error());
    return std::move(text).value();
}

tolvane::Result<MessageEntry> entry_from_object(const json::Value& record) {
    MessageEntry entry;
    // KEYS and `targets` are matched by index, so their order must agree. A new text field needs a
    // place in both, in the loop bound, and in the array form below.
    static constexpr const char* KEYS[] = {"turnId", "provider", "occurredAt", "organizationId"};
    std::string* targets[] = {&entry.turn_id, &entry.provider, &entry.occurred_at, &entry.organization_id};
    for (std::size_t i = 0; i < 4; ++i) {
        auto text = text_member(record, KEYS[i]);
        if (!text) return tolvane::fail(text.error());
        *targets[i] = std::move(text).value();
    }
    // Gets the whole record rather than one value, so what an absent backend means is decided by
    // member_of, not here.
    auto backend = tolvane_backend::member_of(record);
    if (!backend) return tolvane::fail("backend: " + backend.error());
    entry.backend = backend.value();
    return entry;
}

// The array form: the values in field order; `backend` may be left off.
tolvane::Result<MessageEntry> entry_from_array(const json::Value& values) {
    if (values.size() < 4 || values.size() > 5) {
        return tolvane::fail("invalid length " + std::to_string(values.size()) + ", expected 4 or 5 values");
    }
    MessageEntry entry;
    std::string* targets[] = {&entry.turn_id, &entry.provider, &entry.occurred_at, &entry.organization_id};
    for (std::size_t i = 0; i < 4; ++i) {
        auto text = json::as_string(values[i]);
        if (!text) return tolvane::fail(text.error());
        *targets[i] = std::move(text).value();
    }
    // With four values the entry keeps MessageEntry's default, production.
    if (values.size() == 5) {
        auto backend = tolvane_backend::from_json(values[4]);
        if (!backend) return tolvane::fail(backend.error());
        entry.backend = backend.value();
    }
    return entry;
}

// The form is chosen per entry, so one list may mix objects and arrays.
tolvane::Result<MessageEntry> entry_from_json(const json::Value& value) {
    if (value.is_object()) return entry_from_object(value);
    if (value.is_array()) return entry_from_array(value);
    return tolvane::fail("invalid type: " + json::describe(value) + ", expected struct MessageEntry");
}

tolvane::Result<std::vector<MessageEntry>> entries_from_json(const json::Value& value) {
    if (!value.is_array()) return tolvane::fail("entries: invalid type: " + json::describe(value) + ", expected a sequence");
    std::vector<MessageEntry> entries;
    entries.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto entry = entry_from_json(value[i]);
        // One bad entry fails the whole list, so outbox_to_change sets the complete file aside
        // instead of quietly losing that entry. The index counts from 0: a second entry without a
        // provider gives "entries[1]: missing field `provider`".
        if (!entry) return tolvane::fail("entries[" + std::to_string(i) + "]: " + entry.error());
        entries.push_back(std::move(entry).value());
    }
    return entries;
}

tolvane::Result<Outbox> outbox_from_json(const json::Value& value) {
    Outbox outbox;
    if (value.is_object()) {
        // Both members may be absent: `{}` reads as version 0 with no entries. Other keys are
        // ignored here and are gone after the next rewrite, since serialize_outbox writes only the
        // known ones.
        if (const auto it = value.find("version"); it != value.end()) {
            auto version = json::as_u32(*it);
            if (!version) return tolvane::fail("version: " + version.error());
            outbox.version = version.value();
        }
        if (const auto it = value.find("entries"); it != value.end()) {
            auto entries = entries_from_json(*it);
            if (!entries) return tolvane::fail(entries.error());
            outbox.entries = std::move(entries).value();
        }
        return outbox;
    }
    if (value.is_array()) {
        // The array form is positional, so neither value can be left out: `[1, []]` is an empty
        // outbox, `[1]` is an error.
        if (value.size() != 2) {
            return tolvane::fail("invalid length " + std::to_string(value.size()) + ", expected 2 values");
        }
        auto version = json::as_u32(value[0]);
        if (!version) return tolvane::fail("version: " + version.error());
        outbox.version = version.value();
        auto entries = entries_from_json(value[1]);
        if (!entries) return tolvane::fail(entries.error());
        outbox.entries = std::move(entries).value();
        return outbox;
    }
    return tolvane::fail("invalid type: " + json::describe(value) + ", expected struct Outbox");
}

// The version a file claims, read before the rest of it, whose shape a newer build may have
// changed: an object's `version`, or the first value of the array form. None when the bytes do
// not say.
std::optional<std::uint32_t> claimed_version(std::string_view text) {
    if (auto probed = saved_version::probe(text)) return probed->version;
    auto value = json::parse(text, {.duplicates = json::Duplicates::keep_last});
    // The emptiness test must come before the access to the first value. Only that value is looked
    // at: `[2, "x"]` claims version 2 even though the strict reader would refuse its second value.
    if (!value || !value->is_array() || value->empty()) return std::nullopt;
    auto version = json::as_u32((*value)[0]);
    if (!version) return std::nullopt;
    return version.value();
}

std::string shown(const fs::path& path) { return utf8::lossy(path.native()); }

// Why a file gave no outbox; a missing file is an empty outbox, not one of these.
enum class Unread { failed, newer, unparsable };

// `unread` decides whether `outbox` counts: without it the outbox is usable, be it read from the
// file or empty because there is no file.
struct Loaded {
    Outbox outbox;  // empty unless read
    std::optional<Unread> unread;
    std::string error;  // failed: the system's text
};

// Reads and strictly parses the file, logging what kept it from being read. Takes no lock.
Loaded load(const fs::path& path) {
    auto bytes = tolvane::read_regular_if_exists(path, OUTBOX_FILE_LIMIT);
    if (!bytes) {
        logging::error(LOG_TARGET, "Failed to read the message outbox at " + shown(path) + " (" + bytes.error() +
                                       "); it is left as it is");
        return {{}, Unread::failed, bytes.error()};
    }
    // A missing file gives an empty outbox of version 0 and no `unread`, so the first append
    // simply creates the file.
    if (!bytes.value()) return {};
    const std::string& text = *bytes.value();
    // Must come before the strict parse. A newer file that failed it would be set aside, and one
    // that passed would be rewritten as version 1. With OUTBOX_VERSION at 1, a file claiming 2
    // stops here, while 0, 1 or no claim goes on to parse_outbox.
    if (const auto version = claimed_version(text); version && *version > OUTBOX_VERSION) {
        logging::warn(LOG_TARGET, "Message outbox at " + shown(path) + " is version " + std::to_string(*version) +
                                      " (this build writes " + std::to_string(OUTBOX_VERSION) +
                                      "); it is left as it is and nothing is reported from it");
        return {{}, Unread::newer, {}};
    }
    auto outbox = parse_outbox(text);
    if (!outbox) {
        logging::error(LOG_TARGET,
                       "Failed to parse the message outbox at " + shown(path) + " (" + outbox.error() + ")");
        return {{}, Unread::unparsable, outbox.error()};
    }
    return {std::move(outbox).value(), std::nullopt, {}};
}

// Under OUTBOX_LOCK: the outbox a locked operation changes, or why the file must be left alone.
// A file that does not parse holds unsent entries all the same: it is set aside first, so they
// survive beside the fresh outbox, and never written over when it could not be moved.
tolvane::Result<Outbox> outbox_to_change(const fs::path& path) {
    Loaded loaded = load(path);
    if (!loaded.unread) return std::move(loaded.outbox);
    switch (*loaded.unread) {
        case Unread::failed:
            return tolvane::fail(shown(path) + " could not be read (" + loaded.error + "); it is not written");
        case Unread::newer:
            return tolvane::fail(shown(path) + " is from a newer build; this build does not write it");
        case Unread::unparsable:
            break;
    }
    // Reached only for a file that does not parse. The move has to succeed before an outbox is
    // handed back, because the caller's write goes to the same path.
    const tolvane::SetAside aside = tolvane::set_aside_unreadable(path);
    if (!aside.moved)
        return tolvane::fail(shown(path) + " could not be set aside (" + aside.error + "); it is not written");
    return Outbox{};
}

}  // namespace

std::string format_occurred_at(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    // Rounds towards the past, also before 1970, so `ms - day` is never negative. One millisecond
    // before the epoch falls on day -1 and prints as 1969-12-31T23:59:59.999Z; a time ending in
    // .123987 prints .123.
    const auto ms = floor<milliseconds>(at);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss time{ms - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()), unsigned(date.month()),
                  unsigned(date.day()), int(time.hours().count()), int(time.minutes().count()),
                  int(time.seconds().count()), int(time.subseconds().count()));
    return text;
}

// The shared reader: any offset, kept to the nanosecond.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
    return tolvane::parse_rfc3339(text);
}

tolvane::Result<Outbox> parse_outbox(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return tolvane::fail(value.error().text());
    return outbox_from_json(value.value());
}

// Writes the object form with `backend` spelled out, so a file read in the array form changes to
// this one at its next rewrite.
std::string serialize_outbox(const Outbox& outbox) {
    json::Ordered entries = json::Ordered::array();
    for (const auto& entry : outbox.entries) {
        json::Ordered record = json::Ordered::object();
        record["turnId"] = entry.turn_id;
        record["provider"] = entry.provider;
        record["occurredAt"] = entry.occurred_at;
        record["organizationId"] = entry.organization_id;
        record["backend"] = std::string(tolvane_backend::name(entry.backend));
        entries.push_back(std::move(record));
    }
    json::Ordered file = json::Ordered::object();
    file["version"] = outbox.version;
    file["entries"] = std::move(entries);
    return json::pretty(file);
}

void record(std::string_view provider, const std::optional<std::string>& source,
            const std::optional<std::string>& turn_id, const std::optional<std::string>& organization_id) {
    // Taken at the call, not on the blocking task, so a delay before the file work does not shift
    // the message's time.
    const std::string occurred_at = format_occurred_at(clock());
    if (!source || *source != "user") return;
    if (provider == "tolvane") return;
    // Comes after the two silent filters, so the warning appears only for user messages to an
    // outside provider.
    if (!is_provider_slug(provider)) {
        logging::warn(LOG_TARGET, "message meter: not recording a message to provider " + utf8::debug_quoted(provider) +
                                      "; it is not a valid provider slug");
        return;
    }
    if (!turn_id || !organization_id) return;
    MessageEntry entry{*turn_id, std::string(provider), occurred_at, *organization_id, TolvaneBackend::production};
    // Resolved before the task is queued: if the account changes before the task runs, the entry
    // still goes to the outbox of the account that was current at the call.
    auto path = outbox_path();
    if (!path) {
        logging::warn(LOG_TARGET, "message meter: could not record a message (" + path.error() + ")");
        return;
    }
    // The task owns its path and entry, since the caller's views and references may be gone when
    // it runs. The wake follows a successful append, so the reporter finds the entry in the file.
    tasks::spawn_blocking(
        [path = std::move(path).value(), entry = std::move(entry)] {
            if (auto appended = append_at(path, entry); appended) {
                FLUSH_WAKE.wake();
            } else {
                logging::warn(LOG_TARGET, "message meter: could not record a message (" + appended.error() + ")");
            }
        },
        "message meter record");
}

tolvane::Result<fs::path> outbox_path() {
    auto dir = accounts::data_dir();
    if (!dir) return tolvane::fail(dir.error());
    return dir.value() / "outbox.json";
}

tolvane::Status append_at(const fs::path& path, const MessageEntry& entry) {
    auto lock = lock_outbox();
    auto outbox = outbox_to_change(path);
    if (!outbox) return tolvane::fail(outbox.error());
    // A missing or freshly begun outbox arrives here as version 0, so the version is stamped
    // before the write.
    outbox->version = OUTBOX_VERSION;
    outbox->entries.push_back(entry);
    return write_outbox(path, *outbox);
}

// Takes no lock, so the result may be out of date at once; writing it back could lose entries
// appended meanwhile.
Outbox read_outbox(const fs::path& path) { return load(path).outbox; }

// Takes no lock itself: a caller that read the outbox from the file must hold OUTBOX_LOCK from
// that read until this returns. If serializing throws, the file has not been touched.
tolvane::Status write_outbox(const fs::path& path, const Outbox& outbox) {
    std::string bytes;
    try {
        bytes = serialize_outbox(outbox);
    } catch (const std::exception& e) {
        return tolvane::fail(std::string("serialize outbox: ") + e.what());
    }
    return tolvane::write_atomic(path, bytes);
}

// The batch is copied, not removed: its entries stay in the file until clear_batch, so a pass that
// fails gets them again next time.
std::vector<MessageEntry> take_batch_and_prune(const fs::path& path, std::string_view organization_id,
                                               TolvaneBackend backend, std::chrono::system_clock::time_point now) {
    auto lock = lock_outbox();
    // A file left alone reports nothing; `load` has logged why.
    auto stored = outbox_to_change(path);
    if (!stored) return {};
    Outbox& outbox = *stored;
    // An entry exactly 35 days old still counts. With `now` at 2025-06-05T12:00:00Z the cutoff is
    // 2025-05-01T12:00:00Z: 11:59:59.999 that day is dropped, 12:00:00.000 stays.
    const auto cutoff = now - REPORTING_WINDOW;
    std::vector<MessageEntry> stale;
    std::vector<MessageEntry> batch;
    for (const auto& entry : outbox.entries) {
        const auto at = parse_rfc3339(entry.occurred_at);
        // Staleness is tested first and for every entry, whatever its organisation or backend. The
        // loop therefore runs on after the batch is full: with 250 matching fresh entries the
        // first 100 are returned and the other 150 wait.
        if (!at || *at < cutoff) {
            stale.push_back(entry);
        } else if (entry.organization_id == organization_id && entry.backend == backend && batch.size() < BATCH_SIZE) {
            batch.push_back(entry);
        }
    }
    if (!stale.empty()) {
        logging::info(LOG_TARGET, "message meter: dropping " + std::to_string(stale.size()) + " entries past the " +
                                      std::to_string(REPORTING_WINDOW.count() / 86400) +
                                      "-day reporting window or with an unreadable timestamp: " + turn_id_list(stale));
        outbox.entries = remove_sent(outbox.entries, stale);
        outbox.version = OUTBOX_VERSION;
        // A failed prune does not hold back the batch; the stale entries are still in the file and
        // are found again by the next call.
        if (auto written = write_outbox(path, outbox); !written) {
            logging::warn(LOG_TARGET, "message meter: could not prune the outbox (" + written.error() + ")");
        }
    }
    return batch;
}

std::vector<MessageEntry> remove_sent(const std::vector<MessageEntry>& entries, const std::vector<MessageEntry>& sent) {
    // The views point into `sent`, which must stay unchanged while the set is in use.
    std::set<std::string_view> gone;
    for (const auto& entry : sent) gone.insert(entry.turn_id);
    std::vector<MessageEntry> kept;
    kept.reserve(entries.size());
    for (const auto& entry : entries) {
        if (!gone.contains(entry.turn_id)) kept.push_back(entry);
    }
    return kept;
}

bool clear_batch(const fs::path& path, const std::vector<MessageEntry>& sent) {
    auto lock = lock_outbox();
    auto outbox = outbox_to_change(path);
    if (!outbox) {
        logging::warn(LOG_TARGET, "message meter: could not clear a sent batch (" + outbox.error() + ")");
        return false;
    }
    // Works on the file as it is now, not as it was when the batch was taken: if A and B were sent
    // and C was appended meanwhile, C remains.
    outbox->entries = remove_sent(outbox->entries, sent);
    outbox->version = OUTBOX_VERSION;
    if (auto written = write_outbox(path, *outbox); !written) {
        logging::warn(LOG_TARGET, "message meter: could not clear a sent batch (" + written.error() + ")");
        // The sent entries are still in the file, so a later take_batch_and_prune can return them
        // again.
        return false;
    }
    return true;
}

}  // namespace message_meter
