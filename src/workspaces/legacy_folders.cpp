#include "workspaces/legacy_folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "legacy_layout/legacy_layout.h"
#include "libgit/libgit.h"
#include "ground/utf8.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "platform/dirfd.h"
#include "platform/write_beside.h"
#include "private_folders/project_hash.h"
#include "private_folders/repository_attributes.h"
#include "workspaces/legacy.h"
#include "private_folders/private_folders.h"
#include "workspaces/record.h"
#include "workspaces/workspaces.h"

namespace workspaces::first_run::folders {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view FOLDERS_TARGET = "tolvane_desktop_lib::workspaces::first_run::folders";

void folders_warn(const std::string& message) { logging::warn(FOLDERS_TARGET, message); }

// Whether anything stands at `path` (the link itself counts).
bool stands(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// A folder itself, not a link to one: links inside the earlier repository are copied as links and
// may name any folder, which a relinking must not write into.
bool is_own_folder(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The project keys of the workspace at `path`: its own and those of every spelling paired with it,
// each once, in ascending byte order.
std::vector<std::string> project_keys_of(const std::string& path,
                                         const std::vector<std::pair<std::string, std::string>>& known) {
    std::set<std::string> keys{private_folders::project_hash_str(path)};
    for (const auto& [spelling, workspace] : known)
        if (workspace == path) keys.insert(private_folders::project_hash_str(spelling));
    return {keys.begin(), keys.end()};
}

// The repository a workspace gets when it is first opened: no linked worktree, one reference, and
// `main` at a parentless commit of the empty tree. Only such a one may give way to the older one.
bool fresh_empty_repository(const fs::path& git) {
    libgit::init();
    git_repository* raw = nullptr;
    if (git_repository_open_ext(&raw, git.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return false;
    libgit::Repository repo(raw);
    git_strarray names{};
    if (git_worktree_list(&names, repo.get()) != 0) return false;
    const std::size_t worktrees = names.count;
    git_strarray_dispose(&names);
    if (worktrees != 0) return false;
    if (git_reference_list(&names, repo.get()) != 0) return false;
    const std::size_t references = names.count;
    git_strarray_dispose(&names);
    if (references != 1) return false;
    git_oid id{};
    if (git_reference_name_to_id(&id, repo.get(), "refs/heads/main") != 0) return false;
    git_commit* commit_raw = nullptr;
    if (git_commit_lookup(&commit_raw, repo.get(), &id) != 0) return false;
    libgit::Commit commit(commit_raw);
    if (git_commit_parentcount(commit.get()) != 0) return false;
    git_tree* tree_raw = nullptr;
    if (git_commit_tree(&tree_raw, commit.get()) != 0) return false;
    libgit::Tree tree(tree_raw);
    return git_tree_entrycount(tree.get()) == 0;
}

// The settings of a copied repository that this build keeps: what the repository needs to be read.
// Every other one goes, since the earlier folder is outside input and many settings name commands
// that git runs (content filters, external diffs, editors) or files it reads (includes).
bool kept_setting(std::string_view name) {
    // `core.autocrlf` is one this build sets on its own repositories (snapshots keep the folder's
    // bytes as they are); `core.sparsecheckout` decides which files a session shows.
    for (std::string_view kept : {"core.repositoryformatversion", "core.bare", "core.filemode", "core.logallrefupdates",
                                  "core.ignorecase", "core.precomposeunicode", "core.symlinks", "core.autocrlf",
                                  "core.sparsecheckout", "extensions.objectformat", "extensions.refstorage",
                                  "extensions.worktreeconfig"})
        if (name == kept) return true;
    return false;
}

bool plain_setting_value(std::string_view value) {
    return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Writes a settings file of the copied repository again with only the kept settings.
tolvane::Status keep_plain_settings_in(const fs::path& file) {
    libgit::init();
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> sections;
    if (stands(file)) {
        git_config* raw = nullptr;
        if (git_config_open_ondisk(&raw, file.c_str()) != 0) return tolvane::fail("the settings of the gitdir do not read");
        std::unique_ptr<git_config, void (*)(git_config*)> config(raw, git_config_free);
        git_config_iterator* it_raw = nullptr;
        if (git_config_iterator_new(&it_raw, config.get()) != 0) return tolvane::fail("the settings of the gitdir do not read");
        std::unique_ptr<git_config_iterator, void (*)(git_config_iterator*)> it(it_raw, git_config_iterator_free);
        git_config_entry* entry = nullptr;
        while (git_config_next(&entry, it.get()) == 0) {
            const std::string_view name = entry->name;
            if (!kept_setting(name) || entry->value == nullptr || !plain_setting_value(entry->value)) continue;
            const auto dot = name.find('.');
            sections[std::string(name.substr(0, dot))].emplace_back(std::string(name.substr(dot + 1)), entry->value);
        }
    }
    std::string text;
    for (const auto& [section, entries] : sections) {
        text += "[" + section + "]\n";
        for (const auto& [key, value] : entries) text += "\t" + key + " = " + value + "\n";
    }
    return tolvane::write_atomic(file, text);
}

tolvane::Status keep_plain_settings(const fs::path& repo) { return keep_plain_settings_in(repo / "config"); }

// The per-worktree settings (`config.worktree` of the repository and of each of its worktrees,
// read by git when the repository says `extensions.worktreeConfig`) go through the same list: one
// may name a command as well as `config` can (a file monitor, a filter). Links are gone by now.
tolvane::Status keep_plain_worktree_settings(const fs::path& repo) {
    std::vector<fs::path> files{repo / "config.worktree"};
    std::error_code ec;
    for (fs::directory_iterator it(repo / "worktrees", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        files.push_back(it->path() / "config.worktree");
    if (ec && ec != std::errc::no_such_file_or_directory)
        return tolvane::fail("the worktrees of the gitdir are not read: " + ec.message());
    for (const auto& file : files) {
        if (!stands(file)) continue;
        if (is_own_folder(file)) {
            fs::remove_all(file, ec);
            if (ec) return tolvane::fail("the settings of a worktree stay: " + ec.message());
            continue;
        }
        if (auto kept = keep_plain_settings_in(file); !kept) return kept;
    }
    return {};
}

// The repository reads this build's own attributes, as every private repository does: those of
// the earlier folder could name a content filter for every file.
tolvane::Status own_attributes(const fs::path& repo) {
    std::error_code ec;
    const fs::path file = repo / "info" / "attributes";
    if (is_own_folder(file)) fs::remove_all(file, ec);
    if (ec) return tolvane::fail("the attributes of the gitdir stay: " + ec.message());
    return private_folders::keep_files_as_they_are(repo);
}

// Removes every link inside a copied repository (its links are kept as links by the copy). git
// writes its index, refs and settings through a link, so one planted in the earlier repository
// would have git in a session replace or create the file it names; git itself makes none there.
tolvane::Status drop_links(const fs::path& repo) {
    std::vector<fs::path> links;
    std::error_code ec;
    fs::recursive_directory_iterator it(repo, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_symlink(ec)) links.push_back(it->path());
        if (ec) break;
    }
    if (ec) return tolvane::fail("the links of the gitdir are not read: " + ec.message());
    for (const auto& link : links) {
        if (!fs::remove(link, ec) && ec) return tolvane::fail("a link in the gitdir stays: " + ec.message());
    }
    return {};
}

// A git folder of its own, whose settings are its own: a `commondir` in it would have git read the
// settings (and refs and objects) of a repository anywhere on the disk.
tolvane::Status drop_commondir(const fs::path& gitdir) {
    if (!stands(gitdir / "commondir")) return {};
    folders_warn("workspaces: " + logging::outside_value((gitdir / "commondir").native()) +
                 " names a repository outside the copied one; it is not kept");
    std::error_code ec;
    fs::remove_all(gitdir / "commondir", ec);
    if (ec) return tolvane::fail("the commondir of a gitdir stays: " + ec.message());
    return {};
}

// Whether `path` is a link, which the adoption does not follow: a link in the place of a project
// key's folder of sessions or conversations would have every entry of the folder it names (the
// home folder, ~/.ssh) copied into the account's data. Logged as it is passed over.
bool passed_over_as_link(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    folders_warn("workspaces: " + logging::outside_value(path.native()) + " is a link; it is not copied");
    return true;
}

// Whether `folder` is a git folder: it holds a `HEAD` and a `config` file of its own.
bool is_gitdir(const fs::path& folder) {
    struct stat head {};
    struct stat config {};
    return is_own_folder(folder) && ::lstat((folder / "HEAD").c_str(), &head) == 0 && S_ISREG(head.st_mode) &&
           ::lstat((folder / "config").c_str(), &config) == 0 && S_ISREG(config.st_mode);
}

// The git folders of submodules below `gitdir`: git keeps one per submodule in `modules/<name>` of
// the repository's or a worktree's git folder (the name may hold slashes), and those keep their
// own submodules the same way. Links are not followed.
void find_module_gitdirs(const fs::path& gitdir, std::vector<fs::path>& found) {
    std::vector<fs::path> roots{gitdir / "modules"};
    std::error_code ec;
    for (fs::directory_iterator it(gitdir / "worktrees", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        roots.push_back(it->path() / "modules");
    for (const fs::path& root : roots) {
        if (!is_own_folder(root)) continue;
        std::error_code walk_ec;
        for (fs::recursive_directory_iterator it(root, walk_ec), end; !walk_ec && it != end; it.increment(walk_ec)) {
            if (!is_gitdir(it->path())) continue;
            it.disable_recursion_pending();
            found.push_back(it->path());
            find_module_gitdirs(it->path(), found);
        }
    }
}

// A git folder that the copied repository holds or a copied session nests: what git reads of it
// names no command. Its settings go through the list of plain settings, its hooks go, and so does
// a `commondir`, which would have git read the settings of a repository anywhere on the disk;
// links in it go first, so that nothing is written through one.
tolvane::Status keep_gitdir_plain(const fs::path& gitdir) {
    if (auto dropped = drop_links(gitdir); !dropped) return dropped;
    if (auto own = drop_commondir(gitdir); !own) return own;
    if (auto kept = keep_plain_settings(gitdir); !kept) return kept;
    std::error_code ec;
    fs::remove_all(gitdir / "hooks", ec);
    if (ec) return tolvane::fail("the hooks of a nested gitdir stay: " + ec.message());
    return keep_plain_worktree_settings(gitdir);
}

// The git folder a `.git` file names ("gitdir: <path>", relative to the file's folder), or none.
std::optional<fs::path> named_gitdir(const fs::path& file) {
    std::string text;
    if (tolvane::read_regular_file(file, text, 1 << 16, true) != 0) return std::nullopt;
    if (!text.starts_with("gitdir: ")) return std::nullopt;
    std::string named = text.substr(8);
    while (!named.empty() && (named.back() == '\n' || named.back() == '\r')) named.pop_back();
    if (named.empty()) return std::nullopt;
    const fs::path path = fs::path(named).is_absolute() ? fs::path(named) : file.parent_path() / named;
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) return std::nullopt;
    return resolved;
}

// Repositories nested in a copied session (a clone among its files, a submodule): git runs inside
// them for every `git status` of the session that records one as a submodule, with their settings.
// A nested `.git` folder is made plain; a `.git` file stays only when it names one of the copied
// repository's submodule folders (made plain with the repository); a `.git` link, or a file that
// names a folder anywhere else, goes (the files of the nested work tree stay).
tolvane::Status keep_nested_repositories_plain(const fs::path& session, const std::vector<fs::path>& module_gitdirs) {
    std::vector<fs::path> plain;
    std::vector<fs::path> dropped;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(session, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it->path().filename() != ".git" || it->path().parent_path() == session) continue;
        std::error_code type_ec;
        const fs::file_type type = it->symlink_status(type_ec).type();
        if (type == fs::file_type::directory) {
            it.disable_recursion_pending();
            plain.push_back(it->path());
        } else if (type == fs::file_type::regular) {
            const auto named = named_gitdir(it->path());
            std::error_code same_ec;
            const bool kept = named && std::any_of(module_gitdirs.begin(), module_gitdirs.end(), [&](const fs::path& g) {
                                  return fs::equivalent(*named, g, same_ec);
                              });
            if (!kept) dropped.push_back(it->path());
        } else {
            dropped.push_back(it->path());
        }
    }
    if (ec) return tolvane::fail("the nested repositories of a session are not read: " + ec.message());
    for (const fs::path& gitdir : plain)
        if (auto kept = keep_gitdir_plain(gitdir); !kept) return kept;
    for (const fs::path& entry : dropped) {
        folders_warn("workspaces: " + logging::outside_value(entry.native()) +
                     " names a repository outside the copied one; it is not kept");
        fs::remove(entry, ec);
        if (ec) return tolvane::fail("a nested repository's link stays: " + ec.message());
    }
    return {};
}

// A session worktree's `.git` file naming its own repository folder `worktree`, written through the
// restore stage of that folder: no name but ".git" is ever made at the worktree's top (the plain
// atomic write's temporary, named there for the instant before its rename, stayed behind a process
// killed in that instant, and the session's next checkpoint took it for a file of the user's).
tolvane::Status write_worktree_link(const fs::path& target, const fs::path& worktree) {
    // The session's folder itself: a link put in its place would have the file written into
    // whatever folder it names.
    auto sessions = platform::open_folder(target.parent_path());
    if (!sessions) return tolvane::fail(sessions.error().text());
    auto top = platform::open_folder_at(*sessions, target.filename().native());
    if (!top) return tolvane::fail(top.error().text());
    platform::WriteStage stage(worktree / private_folders::RESTORE_STAGING, target);
    // A `.git` file holds a path and nothing else: readable as git's own are.
    return platform::write_file_whole(stage, *top, ".git", "gitdir: " + worktree.native() + "\n", 0644);
}

// One project key's repository and sessions into the private folder `own`. False when the step
// failed; `answer` also turns false when an empty repository could not be cleared away.
bool repository_step(const fs::path& legacy, const std::string& key, const fs::path& own, bool& answer) {
    const fs::path legacy_repo = legacy / "git" / key;
    const fs::path legacy_worktrees = legacy / "worktrees" / key;
    const fs::path repo = own / "git";
    const fs::path sessions = own / "sessions";
    const fs::path marker = own / "git.copying";
    // A link in the repository's place is not the earlier repository; the copy passes it over.
    const bool legacy_has_repo = is_own_folder(legacy_repo);
    std::error_code ec;

    if (legacy_has_repo && fresh_empty_repository(repo)) {
        fs::remove_all(repo, ec);
        if (ec) {
            folders_warn("workspaces: an empty gitdir stays: " + ec.message());
            answer = false;
        }
    }

    if (stands(marker)) {
        logging::info(FOLDERS_TARGET, "workspaces: a gitdir copy did not finish; it runs again");
        std::string text;
        if (const int err = tolvane::read_regular_file(marker, text, 1 << 20, true); err != 0) {
            folders_warn("workspaces: the mark of a gitdir copy does not read: " + std::system_category().message(err));
            return false;
        }
        if (!remove_all(discard_unfinished_copy(text, sessions, repo))) return false;
        if (!remove_all({marker})) return false;
    }

    if (legacy_has_repo && stands(repo) && !is_folder(repo)) {
        folders_warn("workspaces: a file holds the place of the gitdir; the copy waits");
        return false;
    }

    bool marker_written = false;
    if (legacy_has_repo && !stands(repo)) {
        if (auto started = start_copy(legacy_worktrees, marker); !started) {
            folders_warn("workspaces: the gitdir copy does not start: " + started.error());
            return false;
        }
        marker_written = true;
    }

    auto copied = legacy_layout::copy(legacy_repo, repo);
    if (!copied) {
        folders_warn("workspaces: " + copied.error());
        if (marker_written) remove_all({marker});
        return false;
    }
    const bool repo_copied = *copied;

    std::vector<fs::path> made;
    // Takes back what this run made, so that a failed step leaves no repository without its sessions.
    auto undo = [&] {
        bool removed = true;
        for (const auto& path : made) removed = remove_all({path}) && removed;
        removed = remove_all({repo}) && removed;
        if (removed && marker_written) remove_all({marker});
    };
    if (repo_copied != marker_written) {
        if (repo_copied) undo();
        else remove_all({marker});
        return false;
    }

    auto failed = [&] {
        if (repo_copied) undo();
        else if (marker_written) remove_all({marker});
        return false;
    };
    if (repo_copied) {
        if (auto own_settings = drop_commondir(repo); !own_settings) {
            folders_warn("workspaces: " + own_settings.error());
            return failed();
        }
        if (auto kept = keep_plain_settings(repo); !kept) {
            folders_warn("workspaces: " + kept.error());
            return failed();
        }
        // Its hooks would run for any git in a session, the agent's own included.
        fs::remove_all(repo / "hooks", ec);
        if (ec) {
            folders_warn("workspaces: the hooks of the gitdir stay: " + ec.message());
            return failed();
        }
        if (auto dropped = drop_links(repo); !dropped) {
            folders_warn("workspaces: " + dropped.error());
            return failed();
        }
        if (auto kept = keep_plain_worktree_settings(repo); !kept) {
            folders_warn("workspaces: " + kept.error());
            return failed();
        }
        if (auto attributes = own_attributes(repo); !attributes) {
            folders_warn("workspaces: " + attributes.error());
            return failed();
        }
        std::vector<fs::path> modules;
        find_module_gitdirs(repo, modules);
        for (const fs::path& module : modules) {
            if (auto kept = keep_gitdir_plain(module); !kept) {
                folders_warn("workspaces: " + kept.error());
                return failed();
            }
        }
    }
    std::vector<fs::path> module_gitdirs;
    find_module_gitdirs(repo, module_gitdirs);
    if (passed_over_as_link(legacy_worktrees)) {
        if (marker_written) remove_all({marker});
        return true;
    }
    fs::directory_iterator entries(legacy_worktrees, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        folders_warn("workspaces: " + legacy_worktrees.string() + ": " + ec.message());
        return failed();
    }
    if (!ec) {
        for (; entries != fs::directory_iterator(); entries.increment(ec)) {
            if (ec) break;
            const fs::path source = entries->path();
            const fs::path name = source.filename();
            const fs::path worktree = repo / "worktrees" / name;
            if (!is_own_folder(repo / "worktrees") || !is_own_folder(worktree)) continue;
            const fs::path target = sessions / name;
            auto session = legacy_layout::copy(source, target);
            if (!session) {
                folders_warn("workspaces: " + session.error());
                return failed();
            }
            if (*session) made.push_back(target);
            // A link in the session's place is no session of this folder's, whatever it names.
            if (!is_own_folder(target)) {
                if (!is_own_folder(source)) continue;
                folders_warn("workspaces: a file holds the place of " + logging::outside_value(name.native()) + "; the copy waits");
                return failed();
            }
            // Found a folder of its own before the session's copy, which takes long enough for a
            // link to be put in its place: the links below (and the stage's folder, emptied and
            // removed) would be written through it into whatever folder it names.
            if (!is_own_folder(worktree)) {
                folders_warn("workspaces: the repository folder of session " + logging::outside_value(name.native()) +
                             " is no longer a folder of its own; the copy waits");
                return failed();
            }
            // The repository folder names its work tree first: the start-up sweep of its stage's
            // journal judges only names within the work tree its "gitdir" file names, which until
            // it is rewritten is the earlier build's session, and a `.git` write killed below would
            // leave its copy at this session's top for whatever read the folder next.
            tolvane::Status link = tolvane::write_atomic(worktree / "gitdir", (target / ".git").native() + "\n");
            if (link) link = write_worktree_link(target, worktree);
            // The shared part of the session is the copied repository, whatever the earlier one named.
            if (link) link = tolvane::write_atomic(worktree / "commondir", "../..\n");
            if (!link) {
                folders_warn("workspaces: a link of session " + logging::outside_value(name.native()) + " is not written: " +
                             link.error());
                return failed();
            }
            if (*session) {
                if (auto kept = keep_nested_repositories_plain(target, module_gitdirs); !kept) {
                    folders_warn("workspaces: " + kept.error());
                    return failed();
                }
            }
        }
        if (ec) {
            folders_warn("workspaces: a session copy is not read: " + ec.message());
            return failed();
        }
    }
    if (marker_written) remove_all({marker});
    return true;
}

// One project key's conversation files into the private folder `own`; false when anything failed.
bool conversation_step(const fs::path& legacy, const std::string& key, const fs::path& own) {
    const fs::path folder = legacy / "projects" / key / "conversations";
    if (passed_over_as_link(folder.parent_path()) || passed_over_as_link(folder)) return true;
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    if (ec == std::errc::no_such_file_or_directory) return true;
    if (ec) {
        folders_warn("workspaces: " + folder.string() + ": " + ec.message());
        return false;
    }
    bool ok = true;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        if (ec) break;
        const fs::path id = entries->path().filename();
        // Its items would be read through the link, from whatever folder it names.
        if (std::error_code link_ec; entries->is_symlink(link_ec)) {
            folders_warn("workspaces: the conversation " + logging::outside_value(id.native()) +
                         " is a link; it is not copied");
            continue;
        }
        // `memory.json` is a state file: one its reader would refuse is not copied (a sparse one
        // would be copied with its holes filled).
        constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max();
        for (const auto& [item, limit] : {std::pair<const char*, std::uint64_t>{"transcript", NO_LIMIT},
                                          {"attachments", NO_LIMIT}, {"memory.json", MEMORY_CURSOR_MAX_BYTES}}) {
            auto copied = legacy_layout::copy(entries->path() / item, own / "conversations" / id / item, limit);
            if (!copied) {
                folders_warn("workspaces: " + copied.error());
                ok = false;
            }
        }
    }
    if (ec) {
        folders_warn("workspaces: a conversation is not read: " + ec.message());
        ok = false;
    }
    return ok;
}

}  // namespace

tolvane::Status start_copy(const fs::path& legacy_worktrees, const fs::path& marker) {
    std::string text;
    std::error_code ec;
    fs::directory_iterator entries(legacy_worktrees, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return tolvane::fail(legacy_worktrees.string() + ": " + ec.message());
    if (!ec) {
        for (; entries != fs::directory_iterator(); entries.increment(ec)) {
            if (ec) break;
            if (!text.empty()) text += '\n';
            text += utf8::lossy(entries->path().filename().native());
        }
        if (ec) return tolvane::fail(legacy_worktrees.string() + ": " + ec.message());
    }
    return tolvane::write_atomic(marker, text);
}

std::vector<fs::path> discard_unfinished_copy(std::string_view marker, const fs::path& sessions, const fs::path& git) {
    std::vector<fs::path> paths;
    std::size_t start = 0;
    while (start <= marker.size()) {
        const std::size_t end = std::min(marker.find('\n', start), marker.size());
        const std::string_view line = marker.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        // Only a plain name stays inside `sessions`: ".." would name the whole private folder.
        if (line == "." || line == ".." || line.find('/') != line.npos || line.find('\0') != line.npos) {
            folders_warn("workspaces: a line of the gitdir copy mark is not a session name; it is skipped: " +
                         logging::outside_value(line));
            continue;
        }
        std::error_code ec;
        if (fs::exists(sessions / line, ec)) paths.push_back(sessions / line);
    }
    std::error_code ec;
    if (fs::exists(git, ec)) paths.push_back(git);
    return paths;
}

bool remove_all(const std::vector<fs::path>& paths) {
    bool all = true;
    for (const auto& path : paths) {
        std::error_code ec;
        fs::remove_all(path, ec);
        if (ec) {
            folders_warn("workspaces: a part copy stays: " + ec.message());
            all = false;
        }
    }
    return all;
}

std::optional<fs::path> copied_session_path(const fs::path& worktree, const std::vector<fs::path>& moved_roots,
                                            const fs::path& sessions) {
    for (const auto& root : moved_roots) {
        auto rest = detail::path_below(worktree, root);
        if (!rest || rest->empty()) continue;
        const fs::path copy = sessions / *rest;
        if (is_folder(copy)) return copy;
    }
    return std::nullopt;
}

bool adopt_project_dirs(const fs::path& legacy, const fs::path& root,
                        const std::vector<std::pair<std::string, std::string>>& known_spellings) {
    bool work = false;
    for (const char* name : {"git", "worktrees", "projects"}) {
        struct stat st {};
        if (::stat((legacy / name).c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                work = true;
                break;
            }
            continue;
        }
        if (errno == ENOENT || errno == ENOTDIR) continue;
        folders_warn("workspaces: " + legacy.string() + ": " + std::system_category().message(errno));
        return false;
    }
    if (!work) return true;

    auto all = workspaces::all_files_in(root);
    bool answer = all.complete;
    for (const auto& record : all.records) {
        const std::string& path = record.path;
        auto own = private_folders::workspace_dir_in(root, path);
        if (!own) {
            folders_warn("workspaces: the folders of " + logging::outside_value(path) + " are not copied: " + own.error());
            answer = false;
            continue;
        }
        const fs::path sessions = *own / "sessions";
        std::vector<fs::path> moved_roots;
        for (const auto& key : project_keys_of(path, known_spellings)) {
            if (!repository_step(legacy, key, *own, answer)) answer = false;
            moved_roots.push_back(legacy / "worktrees" / key);
            if (!conversation_step(legacy, key, *own)) answer = false;
        }
        auto updated = workspaces::update_in(root, path, [&](workspaces::WorkspaceFile& file) {
            for (auto& session : file.state.sessions)
                if (auto copy = copied_session_path(session.worktree_path, moved_roots, sessions))
                    session.worktree_path = utf8::lossy(copy->native());
        });
        if (!updated) {
            folders_warn("workspaces: the sessions of " + logging::outside_value(path) + " keep their old paths: " + updated.error());
            answer = false;
        }
    }
    return answer;
}

}  // namespace workspaces::first_run::folders
