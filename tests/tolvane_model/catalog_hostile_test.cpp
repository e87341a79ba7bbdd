// The model download against a hostile file server: a body far longer than the catalog size must
// not be written past that size (the free-space check measured the disk for that size only).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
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

// "/declared" answers SERVED bytes with their length; "/chunked" sends them without one.
class LongBodyServer {
public:
    LongBodyServer() {
        auto& r = server_.routes();
        r.Get("/declared", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(SERVED, "application/octet-stream",
                                     [](size_t offset, size_t, httplib::DataSink& sink) {
                                         const std::string chunk(std::size_t(std::min<std::uint64_t>(256 * 1024, SERVED - offset)), 'x');
                                         return sink.write(chunk.data(), chunk.size());
                                     });
        });
        r.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [](size_t offset, httplib::DataSink& sink) {
                                                 if (offset >= SERVED) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 const std::string chunk(256 * 1024, 'x');
                                                 return sink.write(chunk.data(), chunk.size());
                                             });
        });
        server_.start();
    }
    std::string url(const std::string& path) const { return server_.base() + path; }

private:
    testing_support::LoopbackServer server_;
};

TEST(ModelDownloadHostile, ABodyLongerThanTheModelIsNeverWrittenPastItsSize) {
    testing_support::TempDir scratch;
    LongBodyServer server;
    auto windows = std::make_shared<testing_support::RecordingEventSink>();
    platform::add_event_sink(windows);
    for (const std::string path : {"/declared", "/chunked"}) {
        SCOPED_TRACE(path);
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
        EXPECT_EQ(answer.error(), "Test 1 MiB download is incomplete: expected 1048576 bytes, got 41943040.");
        EXPECT_EQ(testing_support::relative_entries(scratch.path()), std::vector<std::string>{});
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
