// Finding and reading the licence notices file.
#include "licenses/licenses.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "commands/commands.h"
#include "config/settings.h"
#include "ground/utf8.h"

namespace licenses {
namespace {

// Finds the licence notices by trying a short list of paths in order and serves the text to the UI
// as a command. `notice_candidates` builds the list from the resource and working folders,
// `read_first_notices` reads each candidate whole until one is valid UTF-8, and a fixed text
// stands in when none is. Failures travel as empty optionals, so one bad candidate just leads to
// the next.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::error_code ec;
    // Opening a folder as a stream can succeed on Linux and fail only at the first read, so
    // folders are turned away first.
    if (std::filesystem::is_directory(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

std::optional<std::filesystem::path> working_dir() {
    // The error_code overload does not throw when the working folder cannot be told, for instance
    // because it was deleted; its candidates are then left out.
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return cwd;
}

}  // namespace

std::vector<std::filesystem::path> notice_candidates(const std::optional<std::filesystem::path>& resource_dir,
                                                     const std::optional<std::filesystem::path>& working_dir) {
    std::vector<std::filesystem::path> out;
    if (resource_dir) out.push_back(*resource_dir / NOTICES_FILE);
    if (working_dir) {
        out.push_back(*working_dir / "src" / "bundled" / NOTICES_FILE);
        out.push_back(*working_dir / "bundled" / NOTICES_FILE);
    }
    return out;
}

std::string read_first_notices(const std::vector<std::filesystem::path>& candidates) {
    for (const auto& path : candidates) {
        auto text = read_whole_file(path);
        if (text && utf8::valid(*text)) return std::move(*text);
    }
    return std::string(FALLBACK_TEXT);
}

std::string read_third_party_notices() {
    return read_first_notices(notice_candidates(config::resource_dir(), working_dir()));
}

void register_commands(tolvane::Commands& commands) {
    commands.add("read_third_party_notices", [](tolvane::Invocation&) -> tolvane::CommandResult {
        return nlohmann::json(read_third_party_notices());
    });
}

}  // namespace licenses
