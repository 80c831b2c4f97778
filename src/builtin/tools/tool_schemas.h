#pragma once
// The function-calling schemas of the nine built-in tools, in the order they are offered to a model.

#include <nlohmann/json.hpp>

namespace tovalin::skill {

// Nine records {type: "function", function: {name, description, parameters}}.
const nlohmann::ordered_json& builtin_tool_schemas();

}  // namespace tovalin::skill
