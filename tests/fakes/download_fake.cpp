// The loopback download service: manifest, signed archives and a small npm registry.
#include "fakes/download_fake.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "bindings/bindings.h"
#include "fakes/test_archives.h"

namespace testing_support {

namespace {

using namespace std::chrono_literals;
using ordered = nlohmann::ordered_json;

constexpr std::string_view DARWIN_TARGET = "x86_64-apple-darwin";
// Served with status 404 at the signature address of html-sig-tool, as a web server's error page
// would be.
constexpr std::string_view HTML_NOT_FOUND =
    "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>\n"
    "<body><h1>Not Found</h1><p>The requested URL was not found on this server.</p></body></html>\n";

// What a signature address serves: the standard base64 of the minisign signature file, with a
// final line feed (the reader trims white space).
std::string served_signature(const MinisignKey& key, std::string_view data,
                             SignatureKind kind = SignatureKind::prehashed, const MinisignKey* other = nullptr) {
    return base64_encode(signature_file(key, data, kind, other)) + "\n";
}

std::filesystem::path make_fake_root() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-download-fake-XXXXXX").string();
    // mkdtemp() writes the chosen name over the X characters in place, so pattern must be a
    // writable buffer and holds the real path afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("download fake: cannot make its temporary folder");
    return pattern;
}

// Returns the raw digest bytes, not text: callers pass them to hex_of() or base64_encode(),
// depending on the format they need.
std::string digest_of(std::string_view bytes, const EVP_MD* md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, md, nullptr) != 1)
        throw std::runtime_error("download fake: cannot hash");
    return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string hex_of(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned so that bytes above 127 do not give a negative index. For
    // 0xAF, the shift gives 10 and the mask 15, which yields "af".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string upper(std::string text) {
    // The parameter is unsigned char because toupper() is undefined for negative values other than
    // EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("download fake: cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// How one archive tool of the standard manifest is described and served.
struct ArchiveTool {
    // Selects what the artifact's ".minisig" address serves. With none, no signature file is
    // registered and the manifest record has no "sig"; every other value keeps the "sig" address,
    // even when an error page waits there.
    enum class Sig { prehashed, legacy, other_key, altered_comment, html_page, none };
    std::string tool{};
    std::string version = "1.0.0";
    std::string bin{};                        // defaults to the tool id
    std::optional<std::string> entrypoint{};  // defaults to "bin/<bin>"; "" leaves it out
    ordered env = ordered::object();
    Sig sig = Sig::prehashed;
    std::optional<std::string> sha_written{};  // the digest as the manifest writes it
    // When false, the entry for the build's own target is left out and only the Darwin one can
    // remain.
    bool linux_artifact = true;
    // Empty leaves "minAppVersion" out of the version record.
    std::string min_app{};
    std::string layout = "tree";
    std::string bytes{};  // defaults to tool_archive(tool, bin, version)
    std::optional<ArtifactMode> mode{};      // how the artifact answers (unset: ok)
    std::optional<ArtifactMode> sig_mode{};  // how the signature answers (unset: ok)
    bool sized = true;                       // the artifact record gives its "size"
};

// One npm package of the fake registry.
struct NpmPackage {
    std::string name;
    std::string version;
    std::string bin;
    std::string bin_file;  // inside the package
    std::string bin_content;
};

}  // namespace

// Builds everything the fake serves. The server has to start first, because the npm documents and
// the manifest contain absolute addresses with its port. The maps are filled here without mutex_,
// which relies on no client using the address before the constructor returns.
DownloadFake::DownloadFake()
    : root_(make_fake_root()), key_(MinisignKey::generate()), other_key_(MinisignKey::generate()) {
    std::filesystem::create_directories(outside_dir());
    add_routes();
    server_.start();
    const std::string base_url = server_.base();
    const std::string target(bindings::build_target());

    // The npm registry's packages.
    std::map<std::string, std::string> npm_integrity;
    // fake-codex carries a Node script, while fake-native carries a copy of the machine's own
    // /usr/bin/true. If that program cannot be read, read_whole() throws and the fake is not
    // built.
    const std::vector<NpmPackage> packages = {
        {"fake-codex", std::string(CODEX_VERSION), "codex", "bin/codex.js",
         "#!/usr/bin/env node\nconsole.log('fake-codex " + std::string(CODEX_VERSION) + "');\n"},
        {"fake-native", "1.0.0", "fake-native", "bin/fake-native", read_whole("/usr/bin/true")},
    };
    for (const auto& p : packages) {
        // Used twice: as the package.json inside the tarball and, with "dist" added, as the
        // version record in the registry document. This keeps the name, version and bin in both
        // places equal.
        ordered manifest = {{"name", p.name}, {"version", p.version}, {"bin", {{p.bin, p.bin_file}}}};
        const std::string tgz = make_tar_gz({
            {"package/package.json", TarEntry::Type::file, 0644, manifest.dump(2) + "\n", ""},
            {"package/" + p.bin_file, TarEntry::Type::file, 0755, p.bin_content, ""},
        });
        // Follows the npm registry's layout, for example
        // "/npm/fake-native/-/fake-native-1.0.0.tgz".
        const std::string tarball_path = "/npm/" + p.name + "/-/" + p.name + "-" + p.version + ".tgz";
        // npm's integrity string is the base64 of the raw SHA-512 digest, whereas "shasum" below
        // is SHA-1 in hex. It is also kept by name, so that the manifest's codex entry can pin the
        // same value.
        const std::string integrity = "sha512-" + base64_encode(digest_of(tgz, EVP_sha512()));
        npm_integrity[p.name] = integrity;
        ordered version = manifest;
        version["dist"] = {{"tarball", base_url + tarball_path},
                           {"shasum", hex_of(digest_of(tgz, EVP_sha1()))},
                           {"integrity", integrity}};
        ordered document = {{"name", p.name},
                            {"dist-tags", {{"latest", p.version}}},
                            {"versions", {{p.version, version}}}};
        files_["/npm/" + p.name] = {document.dump(), "application/json", 200};
        files_[tarball_path] = {tgz, "application/octet-stream", 200};
    }

    // The archive tools.
    const ordered claude_env = {{"CLAUDE_DATA", "share/data"}, {"ABS", "/usr/share"}};
    std::vector<ArchiveTool> tools;
    // Must stay the first claude-code entry, with the default version 1.0.0. manifest_text() looks
    // up "1.0.0" by name, and its repeated_key variant expects this record to be the first one
    // with "layout":"tree" after the claude-code key.
    tools.push_back({.tool = "claude-code", .bin = "claude", .env = claude_env, .min_app = "0.1.0"});
    tools.push_back(
        {.tool = "claude-code", .version = std::string(CLAUDE_FUTURE_VERSION), .bin = "claude", .env = claude_env,
         .min_app = "99.0.0"});
    tools.push_back({.tool = "llama-server", .version = std::string(LLAMA_VERSION)});
    tools.push_back({.tool = "git", .version = std::string(GIT_VERSION), .bytes = git_archive()});
    tools.push_back({.tool = "a.1"});
    tools.push_back({.tool = "a.2"});
    // The archive itself is intact and correctly signed; only the digest written in the manifest
    // is replaced.
    tools.push_back({.tool = "bad-sha-tool", .sha_written = std::string(BAD_SHA256)});
    tools.push_back({.tool = "upper-sha-tool"});
    tools.push_back({.tool = "unsigned-tool", .sig = ArchiveTool::Sig::none});
    tools.push_back({.tool = "legacy-sig-tool", .sig = ArchiveTool::Sig::legacy});
    tools.push_back({.tool = "wrong-key-tool", .sig = ArchiveTool::Sig::other_key});
    tools.push_back({.tool = "altered-comment-tool", .sig = ArchiveTool::Sig::altered_comment});
    tools.push_back({.tool = "html-sig-tool", .sig = ArchiveTool::Sig::html_page});
    // An empty entrypoint differs from an unset one: it leaves the field out, while unset gives
    // "bin/<bin>".
    tools.push_back({.tool = "noentry-tool", .entrypoint = ""});
    tools.push_back({.tool = "escape-entry-tool", .entrypoint = "../outside/bin/x"});
    tools.push_back({.tool = "abs-entry-tool", .entrypoint = "/usr/bin/true"});
    // From here the environment values vary: a preload variable, a library path that climbs out
    // with "..", and a plain relative one for comparison.
    tools.push_back({.tool = "ldpreload-tool", .env = {{"LD_PRELOAD", "/tmp/evil.so"}}});
    tools.push_back({.tool = "ld-dotdot-tool", .env = {{"LD_LIBRARY_PATH", "lib/../../lib"}}});
    tools.push_back({.tool = "ld-ok-tool", .env = {{"LD_LIBRARY_PATH", "lib"}}});
    tools.push_back(
        {.tool = "hostile-tool", .entrypoint = "bin/hostile", .bytes = hostile_archive(outside_dir())});
    tools.push_back({.tool = "layout-tool", .layout = "flat"});
    tools.push_back({.tool = "darwin-only-tool", .linux_artifact = false});
    tools.push_back({.tool = "future-tool", .min_app = "99.0.0"});
    // The manifest gives the true archive size here, but the body never ends, so the declared size
    // is what a client can measure the excess against.
    tools.push_back({.tool = "endless-tool", .mode = ArtifactMode::endless});
    // Without "size" in the record, the only length a client learns is the huge one in the
    // response header.
    tools.push_back({.tool = "oversized-tool", .mode = ArtifactMode::endless_declared, .sized = false});
    tools.push_back({.tool = "endless-sig-tool", .sig_mode = ArtifactMode::endless});

    ordered manifest_tools = ordered::object();
    for (auto& t : tools) {
        // Defaults are filled in this order because tool_archive() needs the final bin. The loop
        // variable is a non-const reference, so later steps see the filled values.
        if (t.bin.empty()) t.bin = t.tool;
        if (t.bytes.empty()) t.bytes = tool_archive(t.tool, t.bin, t.version);
        // The version is part of the path, which keeps the two claude-code archives apart.
        const std::string path = artifact_path(t.tool, t.version);
        files_[path] = {t.bytes, "application/gzip", 200};
        if (t.mode) modes_[path] = *t.mode;
        // The signature has its own path and therefore its own mode, so an archive can answer
        // normally while its signature does not.
        if (t.sig_mode) modes_[path + ".minisig"] = *t.sig_mode;
        switch (t.sig) {
            case ArchiveTool::Sig::prehashed:
                files_[path + ".minisig"] = {served_signature(key_, t.bytes), "text/plain", 200};
                break;
            case ArchiveTool::Sig::legacy:
                files_[path + ".minisig"] = {served_signature(key_, t.bytes, SignatureKind::legacy), "text/plain", 200};
                break;
            case ArchiveTool::Sig::other_key:
                // Hands over other_key_ as the second key; it is used for no other signature here.
                files_[path + ".minisig"] = {
                    served_signature(key_, t.bytes, SignatureKind::other_key, &other_key_), "text/plain", 200};
                break;
            case ArchiveTool::Sig::altered_comment:
                files_[path + ".minisig"] = {
                    served_signature(key_, t.bytes, SignatureKind::altered_comment), "text/plain", 200};
                break;
            case ArchiveTool::Sig::html_page:
                // The manifest still lists this "sig" address, so a client is sent to a page that
                // is not a signature.
                files_[path + ".minisig"] = {std::string(HTML_NOT_FOUND), "text/html", 404};
                break;
            case ArchiveTool::Sig::none:
                break;
        }
        std::string sha = sha256_hex(t.bytes);
        // Same digest, but in upper case and surrounded by white space, so that a byte-for-byte
        // comparison with lower-case hex fails.
        if (t.tool == "upper-sha-tool") sha = "  " + upper(sha) + "\n";
        // A digest set in sha_written wins over the computed one.
        ordered artifact = {{"url", base_url + path}, {"sha256", t.sha_written.value_or(sha)}};
        if (t.sig != ArchiveTool::Sig::none) artifact["sig"] = base_url + path + ".minisig";
        if (t.sized) artifact["size"] = t.bytes.size();  // the most the download holds

        ordered version = ordered::object();
        if (!t.min_app.empty()) version["minAppVersion"] = t.min_app;
        version["layout"] = t.layout;
        // Three cases: unset writes "bin/<bin>", a non-empty text is written as it stands, even
        // "../outside/bin/x", and "" writes no entrypoint at all.
        if (!t.entrypoint || !t.entrypoint->empty())
            version["entrypoint"] = {{"unix", t.entrypoint.value_or("bin/" + t.bin)},
                                     {"windows", "bin\\" + t.bin + ".exe"},
                                     {"note", "not read"}};
        if (!t.env.empty()) version["env"] = t.env;
        version["artifacts"] = ordered::object();
        // A record with linux_artifact false, such as darwin-only-tool, has no entry under the
        // running build's target.
        if (t.linux_artifact) version["artifacts"][target] = artifact;
        // Skipped when the build itself targets Darwin, where the line above has already decided
        // about that key.
        if (target != DARWIN_TARGET) version["artifacts"][std::string(DARWIN_TARGET)] = artifact;
        version["releaseNotes"] = "https://example.invalid/notes";

        // The first version of a tool inserts a null entry, which the next line turns into a
        // record; the second claude-code version finds that record and only adds to "versions". An
        // ordered_json object stores its members in a vector, so this reference must not be used
        // after another tool is inserted.
        ordered& entry = manifest_tools[t.tool];
        if (entry.is_null()) entry = {{"homepage", "https://example.invalid/" + t.tool}, {"versions", ordered::object()}};
        entry["versions"][t.version] = version;
    }

    // The upstream tools.
    const auto upstream = [&](const std::string& tool, ordered source, const std::string& version,
                              ordered version_record = ordered::object()) {
        // Fills in the caller's record, so a version can bring extra fields, as codex does with
        // "integrity".
        version_record["releaseNotes"] = "https://example.invalid/notes";
        manifest_tools[tool] = {{"delivery", "upstream"},
                                {"source", std::move(source)},
                                {"versions", {{version, std::move(version_record)}}},
                                {"homepage", "https://example.invalid/" + tool}};
    };
    upstream("codex", {{"kind", "npm"}, {"package", "fake-codex"}, {"bin", "codex"}, {"registry", "unused"}},
             std::string(CODEX_VERSION), {{"integrity", npm_integrity["fake-codex"]}});
    upstream("native-npm", {{"kind", "npm"}, {"package", "fake-native"}, {"bin", "fake-native"}}, "1.0.0");
    // No file is registered for this package, so the registry path answers 404 with the JSON
    // error.
    upstream("missing-npm", {{"kind", "npm"}, {"package", "fake-missing"}, {"bin", "fake-missing"}}, "1.0.0");
    upstream("gemini", {{"kind", "uv"}, {"package", "gemini"}, {"bin", "gemini"}}, std::string(GEMINI_VERSION));
    upstream("uv-nobin", {{"kind", "uv"}, {"package", "nobin-package"}, {"bin", "nobin"}}, "1.0.0");
    upstream("pip-tool", {{"kind", "pip"}, {"package", "pip-package"}, {"bin", "pip-tool"}}, "1.0.0");
    // Leaves "kind" out of the source, unlike the other upstream entries.
    upstream("nokind-tool", {{"package", "nokind-package"}, {"bin", "nokind"}}, "1.0.0");

    const ordered document = {{"schemaVersion", 3}, {"tools", manifest_tools}, {"generatedAt", "2026-01-01T00:00:00Z"}};
    // dump() without an indent writes no white space, which the text searches in manifest_text()
    // depend on. This copy stays as the base for all variants, while manifest_ is what is served
    // and may be replaced.
    standard_manifest_ = document.dump();
    manifest_ = standard_manifest_;
}

DownloadFake::~DownloadFake() {
    // Stops the server before the folder goes. The error_code overload is used so that a failed
    // removal does not throw out of the destructor.
    server_.stop();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

std::string DownloadFake::base() const { return server_.base(); }
std::string DownloadFake::manifest_url() const { return base() + std::string(DOWNLOAD_FAKE_MANIFEST_PATH); }
std::string DownloadFake::npm_registry() const { return base() + "/npm/"; }

std::string DownloadFake::artifact_path(std::string_view tool, std::string_view version) {
    return "/artifacts/" + std::string(tool) + "-" + std::string(version) + ".tar.gz";
}

// Derives each variant from the standard manifest, never from the one being served, so variants do
// not add up. Deleted or changed fields go through a parsed document; repeated keys need edits to
// the text, because a parsed object holds each key only once.
std::string DownloadFake::manifest_text(ManifestVariant variant) const {
    const std::string& standard = standard_manifest_;
    switch (variant) {
        case ManifestVariant::standard:
            return standard;
        case ManifestVariant::no_tools: {
            ordered doc = ordered::parse(standard);
            doc.erase("tools");
            return doc.dump();
        }
        case ManifestVariant::artifact_without_url: {
            ordered doc = ordered::parse(standard);
            // Removes the address for every platform, so the result does not depend on the build's
            // target.
            for (auto& [platform, artifact] : doc["tools"]["claude-code"]["versions"]["1.0.0"]["artifacts"].items())
                artifact.erase("url");
            return doc.dump();
        }
        case ManifestVariant::repeated_key: {
            // Compact output: claude-code's first version is the first record holding "layout".
            const std::string layout = "\"layout\":\"tree\"";
            std::string text = standard;
            const auto at = text.find(layout, text.find("\"claude-code\":"));
            // Inserts right after the first match, which gives "layout":"tree","layout":"tree" in
            // the same record.
            text.insert(at + layout.size(), "," + layout);
            return text;
        }
        case ManifestVariant::tool_twice: {
            ordered doc = ordered::parse(standard);
            ordered first = doc["tools"]["llama-server"];
            ordered old_version = first["versions"].begin().value();
            // The extra record offers only version 0.1.0 but keeps the contents of the real
            // version's record, including its artifact addresses.
            first["versions"] = {{"0.1.0", old_version}};
            const std::string open = "\"tools\":{";
            std::string text = standard;
            const auto at = text.find(open);
            // Puts the extra record first, so the standard llama-server entry follows as the
            // second one with that key.
            text.insert(at + open.size(), "\"llama-server\":" + first.dump() + ",");
            return text;
        }
        case ManifestVariant::gemini_update_fails: {
            ordered doc = ordered::parse(standard);
            ordered& gemini = doc["tools"]["gemini"];
            // The package belongs to the source, not to a version, so this changes the older
            // gemini version too.
            gemini["source"]["package"] = "fails";
            gemini["versions"][std::string(GEMINI_FAILING_VERSION)] = ordered::object();
            return doc.dump();
        }
    }
    return standard;
}

void DownloadFake::set_manifest_mode(ManifestMode mode) {
    std::lock_guard lock(mutex_);
    manifest_mode_ = mode;
    // Restarts the count, so unavailable_once and unavailable_twice apply to the requests after
    // this call, whatever came before.
    manifest_requests_ = 0;
}

void DownloadFake::set_manifest(ManifestVariant variant) { set_manifest_text(manifest_text(variant)); }

void DownloadFake::set_manifest_text(std::string text) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(text);
}

void DownloadFake::set_artifact_mode(std::string_view tool, std::string_view version, ArtifactMode mode) {
    std::lock_guard lock(mutex_);
    // Affects the archive only; its signature has a separate path, reachable with set_path_mode().
    // A mode for a path without a file has no effect, because the handler looks for the file
    // first.
    modes_[artifact_path(tool, version)] = mode;
}

std::string DownloadFake::artifact_bytes(std::string_view tool, std::string_view version) const {
    std::lock_guard lock(mutex_);
    auto it = files_.find(artifact_path(tool, version));
    // Gives the registered bytes whatever mode is set, and an empty string for an unknown
    // artifact.
    return it == files_.end() ? std::string() : it->second.body;
}

void DownloadFake::serve_artifact(const std::string& path, std::string bytes, bool signed_by_key) {
    // Signs before locking, so requests are not held up by the work, and before bytes is moved
    // from.
    std::string sig = signed_by_key ? served_signature(key_, bytes) : std::string();
    std::lock_guard lock(mutex_);
    files_[path] = {std::move(bytes), "application/gzip", 200};
    if (signed_by_key) files_[path + ".minisig"] = {std::move(sig), "text/plain", 200};
}

void DownloadFake::serve_text(const std::string& path, int status, std::string body, std::string content_type) {
    std::lock_guard lock(mutex_);
    files_[path] = {std::move(body), std::move(content_type), status};
    // Drops any mode set earlier, so that the new status and body are sent as given.
    modes_.erase(path);
}

void DownloadFake::set_path_mode(const std::string& path, ArtifactMode mode) {
    std::lock_guard lock(mutex_);
    modes_[path] = mode;
}

std::string DownloadFake::release_signature(std::string_view bytes, std::string_view version) const {
    // Has no final line feed, unlike served_signature(): this text goes inside a JSON string in
    // channel_manifest(), where a raw line feed is not allowed.
    return base64_encode(
        signature_file(key_, bytes, SignatureKind::prehashed, nullptr, release_trusted_comment(version)));
}

std::string DownloadFake::channel_manifest(std::string_view version, std::string_view archive_path,
                                           std::string_view signature, std::string_view extra) const {
    // The arguments are pasted in without escaping, so they must already be valid inside JSON
    // strings. extra is one or more whole members without a trailing comma, such as "a":1.
    std::string text = "{\"version\":\"" + std::string(version) + "\",";
    if (!extra.empty()) text += std::string(extra) + ",";
    text += "\"notes\":\"fixes\",\"pub_date\":\"2026-01-01T00:00:00Z\",\"platforms\":{\"linux-x86_64\":{\"url\":\"" +
            base() + std::string(archive_path) + "\",\"signature\":\"" + std::string(signature) + "\"}}}";
    return text;
}

bool DownloadFake::wait_for_stall(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // stalled_ counts the stalls begun and is not lowered when they end, so after the first stall
    // this returns true at once.
    return stall_cv_.wait_for(lock, limit, [&] { return stalled_ > 0; });
}

void DownloadFake::release_stalls() {
    std::lock_guard lock(mutex_);
    // Needs no notification, because hold_stall() looks at the flag about every 10 ms. The flag
    // stays set, so later stalls pass straight through.
    released_ = true;
}

// Blocks the calling server thread until release_stalls(), which gives true, or until the server
// stops, which gives false. It polls because the two events come from different places. It locks
// mutex_ itself, so the caller must not hold it.
bool DownloadFake::hold_stall() {
    {
        std::lock_guard lock(mutex_);
        ++stalled_;
    }
    stall_cv_.notify_all();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (released_) return true;
        }
        if (server_.hold(10ms)) return false;
    }
}

std::vector<DownloadRequest> DownloadFake::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t DownloadFake::gets(std::string_view path) const {
    std::lock_guard lock(mutex_);
    // The method is compared as well, because httplib also sends HEAD requests to GET routes.
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const DownloadRequest& r) {
        return r.method == "GET" && r.path == path;
    }));
}

std::size_t DownloadFake::artifact_gets() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [](const DownloadRequest& r) {
        // rfind() with position 0 is a prefix test. Signatures live under the same prefix, so
        // fetching an archive and its ".minisig" counts as two.
        return r.method == "GET" && r.path.rfind("/artifacts/", 0) == 0;
    }));
}

void DownloadFake::on_request(std::function<void(const DownloadRequest&)> callback) {
    std::lock_guard lock(mutex_);
    // Replaces the earlier callback. The handler runs it on a server thread before answering, so a
    // slow callback delays the response.
    callback_ = std::move(callback);
}

// nth counts from 0 since the mode was set: with unavailable_twice, requests 0 and 1 get 503 and
// request 2 gets the manifest. Reads manifest_, so the caller must hold mutex_.
DownloadFake::Served DownloadFake::manifest_answer(std::size_t nth, ManifestMode mode) {
    const bool unavailable = (mode == ManifestMode::unavailable_once && nth < 1) ||
                             (mode == ManifestMode::unavailable_twice && nth < 2);
    if (unavailable) return {"Service Unavailable\n", "text/plain", 503};
    if (mode == ManifestMode::not_found) return {"Not Found\n", "text/plain", 404};
    if (mode == ManifestMode::truncated_json) return {"{\"tools\":{", "application/json", 200};
    return {manifest_, "application/json", 200};
}

// Registers one handler for every GET path. It copies the answer and the mode's flags under the
// lock, then responds without it, so a stalled or endless response does not block the setters or
// other requests. Content providers run after the handler has returned, so they capture the body
// by value.
void DownloadFake::add_routes() {
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        const DownloadRequest request{req.method, req.path};
        std::function<void(const DownloadRequest&)> callback;
        Served served;
        bool found = false;
        bool stall = false;
        bool cut = false;
        bool chunked = false;
        bool endless = false;
        bool declared = false;
        bool trickle = false;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the lookup, so requests that end in 404 are listed too.
            requests_.push_back(request);
            callback = callback_;
            if (req.path == DOWNLOAD_FAKE_MANIFEST_PATH) {
                const ManifestMode mode = manifest_mode_;
                const std::size_t nth = manifest_requests_++;
                stall = mode == ManifestMode::stall;
                cut = mode == ManifestMode::cut_short;
                endless = mode == ManifestMode::endless || mode == ManifestMode::endless_declared;
                declared = mode == ManifestMode::endless_declared;
                found = true;
                served = manifest_answer(nth, mode);
            } else if (auto it = files_.find(req.path); it != files_.end()) {
                found = true;
                served = it->second;
                const auto mode = modes_.find(req.path);
                const ArtifactMode artifact = mode == modes_.end() ? ArtifactMode::ok : mode->second;
                // Replaces the registered answer but leaves files_ alone, so setting the mode back
                // to ok restores it.
                if (artifact == ArtifactMode::not_found) served = {"Not Found\n", "text/plain", 404};
                stall = artifact == ArtifactMode::stall;
                cut = artifact == ArtifactMode::cut_short;
                chunked = artifact == ArtifactMode::no_length;
                endless = artifact == ArtifactMode::endless || artifact == ArtifactMode::endless_declared;
                declared = artifact == ArtifactMode::endless_declared;
                trickle = artifact == ArtifactMode::trickle;
            }
        }
        // Runs outside the lock, so the callback may call the fake's own methods, for example to
        // change a mode. The answer to this request is already fixed by then.
        if (callback) callback(request);
        if (!found) {
            res.status = 404;
            res.set_content(req.path.rfind("/npm/", 0) == 0 ? "{\"error\":\"Not found\"}" : "Not Found\n",
                            req.path.rfind("/npm/", 0) == 0 ? "application/json" : "text/plain");
            return;
        }
        res.status = served.status;
        // The manifest's stall holds back the whole answer; an artifact's sends half first.
        if (stall && req.path == DOWNLOAD_FAKE_MANIFEST_PATH) {
            if (!hold_stall()) {
                res.status = 503;
                return;
            }
            // Cleared after the release so that the manifest takes the ordinary path below and is
            // sent whole.
            stall = false;
        }
        if (endless) {
            // Zeros for as long as the client reads; the server's stop ends the loop too.
            const auto provide = [this](std::size_t, httplib::DataSink& sink) {
                static const std::string block(std::size_t(1) << 16, '\0');
                // hold() with zero time only checks for the stop. Returning false, also when the
                // client has gone and write() fails, ends the response.
                return !server_.hold(std::chrono::milliseconds(0)) && sink.write(block.data(), block.size());
            };
            if (declared) {
                // Declares 2^40 bytes, one tebibyte, so the client sees a Content-Length far
                // beyond any real archive before the zeros arrive.
                res.set_content_provider(std::size_t(1) << 40, served.content_type,
                                         [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                             return provide(offset, sink);
                                         });
            } else {
                res.set_chunked_content_provider(served.content_type, provide);
            }
            return;
        }
        if (trickle) {
            // One byte at a time, each 100 ms after the last, until the body ends or the fake stops.
            res.set_content_provider(served.body.size(), served.content_type,
                                     [this, body = served.body](size_t offset, size_t, httplib::DataSink& sink) {
                                         // The first byte goes out at once; a body of 5 bytes then
                                         // has 4 pauses, about 0.4 s in all.
                                         if (offset > 0 && server_.hold(std::chrono::milliseconds(100))) return false;
                                         return sink.write(body.data() + offset, 1);
                                     });
            return;
        }
        if (!stall && !cut && !chunked) {
            res.set_content(served.body, served.content_type);
            return;
        }
        if (chunked) {
            // Sends no Content-Length. The position lives in the mutable lambda, since each call
            // must continue where the last one ended.
            res.set_chunked_content_provider(served.content_type,
                                             [body = served.body, sent = std::size_t(0)](size_t,
                                                                                         httplib::DataSink& sink) mutable {
                                                 if (sent >= body.size()) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 // Sends thirds, but at least one byte, and never
                                                 // past the end: 10 bytes go out as 3, 3, 3 and 1.
                                                 // Without the minimum, a 2-byte body would give
                                                 // chunks of size 0 and never finish.
                                                 const std::size_t n =
                                                     std::min<std::size_t>(std::max<std::size_t>(body.size() / 3, 1),
                                                                           body.size() - sent);
                                                 const bool ok = sink.write(body.data() + sent, n);
                                                 sent += n;
                                                 return ok;
                                             });
            return;
        }
        // Shared by stall and cut_short. The full length is declared, but an 11-byte body sends
        // only 5 bytes before it stops or waits.
        const std::size_t half = served.body.size() / 2;
        res.set_content_provider(served.body.size(), served.content_type,
                                 [this, body = served.body, half, stall](size_t offset, size_t, httplib::DataSink& sink) {
                                     // httplib calls the provider again with the advanced offset
                                     // until the declared length is reached, so the second call
                                     // arrives with offset at half or beyond.
                                     if (offset < half) return sink.write(body.data() + offset, half - offset);
                                     // Cut short: closing here leaves the declared length unmet.
                                     if (!stall) return false;
                                     // Waits in the middle of the body; if the server stops, the
                                     // connection ends with the length unmet.
                                     if (!hold_stall()) return false;
                                     return sink.write(body.data() + offset, body.size() - offset);
                                 });
    };
    server_.routes().Get(R"(/.*)", handle);
}

}  // namespace testing_support
