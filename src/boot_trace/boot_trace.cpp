// The start-up timeline: "[boot] " lines for the start, the launch path and the first run of each
// traced command per window; and the process log level from TOLVANE_LOG.
#include "boot_trace/boot_trace.h"

#include <sys/utsname.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "ground/utf8.h"

namespace boot_trace {
namespace {

// Which (step, window) pairs were traced since the window was last forgotten, and how often each
// label was forgotten. One lock guards both; it is held only for the set and map operations.
struct TraceState {
    std::mutex mutex;
    // The step name is kept as a view and not copied, so its text must outlive the entry; a string
    // literal does. The window label is copied.
    std::set<std::pair<std::string_view, std::string>, std::less<>> entered;
    // These counts outlive the entries that forget_window erases, which lets a Step notice that
    // its window was closed even if the label is in use again.
    std::map<std::string, std::uint64_t, std::less<>> closes;
};

TraceState& state() {
    static TraceState s;  // never destroyed before a late Step: it lives as long as the process
    return s;
}

// The caller must hold the mutex. first_call uses this under its own lock, where current_closes
// would lock the same non-recursive mutex a second time. A label that was never forgotten counts
// as 0.
std::uint64_t closes_of(const TraceState& s, std::string_view label) {
    auto it = s.closes.find(label);
    return it == s.closes.end() ? 0 : it->second;
}

std::uint64_t current_closes(std::string_view label) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return closes_of(s, label);
}

// The value of a key of an os-release file, without its shell quoting.
std::optional<std::string> os_release_value(std::istream& in, std::string_view key) {
    std::string line;
    while (std::getline(in, line)) {
        // The key must be followed directly by an equals sign, so PRETTY_NAME does not match a
        // longer key that starts the same way. The length test comes first to keep the index
        // within the line.
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=')
            continue;
        std::string_view raw = std::string_view(line).substr(key.size() + 1);
        // The size test keeps a lone quote character from counting as both the opening and the
        // closing one.
        if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
            const char quote = raw.front();
            raw = raw.substr(1, raw.size() - 2);
            std::string value;
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // Only double quotes give the backslash a meaning: it is dropped and the next
                // character is taken as it stands, so "A \"B\"" yields A "B". Inside single quotes
                // a backslash is kept.
                if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
                value += raw[i];
            }
            return value;
        }
        return std::string(raw);
    }
    return std::nullopt;
}

// The real source: /etc/os-release (or /usr/lib/os-release) and uname(2).
struct RealSystemInfo final : SystemInfo {
    tolvane::Result<std::string> os_long_version() override {
        // The second file is tried only when the first cannot be opened. A file that opens but has
        // no usable PRETTY_NAME ends the search with an error.
        for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
            std::ifstream in(file);
            if (!in) continue;
            auto pretty = os_release_value(in, "PRETTY_NAME");
            if (pretty && !pretty->empty()) return *pretty;
            return tolvane::fail(std::string(file) + " has no PRETTY_NAME");
        }
        return tolvane::fail("no os-release file could be read");
    }

    tolvane::Result<std::string> kernel_version() override {
        struct utsname names {};
        if (::uname(&names) != 0) return tolvane::fail("uname: " + std::system_category().message(errno));
        return std::string(names.release);
    }
};

RealSystemInfo g_real_info;
std::atomic<SystemInfo*> g_info{&g_real_info};

// A failed lookup puts its reason into the start line, so the rest of that line is still logged.
std::string text_or_unknown(const tolvane::Result<std::string>& result) {
    return result ? result.value() : "unknown (" + result.error() + ")";
}

bool info_enabled() { return logging::enabled(logging::Level::info); }

}  // namespace

logging::Level level_from_text(std::optional<std::string_view> value) {
    using logging::Level;
    // Text that is not valid UTF-8 is treated like an unset variable.
    if (!value || !utf8::valid(*value)) return Level::info;
    std::string word(utf8::trim_white_space(*value));
    // Only ASCII letters are lowered, independent of the locale: " WARN " becomes "warn" after the
    // trim.
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (word == "off") return Level::off;
    if (word == "error") return Level::error;
    if (word == "warn" || word == "warning") return Level::warn;
    if (word == "debug") return Level::debug;
    if (word == "trace") return Level::trace;
    // Reached by "info" itself, by an empty value and by any word not listed above.
    return Level::info;
}

logging::Level log_level_from_env() {
    const char* value = std::getenv("TOLVANE_LOG");
    return level_from_text(value ? std::optional<std::string_view>(value) : std::nullopt);
}

Step::Step(std::string label, std::string_view name, std::uint64_t closes_at_start)
    : label_(std::move(label)), name_(name), started_(std::chrono::steady_clock::now()),
      closes_at_start_(closes_at_start) {}

Step::Step(Step&& other) noexcept
    : label_(std::move(other.label_)), name_(other.name_), started_(other.started_),
      closes_at_start_(other.closes_at_start_) {
    // The moved-from Step stays silent in its destructor, so one traced call writes a single exit
    // line.
    other.moved_ = true;
}

Step::~Step() {
    if (moved_ || !info_enabled()) return;
    try {
        const auto elapsed = std::chrono::steady_clock::now() - started_;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        // The count is compared with the one taken at the start: if it was 0 and the window has
        // been forgotten once since, 1 differs from 0 and the line says the window was closed.
        const bool closed = current_closes(label_) != closes_at_start_;
        std::string line = "[boot] exit ";
        line += name_;
        line += " (" + label_ + (closed ? ", window since closed" : "") + ") after " + std::to_string(ms) + "ms";
        logging::info(TARGET, line);
    } catch (...) {
        // A trace line is never worth ending the process over.
    }
}

std::optional<Step> first_call(std::string_view name, std::string_view label) {
    std::uint64_t closes = 0;
    {
        auto& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        // emplace tests and records the pair in one step under the lock, so of several threads
        // making the same first call only one gets a Step. The pair is recorded even when info
        // logging is off.
        if (!s.entered.emplace(name, std::string(label)).second) return std::nullopt;
        // Read under the same lock as the insertion, so a forget_window that runs right after it
        // still shows as a change when the Step ends.
        closes = closes_of(s, label);
    }
    // Logging happens after the lock is released, so a slow log write does not hold up other
    // traced calls.
    if (info_enabled()) {
        std::string line = "[boot] enter ";
        line += name;
        line += " (";
        line += label;
        line += ")";
        logging::info(TARGET, line);
    }
    return std::optional<Step>(std::in_place, std::string(label), name, closes);
}

void forget_window(std::string_view label) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The set is ordered by step name first, so the entries of one window are scattered and the
    // whole set has to be walked. erase returns the next valid iterator, which is why the loop
    // header does not advance.
    for (auto it = s.entered.begin(); it != s.entered.end();) {
        if (it->second == label)
            it = s.entered.erase(it);
        else
            ++it;
    }
    auto it = s.closes.find(label);
    // A label's first close creates its counter at 0 and the next line makes it 1. This happens
    // even if no step was traced for the window.
    if (it == s.closes.end()) it = s.closes.emplace(std::string(label), 0).first;
    ++it->second;
}

void log_app_start(std::string_view version, logging::Level level) {
    // Leaving early also spares the os-release read and the uname call when the line would not be
    // logged.
    if (!info_enabled()) return;
    // Loaded once, so both values come from the same source even if set_system_info swaps it
    // meanwhile.
    SystemInfo* info = g_info.load();
    const std::string os = text_or_unknown(info->os_long_version());
    const std::string kernel = text_or_unknown(info->kernel_version());
    std::string line = "[boot] app start: version=";
    line += version;
    line += " os=" + os + " kernel=" + kernel + " log_level=";
    line += logging::display(level);
    logging::info(TARGET, line);
}

std::string launch_path_detail(const LaunchPath& path) {
    struct Detail {
        std::string operator()(const NothingPersisted&) const {
            return "quickstart (no persisted workspace to restore)";
        }
        std::string operator()(const Restored& r) const {
            return "restore (" + std::to_string(r.built) + " of " + std::to_string(r.planned) + " windows built)";
        }
        std::string operator()(const Quickstart& q) const {
            return "quickstart (" + std::to_string(q.persisted) + " persisted, " + std::to_string(q.restorable) +
                   " restorable, 0 built)";
        }
    };
    // visit needs an overload for every alternative, so a new launch path does not compile until
    // Detail describes it. Restored with 2 built of 3 planned gives "restore (2 of 3 windows
    // built)".
    return std::visit(Detail{}, path);
}

void log_launch_path(const LaunchPath& path) {
    if (!info_enabled()) return;
    logging::info(TARGET, "[boot] launch path: " + launch_path_detail(path));
}

// The pointer is borrowed, not owned: the object must live until it is replaced and no
// log_app_start is still using it. Null brings back the real source.
void set_system_info(SystemInfo* info) { g_info.store(info ? info : &g_real_info); }

}  // namespace boot_trace
