// Small helpers shared by the benchmarks: a private temporary folder, a current account in one,
// elapsed microseconds and latency percentiles.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <benchmark/benchmark.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "accounts/accounts.h"

namespace bench {

// A fresh 0700 folder under the temporary folder, removed with the object.
class TempFolder {
public:
    TempFolder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tolvane-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A temporary data folder (XDG_DATA_HOME) with the current account "bench", for as long as the
// object lives; the earlier folder and no account are put back after.
class Account {
public:
    Account() {
        if (const char* old = ::getenv("XDG_DATA_HOME")) saved_ = old;
        ::setenv("XDG_DATA_HOME", folder_.path().c_str(), 1);
        accounts::set_current(std::string("bench"));
    }
    ~Account() {
        accounts::set_current(std::nullopt);
        if (saved_) {
            ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
    }
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

private:
    TempFolder folder_;
    std::optional<std::string> saved_;
};

// Sets environment variables for the object's life, putting back what was there before.
class ScopedEnv {
public:
    void set(const std::string& name, const std::string& value) {
        if (!saved_.count(name)) {
            const char* old = ::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A file's whole content ("" when it cannot be read).
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Standard Base64 with padding and no line breaks (minisign's key and signature files).
inline std::string base64(const std::string& bytes) {
    static constexpr char TABLE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += {TABLE[n >> 18], TABLE[(n >> 12) & 63], TABLE[(n >> 6) & 63], TABLE[n & 63]};
    }
    if (i + 1 == bytes.size()) {
        const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        out += {TABLE[n >> 18], TABLE[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {TABLE[n >> 18], TABLE[(n >> 12) & 63], TABLE[(n >> 6) & 63], '='};
    }
    return out;
}

inline double micros_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// Median and 99th percentile (microseconds) of the samples, as counters of the benchmark.
inline void report_latency(benchmark::State& state, std::vector<double> micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
        std::size_t i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(micros.size())));
        return micros[std::min(micros.size() - 1, i == 0 ? 0 : i - 1)];
    };
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
}

// The measured and yardstick times (microseconds per iteration) and their ratio, as counters.
inline void report_ratio(benchmark::State& state, const char* measured_name, double measured_us,
                         const char* yardstick_name, double yardstick_us) {
    const double n = std::max(1.0, static_cast<double>(state.iterations()));
    state.counters[measured_name] = measured_us / n;
    state.counters[yardstick_name] = yardstick_us / n;
    state.counters["ratio"] = yardstick_us > 0 ? measured_us / yardstick_us : 0;
}

}  // namespace bench
