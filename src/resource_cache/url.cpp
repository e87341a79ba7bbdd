// An https-only URL parser and serialiser after the WHATWG URL Standard, as the web view reads
// URLs: no base URL, a special scheme, so "\" counts as "/" and the host is a domain or an IP
// address. The percent-encode sets are those the web view's engine uses today (its path set
// leaves "^" and "|" alone).
#include "resource_cache/url.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <array>
#include <cstdint>
#include <algorithm>
#include <vector>

#include "ground/utf8.h"
#include "http/url_encoding.h"

namespace resource_cache {
namespace {

// Turns text into one canonical https URL, or nothing when a step refuses it. parse_https_url
// trims and cleans the text, cuts it from left to right into scheme, credentials, host, port,
// path, query and fragment, and joins the checked pieces again. host_of sends a bracketed host to
// the IPv6 writer and any other through domain decoding, which hands a name ending in a number to
// the IPv4 reader. The set predicates tell `encoded` which bytes to escape in each component. No
// state is kept between calls.
bool is_c0_control_or_space(unsigned char c) { return c <= 0x20; }

// The C0 control percent-encode set: controls and everything past "~".
bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
    return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_special_query_set(unsigned char c) {
    return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}
bool in_path_set(unsigned char c) {
    return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
           c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
    // Adds the delimiters of the authority to the path set, so a ":" or "@" inside a name or
    // password is written as %3A or %40 and cannot be read back as a separator.
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
           c == ']' || c == '^' || c == '|';
}

// "%" is in none of the sets above, so an existing escape such as %20 passes unchanged and
// encoding twice alters nothing. Non-ASCII text is escaped byte by byte: C3 A9 becomes %C3%A9.
template <class InSet>
std::string encoded(std::string_view text, InSet in_set) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (in_set(c)) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Gives one part more than there are separators, empty parts included, so callers may use back()
// without a check: "1..2" gives "1", "" and "2".
std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(at, start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        // A lone "0" fails the size test and stays decimal. "010" reads as 8, while "08" is
        // refused because 8 is no octal digit.
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        const int digit = http::hex_value(c);
        if (digit < 0 || digit >= radix) return std::nullopt;
        // Anything past 2^32 fails later; stop growing before it could wrap.
        if (value <= (std::uint64_t(1) << 40)) value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    }
    return value;
}

// Decides whether a name must be an IPv4 address. Only the last part counts, after one trailing
// dot is dropped: "foo.0x" says yes, and ipv4_host then refuses it instead of letting it pass as a
// domain.
bool ends_in_a_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        for (char c : last.substr(2))
            if (http::hex_value(c) < 0) return false;
        return true;
    }
    return false;
}

std::optional<std::string> ipv4_host(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        const auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last part fills all the bytes the earlier parts leave: the limit is 2^32 for one part
    // and 256 for four.
    const std::uint64_t last_limit = std::uint64_t(1) << (8 * (5 - numbers.size()));
    if (numbers.back() >= last_limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    // Earlier parts take the top bytes in order. "127.1" sums to 1 + (127 << 24) and is written as
    // 127.0.0.1.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// "[...]" written back as the standard does: lower-case hex pieces, the first longest run of two
// or more zero pieces as "::", an embedded IPv4 form as two pieces.
std::optional<std::string> ipv6_host(std::string_view inner) {
    const std::string text(inner);
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
    std::array<unsigned, 8> pieces{};
    // inet_pton writes network byte order, so the first byte of each pair is the high one.
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned(bytes[2 * i]) << 8) | bytes[2 * i + 1];
    std::size_t best_start = 8, best_len = 0;
    for (std::size_t i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        // Strictly greater, so the first of two equally long runs is kept.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    // A start of 8 matches no index, so a single zero piece is written out as "0".
    if (best_len < 2) best_start = 8;
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && pieces[i] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
            // The piece before has already added its ":", so one more completes the "::"; at index
            // 0 nothing stands before it. 2001:db8:0:0:0:0:0:1 gives [2001:db8::1].
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        unsigned v = pieces[i];
        do {
            piece.insert(piece.begin(), HEX[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        out += piece;
        if (i != 7) out += ':';
    }
    return out + "]";
}

bool is_forbidden_domain_byte(unsigned char c) {
    switch (c) {
        case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\':
        case ']': case '^': case '|': case 0x7F:
            return true;
        default:
            return c <= 0x20;
    }
}

// Escapes are decoded before the other checks, so "%65xample.com" and "example.com" give the same
// host, while an escaped "/" turns up as a forbidden byte and fails.
std::optional<std::string> domain_host(std::string_view raw) {
    const std::string decoded = http::percent_decode(raw);
    if (!utf8::valid(decoded)) return std::nullopt;
    bool ascii = true;
    for (unsigned char c : decoded) ascii = ascii && c < 0x80;
    std::string domain;
    if (ascii) {
        domain = utf8::ascii_lower(decoded);
    } else {
        // libidn2 allocates the result, so it goes back through idn2_free on success and failure
        // alike.
        char* out = nullptr;
        if (idn2_to_ascii_8z(decoded.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK) {
            if (out) idn2_free(out);
            return std::nullopt;
        }
        domain = utf8::ascii_lower(out);
        idn2_free(out);
    }
    if (domain.empty()) return std::nullopt;
    for (unsigned char c : domain)
        if (is_forbidden_domain_byte(c)) return std::nullopt;
    // Tested on the decoded name, so escaped digits count too: "%31.1" becomes "1.1" and then
    // 1.0.0.1.
    if (ends_in_a_number(domain)) return ipv4_host(domain);
    return domain;
}

std::optional<std::string> host_of(std::string_view raw) {
    if (!raw.empty() && raw.front() == '[') {
        if (raw.size() < 2 || raw.back() != ']') return std::nullopt;
        return ipv6_host(raw.substr(1, raw.size() - 2));
    }
    return domain_host(raw);
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
    const std::string l = utf8::ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Uses the segments as a stack: "/a/b/../c" pushes a and b, pops b and pushes c, giving "/a/c".
// Empty input leaves one empty segment, so the path is at least "/".
std::string path_of(std::string_view raw) {
    if (!raw.empty() && (raw.front() == '/' || raw.front() == '\\')) raw.remove_prefix(1);
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (true) {
        const auto end = raw.find_first_of("/\\", start);
        const bool at_end = end == std::string_view::npos;
        const std::string buffer = encoded(raw.substr(start, at_end ? std::string_view::npos : end - start), in_path_set);
        if (is_double_dot(buffer)) {
            // Going up from the root is ignored rather than refused: "/../a" gives "/a".
            if (!segments.empty()) segments.pop_back();
            // A dot segment at the very end leaves an empty segment, which keeps the closing
            // slash: "/a/b/.." gives "/a/".
            if (at_end) segments.emplace_back();
        } else if (is_single_dot(buffer)) {
            if (at_end) segments.emplace_back();
        } else {
            segments.push_back(buffer);
        }
        if (at_end) break;
        start = end + 1;
    }
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    return out;
}

}  // namespace

std::optional<HttpsUrl> parse_https_url(std::string_view input) {
    if (!utf8::valid(input)) return std::nullopt;
    while (!input.empty() && is_c0_control_or_space(static_cast<unsigned char>(input.front()))) input.remove_prefix(1);
    while (!input.empty() && is_c0_control_or_space(static_cast<unsigned char>(input.back()))) input.remove_suffix(1);
    std::string text;
    // Tabs and line breaks are dropped wherever they stand, even inside the scheme or host, so
    // this comes before the first search for a delimiter. The views below point into `text`, which
    // must stay unchanged from here on.
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text += c;

    const auto colon = text.find(':');
    if (colon == std::string::npos || utf8::ascii_lower(std::string_view(text).substr(0, colon)) != "https") return std::nullopt;
    std::string_view rest = std::string_view(text).substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

    const auto authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

    std::string userinfo;
    // The last "@" ends the credentials; earlier ones belong to them and are escaped, so
    // "a@b@host" gives "a%40b@host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        const auto split_at = credentials.find(':');
        const std::string username = encoded(credentials.substr(0, split_at), in_userinfo_set);
        const std::string password =
            split_at == std::string_view::npos ? std::string{} : encoded(credentials.substr(split_at + 1), in_userinfo_set);
        // Empty credentials leave no trace: ":@host" gives "host" and "u:@host" gives "u@host".
        if (!username.empty() || !password.empty())
            userinfo = username + (password.empty() ? "" : ":" + password) + "@";
    }

    // The port follows the last ":" outside the brackets of an IPv6 address.
    std::string_view host_text = authority;
    std::string_view port_text;
    bool has_port = false;
    const auto bracket = authority.rfind(']');
    const auto port_colon = authority.rfind(':');
    // A colon before the "]" is part of the address: "[::1]" has no port, "[::1]:8443" has 8443.
    if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
        host_text = authority.substr(0, port_colon);
        port_text = authority.substr(port_colon + 1);
        has_port = true;
    }
    if (host_text.empty()) return std::nullopt;
    const auto host = host_of(host_text);
    if (!host) return std::nullopt;

    std::string port;
    if (has_port && !port_text.empty()) {
        unsigned long value = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned long>(c - '0');
            // Checked after each digit, so `value` stays at or below 655359 and a long run of
            // digits cannot overflow it.
            if (value > 65535) return std::nullopt;
        }
        // Compared as a number, so ":0443" is dropped like ":443", and ":080" is written as ":80".
        if (value != 443) port = ":" + std::to_string(value);
    }

    const auto query_at = rest.find('?');
    const auto fragment_at = rest.find('#');
    // npos is the largest value, so a missing "?" or "#" loses the comparison, and with neither
    // present the path runs to the end.
    const auto path_end = std::min(query_at, fragment_at);
    std::string out = "https://" + userinfo + *host + port + path_of(rest.substr(0, path_end));
    // A "?" after the "#" belongs to the fragment. An empty query still keeps its "?", so "/a?"
    // and "/a" stay different URLs.
    if (query_at != std::string_view::npos && query_at < fragment_at) {
        const auto query = rest.substr(query_at + 1, fragment_at == std::string_view::npos ? std::string_view::npos
                                                                                           : fragment_at - query_at - 1);
        out += "?" + encoded(query, in_special_query_set);
    }
    HttpsUrl url;
    // Copied before the fragment is added; `href` then takes the longer text.
    url.request = out;
    if (fragment_at != std::string_view::npos) out += "#" + encoded(rest.substr(fragment_at + 1), in_fragment_set);
    url.href = std::move(out);
    return url;
}

}  // namespace resource_cache
