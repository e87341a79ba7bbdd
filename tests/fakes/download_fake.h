// A loopback fake of the maker's download service for installer tests: the runtime manifest at
// "/runtimes/providers.json", signed tool archives under "/artifacts/", and a small npm registry
// under "/npm/" (npm_config_registry). Keys, archives, signatures and npm packages are all made
// when the fake is built, so every run has its own key pair; `public_key_b64()` is the key to
// configure (TOLVANE_UPDATER_PUBKEY).
//
// Every request is recorded (method and path, in arrival order, stalled ones included) and handed
// to the `on_request` callback, if set (the standalone program prints each one).
//
// The standard manifest (ManifestVariant::standard). Archive tools carry one artifact for
// `bindings::build_target()` and one for "x86_64-apple-darwin", at
//   <base>/artifacts/<tool>-<version>.tar.gz  and its signature at  ...tar.gz.minisig
// with layout "tree" and, unless said otherwise, entrypoint.unix "bin/<tool>" and a prehashed
// signature by `key()`. A signature address serves what the installer reads: the standard base64
// of the minisign signature file (`signature_file`), then a line feed.
//   claude-code   1.0.0 (minAppVersion "0.1.0") and 9.0.0 (minAppVersion "99.0.0"), bin "claude",
//                 env {"CLAUDE_DATA":"share/data","ABS":"/usr/share"} in that order
//   llama-server  LLAMA_VERSION
//   git           GIT_VERSION, `git_archive()` (bin/git execs /usr/bin/git)
//   a.1, a.2      1.0.0 each (two tools whose ids hold a dot)
//   bad-sha-tool          1.0.0, sha256 BAD_SHA256 (not the archive's)
//   upper-sha-tool        1.0.0, sha256 in upper case with surrounding spaces and a trailing LF
//   unsigned-tool         1.0.0, no "sig"
//   legacy-sig-tool       1.0.0, signature "Ed" (legacy)
//   wrong-key-tool        1.0.0, signed by `other_key()`
//   altered-comment-tool  1.0.0, trusted comment changed after signing
//   html-sig-tool         1.0.0, its sig URL answers 404 with an HTML page
//   noentry-tool          1.0.0, no entrypoint
//   escape-entry-tool     1.0.0, entrypoint.unix "../outside/bin/x"
//   abs-entry-tool        1.0.0, entrypoint.unix "/usr/bin/true"
//   ldpreload-tool        1.0.0, env {"LD_PRELOAD":"/tmp/evil.so"}
//   ld-dotdot-tool        1.0.0, env {"LD_LIBRARY_PATH":"lib/../../lib"}
//   ld-ok-tool            1.0.0, env {"LD_LIBRARY_PATH":"lib"} (installs)
//   hostile-tool          1.0.0, `hostile_archive(outside_dir())`, entrypoint "bin/hostile"
//   layout-tool           1.0.0, layout "flat"
//   darwin-only-tool      1.0.0, an artifact for "x86_64-apple-darwin" only
//   future-tool           1.0.0 with minAppVersion "99.0.0" only
//   endless-tool          1.0.0, its artifact answers ArtifactMode::endless
//   oversized-tool        1.0.0, its artifact answers ArtifactMode::endless_declared; its record
//                         gives no "size" (every other artifact record gives the archive's)
//   endless-sig-tool      1.0.0, its signature answers ArtifactMode::endless
// Upstream tools (delivery "upstream"):
//   codex        npm, package "fake-codex", bin "codex", CODEX_VERSION (integrity given)
//   native-npm   npm, package "fake-native", bin "fake-native", 1.0.0 (its bin is /usr/bin/true)
//   missing-npm  npm, package "fake-missing", bin "fake-missing", 1.0.0 (the registry answers 404)
//   gemini       uv, package "gemini", bin "gemini", GEMINI_VERSION
//   uv-nobin     uv, package "nobin-package", bin "nobin", 1.0.0 (fake uv links no "nobin")
//   pip-tool     source kind "pip", 1.0.0
//   nokind-tool  a source without kind, 1.0.0
// Keys this build does not know appear at every level (top, tool, version, artifact, source).
//
// The npm registry answers GET /npm/<name> with the package document (dist-tags, versions, bin,
// dist.tarball on this server, shasum and sha512 integrity) and GET /npm/<name>/-/<file>.tgz
// with the package: fake-codex CODEX_VERSION (bin "codex": a Node script printing
// "fake-codex <version>"), fake-native 1.0.0 (bin "fake-native": a copy of /usr/bin/true). Any
// other name answers 404 {"error":"Not found"}.
//
// Thread-safety: every member may be called from any thread while the server runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/minisign_signer.h"
#include "support/loopback_server.h"

namespace testing_support {

inline constexpr std::string_view DOWNLOAD_FAKE_MANIFEST_PATH = "/runtimes/providers.json";
inline constexpr std::string_view CLAUDE_VERSION = "1.0.0";
inline constexpr std::string_view CLAUDE_FUTURE_VERSION = "9.0.0";
inline constexpr std::string_view LLAMA_VERSION = "0.42.0";
inline constexpr std::string_view GIT_VERSION = "2.45.0";
inline constexpr std::string_view CODEX_VERSION = "0.5.0";
inline constexpr std::string_view GEMINI_VERSION = "0.2.0";
// The update of `gemini` that fails (ManifestVariant::gemini_update_fails).
inline constexpr std::string_view GEMINI_FAILING_VERSION = "0.3.0";
// The digest bad-sha-tool's manifest entry gives, as written there.
inline constexpr std::string_view BAD_SHA256 = "00000000000000000000000000000000000000000000000000000000deadbeef";

// How the manifest path answers.
enum class ManifestMode {
    ok,                 // 200 with the manifest
    unavailable_once,   // 503 to the first request, then 200
    unavailable_twice,  // 503 to the first two requests, then 200
    not_found,          // 404
    cut_short,          // 200 declaring the whole length, half the body sent, connection closed
    truncated_json,     // 200 with the body {"tools":{
    stall,              // nothing until `release_stalls` (or the fake stops), then 200
    endless,            // 200, chunked, no Content-Length, bytes without end (until the client leaves)
    endless_declared,   // 200 declaring a Content-Length of 1 TiB, bytes without end
};

// Which manifest document is served.
enum class ManifestVariant {
    standard,              // the document described above
    no_tools,              // the standard one without "tools"
    artifact_without_url,  // claude-code 1.0.0's artifact has no "url"
    repeated_key,          // claude-code 1.0.0 gives "layout" twice
    tool_twice,            // "tools" names llama-server twice: first 0.1.0, then LLAMA_VERSION
    gemini_update_fails,   // gemini's package is "fails", versions GEMINI_VERSION and GEMINI_FAILING_VERSION
};

// How one artifact path answers.
enum class ArtifactMode {
    ok,          // 200 with Content-Length
    no_length,   // 200, chunked, no Content-Length (several chunks)
    not_found,   // 404
    cut_short,   // 200 declaring the whole length, half sent, connection closed
    stall,       // 200 with Content-Length, half sent, then nothing until `release_stalls`
    endless,     // 200, chunked, no Content-Length, bytes without end (until the client leaves)
    endless_declared,  // 200 declaring a Content-Length of 1 TiB, bytes without end
    trickle,     // 200 with Content-Length, one byte every 100 ms (never a stall, never an end soon)
};

struct DownloadRequest {
    std::string method;
    std::string path;  // without the query
};

class DownloadFake {
public:
    // Makes keys, archives and packages, then starts serving.
    DownloadFake();
    ~DownloadFake();
    DownloadFake(const DownloadFake&) = delete;
    DownloadFake& operator=(const DownloadFake&) = delete;

    // "http://127.0.0.1:<port>": TOLVANE_DOWNLOAD_BASE.
    std::string base() const;
    // base() + "/runtimes/providers.json".
    std::string manifest_url() const;
    // base() + "/npm/": npm_config_registry.
    std::string npm_registry() const;

    const MinisignKey& key() const { return key_; }
    const MinisignKey& other_key() const { return other_key_; }
    // key().public_key_b64(): TOLVANE_UPDATER_PUBKEY.
    std::string public_key_b64() const { return key_.public_key_b64(); }
    // The fake's own temporary folder (removed with it) and the empty folder the hostile
    // archive aims at.
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path outside_dir() const { return root_ / "outside"; }

    // The manifest.
    void set_manifest_mode(ManifestMode mode);
    void set_manifest(ManifestVariant variant);
    // Serves this text instead of a variant, as it is.
    void set_manifest_text(std::string text);
    // The text of a variant (what `set_manifest` serves).
    std::string manifest_text(ManifestVariant variant = ManifestVariant::standard) const;

    // Artifacts. The path is "/artifacts/<tool>-<version>.tar.gz"; its signature (base64 of the
    // minisign file) is the same path with ".minisig" appended.
    static std::string artifact_path(std::string_view tool, std::string_view version);
    void set_artifact_mode(std::string_view tool, std::string_view version, ArtifactMode mode);
    // The bytes served at the artifact path (empty when there is none).
    std::string artifact_bytes(std::string_view tool, std::string_view version) const;
    // Serves `bytes` at `path` (200 with Content-Length unless a mode is set for it) and, when
    // `signed_by_key`, a prehashed signature by key() at path + ".minisig" (base64, as above). For tests and the
    // benchmark that need an archive of their own.
    void serve_artifact(const std::string& path, std::string bytes, bool signed_by_key = true);

    // The app's update channels and release archives.
    // Serves `body` at `path` with `status` (a channel manifest at "/desktop/beta.json", a 204 or a
    // 404, say); replaces whatever that path served, and its mode.
    void serve_text(const std::string& path, int status, std::string body,
                    std::string content_type = "application/json");
    // How a path served by `serve_artifact` answers from now on.
    void set_path_mode(const std::string& path, ArtifactMode mode);
    // A release's `signature`: the standard base64 of a minisign file signing `bytes` with key(),
    // no line feed, its trusted comment naming the file "tolvane-<version>.tar.gz"
    // (`release_trusted_comment`).
    std::string release_signature(std::string_view bytes, std::string_view version) const;
    // A channel manifest offering `version` for linux-x86_64 at base() + `archive_path`, signed
    // with `signature`, with `extra` (an object's members, as JSON text without braces) after the
    // version when not empty.
    std::string channel_manifest(std::string_view version, std::string_view archive_path,
                                 std::string_view signature, std::string_view extra = "") const;

    // Waits until a stalled request (manifest or artifact) holds its answer back; true when one
    // does within `limit`.
    bool wait_for_stall(std::chrono::milliseconds limit);
    // Lets every stalled request, and every later one, finish.
    void release_stalls();

    // Every request so far, in arrival order.
    std::vector<DownloadRequest> requests() const;
    // How many GET requests reached `path` (without query).
    std::size_t gets(std::string_view path) const;
    std::size_t manifest_gets() const { return gets(DOWNLOAD_FAKE_MANIFEST_PATH); }
    // GET requests to any path under "/artifacts/" (signatures included).
    std::size_t artifact_gets() const;
    // Called for every request as it arrives, from the server's threads.
    void on_request(std::function<void(const DownloadRequest&)> callback);

private:
    struct Served {
        std::string body;
        std::string content_type;
        int status = 200;
    };
    void add_routes();
    bool hold_stall();
    // The manifest's answer to its `nth` request; called with `mutex_` held.
    Served manifest_answer(std::size_t nth, ManifestMode mode);

    std::filesystem::path root_;
    MinisignKey key_;
    MinisignKey other_key_;
    mutable std::mutex mutex_;
    std::condition_variable stall_cv_;
    bool released_ = false;
    std::size_t stalled_ = 0;
    ManifestMode manifest_mode_ = ManifestMode::ok;
    std::string standard_manifest_;
    std::string manifest_;
    std::size_t manifest_requests_ = 0;
    std::map<std::string, Served> files_;
    std::map<std::string, ArtifactMode> modes_;
    std::vector<DownloadRequest> requests_;
    std::function<void(const DownloadRequest&)> callback_;
    LoopbackServer server_;
};

}  // namespace testing_support
