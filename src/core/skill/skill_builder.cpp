/*
 * Writes a skill to disk as a folder with SKILL.md, an optional Python script under scripts and
 * reference files under references. build() first refuses names that cannot serve as file names,
 * then picks one of three forms of SKILL.md from the execution mode and the content. The two
 * validate functions report problems as a result instead of throwing; build() turns their failures
 * into SkillValidationError. Files of the same name are replaced, and others already in the target
 * folder stay.
 */
#include "core/skill/skill_builder.h"

#include <fstream>
#include <set>

#include "core/skill/skill_frontmatter.h"
#include "core/utils/name_case.h"
#include "middleware/utils/python_syntax.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace fs = std::filesystem;

namespace {

auto builder_log() { return get_logger("core.skill.skill_builder"); }

// Binary mode keeps line ends as they are on every platform. The stream is tested after close()
// because buffered bytes may be written only then, and a full disk would otherwise go unnoticed.
void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) throw fs::filesystem_error("cannot write file", p, std::make_error_code(std::errc::io_error));
}

// Leading white space is skipped, and only the three characters after it are compared, so "----"
// matches as well.
bool starts_with_front_matter(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    return b != std::string_view::npos && s.substr(b, 3) == "---";
}

// The explicit length 3 makes the NUL part of the searched set; without it the literal would end
// before the NUL.
bool is_single_file_name(std::string_view n) {
    return !n.empty() && n != "." && n != ".." && n.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Python's repr of a one-character text.
std::string char_repr(char32_t c, const std::string& utf8) {
    // Python switches to double quotes for a text that holds a single quote, so this one needs no
    // backslash.
    if (c == '\'') return "\"'\"";
    if (c == '\\') return "'\\\\'";
    if (c == '\n') return "'\\n'";
    if (c == '\t') return "'\\t'";
    if (c == '\r') return "'\\r'";
    if (c < 0x20 || c == 0x7f) {
        // The longest result, such as '\x1b' with its quotes, is 6 characters plus the terminating
        // NUL, so 8 bytes are enough.
        char buf[8];
        std::snprintf(buf, sizeof buf, "'\\x%02x'", static_cast<unsigned>(c));
        return buf;
    }
    return "'" + utf8 + "'";
}

}  // namespace

// Checks run from cheap to detailed and the first failure is returned. front() and back() rely on
// the empty name having been turned away.
CheckResult SkillBuilder::validate_name(std::string_view name) {
    if (name.empty()) return {false, "name cannot be empty"};
    const std::size_t len = utils::cp_length(name);
    if (len > 64) return {false, "name must be 1-64 characters, got " + std::to_string(len)};
    if (name.front() == '-' || name.back() == '-') return {false, "name cannot start or end with hyphen"};
    if (name.find("--") != std::string_view::npos) return {false, "name cannot contain consecutive hyphens"};
    // The offending characters, each once, in code-point order, written as a set of Python texts.
    std::map<char32_t, std::string> bad;
    // The loop below takes each sequence's length from its first byte alone, so the text must be
    // valid UTF-8 or it would misread the bytes that follow.
    const std::string valid = utils::to_valid_utf8(name);
    for (std::size_t i = 0; i < valid.size();) {
        const auto c0 = static_cast<unsigned char>(valid[i]);
        const std::size_t n = c0 < 0x80 ? 1 : c0 < 0xE0 ? 2 : c0 < 0xF0 ? 3 : 4;
        const std::string ch = valid.substr(i, n);
        char32_t cp = n == 1 ? c0 : n == 2 ? (c0 & 0x1F) : n == 3 ? (c0 & 0x0F) : (c0 & 0x07);
        // Each following byte adds its low 6 bits: for "é", bytes C3 A9, 0x03 shifted by 6 plus
        // 0x29 gives 0xE9.
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        const bool ok = (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '-';
        if (!ok) bad.emplace(cp, char_repr(cp, ch));
        i += n;
    }
    // For "My_Skill" the map holds M, S and _, and the message ends in {'M', 'S', '_'}.
    if (!bad.empty()) {
        std::string set = "{";
        for (const auto& [cp, repr] : bad) set += (set.size() > 1 ? ", " : "") + repr;
        return {false, "name contains invalid characters: " + set + "}"};
    }
    return {true, std::nullopt};
}

CheckResult SkillBuilder::validate_description(std::string_view description) {
    if (description.empty()) return {false, "description cannot be empty"};
    const std::size_t len = utils::cp_length(description);
    if (len > 1024) return {false, "description must be 1-1024 characters, got " + std::to_string(len)};
    return {true, std::nullopt};
}

// Blank text and text opening with "---" are refused before parsing, since "---x" is a valid
// Python expression and would pass as code.
bool SkillBuilder::is_python_code(std::string_view code) {
    if (code.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return false;
    if (starts_with_front_matter(code)) return false;
    return parse_code(code).has_value();
}

BuiltSkill SkillBuilder::build(const Skill& skill, const fs::path& target_dir) {
    // Names become file names below: refuse any that would leave the folder before writing anything.
    if (!is_safe_skill_folder_name(skill.name) || !is_single_file_name(skill.name))
        throw SkillValidationError("Invalid skill name: name cannot be used as a file name: '" + skill.name + "'");
    for (const auto& [file, text] : skill.references)
        if (!is_single_file_name(file)) throw SkillValidationError("Invalid reference file name: '" + file + "'");

    BuiltSkill built{.skill_dir = target_dir, .skill = skill, .files_created = {}};
    fs::create_directories(target_dir);
    const std::string kebab = to_kebab_case(skill.name);
    // Playbook mode alone is not enough: if the content does not parse as Python, it is handled as
    // instructions by the branches below.
    const bool playbook = skill.execution_mode == ExecutionMode::PLAYBOOK && is_python_code(skill.content);

    std::string md;
    if (playbook) {
        const std::string script_filename = skill.name + ".py";
        const fs::path script = target_dir / "scripts" / script_filename;
        write_text(script, skill.content);
        built.files_created["scripts/" + script_filename] = script;

        ordered_json metadata = ordered_json::object();
        // The front matter's name is the hyphenated form, so the name as given is kept here; the
        // script file uses it too.
        metadata["function_name"] = skill.name;
        if (!skill.dependencies.empty()) metadata["dependencies"] = skill.dependencies;
        if (skill.execution_mode) metadata["execution_mode"] = std::string(to_text(*skill.execution_mode));
        if (skill.entry_script && !skill.entry_script->empty()) metadata["entry_script"] = *skill.entry_script;
        if (!skill.required_keys.empty()) metadata["required_keys"] = skill.required_keys;
        if (!skill.allowed_tools.empty()) metadata["allowed-tools"] = skill.allowed_tools;

        // The hyphenated form is checked, because the underscores of a snake_case name would be
        // refused.
        if (auto [ok, err] = validate_name(kebab); !ok) throw SkillValidationError("Invalid skill name: " + *err);
        if (auto [ok, err] = validate_description(skill.description); !ok)
            throw SkillValidationError("Invalid skill description: " + *err);

        ordered_json front = {{"name", kebab}, {"description", skill.description}, {"metadata", metadata}};
        md = "---\n" + json_to_yaml(front) + "\n---\n\n";
        md += "# " + to_title(kebab) + "\n\n" + skill.description + "\n\n";
        md += "## Instructions\n\nRun the script to execute this skill:\n\n```bash\npython scripts/" + script_filename +
              "\n```\n\n";
        md += "## Examples\n\n### Example 1: Basic usage\n\n```\n# Add example here\n```\n\n";
        md += "## Notes\n\nAdd any important notes, edge cases, or limitations here.\n";
    } else if (starts_with_front_matter(skill.content)) {
        // Content with its own front matter is written unchanged, so skill.name, the description
        // and the dependencies are not merged into it.
        md = skill.content;
    } else {
        ordered_json front = {{"name", kebab}, {"description", skill.description}};
        // Of the optional fields, only the dependencies are carried over in this form.
        if (!skill.dependencies.empty()) front["metadata"] = {{"dependencies", skill.dependencies}};
        md = "---\n" + json_to_yaml(front) + "\n---\n\n" + skill.content + "\n";
    }
    write_text(target_dir / "SKILL.md", md);
    built.files_created["SKILL.md"] = target_dir / "SKILL.md";

    for (const auto& [file, text] : skill.references) {
        const fs::path p = target_dir / "references" / file;
        write_text(p, text);
        // Keys are paths relative to the skill folder, with "/" on every platform; the values are
        // the full paths.
        built.files_created["references/" + file] = p;
    }
    SPDLOG_LOGGER_INFO(builder_log(), "Built skill at: {}", target_dir.string());
    return built;
}

}  // namespace tovalin::skill
