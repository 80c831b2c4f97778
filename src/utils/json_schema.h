#pragma once
// JSON Schema (draft 7) checks of outside maps: the user configuration, a tool call's parameters.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tovalin::utils {

struct SchemaViolation {
    std::string key;          // dotted path of the deepest value at fault ("" for the whole map)
    std::string description;  // the validator's words
};

// nullopt when `instance` satisfies `schema`; otherwise the violation found deepest in the instance.
// Whole numbers written with a zero fraction (8192.0) count as integers, as JSON Schema says.
std::optional<SchemaViolation> check_json_schema(const nlohmann::ordered_json& schema,
                                                 const nlohmann::ordered_json& instance);

}  // namespace tovalin::utils
