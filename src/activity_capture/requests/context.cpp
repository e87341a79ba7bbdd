/*
 * Gathers short text openings that tell a model what a Save's folder is about. `gather` makes the
 * workspace path canonical once, ranks the changed files, climbs from each chosen file's folder
 * towards the workspace folder for a README, then reads and trims what it found. `resolve` decides
 * whether a path may be read, and both the README search and `read_resolved` go through it; its
 * comparisons hold only for a canonical workspace. A step that fails gives an empty optional, and
 * the caller moves on to the next candidate.
 */
#include "activity_capture/requests/context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "activity_capture/assign.h"
#include "ground/utf8.h"
#include "platform/dirfd.h"

namespace activity_capture::requests::context {

namespace {

// Works on ASCII alone, unlike `std::tolower`, which depends on the locale and is undefined for
// negative `char` values; bytes of multi-byte UTF-8 characters pass through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_case(std::string_view a, std::string_view b) {
    // The sizes are compared first because this form of `std::equal` reads as many bytes from `b`
    // as `a` holds.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// Where `needle` first appears in `text` at or after `from`, ASCII letters compared without case.
std::size_t find_ascii_case(std::string_view text, std::string_view needle, std::size_t from) {
    if (needle.size() > text.size()) return std::string_view::npos;
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
        if (equals_ascii_case(text.substr(i, needle.size()), needle)) return i;
    }
    return std::string_view::npos;
}

// The components of a '/'-separated path, empty ones (doubled or trailing '/') skipped.
std::vector<std::string_view> split_path(std::string_view path) {
    // The parts are views into `path`, so the caller's string must outlive them.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        // Without a further '/', `end` is the path's size and `start` then passes it, which ends
        // the loop: "a//b/" gives "a" and "b".
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string_view file_name(std::string_view path) {
    const auto parts = split_path(path);
    return parts.empty() ? std::string_view{} : parts.back();
}

bool is_readme_name(std::string_view name) { return equals_ascii_case(name, "README.md"); }

// Lines whose first character is "+" or "-"; a carriage return before a line break changes none.
std::size_t changed_lines(const std::optional<std::string>& diff) {
    // A file without a diff counts as unchanged, so it ranks behind files of its group that have
    // changed lines.
    if (!diff) return 0;
    std::size_t count = 0;
    std::size_t start = 0;
    while (start < diff->size()) {
        const char first = (*diff)[start];
        if (first == '+' || first == '-') ++count;
        const std::size_t end = diff->find('\n', start);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return count;
}

bool under_tolvane(std::string_view path) {
    // The component may stand at any depth: "a/.tolvane/b" matches, "a/.tolvane2/b" does not.
    const auto parts = split_path(path);
    return std::find(parts.begin(), parts.end(), std::string_view(".tolvane")) != parts.end();
}

// Whether `inner` is `outer` or lies beneath it, compared component by component.
bool lies_under(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    // Comparing components instead of text keeps "/w/docs2" from passing as beneath "/w/docs".
    // Empty components, such as the one a trailing '/' yields, are skipped on both sides.
    auto i = inner.begin();
    for (const auto& part : outer) {
        if (part.empty()) continue;
        while (i != inner.end() && i->empty()) ++i;
        if (i == inner.end() || *i != part) return false;
        ++i;
    }
    return true;
}

std::size_t scalar_count(std::string_view text) {
    // Counts each byte that is not a UTF-8 continuation byte (binary 10xxxxxx), so the two bytes
    // of "é" count once.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The byte length of the first `count` scalars of valid UTF-8 `text`.
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Stops at the first byte of the scalar after the last one wanted, so no character is
            // split. For "aéb" and a count of 2 the loop stops at "b", giving 3 bytes; a shorter
            // text gives its whole size.
            if (seen == count) break;
            ++seen;
        }
    }
    return i;
}

std::string_view trim_end_white_space(std::string_view text) {
    const std::string_view both = utf8::trim_white_space(text);
    if (both.empty()) return {};
    // The trimmed view points into `text`, so its offset plus its length is where the kept text
    // ends; leading white space stays. With "  ab " the offset is 2 and the length 2, so the first
    // 4 bytes remain.
    return text.substr(0, static_cast<std::size_t>(both.data() - text.data()) + both.size());
}

// At most `limit` bytes from the start of an open file.
std::optional<std::string> read_prefix(const platform::Fd& file, std::size_t limit) {
    std::string bytes(limit, '\0');
    std::size_t have = 0;
    while (have < limit) {
        // One `read` may return fewer bytes than asked for, so the loop goes on until the limit or
        // the end of the file.
        const ssize_t n = ::read(file.get(), bytes.data() + have, limit - have);
        if (n < 0) {
            // A signal interrupted the call before any data arrived; it is simply tried again.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    bytes.resize(have);
    return bytes;
}

std::optional<std::string> html_title(std::string_view text) {
    // The tag is matched without its '>', so attributes are allowed: `<TITLE lang="en">` is found,
    // and the title starts after the next '>'.
    const std::size_t open = find_ascii_case(text, "<title", 0);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t gt = text.find('>', open);
    if (gt == std::string_view::npos) return std::nullopt;
    const std::size_t close = find_ascii_case(text, "</title", gt + 1);
    // A title left unclosed, for example because the read limit cut the text inside it, gives
    // none.
    if (close == std::string_view::npos) return std::nullopt;
    std::string title = utf8::collapse_white_space(text.substr(gt + 1, close - gt - 1));
    if (title.empty()) return std::nullopt;
    return "Title: " + title;
}

// The README nearest above `main_file`, as a path relative to the workspace folder.
std::optional<std::string> readme_for(const std::filesystem::path& workspace, const platform::Fd& root,
                                      std::string_view main_file) {
    // `folder` holds the components of the folder being tried and loses its last one per round:
    // "docs/guide/a.md" tries "docs/guide", then "docs", then the workspace folder itself.
    auto folder = split_path(main_file);
    if (folder.empty()) return std::nullopt;
    const bool is_readme = is_readme_name(folder.back());
    folder.pop_back();
    if (is_readme) {
        // A README does not describe itself: its own folder is passed over.
        if (folder.empty()) return std::nullopt;
        // For "docs/README.md" the search therefore starts at the workspace folder.
        folder.pop_back();
    }
    for (;;) {
        std::string relative;
        for (const auto part : folder) {
            if (!relative.empty()) relative += '/';
            relative += part;
        }
        // A system call would end the path at the NUL and open a different folder, so such a
        // folder is passed over.
        if (relative.find('\0') == std::string::npos) {
            // Opened beneath the workspace folder: a link leading out is not even listed.
            auto opened = platform::open_beneath(root, std::filesystem::path(relative.empty() ? "." : relative),
                                                 O_RDONLY | O_DIRECTORY | O_NONBLOCK);
            if (opened) {
                if (auto names = platform::list_names(*opened)) {
                    for (const auto& name : readme_in(*names)) {
                        std::string candidate = relative.empty() ? name : relative + "/" + name;
                        // A listed name can still be a folder or a link leading elsewhere; then
                        // the next spelling is tried, and after those the folder above.
                        if (resolve(workspace, candidate)) return candidate;
                    }
                }
            }
        }
        // Tested after the attempt, not before, so the workspace folder (an empty `folder`, opened
        // as ".") gets its turn.
        if (folder.empty()) return std::nullopt;
        folder.pop_back();
    }
}

}  // namespace

Kind kind(std::string_view path) {
    const std::string_view name = file_name(path);
    if (name == "..") return Kind::Other;
    const std::size_t dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".md" is Other, while "notes.v2.md" is
    // Markdown by its last dot.
    if (dot == std::string_view::npos || dot == 0) return Kind::Other;
    const std::string_view extension = name.substr(dot + 1);
    if (equals_ascii_case(extension, "htm") || equals_ascii_case(extension, "html")) return Kind::Html;
    if (equals_ascii_case(extension, "md") || equals_ascii_case(extension, "markdown")) return Kind::Markdown;
    return Kind::Other;
}

std::vector<std::string> main_files(const std::vector<call::PromptFile>& files) {
    // These pointers refer into `files`, which outlives them; the result holds copies of the
    // paths.
    std::vector<const call::PromptFile*> kept;
    for (const auto& file : files) {
        if (file.change != entry::Change::Kind::deleted && !under_tolvane(file.path)) kept.push_back(&file);
    }
    std::vector<const call::PromptFile*> work;
    std::copy_if(kept.begin(), kept.end(), std::back_inserter(work),
                 [](const call::PromptFile* file) { return !assign::is_bookkeeping(file->path); });
    // A Save that touched nothing but bookkeeping files still gets main files this way.
    if (work.empty()) work = kept;

    // Holds the sort keys, worked out once per file so that a diff is not scanned again at every
    // comparison.
    struct Ranked {
        const call::PromptFile* file;
        bool text_kind;
        std::size_t lines;
    };
    std::vector<Ranked> ranked;
    for (const auto* file : work) ranked.push_back({file, kind(file->path) != Kind::Other, changed_lines(file->diff)});
    // The sort must be stable to keep ties in list order. Given a.cpp with 40 changed lines, b.md
    // with 2, c.html with 5 and d.md with 5, the result is c.html, d.md, b.md: the kind outweighs
    // the line count.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        if (a.text_kind != b.text_kind) return a.text_kind;
        return a.lines > b.lines;
    });
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < ranked.size() && i < 3; ++i) paths.push_back(ranked[i].file->path);
    return paths;
}

std::vector<std::string> readme_in(const std::vector<std::string>& names) {
    std::vector<std::string> found;
    std::copy_if(names.begin(), names.end(), std::back_inserter(found), [](const std::string& name) {
        return is_readme_name(name);
    });
    // A case-sensitive file system can hold several spellings side by side: "readme.md",
    // "README.md", "Readme.md" become "README.md", "readme.md", "Readme.md".
    std::stable_partition(found.begin(), found.end(), [](const std::string& name) { return name == "README.md"; });
    return found;
}

std::optional<std::filesystem::path> resolve(const std::filesystem::path& workspace, std::string_view relative) {
    // 1. Plain components only (a "." past the first is no step at all).
    if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) return std::nullopt;
    auto parts = split_path(relative);
    // "./a.md" is refused, while "a/./b.md" is read as "a/b.md". As the first part is not ".", the
    // erase below leaves at least one part.
    if (parts.empty() || parts.front() == ".") return std::nullopt;
    // Refused even where the path would end inside the workspace, as "a/../b.md" does.
    if (std::find(parts.begin(), parts.end(), std::string_view("..")) != parts.end()) return std::nullopt;
    std::erase(parts, std::string_view("."));

    // 2. Every link followed.
    std::filesystem::path joined = workspace;
    for (const auto part : parts) joined /= std::filesystem::path(std::string(part));
    std::error_code error;
    // Fails for a path that does not exist, so a missing file ends here.
    const std::filesystem::path canonical = std::filesystem::canonical(joined, error);
    if (error) return std::nullopt;

    // 3. Still inside, and not through a first-level folder that is a link.
    if (parts.size() == 1) {
        // A top-level name may be a link to another file directly in the workspace folder, but not
        // to one in a subfolder. `workspace` must be canonical, or this comparison turns away
        // ordinary files.
        if (canonical.parent_path() != workspace) return std::nullopt;
    } else {
        const std::filesystem::path first = workspace / std::filesystem::path(std::string(parts.front()));
        const std::filesystem::path first_canonical = std::filesystem::canonical(first, error);
        // Deeper links are followed as long as they stay beneath the same first-level folder:
        // "docs/x.md" may lead to "docs/sub/y.md", but not to "src/y.md".
        if (error || first_canonical != first || !lies_under(canonical, first)) return std::nullopt;
    }

    // 4. A regular file (the canonical path holds no link, so this is what stands there).
    if (!std::filesystem::is_regular_file(canonical, error) || error) return std::nullopt;
    return canonical;
}

std::optional<std::string> read_resolved(const std::filesystem::path& workspace, std::string_view relative) {
    const auto resolved = resolve(workspace, relative);
    if (!resolved) return std::nullopt;
    // The file is opened again beneath the workspace folder with no link followed anywhere, and
    // without waiting: whatever was swapped in after the check (a link, a pipe) is refused or
    // caught by the check on the open descriptor.
    auto root = platform::open_folder(workspace);
    if (!root) return std::nullopt;
    // The canonical path is opened, not the one asked for, so a file that `resolve` reached
    // through an accepted link still opens although links are refused here.
    auto file = platform::open_beneath_no_links(*root, resolved->lexically_relative(workspace),
                                                O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (!file) return std::nullopt;
    struct stat st {};
    if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto bytes = read_prefix(*file, READ_LIMIT);
    if (!bytes) return std::nullopt;
    // The read limit can fall in the middle of a character; the bytes left of it become U+FFFD
    // instead of ill-formed text.
    return utf8::lossy_by_subpart(*bytes);
}

std::optional<std::string> markdown_opening(std::string_view input, std::size_t max_chars) {
    // The scalar counting further down needs valid UTF-8.
    std::string text = utf8::valid(input) ? std::string(input) : utf8::lossy_by_subpart(input);

    // 1. Byte order marks.
    constexpr std::string_view BOM = "\xEF\xBB\xBF";
    // Marks go first, since one in front of "---" would hide the front matter; repeated marks are
    // all dropped.
    std::size_t skip = 0;
    while (std::string_view(text).substr(skip, BOM.size()) == BOM) skip += BOM.size();
    text.erase(0, skip);

    // 2. CRLF to LF.
    std::string unix_text;
    unix_text.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only the carriage return of a CRLF pair is dropped; a lone one stays. The searches for
        // "\n---\n" and the blank-line count below rely on this.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        unix_text += text[i];
    }
    text = std::move(unix_text);

    // 3. Front matter.
    if (text.starts_with("---\n")) {
        // In "---\na: 1\n---\nHi" the closing marker is found at 8, and erasing 8 + 5 = 13 bytes
        // leaves "Hi". An opening "---" that has no closing line stays as ordinary text.
        const std::size_t end = text.find("\n---\n", 4);
        if (end != std::string::npos) {
            text.erase(0, end + 5);
        } else if (text.size() >= 8 && text.ends_with("\n---")) {
            return std::nullopt;
        }
    }

    // 4. and 5. Trimmed, at most one blank line between paragraphs.
    const std::string_view trimmed = utf8::trim_white_space(text);
    std::string opening;
    opening.reserve(trimmed.size());
    std::size_t run = 0;
    for (const char c : trimmed) {
        // Two line feeds in a row make one blank line, so from the third on they are dropped:
        // "a\n\n\n\nb" becomes "a\n\nb". A line holding spaces resets the count and is kept.
        run = c == '\n' ? run + 1 : 0;
        if (run <= 2) opening += c;
    }

    // 6. to 8.
    if (opening.empty()) return std::nullopt;
    if (scalar_count(opening) <= max_chars) return opening;
    std::string_view prefix = std::string_view(opening).substr(0, prefix_bytes(opening, max_chars));
    // Ends on a whole line where possible: with a limit of 10, "Title\n\nLong text" is first cut
    // to "Title\n\nLon", then to "Title\n", and trimmed to "Title". A first line longer than the
    // limit has no break to fall back to and is cut at the limit.
    if (const std::size_t last = prefix.rfind('\n'); last != std::string_view::npos) prefix = prefix.substr(0, last);
    return std::string(trim_end_white_space(prefix));
}

Context gather(const std::filesystem::path& workspace_given, const std::vector<call::PromptFile>& files) {
    // 1. The workspace folder as it really is.
    std::error_code error;
    // `resolve` compares canonical paths with this one, so the path as given, which may run
    // through links, is not used past this point.
    const std::filesystem::path workspace = std::filesystem::canonical(workspace_given, error);
    if (error) return {};
    auto root = platform::open_folder(workspace);
    if (!root) return {};

    // 2. and 3. The main files and the README nearest above each.
    const auto mains = main_files(files);
    std::vector<std::string> readmes;
    for (const auto& main : mains) {
        auto readme = readme_for(workspace, *root, main);
        // Main files in neighbouring folders often share a README; it is listed once, at the place
        // of the best-ranked file that led to it.
        if (readme && std::find(readmes.begin(), readmes.end(), *readme) == readmes.end()) {
            readmes.push_back(std::move(*readme));
        }
    }

    // 4. Their openings.
    Context context;
    for (const auto& readme : readmes) {
        const auto text = read_resolved(workspace, readme);
        // The file can vanish or change between the search and this read; it is then left out and
        // the others are kept.
        if (!text) continue;
        if (auto opening = markdown_opening(*text, README_OPENING)) context.readmes.emplace_back(readme, std::move(*opening));
    }

    // 5. The first main file with an opening.
    for (const auto& main : mains) {
        const Kind main_kind = kind(main);
        // Files of other kinds have served their purpose by leading to a README; no text is taken
        // from them.
        if (main_kind == Kind::Other) continue;
        const auto text = read_resolved(workspace, main);
        if (!text) continue;
        auto opening = main_kind == Kind::Markdown ? markdown_opening(*text, MAIN_FILE_OPENING) : html_title(*text);
        // An HTML file without a title or a Markdown file with no text passes the turn to the next
        // main file.
        if (opening) {
            context.main_file.emplace(main, std::move(*opening));
            break;
        }
    }
    return context;
}

}  // namespace activity_capture::requests::context
