// Reading in cloud placeholders before an unlimited snapshot: list the files without allocated
// blocks, then read them with a pool of short-lived threads, all joined before the snapshot goes on.
#include "checkpoint/prewarm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "checkpoint/files.h"
#include "dir_walk/dir_walk.h"
#include "fs_telemetry/fs_telemetry.h"
#include "ground/utf8.h"
#include "logging/logging.h"
#include "references/references.h"

namespace checkpoint {

tolvane::Hook<bool(const std::filesystem::path& folder)> in_cloud_folder(
    [](const std::filesystem::path& folder) { return references::detect_cloud_kind(folder).has_value(); });

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* LOG = "tolvane_desktop_lib::checkpoint";
// Paces the walk's reports and the reporter's sleep alike, so materialize_files can return up to
// about this long after its last file is done.
constexpr auto REPORT_EVERY = std::chrono::milliseconds(250);

// Folders whose pre-load is running, so a second snapshot of the same folder does not start another.
std::mutex INFLIGHT_MUTEX;
// Keyed by the path as given: two spellings of one folder count as two.
std::set<fs::path> INFLIGHT;

// Only takes the folder out again. Build it only after enter_inflight answered true; otherwise it
// would remove the entry of the pre-load that is still running.
class InflightGuard {
public:
    explicit InflightGuard(fs::path folder) : folder_(std::move(folder)) {}
    ~InflightGuard() {
        std::lock_guard<std::mutex> lock(INFLIGHT_MUTEX);
        INFLIGHT.erase(folder_);
    }
    // A copy would erase twice, and the second erase could drop an entry another snapshot had made
    // in between.
    InflightGuard(const InflightGuard&) = delete;
    InflightGuard& operator=(const InflightGuard&) = delete;

private:
    fs::path folder_;
};

// Enters `folder` into the set; false when it is there already.
bool enter_inflight(const fs::path& folder) {
    // Test and insert are one step under the lock, so of two snapshots arriving together exactly
    // one gets true.
    std::lock_guard<std::mutex> lock(INFLIGHT_MUTEX);
    return INFLIGHT.insert(folder).second;
}

bool prewarm_turned_off() {
    const char* value = std::getenv("TOLVANE_SNAPSHOT_PREWARM");
    return value && std::string_view(value) == "off";
}

// An empty file has no blocks either, hence the lower bound of 1, which also keeps a negative size
// from the unsigned cast.
bool is_placeholder(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_size >= 1 &&
           static_cast<std::uint64_t>(st.st_size) < MAX_SNAPSHOT_FILE_BYTES && st.st_blocks == 0;
}

void report(const Progress& progress, std::uint64_t done, std::optional<std::uint64_t> total) {
    if (progress) progress(done, total);
}

}  // namespace

// The bytes are thrown away; reading to the end is what brings the content in.
void plain_materialize(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal may interrupt a read; without the retry the file would be left half read.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    ::close(fd);
}

void materialize_one(const fs::path& file) { plain_materialize(file); }

// An empty list means nothing to read in, while nullopt means cancelled; the caller stops on the
// latter.
std::optional<std::vector<fs::path>> collect_dataless_files(const fs::path& folder, const CancelFlag& cancel,
                                                            const Progress& progress) {
    dir_walk::Options options;
    options.filter_entry = [](const dir_walk::Entry& e) { return e.name != ".git"; };
    std::vector<fs::path> found;
    std::uint64_t seen = 0;
    // Starts at now, so a walk shorter than REPORT_EVERY sends just the closing report.
    auto last_report = Clock::now();
    bool cancelled = false;
    dir_walk::walk(
        folder, options,
        [&](const dir_walk::Entry& e) {
            if (cancel.load()) {
                cancelled = true;
                return dir_walk::Control::stop;
            }
            if (e.type != dir_walk::FileType::file) return dir_walk::Control::go_on;
            ++seen;
            if (const auto now = Clock::now(); now - last_report >= REPORT_EVERY) {
                report(progress, seen, std::nullopt);
                last_report = now;
            }
            struct stat st {};
            // lstat does not follow links, so a file replaced by a link since the walk saw it is
            // not taken. A file that is gone is skipped.
            if (::lstat(e.path.c_str(), &st) == 0 && is_placeholder(st)) found.push_back(e.path);
            return dir_walk::Control::go_on;
        },
        [&](const std::string&) {
            if (cancel.load()) {
                cancelled = true;
                return dir_walk::Control::stop;
            }
            return dir_walk::Control::go_on;
        });
    if (cancelled) return std::nullopt;
    report(progress, seen, std::nullopt);
    return found;
}

std::uint64_t materialize_files(const std::vector<fs::path>& files, const CancelFlag& cancel, const Progress& progress) {
    const std::uint64_t total = files.size();
    if (total == 0) return 0;
    // `next` hands out indexes and `done` counts finished files. They differ while files are being
    // read, so progress comes from `done`.
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> done{0};
    // Set when no worker could be started, so the reporter does not wait for work nobody does.
    std::atomic<bool> abandoned{false};

    const auto reporter = [&] {
        // An exception leaving a thread's function would end the process, so a throwing progress
        // callback costs only the reports.
        try {
            // The loop tests the count it reported, so a run that was not cancelled ends on (N, N).
            std::uint64_t reported = done.load();
            report(progress, reported, total);
            while (reported < total) {
                if (cancel.load() || abandoned.load()) return;
                std::this_thread::sleep_for(REPORT_EVERY);
                reported = done.load();
                report(progress, reported, total);
            }
        } catch (const std::exception& e) {
            logging::warn(LOG, fmt::format("snapshot pre-warm progress report failed: {}", e.what()));
        } catch (...) {
            logging::warn(LOG, "snapshot pre-warm progress report failed");
        }
    };
    const auto worker = [&] {
        if (cancel.load()) return;
        for (;;) {
            // Each index goes to one worker. `next` runs past the total: 3 files with 3 workers
            // leave it at 6, as each worker draws once more to learn that nothing is left.
            const std::uint64_t i = next.fetch_add(1);
            if (i >= total) return;
            try {
                materialize_one(files[i]);
            } catch (...) {
                // A file that cannot be read in stays a placeholder; the snapshot deals with it.
            }
            // Counted after a failure too; otherwise the reporter would never reach the total and
            // the join would hang.
            done.fetch_add(1);
            if (cancel.load()) return;
        }
    };

    // 5 files get 5 workers, 40 get PREWARM_WORKERS.
    const std::uint64_t workers = std::min<std::uint64_t>(total, PREWARM_WORKERS);
    {
        // Declared after the counters and lambdas the threads refer to, in a block of its own, so
        // the joins come before those go and before the final count is read.
        std::vector<std::jthread> threads;
        threads.reserve(workers + 1);
        std::uint64_t started = 0;
        try {
            // If this thread cannot start, no worker is tried either and the files stay as they
            // are.
            threads.emplace_back(reporter);
            for (std::uint64_t i = 0; i < workers; ++i) {
                threads.emplace_back(worker);
                ++started;
            }
        } catch (const std::system_error& e) {
            logging::warn(LOG, fmt::format("snapshot pre-warm could start only {} of {} worker(s): {}", started, workers,
                                           e.what()));
            // A single started worker is enough to go through all the files, so only zero gives
            // up.
            if (started == 0) abandoned = true;
        }
    }  // every thread is joined here
    return done.load();
}

void prewarm_cloud_folder(const fs::path& folder, const CancelFlag& cancel, const Progress& progress) {
    if (!in_cloud_folder(folder)) return;
    if (prewarm_turned_off()) return;
    // Does not wait for the other pre-load: this snapshot goes on at once.
    if (!enter_inflight(folder)) return;
    std::uint64_t materialized = 0;
    const auto started = Clock::now();
    {
        InflightGuard guard(folder);
        auto files = collect_dataless_files(folder, cancel, progress);
        // The guard still releases the folder; a cancelled listing is neither logged nor reported.
        if (!files) return;
        if (!files->empty()) materialized = std::min<std::uint64_t>(files->size(), materialize_files(*files, cancel, progress));
    }
    // Covers listing and reading together. A run cancelled while reading gets here too, with the
    // count it reached.
    const std::uint64_t took = files::whole_ms(Clock::now() - started);
    logging::debug(LOG, fmt::format("snapshot pre-warm: materialized {} file(s) in {}ms for {}", materialized, took,
                                    utf8::debug_quoted(folder.native())));
    fs_telemetry::report_snapshot_prewarm(folder, materialized, took, PREWARM_WORKERS);
}

}  // namespace checkpoint
