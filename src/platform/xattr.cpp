// Extended attributes through getxattr(2).
#include "platform/xattr.h"

#include <sys/xattr.h>

#include <cerrno>

namespace platform {
namespace {

tolvane::Err<SysError> xattr_error(int code) { return tolvane::Err<SysError>{SysError{code}}; }

}  // namespace

SysResult<std::string> read_xattr(const std::filesystem::path& path, const std::string& name) {
    // The C call stops at the first NUL: a path or name holding one would name something else.
    if (path.native().find('\0') != std::string::npos || name.find('\0') != std::string::npos)
        return xattr_error(EINVAL);
    // The value may grow between asking its size and reading it: ask again then.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
        if (size < 0) return xattr_error(errno);
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t got = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return value;
        }
        if (errno != ERANGE) return xattr_error(errno);
    }
    return xattr_error(ERANGE);
}

}  // namespace platform
