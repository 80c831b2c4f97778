/*
 * Checks a skill before and during its run, and answers with values that hold a reason and mostly
 * a JSON detail. The pre-execute checks are independent functions that run_pre_execute_gate
 * combines; validate_path and ToolGate then judge a single tool call. RecoveryPolicy works on the
 * diagnostics of a failure: it picks an action from the error type and lets the detail's retryable
 * and category fields correct it. The dependency helpers form a separate path, in which
 * check_missing_dependencies parses each spec and then looks for a program or asks a Python
 * interpreter in a child process. Nothing here keeps state between calls; ToolGate only refers to
 * a policy manager that must outlive it.
 */
#include "core/skill/execution_policies.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "builtin/tools/tool_schemas.h"
#include "builtin/tools/tool_security.h"
#include "middleware/sandbox/dependency_aliases.h"
#include "core/skill/tool_path_keys.h"
#include "middleware/config/config_manager.h"
#include "middleware/utils/env_utils.h"
#include "middleware/utils/platform_utils.h"
#include "middleware/utils/process_runner.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> policies_log() { return get_logger("core.skill.execution_policies"); }

// Leaves detail as nullopt, while a denial built by deny carries one.
PolicyDecision allow(PolicyStage stage = PolicyStage::PRE_EXECUTE) { return {true, stage, "", std::nullopt}; }

PolicyDecision deny(std::string reason, ordered_json detail) {
    return {false, PolicyStage::PRE_EXECUTE, std::move(reason), std::move(detail)};
}

// The items as a comma-separated list.
std::string join(const std::vector<std::string>& items) { return utils::join(items, ", "); }

// Variable names are ASCII.
using utils::ascii_upper;

// The search is case-sensitive, so the caller upper-cases the name first: "MY_KEY" matches,
// "my_key" would not.
bool contains_key_word(std::string_view upper_name) { return upper_name.find("KEY") != std::string_view::npos; }

bool is_file(const fs::path& p) {
    std::error_code ec;
    // The error_code overload turns a missing or unreadable path into false instead of an
    // exception.
    return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// A string is taken without JSON quotes; other values become their JSON text.
std::string item_text(const ordered_json& v) { return v.is_string() ? v.get<std::string>() : utils::json_dumps(v); }

// Python's repr of a text: single quotes unless the text holds one and no double quote.
std::string py_repr(const std::string& text) {
    const bool use_double = text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
    const char quote = use_double ? '"' : '\'';
    std::string out(1, quote);
    for (char c : text) {
        // When the text holds both kinds of quote, the single quote is used and escaped inside:
        // a'b"c becomes 'a\'b"c'.
        if (c == '\\' || c == quote) out += '\\';
        out += c;
    }
    return out + quote;
}

// Two roots /a and /b give ['/a', '/b']; an empty list gives [].
std::string py_list_repr(const std::vector<fs::path>& paths) {
    std::vector<std::string> items;
    for (const auto& p : paths) items.push_back(py_repr(p.string()));
    return "[" + join(items) + "]";
}

bool listed(std::string_view name, const auto& list) { return std::find(list.begin(), list.end(), name) != list.end(); }

}  // namespace

std::string_view to_text(PolicyStage stage) {
    switch (stage) {
        case PolicyStage::PRE_EXECUTE: return "pre_execute";
        case PolicyStage::TOOL_GATE: return "tool_gate";
        case PolicyStage::POST_EXECUTE: return "post_execute";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so
    // compilers can warn when a new enumerator lacks a case.
    return "pre_execute";
}

std::string_view to_text(RecoveryAction action) {
    switch (action) {
        case RecoveryAction::ABORT: return "abort";
        case RecoveryAction::RETRY: return "retry";
        case RecoveryAction::AUTO_FIX: return "auto_fix";
        case RecoveryAction::PROMPT_USER: return "prompt_user";
    }
    return "abort";
}

// ---- pre-execute gate -------------------------------------------------------------------------------

PolicyDecision check_api_keys(const Skill& skill) {
    // A skill without required keys returns before the configuration and the environment are read.
    if (skill.required_keys.empty()) return allow();
    // Values are only tested for being empty: they never reach a log or an answer.
    std::set<std::string> available;
    // The names from the configuration and from the process environment are merged. A non-empty
    // value in either source is enough, and an empty one in the other does not hide it.
    for (const auto& [name, value] : get_config_env_vars()) {
        const std::string upper_name = ascii_upper(name);
        // Only names holding KEY are collected, so a required key must hold it too in order to be
        // found.
        if (!value.empty() && contains_key_word(upper_name)) available.insert(upper_name);
    }
    for (const auto& [name, value] : current_environment()) {
        const std::string upper_name = ascii_upper(name);
        if (!value.empty() && contains_key_word(upper_name)) available.insert(upper_name);
    }
    std::vector<std::string> missing;
    for (const auto& key : skill.required_keys) {
        // Brought to the same form as the collected names, so " my_key " matches MY_KEY. Blank
        // entries are skipped, and a missing key listed twice is reported twice.
        const std::string upper_name = ascii_upper(utils::trim(key));
        if (upper_name.empty()) continue;
        if (!available.count(upper_name)) missing.push_back(upper_name);
    }
    if (missing.empty()) return allow();
    ordered_json detail = {{"error_type", "environment_error"},
                           {"category", "environment"},
                           {"retryable", false},
                           {"hint", "Configure required keys in environment/config before retry."},
                           {"missing_keys", missing}};
    return deny("Missing API keys: " + join(missing), std::move(detail));
}

PolicyDecision check_skill_structure(const Skill& skill) {
    // Only playbook skills need files on disk; other skills pass untouched.
    if (!skill.is_playbook()) return allow();
    const ordered_json detail = {{"error_type", "resource_missing"}, {"category", "skill_structure"}};
    if (!skill.source_dir || skill.source_dir->empty())
        return deny("Playbook skill missing source_dir; cannot resolve scripts directory.", detail);
    const fs::path folder(*skill.source_dir);
    if (!is_dir(folder)) return deny("Skill source_dir not found or invalid: " + *skill.source_dir, detail);
    // A blank entry_script counts as not configured and leads to the folder scan below.
    const std::string entry = skill.entry_script ? std::string(utils::trim(*skill.entry_script)) : std::string();
    if (!entry.empty()) {
        // For the entry "run" this tries scripts/run, scripts/run.py, run and run.py, in that
        // order. A configured entry that matches none is a denial; other scripts in the folder do
        // not make up for it.
        for (const fs::path& candidate : {folder / "scripts" / entry, folder / "scripts" / (entry + ".py"), folder / entry,
                                          folder / (entry + ".py")})
            if (is_file(candidate)) return allow();
        return deny("Configured entry_script '" + entry + "' does not exist in skill directory.", detail);
    }
    std::error_code ec;
    // A missing scripts folder sets ec, so the loop body never runs and the denial below answers.
    // Advancing with increment(ec) keeps a read error from throwing, which a range-based for would
    // not.
    for (fs::directory_iterator it(folder / "scripts", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string ext = it->path().extension().string();
        // Only files directly in scripts/ count, and the extension must be in lower case:
        // tools/a.py below it or A.PY is not accepted.
        if (is_file(it->path()) && (ext == ".js" || ext == ".sh" || ext == ".ts" || ext == ".py")) return allow();
    }
    return deny("Playbook skill has no entry_script and no executable scripts under scripts/.", detail);
}

PolicyDecision check_allowed_tools(const Skill& skill) {
    if (skill.allowed_tools.empty()) return allow();
    std::set<std::string> known;
    try {
        // at() throws on an entry without function.name. One malformed schema thus skips the whole
        // check, rather than judging the skill against a partial list of names.
        for (const auto& schema : builtin_tool_schemas()) known.insert(schema.at("function").at("name").get<std::string>());
    } catch (const std::exception& e) {
        policies_log()->warn("Cannot read the built-in tool schemas, allowed_tools not checked: {}", e.what());
        return allow();
    }
    // The set drops duplicates and sorts the names, so the message does not depend on the order in
    // the metadata.
    std::set<std::string> unknown;
    for (const auto& name : skill.allowed_tools)
        if (!known.count(name)) unknown.insert(name);
    if (unknown.empty()) return allow();
    const std::vector<std::string> sorted(unknown.begin(), unknown.end());
    ordered_json detail = {{"error_type", "input_invalid"},
                           {"category", "allowed_tools"},
                           {"retryable", false},
                           {"hint", "Fix skill metadata allowed_tools to match builtin tool names."},
                           {"invalid_tools", sorted}};
    return deny("Skill allowed_tools contains unknown tool(s): " + join(sorted), std::move(detail));
}

PolicyDecision check_input_schema(const Skill& skill, const std::optional<ordered_json>& params) {
    // JSON null counts as a call without parameters, and the required names are not enforced for
    // such a call.
    if (!params || params->is_null()) return allow();
    if (!params->is_object())
        return deny("Parameters must be a JSON object.", {{"error_type", "input_invalid"}, {"category", "input"}});
    // A schema that is not an object, or whose "required" is not an array, demands nothing.
    if (!skill.parameters || !skill.parameters->is_object()) return allow();
    const auto it = skill.parameters->find("required");
    if (it == skill.parameters->end() || !it->is_array()) return allow();
    std::vector<std::string> required;
    for (const auto& name : *it) {
        std::string text(utils::trim(item_text(name)));
        if (!text.empty()) required.push_back(std::move(text));
    }
    std::vector<std::string> missing, empty;
    for (const auto& name : required) {
        const auto value = params->find(name);
        // Absent and empty are kept apart. Null and whitespace-only strings are empty, while 0,
        // false, [] and {} are accepted as values.
        if (value == params->end()) {
            missing.push_back(name);
        } else if (value->is_null() || (value->is_string() && utils::trim(value->get_ref<const std::string&>()).empty())) {
            empty.push_back(name);
        }
    }
    // Missing names are reported first; if some parameters are missing and others empty, the
    // answer names only the missing ones.
    if (!missing.empty())
        return deny("Missing required parameter(s): " + join(missing),
                    {{"error_type", "input_invalid"}, {"category", "input"}, {"missing", missing}});
    if (!empty.empty())
        return deny("Required parameter(s) cannot be empty: " + join(empty),
                    {{"error_type", "input_invalid"}, {"category", "input"}, {"empty", empty}});
    return allow();
}

PolicyDecision run_pre_execute_gate(const Skill& skill, const std::optional<ordered_json>& params) {
    // All four are evaluated; the first denial in this order answers.
    const PolicyDecision decisions[] = {check_api_keys(skill), check_skill_structure(skill), check_allowed_tools(skill),
                                        check_input_schema(skill, params)};
    for (const auto& d : decisions)
        if (!d.allowed) return d;
    return allow();
}

// ---- path validation ---------------------------------------------------------------------------------

ValidationResult validate_path(std::string_view tool_name, const ordered_json& args, const std::vector<fs::path>& allow_roots) {
    // Tools outside FILE_TOOLS and arguments that are not an object count as valid. A valid result
    // never carries a resolved_path.
    if (!listed(tool_name, FILE_TOOLS) || !args.is_object()) return {};
    const bool write_tool = listed(tool_name, WRITE_TOOLS);
    for (const auto& [key, value] : args.items()) {
        // The first bad path ends the check, so the reason concerns one argument, named in its
        // tag.
        if (!is_path_like_key(key) || !value.is_string()) continue;
        const std::string raw = value.get<std::string>();
        const std::string tag = "[path:" + key + "] ";
        // Refuses "out/@ROOT/a.txt" and "out/@ROOT", but not "@ROOT/a.txt", which has no slash
        // before the alias. The size test must come first: for shorter text the subtraction would
        // wrap around and compare would throw.
        if (raw.find("/@ROOT/") != std::string::npos || (raw.size() >= 6 && raw.compare(raw.size() - 6, 6, "/@ROOT") == 0))
            return {false, tag + "Detected literal '@ROOT' directory in path '" + raw +
                               "'. Use @ROOT as an alias (e.g., @ROOT/file.txt) or plain relative paths.", std::nullopt};
        // A std::string can hold a null byte, but system calls stop reading a path there, so the
        // path opened could differ from the one checked.
        if (raw.find('\0') != std::string::npos)
            return {false, tag + "Invalid path '" + raw + "': embedded null byte", std::nullopt};
        fs::path candidate(raw);
        if (candidate.is_relative()) {
            if (allow_roots.empty())
                return {false, tag + "Relative path '" + raw + "' cannot be resolved: no allow_roots defined", std::nullopt};
            // Relative paths start at the primary root, not at the process's working directory:
            // "a/b.txt" with the root /run becomes /run/a/b.txt.
            candidate = allow_roots.front() / candidate;
        }
        // The containment tests below use this resolved path; the raw text appears only in
        // messages.
        const fs::path resolved = resolve_lexically_and_links(candidate);
        if (allow_roots.empty()) continue;
        // Write tools are held to the first root alone. With the roots /run and /data, write_file
        // on /data/x is denied while read_file on it passes.
        if (write_tool) {
            bool inside = false;
            try {
                inside = is_path_within(resolved, allow_roots.front());
            } catch (const std::exception&) {
                return {false, tag + "Failed to validate resolved path: " + resolved.string(), resolved};
            }
            if (!inside)
                return {false, tag + "Write path '" + raw + "' (resolved: " + resolved.string() +
                                   ") must stay under primary root: " + allow_roots.front().string() +
                                   ". Hint: use @ROOT-relative paths.", resolved};
            // Needed so that a write that passed goes on to the next argument without the wider
            // test below.
            continue;
        }
        // For the tools that only read, being inside one of the roots is enough.
        const bool inside = std::any_of(allow_roots.begin(), allow_roots.end(),
                                        [&](const fs::path& root) { return is_path_within(resolved, root); });
        if (!inside)
            return {false, tag + "Path '" + raw + "' (resolved: " + resolved.string() + ") is outside allowed roots: " +
                               py_list_repr(allow_roots) + ". Hint: use @ROOT-relative paths.", resolved};
    }
    return {};
}

// ---- tool gate ----------------------------------------------------------------------------------------

PolicyDecision ToolGate::check(const std::string& tool_name, const ordered_json& args) {
    const PolicyResult result = policy_manager_.check(tool_name, args);
    // The tool name goes into the detail of both outcomes, so an allowing decision from this gate
    // has a detail too.
    ordered_json detail = {{"tool", tool_name}};
    if (!result.allowed) {
        std::string reason = result.reason.empty() ? "tool '" + tool_name + "' denied by policy" : result.reason;
        return {false, PolicyStage::TOOL_GATE, std::move(reason), std::move(detail)};
    }
    return {true, PolicyStage::TOOL_GATE, "", std::move(detail)};
}

// ---- recovery ----------------------------------------------------------------------------------------

std::optional<RecoveryDecision> RecoveryPolicy::decide_from_diagnostics(const ordered_json& diagnostics, bool success,
                                                                        const std::optional<std::string>& fallback_error) {
    // This guard must stay ahead of the value() calls below, which throw on JSON that is not an
    // object.
    if (success || diagnostics.is_null() || (diagnostics.is_object() && diagnostics.empty()) || !diagnostics.is_object())
        return std::nullopt;
    const ordered_json raw_detail = diagnostics.value("error_detail", ordered_json());
    if (raw_detail.is_object()) {
        // A recorded state of "succeeded" overrides the success flag: the reply is treated as
        // needing no recovery. The text is trimmed and lower-cased first, so " Succeeded " counts.
        const auto basis = raw_detail.find("decision_basis");
        if (basis != raw_detail.end() && basis->is_object()) {
            const auto state = basis->find("state");
            if (state != basis->end() && state->is_string() &&
                utils::ascii_lower(utils::trim(state->get_ref<const std::string&>())) == "succeeded")
                return std::nullopt;
        }
    }
    // The type comes from the top level of the diagnostics, not from error_detail. Without a type
    // that error_type_from_text knows, there is no decision.
    const ordered_json type_value = diagnostics.value("error_type", ordered_json());
    if (!type_value.is_string()) return std::nullopt;
    ErrorType type{};
    try {
        type = error_type_from_text(type_value.get<std::string>());
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    // From here on detail is an object, which the lookups and assignments below rely on. A plain
    // text "x" is wrapped as {"raw_detail": "x"}.
    ordered_json detail = raw_detail.is_null()     ? ordered_json::object()
                          : raw_detail.is_object() ? raw_detail
                                                   : ordered_json{{"raw_detail", raw_detail}};

    // The action is settled in three steps, each able to override the one before: error type,
    // retryable flag, category. A dependency error with retryable true and the category
    // "dependency" goes AUTO_FIX, RETRY, AUTO_FIX.
    RecoveryAction action = RecoveryAction::ABORT;
    switch (type) {
        case ErrorType::INPUT_REQUIRED: action = RecoveryAction::PROMPT_USER; break;
        case ErrorType::INPUT_INVALID: action = RecoveryAction::AUTO_FIX; break;
        case ErrorType::RESOURCE_MISSING: action = RecoveryAction::AUTO_FIX; break;
        case ErrorType::DEPENDENCY_ERROR: action = RecoveryAction::AUTO_FIX; break;
        case ErrorType::PERMISSION_DENIED: action = RecoveryAction::PROMPT_USER; break;
        case ErrorType::TIMEOUT: action = RecoveryAction::RETRY; break;
        case ErrorType::ENVIRONMENT_ERROR: action = RecoveryAction::PROMPT_USER; break;
        case ErrorType::UNAVAILABLE: action = RecoveryAction::RETRY; break;
        case ErrorType::EXECUTION_ERROR: action = RecoveryAction::AUTO_FIX; break;
        case ErrorType::TOOL_NOT_FOUND: action = RecoveryAction::AUTO_FIX; break;
        case ErrorType::PATH_VALIDATION_FAILED: action = RecoveryAction::AUTO_FIX; break;
        case ErrorType::POLICY_BLOCKED: action = RecoveryAction::ABORT; break;
        case ErrorType::INTERNAL_ERROR: action = RecoveryAction::ABORT; break;
    }
    const auto retryable = detail.find("retryable");
    // Only a JSON true counts; the text "true" is ignored, and false leaves the action alone.
    // ABORT is not turned into a retry.
    if (retryable != detail.end() && retryable->is_boolean() && retryable->get<bool>() &&
        (action == RecoveryAction::AUTO_FIX || action == RecoveryAction::PROMPT_USER))
        action = RecoveryAction::RETRY;
    const auto category_value = detail.find("category");
    if (category_value != detail.end() && category_value->is_string()) {
        const std::string category = utils::ascii_lower(utils::trim(category_value->get_ref<const std::string&>()));
        // These two categories ask the user even when the type chose ABORT, whereas the group
        // below leaves ABORT standing: POLICY_BLOCKED with "permission" becomes PROMPT_USER, with
        // "dependency" it remains ABORT.
        if (category == "permission" || category == "environment") {
            action = RecoveryAction::PROMPT_USER;
        } else if ((category == "dependency" || category == "input_invalid" || category == "tool_not_found" ||
                    category == "resource_missing") &&
                   action != RecoveryAction::ABORT) {
            action = RecoveryAction::AUTO_FIX;
        }
    }
    // The detail's own message is preferred, then the caller's fallback, then the name of the
    // error type, so the reason is not left blank.
    std::string reason;
    const auto message = detail.find("message");
    if (message != detail.end() && message->is_string() && !message->get_ref<const std::string&>().empty())
        reason = message->get<std::string>();
    else if (fallback_error && !fallback_error->empty())
        reason = *fallback_error;
    else
        reason = std::string(to_text(type));
    // Both fields replace values of the same name that the diagnostics brought along, and must be
    // set before detail is moved into the result.
    detail["resolved_action"] = std::string(to_text(action));
    detail["error_type"] = std::string(to_text(type));
    return RecoveryDecision{action, std::move(reason), std::move(detail)};
}

// ---- dependencies ------------------------------------------------------------------------------------

std::tuple<std::string, std::string, std::string> parse_dependency(std::string_view dep) {
    const std::string text(utils::trim(dep));
    if (text.empty()) return {"none", "", ""};
    // Used only to recognise prefixes. The parts are cut from text, which keeps its case, and the
    // offsets agree because ASCII lowering keeps the length: "CLI:Foo" gives the tool "Foo".
    const std::string lower = utils::ascii_lower(text);
    // The second item is the bare name used for lookups; the third keeps the whole normalised spec
    // for installing.
    auto python = [](std::string_view spec) -> std::tuple<std::string, std::string, std::string> {
        const std::string normalized = normalize_dependency_spec(spec);
        if (normalized.empty()) return {"none", "", ""};
        return {"python", strip_version_extras(normalized), normalized};
    };
    if (lower.rfind("cli:", 0) == 0) {
        const std::string tool(utils::trim(std::string_view(text).substr(4)));
        return tool.empty() ? std::tuple<std::string, std::string, std::string>{"none", "", ""}
                            : std::tuple<std::string, std::string, std::string>{"cli", tool, tool};
    }
    if (lower.rfind("pip:", 0) == 0) return python(std::string_view(text).substr(4));
    if (lower.rfind("py:", 0) == 0) return python(std::string_view(text).substr(3));
    // A bare ffmpeg, with or without a version, means the command-line program. The test comes
    // after the prefixes, so "pip:ffmpeg" is still handled as a Python package.
    if (utils::ascii_lower(strip_version_extras(text)) == "ffmpeg") return {"cli", "ffmpeg", "ffmpeg"};
    return python(text);
}

bool is_installed(const std::string& name) {
    if (name.empty()) return false;
    // Stays the plain command name unless the configuration is loaded and its environment's
    // interpreter exists as a file; the answer then describes that environment.
    fs::path interpreter = "python3";
    try {
        if (config::g_config.is_loaded()) {
            const fs::path venv = venv_python(config::g_config.get_venv_dir());
            if (is_file(venv)) interpreter = venv;
        }
    } catch (const std::exception&) {
        // No configured environment: the machine's python3 answers.
    }
    // The name travels as an argument, never inside the program text.
    ProcessSpec spec{.argv = {interpreter.string(), "-c",
                      "import sys, importlib.util, importlib.metadata as m\n"
                      "n = sys.argv[1]\n"
                      "try:\n    found = importlib.util.find_spec(n) is not None\nexcept Exception:\n    found = False\n"
                      "if not found:\n    try:\n        m.distribution(n); found = True\n    except Exception:\n        pass\n"
                      "sys.exit(0 if found else 1)\n",
                      name},
                     .timeout = std::chrono::seconds(30),
                     .tool_call = true};  // the environment's interpreter loads what installs left there
    // Exit code 0 means found. The script tries the import name first and then the distribution
    // name, since they can differ: PyYAML is the distribution of the module yaml.
    try {
        return run_process_sync(spec).exit_code == 0;
    } catch (const std::exception&) {
        // A probe that cannot be run counts as not installed, so check_missing_dependencies
        // reports the spec as missing.
        return false;
    }
}

std::vector<std::string> check_missing_dependencies(const std::vector<std::string>& dependencies) {
    std::vector<std::string> missing;
    for (const auto& dep : dependencies) {
        const auto [kind, name, spec] = parse_dependency(dep);
        if (kind == "none") continue;
        // Each Python entry starts its own child process, one after another and without merging
        // duplicates, so a long list takes time. The original text is returned, prefix included,
        // so that it can be parsed again.
        if (kind == "cli" ? !find_program(name).has_value() : !is_installed(name)) missing.push_back(dep);
    }
    return missing;
}

}  // namespace tovalin::skill
