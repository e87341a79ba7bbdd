// A message's attachments at send time (moved here when staged in another conversation of the
// workspace, then committed), and the removal of those never sent: when their tab closes, and at
// launch for those older than the launch.
#include "attachments/attachments.h"

#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "attachments/send.h"
#include "attachments/store.h"
#include "ground/utf8.h"
#include "lib/write_atomic.h"
#include "platform/dirfd.h"
#include "streamed_write/files.h"
#include "transcript/transcript.h"

namespace attachments {
namespace fs = std::filesystem;
using transcript::AttachmentKind;

namespace {

// The folder beside the conversation's transcript folder; a bad key or id fails as the store does.
tolvane::Result<fs::path> attachments_folder_beside_transcript(const fs::path& workspaces_root,
                                                               const std::string& workspace_key,
                                                               const std::string& conversation_id) {
    auto transcript = transcript::transcript_dir(workspaces_root, workspace_key, conversation_id);
    if (!transcript) return tolvane::fail(transcript.error().text());
    if (!transcript->has_parent_path()) return tolvane::fail("Invalid conversation");
    return transcript->parent_path() / "attachments";
}

fs::path attachments_meta(const fs::path& folder, const std::string& id, const char* suffix) {
    return folder / (id + suffix);
}

// Moves an attachment pending in another conversation into this one: its folder, then its
// `.pending` file; when the second rename fails the folder goes back, so it stays whole there.
tolvane::Status attachments_move_here(const Commit& commit, const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return tolvane::fail("Failed to create the attachments folder: " + platform::os_error_text(ec.value()));
    const fs::path from = *commit.staged_in / commit.id;
    fs::rename(from, commit.attachment_folder, ec);
    if (ec) return tolvane::fail("Failed to move the attachment: " + platform::os_error_text(ec.value()));
    fs::rename(attachments_meta(*commit.staged_in, commit.id, ".pending"),
               attachments_meta(folder, commit.id, ".pending"), ec);
    if (ec) {
        std::error_code back;
        fs::rename(commit.attachment_folder, from, back);
        return tolvane::fail("Failed to move the attachment: " + platform::os_error_text(ec.value()));
    }
    return {};
}

transcript::AttachmentRecord attachments_record_of(const Commit& commit) {
    const auto size = streamed_write::tree_size(commit.attachment_folder / commit.meta.name);
    transcript::AttachmentRecord record;
    record.id = commit.id;
    record.nm = commit.meta.name;
    record.k = commit.meta.kind;
    if (commit.meta.kind == AttachmentKind::folder) {
        record.files = size.files;
    } else {
        record.sz = size.bytes;
    }
    record.path = "attachments/" + commit.id + "/" + commit.meta.name;
    return record;
}

bool attachments_is_regular(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Turns `<id>.pending` into `<id>.json`. The rename claims the attachment: a remove racing the send
// claims it by removing that same marker, so exactly one of them wins it; a marker gone before the
// rename means the remove won, and the attachment is gone (no `.json` is written for it). A failed
// rename never loses the metadata: the `.json` is written first, and the `.pending` file goes only
// once the `.json` is a regular file; removing it is then the claim.
tolvane::Status attachments_commit(const Commit& commit, const fs::path& folder) {
    const fs::path pending = attachments_meta(folder, commit.id, ".pending");
    const fs::path sent = attachments_meta(folder, commit.id, ".json");
    if (is_pending(folder, commit.id) && ::rename(pending.c_str(), sent.c_str()) != 0 && errno != ENOENT) {
        auto written = tolvane::write_atomic(sent, meta_json(commit.meta));
        if (!written) return tolvane::fail("Failed to commit the attachment: " + written.error());
        if (attachments_is_regular(sent) && ::unlink(pending.c_str()) != 0 && errno == ENOENT) {
            std::error_code ec;
            fs::remove(sent, ec);
            return tolvane::fail("The attachment is gone");
        }
    }
    std::error_code ec;
    if (is_pending(folder, commit.id) || !attachments_is_regular(sent) ||
        !fs::exists(commit.attachment_folder / commit.meta.name, ec)) {
        return tolvane::fail("The attachment is gone");
    }
    return {};
}

std::vector<nlohmann::json> attachments_values(const std::vector<transcript::AttachmentRecord>& records,
                                               const fs::path& dir) {
    std::vector<nlohmann::json> values;
    for (const auto& record : records) {
        const auto slash = record.path.rfind('/');
        const std::string name = slash == std::string::npos ? record.path : record.path.substr(slash + 1);
        const std::string path = (dir / record.id / name).string();
        nlohmann::json value = nlohmann::json::object();
        value["path"] = utf8::lossy(path);
        value["kind"] = std::string(transcript::text_of(record.k));
        values.push_back(std::move(value));
    }
    return values;
}

tolvane::Result<SendAttachments> attachments_prepare(const fs::path& workspaces_root, const std::string& workspace_key,
                                                     const std::string& conversation_id,
                                                     const std::vector<std::string>& ids) {
    auto folder = attachments_dir(workspaces_root, workspace_key, conversation_id);
    if (!folder) return tolvane::fail(folder.error());
    auto commits = plan_commits(ids, *folder, workspaces_root, workspace_key);
    if (!commits) return tolvane::fail(commits.error());

    SendAttachments sent;
    for (const Commit& commit : *commits) {
        if (commit.staged_in) {
            auto moved = attachments_move_here(commit, *folder);
            if (!moved) return tolvane::fail(moved.error());
        }
        sent.records.push_back(attachments_record_of(commit));
    }
    for (const Commit& commit : *commits) {
        auto committed = attachments_commit(commit, *folder);
        if (!committed) return tolvane::fail(committed.error());
    }

    auto again = attachments_dir(workspaces_root, workspace_key, conversation_id);
    if (!again) return tolvane::fail(again.error());
    std::error_code ec;
    auto canonical = fs::canonical(*again, ec);
    sent.dir = ec ? *again : canonical;
    sent.values = attachments_values(sent.records, sent.dir);
    return sent;
}

void attachments_discard_pending(const fs::path& folder) {
    for (const auto& entry : pending_entries(folder)) withdraw(folder, entry.id);
}

timespec attachments_timespec(std::chrono::system_clock::time_point at) {
    const auto since = at.time_since_epoch();
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    timespec out{};
    out.tv_sec = static_cast<time_t>(seconds.count());
    out.tv_nsec = static_cast<long>(nanos.count());
    return out;
}

// Every listing that fails is skipped: the sweep is housekeeping and reports nothing.
template <class Each>
void attachments_each_entry(const fs::path& folder, Each each) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        each(it->path());
    }
}

// A folder the app made itself: a link (whoever put it there) is not one, and nothing is deleted
// through it.
bool attachments_own_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

void attachments_sweep(const fs::path& workspaces_root, std::chrono::system_clock::time_point cutoff) {
    const timespec limit = attachments_timespec(cutoff);
    // The root itself may be reached through a link (a data folder moved elsewhere); every folder
    // below it must be the app's own.
    attachments_each_entry(workspaces_root, [&](const fs::path& workspace) {
        if (!attachments_own_folder(workspace) || !attachments_own_folder(workspace / "conversations")) return;
        attachments_each_entry(workspace / "conversations", [&](const fs::path& conversation) {
            const fs::path folder = conversation / "attachments";
            if (!attachments_own_folder(conversation) || !attachments_own_folder(folder)) return;
            for (const auto& entry : pending_entries(folder)) {
                if (entry.modified && before_cutoff(*entry.modified, limit)) withdraw(folder, entry.id);
            }
        });
    });
}

}  // namespace

tolvane::Result<std::vector<Commit>> plan_commits(const std::vector<std::string>& ids, const fs::path& attachments_folder,
                                                  const fs::path& workspaces_root, const std::string& workspace_key) {
    std::vector<Commit> commits;
    for (const std::string& id : ids) {
        auto root = attachment_root(attachments_folder, id);
        if (!root) return tolvane::fail(root.error());
        Commit commit{id, *root, {}, std::nullopt};
        std::error_code ec;
        if (fs::is_directory(*root, ec)) {
            auto meta = read_meta(attachments_folder, id);
            if (!meta) {
                auto entry = sole_entry(*root);
                if (!entry) return tolvane::fail("The attachment is empty");
                meta = Meta{entry->is_folder ? AttachmentKind::folder : AttachmentKind::file, entry->name};
            }
            commit.meta = *meta;
        } else {
            auto elsewhere = find_pending_in_project(workspaces_root, workspace_key, id);
            if (!elsewhere) return tolvane::fail("The attachment is gone");
            auto meta = read_meta_at(attachments_meta(*elsewhere, id, ".pending"));
            if (!meta) return tolvane::fail("The attachment belongs to another chat");
            commit.meta = *meta;
            commit.staged_in = *elsewhere;
        }
        commits.push_back(std::move(commit));
    }
    return commits;
}

std::optional<fs::path> find_pending_in_project(const fs::path& workspaces_root, const std::string& workspace_key,
                                                const std::string& id) {
    if (!valid_id(id)) return std::nullopt;
    std::optional<fs::path> found;
    attachments_each_entry(workspaces_root / workspace_key / "conversations", [&](const fs::path& conversation) {
        if (found) return;
        const fs::path folder = conversation / "attachments";
        std::error_code ec;
        if (fs::is_directory(folder / id, ec) && is_pending(folder, id)) found = folder;
    });
    return found;
}

std::vector<PendingEntry> pending_entries(const fs::path& attachments_folder) {
    static constexpr std::string_view suffix = ".pending";
    std::vector<PendingEntry> entries;
    attachments_each_entry(attachments_folder, [&](const fs::path& path) {
        const std::string name = path.filename().string();
        if (name.size() <= suffix.size() || !name.ends_with(suffix) || !utf8::valid(name)) return;
        const std::string id = name.substr(0, name.size() - suffix.size());
        if (!valid_id(id)) return;
        PendingEntry entry{id, std::nullopt};
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) entry.modified = st.st_mtim;
        entries.push_back(std::move(entry));
    });
    return entries;
}

bool before_cutoff(const timespec& modified, const timespec& cutoff) {
    if (modified.tv_sec != cutoff.tv_sec) return modified.tv_sec < cutoff.tv_sec;
    return modified.tv_nsec < cutoff.tv_nsec;
}

tolvane::Hook<tolvane::Result<fs::path>(const fs::path&, const std::string&, const std::string&)> attachments_dir{
    attachments_folder_beside_transcript};

tolvane::Hook<void(const fs::path&)> discard_pending{attachments_discard_pending};

tolvane::Hook<void(const fs::path&, std::chrono::system_clock::time_point)> sweep_pending{attachments_sweep};

tolvane::Hook<tolvane::Result<SendAttachments>(const fs::path&, const std::string&, const std::string&,
                                               const std::vector<std::string>&)>
    prepare_for_send{attachments_prepare};

}  // namespace attachments
