/*
 * Puts together the message list and the tool list of one model turn in a skill run.
 * _build_messages collects the skill's text and scripts, the workspace listing, the progress and
 * the turn warning, fills them into the prompt template, then adds the request and the compacted
 * history. _filter_tools works apart from it and turns the skill's allowed names into schemas. The
 * disk is read anew for each message list, while the platform text and the scratchpad schema are
 * made once and kept. Disk trouble ends up as a shorter list or a placeholder in the prompt.
 */
#include "core/skill/skill_prompt.h"

#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "builtin/tools/tool_schemas.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::skill {
namespace {

namespace fs = std::filesystem;

auto prompt_log() { return get_logger("core.skill.skill_prompt"); }

// The text goes into a JSON request, and nlohmann's dump throws on invalid UTF-8 by default, so
// the raw bytes pass through to_valid_utf8 first. A file that can't be opened yields no bytes and
// raises nothing.
std::string read_utf8_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return utils::to_valid_utf8(out.str());
}

// rfind with position 0 matches only at the start, so a user message that mentions "[System]"
// further on is no notice. Missing or non-string content counts as no notice either, and
// _get_optimized_history then keeps the message.
bool is_system_notice(const ordered_json& m) {
    if (m.value("role", "") != "user") return false;
    const auto it = m.find("content");
    return it != m.end() && it->is_string() && it->get_ref<const std::string&>().rfind("[System]", 0) == 0;
}

// An empty list counts as no calls, so an old assistant message that carries one is dropped by
// _get_optimized_history.
bool has_tool_calls(const ordered_json& m) {
    const auto it = m.find("tool_calls");
    return it != m.end() && it->is_array() && !it->empty();
}

}  // namespace

// Each name in braces is a key of the `values` map in _build_messages, so a placeholder added or
// renamed here needs the same change there. {platform_info} stands twice and is filled from one
// entry.
const std::string_view SKILL_REACT_PROMPT = R"PROMPT(You are an execution specialist for the `{skill_name}` skill.
You carry out the user's request by calling tools, step by step, until the result exists in the workspace.

## Skill Context
- Description: {description}
- Skill source folder: {skill_source_dir}
- Existing scripts in the skill folder:
{existing_scripts}

### SKILL.md
{skill_content}

## Runtime Context
- Workspace root (@ROOT): {workspace_root}
- Platform: {platform_info}

{progress_projection}
### Physical world facts (authoritative)
{physical_world_fact}
{turn_warning}

## User Request
{query}

## Parameters
```json
{params}
```

## WARNING: Stateless Execution Environment
Every tool call runs in a fresh, empty environment. Variables, imports and the working folder do NOT persist between calls.

Wrong (the second call fails with NameError):
1. python_repl: `data = load()`
2. python_repl: `print(data)`

Right:
1. One python_repl call with the complete code: load, process and save in the same call.
2. Write the code to a file with file_create, then run that file with bash.

| Tool | Does state persist? | Notes |
|---|---|---|
| python_repl | No | each call is a new interpreter; write complete, self-contained code |
| bash | No | the working folder resets; chain commands with "&&" |
| read_file | - | shows the ground truth of a file |

Error recovery:
- When the same error comes back more than once, record what you tried with update_scratchpad and change the approach.
- NameError: the variable came from an earlier call; put all the code in one call.
- SyntaxError: rewrite the code with ASCII quotes only.
- ModuleNotFoundError: install the package through the `deps` parameter of python_repl.
- FileNotFoundError: check the path with list_dir first.
- DO NOT retry the same failing approach more than 2 times!

## Hard Constraints (must follow)
1. Never read or write outside the workspace root and never use `..` in paths; prefer short relative paths.
2. Prefer tool calls over long explanations; make at most 2 tool calls per turn and never repeat a call with the same arguments.
3. Tool output is the ground truth: diagnose errors from the latest observation, and invent no counts, paths or facts in the final answer.
4. Take the primary artifact's path from the environment variable PRIMARY_ARTIFACT_PATH; never hard-code file paths.
5. In generated Python code use ASCII quotes only and raw strings or forward slashes for paths; on a "SYNTAX ERROR" hint about Chinese quotes, rewrite the code at once.
6. Reuse existing artifacts and scripts; create no v2, final, new, copy or backup variants unless the user asks for them.
7. Keep requirements, structure, key parameters and open sub-goals in the scratchpad (update_scratchpad); it is never compressed.
8. Verify a file with list_dir or read_file before you edit it.

## Rules
- Prefer tool calls over writing scripts.
- Generate commands for this platform: {platform_info}.
- Do not output JSON plans or arrays of operations; act through tool calls.
- Be thorough: your final output is what the user sees.
- All file outputs use paths under @ROOT.
- When the task is fully complete, begin your reply with "Final Answer:". A reply without that prefix and without tool calls is treated as incomplete.
1. Read files of more than 100 lines in ranges, with start_line and end_line.
2. Stop calling tools once the requirements are met, and end with a concise summary that names the key output files.

## Execution Style
- Think before acting; choose deterministic, low-risk steps.
- Keep your output concise.
- Make each python_repl call complete and self-contained.
)PROMPT";

// Built on the first call and shared by reference afterwards. In nlohmann's brace notation a list
// of pairs that start with a string becomes an object, while {"content"} alone becomes the array
// ["content"], which is what `required` needs.
const ordered_json& update_scratchpad_schema() {
    static const ordered_json schema = {
        {"type", "function"},
        {"function",
         {{"name", "update_scratchpad"},
          {"description",
           "Save important notes, constraints, or sub-goals to a persistent scratchpad. Use this when you need to "
           "remember critical information across turns (e.g., user requirements, chapter titles, key parameters). "
           "The scratchpad is never compressed and always visible in every turn."},
          {"parameters",
           {{"type", "object"},
            {"properties", {{"content", {{"type", "string"}, {"description", "The note to save. Be concise but complete."}}}}},
            {"required", {"content"}}}}}}};
    return schema;
}

// The space is added only when something is already there, so an empty part leaves no gap:
// "Linux", "" and "x86_64" give "Linux x86_64".
std::string platform_info_text(std::string_view system, std::string_view release, std::string_view machine) {
    std::string out;
    for (std::string_view part : {system, release, machine}) {
        if (part.empty()) continue;
        if (!out.empty()) out += ' ';
        out += part;
    }
    return out;
}

// uname is asked once per process and the answer is kept, an empty one after a failure too.
// Initialising a local static is thread-safe in C++.
std::string _platform_info() {
    static const std::string info = [] {
        struct utsname u {};
        if (uname(&u) != 0) return std::string{};
        return platform_info_text(u.sysname, u.release, u.machine);
    }();
    return info;
}

// The stored content is the fallback for a skill without a source folder or whose folder has no
// regular file SKILL.md. The error_code overload keeps a failed lookup from throwing.
std::string _get_skill_content(const Skill& skill) {
    if (skill.source_dir && !skill.source_dir->empty()) {
        const fs::path file = fs::path(*skill.source_dir) / "SKILL.md";
        std::error_code ec;
        if (fs::is_regular_file(file, ec)) return read_utf8_text(file);
    }
    return skill.content;
}

std::string _list_existing_scripts(const Skill& skill) {
    if (!skill.source_dir || skill.source_dir->empty()) return "- <none>";
    static const std::vector<std::string> extensions = {".js", ".pl", ".py", ".rb", ".sh", ".ts"};
    const fs::path root(*skill.source_dir);
    std::vector<fs::path> scripts;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        const fs::path& p = it->path();
        if (p.filename() == "SKILL.md") continue;
        // Compared in lower case, so RUN.PY counts as a Python script.
        const std::string ext = utils::ascii_lower(p.extension().string());
        if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) continue;
        scripts.push_back(p);
    }
    if (scripts.empty()) return "- <none>";
    // Directory order is unspecified. Sorting before the cut to 30 makes an unchanged folder give
    // the same lines on each turn.
    std::sort(scripts.begin(), scripts.end());
    std::string out;
    for (std::size_t i = 0; i < scripts.size() && i < 30; ++i) {
        // lexically_relative works on the path text alone and returns an empty path when it finds
        // no relation; the bare file name then stands in.
        fs::path rel = scripts[i].lexically_relative(root);
        if (rel.empty()) rel = scripts[i].filename();
        if (i) out += '\n';
        out += "- " + rel.generic_string();
    }
    return out;
}

// The listing is all or nothing: the prompt calls it authoritative, so a walk that breaks off
// gives "<unavailable>" instead of a partial list. Unlike the script list it doesn't skip
// unreadable folders, so one of them is enough for that answer.
std::string _get_real_file_tree_limited(const fs::path& workspace_root, std::size_t limit) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(workspace_root, ec), end;
    if (ec) return "REAL_EXISTING_FILES: <unavailable>";
    for (; it != end; it.increment(ec)) {
        if (ec) return "REAL_EXISTING_FILES: <unavailable>";
        std::error_code fec;
        if (it->is_regular_file(fec)) files.push_back(it->path().lexically_relative(workspace_root));
    }
    // A failed increment leaves the iterator equal to the end, which stops the loop before its own
    // check runs. This check tells a broken walk from a finished one.
    if (ec) return "REAL_EXISTING_FILES: <unavailable>";
    if (files.empty()) return "REAL_EXISTING_FILES: []";
    const std::size_t shown = std::min(files.size(), limit);
    // Only the names to be shown need ordering: with 500 files and a limit of 40, the 40 smallest
    // paths move to the front in order and the rest stay unsorted.
    std::partial_sort(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(shown), files.end());
    std::string out = "REAL_EXISTING_FILES: [";
    for (std::size_t i = 0; i < shown; ++i) {
        if (i) out += ", ";
        out += files[i].generic_string();
    }
    out += "]";
    // With a limit of 40, 39 files get no dots and 40 or more do.
    if (shown >= limit) out += " ...";
    return out;
}

// With 12 messages and `keep` 8 the first 4 are compacted and the last 8 copied. Old assistant
// messages keep only their tool calls, old tool results are shortened, and old "[System]" notices
// are dropped. Calls and results stay in order on both sides of the cut, so a result isn't parted
// from its call even when the cut falls between them.
ordered_json _get_optimized_history(const ordered_json& messages, std::size_t keep) {
    // Returning early for short histories also protects the unsigned subtraction below: 5 - 8
    // would wrap to a huge count. Anything but an array gives an empty array.
    if (!messages.is_array() || messages.size() <= keep) return messages.is_array() ? messages : ordered_json::array();
    ordered_json out = ordered_json::array();
    const std::size_t older = messages.size() - keep;
    for (std::size_t i = 0; i < older; ++i) {
        const auto& m = messages[i];
        const std::string role = m.value("role", "");
        if (role == "assistant") {
            // The calls must stay because the tool messages after them refer to their ids; the
            // prose is emptied. An assistant message without calls is dropped whole.
            if (has_tool_calls(m)) out.push_back({{"role", "assistant"}, {"content", ""}, {"tool_calls", m["tool_calls"]}});
        } else if (role == "tool") {
            const auto content = m.value("content", ordered_json(""));
            // Structured content is turned into text first, so that the cut can apply to it as
            // well.
            const std::string text = content.is_string() ? content.get<std::string>() : utils::json_dumps(content);
            out.push_back({{"role", "tool"}, {"content", utils::cp_cut(text, 220)}, {"tool_call_id", m.value("tool_call_id", ordered_json(""))}});
        } else if (!is_system_notice(m)) {
            out.push_back(m);
        }
    }
    for (std::size_t i = older; i < messages.size(); ++i) out.push_back(messages[i]);
    return out;
}

// For a limit of 10, turn 10 gives the final alert, turns 8 and 9 the warning with 2 and 1 left,
// and turn 7 nothing. A turn past the limit gives nothing as well.
std::string turn_warning(int turn, int max_turns) {
    const int remaining = max_turns - turn;
    if (remaining == 0) {
        return "- **SYSTEM ALERT: This is your FINAL turn.**\n"
               "- If the task is COMPLETE: output a final summary with key files.\n"
               "- If the task is INCOMPLETE: output what is done and what remains, so execution can resume later.";
    }
    if (remaining == 1 || remaining == 2) {
        return "- Warning: Only " + std::to_string(remaining) +
               " turn(s) remaining. Prioritize stabilizing current output and finalizing.";
    }
    return {};
}

// The system prompt is composed anew on each call because the files, the progress and the turn
// count change during a run. Its place is first, then the request, then the history.
ordered_json _build_messages(const Skill& skill, const ReActState& state, const fs::path& workspace_root) {
    // Missing or null parameters become "{}", so the prompt's json block still holds valid JSON.
    const std::map<std::string, std::string, std::less<>> values = {
        {"skill_name", skill.name},
        {"description", skill.description},
        {"skill_source_dir", skill.source_dir && !skill.source_dir->empty() ? *skill.source_dir : "<none>"},
        {"existing_scripts", _list_existing_scripts(skill)},
        {"skill_content", _get_skill_content(skill)},
        {"workspace_root", workspace_root.string()},
        {"progress_projection", state.build_progress_projection()},
        {"physical_world_fact", _get_real_file_tree_limited(workspace_root, 40)},
        {"turn_warning", turn_warning(state.turn_count, state.max_turns)},
        {"query", state.query},
        {"params", state.params && !state.params->is_null() ? utils::json_dumps(*state.params, {.indent = 2}) : "{}"},
        {"platform_info", _platform_info()},
    };
    ordered_json out = ordered_json::array();
    out.push_back({{"role", "system"}, {"content", utils::format_named(SKILL_REACT_PROMPT, values)}});
    out.push_back({{"role", "user"}, {"content", state.query}});
    // The function returns its own copy, so moving its messages out leaves state.messages
    // untouched.
    for (auto& m : _get_optimized_history(state.messages, 8)) out.push_back(std::move(m));
    return out;
}

// The result follows the order of `allowed_tools`. One known and one unknown name give the known
// tool and a warning; unknown names alone give every built-in tool, as an empty list does, but
// with warnings.
ordered_json _filter_tools(const std::vector<std::string>& allowed_tools) {
    const auto& all = builtin_tool_schemas();
    ordered_json tools = ordered_json::array();
    if (!allowed_tools.empty()) {
        std::vector<std::string> unknown;
        for (const auto& name : allowed_tools) {
            const auto it = std::find_if(all.begin(), all.end(), [&](const auto& s) { return s["function"]["name"] == name; });
            if (it == all.end()) unknown.push_back(name);
            else tools.push_back(*it);
        }
        if (!unknown.empty() || tools.empty()) {
            std::string available;
            for (const auto& s : all) available += (available.empty() ? "" : ", ") + s["function"]["name"].get<std::string>();
            std::string missing;
            for (const auto& n : unknown) missing += (missing.empty() ? "" : ", ") + n;
            SPDLOG_LOGGER_WARN(prompt_log(), "[SkillExecutor] Unknown tools in allowed_tools: {}; available: {}", missing, available);
        }
        if (tools.empty()) SPDLOG_LOGGER_WARN(prompt_log(), "[SkillExecutor] No allowed tool is built in; offering all built-in tools");
    }
    // `tools` takes a copy, so the scratchpad entry added next doesn't end up in the shared
    // built-in list.
    if (tools.empty()) tools = all;
    tools.push_back(update_scratchpad_schema());
    return tools;
}

}  // namespace tovalin::skill
