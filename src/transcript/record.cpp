// Transcript log records: enumerations, readers of the shared nested types, the line writer and
// `parse_line`.
#include "transcript/record.h"

#include <array>
#include <utility>

namespace transcript {

namespace {

// One enumeration's written names (in declaration order) and extra names it is also read from.
template <class E, std::size_t N>
struct Names {
    std::array<std::string_view, N> written;
    std::vector<std::pair<std::string_view, E>> also = {};

    std::string_view text(E v) const { return written[static_cast<std::size_t>(v)]; }
    std::optional<E> from(std::string_view t) const {
        for (std::size_t i = 0; i < N; ++i)
            if (written[i] == t) return static_cast<E>(i);
        for (const auto& [name, v] : also)
            if (name == t) return v;
        return std::nullopt;
    }
    std::string expected() const {
        std::string out;
        for (std::size_t i = 0; i < N; ++i) {
            out += i == 0 ? "`" : ", `";
            out += written[i];
            out += "`";
        }
        for (const auto& a : also) {
            out += ", `";
            out += a.first;
            out += "`";
        }
        return out;
    }
    tolvane::Result<E> read(const nlohmann::json& v) const {
        if (!v.is_string()) return tolvane::fail("invalid type: " + json_description(v) + ", expected a string");
        const auto& s = v.get_ref<const std::string&>();
        if (auto e = from(s)) return *e;
        return tolvane::fail("unknown variant `" + s + "`, expected one of " + expected());
    }
    static std::string json_description(const nlohmann::json& v);
};

template <class E, std::size_t N>
std::string Names<E, N>::json_description(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case nlohmann::json::value_t::object: return "map";
        case nlohmann::json::value_t::array: return "sequence";
        default: return "value";
    }
}

const Names<Origin, 3> ORIGIN{{"user", "system", "queue"}};
const Names<AttachmentKind, 4> ATTACHMENT_KIND{{"file", "folder", "text", "image"}};
const Names<TurnStatus, 3> TURN_STATUS{{"complete", "aborted", "failed"}};
const Names<SystemReason, 1> SYSTEM_REASON{{"conflict"}};
const Names<TurnKind, 5> TURN_KIND{{"req", "turn", "note", "rps", "rpe"}};
const Names<ToolStatus, 4> TOOL_STATUS{{"run", "ok", "error", "denied"}, {{"running", ToolStatus::run}}};
const Names<GateKind, 3> GATE_KIND{{"perm", "ask", "plan"},
                                   {{"permission", GateKind::perm}, {"question", GateKind::ask}}};

}  // namespace

std::string_view text_of(Origin v) { return ORIGIN.text(v); }
std::string_view text_of(AttachmentKind v) { return ATTACHMENT_KIND.text(v); }
std::string_view text_of(TurnStatus v) { return TURN_STATUS.text(v); }
std::string_view text_of(SystemReason v) { return SYSTEM_REASON.text(v); }
std::string_view text_of(TurnKind v) { return TURN_KIND.text(v); }
std::string_view text_of(ToolStatus v) { return TOOL_STATUS.text(v); }
std::string_view text_of(GateKind v) { return GATE_KIND.text(v); }

std::string_view display_name(TurnKind v) {
    static constexpr std::array<std::string_view, 5> NAMES{"Request", "Agent", "Notice", "ReplayStart",
                                                           "ReplayEnd"};
    return NAMES[static_cast<std::size_t>(v)];
}

std::optional<Origin> origin_from(std::string_view t) { return ORIGIN.from(t); }
std::optional<AttachmentKind> attachment_kind_from(std::string_view t) { return ATTACHMENT_KIND.from(t); }
std::optional<TurnStatus> turn_status_from(std::string_view t) { return TURN_STATUS.from(t); }
std::optional<SystemReason> system_reason_from(std::string_view t) { return SYSTEM_REASON.from(t); }
std::optional<TurnKind> turn_kind_from(std::string_view t) { return TURN_KIND.from(t); }
std::optional<ToolStatus> tool_status_from(std::string_view t) { return TOOL_STATUS.from(t); }
std::optional<GateKind> gate_kind_from(std::string_view t) { return GATE_KIND.from(t); }

tolvane::Result<Origin> read_origin(const nlohmann::json& v) { return ORIGIN.read(v); }
tolvane::Result<AttachmentKind> read_attachment_kind(const nlohmann::json& v) { return ATTACHMENT_KIND.read(v); }
tolvane::Result<TurnStatus> read_turn_status(const nlohmann::json& v) { return TURN_STATUS.read(v); }
tolvane::Result<SystemReason> read_system_reason(const nlohmann::json& v) { return SYSTEM_REASON.read(v); }
tolvane::Result<TurnKind> read_turn_kind(const nlohmann::json& v) { return TURN_KIND.read(v); }
tolvane::Result<ToolStatus> read_tool_status(const nlohmann::json& v) { return TOOL_STATUS.read(v); }
tolvane::Result<GateKind> read_gate_kind(const nlohmann::json& v) { return GATE_KIND.read(v); }

}  // namespace transcript
