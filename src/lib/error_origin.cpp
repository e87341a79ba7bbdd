// Error-origin tags: the "[rs:<origin>] " prefix, its pass-through rules, and the origin of a site.
#include "lib/error_origin.h"

#include <cctype>
#include <cstddef>
#include <vector>

namespace error_origin {
namespace {

constexpr std::string_view TAG_PREFIX = "[rs:";

bool passes_unchanged(std::string_view message) {
    return message.starts_with(USER_MESSAGE_MARKER) || message.starts_with(TAG_PREFIX) ||
           message == "workspace_prepare_failed" || message == "cancelled";
}

bool is_identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether an operator function's name starts at `i` ("operator<<", "operator()", "operator bool").
bool operator_at(std::string_view s, std::size_t i) {
    constexpr std::string_view word = "operator";
    if (s.compare(i, word.size(), word) != 0) return false;
    if (i > 0 && is_identifier_char(s[i - 1])) return false;
    return i + word.size() < s.size() && !is_identifier_char(s[i + word.size()]);
}

// The index just past the operator's symbol, so its '<', '>' and '(' are not read as brackets.
std::size_t skip_operator(std::string_view s, std::size_t i) {
    i += std::string_view("operator").size();
    if (s.compare(i, 2, "()") == 0) return i + 2;
    if (s[i] == ' ') return i + 1;  // a conversion, new or delete: a type name follows
    constexpr std::string_view symbols = "<>=!+-*/%^&|~[],";
    while (i < s.size() && symbols.find(s[i]) != std::string_view::npos) ++i;
    return i;
}

// The segments of a qualified name, without template arguments and anonymous namespaces.
std::vector<std::string_view> name_segments(std::string_view name) {
    std::vector<std::string_view> out;
    std::size_t begin = 0;
    int depth = 0;
    auto take = [&](std::size_t end) {
        std::string_view seg = name.substr(begin, end - begin);
        if (!seg.starts_with("operator")) seg = seg.substr(0, seg.find('<'));
        if (!seg.empty() && seg != "{anonymous}" && seg != "(anonymous namespace)") out.push_back(seg);
    };
    for (std::size_t i = 0; i < name.size();) {
        if (operator_at(name, i)) {
            i = skip_operator(name, i);
            continue;
        }
        const char c = name[i];
        if (c == '<') ++depth;
        if (c == '>' && depth > 0) --depth;
        if (depth == 0 && name.compare(i, 2, "::") == 0) {
            take(i);
            begin = i += 2;
            continue;
        }
        ++i;
    }
    take(name.size());
    return out;
}

}  // namespace

std::string tag(std::string_view origin, std::string message) {
    if (passes_unchanged(message)) return message;
    std::string tagged;
    tagged.reserve(TAG_PREFIX.size() + origin.size() + 2 + message.size());
    tagged += TAG_PREFIX;
    tagged += origin;
    tagged += "] ";
    tagged += message;
    return tagged;
}

std::string origin_of(std::string_view qualified_function_name) {
    std::string_view name = qualified_function_name;
    if (name.size() > ROOT.size() + 2 && name.starts_with(ROOT) && name.compare(ROOT.size(), 2, "::") == 0)
        name.remove_prefix(ROOT.size() + 2);
    return std::string(name);
}

namespace detail {

std::string qualified_name(std::string_view pretty) {
    if (auto with = pretty.find(" [with "); with != std::string_view::npos) pretty = pretty.substr(0, with);
    // The name ends at the first parameter list outside template brackets: what follows belongs
    // to the lambdas nested in that function. It starts after the return type.
    std::size_t start = 0, end = pretty.size();
    int depth = 0;
    for (std::size_t i = 0; i < pretty.size();) {
        if (operator_at(pretty, i)) {
            i = skip_operator(pretty, i);
            continue;
        }
        const char c = pretty[i];
        if (depth == 0 && (c == '(' || pretty.compare(i, 7, "<lambda") == 0)) {
            end = i;
            break;
        }
        if (c == '<') ++depth;
        if (c == '>' && depth > 0) --depth;
        if (c == ' ' && depth == 0) start = i + 1;
        ++i;
    }
    std::string out;
    for (std::string_view seg : name_segments(pretty.substr(start, end - start))) {
        if (!out.empty()) out += "::";
        out += seg;
    }
    return out;
}

}  // namespace detail
}  // namespace error_origin
