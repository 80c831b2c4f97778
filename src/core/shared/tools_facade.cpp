/*
 * Passes a tool call on to execute_builtin_tool, moving its arguments along, and returns the
 * answer unchanged.
 */
#include "core/shared/tools_facade.h"

namespace tovalin::skill {

boost::asio::awaitable<std::string> execute_tool(std::string tool_name, nlohmann::ordered_json args,
                                                 ToolCallContext context) {
    co_return co_await execute_builtin_tool(std::move(tool_name), std::move(args), std::move(context));
}

}  // namespace tovalin::skill
