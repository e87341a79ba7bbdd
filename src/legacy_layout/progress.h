// How far the copy of an older layout has come: the record kept as `legacyCopy` in
// `install.json`, and the one codec for it.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ground/result.h"

namespace legacy_layout {

struct Progress {
    bool machine = false;                // the machine-wide files were copied
    std::optional<std::string> account;  // the account that claimed the older account data
    bool records = false;                // that account's files and workspace records were copied
    bool data = false;                   // everything was adopted, project folders included

    // Whether any member is set: only then does `install.json` hold the key.
    bool any() const { return machine || account || records || data; }
    bool operator==(const Progress&) const = default;
};

// The stages `machine::mark_copied` records; log lines show them by these names.
enum class Step { Machine, Records, Data };

// Where the older account data stands for an account (`machine::data_copy`).
enum class DataCopy { RecordsPending, RecordsCopied, NotThisAccount, AllCopied };
std::string_view step_name(Step step);  // "Machine", "Records", "Data"

// Keys in the order machine, account, records, data; a boolean only when true, `account` only when
// present; nothing set gives {}. Ordered, because `install.json` keeps these keys in this order.
nlohmann::ordered_json to_json(const Progress& progress);
// Missing keys take their defaults, unknown keys are ignored, `account` may be null; a wrong type
// fails with the reader's message. (Repeated keys are refused by the file's reader.)
tolvane::Result<Progress> progress_from_json(const nlohmann::json& value);

}  // namespace legacy_layout
