#pragma once
// Python syntax checks, answered by the machine's own python3 (its `ast` module).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovalin::skill {

// The machine's own interpreter behind `python3` on the program's PATH (asked once, in isolated mode:
// a version-manager shim in front of it costs a few hundred milliseconds per start). The program runs
// it only with -I -S, so nothing a tool call can write (the sandbox's environment, a .pth file, the
// working folder) is ever loaded into it.
std::string system_python3();

// The syntax tree of `code` as JSON ({"_type": "Module", "body": [...]}, every node with its "_type"
// and fields, no positions), or nullopt when it does not parse or python3 cannot be run. Runs
// python3 synchronously (tens of milliseconds).
std::optional<nlohmann::ordered_json> parse_code(std::string_view code);

}  // namespace tovalin::skill
