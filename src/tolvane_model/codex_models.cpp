/*
 * Turns a JSON cache kept by an outside command-line tool into a sorted answer for the UI, and can
 * run that tool first so the cache is fresh. A refresh starts the child, at most logs its failure,
 * and then takes the same read path as a plain read, so callers get one shape of answer either
 * way. Reading checks the top-level fields, compares versions, then filters and sorts the records.
 * Strictness differs by level: a bad top-level field empties the whole answer, while a bad record
 * is only skipped.
 */
#include "tolvane_model/codex_models.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "auth/harness_auth.h"
#include "ground/utf8.h"
#include "json/json.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "process/process.h"
#include "runtime/version.h"
#include "search_path/search_path.h"
#include "sidecar/harness_paths.h"
#include "sidecar/harness_status.h"

namespace tolvane_model::codex_models {
namespace {

constexpr std::string_view CODEX_MODELS_TARGET = "tolvane_desktop_lib::tolvane_model::codex_models";

// A priority that is missing, not an integer, or past the signed 64-bit range sorts last.
std::int64_t codex_models_priority(const nlohmann::json& record) {
    // The largest value doubles as the mark for "no usable priority", so a record that really
    // carries it ties with those that have none.
    constexpr auto last = std::numeric_limits<std::int64_t>::max();
    auto it = record.find("priority");
    if (it == record.end()) return last;
    // is_number_integer() is also true for unsigned values; the second test leaves only signed
    // ones for this branch.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        // The comparison is made unsigned, before the cast: 9223372036854775808 would otherwise
        // turn negative and sort first instead of last.
        return v > std::uint64_t(last) ? last : std::int64_t(v);
    }
    return last;
}

// A text, or none for null; a value of any other kind makes the whole cache unreadable.
bool codex_models_optional_text(const nlohmann::json& file, const char* key, std::optional<std::string>& out) {
    auto it = file.find(key);
    // True means "acceptable", not "found": `out` is left as it was, so the caller must pass in an
    // empty optional.
    if (it == file.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// "20s", "0.3s": whole seconds plainly, else with as many decimals as the milliseconds need.
std::string codex_models_seconds(std::chrono::milliseconds limit) {
    auto ms = limit.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    char buf[64];
    // 300 ms prints as "0.300" and is trimmed to "0.3"; 1050 ms gives "1.05". Whole seconds have
    // already returned, so one of the three decimals is not zero and the trimming stops before the
    // point.
    std::snprintf(buf, sizeof buf, "%.3f", double(ms) / 1000.0);
    std::string text = buf;
    while (text.back() == '0') text.pop_back();
    return text + "s";
}

}  // namespace

nlohmann::ordered_json CodexModels::to_json() const {
    auto optional = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    // Starts as an explicit array so that no models gives [] and not null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& m : models) list.push_back({{"slug", m.slug}, {"displayName", m.display_name}});
    nlohmann::ordered_json out;
    out["models"] = std::move(list);
    out["clientVersion"] = optional(client_version);
    out["fetchedAt"] = optional(fetched_at);
    out["drivenVersion"] = optional(driven_version);
    out["stale"] = stale;
    return out;
}

std::vector<CodexModelEntry> visible_models(const nlohmann::json& records) {
    // Pointers into `records` spare copying whole records while sorting; they stay valid because
    // `records` is not changed here.
    std::vector<const nlohmann::json*> kept;
    if (!records.is_array()) return {};
    for (const auto& record : records) {
        if (!record.is_object()) continue;
        auto visibility = record.find("visibility");
        if (visibility == record.end() || !visibility->is_string() || visibility->get<std::string>() != "list")
            continue;
        kept.push_back(&record);
    }
    // Priorities 5, none, 2, 5 come out as 2, 5, 5, none, with the two fives in file order. The
    // sort must be stable for that.
    std::stable_sort(kept.begin(), kept.end(), [](const nlohmann::json* a, const nlohmann::json* b) {
        return codex_models_priority(*a) < codex_models_priority(*b);
    });
    std::vector<CodexModelEntry> out;
    for (const nlohmann::json* record : kept) {
        auto slug = record->find("slug");
        if (slug == record->end() || !slug->is_string()) continue;
        auto name = record->find("display_name");
        std::string label = name != record->end() && name->is_string() ? name->get<std::string>() : slug->get<std::string>();
        out.push_back({slug->get<std::string>(), std::move(label)});
    }
    return out;
}

CodexModels read_cache_in(const std::filesystem::path& codex_home,
                          const std::function<std::optional<std::string>()>& driven_version) {
    // An outside program's file: only a regular file of bounded size is read, so a FIFO or a link
    // to a device in its place cannot hold the command.
    std::string text;
    if (tolvane::read_regular_file(codex_home / CACHE_FILE, text, CACHE_LIMIT, true) != 0) return {};
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return {};
    const nlohmann::json& file = *parsed;

    CodexModels answer;
    if (!codex_models_optional_text(file, "client_version", answer.client_version)) return {};
    if (!codex_models_optional_text(file, "fetched_at", answer.fetched_at)) return {};
    // A file without `models` is still a readable cache: it answers with its versions, its
    // staleness and an empty list.
    nlohmann::json records = nlohmann::json::array();
    if (auto it = file.find("models"); it != file.end()) {
        if (!it->is_array()) return {};
        records = *it;
    }

    // Asked only after every check that can reject the file. An empty function counts as an
    // unknown version, and with either version unknown the cache is not called stale.
    answer.driven_version = driven_version ? driven_version() : std::nullopt;
    if (answer.client_version && answer.driven_version &&
        runtime::version_cmp(*answer.client_version, *answer.driven_version) > 0) {
        answer.stale = true;
        logging::warn(CODEX_MODELS_TARGET, "codex model cache was fetched by " +
                                               logging::outside_value(*answer.client_version) +
                                               " but Tolvane drives " + logging::outside_value(*answer.driven_version) +
                                               "; it may list models that copy can't run");
    }
    answer.models = visible_models(records);
    return answer;
}

CodexModels read_cache() {
    return read_cache_in(auth::codex_home_dir(), [] { return sidecar::driven_harness_version("codex"); });
}

std::string first_line(std::string_view bytes) {
    const std::string text = utf8::lossy(bytes);
    std::string line = "no stderr";
    std::size_t start = 0;
    // The bound includes text.size(), where substr still gives an empty view; the next start is
    // then past the end and the loop stops. "\n  boom \nmore" gives "boom".
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view trimmed = utf8::trim_white_space(std::string_view(text).substr(start, end - start));
        if (!trimmed.empty()) {
            line = std::string(trimmed);
            break;
        }
        start = end + 1;
    }
    // Cut to 200 characters, never inside one.
    std::size_t i = 0, chars = 0;
    while (i < line.size() && chars < 200) {
        // A length of 0 still moves one byte on, so the loop cannot stall. Characters are counted,
        // not bytes: 200 two-byte characters keep 400 bytes.
        std::size_t n = utf8::sequence_length(line, i);
        i += n ? n : 1;
        ++chars;
    }
    line.resize(i);
    return line;
}

// Success means only that the child exited successfully; whether the cache file changed is not
// checked here.
tolvane::Status refresh_with_driven_bin(std::chrono::milliseconds limit) {
    auto bin = sidecar::resolve_harness("codex");
    if (!bin) return tolvane::fail(bin.error());
    auto path = search_path::expanded_path_off_runtime();
    if (!path) return tolvane::fail(path.error());

    // Two forms of the path are kept: the raw one starts the program and matches error prefixes,
    // the other goes into messages.
    const std::string program = bin->string();
    const std::string shown = "`" + logging::outside_value(program) + " debug models`";
    // The CLI is a Node program that may start helpers of its own: a group of its own lets the
    // deadline's kill reach them too, so none holds the error pipe open past the limit.
    process::Options options{.argv = {program, "debug", "models"},
                             .env_set = {{"PATH", *path}},
                             .stdin_mode = process::Stdio::null,
                             .stdout_mode = process::Stdio::null,
                             .stderr_mode = process::Stdio::pipe,
                             .new_process_group = true};
    auto run = process::run(std::move(options), limit);
    if (!run) {
        const std::string& error = run.error();
        // A failed start is recognised by this prefix, built from the raw path. The prefix is
        // swapped for the shown form, so the raw path at its head does not reach the message;
        // other errors are appended whole.
        const std::string spawn_prefix = "spawn " + program + ": ";
        if (error.rfind(spawn_prefix, 0) == 0)
            return tolvane::fail("spawn " + shown + ": " + error.substr(spawn_prefix.size()));
        return tolvane::fail(shown + ": " + error);
    }
    // Tested before the exit status, so a run cut off at the limit is reported as a timeout and
    // not by how the child ended.
    if (run->timed_out) return tolvane::fail(shown + " did not finish within " + codex_models_seconds(limit));
    if (!run->status.success())
        return tolvane::fail(shown + " exited " + run->status.text() + " (" + logging::outside_value(first_line(run->err)) + ")");
    return {};
}

CodexModels refresh_codex_models(std::chrono::milliseconds limit, const std::function<CodexModels()>& read) {
    if (auto refreshed = refresh_with_driven_bin(limit); !refreshed) {
        logging::warn(CODEX_MODELS_TARGET,
                      "codex model cache refresh failed (" + refreshed.error() + "); keeping the cached list");
    }
    // Runs after success and failure alike, so a failed refresh still answers with whatever the
    // cache holds.
    return read ? read() : read_cache();
}

}  // namespace tolvane_model::codex_models
