// The answer of a URL-scheme handler whose component is not built yet: 501 with a plain-text body
// that says what is missing, so a page (or `tolvane fetch`) sees why nothing came back.
// Thread-safety: a pure function.
#pragma once

#include <string_view>

#include "platform/calls.h"

namespace platform {

inline SchemeResponse not_implemented(std::string_view what) {
    SchemeResponse response;
    response.status = 501;
    response.headers["Content-Type"] = "text/plain; charset=utf-8";
    response.body.assign(what.begin(), what.end());
    return response;
}

}  // namespace platform
