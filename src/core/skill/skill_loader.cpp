#include "core/skill/skill_loader.h"

#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "core/utils/name_case.h"

namespace tovalin::skill {

namespace fs = std::filesystem;

namespace {
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

std::optional<Skill> SkillLoader::load(std::string_view name) const {
    const auto folder = root_ / to_kebab_case(name);
    if (!fs::is_directory(folder)) return std::nullopt;
    return load_from_dir(folder, true);
}

Skill SkillLoader::load_from_dir(const fs::path& skill_dir, bool full) const {
    const auto md = skill_dir / "SKILL.md";
    if (!fs::is_regular_file(md)) throw std::runtime_error("Missing SKILL.md in " + skill_dir.string());
    const auto content = read_all(md);
    if (content.rfind("---", 0) != 0) throw SkillValidationError("Invalid SKILL.md: missing frontmatter in " + md.string());
    const auto end = content.find("\n---", 3);
    if (end == std::string::npos) throw SkillValidationError("Invalid SKILL.md: missing frontmatter in " + md.string());
    YAML::Node fm;
    try {
        fm = YAML::Load(content.substr(3, end - 3));
    } catch (const std::exception& e) {
        throw SkillValidationError("Invalid SKILL.md: failed to parse frontmatter in " + md.string() + ": " + e.what());
    }
    if (!fm.IsMap()) throw SkillValidationError("Invalid SKILL.md: missing frontmatter in " + md.string());
    Skill s;
    const auto raw_name = fm["name"] && fm["name"].IsScalar() ? fm["name"].as<std::string>() : std::string();
    s.name = to_snake_case(raw_name.empty() ? skill_dir.filename().string() : raw_name);
    s.description = fm["description"] && fm["description"].IsScalar() ? fm["description"].as<std::string>() : "";
    s.content = content;
    s.source_dir = skill_dir.string();
    if (full && fs::is_directory(skill_dir / "scripts")) {
        for (const auto& e : fs::directory_iterator(skill_dir / "scripts"))
            if (e.is_regular_file() && e.path().extension() == ".py") s.files[e.path().filename().string()] = read_all(e.path());
        if (!s.files.empty() && !s.files.count("__init__.py")) s.files["__init__.py"] = "";
    }
    return Skill::create(std::move(s));
}

void SkillBuilder::build(const Skill& skill, const fs::path& target_dir) const {
    fs::create_directories(target_dir);
    std::ofstream(target_dir / "SKILL.md") << skill.content;
}

}  // namespace tovalin::skill
