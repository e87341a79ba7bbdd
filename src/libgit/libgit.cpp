// libgit2 start-up and its error texts.
#include "libgit/libgit.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>

#include <array>
#include <mutex>

#include "ground/utf8.h"

namespace libgit {

// Starts libgit2 once and turns its results into plain values: error texts, hexadecimal ids,
// object paths and checksum answers. A failed call's code goes through `error`, which copies
// libgit2's per-thread message and class, and `Error::text` then adds the names found by
// `class_name` and `code_name`. The path helpers build on each other: `loose_objects_of` gives a
// folder ending in "/", which `loose_object_path` and `names_no_alternates` extend by plain
// concatenation.
void init() {
    static std::once_flag once;
    std::call_once(once, [] { git_libgit2_init(); });
}

namespace {

// Indexed by git_error_t.
constexpr std::array<const char*, 36> CLASS_NAMES{
    "None",     "NoMemory",  "Os",       "Invalid",   "Reference", "Zlib",     "Repository", "Config",
    "Regex",    "Odb",       "Index",    "Object",    "Net",       "Tag",      "Tree",       "Indexer",
    "Ssl",      "Submodule", "Thread",   "Stash",     "Checkout",  "FetchHead", "Merge",     "Ssh",
    "Filter",   "Revert",    "Callback", "CherryPick", "Describe", "Rebase",   "Filesystem", "Patch",
    "Worktree", "Sha",       "Http",     "Internal"};

}  // namespace

std::string class_name(int klass) {
    // The lower bound is tested before the cast, since a negative class would become a huge index.
    // With 36 names, class 2 gives "Os" while 36 and -1 come back as "36" and "-1".
    if (klass >= 0 && klass < static_cast<int>(CLASS_NAMES.size())) return CLASS_NAMES[static_cast<std::size_t>(klass)];
    return std::to_string(klass);
}

std::string code_name(int code) {
    switch (code) {
        case GIT_ERROR: return "GenericError";
        case GIT_ENOTFOUND: return "NotFound";
        case GIT_EEXISTS: return "Exists";
        case GIT_EAMBIGUOUS: return "Ambiguous";
        case GIT_EBUFS: return "BufSize";
        case GIT_EUSER: return "User";
        case GIT_EBAREREPO: return "BareRepo";
        case GIT_EUNBORNBRANCH: return "UnbornBranch";
        case GIT_EUNMERGED: return "Unmerged";
        case GIT_ENONFASTFORWARD: return "NotFastForward";
        case GIT_EINVALIDSPEC: return "InvalidSpec";
        case GIT_ECONFLICT: return "Conflict";
        case GIT_ELOCKED: return "Locked";
        case GIT_EMODIFIED: return "Modified";
        case GIT_EAUTH: return "Auth";
        case GIT_ECERTIFICATE: return "Certificate";
        case GIT_EAPPLIED: return "Applied";
        case GIT_EPEEL: return "Peel";
        case GIT_EEOF: return "Eof";
        case GIT_EINVALID: return "Invalid";
        case GIT_EUNCOMMITTED: return "Uncommitted";
        case GIT_EDIRECTORY: return "Directory";
        case GIT_EMERGECONFLICT: return "MergeConflict";
        case GIT_PASSTHROUGH: return "PassThrough";
        case GIT_ITEROVER: return "IterOver";
        case GIT_RETRY: return "Retry";
        case GIT_EMISMATCH: return "HashsumMismatch";
        case GIT_EINDEXDIRTY: return "IndexDirty";
        case GIT_EAPPLYFAIL: return "ApplyFail";
        case GIT_EOWNER: return "Owner";
        default: return std::to_string(code);
    }
}

std::string Error::text() const {
    std::string out = message;
    // For message "m", class 9 and GIT_ENOTFOUND (-3) the result is "m; class=Odb (9);
    // code=NotFound (-3)".
    if (klass != GIT_ERROR_NONE) out.append("; class=").append(class_name(klass)).append(" (").append(std::to_string(klass)).append(")");
    if (code != GIT_ERROR) out.append("; code=").append(code_name(code)).append(" (").append(std::to_string(code)).append(")");
    return out;
}

Error error(int code) {
    Error e;
    e.code = code;
    // The message is copied because libgit2 owns the original and a later call on this thread can
    // replace it. Without one, the class stays GIT_ERROR_NONE and `text` leaves it out.
    if (const git_error* last = git_error_last(); last && last->message) {
        e.klass = last->klass;
        e.message = last->message;
    } else {
        e.message = "an unknown error occurred";
    }
    return e;
}

std::string error_text(int code) { return error(code).text(); }

std::string hex(const git_oid& id) {
    // One char beyond the digits, for the terminating NUL that the conversion to a string relies
    // on.
    char buf[GIT_OID_HEXSZ + 1];
    git_oid_tostr(buf, sizeof buf, &id);
    return buf;
}

std::string short_id(const git_oid& id) { return hex(id).substr(0, 8); }

std::string loose_objects_of(git_repository* repo) {
    // The common directory is shared by linked worktrees, so a worktree answers the main
    // repository's object folder and not its own private one.
    const char* common = git_repository_commondir(repo);
    if (!common || !*common) return {};
    std::string objects = common;
    if (objects.back() != '/') objects += '/';
    return objects + "objects/";
}

std::string loose_object_path(const std::string& objects, const git_oid& id) {
    char digits[GIT_OID_HEXSZ + 1];
    git_oid_tostr(digits, sizeof digits, &id);
    std::string file = objects;
    // The first two digits name the subfolder: an id starting "ab12" lies at "ab/12…". The last
    // append runs up to the NUL.
    file.append(digits, 2).append(1, '/').append(digits + 2);
    return file;
}

bool ends_in_its_checksum(std::string_view bytes) {
    constexpr std::size_t checksum = GIT_OID_RAWSZ;
    if (bytes.size() < checksum) return false;
    // Of 100 bytes the first 80 are hashed and the last 20 compared; with exactly 20 the hashed
    // part is empty.
    const std::size_t body = bytes.size() - checksum;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), body, digest, &length, EVP_sha1(), nullptr) != 1 || length != checksum) return false;
    return std::memcmp(digest, bytes.data() + body, checksum) == 0;
}

bool names_no_alternates(const std::string& objects) {
    struct stat info {};
    // lstat does not follow links, so even a dangling link counts as an alternates file. Only
    // ENOENT answers true; any other failure, such as a denied folder, leaves the question open
    // and answers false.
    return ::lstat((objects + "info/alternates").c_str(), &info) != 0 && errno == ENOENT;
}

std::string path_text(std::string_view bytes) { return utf8::lossy(bytes); }

}  // namespace libgit
