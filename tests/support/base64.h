// Base64 of bytes, as the tests build tokens and look for a secret's encoded forms.
#pragma once

#include <string>

namespace testing_support {

// The standard or the URL-safe alphabet; unpadded, since padding only follows the end.
std::string base64(const std::string& bytes, bool url_safe);

}  // namespace testing_support
