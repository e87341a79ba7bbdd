// The installer's archive road on a 200 MB artifact, each step against the command-line tool that
// does the same work on the same bytes in the same run: verification (SHA-256 and the pre-hashed
// minisign signature) against `sha256sum` plus `minisign -Vm`, unpacking against `tar -xzf`, and a
// loopback download (one `downloading` event line per chunk) against `curl -o /dev/null` from the
// same server. Each reports `ratio`: installer time over tool time.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "bench_util.h"
#include "json/json.h"
#include "minisign/minisign.h"
#include "process/process.h"
#include "runtime/artifact.h"
#include "runtime/http_client.h"
#include "runtime/unpack.h"

namespace {

namespace fs = std::filesystem;
using InstallerClock = std::chrono::steady_clock;

// Makes one signed archive on first use and shares it among three benchmarks. Each one times the
// installer's function and then the matching tool within the same iteration, adding both to
// running totals. A set-up failure travels in the artifact's `error` text, which the benchmarks
// check before anything else. For verification and unpacking the installer side works on bytes
// already in memory, while the tools open the archive file; the tool side also includes starting
// its processes. Downloads come from a small server thread in this process.
constexpr std::size_t INSTALLER_FILES = 50;
constexpr std::size_t INSTALLER_FILE_BYTES = std::size_t(4) << 20;  // 50 x 4 MiB = 200 MiB

// False both when the process could not be run and when it ended with a failure status.
bool installer_ok(const process::Options& options) {
    auto r = process::run(options);
    return r.ok() && r->status.success();
}

// The 200 MB artifact (incompressible files, as binaries mostly are), its minisign key pair and
// signature, made once per run with the real tools.
struct InstallerArtifact {
    bench::TempFolder tmp;
    fs::path archive;
    fs::path public_key;
    std::string bytes;
    std::string pubkey_b64;
    std::string signature_b64;
    // Empty means the artifact is complete. When it is set, the fields after the failed step were
    // not filled in.
    std::string error;
};

// The static's initialiser runs once, on the first call, and the benchmarks make that call before
// their timing loops. A failed set-up is kept as well, so later benchmarks report the same error
// without trying again.
const InstallerArtifact& installer_artifact() {
    static const std::unique_ptr<InstallerArtifact> made = [] {
        auto a = std::make_unique<InstallerArtifact>();
        const fs::path tree = a->tmp.path() / "tree";
        fs::create_directories(tree / "bin");
        // The fixed seed yields the same file contents on every run.
        std::mt19937_64 rng(25);
        std::string block(INSTALLER_FILE_BYTES, '\0');
        for (std::size_t f = 0; f < INSTALLER_FILES; ++f) {
            // Fills the block eight bytes at a time, 524,288 values for 4 MiB. The block is
            // refilled for each file, so no two files are copies of one another.
            for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
                const std::uint64_t v = rng();
                std::memcpy(block.data() + i, &v, 8);
            }
            std::ofstream(tree / "bin" / ("part" + std::to_string(f)), std::ios::binary) << block;
        }
        a->archive = a->tmp.path() / "artifact.tar.gz";
        // With `-C` and "." the entries are stored relative to the tree, so unpacking puts them
        // under `bin/` of the target folder, where the unpack benchmark looks for them.
        if (!installer_ok({.argv = {"tar", "-czf", a->archive.string(), "-C", tree.string(), "."}})) {
            a->error = "tar -czf failed";
            return a;
        }
        // The archive is enough from here on, so the 200 MiB of source files need not stay on
        // disk.
        fs::remove_all(tree);
        a->public_key = a->tmp.path() / "key.pub";
        const fs::path secret = a->tmp.path() / "key.sec";
        // `-W` makes a key without a password, so neither command stops to ask for one. Signing
        // writes its result next to the archive with ".minisig" added to the name, which is the
        // file read below.
        if (!installer_ok({.argv = {"minisign", "-G", "-W", "-p", a->public_key.string(), "-s", secret.string()}}) ||
            !installer_ok({.argv = {"minisign", "-S", "-s", secret.string(), "-m", a->archive.string()}})) {
            a->error = "minisign is missing or failed (scripts/install-deps.sh installs it)";
            return a;
        }
        a->bytes = bench::read_file(a->archive);
        // The key and signature files are encoded whole, comment lines included, because that is
        // the form handed to the verifier.
        a->pubkey_b64 = bench::base64(bench::read_file(a->public_key));
        a->signature_b64 = bench::base64(bench::read_file(a->archive.string() + ".minisig"));
        return a;
    }();
    return *made;
}

// Turns microsecond totals into milliseconds per run: 900,000 us over 3 runs is 300 ms. The ratio
// divides the totals directly, since both sides had the same number of runs. `runs` must be above
// zero.
void installer_report_ratio(benchmark::State& state, double ours_us, double theirs_us, std::int64_t runs) {
    state.counters["installer_ms"] = ours_us / 1000.0 / static_cast<double>(runs);
    state.counters["tool_ms"] = theirs_us / 1000.0 / static_cast<double>(runs);
    state.counters["ratio"] = theirs_us > 0 ? ours_us / theirs_us : 0;
}

void BM_InstallerVerifyAgainstSha256sumAndMinisign(benchmark::State& state) {
    const auto& a = installer_artifact();
    if (!a.error.empty()) return state.SkipWithError(a.error.c_str());
    // Taken from the same bytes and outside the clock, so the check below matches and its full
    // cost is measured.
    const std::string digest = runtime::sha256_hex(a.bytes);
    double ours = 0, theirs = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        auto start = InstallerClock::now();
        // The signature is checked only after the digest matched, so the time covers both steps
        // only when `fine` is true; otherwise the benchmark stops below.
        const bool fine = runtime::verify_sha256(a.bytes, digest).ok() &&
                          minisign::verify_minisign(a.bytes, a.pubkey_b64, a.signature_b64).ok();
        ours += bench::micros_since(start);
        start = InstallerClock::now();
        // `sha256sum` just prints the digest here. The signature check by `minisign` is what can
        // reject the archive.
        const bool tools = installer_ok({.argv = {"sha256sum", a.archive.string()}}) &&
                           installer_ok({.argv = {"minisign", "-Vm", a.archive.string(), "-p", a.public_key.string()}});
        theirs += bench::micros_since(start);
        if (!fine || !tools) return state.SkipWithError("a verification failed");
        ++runs;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(a.bytes.size()) * runs);
    installer_report_ratio(state, ours, theirs, runs);
}
// A fixed count keeps the library from choosing its own number of these long iterations.
BENCHMARK(BM_InstallerVerifyAgainstSha256sumAndMinisign)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_InstallerUnpackAgainstTar(benchmark::State& state) {
    const auto& a = installer_artifact();
    if (!a.error.empty()) return state.SkipWithError(a.error.c_str());
    bench::TempFolder out;
    double ours = 0, theirs = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        // New folders for each round and side, so neither unpacker meets files from an earlier
        // round. They are created before the clock starts, and `tar -C` needs its folder to exist.
        const fs::path mine = out.path() / ("mine" + std::to_string(runs));
        const fs::path tars = out.path() / ("tar" + std::to_string(runs));
        fs::create_directories(mine);
        fs::create_directories(tars);
        auto start = InstallerClock::now();
        const bool fine = runtime::extract_into(a.bytes, mine).ok();
        ours += bench::micros_since(start);
        start = InstallerClock::now();
        const bool tool = installer_ok({.argv = {"tar", "-xzf", a.archive.string(), "-C", tars.string()}});
        theirs += bench::micros_since(start);
        // Checks the highest-numbered file, part49, in both trees: it must be 4,194,304 bytes, so
        // an unpacker that left it short does not count as fast.
        const std::string last = "part" + std::to_string(INSTALLER_FILES - 1);
        const bool same = fs::file_size(mine / "bin" / last) == INSTALLER_FILE_BYTES &&
                          fs::file_size(tars / "bin" / last) == INSTALLER_FILE_BYTES;
        // Both trees go before the result is judged, so an early return leaves neither of them
        // behind and rounds do not pile up 400 MiB each.
        fs::remove_all(mine);
        fs::remove_all(tars);
        if (!fine || !tool || !same) return state.SkipWithError("an unpack failed");
        ++runs;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(a.bytes.size()) * runs);
    installer_report_ratio(state, ours, theirs, runs);
}
BENCHMARK(BM_InstallerUnpackAgainstTar)->Unit(benchmark::kMillisecond)->Iterations(3);

// Serves the artifact to every GET on 127.0.0.1 (Content-Length, then the bytes, then close).
class InstallerArtifactServer {
public:
    // `body` is kept by reference and must outlive the server. The thread starts last, once the
    // socket is listening and the port is known.
    explicit InstallerArtifactServer(const std::string& body) : body_(body) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zero-initialised, so the port is 0 and the system picks a free one, which `getsockname`
        // then reads back for `url()`.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: raise the flag, wait for the thread, and only then close the socket that
    // the thread polls.
    ~InstallerArtifactServer() {
        stopping_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/artifact.tar.gz"; }

private:
    // Handles one connection at a time and sends the same answer whatever the request says.
    void serve() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms limit lets an idle loop notice `stopping_`; a blocking `accept4` would
            // leave the destructor waiting in `join`.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            std::string request;
            char buf[4096];
            // A request may arrive in pieces, so it reads on until the blank line that ends the
            // headers, or until the client stops sending.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(conn, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Length: " +
                                     std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
            // MSG_NOSIGNAL turns a client that hung up into an error return; without it SIGPIPE
            // could end the whole benchmark process.
            bool fine = ::send(conn, head.data(), head.size(), MSG_NOSIGNAL) >= 0;
            // `send` may take less than the 1 MiB offered, so `at` advances by what was accepted.
            for (std::size_t at = 0; fine && at < body_.size();) {
                const ssize_t n = ::send(conn, body_.data() + at, std::min<std::size_t>(body_.size() - at, 1 << 20), MSG_NOSIGNAL);
                if (n <= 0) fine = false;
                else at += static_cast<std::size_t>(n);
            }
            ::close(conn);
        }
    }
    const std::string& body_;
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor writes it while the server thread reads it.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

void BM_InstallerDownloadAgainstCurl(benchmark::State& state) {
    const auto& a = installer_artifact();
    if (!a.error.empty()) return state.SkipWithError(a.error.c_str());
    // Started after the error check and destroyed on every way out of the function, so its thread
    // is joined on early returns too.
    InstallerArtifactServer server(a.bytes);
    auto client = runtime::http_client();
    if (!client) return state.SkipWithError(client.error().c_str());
    double ours = 0, theirs = 0;
    std::int64_t runs = 0, events = 0;
    for (auto _ : state) {
        auto start = InstallerClock::now();
        // One `downloading` event line per chunk, as the install's sink writes them.
        auto body = runtime::download_artifact(*client, server.url(),
                                               [&](std::uint64_t received, std::optional<std::uint64_t> total) {
                                                   nlohmann::json e = {{"event", "downloading"}, {"received", received}};
                                                   if (total) e["total"] = *total;
                                                   // Keeps the serialised line from being optimised
                                                   // away, so its cost stays in the measured time.
                                                   benchmark::DoNotOptimize(json::compact(e));
                                                   ++events;
                                               });
        ours += bench::micros_since(start);
        start = InstallerClock::now();
        // `-f` makes curl fail on an HTTP error status, so an error page cannot pass for a
        // download.
        const bool tool = installer_ok({.argv = {"curl", "-s", "-f", "-o", "/dev/null", server.url()}});
        theirs += bench::micros_since(start);
        if (!body || body->size() != a.bytes.size() || !tool) return state.SkipWithError("a download failed");
        ++runs;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(a.bytes.size()) * runs);
    // Callbacks per download, which helps to tell a change in chunk count from a change in
    // transfer speed.
    state.counters["events_per_run"] = runs ? static_cast<double>(events) / static_cast<double>(runs) : 0;
    installer_report_ratio(state, ours, theirs, runs);
}
BENCHMARK(BM_InstallerDownloadAgainstCurl)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
