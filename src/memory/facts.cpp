/*
 * Writes a kept fact as an ordered JSON object, giving its category as a lowercase word;
 * non-Learning values read as "preference".
 */
#include "memory/facts.h"

#include <nlohmann/json.hpp>

namespace memory::extract {

std::string_view category_name(Category category) {
    return category == Category::Learning ? "learning" : "preference";
}

void to_json(nlohmann::ordered_json& out, const Fact& fact) {
    out = nlohmann::ordered_json::object();
    out["text"] = fact.text;
    out["category"] = category_name(fact.category);
}

}  // namespace memory::extract
