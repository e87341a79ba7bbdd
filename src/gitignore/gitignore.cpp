#include "gitignore/gitignore.h"
#include "gitignore/walk_support.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/write_atomic.h"
#include "logging/logging.h"

namespace gitignore {
namespace fs = std::filesystem;

struct Rules::Pattern {
    std::string text;        // what is matched: no "!", no trailing "/", a leading "/" kept
    std::string line;        // the line as written (trailing spaces trimmed)
    std::size_t line_number = 0;
    bool negated = false;    // "!": a match re-includes
    bool dir_only = false;   // a trailing "/": folders only
    bool basename = false;   // no "/" inside: the name is matched at any depth
    bool ends_with = false;  // "*literal": a suffix compare is enough
    std::size_t literal_prefix = 0;  // bytes before the first wildcard or escape
};

namespace {

constexpr const char* LOG = "tolvane_desktop_lib::gitignore";

bool is_glob_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

std::size_t simple_length(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && !is_glob_special(static_cast<unsigned char>(s[n]))) ++n;
    return n;
}

// git's wildmatch, over explicit ranges instead of NUL-terminated strings. A result of
// abort_all / abort_to_starstar lets an outer "*" stop trying further positions.
enum WildResult { wm_match = 0, wm_nomatch = 1, wm_abort_all = -1, wm_abort_to_starstar = -2 };

bool class_matches(std::string_view name, unsigned char c) {
    if (name == "alnum") return std::isalnum(c);
    if (name == "alpha") return std::isalpha(c);
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return std::iscntrl(c);
    if (name == "digit") return std::isdigit(c);
    if (name == "graph") return std::isgraph(c);
    if (name == "lower") return std::islower(c);
    if (name == "print") return std::isprint(c);
    if (name == "punct") return std::ispunct(c);
    if (name == "space") return std::isspace(c);
    if (name == "upper") return std::isupper(c);
    if (name == "xdigit") return std::isxdigit(c);
    return false;
}
bool known_class(std::string_view name) {
    static constexpr std::string_view names[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                                 "lower", "print", "punct", "space", "upper", "xdigit"};
    for (auto n : names)
        if (n == name) return true;
    return false;
}

// `p` is NUL-terminated (patterns are owned strings); the text is [t, te).
int dowild(const unsigned char* p, const unsigned char* t, const unsigned char* te, bool pathname) {
    const unsigned char* const pattern = p;
    for (; *p; ++t, ++p) {
        unsigned char p_ch = *p;
        unsigned char t_ch = t < te ? *t : 0;
        if (t >= te && p_ch != '*') return wm_abort_all;
        switch (p_ch) {
        case '\\':
            p_ch = *++p;
            if (!p_ch) return wm_nomatch;  // a pattern ending in one backslash matches nothing
            [[fallthrough]];
        default:
            if (t_ch != p_ch) return wm_nomatch;
            continue;
        case '?':
            if (pathname && t_ch == '/') return wm_nomatch;
            continue;
        case '*': {
            bool match_slash;
            if (*++p == '*') {
                const unsigned char* prev_p = p - 2;
                while (*++p == '*') {
                }
                if ((prev_p < pattern || *prev_p == '/') &&
                    (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
                    // "**/" may match no folder at all: try the rest right here first.
                    if (p[0] == '/' && dowild(p + 1, t, te, pathname) == wm_match) return wm_match;
                    match_slash = true;
                } else {
                    match_slash = false;
                }
            } else {
                match_slash = !pathname;
            }
            if (*p == '\0') {
                // A trailing "**" matches everything; a trailing "*" only what has no more "/".
                if (!match_slash && std::memchr(t, '/', te - t)) return wm_nomatch;
                return wm_match;
            }
            if (!match_slash && *p == '/') {
                // One "*" then "/": the star takes the rest of this folder name.
                const void* slash = std::memchr(t, '/', te - t);
                if (!slash) return wm_nomatch;
                t = static_cast<const unsigned char*>(slash);
                break;  // the loop's step consumes the "/" of both
            }
            while (true) {
                if (t >= te) break;
                t_ch = *t;
                if (!is_glob_special(*p)) {
                    // Skip ahead to the next place the literal after the star could start.
                    p_ch = *p;
                    while (t < te && (match_slash || *t != '/')) {
                        if (*t == p_ch) break;
                        ++t;
                    }
                    // The literal is nowhere in the rest of the text: a later start of this star
                    // cannot find it either, nor can any later choice of an outer star, whose
                    // text begins no earlier. Ending the whole match here, as when the text runs
                    // out below, keeps "*a*a*a*...*b" against a long run of "a"s from trying every
                    // way to split it.
                    if (t >= te) return wm_abort_all;
                    t_ch = *t;
                    // Nor is it in the rest of this folder name, which a "*" cannot leave: only an
                    // outer "**" may still find it, by starting past the "/" (git's rule for a "/").
                    if (t_ch != p_ch) return wm_abort_to_starstar;
                }
                const int matched = dowild(p, t, te, pathname);
                if (matched != wm_nomatch) {
                    if (!match_slash || matched != wm_abort_to_starstar) return matched;
                } else if (!match_slash && t_ch == '/') {
                    return wm_abort_to_starstar;
                }
                ++t;
            }
            return wm_abort_all;
        }
        case '[': {
            p_ch = *++p;
            if (p_ch == '^') p_ch = '!';
            const bool negated = p_ch == '!';
            if (negated) p_ch = *++p;
            unsigned char prev_ch = 0;
            bool matched = false;
            do {
                if (!p_ch) return wm_abort_all;
                if (p_ch == '\\') {
                    p_ch = *++p;
                    if (!p_ch) return wm_abort_all;
                    if (t_ch == p_ch) matched = true;
                } else if (p_ch == '-' && prev_ch && p[1] && p[1] != ']') {
                    p_ch = *++p;
                    if (p_ch == '\\') {
                        p_ch = *++p;
                        if (!p_ch) return wm_abort_all;
                    }
                    if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
                    p_ch = 0;  // so the next "-" is not taken for a range
                } else if (p_ch == '[' && p[1] == ':') {
                    const unsigned char* s = p += 2;
                    while ((p_ch = *p) && p_ch != ']') ++p;
                    if (!p_ch) return wm_abort_all;
                    const long i = p - s - 1;
                    if (i < 0 || p[-1] != ':') {
                        // No ":]": an ordinary "[" in the set.
                        p = s - 2;
                        p_ch = '[';
                        if (t_ch == p_ch) matched = true;
                        continue;
                    }
                    const std::string_view name(reinterpret_cast<const char*>(s), static_cast<std::size_t>(i));
                    if (!known_class(name)) return wm_abort_all;
                    if (class_matches(name, t_ch)) matched = true;
                    p_ch = 0;
                } else if (t_ch == p_ch) {
                    matched = true;
                }
            } while (prev_ch = p_ch, (p_ch = *++p) != ']');
            if (matched == negated || (pathname && t_ch == '/')) return wm_nomatch;
            continue;
        }
        }
    }
    return t < te ? wm_nomatch : wm_match;
}

bool wildmatch(std::string_view pattern_owned_nul, std::string_view text, bool pathname) {
    const auto* p = reinterpret_cast<const unsigned char*>(pattern_owned_nul.data());
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    return dowild(p, t, t + text.size(), pathname) == wm_match;
}

// git trims trailing spaces unless the last one is escaped with "\".
void trim_trailing_spaces(std::string& line) {
    std::size_t last_space = std::string::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ') {
            if (last_space == std::string::npos) last_space = i;
        } else if (c == '\\') {
            ++i;
            if (i >= line.size()) return;
            last_space = std::string::npos;
        } else {
            last_space = std::string::npos;
        }
    }
    if (last_space != std::string::npos) line.resize(last_space);
}

// The rule files and configuration files read here: in a work tree never through a link.
int read_whole(const fs::path& file, std::string& out, Links links = Links::yes) {
    return tolvane::read_regular_file(file, out, MAX_RULE_FILE_BYTES, links == Links::yes);
}

}  // namespace

Rules Rules::parse(fs::path base, std::string_view text) {
    Rules rules;
    rules.base_ = std::move(base);
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const std::size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        if (raw.empty() || raw.front() == '#') continue;
        std::string line(raw);
        trim_trailing_spaces(line);
        auto pattern = std::make_shared<Pattern>();
        pattern->line = line;
        pattern->line_number = line_number;
        std::string_view body = line;
        if (!body.empty() && body.front() == '!') {
            pattern->negated = true;
            body.remove_prefix(1);
        }
        if (!body.empty() && body.back() == '/') {
            pattern->dir_only = true;
            body.remove_suffix(1);
        }
        if (body.empty()) continue;  // matches nothing in git either
        pattern->basename = body.find('/') == std::string_view::npos;
        pattern->literal_prefix = simple_length(body);
        pattern->ends_with = body.front() == '*' && simple_length(body.substr(1)) == body.size() - 1;
        pattern->text = std::string(body);
        rules.patterns_.push_back(std::move(pattern));
    }
    return rules;
}

std::optional<Rules> Rules::from_file(fs::path base, const fs::path& file) {
    std::string text;
    if (read_rule_file(file, text, Links::no) != 0) return std::nullopt;
    return parse(std::move(base), text);
}

bool Rules::empty() const { return patterns_.empty(); }

namespace {

// A pattern without "/" against the entry's name alone, with git's shortcuts for plain names and
// "*suffix" patterns.
bool basename_matches(const Rules::Pattern& x, std::string_view name) {
    const std::string_view pattern = x.text;
    if (x.literal_prefix == pattern.size()) return name == pattern;
    if (x.ends_with) {
        const std::string_view tail = pattern.substr(1);
        return name.size() >= tail.size() && name.substr(name.size() - tail.size()) == tail;
    }
    return wildmatch(pattern, name, false);
}

// A pattern with "/" against the whole path below the rule file's folder.
bool pathname_matches(const Rules::Pattern& x, std::string_view name) {
    std::string_view pattern = x.text;
    std::size_t prefix = x.literal_prefix;
    if (pattern.front() == '/') {
        pattern.remove_prefix(1);
        if (prefix) --prefix;
    }
    if (prefix) {
        if (prefix > name.size() || pattern.substr(0, prefix) != name.substr(0, prefix)) return false;
        pattern.remove_prefix(prefix);
        name.remove_prefix(prefix);
        if (pattern.empty()) return name.empty();
    }
    return wildmatch(pattern, name, true);
}

}  // namespace

const Rules::Pattern* Rules::last_match(std::string_view relative, bool is_dir) const {
    while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
    if (relative.empty()) return nullptr;
    const std::size_t slash = relative.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
        const Pattern& x = **it;
        if (x.dir_only && !is_dir) continue;
        if (x.basename ? basename_matches(x, name) : pathname_matches(x, relative)) return &x;
    }
    return nullptr;
}

Match Rules::matched_relative(std::string_view relative, bool is_dir) const {
    const Pattern* x = last_match(relative, is_dir);
    if (!x) return Match::none;
    return x->negated ? Match::whitelist : Match::ignore;
}

Match Rules::nearest_match(std::string_view relative, bool is_dir) const {
    while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
    for (bool as_dir = is_dir; !relative.empty(); as_dir = true) {
        if (const Pattern* x = last_match(relative, as_dir)) return x->negated ? Match::whitelist : Match::ignore;
        const std::size_t slash = relative.rfind('/');
        if (slash == std::string_view::npos) break;
        relative = relative.substr(0, slash);
    }
    return Match::none;
}

Match Rules::matched(const fs::path& path, bool is_dir) const {
    if (path.is_relative()) return matched_relative(path.generic_string(), is_dir);
    const std::string full = path.lexically_normal().generic_string();
    std::string base = base_.lexically_normal().generic_string();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base == "/") base.clear();
    if (full.size() <= base.size() + 1 || full.compare(0, base.size(), base) != 0 || full[base.size()] != '/')
        return Match::none;
    return matched_relative(std::string_view(full).substr(base.size() + 1), is_dir);
}

namespace {

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// git's `~` and `~user` expansion of a path-typed setting; none when it cannot be expanded.
std::optional<std::string> expand_user_path(const std::string& value) {
    if (value.empty() || value.front() != '~') return value;
    const std::size_t slash = value.find('/');
    const std::string user = value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? "" : value.substr(slash);
    if (user.empty()) {
        auto home = env_value("HOME");
        if (!home) return std::nullopt;
        return *home + rest;
    }
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found || !pw.pw_dir)
        return std::nullopt;
    return std::string(pw.pw_dir) + rest;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Just enough of git's configuration syntax to find `core.excludesFile` (and follow
// `include.path`): sections, `key = value` with quotes, escapes, comments and continued lines.
class ConfigReader {
public:
    std::optional<std::string> excludes_file;

    void read(const fs::path& file, int depth = 0) {
        if (depth > 10) return;
        std::string text;
        if (read_whole(file, text) != 0) return;
        std::string section;
        std::size_t i = 0;
        const std::size_t n = text.size();
        auto skip_blank = [&] {
            while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
        };
        auto skip_line = [&] {
            while (i < n && text[i] != '\n') ++i;
            if (i < n) ++i;
        };
        while (i < n) {
            skip_blank();
            if (i >= n) break;
            const char c = text[i];
            if (c == '\n') {
                ++i;
                continue;
            }
            if (c == '#' || c == ';') {
                skip_line();
                continue;
            }
            if (c == '[') {
                const std::size_t close = text.find(']', i);
                if (close == std::string::npos) return;
                std::string header = text.substr(i + 1, close - i - 1);
                // `[section "sub"]` and `[section.sub]` both name a subsection; only the section's
                // own name is compared below (case-insensitively), with a marker for a subsection.
                const std::size_t space = header.find_first_of(" \t\"");
                const std::size_t dot = header.find('.');
                if (space != std::string::npos || dot != std::string::npos)
                    section = lower(header.substr(0, std::min(space, dot))) + ".sub";
                else
                    section = lower(header);
                i = close + 1;
                continue;
            }
            // A key, then "=" and a value, or nothing (a boolean true).
            const std::size_t key_start = i;
            while (i < n && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-')) ++i;
            const std::string key = lower(std::string_view(text).substr(key_start, i - key_start));
            if (key.empty()) {
                skip_line();
                continue;
            }
            skip_blank();
            std::string value;
            if (i < n && text[i] == '=') {
                ++i;
                value = read_value(text, i);
            } else {
                skip_line();
            }
            if (section == "core" && key == "excludesfile") excludes_file = value;
            if (section == "include" && key == "path" && !value.empty()) {
                auto expanded = expand_user_path(value);
                if (!expanded) continue;
                fs::path included(*expanded);
                if (included.is_relative()) included = file.parent_path() / included;
                read(included, depth + 1);
            }
        }
    }

private:
    static std::string read_value(const std::string& text, std::size_t& i) {
        const std::size_t n = text.size();
        std::string value;
        std::size_t trailing_ok = 0;  // length of the value that trailing-space trimming keeps
        bool quoted = false;
        while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
        while (i < n) {
            const char c = text[i++];
            if (c == '\n') break;
            if (c == '\r' && i < n && text[i] == '\n') continue;
            if (!quoted && (c == '#' || c == ';')) {
                while (i < n && text[i] != '\n') ++i;
                break;
            }
            if (c == '"') {
                quoted = !quoted;
                trailing_ok = value.size();
                continue;
            }
            if (c == '\\' && i < n) {
                const char e = text[i++];
                if (e == '\n') continue;  // continued line
                if (e == '\r' && i < n && text[i] == '\n') {
                    ++i;
                    continue;
                }
                value.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e);
                trailing_ok = value.size();
                continue;
            }
            value.push_back(c);
            if (quoted || (c != ' ' && c != '\t')) trailing_ok = value.size();
        }
        value.resize(trailing_ok);
        return value;
    }
};

// A path without "." and ".." steps and without a trailing "/".
fs::path tidy(const fs::path& path) {
    fs::path out = path.lexically_normal();
    if (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
    return out;
}

// Resolves a `.git` entry at `top`: the folder itself, or the folder a "gitdir: " file names.
std::optional<Repository> repository_at(const fs::path& top) {
    const fs::path dot_git = top / ".git";
    struct stat st {};
    if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
    Repository repo{top, dot_git, dot_git};
    if (!S_ISDIR(st.st_mode)) {
        const std::optional<std::string> text = read_git_file_line(dot_git);
        if (text && text->rfind("gitdir:", 0) == 0) {
            std::string target = text->substr(7);
            const std::size_t b = target.find_first_not_of(" \t");
            const std::size_t e = target.find_last_not_of(" \t\r\n");
            target = b == std::string::npos ? "" : target.substr(b, e - b + 1);
            if (!target.empty()) {
                fs::path dir(target);
                repo.git_dir = tidy(dir.is_relative() ? top / dir : dir);
            }
        }
    }
    repo.common_dir = repo.git_dir;
    std::string common;
    if (tolvane::read_regular_file(repo.git_dir / "commondir", common, GIT_FILE_LINE_BYTES, true) == 0) {
        while (!common.empty() && (common.back() == '\n' || common.back() == '\r')) common.pop_back();
        if (!common.empty()) {
            fs::path dir(common);
            repo.common_dir = tidy(dir.is_relative() ? repo.git_dir / dir : dir);
        }
    }
    return repo;
}

}  // namespace

std::optional<fs::path> global_excludes_file() {
    ConfigReader config;
    if (auto global = env_value("GIT_CONFIG_GLOBAL")) {
        config.read(*global);
    } else {
        const auto xdg = env_value("XDG_CONFIG_HOME");
        const auto home = env_value("HOME");
        if (xdg)
            config.read(fs::path(*xdg) / "git" / "config");
        else if (home)
            config.read(fs::path(*home) / ".config" / "git" / "config");
        if (home) config.read(fs::path(*home) / ".gitconfig");
    }
    if (config.excludes_file) {
        if (config.excludes_file->empty()) return std::nullopt;
        auto expanded = expand_user_path(*config.excludes_file);
        if (!expanded) return std::nullopt;
        return fs::path(*expanded);
    }
    if (auto xdg = env_value("XDG_CONFIG_HOME")) return fs::path(*xdg) / "git" / "ignore";
    if (auto home = env_value("HOME")) return fs::path(*home) / ".config" / "git" / "ignore";
    return std::nullopt;
}

std::optional<Repository> repository_of(const fs::path& folder) {
    std::error_code ec;
    fs::path dir = fs::absolute(folder, ec);
    if (ec) return std::nullopt;
    dir = tidy(dir);
    while (true) {
        if (auto repo = repository_at(dir)) return repo;
        if (!dir.has_relative_path()) return std::nullopt;
        dir = dir.parent_path();
    }
}

// Used by the walker, which reads ignore files itself to tell a missing file from an unreadable one.
int read_rule_file(const fs::path& file, std::string& out, Links links) {
    const int err = read_whole(file, out, links);
    if (err == EFBIG)  // a folder's name may hold a line break: the path is shown as a safe value
        logging::warn(LOG, "ignoring excessively large pattern file: " + logging::outside_value(file.native()));
    return err;
}

std::optional<std::string> read_git_file_line(const fs::path& dot_git) {
    const int fd = ::open(dot_git.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> line;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string text(GIT_FILE_LINE_BYTES, '\0');
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
            if (text.find('\n', got - static_cast<std::size_t>(n)) < got) break;
        }
        text.resize(got);
        if (const std::size_t end = text.find('\n'); end != std::string::npos) text.resize(end + 1);
        line = std::move(text);
    }
    ::close(fd);
    return line;
}
std::optional<Repository> repository_in(const fs::path& top) { return repository_at(top); }

}  // namespace gitignore
