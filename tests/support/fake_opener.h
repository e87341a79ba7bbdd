// A recording stand-in for `xdg-open`: a script first on PATH that records every call's
// arguments and exits with a chosen status. PATH is restored when it goes away.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace testing_support {

class FakeOpener {
public:
    FakeOpener();
    ~FakeOpener();
    FakeOpener(const FakeOpener&) = delete;
    FakeOpener& operator=(const FakeOpener&) = delete;

    // The exit status of later calls (0 at first).
    void set_exit_code(int code);
    // From now on every call, once recorded, stays running until `release` (or the fake goes), as
    // xdg-open does when it runs a browser in the foreground.
    void hold();
    void release();
    // Each call's arguments (argv[1..]), in call order.
    std::vector<std::vector<std::string>> calls() const;
    // Waits until at least `count` calls were recorded; false when `limit` passed first.
    bool wait_for_calls(std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

private:
    TempDir dir_;
    std::optional<std::string> saved_path_;
};

}  // namespace testing_support
