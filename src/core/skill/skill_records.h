#pragma once
// The vocabulary of the skill system: a skill as read from its folder, its listing record, the
// records of a skill run, their enumerations, the default parameter schema and SkillConfig.
//
// Enumerations travel as text (`to_text` / `*_from_text`); a text that is not one of the values is a
// SkillValidationError, as is a record read from JSON whose field has the wrong kind.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovalin::skill {

using ordered_json = nlohmann::ordered_json;

// A record built from a value of the wrong kind (a value error).
class SkillValidationError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

enum class ExecutionMode { KNOWLEDGE, PLAYBOOK };
enum class DiscoverStrategy { LOCAL_ONLY, MULTI_RECALL };
enum class SkillStatus { SUCCESS, PARTIAL, FAILED, BLOCKED, TIMEOUT };
enum class SkillErrorCode {
    SKILL_NOT_FOUND,
    INVALID_INPUT,
    POLICY_DENIED,
    DEPENDENCY_MISSING,
    KEY_MISSING,
    RUNTIME_ERROR,
    TIMEOUT,
    INTERNAL_ERROR,
};
// The thirteen error classes; the value travels in `diagnostics.error_type`.
enum class ErrorType {
    INPUT_REQUIRED,
    INPUT_INVALID,
    RESOURCE_MISSING,
    PERMISSION_DENIED,
    TIMEOUT,
    DEPENDENCY_ERROR,
    EXECUTION_ERROR,
    TOOL_NOT_FOUND,
    POLICY_BLOCKED,
    PATH_VALIDATION_FAILED,
    ENVIRONMENT_ERROR,
    UNAVAILABLE,
    INTERNAL_ERROR,
};

std::string_view to_text(ExecutionMode v);      // "knowledge", "playbook"
std::string_view to_text(DiscoverStrategy v);   // "local_only", "multi_recall"
std::string_view to_text(SkillStatus v);        // "success", "partial", ...
std::string_view to_text(SkillErrorCode v);     // equal to the name: "SKILL_NOT_FOUND", ...
std::string_view to_text(ErrorType v);          // "input_required", ...

ExecutionMode execution_mode_from_text(std::string_view text);
DiscoverStrategy discover_strategy_from_text(std::string_view text);
SkillStatus skill_status_from_text(std::string_view text);
SkillErrorCode skill_error_code_from_text(std::string_view text);
ErrorType error_type_from_text(std::string_view text);

// The parameter schema of a skill that declares none: one required text property `request`.
const ordered_json& DEFAULT_SKILL_PARAMS();

// Whether a folder holds any file besides its own top-level SKILL.md and dot-named files (at any
// depth). No path, or not a folder: false.
bool is_playbook_folder(const std::optional<std::filesystem::path>& dir);

// A skill as read from its folder. Build it through Skill::create (or from_json), which runs the
// execution-mode inference: afterwards `execution_mode` is always set.
struct Skill {
    std::string name;
    std::string description;
    std::string content;
    std::vector<std::string> dependencies{};
    std::int64_t version = 0;
    std::map<std::string, std::string> files{};
    std::map<std::string, std::string> references{};
    std::optional<std::string> source_dir{};
    std::optional<ExecutionMode> execution_mode{};
    std::optional<std::string> entry_script{};
    std::vector<std::string> required_keys{};
    std::optional<ordered_json> parameters{};
    std::vector<std::string> allowed_tools{};

    static Skill create(Skill fields);
    // Validating read; SkillValidationError names the field at fault.
    static Skill from_json(const ordered_json& j);
    ordered_json to_json() const;

    bool is_playbook() const { return execution_mode == ExecutionMode::PLAYBOOK; }
    // "calculate_sum" + "Adds." -> "calculate sum | Adds."
    std::string to_embedding_text() const;
};

struct SkillGovernanceMeta {
    std::string source = "local";  // "local" or "cloud"

    static SkillGovernanceMeta from_json(const ordered_json& j);
    ordered_json to_json() const;
};

struct SkillManifest {
    std::string name;
    std::string description;
    ExecutionMode execution_mode = ExecutionMode::KNOWLEDGE;
    std::optional<ordered_json> parameters{};
    std::vector<std::string> dependencies{};
    SkillGovernanceMeta governance{};

    static SkillManifest from_json(const ordered_json& j);
    ordered_json to_json() const;
};

struct SkillExecOptions {
    std::optional<std::string> workdir{};
    std::optional<std::int64_t> timeout{};
    std::map<std::string, std::string> env{};
};

// The answer of every skill run.
struct SkillExecutionResponse {
    bool ok = false;
    SkillStatus status = SkillStatus::FAILED;
    std::optional<SkillErrorCode> error_code{};
    std::string summary{};
    ordered_json output = nullptr;
    ordered_json outputs = ordered_json::object();
    std::vector<std::string> artifacts{};
    ordered_json diagnostics = ordered_json::object();  // `track` on success; `error_type`, `error_detail` on failure
    std::string skill_name{};

    static SkillExecutionResponse from_json(const ordered_json& j);
    ordered_json to_json() const;  // field order as declared; enums as their texts
};

// The inner result the skill executor hands to the gateway.
struct SkillExecutionOutcome {
    bool success = false;
    ordered_json result = nullptr;
    std::optional<std::string> error{};
    std::optional<ErrorType> error_type{};
    std::optional<ordered_json> error_detail{};
    std::string skill_name{};
    std::vector<std::string> artifacts{};
    std::optional<std::vector<ordered_json>> operation_results{};

    static SkillExecutionOutcome from_json(const ordered_json& j);
    ordered_json to_json() const;
};

// The immutable settings of the skill system. Record defaults matter only for one built by hand;
// from_global_config fills every field from the loaded configuration.
struct SkillConfig {
    const std::filesystem::path skills_dir{};
    const std::filesystem::path builtin_skills_dir{};
    const std::filesystem::path workspace_dir{};
    const std::filesystem::path db_path{};
    const std::optional<std::string> embedding_base_url = std::nullopt;
    const std::optional<std::string> embedding_api_key = std::nullopt;
    const std::string embedding_model = "text-embedding-3-small";
    const std::int64_t embedding_dimension = 1536;
    const std::optional<std::string> cloud_catalog_url = std::nullopt;
    const std::int64_t retrieval_top_k = 5;
    const std::int64_t pip_install_timeout = 120;
    const std::int64_t max_attempts = 3;
    const std::int64_t same_signature_limit = 2;
    const bool path_validation_enabled = true;

    // From g_config; config::ConfigNotLoadedError before the first load, and the error of
    // get_builtin_skills_path() when no built-in skills folder exists.
    static SkillConfig from_global_config();
};

}  // namespace tovalin::skill
