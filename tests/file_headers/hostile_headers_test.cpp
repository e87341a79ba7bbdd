// Paths holding a NUL byte name no file: the header of the file named by the text before the NUL
// is never read in its place.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "file_headers/file_headers.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace hostile_headers_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::call_command;
using testing_support::TempHome;
using testing_support::write_file;

struct NulPathCase {
    std::string file;    // written with a front matter
    std::string suffix;  // appended after a NUL byte
};

TEST(HostileHeaders, APathWithANulByteIsLeftOut) {
    TempHome home;
    tolvane::Commands commands;
    file_headers::register_commands(commands);
    const std::vector<NulPathCase> cases{{"notes.txt", ".md"}, {"real.md", "/../other.md"}, {"page.html", ".html"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = home.root() / c.file;
        write_file(file, c.file.ends_with(".html") ? "<!--\ntitle: Hidden\n-->\n" : "---\ntitle: Hidden\n---\n");
        const std::string path = file.string() + std::string(1, '\0') + c.suffix;
        const auto answer = call_command(commands, "read_file_headers", {{"paths", {path}}});
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        EXPECT_EQ(answer.value, json::array());
    }
}

}  // namespace hostile_headers_test
}  // namespace
