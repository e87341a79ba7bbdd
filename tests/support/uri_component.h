// encodeURIComponent, as the UI encodes a part of a URL it builds (a cache URL's scope and image).
#pragma once

#include <string>

namespace testing_support {

// Letters, digits and "-_.!~*'()" stay; every other byte is "%XX" (upper-case hex).
std::string uri_component(const std::string& text);

}  // namespace testing_support
