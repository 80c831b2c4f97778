#pragma once
// What a sandbox run answers, and the artifact snapshots that find the files a run wrote.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovalin::skill {

// The sandbox's eleven error classes (the skill system's ErrorType without tool_not_found and
// path_validation_failed), with the same texts.
enum class SandboxErrorType {
    INPUT_REQUIRED,
    INPUT_INVALID,
    RESOURCE_MISSING,
    PERMISSION_DENIED,
    TIMEOUT,
    DEPENDENCY_ERROR,
    EXECUTION_ERROR,
    POLICY_BLOCKED,
    ENVIRONMENT_ERROR,
    UNAVAILABLE,
    INTERNAL_ERROR,
};

// "input_required", ...: the skill system's texts for the same classes (core/skill/sandbox_error_type.h
// maps one onto the other).
std::string_view to_text(SandboxErrorType v);

struct SandboxExecutionOutcome {
    bool success = false;
    std::optional<std::string> result{};  // the trimmed standard output
    std::optional<std::string> error{};
    std::optional<SandboxErrorType> error_type{};
    std::optional<nlohmann::ordered_json> error_detail{};
    std::string skill_name{};
    std::vector<std::string> artifacts{};  // absolute paths

    nlohmann::ordered_json to_json() const;
};

// Relative path (all depths) -> modification time and size.
using FileSnapshot = std::map<std::string, std::pair<std::filesystem::file_time_type, std::uintmax_t>>;

class ArtifactManager {
public:
    // The folder's own regular files, at every depth, no link followed; {} when the folder does not exist.
    static FileSnapshot snapshot_files(const std::filesystem::path& directory);
    // The regular files of `work_dir` itself (no link followed, to a file or a folder) missing from the snapshot or with another modification time (size is not
    // compared), as sorted absolute paths. Name and session do not change the answer.
    static std::vector<std::string> collect_local_artifacts(const std::filesystem::path& work_dir,
                                                            const FileSnapshot& pre_snapshot,
                                                            std::string_view skill_name = {},
                                                            std::string_view session_id = {});

    // <workspace>/.sandbox/<skill>_<session>_<h> and <workspace>/.output/..., <h> being the first 8 hex
    // digits of MD5("{skill}:{session}").
    static std::filesystem::path get_sandbox_dir(const std::filesystem::path& workspace, std::string_view skill_name,
                                                 std::string_view session_id);
    static std::filesystem::path get_output_dir(const std::filesystem::path& workspace, std::string_view skill_name,
                                                std::string_view session_id);
    static void cleanup_sandbox(const std::filesystem::path& workspace, std::string_view skill_name,
                                std::string_view session_id);
};

// Case-insensitive search for "error:", "error ", "traceback (most recent call last)", "exception:",
// "failed:" or "fatal:" anywhere in the text.
bool has_error_marker(std::string_view text);

}  // namespace tovalin::skill
