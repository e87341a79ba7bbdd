// Memory facts: the short sentences about the user that the memory feature keeps. A model
// proposes `RawFact`s; the extraction filters and redacts them (memory/redact.h `keep`) into
// `Fact`s, which the service client uploads, the writer counts and the `extract_memories`
// command answers.
//
// Thread-safety: plain values; copy them freely between threads.
//
// - Facts and results (`src/memory/facts.h`, `results.h`): `extract::RawFact` (as proposed),
//   `extract::Fact` (kept; JSON `text` then `category`, as `ordered_json`), and the writer's
//   `write::Written` / `write::WriteError` (`with_after` replaces the record; shown by its
//   message).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace memory::extract {

// The two kinds of fact that are ever kept. JSON: "preference" or "learning".
enum class Category { Preference, Learning };

// "preference" or "learning".
std::string_view category_name(Category category);

// One fact as the model proposed it, before any filtering: its sentence, its category word and
// whom the model judged it to be about.
struct RawFact {
    std::string text;
    std::string category;
    std::string label;

    bool operator==(const RawFact&) const = default;
};

// A kept fact: `text` is trimmed, redacted, not empty and at most 500 UTF-16 code units (the
// extraction makes sure of all four); made once and never changed.
struct Fact {
    std::string text;
    Category category = Category::Preference;

    bool operator==(const Fact&) const = default;
};

// The fact as the service and the UI take it: {"text":…,"category":…}, in that order.
void to_json(nlohmann::ordered_json& out, const Fact& fact);

}  // namespace memory::extract
