// The bug-report form's reads: the newest log's tail and one picked file.
#include "bug_report/bug_report.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "commands/commands.h"
#include "ground/utf8.h"
#include "logging/logging.h"
#include "platform/dirfd.h"
#include "platform/folders.h"

namespace bug_report {
namespace {

constexpr std::string_view LOG_TARGET = "tolvane_desktop_lib::bug_report";

// The part after the last "."; none when there is no "." or the only one leads the name.
std::optional<std::string_view> extension_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Closes the descriptor when the read is over, whichever way it ends.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads from `fd` until its end, or until more than `limit` bytes are in.
tolvane::Result<std::string> read_to_end(int fd, std::uint64_t limit) {
    std::string out;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tolvane::fail(platform::os_error_text(errno));
        }
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > limit) return out;
    }
}

// The newest "*.log" entry of `dir`, or none (also when the folder cannot be listed).
std::optional<std::filesystem::path> newest_log(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::optional<std::filesystem::path> chosen;
    struct timespec chosen_time {};
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::filesystem::path path = it->path();
        const std::string name = path.filename().string();
        if (extension_of(name) != std::optional<std::string_view>("log")) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        const struct timespec mtime = st.st_mtim;
        const bool later = !chosen || mtime.tv_sec > chosen_time.tv_sec ||
                           (mtime.tv_sec == chosen_time.tv_sec && mtime.tv_nsec > chosen_time.tv_nsec);
        if (!later) continue;
        chosen = path;
        chosen_time = mtime;
    }
    return chosen;
}

std::string base64(std::string_view bytes) {
    std::string encoded(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(std::strlen(encoded.c_str()));
    return encoded;
}

}  // namespace

tolvane::Result<std::string> read_logs_in(const std::filesystem::path& dir) {
    const auto chosen = newest_log(dir);
    if (!chosen) return std::string();
    // Non-blocking: a pipe named like a log must not hold the main thread.
    Fd file{::open(chosen->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return tolvane::fail("Failed to open log: " + platform::os_error_text(errno));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return tolvane::fail(platform::os_error_text(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Only the tail is read: a log may be large, and the form shows its end.
    if (size > LOG_TAIL_BYTES && ::lseek(file.fd, static_cast<off_t>(size - LOG_TAIL_BYTES), SEEK_SET) < 0)
        return tolvane::fail(platform::os_error_text(errno));
    // Lines appended since the size was read are included, within reason.
    auto bytes = read_to_end(file.fd, 4 * LOG_TAIL_BYTES);
    if (!bytes) return tolvane::fail(bytes.error());
    return utf8::lossy_by_subpart(*bytes);
}

nlohmann::ordered_json to_json(const ReportAttachment& attachment) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["data_base64"] = attachment.data_base64;
    out["mime"] = attachment.mime;
    out["name"] = attachment.name;
    out["size"] = attachment.size;
    return out;
}

std::string mime_for_name(std::string_view name) {
    const auto extension = extension_of(name);
    if (!extension) return "application/octet-stream";
    std::string lower(*extension);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
    if (lower == "png") return "image/png";
    if (lower == "gif") return "image/gif";
    if (lower == "webp") return "image/webp";
    if (lower == "svg") return "image/svg+xml";
    if (lower == "txt" || lower == "log") return "text/plain";
    if (lower == "pdf") return "application/pdf";
    if (lower == "json") return "application/json";
    return "application/octet-stream";
}

tolvane::Result<ReportAttachment> read_attachment(const std::string& path) {
    // 1-3. The metadata decides before any byte is read.
    struct stat st {};
    const int stat_result = path.find('\0') != std::string::npos ? (errno = EINVAL, -1) : ::stat(path.c_str(), &st);
    if (stat_result != 0) return tolvane::fail("Cannot read file: " + platform::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return tolvane::fail("Not a file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > ATTACHMENT_LIMIT) {
        logging::info(LOG_TARGET, "bug report attachment refused: " + std::to_string(size) + " bytes");
        return tolvane::fail("attachment_too_large");
    }
    // 4. The whole file.
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return tolvane::fail("Failed to read file: " + platform::os_error_text(errno));
    auto bytes = read_to_end(file.fd, ATTACHMENT_LIMIT);
    if (!bytes) return tolvane::fail("Failed to read file: " + bytes.error());
    // A file that grew past the limit since its size was read is refused all the same.
    if (bytes->size() > ATTACHMENT_LIMIT) {
        logging::info(LOG_TARGET, "bug report attachment refused: " + std::to_string(bytes->size()) + " bytes");
        return tolvane::fail("attachment_too_large");
    }
    // 5. The answer.
    const std::string name = std::filesystem::path(path).filename().string();
    ReportAttachment attachment;
    attachment.data_base64 = base64(*bytes);
    attachment.mime = mime_for_name(name);
    attachment.name = name.empty() ? "attachment" : utf8::lossy_by_subpart(name);
    attachment.size = size;
    return attachment;
}

void register_commands(tolvane::Commands& commands) {
    commands.add("read_bug_report_logs", [](tolvane::Invocation&) -> tolvane::CommandResult {
        auto text = read_logs_in(platform::log_dir());
        if (!text) return tolvane::Err{nlohmann::json(text.error())};
        return nlohmann::json(*text);
    });
    commands.add("read_bug_report_attachment", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto path = inv.required<std::string>("path");
        auto attachment = read_attachment(path);
        if (!attachment) return tolvane::Err{nlohmann::json(attachment.error())};
        return to_json(*attachment);
    });
}

}  // namespace bug_report
