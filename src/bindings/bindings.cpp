// The harness and provider tables, and their lookups.
#include "bindings/bindings.h"

#include <cstdlib>  // defines __GLIBC__ on glibc systems

namespace bindings {
namespace {

// Keeps the compile-time rows that tie providers to harnesses and finds them by a scan for the
// exact id. A provider row's harness field is the id that harness_meta takes; an unknown provider
// falls back to a default row, while an unknown harness gives nothing. The preprocessor assembles
// the build's target triple, against which the one-argument unavailable_label checks a harness.
// Rows are returned as copies whose text and spans point at static data, so they stay valid for
// the whole run.
constexpr std::string_view MANAGED_HINT = "Download it in Settings to use it.";

constexpr std::array<Unavailable, 1> MISTRAL_UNAVAILABLE{{{"x86_64-apple-darwin", "Intel Macs"}}};

constexpr std::array<HarnessMeta, 5> HARNESSES{{
    {"claude-code", "managed", "claude", MANAGED_HINT, {}},
    {"codex", "managed", "codex", MANAGED_HINT, {}},
    {"mistral", "managed", "vibe-acp", MANAGED_HINT, MISTRAL_UNAVAILABLE},
    {"gemini", "managed", "gemini", MANAGED_HINT, {}},
    {"mastra", "in-process", "", "Built into Tolvane \u2014 no separate install.", {}},
}};

// These lists are named arrays because a ProviderMeta holds only a span, which needs storage that
// outlives the row.
constexpr std::array<std::string_view, 1> TOLVANE_ACCESS{"tolvane-local"};
constexpr std::array<std::string_view, 2> CLAUDE_ACCESS{"anthropic-subscription", "anthropic-api-key"};
constexpr std::array<std::string_view, 2> OPENAI_ACCESS{"openai-subscription", "openai-api-key"};
constexpr std::array<std::string_view, 1> GEMINI_ACCESS{"google-api-key"};
constexpr std::array<std::string_view, 1> MISTRAL_ACCESS{"mistral-api-key"};

// Each harness here is an id in HARNESSES, and each default access is the first entry of the row's
// own list. A new row should keep to both.
constexpr std::array<ProviderMeta, 5> PROVIDERS{{
    {"tolvane", "mastra", "tolvane-local", TOLVANE_ACCESS},
    {"claude", "claude-code", "anthropic-subscription", CLAUDE_ACCESS},
    {"openai", "codex", "openai-subscription", OPENAI_ACCESS},
    {"gemini", "gemini", "google-api-key", GEMINI_ACCESS},
    {"mistral", "mistral", "mistral-api-key", MISTRAL_ACCESS},
}};

// This is a position in PROVIDERS, so it must change if a row is inserted ahead of claude or the
// rows are reordered.
constexpr std::size_t DEFAULT_PROVIDER = 1;  // claude

// The build's target triple in the usual "<arch>-<vendor>-<os>[-<env>]" form.
#if defined(__x86_64__)
#define TOLVANE_ARCH "x86_64"
#elif defined(__aarch64__)
#define TOLVANE_ARCH "aarch64"
#elif defined(__i386__)
#define TOLVANE_ARCH "i686"
#elif defined(__riscv) && __riscv_xlen == 64
#define TOLVANE_ARCH "riscv64gc"
#elif defined(__arm__)
#define TOLVANE_ARCH "arm"
#else
#define TOLVANE_ARCH "unknown"
#endif

#if defined(__APPLE__)
#define TOLVANE_SYSTEM "apple-darwin"
#elif defined(__linux__) && defined(__GLIBC__)
#define TOLVANE_SYSTEM "unknown-linux-gnu"
#elif defined(__linux__)
// Linux without __GLIBC__ is taken for musl, so dropping the cstdlib include could send a glibc
// build here.
#define TOLVANE_SYSTEM "unknown-linux-musl"
#else
#define TOLVANE_SYSTEM "unknown-unknown"
#endif

// Adjacent literals join at compile time: "x86_64" and "apple-darwin" give "x86_64-apple-darwin",
// the form the unavailable_on targets are compared with.
constexpr std::string_view BUILD_TARGET = TOLVANE_ARCH "-" TOLVANE_SYSTEM;

}  // namespace

std::string_view build_target() { return BUILD_TARGET; }

std::optional<HarnessMeta> harness_meta(std::string_view id) {
    for (const auto& row : HARNESSES)
        if (row.id == id) return row;
    return std::nullopt;
}

ProviderMeta meta_or_default(std::string_view provider_id) {
    for (const auto& row : PROVIDERS)
        if (row.id == provider_id) return row;
    return PROVIDERS[DEFAULT_PROVIDER];
}

std::string_view harness_for(std::string_view provider_id) { return meta_or_default(provider_id).harness; }

std::optional<std::string_view> unavailable_label(const HarnessMeta& meta) {
    return unavailable_label(meta, build_target());
}

std::optional<std::string_view> unavailable_label(const HarnessMeta& meta, std::string_view target) {
    for (const auto& entry : meta.unavailable_on)
        if (entry.target == target) return entry.label;
    return std::nullopt;
}

std::span<const HarnessMeta> harnesses() { return HARNESSES; }
std::span<const ProviderMeta> providers() { return PROVIDERS; }

}  // namespace bindings
