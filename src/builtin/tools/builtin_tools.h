#pragma once
// The registry of the nine built-in tools: their schemas, their functions by name, and running one by
// name with a model's arguments.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "builtin/tools/tool_schemas.h"

namespace tovalin::skill {

// What one tool call carries besides its arguments. Each call has its own: two agents run at once, so
// nothing of a call lives in the process environment.
struct ToolCallContext {
    // The call's environment (PRIMARY_ARTIFACT_PATH when the executor locked a primary artifact,
    // WORKSPACE_ROOT). Only the Python tool forwards PRIMARY_ARTIFACT_PATH to its child.
    std::map<std::string, std::string> env{};
    // The run's allowed folders (run folder, skill folder, skills folder): the file tools and grep
    // reach nothing outside them (writes only inside the first), and the shell tool's system-path
    // rule does not refuse paths inside them. Empty: a direct caller's paths are taken as given.
    std::vector<std::filesystem::path> allowed_roots{};
    // The call installs packages into the sandbox's environment (the package installer skill's calls).
    bool installs = false;
};

// Arguments that the tool's function cannot take: an unknown name or a missing required one. The
// message reads as the function's own ("read_file_tool() missing 1 required positional argument: 'path'").
class ToolArgumentError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

using ToolFunction = std::function<boost::asio::awaitable<std::string>(nlohmann::ordered_json args, ToolCallContext context)>;

struct BuiltinToolEntry {
    std::string function_name;             // "read_file_tool"
    std::vector<std::string> parameters;   // the function's parameters, in order
    std::vector<std::string> required;     // those without a default
    ToolFunction function;
};

// Tool name to function: bash, edit_file_by_lines, fetch_webpage, file_create, grep, list_dir,
// read_file, python_repl, search_web.
const std::map<std::string, BuiltinToolEntry, std::less<>>& builtin_tool_registry();

bool is_builtin_tool(std::string_view name);
// The tool's `parameters` schema, or nullopt.
std::optional<nlohmann::ordered_json> get_tool_schema(std::string_view tool_name);
// One line per tool: "- `{name}` — " and its description up to the first full stop.
std::string get_tools_summary();

// Runs a tool: an argument named "description" is dropped; an unknown name answers
// "ERR: unknown builtin tool '{name}'". Arguments the function cannot take throw ToolArgumentError;
// everything else the tool answers as text.
boost::asio::awaitable<std::string> execute_builtin_tool(std::string name, nlohmann::ordered_json arguments,
                                                         ToolCallContext context = {});

}  // namespace tovalin::skill
