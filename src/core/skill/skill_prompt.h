#pragma once
// The request a skill run sends to the model each turn: the system prompt filled from
// SKILL_REACT_PROMPT (skill text, scripts, progress, the files that really exist in the run folder),
// the user's request, the run's history in compacted form, and the tool schemas offered.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/skill/react_state.h"
#include "core/skill/skill_records.h"

namespace tovalin::skill {

extern const std::string_view SKILL_REACT_PROMPT;

// The description of the virtual tool that writes to the run's scratchpad.
const ordered_json& update_scratchpad_schema();

// "Linux 6.1.0 x86_64": system name, release and machine, each when known.
std::string platform_info_text(std::string_view system, std::string_view release, std::string_view machine);
std::string _platform_info();

// The text of SKILL.md in the skill's folder (read anew), else the stored content.
std::string _get_skill_content(const Skill& skill);
// One "- <relative path>" line per script file of the skill's folder (at most 30), or "- <none>".
std::string _list_existing_scripts(const Skill& skill);
// "REAL_EXISTING_FILES: [a, b]" (with " ..." once the limit is reached), "[]" or "<unavailable>".
std::string _get_real_file_tree_limited(const std::filesystem::path& workspace_root, std::size_t limit = 40);
// The last `keep` messages as they are; older ones compacted (see the source).
ordered_json _get_optimized_history(const ordered_json& messages, std::size_t keep = 8);
// The turn warning for the current turn of a run limited to `max_turns`.
std::string turn_warning(int turn, int max_turns);

// The system prompt, the request and the compacted history.
ordered_json _build_messages(const Skill& skill, const ReActState& state, const std::filesystem::path& workspace_root);

// The skill's allowed built-in tools (all nine when none is known) followed by update_scratchpad.
ordered_json _filter_tools(const std::vector<std::string>& allowed_tools);

}  // namespace tovalin::skill
