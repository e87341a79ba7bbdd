// What the record store and the pins file say of a file whose bytes are not text. Files are read
// whole with `tolvane::read_regular_if_exists`, which tells "not there" from the other failures.
#pragma once

namespace workspaces::detail {

// The text a read gives for bytes that are not UTF-8.
inline constexpr const char* NOT_UTF8 = "stream did not contain valid UTF-8";

}  // namespace workspaces::detail
