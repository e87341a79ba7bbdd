// A value from outside the core that tries to forge a log line: a line break, a whole line in the
// log's own form, then enough bytes that a safe value of it must be cut. `shows_forged_safely`
// checks a captured message that carries it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/log_capture.h"

namespace testing_support {

inline const std::string FORGED_LINE =
    "[2026-12-16][04:05:03][tolvane_desktop_lib::auth][INFO] [sign-in] 127.0.0.1:8920 released (success=true)";
inline const std::string FORGED = "denied\n" + FORGED_LINE + std::string(300, 'x');

// The captured messages that start with `start`.
inline std::vector<std::string> messages_starting(const LogCapture& logs, std::string_view start) {
    std::vector<std::string> found;
    for (auto& m : logs.messages())
        if (m.starts_with(start)) found.push_back(std::move(m));
    return found;
}

// The message keeps FORGED on its own line, escaped, and cut.
inline ::testing::AssertionResult shows_forged_safely(const std::string& message) {
    if (message.find_first_of("\r\n") != std::string::npos)
        return ::testing::AssertionFailure() << "a line break in the message: " << message;
    if (message.find("denied\\n" + FORGED_LINE) == std::string::npos)
        return ::testing::AssertionFailure() << "the forged line is not shown escaped: " << message;
    if (message.find("\u2026[cut ") == std::string::npos || message.find(std::string(300, 'x')) != std::string::npos)
        return ::testing::AssertionFailure() << "the value is not cut: " << message;
    return ::testing::AssertionSuccess();
}

}  // namespace testing_support
