// The `legacyCopy` codec: the one place that knows how the copy's progress is written.
#include "legacy_layout/progress.h"

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace legacy_layout {
namespace {

// A boolean member; missing reads as false.
tolvane::Status read_flag(const nlohmann::json& object, const char* key, bool& out) {
    // A missing key returns success without touching `out`, so the caller's default stands. A
    // wrong type fails with the key put before the reader's text, which tells the user which
    // member to mend.
    const auto member = object.find(key);
    if (member == object.end()) return {};
    auto flag = json::as_bool(*member);
    if (!flag) return tolvane::fail(std::string(key) + ": " + flag.error());
    out = *flag;
    return {};
}

}  // namespace

std::string_view step_name(Step step) {
    switch (step) {
        case Step::Machine:
            return "Machine";
        case Step::Records:
            return "Records";
        case Step::Data:
            return "Data";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "Machine";
}

// Unset members are left out, and `progress_from_json` reads their absence back as the default, so
// a record survives the round trip. With `account` "a" and `records` set the result is
// {"account":"a","records":true}.
nlohmann::ordered_json to_json(const Progress& progress) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (progress.machine) out["machine"] = true;
    if (progress.account) out["account"] = *progress.account;
    if (progress.records) out["records"] = true;
    if (progress.data) out["data"] = true;
    return out;
}

tolvane::Result<Progress> progress_from_json(const nlohmann::json& value) {
    if (!value.is_object()) {
        return tolvane::fail("invalid type: " + json::describe(value) + ", expected struct Progress");
    }
    Progress progress;
    // The pointers lead into the local `progress`, so each flag is filled in place. The first
    // wrong type ends the read, and the flags come before `account`: when both are wrong, the flag
    // is the one reported.
    for (auto [key, out] : {std::pair<const char*, bool*>{"machine", &progress.machine},
                            {"records", &progress.records},
                            {"data", &progress.data}}) {
        if (auto read = read_flag(value, key, *out); !read) return tolvane::fail(read.error());
    }
    if (const auto account = value.find("account"); account != value.end() && !account->is_null()) {
        auto text = json::as_string(*account);
        if (!text) return tolvane::fail("account: " + text.error());
        progress.account = std::move(text).value();
    }
    return progress;
}

}  // namespace legacy_layout
