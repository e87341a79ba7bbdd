// Captures the log lines written while it lives (target, level, message).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logging.h"

namespace testing_support {

struct LogLine {
    logging::Level level;
    std::string target;
    std::string message;
};

class LogCapture {
public:
    // Raises the process level to `level` while it lives (and restores it afterwards).
    explicit LogCapture(logging::Level level = logging::Level::trace);
    ~LogCapture();
    std::vector<LogLine> lines() const;
    // Messages only, in order.
    std::vector<std::string> messages() const;
    bool contains(const std::string& fragment) const;

    struct Sink;

private:
    std::shared_ptr<Sink> sink_;
    logging::Level saved_;
};

// What a log message holds that a line must not, when outside text (a file's name, another
// program's message) went into it unescaped: "a raw line break", "a raw escape", "bytes that are
// no UTF-8". Empty for a clean message.
std::string raw_outside_bytes(const std::string& message);

}  // namespace testing_support
