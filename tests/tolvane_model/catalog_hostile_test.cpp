// The model download against a hostile file server: a body far longer than the catalog size, or
// one without end, must stop as soon as it passes that size (the free-space check measured the disk
// for that size only, and the model's slot is held while the transfer runs).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "installs/registry.h"
#include "platform/calls.h"
#include "support/event_recorder.h"
#include "support/files.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"
#include "tolvane_model/catalog.h"

namespace {
namespace catalog_hostile_test {

namespace fs = std::filesystem;

constexpr std::uint64_t MiB = std::uint64_t(1) << 20;
constexpr std::uint64_t SERVED = 40 * MiB;
// "Endless": more than any test waits for (a client that reads it all runs for a while).
constexpr std::uint64_t ENDLESS = std::uint64_t(1) << 30;
constexpr std::size_t CHUNK = 256 * 1024;

// "/declared" answers SERVED bytes with their length; "/chunked" sends them without one;
// "/endless" sends chunks until the client leaves (or ENDLESS bytes). `sent` counts what went out.
class LongBodyServer {
public:
    LongBodyServer() {
        auto& r = server_.routes();
        r.Get("/declared", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(SERVED, "application/octet-stream",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                         return send(sink, std::size_t(std::min<std::uint64_t>(CHUNK, SERVED - offset)));
                                     });
        });
        for (const auto& [path, length] : {std::pair{"/chunked", SERVED}, std::pair{"/endless", ENDLESS}}) {
            const std::uint64_t bytes = length;
            r.Get(path, [this, bytes](const httplib::Request&, httplib::Response& res) {
                res.set_chunked_content_provider("application/octet-stream",
                                                 [this, bytes](size_t offset, httplib::DataSink& sink) {
                                                     if (offset >= bytes) {
                                                         sink.done();
                                                         return true;
                                                     }
                                                     return send(sink, CHUNK);
                                                 });
            });
        }
        server_.start();
    }
    std::string url(const std::string& path) const { return server_.base() + path; }
    std::uint64_t sent() const { return sent_.load(); }

private:
    bool send(httplib::DataSink& sink, std::size_t n) {
        const std::string chunk(n, 'x');
        if (!sink.write(chunk.data(), chunk.size())) return false;
        sent_ += n;
        return true;
    }
    std::atomic<std::uint64_t> sent_{0};
    testing_support::LoopbackServer server_;
};

TEST(ModelDownloadHostile, ABodyLongerThanTheModelStopsAsSoonAsItPassesItsSize) {
    testing_support::TempDir scratch;
    auto windows = std::make_shared<testing_support::RecordingEventSink>();
    platform::add_event_sink(windows);
    for (const std::string path : {"/declared", "/chunked", "/endless"}) {
        SCOPED_TRACE(path);
        LongBodyServer server;
        installs::InstallRegistry registry;
        tolvane_model::ModelFile model{"test-1m", "Test 1 MiB", server.url(path), "Test-1M.gguf", MiB};
        tolvane_model::DownloadSeams seams;
        seams.free_disk_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(); };
        // A file-size limit of twice the model: writing what the server sends past it fails.
        struct rlimit saved {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        auto* old_handler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = saved;
        limited.rlim_cur = 2 * MiB;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        auto answer = tolvane_model::download_model_file(model, scratch.path(), registry, seams);
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, old_handler);

        ASSERT_FALSE(answer.ok());
        // The count names what had arrived when the transfer stopped: the model and the chunk that
        // passed it.
        std::smatch got;
        ASSERT_TRUE(std::regex_match(answer.error(), got,
                                     std::regex(R"(Test 1 MiB download is incomplete: expected 1048576 bytes, got (\d+)\.)")))
            << answer.error();
        const std::uint64_t received = std::stoull(got[1]);
        EXPECT_GT(received, MiB);
        EXPECT_LE(received, MiB + CHUNK);
        EXPECT_EQ(testing_support::relative_entries(scratch.path()), std::vector<std::string>{});
        // The slot is free again: the next try starts at once.
        EXPECT_TRUE(registry.active_installs().empty());
        EXPECT_TRUE(registry.begin("test-1m", installs::KIND_MODEL, "downloading").has_value());
        // Socket buffers aside, the server was stopped long before it ran out of bytes.
        EXPECT_LT(server.sent(), 32 * MiB);
    }
    for (const auto& e : windows->named("install-progress")) {
        EXPECT_LE(e.payload["received"].get<std::uint64_t>(), MiB) << e.payload.dump();
    }
    platform::remove_event_sink(windows);
}

// A folder at the model's name: the finished body cannot take its place, and the whole body must
// not stay behind as a ".part" file nothing will use (the next attempt starts it anew).
TEST(ModelDownloadHostile, AFolderAtTheModelsNameFailsTheRenameAndLeavesNoPartFile) {
    testing_support::TempDir scratch;
    LongBodyServer server;
    fs::create_directory(scratch.path() / "Test-1M.gguf");
    installs::InstallRegistry registry;
    tolvane_model::ModelFile model{"test-1m", "Test 1 MiB", server.url("/declared"), "Test-1M.gguf", SERVED};
    tolvane_model::DownloadSeams seams;
    seams.free_disk_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(); };
    auto answer = tolvane_model::download_model_file(model, scratch.path(), registry, seams);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "finalize error: Is a directory (os error 21)");
    EXPECT_EQ(testing_support::relative_entries(scratch.path()), std::vector<std::string>{"Test-1M.gguf"});
}

}  // namespace catalog_hostile_test
}  // namespace
