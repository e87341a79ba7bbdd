// Lines that hooks add on the main thread (or any other) and the test reads: a list behind a mutex.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

class SeenLines {
public:
    void add(std::string line) {
        std::lock_guard<std::mutex> l(m_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> l(m_);
        return lines_;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

}  // namespace testing_support
