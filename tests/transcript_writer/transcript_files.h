// Small helpers of the transcript writer's tests: where a conversation's files lie, reading their
// lines, and running the `transcript_replay` program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "process/process.h"

namespace transcript_test {

inline constexpr const char* KEY = "0f1e2d3c4b5a6978";
inline constexpr const char* CID = "3b6f0a52-9d4e-4f7a-8c21-5e9d0b7a1c43";

std::filesystem::path folder_of(const std::filesystem::path& root, const std::string& cid = CID);
std::filesystem::path fixture(const std::string& name);

// The file's lines without their line feeds (a last piece without one included).
std::vector<std::string> lines_of(const std::filesystem::path& path);

// The built transcript_replay program.
const std::string& replay_tool();

// Runs transcript_replay with the arguments, waiting at most 60 s.
process::Output replay(std::vector<std::string> args);
// Lines of `text` that contain `fragment`.
std::vector<std::string> lines_with(const std::string& text, const std::string& fragment);

}  // namespace transcript_test
