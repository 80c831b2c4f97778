#pragma once
// The argument pipeline of one tool call: map and coerce a model's arguments against the tool's
// schema, add the working folder, resolve and rewrite paths, and drop what the tools do not take.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/skill/tool_context.h"

namespace tovalin::skill {

class ToolArgsProcessor {
public:
    // (arguments, warnings). Each warning: {type, tool, param, [value], message} with type
    // "missing_required_param", "invalid_integer" or "invalid_boolean", or "path_rejected" for a path
    // argument that could not be resolved into the allowed folders: such a call must not run, since
    // its raw text would name something else to the tool than what was checked.
    std::pair<ordered_json, std::vector<ordered_json>> process(const std::string& tool_name, const ordered_json& raw_args,
                                                               const std::optional<ordered_json>& schema,
                                                               const ToolContext& context) const;

    // The stages, in the order process runs them.
    static std::pair<ordered_json, std::vector<ordered_json>> map_args(const std::string& tool_name, const ordered_json& raw_args,
                                                                       const std::optional<ordered_json>& schema);
    static ordered_json enrich_args(ordered_json args, const ToolContext& context);
    // Path arguments become absolute paths inside the allowed folders (grep's dir_path too); those that
    // cannot are left as given and added to `rejected` as "path_rejected" warnings.
    static ordered_json rewrite_paths(const std::string& tool_name, ordered_json args, const ToolContext& context,
                                      std::vector<ordered_json>* rejected = nullptr);
    static ordered_json sanitize_for_execution(ordered_json args);

    // The shell command with its `--input '...'` (or "...") payload moved into `stdin` and the option
    // turned into `--input -`; unchanged when `stdin` is set or there is no such option.
    static ordered_json move_input_to_stdin(ordered_json args);

    // A command's relative script names made absolute inside the skill's folder (see the bridge).
    static std::string resolve_skill_paths_in_command(const std::string& command, const std::filesystem::path& skill_root);
};

}  // namespace tovalin::skill
