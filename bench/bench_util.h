// Small helpers shared by the benchmarks: a private temporary folder, a current account in one,
// elapsed microseconds and latency percentiles.
#pragma once

#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdint>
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

// The turns of the long-run benchmark (bench/long_run_bench.cpp): 1,000, or `--turns=N` on the
// command line for a quick check, which `main` takes out before the benchmark library reads the rest.
inline int& long_run_turns_setting() {
    static int turns = 1000;
    return turns;
}
inline int long_run_turns() { return long_run_turns_setting(); }
inline void take_turns_option(int& argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--turns=", 0) == 0 && arg.size() > 8 && arg.find_first_not_of("0123456789", 8) == std::string::npos) {
            long_run_turns_setting() = std::max(1, std::stoi(arg.substr(8)));
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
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

// Two sides of one comparison (ours and the yardstick, git), timed once each per round. The side
// that goes first alternates from round to round: the second meets what the first left behind (the
// page cache of the files it read, the disk's writeback of what it wrote, the CPU's clock), and a
// fixed order put that on one side every time. The counters are medians over the rounds, so one
// round that the machine's other work slowed moves neither figure: `<ours>` and `<yardstick>`, the
// median time of each side in `unit`s; `ratio`, the median of the rounds' own ratios (both sides of
// a round ran within a moment of each other, on the same machine load); `yardstick_spread`, the
// slowest over the fastest of the yardstick's rounds, the yardstick's own variance in this run.
class PairedRounds {
public:
    // Times both sides (each answers whether it succeeded); answers whether both did.
    template <class Ours, class Yardstick>
    bool round(Ours&& ours, Yardstick&& yardstick) {
        bool ours_ok = false, yardstick_ok = false;
        double ours_us = 0, yardstick_us = 0;
        const auto time = [](auto& side, bool& ok) {
            const auto start = std::chrono::steady_clock::now();
            ok = side();
            return micros_since(start);
        };
        if (ours_.size() % 2 == 0) {
            ours_us = time(ours, ours_ok);
            yardstick_us = time(yardstick, yardstick_ok);
        } else {
            yardstick_us = time(yardstick, yardstick_ok);
            ours_us = time(ours, ours_ok);
        }
        ours_.push_back(ours_us);
        yardstick_.push_back(yardstick_us);
        return ours_ok && yardstick_ok;
    }

    // The counters, the times in microseconds divided by `unit` (1000 for milliseconds).
    void report(benchmark::State& state, const char* ours_name, const char* yardstick_name, double unit = 1.0) const {
        if (ours_.empty()) return;
        std::vector<double> ratios;
        for (std::size_t i = 0; i < ours_.size(); ++i)
            if (yardstick_[i] > 0) ratios.push_back(ours_[i] / yardstick_[i]);
        state.counters[ours_name] = median(ours_) / unit;
        state.counters[yardstick_name] = median(yardstick_) / unit;
        state.counters["ratio"] = median(ratios);
        const auto [low, high] = std::minmax_element(yardstick_.begin(), yardstick_.end());
        state.counters["yardstick_spread"] = *low > 0 ? *high / *low : 0;
    }

    static double median(std::vector<double> values) {
        if (values.empty()) return 0;
        std::sort(values.begin(), values.end());
        const std::size_t mid = values.size() / 2;
        return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
    }

private:
    std::vector<double> ours_, yardstick_;
};

// Bytes of this process's resident memory ("VmRSS:"), or of its peak since the last reset
// ("VmHWM:").
inline std::uint64_t resident_bytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size())) * 1024;
    }
    return 0;
}

// The memory one answer costs, each iteration: `make()` builds the answer, answers its size in
// bytes and lets it go before it returns. The counters: answer_MB; peak_growth_MB, the growth of
// the resident peak over the resident size before (the app's idle size here); ratio, that growth
// over the answer (the goal: 1.2 at most); kept_MB and kept_ratio, what is resident afterwards,
// once the memory is given back as the app's bridge does after writing an answer of 8 MiB or more
// (`malloc_trim`), and that over what was resident before (the goal: 1.1 at most).
template <class Make>
void report_answer_memory(benchmark::State& state, Make make) {
    double peak_growth = 0, answer = 0, kept = 0, kept_ratio = 0;
    for (auto _ : state) {
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        const std::uint64_t before = resident_bytes("VmRSS:");
        const std::uint64_t size = make();
        answer += static_cast<double>(size);
        peak_growth += static_cast<double>(resident_bytes("VmHWM:") - before);
        if (size >= std::uint64_t{8} << 20) ::malloc_trim(0);
        const double after = static_cast<double>(resident_bytes("VmRSS:"));
        kept += after - static_cast<double>(before);
        kept_ratio += before > 0 ? after / static_cast<double>(before) : 0;
    }
    const double n = std::max(1.0, static_cast<double>(state.iterations()));
    state.counters["answer_MB"] = answer / n / 1e6;
    state.counters["peak_growth_MB"] = peak_growth / n / 1e6;
    state.counters["kept_MB"] = kept / n / 1e6;
    state.counters["kept_ratio"] = kept_ratio / n;
    state.counters["ratio"] = answer > 0 ? peak_growth / answer : 0;
}

}  // namespace bench
