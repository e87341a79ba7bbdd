// The workspace store's parts that are built so far: the canonical form of folder paths. The
// store itself keeps its default until it is built.
#include "workspaces/workspaces.h"

#include <chrono>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "logging/logging.h"

namespace workspaces {
namespace {

constexpr std::chrono::milliseconds PROBE_LIMIT{300};

std::string canonical_or_same(const std::string& folder) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(folder, ec);
    return ec ? folder : resolved.string();
}

}  // namespace

std::mutex LOCK;

tolvane::Hook<tolvane::Result<std::filesystem::path>(const std::filesystem::path&)> root_in{
    [](const std::filesystem::path&) -> tolvane::Result<std::filesystem::path> {
        return tolvane::fail("the workspace store is not built yet");
    }};

tolvane::Hook<std::map<std::string, std::string>(const std::vector<std::string>&)> opened_as_each{
    [](const std::vector<std::string>& folders) {
        // A hung mount must not hold start-up: each probe gets its own detached thread, and one
        // that has not answered in time leaves the folder as it was written.
        std::vector<std::pair<std::string, std::future<std::string>>> probes;
        for (const auto& folder : folders) {
            auto promise = std::make_shared<std::promise<std::string>>();
            probes.emplace_back(folder, promise->get_future());
            try {
                std::thread([promise, folder] { promise->set_value(canonical_or_same(folder)); }).detach();
            } catch (const std::system_error&) {
                promise->set_value(folder);
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + PROBE_LIMIT;
        std::map<std::string, std::string> out;
        for (auto& [folder, answer] : probes) {
            if (answer.wait_until(deadline) == std::future_status::ready) {
                out[folder] = answer.get();
            } else {
                logging::warn("tolvane_desktop_lib::workspaces",
                              "workspaces: " + folder + " did not answer in time; it keeps its spelling");
                out[folder] = folder;
            }
        }
        return out;
    }};

}  // namespace workspaces
