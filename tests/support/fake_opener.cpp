// The recording `xdg-open`: each call appends "<argc>\0<arg>\0..." to a log file.
#include "support/fake_opener.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace testing_support {
namespace fs = std::filesystem;

FakeOpener::FakeOpener() {
    const fs::path script = dir_.path() / "xdg-open";
    {
        std::ofstream out(script);
        // Called with `a` and `b`, the script appends `2\0a\0b\0`; the leading count lets `calls`
        // split the log even when an argument is empty or holds a line feed. Recording comes
        // before the hold loop, so a held call already shows in the log. The exit code is read
        // last, so a change made during a hold still applies to that call.
        out << "#!/bin/sh\n"
            << "printf '%s\\0' \"$#\" \"$@\" >> '" << (dir_.path() / "calls").string() << "'\n"
            << "while [ -e '" << (dir_.path() / "hold").string() << "' ]; do sleep 0.05; done\n"
            << "exit \"$(cat '" << (dir_.path() / "exit-code").string() << "' 2>/dev/null || echo 0)\"\n";
    }
    ::chmod(script.c_str(), 0755);
    // An unset PATH stays distinct from an empty one, so the destructor knows whether to restore
    // or unset it.
    if (const char* p = std::getenv("PATH")) saved_path_ = p;
    const std::string path = dir_.path().string() + (saved_path_ ? ":" + *saved_path_ : "");
    ::setenv("PATH", path.c_str(), 1);
}

FakeOpener::~FakeOpener() {
    release();
    if (saved_path_)
        ::setenv("PATH", saved_path_->c_str(), 1);
    else
        ::unsetenv("PATH");
}

void FakeOpener::hold() { std::ofstream(dir_.path() / "hold") << "held\n"; }

void FakeOpener::release() {
    std::error_code ignored;
    fs::remove(dir_.path() / "hold", ignored);
}

void FakeOpener::set_exit_code(int code) {
    std::ofstream(dir_.path() / "exit-code") << code << "\n";
}

std::vector<std::vector<std::string>> FakeOpener::calls() const {
    std::ifstream in(dir_.path() / "calls", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    std::size_t start = 0;
    // A field counts once its NUL is there; a half-written last argument stays out until a later
    // read.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\0') continue;
        fields.push_back(bytes.substr(start, i - start));
        start = i + 1;
    }
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 0; i < fields.size();) {
        const std::size_t argc = std::stoul(fields[i]);
        // With fields `2`, `a` the call needs 0 + 1 + 2 = 3 fields but has 2, so it is left out.
        if (i + 1 + argc > fields.size()) break;  // a call still being written
        out.emplace_back(fields.begin() + static_cast<long>(i + 1),
                         fields.begin() + static_cast<long>(i + 1 + argc));
        i += 1 + argc;
    }
    return out;
}

bool FakeOpener::wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The log is looked at before the clock, so calls already recorded succeed even with a limit
    // of zero.
    while (calls().size() < count) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace testing_support
