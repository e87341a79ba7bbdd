// The checkpoint code's thin layer over libgit2: the library started once, owning handles that
// free themselves, and libgit2's failures turned into the one text form every caller shows
// ("<message>; class=<Class> (<n>); code=<Code> (<n>)", the class left out when libgit2 names
// none and the code when it is the generic one).
//
// Thread-safety: `init` may be called from any thread, any number of times. A handle belongs to
// one operation on one thread: libgit2 objects are never shared across threads. libgit2 keeps
// its last error per thread, so `error` must be called on the thread whose call failed, before
// the next libgit2 call.
#pragma once

#include <git2.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace libgit {

// Starts libgit2 once for the process (later calls do nothing).
void init();

template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const {
        if (p) Free(p);
    }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

using Repository = Owned<git_repository, git_repository_free>;
using Index = Owned<git_index, git_index_free>;
using Tree = Owned<git_tree, git_tree_free>;
using TreeEntry = Owned<git_tree_entry, git_tree_entry_free>;
using Commit = Owned<git_commit, git_commit_free>;
using Blob = Owned<git_blob, git_blob_free>;
using Object = Owned<git_object, git_object_free>;
using Reference = Owned<git_reference, git_reference_free>;
using Signature = Owned<git_signature, git_signature_free>;
using Diff = Owned<git_diff, git_diff_free>;
using Revwalk = Owned<git_revwalk, git_revwalk_free>;
using StatusList = Owned<git_status_list, git_status_list_free>;
using Worktree = Owned<git_worktree, git_worktree_free>;
using Config = Owned<git_config, git_config_free>;

// libgit2's last error on this thread, read right after call that answered `code`.
struct Error {
    int code = GIT_ERROR;
    int klass = GIT_ERROR_NONE;
    std::string message;
    // The display form: message, then "; class=…" and "; code=…" as described above.
    std::string text() const;
};
Error error(int code);
// `error(code).text()`.
std::string error_text(int code);

// libgit2's names for an error class and an error code, in camel case ("Os", "Index", "NotFound",
// "Locked"); the number itself for one this table does not know.
std::string class_name(int klass);
std::string code_name(int code);

// The 40 (or 64) lower-case hexadecimal digits of an id, and its first eight.
std::string hex(const git_oid& id);
std::string short_id(const git_oid& id);

// Whether `bytes` (an index file's whole content) end in the SHA-1 of what comes before them, as
// git ends an index file: false for bytes shorter than that checksum.
bool ends_in_its_checksum(std::string_view bytes);

// Where `repo` keeps its loose objects ("<common dir>objects/", with the final '/'); empty when
// libgit2 cannot tell.
std::string loose_objects_of(git_repository* repo);

// Where the loose file of `id` lies in the objects folder `objects` (a path ending in "/"), and
// whether that folder names no alternate stores (no "info/alternates" stands there): then an object
// with no loose file there is read from a pack or is nowhere.
std::string loose_object_path(const std::string& objects, const git_oid& id);
bool names_no_alternates(const std::string& objects);

// A path libgit2 handed back (bytes) as text for the UI: ill-formed UTF-8 shown as U+FFFD.
std::string path_text(std::string_view bytes);

// An id as the key of an unordered container: its first bytes are already spread evenly.
struct OidHash {
    std::size_t operator()(const git_oid& id) const {
        std::size_t h = 0;
        std::memcpy(&h, id.id, sizeof h);
        return h;
    }
};
struct OidEqual {
    bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b) != 0; }
};

}  // namespace libgit
