/*
 * Encodes bytes as unpadded base64 by shifting them into a bit buffer and emitting six bits at a
 * time.
 */
#include "support/base64.h"

namespace testing_support {

std::string base64(const std::string& bytes, bool url_safe) {
    const char* alphabet = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                    : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int held = 0;
    for (unsigned char c : bytes) {
        bits = (bits << 8) | c;
        held += 8;
        while (held >= 6) {
            out += alphabet[(bits >> (held - 6)) & 63];
            held -= 6;
        }
    }
    // Leftover bits are padded with zeros on the right: "M" (77) emits 19, then 16, giving "TQ".
    if (held > 0) out += alphabet[(bits << (6 - held)) & 63];
    return out;
}

}  // namespace testing_support
