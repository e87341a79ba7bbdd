// The headers of real Markdown and HTML files through the registered command: which lines count,
// where a header must begin and end, the read limit, and that anything but a regular file is left
// out without waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "file_headers/file_headers.h"
#include "support/command_call.h"
#include "support/fifo_writer.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace file_headers_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::call_command;
using testing_support::FifoWriter;
using testing_support::TempHome;
using testing_support::write_file;

// Gives each caller a command set of its own, so tests reach the reader by command name with JSON
// arguments.
tolvane::Commands header_commands() {
    tolvane::Commands commands;
    file_headers::register_commands(commands);
    return commands;
}

// `text` padded with filler lines (no colon) so that it is exactly `size` bytes long, then `tail`.
std::string padded_to(std::string text, std::size_t size, const std::string& tail) {
    // Runs only while at least two bytes are missing, so the subtraction below cannot wrap. From
    // 16 bytes to a size of 100, the first pass has room 83 and adds 61 bytes (77), the second has
    // room 22 and adds 23 (100).
    while (text.size() + 1 < size) {
        const std::size_t room = size - text.size() - 1;
        text += std::string(std::min<std::size_t>(room, 60), 'x') + "\n";
    }
    // A single missing byte has no room for an x and its line feed, so a lone line feed fills it.
    if (text.size() < size) text += "\n";
    return text + tail;
}

// Rows are filled by position, so swapping two string members here would still compile and change
// what every row means.
struct HeaderCase {
    std::string label;
    std::string name;                  // file name in the case's folder
    std::optional<std::string> bytes;  // none: the file does not exist
    // JSON text, parsed before it is compared. "{}" expects an entry without fields, which differs
    // from no entry at all.
    std::optional<std::string> fields; // none: left out of the answer
};

TEST(ReadFileHeaders, DocumentsFollowTheTable) {
    // The text fills all but four bytes of the limit, so the tail's first line feed and three
    // dashes end exactly at HEAD_BYTES; only the final line feed lies beyond.
    const std::string closing_at_limit = padded_to("---\ntitle: near\n", file_headers::HEAD_BYTES - 4, "\n---\n");
    // One more byte of filler pushes the third dash past HEAD_BYTES, so the part within the limit
    // ends in two dashes.
    const std::string closing_past_limit = padded_to("---\ntitle: far\n", file_headers::HEAD_BYTES - 3, "\n---\n");
    // Some rows bundle several rules. In g.md only a matching pair of quotes is stripped: the lone
    // quote of d stays, while e becomes empty and is dropped. In j.md keys fail for a space
    // inside, a space before the colon, no characters at all or a letter outside ASCII, and
    // `empty` fails for its blank value.
    const std::vector<HeaderCase> cases = {
        {"the Markdown example: only title", "a.md", "---\ntitle: Hello\ntags:\n  - one\n---\nBody\n",
         R"({"title":"Hello"})"},
        {"a blank line before the opening line", "b.md", "\n---\ntitle: Hello\n---\n", "{}"},
        {"a space before the opening line", "c.md", " ---\ntitle: Hello\n---\n", "{}"},
        {"no closing line", "d.md", "---\ntitle: Hello\n", "{}"},
        {"CRLF endings", "e.md", "---\r\ntitle: Hello\r\nauthor: Ann\r\n---\r\nBody\r\n",
         R"({"author":"Ann","title":"Hello"})"},
        {"a byte-order mark", "f.md", "\xEF\xBB\xBF---\ntitle: Hello\n---\n", R"({"title":"Hello"})"},
        {"quoted values", "g.md",
         "---\na: \"double\"\nb: 'single'\nc: \"open\nd: \"\ne: \"\"\nf: 'mixed\"\n---\n",
         R"({"a":"double","b":"single","c":"\"open","d":"\"","f":"'mixed\""})"},
        {"further colons stay in the value", "h.md", "---\ntime: 10:30:00\nurl: https://x.example/a\n---\n",
         R"({"time":"10:30:00","url":"https://x.example/a"})"},
        {"a repeated key keeps its first value", "i.md", "---\nstatus: first\nstatus: second\n---\n",
         R"({"status":"first"})"},
        {"keys of letters, digits, - and _ only", "j.md",
         "---\nbad key: v\nspaced : v\nok_key-2: v\n: v\nno colon here\n\xC3\xBCml: v\nempty:   \n---\n",
         R"({"ok_key-2":"v"})"},
        {"the closing line anywhere after a line feed; what follows the dashes is ignored", "k.md",
         "---\ntitle: Hello\n----- more\nafter: no\n", R"({"title":"Hello"})"},
        {"an ill-formed sequence in a value reads as one replacement character", "l.md",
         "---\ntitle: a\xE2\x82z\n---\n", "{\"title\":\"a\xEF\xBF\xBDz\"}"},
        {"an upper-case extension selects the Markdown rules", "UP.MD", "---\ntitle: Up\n---\n",
         R"({"title":"Up"})"},
        {"a closing line ending at the read limit counts", "m.md", closing_at_limit, R"({"title":"near"})"},
        {"a closing line past the read limit gives no fields", "n.md", closing_past_limit, "{}"},
        {"an upper-case doctype before the comment", "p.html",
         "<!DOCTYPE html>\n<!--\nstatus: draft\n-->\n<html></html>\n", R"({"status":"draft"})"},
        {"a comment after another element", "q.html", "<html><!--\nstatus: draft\n--></html>\n", "{}"},
        {"a one-line comment", "r.htm", "<!-- status: done -->\n<p>x</p>\n", R"({"status":"done"})"},
        {"indented HTML lines are read", "s.html", "  \n<!--\n    owner: me\n  -->", R"({"owner":"me"})"},
        {"Markdown rules do not apply to HTML", "t.html", "---\ntitle: Hello\n---\n", "{}"},
        {"a file named only .md selects no rules", ".md", "---\ntitle: Hello\n---\n", "{}"},
        {"a missing .md is left out", "gone.md", std::nullopt, std::nullopt},
        {"a missing .txt comes back empty", "gone.txt", std::nullopt, "{}"},
        {"another extension is never read", "notes.txt", "---\ntitle: Hello\n---\n", "{}"},
    };
    const auto commands = header_commands();
    TempHome home;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path folder = home.root() / ("case-" + c.name);
        fs::create_directories(folder);
        const std::string path = (folder / c.name).string();
        if (c.bytes) write_file(path, *c.bytes);

        const auto answer = call_command(commands, "read_file_headers", {{"paths", {path}}});
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        json expected = json::array();
        if (c.fields) expected.push_back({{"path", path}, {"fields", json::parse(*c.fields)}});
        EXPECT_EQ(answer.value, expected);
    }
}

TEST(ReadFileHeaders, SpecialFilesAreLeftOutAtOnceAndTheRestKeepTheirOrderAndSpelling) {
    TempHome home;
    const fs::path folder = home.root() / "docs";
    write_file(folder / "b.md", "---\ntitle: B\n---\n");
    write_file(folder / "a.html", "<!-- title: A -->");
    fs::create_directories(folder / "folder.md");
    // Opening a pipe for reading can block until a writer comes. Its text is a valid front matter,
    // so reading it would show up as an extra entry.
    FifoWriter fifo(folder / "x.md", "---\ntitle: from the pipe\n---\n");
    ASSERT_TRUE(fifo.made());
    // The link has a Markdown name but leads to a device that never reports an end, so an
    // unlimited read would not finish.
    fs::create_symlink("/dev/zero", folder / "zero.md");
    // Only entries 0 and 3 are regular files, and the expected answer picks them by index. The
    // doubled slash and the dot in entry 3 must come back as given.
    const std::vector<std::string> paths = {
        (folder / "b.md").string(), (folder / "x.md").string(), (folder / "folder.md").string(),
        folder.string() + "//./a.html", (folder / "zero.md").string(),
    };

    const auto started = std::chrono::steady_clock::now();
    const auto answer = call_command(header_commands(), "read_file_headers", {{"paths", paths}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    // The paths are pasted into the JSON text unescaped, which works while the temporary folder's
    // path has no quote or backslash.
    EXPECT_EQ(answer.value, json::parse(R"([{"path":")" + paths[0] + R"(","fields":{"title":"B"}},{"path":")" +
                                        paths[3] + R"(","fields":{"title":"A"}}])"));
}

TEST(ReadFileHeaders, EmptyAndIllTypedPaths) {
    const auto commands = header_commands();
    // An empty list is a valid request with an empty answer, while an absent key is refused by
    // name.
    const auto empty = call_command(commands, "read_file_headers", {{"paths", json::array()}});
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.value, json::array());
    const auto missing = call_command(commands, "read_file_headers", json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "command read_file_headers missing required key paths");
}

TEST(ReadFileHeaders, AnEntryWritesPathBeforeFieldsAndFieldsInByteOrder) {
    const file_headers::FileHeader header{"/d/x.md", {{"b", "2"}, {"B", "1"}, {"a", "3"}}};
    // Compares the written text because order is the point: the default json type sorts keys and
    // would put fields before path. By byte value, B (0x42) comes before a (0x61) and b (0x62).
    EXPECT_EQ(file_headers::to_json(header).dump(), R"({"path":"/d/x.md","fields":{"B":"1","a":"3","b":"2"}})");
}

}  // namespace file_headers_test
}  // namespace
