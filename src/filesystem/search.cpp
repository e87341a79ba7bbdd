#include "filesystem/search.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "filesystem/answer_text.h"
#include "filesystem/file_paths.h"
#include "filesystem/tree.h"
#include "ground/utf8.h"
#include "logging/logging.h"
#include "filesystem/tree_walk.h"
#include "platform/folder_trail.h"
#include "platform/page_memory.h"

namespace filesystem {

namespace {

constexpr std::string_view SEARCH_LOG_TARGET = "tolvane_desktop_lib::filesystem::search";

// A folder that could not be opened or listed because the process ran short (of descriptors or
// memory), not because of anything about the folder: what it holds is unknown, and a search that
// passed it over would answer a short list as if it were whole.
bool for_want_of_resources(int code) { return code == EMFILE || code == ENFILE || code == ENOMEM; }

// Lower case as the root locale's full mapping gives it; plain ASCII (most names) without ICU.
std::string search_lower(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return utf8::lower_case(text);
    }
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

std::string search_text(std::string_view bytes) {
    return utf8::valid(bytes) ? std::string(bytes) : utf8::lossy(bytes);
}

// Where the walk puts its hits: the entry's name as text, and its path and relative path as they
// are (not yet made text).
class MatchSink {
public:
    virtual ~MatchSink() = default;
    virtual void hit(const std::string& name, std::string_view path, std::string_view relative, bool is_dir) = 0;
};

// The hits as records, appended to a list the caller owns.
class HitsSink final : public MatchSink {
public:
    explicit HitsSink(std::vector<FileMatch>& hits) : hits_(hits) {}
    void hit(const std::string& name, std::string_view path, std::string_view relative, bool is_dir) override {
        hits_.push_back(FileMatch{name, search_text(path), search_text(relative), is_dir, !utf8::valid(path)});
    }

private:
    std::vector<FileMatch>& hits_;
};

// The hits as the answer's JSON text, written as they are met: the text `to_json(hits).dump()`
// gives, without the hits or a JSON value of them ever held.
class JsonMatchSink final : public MatchSink {
public:
    JsonMatchSink() { out_.put('['); }
    void hit(const std::string& name, std::string_view path, std::string_view relative, bool is_dir) override {
        out_.next_record();
        out_.put(first_ ? "{\"name\":" : ",{\"name\":");
        first_ = false;
        out_.put_string(name);
        out_.put(",\"path\":");
        put_text(path);
        out_.put(",\"relative_path\":");
        put_text(relative);
        out_.put(is_dir ? ",\"is_dir\":true" : ",\"is_dir\":false");
        out_.put(utf8::valid(path) ? "}" : ",\"lossy_path\":true}");
    }
    std::string take() {
        out_.put(']');
        return out_.take();
    }

private:
    void put_text(std::string_view bytes) {
        if (utf8::valid(bytes)) {
            out_.put_string(bytes);
        } else {
            out_.put_string(utf8::lossy(bytes));
        }
    }
    detail::AnswerText out_;
    bool first_ = true;
};

// One folder of the walk: its entries as listed, the next one to look at, and the lengths the
// shared path texts had before the folder's own name was added (restored when it is left).
struct SearchLevel {
    std::vector<platform::ListedEntry> entries;
    std::size_t next = 0;
    std::size_t path_length = 0;
    std::size_t relative_length = 0;
    std::size_t lower_length = 0;
};

// The walk keeps its own stack of folders and holds only the nearest few open (a folder trail),
// so no depth runs it out of stack or descriptors. The paths of the folder being listed are kept
// in three texts that grow by one name on the way down and shrink on the way back up: its path as
// given, and below the root its path as text, raw and lower-cased. Lower-casing a relative path
// component by component gives the same text as lower-casing it whole: "/" ends every
// case-mapping context.
class SearchWalk {
public:
    // `found` hits are there already (a walk of a sub-folder adding to an earlier one's).
    SearchWalk(std::string_view query, std::uint64_t limit, std::uint64_t found, MatchSink& sink)
        : query_(query), limit_(limit), found_(found), sink_(sink) {}

    void run(platform::Fd top, std::string path, std::string relative, std::string lower_relative) {
        path_ = std::move(path);
        relative_ = std::move(relative);
        lower_relative_ = std::move(lower_relative);
        platform::FolderTrail trail(std::move(top));
        levels_.push_back(listed(trail));
        while (!levels_.empty() && !full() && shortage_ == 0) {
            SearchLevel& level = levels_.back();
            if (level.next == level.entries.size()) {
                leave(trail);
                continue;
            }
            visit(trail, level.entries[level.next++]);
        }
    }

    // The hits in all, the ones there before the walk included.
    std::uint64_t found() const { return found_; }
    // Why the walk stopped short of a folder for want of resources (0: it did not).
    int shortage() const { return shortage_; }
    // Entries every listing of the walk held.
    std::size_t listed() const { return listed_; }

private:
    bool full() const { return found_ >= limit_; }

    SearchLevel listed(const platform::FolderTrail& trail) {
        SearchLevel level;
        if (!trail.lost()) {
            if (auto entries = platform::list_entries(trail.current())) {
                level.entries = std::move(*entries);
                listed_ += level.entries.size();
            } else {
                note_failure(entries.error().code);
            }
        }
        return level;
    }

    void note_failure(int code) {
        if (for_want_of_resources(code) && shortage_ == 0) {
            shortage_ = code;
            logging::warn(SEARCH_LOG_TARGET, "file search stopped at " + logging::outside_value(path_) + ": " +
                                                 std::strerror(code) + "; it answers an error, not a short list");
        }
    }

    void leave(platform::FolderTrail& trail) {
        const SearchLevel& level = levels_.back();
        path_.resize(level.path_length);
        relative_.resize(level.relative_length);
        lower_relative_.resize(level.lower_length);
        levels_.pop_back();
        if (!levels_.empty()) trail.leave();
    }

    // Looks at one entry of the folder the trail stands at; enters it when it is a folder.
    void visit(platform::FolderTrail& trail, const platform::ListedEntry& entry) {
        const std::string name = search_text(entry.name);
        if (!tree_visible(name)) return;
        // Links and entries whose kind cannot be read are skipped.
        const platform::ListedKind kind =
            trail.lost() && entry.kind == platform::ListedKind::unknown ? platform::ListedKind::unknown
                                                                        : platform::resolved_kind(trail.current(), entry);
        if (kind == platform::ListedKind::link || kind == platform::ListedKind::unknown) return;
        const bool is_dir = kind == platform::ListedKind::folder;

        const std::size_t path_length = path_.size();
        const std::size_t relative_length = relative_.size();
        const std::size_t lower_length = lower_relative_.size();
        const std::string lower_name = search_lower(name);
        if (!path_.empty() && path_.back() != '/') path_ += '/';
        path_ += entry.name;
        if (!relative_.empty()) relative_ += '/';
        relative_ += entry.name;
        if (!lower_relative_.empty()) lower_relative_ += '/';
        lower_relative_ += lower_name;
        if (lower_name.find(query_) != std::string::npos || lower_relative_.find(query_) != std::string::npos) {
            sink_.hit(name, path_, relative_, is_dir);
            ++found_;
        }
        if (is_dir && !full()) {
            if (auto entered = trail.enter(entry.name); !entered) {
                note_failure(entered.error().code);
                path_.resize(path_length);
                relative_.resize(relative_length);
                lower_relative_.resize(lower_length);
                return;
            }
            SearchLevel level = listed(trail);
            level.path_length = path_length;
            level.relative_length = relative_length;
            level.lower_length = lower_length;
            levels_.push_back(std::move(level));
            return;
        }
        path_.resize(path_length);
        relative_.resize(relative_length);
        lower_relative_.resize(lower_length);
    }

    std::string_view query_;
    std::uint64_t limit_;
    std::uint64_t found_;
    int shortage_ = 0;
    std::size_t listed_ = 0;
    MatchSink& sink_;
    std::vector<SearchLevel> levels_;
    std::string path_;
    std::string relative_;
    std::string lower_relative_;
};

// The path of `folder` below `root`, component by component; the whole of `folder` when it does
// not lie below `root`.
std::string relative_below(const std::filesystem::path& folder, const std::filesystem::path& root) {
    auto f = folder.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++f) {
        if (r->empty() && std::next(r) == root.end()) break;  // a trailing "/" of the root
        if (f == folder.end() || *f != *r) return folder.native();
    }
    std::string relative;
    for (; f != folder.end(); ++f) {
        if (f->empty()) continue;
        if (!relative.empty()) relative += '/';
        relative += f->native();
    }
    return relative;
}

// How a walk ended: the hits in all, and why it stopped short for want of resources (0: it
// did not).
struct SearchOutcome {
    std::uint64_t found = 0;
    int shortage = 0;
};

// The walk of `folder` into `sink`, `found` hits being there already.
SearchOutcome walk_matches(const std::filesystem::path& folder, const std::filesystem::path& root,
                           std::string_view lower_query, std::uint64_t limit, std::uint64_t found, MatchSink& sink) {
    if (found >= limit) return {found, 0};
    auto top = platform::open_folder(folder);
    if (!top) return {found, for_want_of_resources(top.error().code) ? top.error().code : 0};
    std::string relative = relative_below(folder, root);
    std::string lower_relative = search_lower(search_text(relative));
    SearchOutcome outcome;
    std::size_t listed = 0;
    {
        SearchWalk walk(lower_query, limit, found, sink);
        walk.run(std::move(*top), folder.native(), std::move(relative), std::move(lower_relative));
        outcome = {walk.found(), walk.shortage()};
        listed = walk.listed();
    }
    // The walk's listings are gone by now, however few hits it made.
    if (listed >= detail::GIVE_BACK_AFTER_LISTED) platform::give_free_memory_back();
    return outcome;
}

tolvane::Err<std::string> search_shortage(int code) {
    return tolvane::fail(std::string(CANNOT_OPEN_PREFIX) + std::strerror(code));
}

}  // namespace

// The command's steps 2 and 3: the folder test and the lower-cased query.
tolvane::Result<std::string> checked_query(const std::filesystem::path& working_dir, std::string_view query) {
    if (auto refused = detail::shown_alike_refusal(working_dir.native())) return tolvane::fail(std::move(*refused));
    struct stat st{};
    if (::stat(working_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return tolvane::fail(std::string(NOT_A_DIRECTORY));
    return utf8::lower_case(query);
}

void collect_file_matches(const std::filesystem::path& folder, const std::filesystem::path& root,
                          std::string_view lower_query, std::uint64_t limit, std::vector<FileMatch>& hits) {
    HitsSink sink(hits);
    walk_matches(folder, root, lower_query, limit, hits.size(), sink);
}

namespace {

// The walk the command makes: as `collect_file_matches`, failing where that stops short.
tolvane::Status collect_all_matches(const std::filesystem::path& root, std::string_view lower_query,
                                    std::uint64_t limit, std::vector<FileMatch>& hits) {
    HitsSink sink(hits);
    const SearchOutcome outcome = walk_matches(root, root, lower_query, limit, 0, sink);
    if (outcome.shortage != 0) return search_shortage(outcome.shortage);
    return {};
}

}  // namespace

tolvane::Result<std::vector<FileMatch>> search_files(const std::filesystem::path& working_dir, std::string_view query,
                                                     std::uint64_t limit) {
    auto lower_query = checked_query(working_dir, query);
    if (!lower_query) return tolvane::fail(lower_query.error());
    std::vector<FileMatch> hits;
    if (auto walked = collect_all_matches(working_dir, *lower_query, limit, hits); !walked)
        return tolvane::fail(walked.error());
    return hits;
}

tolvane::Result<SearchText> write_search_json(const std::filesystem::path& working_dir, std::string_view query,
                                              std::uint64_t limit) {
    auto lower_query = checked_query(working_dir, query);
    if (!lower_query) return tolvane::fail(lower_query.error());
    JsonMatchSink sink;
    const SearchOutcome outcome = walk_matches(working_dir, working_dir, *lower_query, limit, 0, sink);
    if (outcome.shortage != 0) return search_shortage(outcome.shortage);
    return SearchText{sink.take(), static_cast<std::size_t>(outcome.found)};
}

nlohmann::ordered_json to_json(const std::vector<FileMatch>& hits) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const FileMatch& hit : hits) {
        out.push_back({{"name", hit.name},
                       {"path", hit.path},
                       {"relative_path", hit.relative_path},
                       {"is_dir", hit.is_dir}});
        if (hit.lossy_path) out.back()["lossy_path"] = true;
    }
    return out;
}

}  // namespace filesystem
