// The boundary of a Save's conversation reading: where the session's previous Save sits.
#include "activity_capture/conversation.h"

#include <limits>

#include "lib/utf8.h"
#include "logging/logging.h"
#include "tolvane_git/runner.h"

namespace activity_capture::conversation {
namespace {

constexpr std::string_view BOUNDARY_LOG_TARGET = "tolvane_desktop_lib::activity_capture";

void warn_boundary(const std::string& message) { logging::warn(BOUNDARY_LOG_TARGET, "[activity-capture] " + message); }

}  // namespace

std::optional<std::uint64_t> seconds_to_ms(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;  // also a lone "+"
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t seconds = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;  // a lone "-" ends here too
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (seconds > (max - digit) / 10) return std::nullopt;
        seconds = seconds * 10 + digit;
    }
    if (seconds > max / 1000) return std::nullopt;
    return seconds * 1000;
}

tolvane::Result<std::optional<std::uint64_t>> newest_save_time(std::string_view output) {
    while (!output.empty()) {
        const auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto nul = line.find('\0');
        if (nul == std::string_view::npos || line.substr(nul + 1) != SAVED_SUBJECT) continue;
        const std::string_view time = utf8::trim_white_space(line.substr(0, nul));
        if (auto ms = seconds_to_ms(time)) return std::optional<std::uint64_t>(*ms);
        return tolvane::fail("commit time " + utf8::debug_quoted(time) + " is not a number of seconds");
    }
    return std::optional<std::uint64_t>();
}

Boundary since_last_save(const std::filesystem::path& gitdir, const std::filesystem::path& folder,
                         const std::string& branch, const std::optional<std::string>& fork_point) {
    const tolvane_git::ProjectGit git{gitdir, folder};
    auto saves = git.run_in_gitdir({"log", "--first-parent", "--format=%ct%x00%s", "--fixed-strings", "--grep",
                                    std::string(SAVED_SUBJECT), "refs/heads/" + branch});
    if (!saves) {
        warn_boundary("couldn't read the session branch for the why's boundary: " + logging::outside_value(saves.error()));
        return Boundary::unreadable();
    }
    auto newest = newest_save_time(*saves);
    if (!newest) {
        warn_boundary("the newest Save merge has no usable time: " + logging::outside_value(newest.error()));
        return Boundary::unreadable();
    }
    if (*newest) return Boundary::from_time(**newest);
    if (!fork_point) return Boundary::whole_conversation();
    auto forked = git.run_in_gitdir({"log", "-1", "--format=%ct", "--end-of-options", *fork_point});
    if (!forked) {
        warn_boundary("couldn't read the fork point for the why's boundary: " + logging::outside_value(forked.error()));
        return Boundary::unreadable();
    }
    if (auto ms = seconds_to_ms(utf8::trim_white_space(*forked))) return Boundary::from_time(*ms);
    warn_boundary("the fork point has no usable commit time");
    return Boundary::unreadable();
}

}  // namespace activity_capture::conversation
