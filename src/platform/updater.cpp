// The updater on Linux: the manifest check, the bounded archive download and the signature check.
#include "platform/updater.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <vector>
#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "http/http.h"
#include "json/json.h"
#include "logging/logging.h"
#include "minisign/minisign.h"

namespace platform::updater {
namespace {

constexpr std::string_view UPDATER_TARGET = "tolvane_desktop_lib::updater";

Error other_error(std::string message) { return Error{Error::Kind::other, std::move(message)}; }

bool is_success(int status) { return status >= 200 && status <= 299; }

// A decimal Content-Length, else nothing.
std::optional<std::uint64_t> content_length_of(const http::Head& head) {
    const auto found = head.headers.find("content-length");
    if (found == head.headers.end() || found->second.empty()) return std::nullopt;
    const std::string& text = found->second;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

const nlohmann::json* text_member(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return &*found;
}

}  // namespace

std::optional<std::string> installed_package_kind() {
    const std::filesystem::path marker = config::resource_dir() / PACKAGE_MARKER;
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(marker, ec);
    if (ec || !std::filesystem::exists(status)) return std::nullopt;
    std::string kind;
    std::ifstream in(marker, std::ios::binary);
    std::getline(in, kind);
    constexpr std::size_t LONGEST_KIND = 16;
    const bool named = !kind.empty() && kind.size() <= LONGEST_KIND &&
                       std::all_of(kind.begin(), kind.end(), [](unsigned char c) {
                           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                       });
    return named ? kind : std::string();
}

tolvane::Result<std::optional<Update>, Error> check(const CheckRequest& request) {
    // The package manager owns a packaged install's folder (root's, and listed in its records):
    // the app neither downloads a build it could not install nor replaces the package's files.
    if (const auto kind = installed_package_kind())
        return tolvane::Err{other_error("this copy of the app was installed from a package" +
                                        (kind->empty() ? std::string() : " (" + *kind + ")") +
                                        ": its updates come from the package manager, not from the app")};
    const auto limits = config::update_transfer_limits();
    http::Request get;
    get.url = request.endpoint;
    get.headers = {{"Accept", "application/json"}};
    get.connect_timeout = limits.connect;
    get.stall_timeout = limits.stall;
    // The whole request, body included: a small text that trickles must not keep the check (with
    // its thread and its connection) waiting, which the stall limit alone would.
    get.total_timeout = limits.check_total;
    // A manifest is a small text: anything near the cap is not one.
    get.max_body_bytes = std::size_t(8) << 20;
    auto response = http::request(get);
    if (!response) return tolvane::Err{other_error("could not fetch the update manifest: " + response.error())};
    if (response->status == 204) return std::optional<Update>{};
    if (!is_success(response->status)) {
        logging::error(UPDATER_TARGET, "[updater] the update endpoint answered status " + std::to_string(response->status));
        return tolvane::Err{Error{Error::Kind::no_release_found,
                                  "the update endpoint answered status " + std::to_string(response->status)}};
    }

    auto parsed = json::parse(response->body);
    if (!parsed) return tolvane::Err{other_error("the update manifest could not be read: " + parsed.error().text())};
    const nlohmann::json& manifest = *parsed;
    if (!manifest.is_object()) return tolvane::Err{other_error("the update manifest is not a JSON object")};
    const nlohmann::json* version = text_member(manifest, "version");
    if (!version) return tolvane::Err{other_error("the update manifest has no version")};
    const std::string offered_text = version->get<std::string>();
    // The version names the staged archive's file: only a semantic version may, whatever the
    // intent, so "../x" can never lead a file out of its folder.
    const auto offered = config::parse_semver(offered_text);
    if (!offered) return tolvane::Err{other_error("the release version '" + offered_text + "' is not a semantic version")};
    const auto running = config::parse_semver(request.current_version);
    if (!running)
        return tolvane::Err{other_error("the running version '" + request.current_version + "' is not a semantic version")};
    if (!request.comparator(*running, *offered)) return std::optional<Update>{};

    const std::string missing = "the update manifest has no build for " + std::string(PLATFORM_TARGET);
    const auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object()) return tolvane::Err{other_error(missing)};
    const auto entry = platforms->find(std::string(PLATFORM_TARGET));
    if (entry == platforms->end() || !entry->is_object()) return tolvane::Err{other_error(missing)};
    const nlohmann::json* url = text_member(*entry, "url");
    const nlohmann::json* signature = text_member(*entry, "signature");
    if (!url || !signature) return tolvane::Err{other_error(missing)};

    Update update;
    update.version = offered_text;
    update.current_version = request.current_version;
    update.download_url = url->get<std::string>();
    update.signature = signature->get<std::string>();
    update.pubkey = request.pubkey;
    update.manifest = std::move(response->body);
    return std::optional<Update>{std::move(update)};
}

tolvane::Result<std::string, Error> download(const Update& update, const OnChunk& on_chunk,
                                             const std::function<void()>& on_finished) {
    const auto limits = config::update_transfer_limits();
    const std::string too_large =
        "the update archive is larger than the " + std::to_string(limits.max_archive_bytes) + "-byte limit";
    http::Request get;
    get.url = update.download_url;
    get.headers = {{"Accept", "application/octet-stream"}};
    get.connect_timeout = limits.connect;
    get.stall_timeout = limits.stall;
    get.total_timeout = std::chrono::milliseconds(0);

    std::string body;
    std::optional<std::uint64_t> content_length;
    int status = 0;
    bool over_cap = false;
    http::StreamHandlers handlers;
    handlers.on_head = [&](const http::Head& head) {
        status = head.status;
        if (!is_success(status)) return false;
        content_length = content_length_of(head);
        if (content_length && *content_length > limits.max_archive_bytes) {
            over_cap = true;
            return false;
        }
        if (content_length) body.reserve(static_cast<std::size_t>(*content_length));
        return true;
    };
    handlers.on_chunk = [&](std::string_view chunk) {
        if (body.size() + chunk.size() > limits.max_archive_bytes) {
            over_cap = true;
            return false;
        }
        if (on_chunk) on_chunk(chunk.size(), content_length);
        body.append(chunk);
        return true;
    };
    auto head = http::request_streamed(get, handlers);
    if (over_cap) return tolvane::Err{other_error(too_large)};
    if (!head) {
        logging::warn(UPDATER_TARGET, "[updater] the update download failed: " + head.error().text());
        return tolvane::Err{other_error("the update download failed: " + head.error().text())};
    }
    if (!is_success(head->status))
        return tolvane::Err{other_error("Download request failed with status: " + std::to_string(head->status))};
    if (on_finished) on_finished();
    return body;
}

namespace {

// The name of the file a trusted comment signs, without its folder and ".tar.gz", or none.
std::optional<std::string_view> signed_stem(std::string_view trusted_comment) {
    constexpr std::string_view FILE_FIELD = "file:";
    constexpr std::string_view ARCHIVE_SUFFIX = ".tar.gz";
    for (std::size_t start = 0; start <= trusted_comment.size();) {
        const std::size_t end = std::min(trusted_comment.find('\t', start), trusted_comment.size());
        std::string_view field = trusted_comment.substr(start, end - start);
        start = end + 1;
        if (!field.starts_with(FILE_FIELD)) continue;
        std::string_view name = field.substr(FILE_FIELD.size());
        if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
        if (!name.ends_with(ARCHIVE_SUFFIX)) return std::nullopt;
        name.remove_suffix(ARCHIVE_SUFFIX.size());
        return name;
    }
    return std::nullopt;
}

// Where the version begins in a signed stem: the first place that begins the stem or follows a "-"
// or "_", holds a digit, and from which the rest is a semantic version (so "x86_64-0.70.0" gives
// "0.70.0", not "64-0.70.0").
std::optional<std::size_t> version_start(std::string_view stem) {
    for (std::size_t i = 0; i < stem.size(); ++i) {
        const bool begins = i == 0 || stem[i - 1] == '-' || stem[i - 1] == '_';
        if (begins && stem[i] >= '0' && stem[i] <= '9' && config::parse_semver(stem.substr(i))) return i;
    }
    return std::nullopt;
}

// The words of a release name that name an operating system or a processor.
bool is_platform_word(std::string_view word) {
    static constexpr std::string_view WORDS[] = {
        "linux", "darwin", "macos", "osx", "apple", "windows", "win32", "win64", "freebsd", "openbsd", "netbsd",
        "android", "ios", "x86_64", "amd64", "x64", "aarch64", "arm64", "arm", "armv6", "armv7", "armv7l", "armhf",
        "i386", "i686", "x86", "riscv64", "ppc64", "ppc64le", "s390x", "loongarch64", "universal"};
    return std::find(std::begin(WORDS), std::end(WORDS), word) != std::end(WORDS);
}

}  // namespace

std::optional<std::string> signed_version(std::string_view trusted_comment) {
    const auto stem = signed_stem(trusted_comment);
    if (!stem) return std::nullopt;
    const auto start = version_start(*stem);
    if (!start) return std::nullopt;
    return std::string(stem->substr(*start));
}

std::string signed_platform(std::string_view trusted_comment) {
    const auto stem = signed_stem(trusted_comment);
    if (!stem) return {};
    // Words are cut at "-", ".", "+" and "_", except that "x86" and "64" make the one word "x86_64".
    std::string lowered(*stem);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i <= lowered.size(); ++i) {
        const char c = i < lowered.size() ? lowered[i] : '-';
        if (c != '-' && c != '.' && c != '+' && c != '_') {
            word += c;
            continue;
        }
        if (c == '_' && word == "x86" && lowered.compare(i + 1, 2, "64") == 0 &&
            (i + 3 == lowered.size() || std::string_view("-.+_").find(lowered[i + 3]) != std::string_view::npos)) {
            word += "_64";
            i += 2;
            continue;
        }
        if (is_platform_word(word)) words.push_back(word);
        word.clear();
    }
    std::string platform;
    for (const std::string& w : words) platform += (platform.empty() ? "" : "-") + w;
    return platform;
}

tolvane::Result<void, Error> verify(const Update& update, std::string_view archive) {
    auto comment = minisign::verify_minisign_comment(archive, update.pubkey, update.signature,
                                                    minisign::LegacySignatures::admit);
    if (!comment) return tolvane::Err{other_error(comment.error())};
    const std::optional<std::string> signed_for = signed_version(*comment);
    if (!signed_for)
        return tolvane::Err{other_error(
            "the update's signature names no version: its trusted comment names no file \"<name>-<version>.tar.gz\"")};
    // The text itself, not its order: the staged file and every log line are named by it.
    if (*signed_for != update.version)
        return tolvane::Err{
            other_error("the signed build is version " + *signed_for + ", not the offered " + update.version)};
    // The manifest's platform entry is not signed either: a build the name says is for another
    // platform must not pass as this one's.
    if (const std::string platform = signed_platform(*comment); !platform.empty() && platform != PLATFORM_TARGET)
        return tolvane::Err{other_error("the signed build is for " + platform + ", not for " + std::string(PLATFORM_TARGET))};
    return {};
}

}  // namespace platform::updater
