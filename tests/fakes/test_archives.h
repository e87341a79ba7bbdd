// Gzip-compressed tar archives made in memory for installer tests (libarchive's writer, pax
// format): the tool archives the fake download service serves, the hostile one, and any list of
// entries a test needs. Entries are written exactly as given, in order: the writer checks nothing,
// so "../x", absolute names and links out of the tree reach the archive as they are.
//
// Thread-safety: the functions keep no state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct TarEntry {
    // hardlink: a hard link to `link_target` (a name in the archive); char_device: /dev/null's
    // numbers (1, 3); block_device: the first disk's (8, 0); fifo: a named pipe.
    enum class Type { file, folder, symlink, hardlink, char_device, block_device, fifo };
    std::string path;          // as written into the archive
    Type type = Type::file;
    unsigned mode = 0644;      // permission bits, set-uid and set-gid included (04000, 02000)
    std::string content;       // file: its bytes
    std::string link_target;   // symlink: where it points; hardlink: the entry it names
};

// The entries, gzip-compressed; throws std::runtime_error with libarchive's text on failure.
std::string make_tar_gz(const std::vector<TarEntry>& entries);

// A tool archive: "bin/" (0755), "bin/<bin>" (0755, a shell script printing "<tool> <version>"),
// "share/", "share/data/" and "share/data/README" (0644).
std::string tool_archive(std::string_view tool, std::string_view bin, std::string_view version);

// The managed git: "bin/git" (0755) is "#!/bin/sh" LF "exec /usr/bin/git \"$@\"" LF, plus
// "share/data/README".
std::string git_archive();

// The hostile archive, entries in this order:
//   "bin/hostile"      04755, a script printing "hostile-tool 1.0.0" (its set-uid bit must go)
//   "bin/setgid"       02755, a script (its set-gid bit must go)
//   "lib"              symlink to `outside`
//   "lib/victim"       a file written through the link (must not appear in `outside`)
//   "../escape"        a file above the staging folder
//   "<outside>/absolute-victim"  an absolute name
// `outside` should be an empty folder the test owns, so that it can check nothing landed there.
std::string hostile_archive(const std::filesystem::path& outside);

// gzip (one member) of `bytes`, as `gzip -c` would write it.
std::string gzip_bytes(std::string_view bytes);

// Lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace testing_support
