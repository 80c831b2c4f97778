#pragma once
// How a skill that skill-creator made reaches the skills folder. The skills folder is never writable
// to a tool call (a call that could write it would plant instructions and scripts for every later
// run): skill-creator writes each new skill as "new-skills/<name>/" in its run folder, and when its run
// ends the program copies each such folder into the skills folder through the market's own import
// (name checked, links refused, the skill folder's lock held). A skill of a name already installed,
// or of a built-in skill (names compared as the loader compares them), is never replaced this way, and
// a skill's name and description keep to the loader's limits. A created skill's name is a plain one
// (lower-case ASCII letters, digits and single hyphens, at most 64 characters), and its SKILL.md is
// capped whole.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/skill/skill_records.h"

namespace tovalin::skill {

class SkillStore;

inline constexpr std::string_view kSkillCreatorSkill = "skill-creator";
// The folder of a run folder where skill-creator leaves the skills it made.
inline constexpr std::string_view kNewSkillsFolder = "new-skills";
// The file the program puts in each skill it installs from there, and how many such skills the
// skills folder may hold: every installed skill is listed in every later plan.
inline constexpr std::string_view kCreatedSkillMark = ".created-skill";
inline constexpr std::size_t kMaxCreatedSkills = 100;
// A created skill's whole SKILL.md (its instructions go into every prompt of its runs), and each of
// its front-matter fields other than the name and description (as its text; the description's cap).
inline constexpr std::size_t kMaxCreatedSkillFileBytes = 32 * 1024;
inline constexpr std::size_t kMaxCreatedSkillFieldChars = 1024;

bool is_skill_creator(const Skill& skill);

struct CreatedSkillImport {
    std::vector<std::string> installed{};  // the names of the skills now installed
    std::vector<std::string> errors{};     // one line per folder that was not
};

// Copies every "<run_dir>/new-skills/<name>/" into the skills folder. Every folder taken up is removed
// from the run folder, installed or refused: the error of one refused says why, once, and no later
// run takes it up again.
boost::asio::awaitable<CreatedSkillImport> import_created_skills(std::filesystem::path run_dir, SkillConfig config,
                                                                 std::shared_ptr<SkillStore> store);

}  // namespace tovalin::skill
