// The requests step after a Save: its task body, its analytics report, and the guarded reads and
// writes of entries and activity files that keep a link in the user's folder from leading the
// step outside the workspace.
#include "activity_capture/requests_step.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "activity_capture/before_entries.h"
#include "activity_capture/entry.h"
#include "activity_capture/save_context.h"
#include "analytics/analytics.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "platform/dirfd.h"
#include "tolvane_model/tolvane_model.h"

namespace activity_capture::requests_step {
namespace {

constexpr std::string_view REQUESTS_STEP_LOG_TARGET = "tolvane_desktop_lib::activity_capture::requests_step";

void requests_step_info(const std::string& message) {
    logging::info(REQUESTS_STEP_LOG_TARGET, "[activity-capture] " + message);
}
void requests_step_warn(const std::string& message) {
    logging::warn(REQUESTS_STEP_LOG_TARGET, "[activity-capture] " + message);
}

// Whether `inner` is `outer` or lies below it, whole components compared.
bool requests_step_inside(const std::filesystem::path& outer, const std::filesystem::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

// The canonical workspace folder and the canonical parent of `relative` below it, which must lie
// inside; the texts name what is resolved ("entry", "activity").
struct RequestsStepPlace {
    std::filesystem::path joined;
    std::filesystem::path parent;  // canonical
    platform::Fd parent_fd;        // opened beneath the workspace folder
};
tolvane::Result<RequestsStepPlace> requests_step_place(const std::filesystem::path& folder,
                                                       const std::filesystem::path& relative, std::string_view what,
                                                       std::string_view whose) {
    const auto joined = folder / relative;
    std::error_code error;
    const auto workspace = std::filesystem::canonical(folder, error);
    if (error) return tolvane::fail("resolve the workspace folder: " + platform::os_error_text(error.value()));
    if (!joined.has_parent_path() || !joined.has_filename() || joined.parent_path() == joined)
        return tolvane::fail(std::string(what) + " path has no parent");
    const auto parent = std::filesystem::canonical(joined.parent_path(), error);
    if (error)
        return tolvane::fail("resolve the " + std::string(whose) + " folder: " + platform::os_error_text(error.value()));
    const std::string outside = "the " + std::string(whose) + " folder resolves outside the workspace";
    if (!requests_step_inside(workspace, parent)) return tolvane::fail(outside);
    // The folders are entered again beneath the workspace, so one swapped for a link since the
    // check cannot lead the read or the write elsewhere.
    auto root = platform::open_folder(workspace);
    if (!root) return tolvane::fail("resolve the workspace folder: " + root.error().described());
    auto below = platform::open_beneath(*root, parent.lexically_relative(workspace), O_RDONLY | O_DIRECTORY);
    if (!below) {
        if (below.error().code == EXDEV || below.error().code == ELOOP) return tolvane::fail(outside);
        return tolvane::fail("resolve the " + std::string(whose) + " folder: " + below.error().described());
    }
    return RequestsStepPlace{joined, parent, std::move(*below)};
}

// The whole text of the regular file `name` in the folder `parent`, opened without following a
// link and without waiting on a pipe; what is opened is checked again to be a regular file, so a
// file swapped for a link or a FIFO after the check is refused. Errors: the system's text, or
// EINVAL for something not regular.
platform::SysResult<std::string> requests_step_read_regular(const platform::Fd& dir, const std::string& name) {
    platform::Fd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return tolvane::Err{platform::SysError{errno}};
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return tolvane::Err{platform::SysError{errno}};
    if (!S_ISREG(info.st_mode)) return tolvane::Err{platform::SysError{EINVAL}};
    std::string text;
    char buffer[65536];
    for (;;) {
        const auto got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return tolvane::Err{platform::SysError{errno}};
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

std::string requests_step_label(entry::MissingReason reason) { return std::string(entry::missing_label(reason)); }

}  // namespace

std::string_view step_name(Step step) {
    switch (step) {
        case Step::boundary: return "boundary";
        case Step::slice: return "slice";
        case Step::call: return "call";
        case Step::timeout: return "timeout";
        case Step::write: return "write";
    }
    return "write";
}

void report(Step step) {
    analytics::submit(analytics::command::Capture{"activity_capture_why_failed",
                                                  nlohmann::json{{"step", std::string(step_name(step))}}});
}

tolvane::Hook<EntryOutcomes(const std::filesystem::path&, const entry::SaveMeta&, const std::vector<WrittenEntry>&,
                            const conversation::Conversation&, bool, const tolvane_model::UtilityModel&, bool)>
    write_requests{[](const std::filesystem::path&, const entry::SaveMeta& meta, const std::vector<WrittenEntry>&,
                      const conversation::Conversation&, bool, const tolvane_model::UtilityModel&, bool) {
        requests_step_info("no model is asked for the requests of the save of '" +
                           logging::outside_value(meta.session) + "' in this build; its entries stay waiting");
        return EntryOutcomes{};
    }};

void run(const std::filesystem::path& folder, const Recorded& recorded, const before_entries::BeforeEntries& before) {
    if (recorded.entries.empty()) return;
    const std::string session = logging::outside_value(recorded.meta.session);
    if (before.failed_step) report(*before.failed_step);
    if (!before.conversation) {
        const auto reason = before.missing ? before.missing
                                           : recorded.meta.requests_missing;
        requests_step_info("the entries of the save of '" + session + "' were written with requests_missing: " +
                           requests_step_label(reason.value_or(entry::MissingReason::failed)));
        return;
    }
    const auto& conversation = *before.conversation;
    const auto model = tolvane_model::utility_model(conversation.facts.model, conversation.facts.provider);
    const bool with_diffs = model.source != tolvane_model::Source::on_device;
    const auto outcomes = write_requests(folder, recorded.meta, recorded.entries, conversation, before.incomplete,
                                         model, with_diffs);
    for (const auto& [id, outcome] : outcomes) {
        const std::string entry_id = logging::outside_value(id);
        if (const auto* written = std::get_if<Written>(&outcome)) {
            requests_step_info("wrote the requests of entry " + entry_id + " for the save of '" + session + "' (" +
                               logging::outside_value(written->label) + ")");
        } else if (std::holds_alternative<NothingLed>(outcome)) {
            requests_step_info("nothing in the conversation led to entry " + entry_id + " of '" + session +
                               "'; it keeps no requests");
        } else if (std::holds_alternative<NoLongerWaiting>(outcome)) {
            requests_step_info("entry " + entry_id + " of '" + session +
                               "' was no longer waiting for its requests; left as it is");
        } else {
            const auto& failed = std::get<Failed>(outcome);
            requests_step_warn("couldn't write the requests of entry " + entry_id + " for the save of '" + session +
                               "' at the " + std::string(step_name(failed.step)) +
                               " step: " + logging::outside_value(failed.error));
            report(failed.step);
        }
    }
}

tolvane::Result<std::pair<std::filesystem::path, std::string>> guarded_entry(const std::filesystem::path& folder,
                                                                            const std::filesystem::path& relative) {
    auto place = requests_step_place(folder, relative, "entry", "entry's");
    if (!place) return tolvane::fail(place.error());
    const std::string name = place->joined.filename().string();
    auto kind = platform::entry_kind_at(place->parent_fd, name);
    if (!kind) return tolvane::fail("stat the entry: " + kind.error().described());
    if (*kind == platform::EntryKind::missing)
        return tolvane::fail("stat the entry: " + platform::os_error_text(ENOENT));
    if (*kind != platform::EntryKind::other) return tolvane::fail("the entry is not a regular file");
    auto text = requests_step_read_regular(place->parent_fd, name);
    if (!text) {
        if (text.error().code == EINVAL || text.error().code == ELOOP)
            return tolvane::fail("the entry is not a regular file");
        return tolvane::fail("read the entry: " + text.error().described());
    }
    return std::pair{place->joined, std::move(*text)};
}

tolvane::Status write_activity(const std::filesystem::path& folder, const std::filesystem::path& relative,
                               const std::string& text) {
    auto place = requests_step_place(folder, relative, "activity", "activity's");
    if (!place) return tolvane::fail(place.error());
    const std::string name = place->joined.filename().string();
    const auto target = place->parent / name;
    auto kind = platform::entry_kind_at(place->parent_fd, name);
    if (kind && *kind != platform::EntryKind::missing) {
        // A regular file is replaced; a link, a folder or a pipe never is.
        auto size = platform::regular_size_at(place->parent_fd, name);
        if (!size && (size.error().code == EINVAL || size.error().code == ELOOP))
            return tolvane::fail("the activity is not a regular file");
    }
    auto written = tolvane::write_atomic(target, text);
    if (!written) return tolvane::fail("write the activity: " + written.error());
    return {};
}

}  // namespace activity_capture::requests_step
