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

}  // namespace testing_support
