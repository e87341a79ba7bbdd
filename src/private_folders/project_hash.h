// The workspace key: the short name of a workspace's private folder in the account data, derived
// from the folder's path text. Everything the system files for a workspace (its repository,
// sessions, conversations, transcripts) lives under that name, so the rule never changes.
//
// Thread-safety: pure; callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace private_folders {

// The first 8 lower-case hexadecimal digits (fewer only when the number is shorter) of the 64-bit
// FNV-1a hash of the text's bytes. Paths that differ in any byte (case, a trailing separator, a
// link) give different keys: callers canonicalise first.
std::string project_hash_str(std::string_view text);

}  // namespace private_folders
