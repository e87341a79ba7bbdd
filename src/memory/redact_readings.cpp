// The readings of a fact's lines that no single pattern can make: YAML block scalars and
// name/value pairs, tables, and command lines. Each walks the text once, line by line and word by
// word, and replaces what it reads as a secret's value with the marker.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/redact.h"
#include "memory/redact_internal.h"

namespace memory::redact::detail {
namespace {

// A part of the text replaced by the marker.
struct Edit {
    std::size_t begin;
    std::size_t end;
};

std::string applied(std::string_view text, std::vector<Edit> edits) {
    if (edits.empty()) return std::string(text);
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
    std::string out;
    std::size_t copied = 0;
    for (const Edit& edit : edits) {
        if (edit.begin < copied) continue;  // inside an earlier edit
        out.append(text.substr(copied, edit.begin - copied));
        out += MARKER;
        copied = edit.end;
    }
    out.append(text.substr(copied));
    return out;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

struct Line {
    std::size_t begin;
    std::size_t end;  // before the line feed
};

std::vector<Line> lines_of(std::string_view text) {
    std::vector<Line> lines;
    for (std::size_t start = 0;;) {
        const auto feed = text.find('\n', start);
        const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
        lines.push_back({start, end});
        if (feed == std::string_view::npos) break;
        start = feed + 1;
    }
    return lines;
}

std::size_t indent_of(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    return i;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (blank(s.front()) || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (blank(s.back()) || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

std::string_view unquoted(std::string_view s) {
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'' || s.front() == '`') && s.back() == s.front())
        return s.substr(1, s.size() - 2);
    return s;
}

// --- YAML ------------------------------------------------------------------------------------

// "  - password: |-" gives the key "password" and true; a line of another form gives nothing.
// `block` tells whether the value is a block indicator (| or >, with its chomping and indent).
struct KeyLine {
    std::string_view key;
    std::string_view value;  // trimmed, a comment after a block indicator left out
};

std::optional<KeyLine> key_line(std::string_view line) {
    std::size_t i = indent_of(line);
    if (line.substr(i, 2) == "- ") i += 2;
    const auto colon = line.find(':', i);
    if (colon == std::string_view::npos || colon == i) return std::nullopt;
    if (colon + 1 < line.size() && !blank(line[colon + 1])) return std::nullopt;
    return KeyLine{trimmed(line.substr(i, colon - i)), trimmed(line.substr(colon + 1))};
}

bool block_indicator(std::string_view value) {
    if (const auto hash = value.find(" #"); hash != std::string_view::npos) value = trimmed(value.substr(0, hash));
    // A tag may stand before the indicator: "password: !vault |".
    if (value.starts_with('!')) {
        const auto blank_at = value.find(' ');
        if (blank_at == std::string_view::npos) return false;
        value = trimmed(value.substr(blank_at));
    }
    if (value.empty() || (value[0] != '|' && value[0] != '>')) return false;
    return std::all_of(value.begin() + 1, value.end(),
                       [](char c) { return c == '-' || c == '+' || (c >= '1' && c <= '9'); });
}

void read_yaml(std::string_view text, const std::vector<Line>& lines, std::vector<Edit>& edits) {
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string_view line = text.substr(lines[n].begin, lines[n].end - lines[n].begin);
        const auto pair = key_line(line);
        if (!pair) continue;
        const std::size_t indent = indent_of(line);
        if (block_indicator(pair->value) && secret_name(pair->key)) {
            // The block is every following line that is blank or indented deeper than its key.
            std::size_t last = n;
            for (std::size_t m = n + 1; m < lines.size(); ++m) {
                const std::string_view next = text.substr(lines[m].begin, lines[m].end - lines[m].begin);
                if (trimmed(next).empty()) continue;
                if (indent_of(next) <= indent) break;
                last = m;
            }
            if (last > n) {
                const std::string_view first = text.substr(lines[n + 1].begin);
                edits.push_back({lines[n + 1].begin + indent_of(first), lines[last].end});
                n = last;
            }
            continue;
        }
        // "- name: DB_PASSWORD" then "value: …": the value of a variable named as a secret.
        if (pair->key == "name" && secret_name(unquoted(pair->value)) && n + 1 < lines.size()) {
            const std::string_view next = text.substr(lines[n + 1].begin, lines[n + 1].end - lines[n + 1].begin);
            const auto value = key_line(next);
            if (value && value->key == "value" && !value->value.empty()) {
                const std::size_t at = next.find(value->value, next.find(':'));
                edits.push_back({lines[n + 1].begin + at, lines[n + 1].begin + at + value->value.size()});
                ++n;
            }
        }
    }
}

// --- Tables ------------------------------------------------------------------------------------

struct Cell {
    std::size_t begin;
    std::size_t end;
};

// The cells of a line split at '|' (a leading and a trailing '|' make no cell), trimmed.
std::vector<Cell> cells_of(std::string_view text, const Line& line) {
    std::vector<Cell> cells;
    std::string_view row = text.substr(line.begin, line.end - line.begin);
    std::size_t start = 0;
    const std::size_t lead = indent_of(row);
    if (row.substr(lead, 1) == "|") start = lead + 1;
    while (start <= row.size()) {
        const auto bar = row.find('|', start);
        const std::size_t end = bar == std::string_view::npos ? row.size() : bar;
        std::size_t b = start, e = end;
        while (b < e && blank(row[b])) ++b;
        while (e > b && blank(row[e - 1])) --e;
        if (bar != std::string_view::npos || b < e) cells.push_back({line.begin + b, line.begin + e});
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    if (!cells.empty() && cells.back().begin == cells.back().end) cells.pop_back();
    return cells;
}

bool separator_row(std::string_view text, const std::vector<Cell>& cells) {
    return !cells.empty() && std::all_of(cells.begin(), cells.end(), [&](const Cell& c) {
        const auto cell = text.substr(c.begin, c.end - c.begin);
        return !cell.empty() && cell.find_first_not_of("-: ") == std::string_view::npos;
    });
}

// A run of lines holding '|' is a table; its first line is the header. Cells below a header cell
// that names a secret are values.
void read_tables(std::string_view text, const std::vector<Line>& lines, std::vector<Edit>& edits) {
    std::vector<std::size_t> secret_columns;
    bool in_table = false;
    for (const Line& line : lines) {
        const std::string_view row = text.substr(line.begin, line.end - line.begin);
        if (row.find('|') == std::string_view::npos) {
            in_table = false;
            continue;
        }
        const auto cells = cells_of(text, line);
        if (!in_table) {
            in_table = true;
            secret_columns.clear();
            for (std::size_t i = 0; i < cells.size(); ++i)
                if (secret_name(text.substr(cells[i].begin, cells[i].end - cells[i].begin))) secret_columns.push_back(i);
            continue;
        }
        if (secret_columns.empty() || separator_row(text, cells)) continue;
        // The columns are in order: a short row stops the walk, so a wide header costs each row
        // only its own cells.
        for (const std::size_t column : secret_columns) {
            if (column >= cells.size()) break;
            if (cells[column].end > cells[column].begin) edits.push_back({cells[column].begin, cells[column].end});
        }
    }
}

// --- Command lines ---------------------------------------------------------------------------

struct Word {
    std::size_t begin;
    std::size_t end;
    std::string_view text;  // with its quotes
};

// Shell-like words of one line: runs of non-blank characters, a quoted part holding blanks.
std::vector<Word> words_of(std::string_view text, const Line& line) {
    std::vector<Word> words;
    std::size_t i = line.begin;
    while (i < line.end) {
        while (i < line.end && blank(text[i])) ++i;
        if (i >= line.end) break;
        const std::size_t start = i;
        char quote = 0;
        while (i < line.end && (quote || !blank(text[i]))) {
            if (quote) {
                if (text[i] == quote) quote = 0;
            } else if (text[i] == '\'' || text[i] == '"') {
                quote = text[i];
            }
            ++i;
        }
        words.push_back({start, i, text.substr(start, i - start)});
    }
    return words;
}

// "$TOKEN", "${{ secrets.X }}", "<password>", "***", "env:VAR", "file:path", "stdin", a BuildKit
// secret's "id=npmrc,src=…": a value that names where the secret comes from, not the secret.
bool placeholder(std::string_view value) {
    value = unquoted(value);
    if (value.empty()) return true;
    if (value[0] == '$' || value[0] == '<' || value[0] == '%' || value[0] == '{') return true;
    if (value.find_first_not_of('*') == std::string_view::npos) return true;
    for (const std::string_view source : {"env:", "file:", "fd:", "id="})
        if (value.starts_with(source)) return true;
    return value == "stdin" || value == "-";
}

// "db-password", "pg-auth": lower-case words joined by '-' or '_' whose last names a secret. After
// a secret's flag or key it names that secret (`gcloud secrets … --secret=db-password`), as a
// Kubernetes Secret is named; it is not its value.
bool names_another_secret(std::string_view value) {
    const auto joint = value.find_last_of("-_");
    if (joint == std::string_view::npos || joint == 0) return false;
    if (!std::all_of(value.begin(), value.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-' || c == '_'; }))
        return false;
    const auto last = value.substr(joint + 1);
    for (const std::string_view word : {"password", "passwd", "secret", "token", "creds", "credentials", "auth", "key"})
        if (last == word) return true;
    return false;
}

// A code span's backticks around a word ("`--password=$X`") are no part of its value.
std::pair<std::size_t, std::size_t> without_backticks(std::string_view text, std::size_t begin, std::size_t end) {
    while (end > begin && text[end - 1] == '`') --end;
    while (begin < end && text[begin] == '`') ++begin;
    return {begin, end};
}

enum class Command {
    None, MySql, Login, SshPass, RedisCli, Htpasswd, Curl, SqlCmd, SqlPlus, Mongo, Ldap, Smb, OpenSsl, KeyTool,
    Zip, SevenZip, Gpg, SshKeygen, Rabbit, Lftp, Vault, Npm, SetVariable, Echo, Cql, Mosquitto, Influx, Net
};

Command command_of(std::string_view word) {
    word = unquoted(word);
    if (const auto slash = word.rfind('/'); slash != std::string_view::npos) word = word.substr(slash + 1);
    struct Name {
        std::string_view name;
        Command command;
    };
    static constexpr Name NAMES[] = {
        {"mysql", Command::MySql}, {"mysqldump", Command::MySql}, {"mysqladmin", Command::MySql},
        {"mysqlsh", Command::MySql}, {"mysqlimport", Command::MySql}, {"mysqlcheck", Command::MySql},
        {"mariadb", Command::MySql}, {"mariadb-dump", Command::MySql}, {"mariadb-admin", Command::MySql},
        {"docker", Command::Login}, {"podman", Command::Login}, {"nerdctl", Command::Login}, {"buildah", Command::Login},
        {"skopeo", Command::Login}, {"oras", Command::Login}, {"helm", Command::Login}, {"crane", Command::Login},
        {"az", Command::Login}, {"cf", Command::Login},
        {"sshpass", Command::SshPass}, {"redis-cli", Command::RedisCli}, {"valkey-cli", Command::RedisCli},
        {"htpasswd", Command::Htpasswd}, {"curl", Command::Curl}, {"sqlcmd", Command::SqlCmd}, {"bcp", Command::SqlCmd},
        {"sqlplus", Command::SqlPlus}, {"rman", Command::SqlPlus}, {"expdp", Command::SqlPlus},
        {"impdp", Command::SqlPlus}, {"sqlldr", Command::SqlPlus},
        {"mongosh", Command::Mongo}, {"mongo", Command::Mongo}, {"mongodump", Command::Mongo},
        {"mongorestore", Command::Mongo}, {"mongoexport", Command::Mongo}, {"mongoimport", Command::Mongo},
        {"mongostat", Command::Mongo}, {"mongotop", Command::Mongo},
        {"ldapsearch", Command::Ldap}, {"ldapadd", Command::Ldap}, {"ldapmodify", Command::Ldap},
        {"ldapdelete", Command::Ldap}, {"ldapwhoami", Command::Ldap}, {"ldappasswd", Command::Ldap},
        {"ldapcompare", Command::Ldap}, {"ldapmodrdn", Command::Ldap},
        {"smbclient", Command::Smb}, {"rpcclient", Command::Smb}, {"smbcacls", Command::Smb},
        {"openssl", Command::OpenSsl}, {"keytool", Command::KeyTool}, {"jarsigner", Command::KeyTool},
        {"zip", Command::Zip}, {"unzip", Command::Zip}, {"7z", Command::SevenZip}, {"7za", Command::SevenZip},
        {"7zr", Command::SevenZip}, {"rar", Command::SevenZip}, {"unrar", Command::SevenZip},
        {"gpg", Command::Gpg}, {"gpg2", Command::Gpg}, {"ssh-keygen", Command::SshKeygen},
        {"rabbitmqctl", Command::Rabbit}, {"lftp", Command::Lftp}, {"vault", Command::Vault}, {"bao", Command::Vault},
        {"npm", Command::Npm}, {"pnpm", Command::Npm}, {"yarn", Command::Npm},
        {"cqlsh", Command::Cql}, {"cypher-shell", Command::Cql}, {"mosquitto_pub", Command::Mosquitto},
        {"mosquitto_sub", Command::Mosquitto}, {"mosquitto_rr", Command::Mosquitto}, {"influx", Command::Influx},
        {"net", Command::Net},
        {"set", Command::SetVariable}, {"setx", Command::SetVariable}, {"echo", Command::Echo},
        {"printf", Command::Echo},
    };
    for (const Name& name : NAMES)
        if (word == name.name) return name.command;
    return Command::None;
}

// "-u", "--user=deploy": the next option, not a value.
bool flag_word(std::string_view word) {
    return word.size() > 1 && word[0] == '-' && (word[1] == '-' || (word[1] >= 'A' && word[1] <= 'Z') || (word[1] >= 'a' && word[1] <= 'z'));
}

bool separator_word(std::string_view word) {
    return word == "|" || word == "||" || word == "&&" || word == ";" || word == "&" || word == "<<<";
}

// "--password", "--db-password", "--api-key", "--token": a long flag whose value is a secret;
// "--password-stdin", "--token-file", "--ask-password" and "--no-password" are none.
bool secret_long_flag(std::string_view flag) {
    if (!flag.starts_with("--") || flag.size() < 5) return false;
    for (const std::string_view asks : {"--ask-", "--no-", "--prompt-"})
        if (flag.starts_with(asks)) return false;
    static constexpr std::string_view ENDINGS[] = {"password", "passwd", "pass", "passphrase", "token", "secret",
                                                    "api-key", "apikey", "access-key", "secret-key", "auth-token",
                                                    "storepass", "keypass", "pwd"};
    for (const std::string_view ending : ENDINGS) {
        if (!flag.ends_with(ending)) continue;
        const std::size_t before = flag.size() - ending.size();
        if (before == 2 || flag[before - 1] == '-') return true;
    }
    return false;
}

// The words of one command, with the edits its credential flags and arguments call for.
class CommandReader {
public:
    CommandReader(std::string_view text, std::vector<Edit>& edits) : text_(text), edits_(edits) {}

    void read(const std::vector<Word>& words) {
        // A command that reads a password from its standard input: `docker login --password-stdin`,
        // `gh auth login --with-token`, `sudo -S`, `passwd --stdin`, `chpasswd`.
        bool stdin_secret = false, sudo = false;
        for (const Word& w : words) {
            if (w.text == "sudo") sudo = true;
            if (w.text == "--password-stdin" || w.text == "--with-token" || w.text == "--pass-stdin" ||
                w.text == "--stdin" || w.text == "chpasswd" || (sudo && w.text == "-S"))
                stdin_secret = true;
        }
        for (std::size_t i = 0; i < words.size(); ++i) {
            const Word& w = words[i];
            if (separator_word(w.text)) {
                if (w.text == "<<<" && stdin_secret && i + 1 < words.size()) value(words[i + 1]);
                reset();
                continue;
            }
            // A code span holds a command of its own ("Run `mysql -pX` there").
            std::string_view flag = w.text;
            if (flag.starts_with('`')) {
                reset();
                while (flag.starts_with('`')) flag.remove_prefix(1);
            }
            const std::size_t skip = w.text.size() - flag.size();
            // A long secret flag is a credential for any command.
            if (const auto eq = flag.find('='); eq != std::string_view::npos && secret_long_flag(flag.substr(0, eq))) {
                const auto [begin, end] = without_backticks(text_, w.begin + skip + eq + 1, w.end);
                if (!(flag.substr(0, eq).ends_with("secret") && names_another_secret(unquoted(text_.substr(begin, end - begin)))))
                    value_from(w, skip + eq + 1);
            } else if (secret_long_flag(flag) && i + 1 < words.size() && !flag_word(words[i + 1].text)) {
                if (!(flag.ends_with("secret") && names_another_secret(unquoted(words[i + 1].text)))) value(words[i + 1]);
                ++i;
            } else if (command_ == Command::None) {
                start(flag, stdin_secret);
            } else {
                i = argument(words, i);
            }
            // A ';' or a code span's closing backtick at the end of the last word read ends the
            // command, also when that word was a flag's value ("-p abc; mosquitto_pub -P …").
            for (const std::string_view last : {w.text, words[i].text})
                if (last.ends_with(';') || last.ends_with('`')) reset();
        }
    }

private:
    void reset() {
        command_ = Command::None;
        login_ = false;
        positional_ = 0;
        no_file_ = false;
        subcommand_ = {};
    }

    void start(std::string_view word, bool stdin_secret) {
        command_ = command_of(word);
        if (command_ == Command::Echo && !stdin_secret) command_ = Command::None;
    }

    void value(const Word& w) {
        auto [begin, end] = without_backticks(text_, w.begin, w.end);
        if (end > begin && text_[end - 1] == ';') --end;  // the shell's separator, no part of the value
        if (begin < end && !placeholder(text_.substr(begin, end - begin))) edits_.push_back({begin, end});
    }
    // The part of a word from `offset` on (after "-p", "--password=", "pass:").
    void value_from(const Word& w, std::size_t offset) {
        auto [begin, end] = without_backticks(text_, w.begin + offset, w.end);
        std::string_view rest = text_.substr(begin, end - begin);
        if (rest.size() >= 2 && (rest.front() == '"' || rest.front() == '\'') && rest.back() == rest.front()) {
            ++begin;
            --end;
            rest = rest.substr(1, rest.size() - 2);
        }
        if (!placeholder(rest)) edits_.push_back({begin, end});
    }
    // The part of a word after its first `separator` ("user:password", "user%password").
    void after(const Word& w, char separator) {
        const auto inner = unquoted(w.text);
        const std::size_t skip = inner.size() == w.text.size() ? 0 : 1;
        const auto at = inner.find(separator);
        if (at == std::string_view::npos || at + 1 >= inner.size()) return;
        const auto rest = inner.substr(at + 1);
        if (placeholder(rest) || placeholder(inner.substr(0, at))) return;
        edits_.push_back({w.begin + skip + at + 1, w.begin + skip + inner.size()});
    }

    bool next_is_value(const std::vector<Word>& words, std::size_t i) const {
        return i + 1 < words.size() && !separator_word(words[i + 1].text);
    }

    // One argument of the current command; the index of the last word it used.
    std::size_t argument(const std::vector<Word>& words, std::size_t i) {
        const Word& w = words[i];
        const std::string_view a = w.text;
        const bool flag = a.size() > 1 && a[0] == '-';
        const auto takes = [&](std::initializer_list<std::string_view> names) {
            return std::find(names.begin(), names.end(), a) != names.end() && next_is_value(words, i);
        };
        switch (command_) {
        case Command::MySql:
            if (a.size() > 2 && a.starts_with("-p")) value_from(w, 2);
            else if (a == "password" && next_is_value(words, i)) return value(words[i + 1]), i + 1;
            break;
        case Command::Login:
            if (a == "login") login_ = true;
            else if (login_ && takes({"-p"})) return value(words[i + 1]), i + 1;
            break;
        case Command::SshPass:
            if (takes({"-p"})) return value(words[i + 1]), i + 1;
            if (a.size() > 2 && a.starts_with("-p")) value_from(w, 2);
            break;
        case Command::RedisCli:
            if (takes({"-a"})) return value(words[i + 1]), i + 1;
            break;
        case Command::Htpasswd:
            if (flag) {
                if (a.find('b') != std::string_view::npos) positional_ = 1;
                if (a.find('n') != std::string_view::npos) no_file_ = true;
            } else if (positional_ > 0) {
                // -b: the file (unless -n), the user, then the password.
                if (positional_ == (no_file_ ? 2 : 3)) value(w);
                ++positional_;
            }
            break;
        case Command::Curl:
            if (takes({"-u", "--user", "-U", "--proxy-user"})) return after(words[i + 1], ':'), i + 1;
            break;
        case Command::SqlCmd:
            if (takes({"-P"})) return value(words[i + 1]), i + 1;
            break;
        case Command::SqlPlus:
            if (!flag && positional_++ == 0) {
                const auto inner = unquoted(a);
                const auto slash = inner.find('/');
                if (slash != std::string_view::npos && slash > 0 && slash + 1 < inner.size() && inner[slash + 1] != '/') {
                    const std::size_t skip = inner.size() == a.size() ? 0 : 1;
                    const auto at = inner.find('@', slash);
                    const std::size_t end = at == std::string_view::npos ? inner.size() : at;
                    if (!placeholder(inner.substr(slash + 1, end - slash - 1)))
                        edits_.push_back({w.begin + skip + slash + 1, w.begin + skip + end});
                }
            }
            break;
        case Command::Mongo:
            if (takes({"-p"})) return value(words[i + 1]), i + 1;
            break;
        case Command::Ldap:
            if (takes({"-w"})) return value(words[i + 1]), i + 1;
            break;
        case Command::Smb:
            if (takes({"-U", "--user"})) return after(words[i + 1], '%'), i + 1;
            break;
        case Command::OpenSsl:
            if (takes({"-passin", "-passout", "-pass", "-password", "-k"})) {
                const Word& v = words[i + 1];
                const auto inner = unquoted(v.text);
                if (inner.starts_with("pass:")) after(v, ':');
                else if (a == "-k") value(v);
                return i + 1;
            }
            break;
        case Command::KeyTool:
            if (takes({"-storepass", "-keypass", "-srcstorepass", "-deststorepass", "-srckeypass", "-destkeypass",
                       "-new"}))
                return value(words[i + 1]), i + 1;
            break;
        case Command::Zip:
            if (takes({"-P", "--password"})) return value(words[i + 1]), i + 1;
            break;
        case Command::SevenZip:
            if (a.size() > 2 && a.starts_with("-p")) value_from(w, 2);
            break;
        case Command::Gpg:
            if (takes({"--passphrase"})) return value(words[i + 1]), i + 1;
            break;
        case Command::SshKeygen:
            if (takes({"-N", "-P"})) return value(words[i + 1]), i + 1;
            break;
        case Command::Rabbit:
            if (flag) break;
            if (subcommand_.empty()) {
                subcommand_ = a;
            } else if (subcommand_ == "add_user" || subcommand_ == "change_password" ||
                       subcommand_ == "authenticate_user") {
                if (++positional_ == 2) value(w);
            }
            break;
        case Command::Lftp:
            if (takes({"-u", "--user"})) return after(words[i + 1], ','), i + 1;
            break;
        case Command::Vault:
            if (a == "login") login_ = true;
            else if (login_ && !flag && a.find('=') == std::string_view::npos && positional_++ == 0) value(w);
            break;
        case Command::Npm:
            if (!flag && positional_ < 2) {
                if ((positional_ == 0 && a == "config") || (positional_ == 1 && a == "set")) ++positional_;
            } else if (positional_ == 2 && !flag) {
                // "npm config set //registry/:_authToken VALUE"
                const auto eq = a.find('=');
                const auto key = unquoted(eq == std::string_view::npos ? a : a.substr(0, eq));
                if (secret_name(key)) {
                    if (eq != std::string_view::npos) value_from(w, eq + 1);
                    else if (next_is_value(words, i)) return value(words[i + 1]), i + 1;
                }
                positional_ = 3;
            }
            break;
        case Command::SetVariable:
            if (flag) break;
            if (positional_++ == 0 && secret_name(unquoted(a)) && next_is_value(words, i)) return value(words[i + 1]), i + 1;
            break;
        case Command::Echo:
            if (!flag && positional_++ == 0) value(w);
            break;
        case Command::Cql:
            if (takes({"-p", "--password"})) return value(words[i + 1]), i + 1;
            break;
        case Command::Mosquitto:
            if (takes({"-P", "--pw"})) return value(words[i + 1]), i + 1;
            break;
        case Command::Influx:
            if (takes({"-password"})) return value(words[i + 1]), i + 1;
            break;
        case Command::Net:
            // `net use Z: \\host\share PASSWORD /user:NAME`: after the drive and the share, the
            // first word that is no option is the password ('*' asks for it).
            if (a.starts_with('/')) break;
            if (subcommand_.empty()) {
                subcommand_ = a;
            } else if (subcommand_ == "use") {
                if (a.ends_with(':') && a.size() == 2) break;
                if (a.starts_with("\\\\")) {
                    login_ = true;
                } else if (login_ && positional_++ == 0 && a != "*") {
                    value(w);
                }
            }
            break;
        case Command::None:
            break;
        }
        return i;
    }

    std::string_view text_;
    std::vector<Edit>& edits_;
    Command command_ = Command::None;
    bool login_ = false;
    bool no_file_ = false;
    std::size_t positional_ = 0;
    std::string_view subcommand_;
};

// "scott/Tiger2024@orcl", "system/Sommer#2023@//db:1521/XE": Oracle's user/password@database,
// when the part between '/' and '@' is shaped like a password (so "images/logo@2x.png" and
// "actions/checkout@v4" stay).
void read_user_slash_password(const std::vector<Word>& words, std::vector<Edit>& edits) {
    for (const Word& w : words) {
        const auto text = w.text;
        const auto at = text.find('@');
        if (at == std::string_view::npos || at + 1 >= text.size()) continue;
        const auto slash = text.rfind('/', at);
        if (slash == std::string_view::npos || slash == 0 || text.find("://") != std::string_view::npos) continue;
        // "jdbc:oracle:thin:scott/…@//db:1521/ORCL": the user follows the driver's prefix.
        const auto colon = text.rfind(':', slash);
        const std::size_t user_begin = colon == std::string_view::npos ? 0 : colon + 1;
        if (user_begin >= slash) continue;
        const auto user = text.substr(user_begin, slash - user_begin);
        if (!std::all_of(user.begin(), user.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
            }))
            continue;
        const auto password = text.substr(slash + 1, at - slash - 1);
        std::size_t letters = 0, digits = 0, symbols = 0;
        for (const char c : password) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ++letters;
            else if (c >= '0' && c <= '9') ++digits;
            else if (c != '-' && c != '_' && c != '.') ++symbols;
        }
        if (password.size() >= 6 && letters > 0 && (digits >= 2 || symbols > 0))
            edits.push_back({w.begin + slash + 1, w.begin + at});
    }
}

}  // namespace

std::string read_lines(std::string_view text) {
    const auto lines = lines_of(text);
    std::vector<Edit> edits;
    read_yaml(text, lines, edits);
    read_tables(text, lines, edits);
    // A command goes on over a line that ends in a lone backslash (a shell's line continuation), so
    // its words are read together; each line is still read once.
    std::vector<Word> words;
    for (const Line& line : lines) {
        auto more = words_of(text, line);
        const bool continued = !more.empty() && more.back().text == "\\";
        if (continued) more.pop_back();
        words.insert(words.end(), more.begin(), more.end());
        if (continued) continue;
        CommandReader(text, edits).read(words);
        read_user_slash_password(words, edits);
        words.clear();
    }
    if (!words.empty()) {
        CommandReader(text, edits).read(words);
        read_user_slash_password(words, edits);
    }
    return applied(text, std::move(edits));
}

}  // namespace memory::redact::detail
