// The logging facade over spdlog sinks: standard output, the rotating file in the log folder, and
// sinks that tests add.
#include "logging/logging.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

#include "ground/utf8.h"

namespace logging {
namespace {

namespace fs = std::filesystem;

// "[2026-12-16][04:05:03][target][INFO] message"
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view text;
        switch (msg.level) {
        case spdlog::level::critical:
        case spdlog::level::err: text = "ERROR"; break;
        case spdlog::level::warn: text = "WARN"; break;
        case spdlog::level::info: text = "INFO"; break;
        case spdlog::level::debug: text = "DEBUG"; break;
        default: text = "TRACE"; break;
        }
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    // UTC, like the dated file names, so a line's time and its file's name agree.
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    f->add_flag<LevelFlag>('*');
    f->set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %v");
    return f;
}

// Writes all of `bytes` to `fd`; a failure (a full disk) drops the rest of the line.
void write_all(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, bytes, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
}

// The file target: rotates before a write that would carry a non-empty file past the cap. The log
// is only ever a regular file opened without waiting: anything else in its place (a pipe, which
// an open for writing would wait on for good, a link, a folder, a device) is renamed aside to
// "<name>.unreadable" and a new file begun; when no file can be had, the lines go to standard
// error.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(fs::path folder, std::string name, std::size_t max_bytes, std::size_t keep)
        : folder_(std::move(folder)), name_(std::move(name)), max_bytes_(max_bytes), keep_(keep) {
        std::error_code ec;
        fs::create_directories(folder_, ec);
        open();
    }
    ~RotatingFileSink() override {
        if (fd_ >= 0) ::close(fd_);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        if (fd_ < 0) open();
        if (fd_ >= 0 && size_ > 0 && size_ + line.size() > max_bytes_) rotate();
        if (fd_ < 0) {
            write_all(STDERR_FILENO, line.data(), line.size());
            return;
        }
        // Every line reaches the file at once (one write, no buffer): a crash must not eat the
        // lines that explain it.
        write_all(fd_, line.data(), line.size());
        size_ += line.size();
    }
    void flush_() override {}

private:
    fs::path current() const { return folder_ / name_; }

    // The current file, when it is a regular file (made when missing); -1 otherwise. Never waits:
    // O_NONBLOCK makes the open of a pipe without a reader fail at once instead of blocking.
    int open_regular() const {
        const int fd = ::open(current().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW,
                              0666);
        if (fd < 0) return -1;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return -1;
        }
        // A regular file never blocks; the flag goes so that nothing reads it otherwise.
        ::fcntl(fd, F_SETFL, O_APPEND);
        return fd;
    }

    // Whether something other than a regular file (or no file) stands where the log belongs.
    bool something_else_there() const {
        struct stat st {};
        if (::lstat(current().c_str(), &st) != 0) return false;
        return !S_ISREG(st.st_mode);
    }

    void open() {
        fd_ = open_regular();
        if (fd_ < 0 && !set_aside_tried_ && something_else_there()) {
            // Set aside once, as the state files' reader does, and go on with a new file. No log
            // line says so: this sink is the log, and its lock is held.
            set_aside_tried_ = true;
            const fs::path aside = current().string() + ".unreadable";
            if (::rename(current().c_str(), aside.c_str()) == 0) fd_ = open_regular();
        }
        if (fd_ < 0) return;
        struct stat st {};
        size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    }

    std::string stem() const {
        auto dot = name_.rfind('.');
        return dot == std::string::npos ? name_ : name_.substr(0, dot);
    }
    std::string extension() const {
        auto dot = name_.rfind('.');
        return dot == std::string::npos ? std::string() : name_.substr(dot);
    }

    // Dated names sort oldest first: "<stem>_YYYY-MM-DD_HH-MM-SS-mmm[_NNN]<ext>".
    std::vector<fs::path> dated_files() const {
        std::vector<fs::path> out;
        const std::string prefix = stem() + "_";
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder_, ec)) {
            const std::string n = e.path().filename().string();
            if (n.size() > prefix.size() && n.compare(0, prefix.size(), prefix) == 0 &&
                n.size() >= extension().size() &&
                n.compare(n.size() - extension().size(), extension().size(), extension()) == 0 &&
                n.size() > 5 && std::isdigit(static_cast<unsigned char>(n[prefix.size()])))
                out.push_back(e.path());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // A dated name for the file being rotated out. It must sort after every dated file kept,
    // since the oldest are found by name: a clock reading at or before the newest one's (several
    // rotations in one millisecond, or a clock set back) continues from that name instead.
    fs::path dated_name(const std::vector<fs::path>& kept) const {
        auto now = std::chrono::system_clock::now();
        std::time_t t = std::chrono::system_clock::to_time_t(now);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        std::tm tm{};
        gmtime_r(&t, &tm);
        char date[32];
        std::strftime(date, sizeof date, "%Y-%m-%d_%H-%M-%S", &tm);
        std::string name = fmt::format("{}_{}-{:03}{}", stem(), date, static_cast<int>(ms), extension());
        if (!kept.empty() && name <= kept.back().filename().string())
            name = name_after(kept.back().filename().string());
        return folder_ / name;
    }

    // "<core>_NNN<ext>" for the name "<core><ext>", or the next number when the core already
    // ends in one: a name that sorts right after the given one.
    std::string name_after(const std::string& last) const {
        std::string core = last.substr(0, last.size() - extension().size());
        int next = 1;
        const std::size_t n = core.size();
        const auto digit = [&](std::size_t i) { return std::isdigit(static_cast<unsigned char>(core[i])) != 0; };
        if (n > 4 && core[n - 4] == '_' && digit(n - 3) && digit(n - 2) && digit(n - 1) &&
            core.compare(n - 3, 3, "999") != 0) {
            next = std::stoi(core.substr(n - 3)) + 1;
            core.resize(n - 4);
        }
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "_%03d", next);
        return core + suffix + extension();
    }

    void rotate() {
        ::close(fd_);
        fd_ = -1;
        std::error_code ec;
        auto dated = dated_files();
        // Keep room for the file about to be dated: earlier ones go, oldest first, until
        // keep - 1 remain.
        const std::size_t room = keep_ > 0 ? keep_ - 1 : 0;
        std::size_t gone = 0;
        for (; dated.size() - gone > room; ++gone) fs::remove(dated[gone], ec);
        dated.erase(dated.begin(), dated.begin() + static_cast<std::ptrdiff_t>(gone));
        if (keep_ > 0)
            fs::rename(current(), dated_name(dated), ec);
        else
            fs::remove(current(), ec);
        // Append rather than truncate: when the rename failed, the lines still in the current
        // file are kept (and the next write tries the rotation again).
        open();
    }

    fs::path folder_;
    std::string name_;
    std::size_t max_bytes_;
    std::size_t keep_;
    int fd_ = -1;
    std::size_t size_ = 0;
    bool set_aside_tried_ = false;
};

struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> targets;  // stdout, file
    std::vector<std::shared_ptr<spdlog::sinks::sink>> extra;    // tests
};

Registry& registry() {
    static Registry r;
    return r;
}

std::atomic<int> g_level{static_cast<int>(Level::info)};

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
    case Level::off: return spdlog::level::off;
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
    }
    return spdlog::level::info;
}

// "…[cut N bytes]" without its number: the ellipsis is three bytes in UTF-8.
constexpr std::size_t CUT_MARKER_BYTES = 3 + 5 + 7;

std::string cut_marker(std::size_t cut) { return "\u2026[cut " + std::to_string(cut) + " bytes]"; }

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// The start of `message` and a marker, together MAX_MESSAGE_BYTES at most, cut where no character
// is split (a message that is not UTF-8 is cut where its bytes stop looking like one).
std::string capped_message(std::string_view message) {
    for (std::size_t digits = 1;; ++digits) {
        std::size_t kept = MAX_MESSAGE_BYTES - CUT_MARKER_BYTES - digits;
        for (int back = 0; back < 3 && kept > 0 && is_continuation(message[kept]); ++back) --kept;
        const std::size_t cut = message.size() - kept;
        if (std::to_string(cut).size() <= digits) return std::string(message.substr(0, kept)) + cut_marker(cut);
    }
}

// Appends to `out` the escaped form of `text`'s characters, whole ones only, while `out` stays
// within `limit` bytes; answers how many bytes of `text` went in. The rules are those of
// `outside_value` in the header.
std::size_t escape_within(std::string_view text, std::size_t limit, std::string& out) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::size_t at = 0;
    std::string piece;
    while (at < text.size()) {
        const std::size_t length = utf8::sequence_length(text, at);
        const auto byte = static_cast<unsigned char>(text[at]);
        piece.clear();
        if (length == 0) {
            piece = {'\\', 'x', HEX[byte >> 4], HEX[byte & 0xf]};
        } else if (length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0) {
            const auto code = static_cast<unsigned char>(text[at + 1]);  // a C1 control
            piece = std::string("\\u{") + HEX[code >> 4] + HEX[code & 0xf] + '}';
        } else if (length > 1) {
            piece = text.substr(at, length);
        } else {
            switch (text[at]) {
            case '\\': piece = "\\\\"; break;
            case '\n': piece = "\\n"; break;
            case '\r': piece = "\\r"; break;
            case '\t': piece = "\\t"; break;
            case '\0': piece = "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    piece = "\\u{";
                    if (byte >= 0x10) piece += HEX[byte >> 4];
                    piece += HEX[byte & 0xf];
                    piece += '}';
                } else {
                    piece = text[at];
                }
            }
        }
        if (out.size() + piece.size() > limit) break;
        out += piece;
        at += length == 0 ? 1 : length;
    }
    return at;
}

}  // namespace

std::string_view display(Level level) {
    switch (level) {
    case Level::off: return "OFF";
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    }
    return "INFO";
}

void init(const Settings& settings) {
    std::vector<std::shared_ptr<spdlog::sinks::sink>> targets;
    if (settings.to_stdout) targets.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    if (!settings.log_folder.empty())
        targets.push_back(std::make_shared<RotatingFileSink>(settings.log_folder, settings.file_name,
                                                             settings.max_file_bytes, settings.keep_dated_files));
    for (auto& t : targets) {
        t->set_formatter(make_formatter());
        t->set_level(spdlog::level::trace);
    }
    set_max_level(settings.max_level);
    std::lock_guard<std::mutex> l(registry().mutex);
    registry().targets = std::move(targets);
}

void shutdown() {
    std::lock_guard<std::mutex> l(registry().mutex);
    for (auto& t : registry().targets) t->flush();
    registry().targets.clear();
}

Level max_level() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }
void set_max_level(Level level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }
bool enabled(Level level) { return level != Level::off && static_cast<int>(level) <= g_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level)) return;
    std::string capped;
    if (message.size() > MAX_MESSAGE_BYTES) {
        capped = capped_message(message);
        message = capped;
    }
    spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                 to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
    std::lock_guard<std::mutex> l(registry().mutex);
    for (auto& s : registry().targets) s->log(msg);
    for (auto& s : registry().extra) s->log(msg);
}

std::string outside_value(std::string_view text) {
    std::string shown;
    if (escape_within(text, MAX_OUTSIDE_VALUE_BYTES, shown) == text.size()) return shown;
    for (std::size_t digits = 1;; ++digits) {
        shown.clear();
        const std::size_t kept = escape_within(text, MAX_OUTSIDE_VALUE_BYTES - CUT_MARKER_BYTES - digits, shown);
        if (std::to_string(text.size() - kept).size() <= digits) return shown + cut_marker(text.size() - kept);
    }
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    std::lock_guard<std::mutex> l(registry().mutex);
    registry().extra.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    std::lock_guard<std::mutex> l(registry().mutex);
    auto& v = registry().extra;
    v.erase(std::remove(v.begin(), v.end(), sink), v.end());
}

}  // namespace logging
