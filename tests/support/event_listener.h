// `tolvane listen` as a child of the test: the events the app sends to the main window, read line
// by line with a deadline. Header-only, for the end-to-end tests that start the built app.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "process/process.h"
#include "support/temp_home.h"

namespace testing_support {

class EventListener {
public:
    // Runs `binary listen` with the home's environment and `env` for names it does not set.
    EventListener(const std::string& binary, const TempHome& home,
                  const std::map<std::string, std::string>& env = {}) {
        auto all = home.env();
        all.insert(env.begin(), env.end());
        auto child = process::start({.argv = {binary, "listen"},
                                     .env_set = all,
                                     .stdout_mode = process::Stdio::pipe,
                                     .stderr_mode = process::Stdio::inherit});
        if (!child) throw std::runtime_error(child.error());
        child_ = std::move(child).value();
    }

    // The next event line, or none within `limit`.
    std::optional<nlohmann::json> next(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return nlohmann::json::parse(line);
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{child_.stdout_fd(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(child_.stdout_fd(), chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    process::Child child_;
    std::string buffer_;
};

}  // namespace testing_support
