/*
 * Maps a conversation to its folder under a workspaces root, splits files and text into lines, and
 * runs the replay program as a child process. Tests give folder_of a root and read what was
 * written there through lines_of. For the program, replay puts the path from replay_tool in front
 * of the caller's arguments and hands back the process's output, whose text lines_with can filter.
 */
#include "transcript_files.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/build_paths.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace transcript_test {

fs::path folder_of(const fs::path& root, const std::string& cid) {
    return root / KEY / "conversations" / cid / "transcript";
}

fs::path fixture(const std::string& name) { return testing_support::tests_dir() / "fixtures" / "transcript" / name; }

std::vector<std::string> lines_of(const fs::path& path) {
    std::string bytes = testing_support::read_file(path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // An empty file gives no lines, and a closing line feed adds no empty one: "a\nb\n" and "a\nb"
    // both give a and b.
    while (start < bytes.size()) {
        auto end = bytes.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(bytes.substr(start));
            break;
        }
        lines.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Held in a static built in place: a temporary string of the build path's literal trips g++ 12's
// false -Warray-bounds report in vector insertion, depending on the path's length.
const std::string& replay_tool() {
    static const std::string path(testing_support::transcript_replay_binary().string());
    return path;
}

process::Output replay(std::vector<std::string> args) {
    args.insert(args.begin(), replay_tool());
    auto out = process::run({.argv = std::move(args)}, std::chrono::seconds(60));
    // A run without a result throws, so the test stops with the error's text instead of reading an
    // absent output.
    if (!out) throw std::runtime_error(out.error());
    return std::move(*out);
}

std::vector<std::string> lines_with(const std::string& text, const std::string& fragment) {
    std::vector<std::string> found;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find(fragment) != std::string::npos) found.push_back(line);
    return found;
}

}  // namespace transcript_test
