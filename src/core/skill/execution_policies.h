#pragma once
// The execution policies of a skill run: the pre-execute gate (API keys, playbook structure, allowed
// tools, required parameters), the path validator and the tool gate before each tool call, and the
// recovery policy that turns a failed reply's diagnostics into what the agent does next.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/shared/policy_manager.h"
#include "core/skill/skill_records.h"

namespace tovalin::skill {

enum class PolicyStage { PRE_EXECUTE, TOOL_GATE, POST_EXECUTE };
enum class RecoveryAction { ABORT, RETRY, AUTO_FIX, PROMPT_USER };

std::string_view to_text(PolicyStage stage);       // "pre_execute", "tool_gate", "post_execute"
std::string_view to_text(RecoveryAction action);   // "abort", "retry", "auto_fix", "prompt_user"

struct PolicyDecision {
    bool allowed = true;
    PolicyStage stage = PolicyStage::PRE_EXECUTE;
    std::string reason{};
    std::optional<ordered_json> detail{};
};

struct RecoveryDecision {
    RecoveryAction action = RecoveryAction::ABORT;
    std::string reason{};
    std::optional<ordered_json> detail{};
};

struct ValidationResult {
    bool valid = true;
    std::string reason{};
    std::optional<std::filesystem::path> resolved_path{};
};

// The tools whose path arguments are validated, and of those the ones that must write under the run
// folder. Two names are not built-in tools.
inline constexpr std::array<std::string_view, 6> FILE_TOOLS = {"read_file",          "write_file",  "edit_file",
                                                               "edit_file_by_lines", "file_create", "list_dir"};
inline constexpr std::array<std::string_view, 4> WRITE_TOOLS = {"write_file", "edit_file", "edit_file_by_lines",
                                                                "file_create"};

// ---- before the run --------------------------------------------------------------------------------

PolicyDecision check_api_keys(const Skill& skill);
PolicyDecision check_skill_structure(const Skill& skill);
PolicyDecision check_allowed_tools(const Skill& skill);
// `params`: nullopt when the call has none.
PolicyDecision check_input_schema(const Skill& skill, const std::optional<ordered_json>& params);
// The four checks in that order; the first denial, else an allowing decision.
PolicyDecision run_pre_execute_gate(const Skill& skill, const std::optional<ordered_json>& params = std::nullopt);

// ---- before each tool call ------------------------------------------------------------------------

// `allow_roots`: the allowed folders, the first being the primary root (the run folder).
ValidationResult validate_path(std::string_view tool_name, const ordered_json& args,
                               const std::vector<std::filesystem::path>& allow_roots);

class ToolGate {
public:
    explicit ToolGate(PolicyManager& policy_manager) : policy_manager_(policy_manager) {}
    PolicyDecision check(const std::string& tool_name, const ordered_json& args);

private:
    PolicyManager& policy_manager_;
};

// ---- after a failed reply --------------------------------------------------------------------------

class RecoveryPolicy {
public:
    // nullopt: no decision (a success, no diagnostics, a state that succeeded, an unknown error type).
    static std::optional<RecoveryDecision> decide_from_diagnostics(const ordered_json& diagnostics, bool success,
                                                                   const std::optional<std::string>& fallback_error = std::nullopt);
};

// ---- dependency helpers -----------------------------------------------------------------------------

// (kind, name, install spec), kind "cli", "python" or "none".
std::tuple<std::string, std::string, std::string> parse_dependency(std::string_view dep);
// Whether the sandbox's interpreter can import the module or finds an installed distribution of it.
bool is_installed(const std::string& name);
// The specs, unchanged, whose command-line tool is not on the search path or whose Python name is
// not installed.
std::vector<std::string> check_missing_dependencies(const std::vector<std::string>& dependencies);

}  // namespace tovalin::skill
