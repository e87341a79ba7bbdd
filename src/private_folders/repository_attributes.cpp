// The private repository's `info/attributes`, written only when it does not hold ours already.
#include "private_folders/repository_attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <system_error>

#include "lib/write_atomic.h"

namespace private_folders {
namespace {

namespace fs = std::filesystem;

// Whether `file` is a regular file, not a link, holding exactly STORE_AS_IS_ATTRIBUTES. Anything
// else standing there (a link, whose target can change; a FIFO, which would block the open; an
// endless device) is not read and gets replaced.
bool holds_store_as_is(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    std::string bytes(STORE_AS_IS_ATTRIBUTES.size() + 1, '\0');
    bool same = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) == STORE_AS_IS_ATTRIBUTES.size()) {
        const ssize_t n = ::read(fd, bytes.data(), bytes.size());
        same = n >= 0 && std::string_view(bytes.data(), static_cast<std::size_t>(n)) == STORE_AS_IS_ATTRIBUTES;
    }
    ::close(fd);
    return same;
}

}  // namespace

tolvane::Status keep_files_as_they_are(const fs::path& gitdir) {
    const fs::path file = gitdir / "info" / "attributes";
    if (holds_store_as_is(file)) return {};
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    return tolvane::write_atomic(file, STORE_AS_IS_ATTRIBUTES);
}

}  // namespace private_folders
