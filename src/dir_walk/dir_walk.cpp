#include "dir_walk/dir_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "gitignore/gitignore.h"
#include "gitignore/walk_support.h"

namespace dir_walk {
namespace fs = std::filesystem;
using gitignore::Match;
using gitignore::Rules;

namespace {

// A repository met by the walk: its work tree (as a length of the walk's absolute path) and the
// rule files that apply to everything inside it.
struct Repo {
    std::size_t base_len = 0;
    std::vector<Rules> excludes;  // `info/exclude` of the git dir, then of the common dir
};

// The ignore files of one folder on the way from the file system's root to the entry.
struct Frame {
    std::size_t base_len = 0;  // the folder's absolute path is the walk buffer's first base_len bytes
    std::optional<Rules> ignore;
    std::optional<Rules> git_ignore;
    bool git_top = false;  // a `.git` entry is here: `.gitignore` files above stop applying
    std::shared_ptr<const Repo> repo;  // the repository the folder lies in, or none
};

struct Item {
    std::uint32_t offset;
    std::uint32_t length;
    unsigned char type;
};

// One folder being walked: its names read in one pass (the folder is closed before its children
// are entered, so deep trees hold no descriptors), reused for the next folder at the same depth.
struct Level {
    std::string names;
    std::vector<Item> items;
    std::size_t next = 0;
    std::size_t rel_len = 0;
    std::size_t depth = 0;
    Frame frame;
};

FileType type_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return FileType::dir;
    if (S_ISREG(mode)) return FileType::file;
    if (S_ISLNK(mode)) return FileType::symlink;
    return FileType::other;
}

std::string normal_absolute(const fs::path& root) {
    std::error_code ec;
    fs::path abs = fs::absolute(root, ec);
    if (ec) abs = root;
    std::string text = abs.lexically_normal().string();
    while (!text.empty() && text.back() == '/') text.pop_back();  // "/" becomes "", its children "/x"
    return text;
}

class Walker {
public:
    Walker(const fs::path& root, const Options& options, const std::function<Control(const Entry&)>& on_entry,
           const std::function<Control(const std::string&)>& on_error)
        : root_(root), options_(options), on_entry_(on_entry), on_error_(on_error) {}

    void run() {
        abs_ = normal_absolute(root_);
        const std::string root_text = root_.string();
        user_prefix_ = root_text;
        if (!user_prefix_.empty() && user_prefix_.back() != '/') user_prefix_ += '/';

        struct stat st {};
        if (::lstat(root_.c_str(), &st) != 0) {
            error(root_text, errno);
            return;
        }
        entry_.path = root_;
        entry_.relative.clear();
        entry_.name = fs::path(abs_.empty() ? "/" : abs_).filename().string();
        if (entry_.name.empty()) entry_.name = "/";
        entry_.depth = 0;
        entry_.type = type_of_mode(st.st_mode);
        if (on_entry_(entry_) == Control::stop) return;

        bool is_dir = S_ISDIR(st.st_mode);
        if (S_ISLNK(st.st_mode)) {
            // The root is what the caller asked for: a link to a folder is walked as that folder.
            struct stat target {};
            is_dir = ::stat(root_.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        }
        if (!is_dir) return;

        if (needs_git_rules()) {
            if (auto repo = gitignore::repository_of(abs_.empty() ? fs::path("/") : fs::path(abs_))) {
                std::string top = repo->work_tree.lexically_normal().string();
                while (!top.empty() && top.back() == '/') top.pop_back();
                if (abs_.compare(0, top.size(), top) == 0 && (abs_.size() == top.size() || abs_[top.size()] == '/'))
                    root_repo_ = make_repo(*repo, top.size());
            }
        }
        if (options_.parents && !load_parents()) return;
        if (enter(0, 0, root_repo_) == Entered::yes) loop();
    }

private:
    bool needs_git_rules() const { return options_.git_ignore || options_.git_exclude || options_.git_global; }

    std::shared_ptr<const Repo> make_repo(const gitignore::Repository& repo, std::size_t base_len) {
        auto out = std::make_shared<Repo>();
        out->base_len = base_len;
        if (options_.git_exclude) {
            add_rule_file(out->excludes, repo.work_tree, repo.git_dir / "info" / "exclude");
            if (repo.common_dir != repo.git_dir)
                add_rule_file(out->excludes, repo.work_tree, repo.common_dir / "info" / "exclude");
        }
        if (options_.git_global && !global_loaded_) {
            global_loaded_ = true;
            if (auto file = gitignore::global_excludes_file()) {
                // git reads a relative setting from the work tree's top, where it runs.
                if (file->is_relative()) file = repo.work_tree / *file;
                std::string text;
                if (gitignore::read_rule_file(*file, text, gitignore::Links::yes) == 0)
                    global_ = Rules::parse(repo.work_tree, text);
            }
        }
        return out;
    }

    // Reads one rule file; a missing one is normal, an unreadable one is reported and passed over.
    // A link (in the tree), a pipe or device, or a file over git's size limit (warned about by the
    // reader) is no rule file and passed over quietly.
    std::optional<Rules> rule_file(const fs::path& base, const fs::path& file, bool& stop,
                                   gitignore::Links links = gitignore::Links::no) {
        std::string text;
        const int err = gitignore::read_rule_file(file, text, links);
        if (err == 0) return Rules::parse(base, text);
        if (err != ENOENT && err != ENOTDIR && err != EISDIR && err != ELOOP && err != EINVAL && err != EFBIG)
            stop = error(file.string(), err);
        return std::nullopt;
    }
    void add_rule_file(std::vector<Rules>& into, const fs::path& base, const fs::path& file) {
        bool ignored_stop = false;  // a walk not yet started: an unreadable exclude file is just skipped
        if (auto rules = rule_file(base, file, ignored_stop, gitignore::Links::yes)) into.push_back(std::move(*rules));
    }

    // The ignore files of the folders above the root: `.ignore` everywhere, `.gitignore` from the
    // repository's top down.
    bool load_parents() {
        std::vector<std::size_t> ends;
        for (std::size_t i = 0; i < abs_.size(); ++i)
            if (abs_[i] == '/') ends.push_back(i);  // "/a/b": "" (the file system's root), "/a"
        for (std::size_t end : ends) {
            Frame frame;
            frame.base_len = end;
            const fs::path folder = end == 0 ? fs::path("/") : fs::path(abs_.substr(0, end));
            bool stop = false;
            if (options_.ignore_files) frame.ignore = rule_file(folder, folder / ".ignore", stop);
            if (stop) return false;
            if (root_repo_ && options_.git_ignore && end >= root_repo_->base_len) {
                frame.git_ignore = rule_file(folder, folder / ".gitignore", stop);
                if (stop) return false;
                frame.git_top = end == root_repo_->base_len;
            }
            if (frame.ignore || frame.git_ignore) parents_.push_back(std::move(frame));
        }
        return true;
    }

    Level& level_at(std::size_t index) {
        while (levels_.size() <= index) levels_.push_back(std::make_unique<Level>());
        return *levels_[index];
    }

    // Below the root a folder is opened without following a link, so one swapped in for a folder
    // after it was listed is not entered.
    DIR* open_folder(std::size_t depth) const {
        const char* path = abs_.empty() ? "/" : abs_.c_str();
        if (depth == 0) return ::opendir(path);
        const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return nullptr;
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            const int err = errno;
            ::close(fd);
            errno = err;
        }
        return dir;
    }

    enum class Entered { yes, passed_over, stopped };

    // Lists the folder now in the buffers and makes it the level at `index`.
    Entered enter(std::size_t index, std::size_t depth, std::shared_ptr<const Repo> repo) {
        DIR* dir = open_folder(depth);
        if (!dir) return error(shown_path(), errno) ? Entered::stopped : Entered::passed_over;
        Level& level = level_at(index);
        level.names.clear();
        level.items.clear();
        level.next = 0;
        level.rel_len = rel_.size();
        level.depth = depth;
        bool has_ignore = false, has_git_ignore = false, has_git = false;
        while (true) {
            errno = 0;
            const dirent* e = ::readdir(dir);
            if (!e) {
                if (errno != 0) {
                    const int err = errno;
                    ::closedir(dir);
                    if (error(shown_path(), err)) return Entered::stopped;
                    dir = nullptr;
                }
                break;
            }
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            const std::size_t length = std::strlen(name);
            if (name[0] == '.') {
                const std::string_view n(name, length);
                has_ignore = has_ignore || n == ".ignore";
                has_git_ignore = has_git_ignore || n == ".gitignore";
                has_git = has_git || n == ".git";
            }
            level.items.push_back({static_cast<std::uint32_t>(level.names.size()), static_cast<std::uint32_t>(length),
                                   e->d_type});
            level.names.append(name, length + 1);
        }
        if (dir) ::closedir(dir);

        Frame& frame = level.frame;
        frame.base_len = abs_.size();
        frame.ignore.reset();
        frame.git_ignore.reset();
        frame.git_top = has_git;
        if (has_git && depth > 0 && needs_git_rules()) {
            const fs::path here(abs_);
            if (auto nested = gitignore::repository_in(here)) repo = make_repo(*nested, abs_.size());
        }
        frame.repo = std::move(repo);
        const fs::path folder = abs_.empty() ? fs::path("/") : fs::path(abs_);
        bool stop = false;
        if (has_ignore && options_.ignore_files) frame.ignore = rule_file(folder, folder / ".ignore", stop);
        if (!stop && has_git_ignore && options_.git_ignore && frame.repo)
            frame.git_ignore = rule_file(folder, folder / ".gitignore", stop);
        return stop ? Entered::stopped : Entered::yes;
    }

    // Whether the entry now in the buffers is ignored, asking the deepest folder's files first.
    bool ignored(std::size_t level_index, bool is_dir) const {
        const std::string_view abs = abs_;
        bool saw_git = false;
        auto ask = [&](const Frame& f, Match& m) {
            const std::string_view rel = abs.substr(f.base_len + 1);
            if (f.ignore && (m = f.ignore->matched_relative(rel, is_dir)) != Match::none) return true;
            if (!saw_git && f.git_ignore && (m = f.git_ignore->matched_relative(rel, is_dir)) != Match::none)
                return true;
            saw_git = saw_git || f.git_top;
            return false;
        };
        Match m = Match::none;
        for (std::size_t i = level_index + 1; i-- > 0;)
            if (ask(levels_[i]->frame, m)) return m == Match::ignore;
        for (std::size_t i = parents_.size(); i-- > 0;)
            if (ask(parents_[i], m)) return m == Match::ignore;
        const Repo* repo = levels_[level_index]->frame.repo.get();
        if (!repo) return false;
        const std::string_view rel = abs.substr(repo->base_len + 1);
        for (const Rules& rules : repo->excludes)
            if ((m = rules.matched_relative(rel, is_dir)) != Match::none) return m == Match::ignore;
        if (global_ && (m = global_->matched_relative(rel, is_dir)) != Match::none) return m == Match::ignore;
        return false;
    }

    void loop() {
        std::size_t top = 1;  // levels in use
        while (top > 0) {
            Level& level = *levels_[top - 1];
            if (level.next == level.items.size()) {
                --top;
                continue;
            }
            const Item item = level.items[level.next++];
            const std::string_view name(level.names.data() + item.offset, item.length);
            const std::size_t depth = level.depth + 1;
            abs_.resize(level.frame.base_len);
            abs_ += '/';
            abs_ += name;
            rel_.resize(level.rel_len);
            if (!rel_.empty()) rel_ += '/';
            rel_ += name;

            FileType type;
            switch (item.type) {
            case DT_DIR: type = FileType::dir; break;
            case DT_REG: type = FileType::file; break;
            case DT_LNK: type = FileType::symlink; break;
            case DT_UNKNOWN: {
                struct stat st {};
                if (::lstat(abs_.c_str(), &st) != 0) {
                    if (error(shown_path(), errno)) return;
                    continue;
                }
                type = type_of_mode(st.st_mode);
                break;
            }
            default: type = FileType::other; break;
            }

            if (!options_.hidden && name.front() == '.') continue;
            const bool is_dir = type == FileType::dir;
            if (ignored(top - 1, is_dir)) continue;

            entry_.path = user_prefix_ + rel_;
            entry_.relative = rel_;
            entry_.name.assign(name);
            entry_.depth = depth;
            entry_.type = type;
            if (options_.filter_entry && !options_.filter_entry(entry_)) continue;
            if (on_entry_(entry_) == Control::stop) return;
            if (is_dir) {
                const Entered entered = enter(top, depth, level.frame.repo);
                if (entered == Entered::stopped) return;
                if (entered == Entered::yes) ++top;
            }
        }
    }

    std::string shown_path() const { return rel_.empty() ? root_.string() : user_prefix_ + rel_; }

    // Reports a failure; true when the caller asked to stop.
    bool error(const std::string& path, int err) const {
        if (!on_error_) return false;
        char buffer[256];
        return on_error_(path + ": " + ::strerror_r(err, buffer, sizeof buffer)) == Control::stop;
    }

    const fs::path& root_;
    const Options& options_;
    const std::function<Control(const Entry&)>& on_entry_;
    const std::function<Control(const std::string&)>& on_error_;

    std::string abs_;          // the current entry's absolute path
    std::string rel_;          // the current entry's path relative to the root
    std::string user_prefix_;  // the root as given, ending in "/"
    Entry entry_;
    std::vector<std::unique_ptr<Level>> levels_;
    std::vector<Frame> parents_;
    std::shared_ptr<const Repo> root_repo_;
    std::optional<Rules> global_;
    bool global_loaded_ = false;
};

}  // namespace

void walk(const fs::path& root, const Options& options, const std::function<Control(const Entry& entry)>& on_entry,
          const std::function<Control(const std::string& error)>& on_error) {
    Walker(root, options, on_entry, on_error).run();
}

}  // namespace dir_walk
