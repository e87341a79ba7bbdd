// Error-origin tags: "[rs:<origin>] <message>" on the failures whose origin matters most to
// diagnosis. The UI's error reporter takes the origin off again and sends it as a tag.
//
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace error_origin {

// The marker that makes the UI show the rest of an error text unchanged, untagged.
inline constexpr std::string_view USER_MESSAGE_MARKER = "tolvane:user-message:";

// Tags `message` with `origin`, unless it is already tagged ("[rs:"), carries the user-message
// marker ("tolvane:user-message:"), or is exactly one of the codes "workspace_prepare_failed" and
// "cancelled"; those pass unchanged.
std::string tag(std::string_view origin, std::string message);

// The origin of a site from the qualified name of its enclosing named function: the library's
// root name and "::" are removed when the name starts with them; any other name is kept whole.
std::string origin_of(std::string_view qualified_function_name);

// The root name below which origins are written.
inline constexpr std::string_view ROOT = "tolvane_desktop_lib";

namespace detail {
// The qualified name of the nearest named function in a compiler's __PRETTY_FUNCTION__ text:
// the return type, parameters, template arguments, anonymous namespaces and the lambdas between
// the site and that function are dropped ("void a::b(int)::<lambda()>" gives "a::b").
std::string qualified_name(std::string_view pretty_function);
}  // namespace detail

}  // namespace error_origin

// The origin of the site where it is written, from its enclosing named function. Evaluate it only
// on the failure path: `error_origin::tag(TOLVANE_ERROR_ORIGIN(), std::move(text))`.
#define TOLVANE_ERROR_ORIGIN() \
    (::error_origin::origin_of(::error_origin::detail::qualified_name(__PRETTY_FUNCTION__)))
