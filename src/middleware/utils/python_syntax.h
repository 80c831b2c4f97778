#pragma once
// Python syntax checks, answered by the machine's own python3 (its `ast` module), so the rules are
// exactly those of the interpreter that will run the code.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovalin::skill {

// The syntax tree of `code` as JSON ({"_type": "Module", "body": [...]}, every node with its "_type"
// and fields, no positions), or nullopt when it does not parse or python3 cannot be run. Runs
// python3 synchronously (tens of milliseconds).
std::optional<nlohmann::ordered_json> parse_code(std::string_view code);

}  // namespace tovalin::skill
