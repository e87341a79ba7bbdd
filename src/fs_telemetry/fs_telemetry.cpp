// File-system error telemetry: error classes, the once-per-run failure reports, the recovery and
// pre-load reports, and the retry pause.
#include "fs_telemetry/fs_telemetry.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "analytics/analytics.h"
#include "private_folders/private_folders.h"
#include "references/references.h"

namespace fs_telemetry {
namespace {

struct ErrnoRow {
    std::string_view needle;
    std::string_view errno_class;
};

// Tried in order; the first needle found anywhere in the text wins. The first two are libgit2's
// messages for a file it could not read, which may quote a system error after them.
constexpr ErrnoRow ERRNO_ROWS[] = {
    {"error reading file for hashing", "unreadable"},
    {"failed to read file into stream", "unreadable"},
    {"Operation not permitted", "EPERM"},
    {"Resource deadlock avoided", "EDEADLK"},
    {"Permission denied", "EACCES"},
    {"No such file or directory", "ENOENT"},
    {"Input/output error", "EIO"},
    {"Device not configured", "EIO"},
    // Linux names ENXIO this way where macOS says "Device not configured".
    {"No such device or address", "EIO"},
};

constexpr std::string_view OTHER = "other";

// SEEN_SIGNATURES: every distinct failure signature reported in this run. It only grows, and is never saved: a
// recurring failure is counted again after a restart.
struct SeenSignatures {
    std::mutex lock;
    std::set<std::string> signatures;
};

SeenSignatures& seen_signatures() {
    static SeenSignatures* seen = new SeenSignatures();  // never destroyed: reports may come late
    return *seen;
}

// True when the signature was not seen before (and is now).
bool first_report_of(std::string signature) {
    SeenSignatures& seen = seen_signatures();
    std::lock_guard<std::mutex> guard(seen.lock);
    return seen.signatures.insert(std::move(signature)).second;
}

std::string label_of(const std::filesystem::path& path) {
    return std::string(references::cloud_kind_label(references::detect_cloud_kind(path)));
}

// The user's own folder rather than a session worktree of the private data.
bool is_home(const std::filesystem::path& path) { return !private_folders::is_session_path(path); }

void submit(std::string event, nlohmann::json properties) {
    analytics::submit(analytics::command::Capture{std::move(event), std::move(properties)});
}

}  // namespace

std::string_view classify_errno(std::string_view error) {
    for (const ErrnoRow& row : ERRNO_ROWS) {
        if (error.find(row.needle) != std::string_view::npos) return row.errno_class;
    }
    return OTHER;
}

bool is_transient(std::string_view error) {
    const std::string_view errno_class = classify_errno(error);
    return errno_class == "EPERM" || errno_class == "EDEADLK" || errno_class == "EIO";
}

void report_workspace_fs_outcome(std::string_view operation, const std::filesystem::path& path,
                                 std::string_view error, std::string_view outcome) {
    const std::string errno_class(classify_errno(error));
    const std::string label = label_of(path);
    const bool home = is_home(path);
    std::string signature = std::string(operation) + "|" + errno_class + "|" + label + "|" +
                            (home ? "true" : "false") + "|" + std::string(outcome);
    nlohmann::json properties = {{"operation", operation},
                                 {"errno_class", errno_class},
                                 {"cloud_kind", label},
                                 {"is_home", home},
                                 {"outcome", outcome}};
    if (!first_report_of(std::move(signature))) return;
    submit("workspace_fs_error", std::move(properties));
}

void report_workspace_fs_recovered(std::string_view operation, const std::filesystem::path& path,
                                   std::uint32_t attempts, std::string_view previous_error) {
    submit("workspace_fs_recovered", {{"operation", operation},
                                      {"errno_class", classify_errno(previous_error)},
                                      {"cloud_kind", label_of(path)},
                                      {"is_home", is_home(path)},
                                      {"attempts", attempts}});
}

void report_snapshot_prewarm(const std::filesystem::path& folder, std::uint64_t file_count,
                             std::uint64_t duration_ms, std::uint64_t threads) {
    submit("snapshot_prewarm", {{"cloud_kind", label_of(folder)},
                                {"file_count", file_count},
                                {"duration_ms", duration_ms},
                                {"threads", threads}});
}

std::chrono::milliseconds backoff_after(std::uint32_t attempt) {
    constexpr std::chrono::milliseconds FIRST{250};
    constexpr std::chrono::milliseconds MOST{2000};
    if (attempt <= 1) return FIRST;
    if (attempt >= 4) return MOST;  // 250 ms doubled three times is the cap
    return FIRST * (1 << (attempt - 1));
}

}  // namespace fs_telemetry
