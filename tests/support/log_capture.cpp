/*
 * A sink registered for the life of a LogCapture copies every message it is handed into a list of
 * its own. Readers get a copy of that list and search the copy, so logging can go on while a test
 * looks at it. The destructor takes the sink out before it restores the level.
 */
#include "support/log_capture.h"

#include "ground/utf8.h"

#include <spdlog/sinks/base_sink.h>

namespace testing_support {

struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::vector<LogLine> lines;
    // The base sink's own mutex covers writers only; lines() does not take it, so writers and
    // readers meet on this one.
    mutable std::mutex read_mutex;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        logging::Level level = logging::Level::trace;
        switch (msg.level) {
        case spdlog::level::err:
        case spdlog::level::critical: level = logging::Level::error; break;
        case spdlog::level::warn: level = logging::Level::warn; break;
        case spdlog::level::info: level = logging::Level::info; break;
        case spdlog::level::debug: level = logging::Level::debug; break;
        default: break;
        }
        std::lock_guard<std::mutex> l(read_mutex);
        // The name and the text in `msg` are views valid only during this call, so both are copied
        // into strings.
        lines.push_back({level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                         std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

LogCapture::LogCapture(logging::Level level) : sink_(std::make_shared<Sink>()), saved_(logging::max_level()) {
    logging::set_max_level(level);
    logging::add_sink(sink_);
}

LogCapture::~LogCapture() {
    logging::remove_sink(sink_);
    logging::set_max_level(saved_);
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> l(sink_->read_mutex);
    return sink_->lines;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (auto& l : lines()) out.push_back(l.message);
    return out;
}

std::string raw_outside_bytes(const std::string& message) {
    // The first finding wins: invalid UTF-8 is reported even when the message also holds a line
    // break.
    if (!utf8::valid(message)) return "bytes that are no UTF-8";
    for (const char c : message) {
        if (c == '\n' || c == '\r') return "a raw line break";
        if (c == '\x1b') return "a raw escape";
    }
    return "";
}

bool LogCapture::contains(const std::string& fragment) const {
    for (auto& l : lines())
        if (l.message.find(fragment) != std::string::npos) return true;
    return false;
}

}  // namespace testing_support
