// The launcher text, its reading back, and the Node program launchers name.
#include "runtime/launcher.h"

#include <algorithm>

#include "config/config.h"
#include "ground/utf8.h"
#include "machine/machine.h"

namespace runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view DEV_VERSION = "0.0.0-dev";

// A single quote cannot stand inside a single-quoted shell word, so the word is closed, an escaped
// quote added and the word reopened: /a/it's becomes '/a/it'\''s'.
std::string quoted_word(const fs::path& path) {
    std::string word = "'";
    for (char c : utf8::lossy(path.native())) {
        if (c == '\'') {
            word += "'\\''";
        } else {
            word += c;
        }
    }
    word += '\'';
    return word;
}

std::optional<std::string_view> exec_line(std::string_view text) {
    constexpr std::string_view EXEC = "exec ";
    std::size_t start = 0;
    while (start <= text.size()) {
        // On a last line without a line feed `find` gives npos, which `min` cuts to the text's
        // size; `start` then passes the size and the loop ends.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        if (line.starts_with(EXEC)) return line.substr(EXEC.size());
        start = end + 1;
    }
    return std::nullopt;
}

// Splits the rest of an exec line into words the way the launcher's shell would for the quoting
// an install writes: a space ends a word, quotes group, a backslash takes the next character.
std::vector<std::string> shell_words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ') {
            // Two spaces in a row give an empty word, which `launcher_paths` drops because it does
            // not start with '/'.
            words.push_back(std::move(word));
            word.clear();
        } else if (c == '"' || c == '\'') {
            const std::size_t close = line.find(c, i + 1);
            // An unclosed quote takes the rest of the line. Adjacent pieces join into one word:
            // '/a/it'\''s' reads back as /a/it's, undoing `quoted_word`.
            const std::size_t stop = close == std::string_view::npos ? line.size() : close;
            word.append(line.substr(i + 1, stop - i - 1));
            i = stop;
        } else if (c == '\\') {
            if (i + 1 < line.size()) word += line[++i];
        } else {
            word += c;
        }
    }
    words.push_back(std::move(word));
    return words;
}

}  // namespace

// `launcher_runs_from` compares this text byte for byte, so changing even a space here makes
// launchers already on disk count as stranded.
std::string launcher_script(const std::optional<fs::path>& node, const fs::path& command) {
    std::string text = "#!/bin/sh\nexec ";
    if (node) text += quoted_word(*node) + ' ';
    text += quoted_word(command);
    text += " \"$@\"\n";
    return text;
}

std::vector<fs::path> launcher_paths(std::string_view text) {
    std::vector<fs::path> paths;
    const auto line = exec_line(text);
    if (!line) return paths;
    for (auto& word : shell_words(*line))
        if (word.starts_with('/')) paths.emplace_back(std::move(word));
    return paths;
}

tolvane::Result<std::optional<fs::path>> launcher_node() { return launcher_node(config::VERSION); }

tolvane::Result<std::optional<fs::path>> launcher_node(std::string_view app_version) {
    // Success holding none differs from a failure: none means that no particular Node is required,
    // while an error makes `stranded` answer false.
    if (app_version == DEV_VERSION) return std::optional<fs::path>();
    auto tools = machine::tools_dir();
    if (!tools) return tolvane::fail(tools.error());
    return std::optional<fs::path>(*tools / "node");
}

}  // namespace runtime
