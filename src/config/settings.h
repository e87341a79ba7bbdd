// Settings of the built-in configuration that tests and installs may override: every outside
// address, the resource folder and the limits on what outside services may send. This is the one
// place that reads their environment overrides.
//
// Thread-safety: reads of constants, the environment and atomics; safe on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace config {

// The crash-report service's DSN; empty (the default) runs the crash-report client disabled.
// Override: TOLVANE_DSN.
std::string dsn();

// The maker's download service, "https://<host>" without a trailing slash (a ".invalid" placeholder
// by default). Override: TOLVANE_DOWNLOAD_BASE.
std::string download_base();

// The maker's API service, the identity provider's API, and the OAuth client id of the maker's
// identity-provider environment (a public client: there is no secret). Addresses come without a
// trailing slash. The built-in addresses are https; an override must be https too, or http to a
// loopback host (127.0.0.1, ::1, localhost), else the built-in value stands and a warning says
// why. Overrides: TOLVANE_API_BASE, TOLVANE_IDP_BASE, TOLVANE_IDP_CLIENT_ID.
std::string api_base();
std::string idp_base();
std::string idp_client_id();

// The identity provider's built-in address: a placeholder, no provider answers there (this build
// has no real one). `idp_is_placeholder` answers whether `idp_base` is it (TOLVANE_IDP_BASE unset,
// or refused).
inline constexpr std::string_view IDP_PLACEHOLDER_BASE = "https://auth.tolvane.invalid";
bool idp_is_placeholder();

// Where the on-device model files are published: the model hub's base address joined with the
// folder of the uploader of the quantized files, without a trailing slash
// ("https://huggingface.co/bartowski"). A model's address is this followed by its path on the hub.
// Override: TOLVANE_MODEL_HUB_BASE (both parts at once; https, or http to a loopback host, else
// the built-in value stands and a warning says why), so tests serve the files from a loopback
// server.
std::string model_hub_base();

// GitHub's REST API and its raw-file host, where workspace templates and the starter workspace are
// read from, without a trailing slash ("https://api.github.com", "https://raw.githubusercontent.com").
// Overrides: TOLVANE_GITHUB_API_BASE, TOLVANE_GITHUB_RAW_BASE (https, or http to a loopback host,
// else the built-in value stands and a warning says why), so tests serve a fake repository.
std::string github_api_base();
std::string github_raw_base();

// The public key that verifies update archives and runtime artifacts, as the standard base64 of a
// minisign public-key file: TOLVANE_UPDATER_PUBKEY when set and not empty, else the built-in
// `UPDATER_PUBKEY`. Override: TOLVANE_UPDATER_PUBKEY (tests sign with a key of their own).
std::string updater_pubkey();

// Whether `base` is an address the core may send tokens to: https, or http to a loopback host.
bool is_allowed_base(const std::string& base);

// The analytics service's project key: empty when `given` (the key the UI names when it starts
// the client) is empty, which is the user's analytics switch turned off and never overridden;
// else TOLVANE_ANALYTICS_KEY when set, else `given`. No key is built in: an empty key keeps
// analytics off.
std::string analytics_key(const std::string& given);

// The analytics service's ingestion host, without a trailing slash: TOLVANE_ANALYTICS_HOST when
// set, else `given` (the host the UI names when it starts the client). Tests point it at a fake.
std::string analytics_host(const std::string& given);

// The resource folder: TOLVANE_RESOURCE_DIR when set; else <exe dir>/../share/tolvane when it
// exists (installed); else <exe dir>/resources (the build tree).
std::filesystem::path resource_dir();

// What the release-notes fetch accepts from the download service: it fails after `stall` without
// a byte, and when the feed grows past `max_bytes`, so a hung or runaway server can neither pin a
// pool thread nor fill memory.
struct FeedLimits {
    std::chrono::milliseconds stall{30'000};
    std::size_t max_bytes = std::size_t(8) << 20;
};
FeedLimits whats_new_limits();
// Test seam: replaces the limits for the rest of the process. No environment override: nothing
// but a test has a reason to change them.
void set_whats_new_limits(FeedLimits limits);

// How long the sign-in's loopback listener lets one connection stay silent before it closes it
// unanswered. Any local program can connect to the listener; one that never sends must not keep
// the real redirect from being read.
struct SignInLimits {
    std::chrono::milliseconds read_wait{5'000};
};
SignInLimits sign_in_limits();
// Test seam: replaces the limits for the rest of the process (no environment override, as above).
void set_sign_in_limits(SignInLimits limits);

// What an app update's transfers accept from the download service: a connection must open within
// `connect`, a transfer fails after `stall` without a byte, and an archive past `max_archive_bytes`
// fails, so a hung or runaway server can neither hold the install lock for the run nor fill memory.
// The archive has no total limit (a slow but moving download may take as long as it needs); the
// check's manifest, a small text, must arrive whole within `check_total`, so a service that
// trickles it cannot keep a check, its thread and its connection, waiting.
struct UpdateTransferLimits {
    std::chrono::milliseconds connect{30'000};
    std::chrono::milliseconds stall{60'000};
    std::uint64_t max_archive_bytes = std::uint64_t(1) << 30;
    std::chrono::milliseconds check_total{30'000};
};
UpdateTransferLimits update_transfer_limits();
// Test seam: replaces the limits for the rest of the process (no environment override, as above).
void set_update_transfer_limits(UpdateTransferLimits limits);

// The time one git child on the application's own repositories may take before it is ended: 30 s.
// Override: TOLVANE_GIT_TIME_LIMIT_MS (a whole number of milliseconds from 1 up; anything else
// leaves 30 s), so the crash trials can run the built app as a disk too slow for that limit would.
std::chrono::milliseconds git_time_limit();

// How long a write to the sidecar's input may make no progress before the sidecar is taken for one
// that stopped reading and is ended: 30 s. Override: TOLVANE_SIDECAR_WRITE_LIMIT_MS (a whole number
// of milliseconds from 1 up; anything else leaves 30 s), so tests through the built program need not
// wait the whole limit.
std::chrono::milliseconds sidecar_write_limit();

// How long a private repository must have had no operation before its upkeep (the removal of
// abandoned temporary object files, and a repack past its thresholds) runs: 10 s.
// Override: TOLVANE_UPKEEP_QUIET_MS (a whole number of milliseconds from 1 up; anything else leaves
// 10 s), so tests through the built program need not wait the whole quiet time.
std::chrono::milliseconds upkeep_quiet_time();

// The image cache (the `tolvanecache` scheme): a PEM file of extra certificate authorities it
// trusts besides the system's (empty, the default: the system's alone), and whether it may
// connect to loopback addresses (off by default; every non-public address is refused otherwise).
// Overrides: TOLVANE_IMAGE_CACHE_CA_FILE, TOLVANE_IMAGE_CACHE_ALLOW_LOOPBACK ("1" admits). Both
// exist so tests can serve images from a loopback HTTPS fake with a certificate of their own.
std::string image_cache_ca_file();
bool image_cache_allow_loopback();

}  // namespace config
