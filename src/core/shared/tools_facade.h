#pragma once
// The single door through which the skill-execution layer (executor, policies, tool bridge) reaches
// the built-in tools.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "builtin/tools/builtin_tools.h"

namespace tovalin::skill {

// Runs a built-in tool by name and answers its output unchanged (see execute_builtin_tool).
boost::asio::awaitable<std::string> execute_tool(std::string tool_name, nlohmann::ordered_json args,
                                                 ToolCallContext context = {});

// Also offered here under their own names: is_builtin_tool, get_tool_schema, get_tools_summary,
// builtin_tool_schemas (the nine schemas) and builtin_tool_registry.

}  // namespace tovalin::skill
