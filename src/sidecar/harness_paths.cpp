// Where the agent programs live: a managed harness's program from its install stamp, the node
// program and the sidecar script.
#include "sidecar/harness_paths.h"

#include <exception>
#include <memory>

#include "bindings/bindings.h"
#include "ground/utf8.h"
#include "runtime/runtime.h"
#include "sidecar/process.h"
#include "tasks/wait.h"

namespace sidecar {

// The delivery test comes first, so no recipe is looked up for a harness that is not managed. The
// conversion is lossy because the text also goes into the JSON status, which must be valid UTF-8.
std::optional<std::string> managed_harness_path(const bindings::HarnessMeta& meta) {
    if (meta.delivery != "managed") return std::nullopt;
    auto recipe = runtime::managed(meta.id);
    if (!recipe) return std::nullopt;
    return utf8::lossy(recipe->program.string());
}

tolvane::Hook<tolvane::Result<std::filesystem::path>(const std::string&)> resolve_harness{
    [](const std::string& harness) -> tolvane::Result<std::filesystem::path> {
        const auto meta = bindings::harness_meta(harness);
        if (!meta) return tolvane::fail("unknown harness: " + harness);
        // An empty path is a success here, so callers must test for emptiness as well as for an
        // error. Without this branch the in-process harness would fall through to the "CLI not
        // found" text.
        if (meta->delivery == "in-process") return std::filesystem::path();
        if (auto program = managed_harness_path(*meta)) return std::filesystem::path(*program);
        return tolvane::fail(harness + " CLI not found. " + std::string(meta->install_hint));
    }};

tolvane::Hook<tolvane::Result<std::string>(const std::string&)> resolve_harness_off_runtime{
    [](const std::string& harness) -> tolvane::Result<std::string> {
        auto answer = tasks::wait_blocking(
            [&]() -> tolvane::Result<std::string> {
                // Goes through the hook, so a double set there answers here too. Capturing
                // `harness` by reference relies on this call waiting for the task.
                auto path = resolve_harness(harness);
                if (!path) return tolvane::fail(path.error());
                return path->string();
            },
            "resolve harness");
        if (!answer) return tolvane::fail("resolve " + harness + " task failed: " + answer.error());
        return std::move(answer).value();
    }};

// Only the function's address is stored; nothing is looked up during static initialization.
tolvane::Hook<tolvane::Result<NodeAndSidecar>()> resolve_node_and_sidecar{find_node_and_sidecar};

}  // namespace sidecar
