// The constant tables tying provider ids to harness ids, and their lookups.
//
// A provider id names the model provider a conversation uses (`tolvane`, `claude`, `openai`,
// `gemini`, `mistral`); a harness id names the program the sidecar runs for it and the unit that
// is installed (`claude-code`, `codex`, `gemini`, `mistral`, `mastra`). Constant data: safe on
// any thread, no allocation.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace bindings {

struct Unavailable {
    std::string_view target;  // a platform target triple
    std::string_view label;   // how the platform is named to people
};

struct HarnessMeta {
    std::string_view id;
    std::string_view delivery;  // "managed" or "in-process"
    std::string_view program;   // empty for the in-process harness
    std::string_view install_hint;
    std::span<const Unavailable> unavailable_on;
};

struct ProviderMeta {
    std::string_view id;
    std::string_view harness;
    std::string_view default_access;
    std::span<const std::string_view> access_kinds;
};

// The target triple of this build, fixed when it is compiled.
std::string_view build_target();

// The row with exactly this id, or nothing.
std::optional<HarnessMeta> harness_meta(std::string_view id);
// The row with exactly this id, or the `claude` row (with its own id) for any other text.
ProviderMeta meta_or_default(std::string_view provider_id);
// The harness of meta_or_default(provider_id).
std::string_view harness_for(std::string_view provider_id);
// The label of the first `unavailable_on` entry whose target is this build's, or nothing.
std::optional<std::string_view> unavailable_label(const HarnessMeta& meta);
std::optional<std::string_view> unavailable_label(const HarnessMeta& meta, std::string_view target);

std::span<const HarnessMeta> harnesses();
std::span<const ProviderMeta> providers();

}  // namespace bindings
