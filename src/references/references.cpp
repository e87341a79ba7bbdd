// Cloud-folder kinds: the path-text table and the `.git` test.
#include "references/references.h"

#include <string>
#include <system_error>

namespace references {
namespace {

enum class Test { contains, starts_with, ends_with };

struct CloudRow {
    Test test;
    std::string_view needle;
    ReferenceKind kind;
};

// Tried in order; the first match wins. The first seven rows are macOS locations, the rest
// Windows folder names (a backslash and the provider's name with nothing required after it, so an
// account or team suffix still matches).
constexpr CloudRow CLOUD_ROWS[] = {
    {Test::contains, "/Library/Mobile Documents/com~apple~CloudDocs", ReferenceKind::i_cloud},
    {Test::contains, "/Library/CloudStorage/GoogleDrive-", ReferenceKind::google_drive},
    {Test::starts_with, "/Volumes/GoogleDrive", ReferenceKind::google_drive},
    {Test::contains, "/Library/CloudStorage/OneDrive", ReferenceKind::one_drive},
    {Test::contains, "/Library/CloudStorage/Dropbox", ReferenceKind::dropbox},
    {Test::contains, "/Dropbox/", ReferenceKind::dropbox},
    {Test::ends_with, "/Dropbox", ReferenceKind::dropbox},
    {Test::contains, "\\iCloudDrive", ReferenceKind::i_cloud},
    {Test::contains, "\\iCloud Drive", ReferenceKind::i_cloud},
    {Test::contains, "\\GoogleDrive", ReferenceKind::google_drive},
    {Test::contains, "\\Google Drive", ReferenceKind::google_drive},
    {Test::contains, "\\OneDrive", ReferenceKind::one_drive},
    {Test::contains, "\\Dropbox", ReferenceKind::dropbox},
};

bool holds(Test test, std::string_view text, std::string_view needle) {
    switch (test) {
        case Test::contains: return text.find(needle) != std::string_view::npos;
        case Test::starts_with: return text.starts_with(needle);
        case Test::ends_with: return text.ends_with(needle);
    }
    return false;
}

}  // namespace

CloudKind detect_cloud_kind(const std::filesystem::path& path) {
    // The rows are matched against the raw bytes rather than a lossy UTF-8 copy: every needle is
    // ASCII, and replacing an invalid sequence by U+FFFD never removes or adds an ASCII byte, so
    // both give the same answer without the copy.
    const std::string& text = path.native();
    for (const CloudRow& row : CLOUD_ROWS) {
        if (holds(row.test, text, row.needle)) return row.kind;
    }
    return std::nullopt;
}

ReferenceKind detect_kind(const std::filesystem::path& folder) {
    if (CloudKind cloud = detect_cloud_kind(folder)) return *cloud;
    std::error_code ec;
    const auto status = std::filesystem::status(folder / ".git", ec);  // follows links
    return !ec && std::filesystem::exists(status) ? ReferenceKind::git_repo : ReferenceKind::folder;
}

std::string_view cloud_kind_label(CloudKind kind) {
    if (!kind) return "none";
    switch (*kind) {
        case ReferenceKind::i_cloud: return "icloud";
        case ReferenceKind::google_drive: return "google_drive";
        case ReferenceKind::dropbox: return "dropbox";
        case ReferenceKind::one_drive: return "onedrive";
        case ReferenceKind::folder:
        case ReferenceKind::git_repo: break;
    }
    return "none";  // not a cloud kind
}

}  // namespace references
