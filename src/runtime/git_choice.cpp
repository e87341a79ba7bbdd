// Choosing the git program: the managed git first, then the machine's own, each only when it is
// new enough for the Save's tree-level merge.
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "logging/logging.h"
#include "runtime/git.h"

namespace runtime {
namespace {

constexpr const char* TARGET = "tolvane_desktop_lib::runtime";
// `git --version` answers at once; the limit only guards against a program that hangs.
constexpr std::chrono::milliseconds VERSION_LIMIT{10000};

bool managed_only() { return std::getenv("TOLVANE_GIT_MANAGED_ONLY") != nullptr; }

// The error-code form answers false for a missing or unreadable path where the other overload
// would throw.
bool regular_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// Reads one decimal number at `pos`, moving past it.
std::optional<int> read_number(std::string_view text, std::size_t& pos) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), value);
    // Empty input, a non-digit and a number too large for int all end here with `pos` unmoved.
    if (ec != std::errc() || end == text.data() + pos) return std::nullopt;
    pos = static_cast<std::size_t>(end - text.data());
    return value;
}

// Runs the recipe with `--version` and reads what it says.
std::optional<std::pair<int, int>> version_of(const Resolved& git) {
    process::Options options;
    options.argv.push_back(git.program.string());
    options.argv.insert(options.argv.end(), git.args.begin(), git.args.end());
    options.argv.push_back("--version");
    for (const auto& [key, value] : git.env) options.env_set[key] = value;
    // Set after the record's own pairs, so it wins over an LC_ALL among them; the parser matches
    // fixed English text.
    options.env_set["LC_ALL"] = "C";
    auto ran = process::run(std::move(options), VERSION_LIMIT);
    // A failed start, a time-out and a non-zero exit all count as no version, which `new_enough`
    // turns into a skip.
    if (!ran || ran->timed_out || !ran->status.success()) return std::nullopt;
    return parse_git_version(ran->out);
}

bool new_enough(const Resolved& git) {
    auto version = version_of(git);
    if (!version) {
        logging::info(TARGET, "git choice: " + git.program.string() + " does not tell its version; skipped");
        return false;
    }
    // Pairs compare major first, then minor: 2.9 is refused because 9 is below 38, while 2.38 and
    // 3.0 pass.
    if (*version < std::make_pair(MIN_GIT_MAJOR, MIN_GIT_MINOR)) {
        logging::info(TARGET, "git choice: " + git.program.string() + " is git " + std::to_string(version->first) +
                                  "." + std::to_string(version->second) + ", older than 2.38; skipped");
        return false;
    }
    return true;
}

std::optional<Resolved> choose(const std::vector<std::filesystem::path>& candidates) {
    if (auto git = managed("git"); git && new_enough(*git)) return git;
    // Asked only after the managed git has failed, so the variable shuts out the machine's own
    // programs and never the managed one.
    if (managed_only()) return std::nullopt;
    for (const auto& path : candidates) {
        if (!regular_file(path)) continue;
        Resolved git{path, {}, {}};
        if (new_enough(git)) return git;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::pair<int, int>> parse_git_version(std::string_view text) {
    constexpr std::string_view PREFIX = "git version ";
    // `substr` shortens its count to the text's length, so a text shorter than the prefix compares
    // unequal and nothing is read past its end.
    if (text.substr(0, PREFIX.size()) != PREFIX) return std::nullopt;
    std::size_t pos = PREFIX.size();
    auto major = read_number(text, pos);
    // "git version 2.39.5" gives 2, then the dot, then 39, and the rest is ignored. "git version
    // 2" stops here, having no dot.
    if (!major || pos >= text.size() || text[pos] != '.') return std::nullopt;
    ++pos;
    auto minor = read_number(text, pos);
    if (!minor) return std::nullopt;
    return std::make_pair(*major, *minor);
}

std::optional<Resolved> cache_git(const std::vector<std::filesystem::path>& candidates) {
    auto chosen = choose(candidates);
    logging::info(TARGET, chosen ? "git choice: " + chosen->program.string() : std::string("git choice: none"));
    store_resolved_git(chosen);
    // Set after the record is stored, so a thread that sees true and then calls `resolved_git`
    // finds a finished choice, even if that choice is none.
    GIT_RESOLUTION_RAN.store(true);
    return chosen;
}

std::optional<Resolved> cache_git() { return cache_git(SYSTEM_GIT_CANDIDATES); }

}  // namespace runtime
