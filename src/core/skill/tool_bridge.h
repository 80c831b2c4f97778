#pragma once
// Between the skill executor and the built-in tools: for each tool call of a model reply it builds the
// path context, processes the arguments, validates paths, asks the tool gate, runs the tool with the
// call's own environment, has the output assessed and classified, and answers one outcome per batch.

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/shared/policy_manager.h"
#include "core/skill/execution_policies.h"
#include "core/skill/skill_records.h"
#include "core/skill/tool_args_processor.h"
#include "core/skill/tool_context.h"
#include "core/skill/tool_result_processor.h"

namespace tovalin::skill {

// A tool call whose `arguments` text is not JSON.
class ToolCallParseError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Runs one built-in tool through the tools facade. The call's environment travels with the call (never
// through the process environment, which another agent's run shares), together with the allowed
// roots that the shell tool's system-path rule leaves alone.
class ToolRunner {
public:
    boost::asio::awaitable<std::string> run(std::string tool_name, ordered_json args,
                                            std::map<std::string, std::string> env_vars = {},
                                            std::vector<std::filesystem::path> allowed_roots = {},
                                            bool installs = false) const;
};

class ToolBridge {
public:
    ToolBridge(SkillConfig config, PolicyManager& policy_manager);

    // `tool_calls`: a list of calls, each {name, arguments} or {function: {name, arguments}}, the
    // arguments a record or JSON text. Answers (outcome, ""). Errors before a call runs (building the
    // context, unparsable arguments) leave this function; errors while a call runs become the
    // outcome's internal_error.
    boost::asio::awaitable<std::pair<SkillExecutionOutcome, std::string>> execute(
        Skill skill, ordered_json tool_calls, std::optional<std::filesystem::path> workspace_dir = std::nullopt,
        std::string session_id = "", std::map<std::string, std::string> env_vars = {});

private:
    SkillConfig config_;
    ToolArgsProcessor args_processor_;
    ToolGate gate_;
    ToolRunner runner_;
    ToolResultProcessor result_processor_;
};

}  // namespace tovalin::skill
