// Reading files whole in tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes the bytes as the file's whole content, making its folders; throws when it cannot.
void write_file(const std::filesystem::path& path, const std::string& bytes);
// Adds the bytes at the file's end (creating it); throws when it cannot.
void append_file(const std::filesystem::path& path, const std::string& bytes);
// Every file directly in the folder, concatenated (a log folder with its rotated files).
std::string read_folder(const std::filesystem::path& folder);
// Every entry below the folder (links not followed), as relative paths, sorted: what a failure
// must leave unchanged. Empty when the folder cannot be read.
std::vector<std::string> relative_entries(const std::filesystem::path& folder);
// JSON text written out compact with its keys in the order they stand (a hand-written golden
// compared with an answer); throws what the parser throws on text that is not JSON.
std::string compact_json(const std::string& text);
// Makes `folder` (and its parents) holding `count` empty files named `prefix` and a number: a
// folder wide enough that a walk's listing of it costs megabytes. Throws when it cannot.
void make_wide_folder(const std::filesystem::path& folder, std::size_t count, const std::string& prefix);

}  // namespace testing_support
