/*
 * Fetches template files from GitHub and adds them to a folder without overwriting what stands
 * there, or swaps a complete new copy in for the old folder. `install` lists a template's bundle
 * first, then runs `copy_blobs` on the destination itself or, when replacing, through
 * `copy_in_place_of` on a staging sibling. Those paths look up and write beneath an open folder
 * descriptor, while the starter workspace and the spaces README go by path against a canonical
 * root. The write helpers answer true for "already there", not for "written", and callers sort or
 * invert that answer.
 */
#include "templates/templates.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "config/settings.h"
#include "ground/utf8.h"
#include "html_preview/html_preview.h"
#include "http/http.h"
#include "lib/archive_entries.h"
#include "logging/logging.h"
#include "platform/dirfd.h"
#include "templates/staging.h"
#include "trace/trace.h"

namespace templates {

namespace fs = std::filesystem;

namespace detail {
// `copy_blobs` calls this once, after the destination has been checked and opened and before the
// first download. The default does nothing; a replacement can change the folder tree at exactly
// that moment.
tolvane::Hook<void(const fs::path&)> before_placing{[](const fs::path&) {}};
}  // namespace detail

// `ensure_spaces_readme` writes this text only where no file stands yet, so changing it here does
// not alter a README that a workspace already has.
const std::string_view SPACES_README =
    "# Spaces\n"
    "\n"
    "One folder per ongoing area of work: a team, a discipline or a body of work, such as `design/` or "
    "`product/`. Work that belongs to an area goes in its space, not loose in the workspace. Each space has a "
    "`README.md` that says what it holds and an `AGENTS.md` that says how to work there.\n"
    "\n"
    "## Spaces\n"
    "\n"
    "- _None yet._\n";

namespace {

constexpr std::string_view TEMPLATES_LOG = "tolvane_desktop_lib::templates::staging";

// An `install` file is written to disk; a `scaffold` file is returned as text in the result and
// never touches the destination.
enum class BlobKind { install, scaffold };

// For the slug "blog", the tree path "blog/_install/src/a.md" becomes `full_path` unchanged, kind
// `install` and `rel` "src/a.md". The first builds the download address, the last the place under
// the destination.
struct BundleEntry {
    std::string full_path;  // as the tree lists it
    BlobKind kind;
    std::string rel;  // below `_install/` or `_scaffold/`
};

// Compares whole components, so "/a/bc" is not under "/a/b" although the text begins alike. A
// trailing separator in `root` yields an empty component, which is passed over. Neither path is
// resolved here, so callers hand in canonical ones.
bool templates_starts_with(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// The WHATWG path-segment percent-encode set: controls, space, the characters that end or split a
// path ("#", "?", "/"), "%" itself, the few the standard also escapes, and every non-ASCII byte.
std::string encode_segment(std::string_view segment) {
    // "/" is in the set because the input is one segment; `encode_path` splits at the slashes
    // before calling. "%" is in it so that a literal "%20" in a file name goes out as "%2520" and
    // is not decoded to a space.
    static constexpr std::string_view ESCAPED = " \"#<>?^`{}/%";
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : segment) {
        // Where char is signed, a byte such as 0xC3 would be negative and the shift below would
        // index outside `HEX`. As unsigned it gives 0xC and 0x3, so "é" in UTF-8 becomes "%C3%A9".
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F || ESCAPED.find(c) != std::string_view::npos) {
            out += '%';
            out += HEX[b >> 4];
            out += HEX[b & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

// Encodes between the slashes and keeps the slashes, so "docs/a b.md" becomes "docs/a%20b.md".
// Repositories ("owner/name") and branches with a slash pass through it the same way.
std::string encode_path(std::string_view path) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        // On the last segment the count is npos, which makes substr run to the end of the text.
        out += encode_segment(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) return out;
        out += '/';
        start = slash + 1;
    }
}

// One GET of the installation's client: a request failure or a status of 400 or more is an error
// text of the client's own words.
tolvane::Result<http::Response> github_get(const std::string& url) {
    http::Request request;
    request.url = url;
    request.headers = {{"User-Agent", "tolvane-desktop"}};
    request.total_timeout = std::chrono::seconds(60);
    auto response = http::request(request);
    if (!response) return tolvane::fail(response.error());
    // The client hands back a response for error statuses too, so without this test the body of a
    // 404 page would be taken for file contents.
    if (response->status >= 400) {
        const std::string reason(http::reason_phrase(response->status));
        return tolvane::fail("HTTP status " + std::to_string(response->status) + (reason.empty() ? "" : " " + reason));
    }
    return response;
}

// Adds which file was being fetched to the error, as `github_get` knows only the address.
tolvane::Result<http::Response> fetch(const std::string& url, const std::string& label) {
    auto response = github_get(url);
    if (!response) return tolvane::fail("fetch " + label + ": " + response.error());
    return response;
}

// Asks for the whole tree in one recursive listing and keeps the blobs under the slug's
// `_install/` and `_scaffold/` folders, in listing order. A slug that matches nothing gives an
// empty list and no error; `install` turns that into a message.
tolvane::Result<std::vector<BundleEntry>> list_bundle_blobs(const std::string& repo, const std::string& slug,
                                                            const std::string& branch) {
    auto response = github_get(config::github_api_base() + "/repos/" + encode_path(repo) + "/git/trees/" +
                        encode_path(branch) + "?recursive=1");
    if (!response) return tolvane::fail("fetch tree: " + response.error());
    nlohmann::json body;
    try {
        body = nlohmann::json::parse(response->body);
    } catch (const nlohmann::json::exception& e) {
        return tolvane::fail(std::string("parse tree: ") + e.what());
    }
    // `find` by key is meant for objects, so another kind of body gets the end iterator, and the
    // next test checks `is_object` first before it looks at `tree`.
    const auto tree = body.is_object() ? body.find("tree") : body.end();
    if (!body.is_object() || tree == body.end() || !tree->is_array())
        return tolvane::fail("tree response missing 'tree' array");
    // The closing slash keeps the slug "blog" from also taking files of "blog-old/".
    const std::string prefix = slug + "/";
    std::vector<BundleEntry> bundle;
    for (const auto& item : *tree) {
        if (!item.is_object()) continue;
        const auto path = item.find("path");
        const auto type = item.find("type");
        // Folders are listed as entries of type "tree" and are dropped here; the write step
        // creates the folders a file needs.
        if (path == item.end() || !path->is_string() || type == item.end() || *type != "blob") continue;
        const std::string& full = path->get_ref<const std::string&>();
        if (full.rfind(prefix, 0) != 0) continue;
        const std::string rest = full.substr(prefix.size());
        for (const auto& [folder, kind] : {std::pair{std::string_view("_install/"), BlobKind::install},
                                           std::pair{std::string_view("_scaffold/"), BlobKind::scaffold}}) {
            // The size test drops a path that ends right after the folder name, so `rel` is never
            // empty. Files of the template outside the two folders match neither and are left out.
            if (rest.size() > folder.size() && rest.rfind(folder, 0) == 0)
                bundle.push_back({full, kind, rest.substr(folder.size())});
        }
    }
    return bundle;
}

// Whether the file `rel` must be skipped under the open folder `base` (named `base_path`), as
// `classify_install_path` decides it, every look resolved beneath `base`: something stands at the
// path, a folder on its way is not a folder, or a link on its way leads out of `base`.
tolvane::Result<bool> classify_beneath(const platform::Fd& base, const fs::path& base_path, const std::string& rel) {
    const fs::path relative = rel;
    // Absolute paths and dot components are an error and not a skip: a listing that holds one
    // stops the install instead of being placed in part unnoticed.
    if (rel.empty() || relative.has_root_path()) return tolvane::fail("rejected unsafe path in template: " + rel);
    for (const auto& part : relative)
        if (part == "." || part == "..") return tolvane::fail("rejected unsafe path in template: " + rel);
    // A failed open decides nothing yet. The walk below finds out whether the path is merely
    // missing, which allows a write, or blocked on its way, which means skip.
    if (platform::open_beneath(base, relative, O_PATH)) return true;
    fs::path folder;
    for (const auto& part : relative.parent_path()) {
        if (part.empty()) continue;
        // The path grows from the top: for "a/b/c.txt" the loop opens "a", then "a/b". The first
        // missing folder ends the walk, as nothing can stand below it.
        folder /= part;
        auto opened = platform::open_beneath(base, folder, O_PATH);
        if (!opened) {
            const int code = opened.error().code;
            if (code == ENOENT) return false;  // missing: everything below gets created
            if (code == EXDEV || code == ENOTDIR || code == ELOOP) return true;  // a link that leads out
            return tolvane::fail("canonicalize " + (base_path / folder).string() + ": " + opened.error().text());
        }
        struct stat st {};
        // A regular file where a folder is needed opens without error under `O_PATH`, so its type
        // has to be asked for. The entry is then skipped and the file stays.
        if (::fstat(opened->get(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
    }
    return false;
}

// Writes `bytes` to `rel` under the open folder `base` only when nothing is there, as
// `write_new_file` does, making the folders on its way beneath `base`: true when something already
// stood there, false when written.
tolvane::Result<bool> write_new_file_beneath(const platform::Fd& base, const fs::path& base_path, const std::string& rel,
                                             std::string_view bytes) {
    const fs::path target = rel;
    const std::string parent_text = (base_path / target).parent_path().string();
    // A duplicate of the descriptor, so that the loop can replace `parent` at each level while
    // `base` stays open for the caller's next file.
    platform::Fd parent(::fcntl(base.get(), F_DUPFD_CLOEXEC, 0));
    if (parent.get() < 0) return tolvane::fail("mkdir " + parent_text + ": " + std::strerror(errno));
    fs::path folder;
    for (const auto& part : target.parent_path()) {
        if (part.empty()) continue;
        folder /= part;
        // An existing name is accepted whatever it is; the open that follows requires a folder, so
        // a plain file of that name still fails.
        if (::mkdirat(parent.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
            return tolvane::fail("mkdir " + parent_text + ": " + std::strerror(errno));
        // Opened from `base` with the whole path so far, not from `parent`: a link is then judged
        // by whether it leaves `base`, and one that leads to another folder inside it still works.
        auto next = platform::open_beneath(base, folder, O_PATH | O_DIRECTORY);
        if (!next) {
            if (next.error().code == EXDEV) return tolvane::fail(rel + " would write outside the destination");
            return tolvane::fail("mkdir " + parent_text + ": " + next.error().text());
        }
        parent = std::move(*next);
    }
    const std::string name = target.filename().string();
    // Exclusive creation settles it if a file appeared after `classify_beneath` looked: the
    // newcomer is kept and the answer is true.
    auto file = platform::create_file_exclusive_at(parent, name);
    if (!file) {
        if (file.error().code == EEXIST) return true;
        return tolvane::fail("write " + rel + ": " + file.error().text());
    }
    auto written = platform::write_all(*file, bytes);
    // The descriptor is released and closed by hand because a write error may surface only at
    // close, and a destructor could not report it.
    const int closed = ::close(file->release());
    if (!written || closed != 0) {
        // The code is saved before `unlinkat`, which may change errno. The partial file is
        // removed, as a later run would otherwise find it standing there and skip it.
        const int code = !written ? written.error().code : errno;
        ::unlinkat(parent.get(), name.c_str(), 0);
        return tolvane::fail("write " + rel + ": " + std::strerror(code));
    }
    return false;
}

// Downloads and places the bundle into `base`, the folder the destination check approved (open as
// `base_fd`): every file is looked up and written beneath that descriptor, so a folder swapped for
// a link after the check, or while the downloads run, leads nothing out of it.
tolvane::Result<InstallResult> copy_blobs(const std::string& repo, const std::string& branch, const fs::path& base,
                                          const platform::Fd& base_fd, const std::vector<BundleEntry>& bundle) {
    detail::before_placing(base);
    const std::string raw_base = config::github_raw_base();
    InstallResult result;
    // The first error ends the loop and no lists are returned. Files written before it stay in
    // `base`; in replacing mode that is the staging folder, which `copy_in_place_of` then removes.
    for (const auto& entry : bundle) {
        const std::string url = raw_file_url(raw_base, repo, branch, entry.full_path);
        if (entry.kind == BlobKind::scaffold) {
            auto response = fetch(url, "scaffold " + entry.rel);
            if (!response) return tolvane::fail(response.error());
            const auto type = response->headers.find("content-type");
            // The content type goes along so that the decoder can turn the body into text; a
            // missing header is passed as an empty string.
            result.scaffold.push_back(
                {entry.rel, utf8::decode_body(response->body, type == response->headers.end() ? "" : type->second)});
            continue;
        }
        // Looked up before the download, so a file that is going to be skipped costs no request.
        auto skip = classify_beneath(base_fd, base, entry.rel);
        if (!skip) return tolvane::fail(skip.error());
        if (*skip) {
            result.skipped.push_back(entry.rel);
            continue;
        }
        auto response = fetch(url, entry.rel);
        if (!response) return tolvane::fail(response.error());
        // The download may have taken a while, so the write can still find the place taken; the
        // entry then counts as skipped although it was fetched.
        auto taken = write_new_file_beneath(base_fd, base, entry.rel, response->body);
        if (!taken) return tolvane::fail(taken.error());
        (*taken ? result.skipped : result.installed).push_back(entry.rel);
    }
    return result;
}

// Replacing mode: the whole copy goes into a staging sibling first, and only a complete one is
// swapped in. A failure after the staging folder exists removes it.
tolvane::Result<InstallResult> copy_in_place_of(const std::string& repo, const std::string& branch,
                                                const InstallTarget& target, const std::vector<BundleEntry>& bundle) {
    // The last component names both the staging sibling and the set-aside copy, so a trailing
    // slash has to go: "site/" has an empty filename and its parent path is "site". The
    // `has_relative_path` test leaves a bare "/" alone, which then fails for having no name.
    fs::path destination = target.destination;
    // "site/" names the folder "site", as the UI may write it.
    if (destination.filename().empty() && destination.has_relative_path()) destination = destination.parent_path();
    const auto staging = staging::beside(destination, "tmp");
    if (!staging) return tolvane::fail("Destination has no name: " + target.destination);
    auto made = staging::make_destination(target.within, *staging);
    if (!made) return tolvane::fail(made.error());
    // Every failure inside the lambda ends in the one clean-up below. After a successful move the
    // staging name no longer exists, so success has nothing to remove.
    auto placed = [&]() -> tolvane::Result<InstallResult> {
        auto result = copy_blobs(repo, branch, *staging, *made, bundle);
        if (!result) return result;
        // A bundle of scaffold files alone leaves the staging folder empty. Without this stop the
        // swap would put an empty folder in place of the user's files.
        if (result->installed.empty()) return tolvane::fail("Template has no files to install");
        auto replaced = staging::put_in_place(target.within, *staging, destination);
        if (!replaced) return tolvane::fail(replaced.error());
        // True when an existing folder was swapped out, false when the destination was free and
        // the copy was simply renamed to it.
        result->replaced = *replaced;
        return result;
    }();
    if (!placed) {
        std::error_code ec;
        // A failed removal is only logged, so the caller still gets the error that stopped the
        // install.
        fs::remove_all(*staging, ec);
        if (ec)
            logging::warn(TEMPLATES_LOG, "[templates] " + logging::outside_value(staging->string()) +
                                             " not removed: " + ec.message());
    }
    return placed;
}

// Folders and symbolic links in the tarball are passed over. Folders come into being when a file
// below them is written, and no link from the archive is ever created.
bool is_regular_archive_entry(archive_entry* entry) { return archive_entry_filetype(entry) == AE_IFREG; }


}  // namespace

// The ordered type keeps the keys in the order they are added here.
nlohmann::ordered_json to_json(const InstallResult& result) {
    nlohmann::ordered_json scaffold = nlohmann::ordered_json::array();
    for (const auto& file : result.scaffold)
        scaffold.push_back(nlohmann::ordered_json{{"path", file.path}, {"contents", file.contents}});
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["installed"] = result.installed;
    out["skipped"] = result.skipped;
    out["scaffold"] = std::move(scaffold);
    out["replaced"] = result.replaced;
    return out;
}

nlohmann::ordered_json to_json(const StarterInstall& result) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["installed"] = result.installed;
    out["skipped"] = result.skipped;
    return out;
}

// Each part is encoded on its own. Repo "o/r", branch "main" and path "blog/_install/a b.md" give
// the base followed by "/o/r/main/blog/_install/a%20b.md"; the base must come without a trailing
// slash, or the address gets two.
std::string raw_file_url(std::string_view raw_base, std::string_view repo, std::string_view branch,
                         std::string_view path) {
    return std::string(raw_base) + "/" + encode_path(repo) + "/" + encode_path(branch) + "/" + encode_path(path);
}

// Links are resolved before the workspace test, so a link inside a workspace is judged by where it
// leads. The path must exist. The canonical form is what callers use as the boundary for later
// checks.
tolvane::Result<fs::path> open_folder(const std::string& path, tolvane::AppState& state) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return tolvane::fail("canonicalize " + path + ": " + ec.message());
    if (!html_preview::is_within_open_workspace(canonical, state))
        return tolvane::fail("Folder is outside any open workspace");
    return canonical;
}

tolvane::Result<InstallResult> install(const std::string& repo, const std::string& slug, const std::string& branch,
                                       const InstallTarget& target, const trace::Trace& trace) {
    trace::Trace list_span = trace.child("list");
    auto bundle = list_bundle_blobs(repo, slug, branch);
    // Finished before the result is looked at, so a failed listing is timed as well.
    list_span.finish();
    if (!bundle) return tolvane::fail(bundle.error());
    // Checked before any folder is made, so an unknown slug leaves the destination untouched.
    if (bundle->empty())
        return tolvane::fail("Template '" + slug + "' has no `_install/` or `_scaffold/` files — nothing to install");

    trace::Trace copy_span = trace.child("copy");
    // Replacing goes through a staging folder; otherwise new files join the destination and
    // existing ones win.
    if (target.replaces) return copy_in_place_of(repo, branch, target, *bundle);
    auto made = staging::make_destination(target.within, target.destination);
    if (!made) return tolvane::fail(made.error());
    return copy_blobs(repo, branch, target.destination, *made, *bundle);
}

// Answers true for "skip this file", false for "free to write", and an error for a path no
// template may hold. `root` must be the canonical form of `base`, because resolved folders are
// compared with it.
tolvane::Result<bool> classify_install_path(const fs::path& base, const fs::path& root, const std::string& rel) {
    const fs::path relative = rel;
    // Joining an absolute path with "/" discards the left side, so `base / "/etc/x"` would be
    // "/etc/x".
    if (rel.empty() || relative.has_root_path())
        return tolvane::fail("rejected unsafe path in template: " + rel);
    for (const auto& part : relative)
        if (part == "." || part == "..") return tolvane::fail("rejected unsafe path in template: " + rel);

    struct stat st{};
    // `stat` follows links, so a link to nothing counts as missing here. The exclusive open in
    // `write_new_file` then finds the link itself and reports the place as taken.
    if (::stat((base / relative).c_str(), &st) == 0) return true;
    fs::path folder = base;
    for (const auto& part : relative.parent_path()) {
        if (part.empty()) continue;
        folder /= part;
        if (::stat(folder.c_str(), &st) != 0) return false;  // missing: everything below gets created
        if (!S_ISDIR(st.st_mode)) return true;
        std::error_code ec;
        // Resolved at each level, since any folder on the way may be a link. One that stays under
        // `root` is accepted and the walk goes on.
        const fs::path canonical = fs::canonical(folder, ec);
        if (ec) return tolvane::fail("canonicalize " + folder.string() + ": " + ec.message());
        if (!templates_starts_with(canonical, root)) return true;  // a link that leads out
    }
    return false;
}

// Returns true when something already stood at the path and false when the file was written.
// `root` has to be canonical, as for `classify_install_path`.
tolvane::Result<bool> write_new_file(const fs::path& base, const fs::path& root, const std::string& rel,
                                     std::string_view bytes) {
    const fs::path target = base / fs::path(rel);
    const fs::path parent = target.parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return tolvane::fail("mkdir " + parent.string() + ": " + ec.message());
    // `canonical` needs an existing path, so the check can only follow the creation of the
    // folders; it still comes before the file is opened.
    const fs::path canonical = fs::canonical(parent, ec);
    if (ec) return tolvane::fail("canonicalize " + rel + " parent: " + ec.message());
    if (!templates_starts_with(canonical, root)) return tolvane::fail(rel + " would write outside the destination");

    // `O_EXCL` makes the test and the creation one step: an existing file is never truncated, and
    // a link in the last component is not followed.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return true;
        return tolvane::fail("write " + rel + ": " + std::strerror(errno));
    }
    std::size_t done = 0;
    int failure = 0;
    // One `write` may take fewer bytes than asked, so the loop goes on from `done`. An interrupted
    // call is repeated, and a return of zero is treated as `EIO` so the loop cannot spin without
    // progress.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Closed on every path, but its error counts only if writing went well, so the first failure
    // is the one reported.
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure != 0) {
        ::unlink(target.c_str());
        return tolvane::fail("write " + rel + ": " + std::strerror(failure));
    }
    return false;
}

// Unpacks in memory and writes nothing. An entry's path loses its top folder and then
// `STARTER_PREFIX`, so "top/" + prefix + "a.md" is kept as "a.md"; entries outside the prefix are
// ignored.
tolvane::Result<std::vector<StarterEntry>> read_starter_entries(std::string_view bytes) {
    std::unique_ptr<archive, tolvane::archives::ReadFree> in(archive_read_new());
    if (!in) return tolvane::fail("read starter tarball: cannot create an archive reader");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return tolvane::fail("read starter tarball: " + tolvane::archives::error_text(in.get()));
    std::vector<StarterEntry> entries;
    std::size_t kept = 0;  // bytes of starter files read so far
    archive_entry* entry = nullptr;
    while (true) {
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // A result of `ARCHIVE_WARN` or better still delivers an entry, so only harder failures
        // stop the read.
        if (r < ARCHIVE_WARN) return tolvane::fail("read starter tarball: " + tolvane::archives::error_text(in.get()));
        if (!is_regular_archive_entry(entry)) continue;
        const char* raw = archive_entry_pathname(entry);
        if (!raw) raw = archive_entry_pathname_utf8(entry);  // a pax UTF-8 name the locale cannot show
        if (!raw) return tolvane::fail("read starter tarball: an entry without a readable path");
        const std::string path = utf8::lossy(raw);
        const std::size_t slash = path.find('/');
        if (slash == std::string::npos) continue;  // the top folder is dropped; a path without one is not a file of it
        const std::string rest = path.substr(slash + 1);
        // "<=" also drops a path equal to the prefix, which would leave an empty name.
        if (rest.size() <= STARTER_PREFIX.size() || rest.rfind(STARTER_PREFIX, 0) != 0) continue;
        StarterEntry file{rest.substr(STARTER_PREFIX.size()), {}};
        char block[64 * 1024];
        while (true) {
            const la_ssize_t n = archive_read_data(in.get(), block, sizeof block);
            if (n == 0) break;
            if (n < 0) return tolvane::fail("read " + file.path + ": " + tolvane::archives::error_text(in.get()));
            // The limit covers all kept files together and is tested before the block is appended.
            // `kept` never passes the limit, so the subtraction cannot wrap. With 10 bytes left, a
            // block of 11 is refused.
            if (static_cast<std::size_t>(n) > MAX_STARTER_BYTES - kept)
                return tolvane::fail("read " + file.path + ": the starter's files unpack to more than " +
                                     std::to_string(MAX_STARTER_BYTES >> 20) + " MiB");
            kept += static_cast<std::size_t>(n);
            file.bytes.append(block, static_cast<std::size_t>(n));
        }
        entries.push_back(std::move(file));
    }
    return entries;
}

// The archive is read to its end before the first file is placed, so a damaged or oversized
// tarball changes nothing on disk. An error while placing ends the run and leaves the files
// written so far.
tolvane::Result<StarterInstall> install_starter_workspace(const std::string& destination) {
    std::error_code ec;
    if (!fs::is_directory(destination, ec)) return tolvane::fail("Destination is not a directory: " + destination);
    auto response = github_get(config::github_api_base() + "/repos/" + std::string(TEMPLATES_REPO) + "/tarball/" +
                        std::string(TEMPLATES_BRANCH));
    if (!response) return tolvane::fail("fetch starter: " + response.error());
    auto entries = read_starter_entries(response->body);
    if (!entries) return tolvane::fail(entries.error());
    if (entries->empty()) return tolvane::fail("The starter template has no files");
    const fs::path base = destination;
    const fs::path root = fs::canonical(base, ec);
    if (ec) return tolvane::fail("canonicalize destination: " + ec.message());
    StarterInstall result;
    for (const auto& entry : *entries) {
        // Existing files win, so running this again on the same folder adds what is missing and
        // lists the rest as skipped.
        auto skip = classify_install_path(base, root, entry.path);
        if (!skip) return tolvane::fail(skip.error());
        if (*skip) {
            result.skipped.push_back(entry.path);
            continue;
        }
        auto taken = write_new_file(base, root, entry.path, entry.bytes);
        if (!taken) return tolvane::fail(taken.error());
        (*taken ? result.skipped : result.installed).push_back(entry.path);
    }
    return result;
}

tolvane::Result<bool> ensure_spaces_readme(const std::string& destination, tolvane::AppState& state) {
    auto folder = open_folder(destination, state);
    if (!folder) return tolvane::fail(folder.error());
    std::error_code ec;
    if (!fs::is_directory(*folder, ec)) return tolvane::fail("Destination is not a directory: " + folder->string());
    // The root is the folder the workspace check approved, not what its path leads to now: a
    // folder swapped for a link since would otherwise take the file out of the workspace.
    (void)fs::canonical(*folder, ec);
    if (ec) return tolvane::fail("canonicalize destination: " + ec.message());
    // The approved folder serves as both base and root. "spaces" is created when missing, and if
    // it is a link that leads elsewhere the write is refused.
    auto taken = write_new_file(*folder, *folder, "spaces/README.md", SPACES_README);
    if (!taken) return tolvane::fail(taken.error());
    // Inverted, because `write_new_file` answers true for "already there" while callers here
    // expect true for "written".
    return !*taken;
}

}  // namespace templates
