/*
 * Prepares the arguments of a tool call in stages that each take a JSON object and hand back a
 * changed one, while problems gather in one list of warnings that the caller must inspect. Path
 * work goes in layers: path-like keys are resolved first, then the absolute words of a bash
 * command, then relative names that exist in the skill's folder, and last the folder grep
 * searches. move_input_to_stdin stands apart, as process does not run it. Nothing is kept between
 * calls beyond compiled patterns and constant tables.
 */
#include "core/skill/tool_args_processor.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>

#include "builtin/tools/file_scope.h"
#include "core/skill/execution_policies.h"
#include "core/skill/tool_path_keys.h"
#include "core/utils/shlex.h"
#include "utils/logger.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> args_log() { return get_logger("core.skill.tool_args_processor"); }

// How Python writes a value in a message: texts bare, None, True/False, everything else as JSON.
std::string value_text(const ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return utils::json_dumps(v);
}

// int(value) as Python converts it: whole numbers, floats truncated, texts of an integer (blanks,
// a sign and digit-group underscores allowed); anything else fails.
std::optional<long long> to_integer(const ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_unsigned()) return static_cast<long long>(v.get<unsigned long long>());
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The bound lies just under 2^63 (about 9.223e18), since casting a double outside the
        // range of long long is undefined; NaN and infinities fail too. Within it the fraction is
        // cut toward zero, so -2.7 gives -2.
        if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
        return static_cast<long long>(std::trunc(d));
    }
    if (!v.is_string()) return std::nullopt;
    // Underscores may stand only between digits: " +1_000 " matches and becomes 1000, while
    // "1__0", "_1" and "3.5" fail.
    static const utils::Regex integer_text(R"(\s*[+-]?\d+(?:_\d+)*\s*)");
    const std::string text = v.get<std::string>();
    if (!integer_text.fullmatch(text)) return std::nullopt;
    std::string digits;
    for (char c : text)
        if (c != '_' && !std::isspace(static_cast<unsigned char>(c))) digits += c;
    // strtoll does not reset errno on success, so an old ERANGE must be cleared first. Without the
    // check, an overflowing text would come back clamped to the largest or smallest long long and
    // pass as a real value.
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(digits.c_str(), &end, 10);
    if (errno == ERANGE) return std::nullopt;
    return n;
}

// Takes the numbers 1 and 0, 1.0 included, and a fixed set of words after trimming and
// lowercasing, so " Yes " is true. The number 2, an empty text or null gives no value, which
// map_args turns into a warning.
std::optional<bool> to_boolean(const ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) {
        const double d = v.get<double>();
        if (d == 1.0) return true;
        if (d == 0.0) return false;
        return std::nullopt;
    }
    if (!v.is_string()) return std::nullopt;
    const std::string t = utils::ascii_lower(utils::trim(v.get_ref<const std::string&>()));
    if (t == "1" || t == "y" || t == "on" || t == "yes" || t == "true") return true;
    if (t == "0" || t == "n" || t == "no" || t == "off" || t == "false") return false;
    return std::nullopt;
}

std::size_t max_name_length(const fs::path& folder) {
    errno = 0;
    const long n = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    // pathconf returns -1 both on failure and when there is no fixed limit; 255 serves for either
    // case.
    return n > 0 ? static_cast<std::size_t>(n) : 255;
}

// A value that names a file of the skill's folder by a relative path.
std::optional<fs::path> skill_relative(const std::string& value, const fs::path& skill_root, std::size_t name_max) {
    // These cheap tests come before the disk is asked, as ordinary text arguments pass through
    // here too. The limit for one file name is applied to the whole value, so a longer nested path
    // is left alone.
    if (value.empty() || value.find_first_of("\n\r\t") != std::string::npos || value.size() > name_max) return std::nullopt;
    if (value.front() == '~' || value.front() == '/' || value.find('\0') != std::string::npos) return std::nullopt;
    const fs::path joined = skill_root / value;
    std::error_code ec;
    // With the error code, a failed lookup counts as a missing file instead of throwing.
    if (!fs::exists(joined, ec)) return std::nullopt;
    fs::path normal = joined.lexically_normal();
    // A trailing slash survives normalisation as an empty last component: with root /s, "scripts/"
    // becomes /s/scripts/ and then /s/scripts.
    if (normal.filename().empty() && normal.has_parent_path()) normal = normal.parent_path();
    return normal;
}

// Purely lexical, with no disk access: an empty text, ".", "./" and "a/.." all count.
bool is_current_folder(const std::string& value) { return value.empty() || fs::path(value).lexically_normal() == "."; }

void replace_first(std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
}

// Replaces a shell word as it was written: a word the command quoted is replaced with its quotes, so
// a name with blanks does not end up as quotes inside quotes.
void replace_word(std::string& text, const std::string& word, const std::string& to) {
    // Single quotes are tried before double ones, and only the first match changes. With root /s,
    // "my run.sh" -v becomes '/s/my run.sh' -v; a word written bare falls through to the plain
    // replacement.
    for (const std::string& written : {"'" + word + "'", "\"" + word + "\""}) {
        const auto at = text.find(written);
        if (at != std::string::npos) {
            text.replace(at, written.size(), to);
            return;
        }
    }
    replace_first(text, word, to);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // An empty text is found at every position, so the loop below would not end.
    if (from.empty()) return;
    // The search goes on after the inserted text; replacing /a by /real/a would otherwise keep
    // finding its own result.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

bool ends_with(const std::string& s, std::string_view suffix) {
    // The size test must come first: with a shorter s the unsigned subtraction would wrap.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Builds a fresh object from the schema's properties, so arguments the schema does not name are
// dropped. Without a usable schema the arguments go through uncoerced, and raw arguments that are
// not an object count as empty.
std::pair<ordered_json, std::vector<ordered_json>> ToolArgsProcessor::map_args(const std::string& tool_name,
                                                                              const ordered_json& raw_args,
                                                                              const std::optional<ordered_json>& schema) {
    std::vector<ordered_json> warnings;
    const ordered_json raw = raw_args.is_object() ? raw_args : ordered_json::object();
    if (!schema || !schema->is_object() || !schema->contains("properties") || !(*schema)["properties"].is_object())
        return {raw, warnings};
    const ordered_json& props = (*schema)["properties"];
    const ordered_json required = schema->value("required", ordered_json::array());
    for (const auto& name : required) {
        // Only absence counts as missing; an explicit null is present. The warning is given even
        // when the property has a default, which the loop below still fills in.
        if (!name.is_string() || raw.contains(name.get<std::string>())) continue;
        const std::string param = name.get<std::string>();
        const std::string message = "Missing required parameter '" + param + "' for tool '" + tool_name + "'";
        args_log()->warn("{}", message);
        warnings.push_back({{"type", "missing_required_param"}, {"tool", tool_name}, {"param", param}, {"message", message}});
    }
    ordered_json args = ordered_json::object();
    for (const auto& [param, spec] : props.items()) {
        const std::string type = spec.is_object() ? spec.value("type", std::string()) : std::string();
        const bool has_default = spec.is_object() && spec.contains("default");
        if (!raw.contains(param)) {
            if (has_default) args[param] = spec["default"];
            continue;
        }
        const ordered_json& value = raw[param];
        // A value that cannot be converted is not passed on raw: "12" becomes 12, while "abc"
        // gives a warning and then the default, or no argument at all when there is none.
        if (type == "integer") {
            if (auto n = to_integer(value)) {
                args[param] = *n;
            } else {
                warnings.push_back({{"type", "invalid_integer"}, {"tool", tool_name}, {"param", param}, {"value", value},
                                    {"message", "Cannot convert '" + value_text(value) + "' to integer for '" + param + "'"}});
                if (has_default) args[param] = spec["default"];
            }
        } else if (type == "boolean") {
            if (auto b = to_boolean(value)) {
                args[param] = *b;
            } else {
                warnings.push_back({{"type", "invalid_boolean"}, {"tool", tool_name}, {"param", param}, {"value", value},
                                    {"message", "Invalid boolean value '" + value_text(value) + "' for '" + param + "'"}});
                if (has_default) args[param] = spec["default"];
            }
        } else {
            // Other types, and properties without a type, are passed on as given, with no check.
            args[param] = value;
        }
    }
    return {args, warnings};
}

// Must follow map_args, which would drop work_dir when the schema does not list it. A work_dir
// already present is kept, whatever its value.
ordered_json ToolArgsProcessor::enrich_args(ordered_json args, const ToolContext& context) {
    if (!args.contains("work_dir") && (args.contains("command") || args.contains("code")))
        args["work_dir"] = context.root_dir().string();
    return args;
}

// Works on each piece between &&, ; and ||. With /s holding run.sh, "cd x && run.sh a" becomes "cd
// x && /s/run.sh a". A single | does not start a new piece, so names after a pipe stay as written.
std::string ToolArgsProcessor::resolve_skill_paths_in_command(const std::string& command, const fs::path& skill_root) {
    static const utils::Regex separators(R"((&&|;|\|\|))");
    const std::size_t name_max = max_name_length(skill_root);
    std::string out;
    // The capturing group makes split return the separators too, so joining the pieces restores
    // the command, blanks included. Each piece is a copy because it is edited in place.
    for (std::string piece : separators.split(command)) {
        if (piece == "&&" || piece == ";" || piece == "||") {
            out += piece;
            continue;
        }
        std::vector<std::string> words;
        try {
            words = shlex_split(piece);
        } catch (const ShlexError&) {
            // Splitting ignores quotes, so "echo 'a;b'" falls into pieces with an open quote;
            // these raise and are put back as written.
            out += piece;
            continue;
        }
        if (!words.empty()) {
            if (auto path = skill_relative(words[0], skill_root, name_max)) {
                replace_word(piece, words[0], shlex_quote(path->string()));
            } else if ((words[0] == "python" || words[0] == "python3") && words.size() >= 2) {
                if (auto script = skill_relative(words[1], skill_root, name_max)) {
                    // A shell script handed to python runs with bash instead.
                    if (ends_with(script->string(), ".sh")) replace_first(piece, words[0], "bash");
                    // "python3 run.sh a" thus turns into "bash /s/run.sh a". Quoting keeps a path
                    // with blanks one shell word.
                    replace_word(piece, words[1], shlex_quote(script->string()));
                }
            }
        }
        out += piece;
    }
    return out;
}

ordered_json ToolArgsProcessor::rewrite_paths(const std::string& tool_name, ordered_json args, const ToolContext& context,
                                              std::vector<ordered_json>* rejected) {
    // Logs the refusal and, if the caller passed a list, records it there. The argument's value is
    // not changed here.
    auto reject = [&](const std::string& key, const std::string& reason) {
        args_log()->warn("Path resolution rejected for tool '{}' arg '{}': {}", tool_name, key, reason);
        if (rejected)
            rejected->push_back({{"type", "path_rejected"}, {"tool", tool_name}, {"param", key}, {"message", reason}});
    };
    // Each path is resolved once, to the absolute path that is then validated and used. One that
    // resolves outside the allowed roots stays in its resolved form: the path validator refuses it for
    // the file tools with its own reason; other tools have no such check and refuse it here.
    const bool validated = std::find(FILE_TOOLS.begin(), FILE_TOOLS.end(), tool_name) != FILE_TOOLS.end();
    for (auto& [key, value] : args.items()) {
        // Only strings are handled, so a list of paths under a path-like key is not resolved here.
        if (!is_path_like_key(key) || !value.is_string()) continue;
        const std::string raw = value.get<std::string>();
        if (auto refusal = home_path_refusal(raw)) {
            reject(key, *refusal);
            continue;
        }
        try {
            const fs::path resolved = context.resolve_anywhere(raw);
            value = resolved.string();
            if (!context.inside_allowed_roots(resolved)) {
                const std::string reason = "Path '" + raw + "' (resolved: " + resolved.string() + ") is outside allowed roots";
                // For the file tools this is a log line alone: no path_rejected warning is added,
                // and the resolved path goes on to the validator.
                if (validated) args_log()->warn("Path resolution rejected for tool '{}' arg '{}': {}", tool_name, key, reason);
                else reject(key, reason);
            }
        } catch (const std::exception& e) {
            reject(key, e.what());
        }
    }
    if (tool_name == "bash" && args.contains("command") && args["command"].is_string()) {
        std::string command = args["command"].get<std::string>();
        try {
            // The words are taken from the command as it was before the loop, so editing it does
            // not disturb the iteration. Only words that begin with a slash are resolved; one such
            // as --out=/x is not.
            for (const auto& word : shlex_split(command)) {
                if (word.empty() || word.front() != '/') continue;
                try {
                    const std::string resolved = context.resolve_path(word).string();
                    if (resolved != word) replace_all(command, word, resolved);
                } catch (const std::exception&) {
                    // Paths outside the roots stay as written; the shell tool's own check judges them.
                }
            }
        } catch (const ShlexError&) {
            // A command that does not split stays as it is.
        }
        args["command"] = command;
    }
    if (const auto& skill_root = context.skill_root()) {
        if (tool_name == "bash") {
            if (args.contains("command") && args["command"].is_string())
                args["command"] = resolve_skill_paths_in_command(args["command"].get<std::string>(), *skill_root);
        } else {
            // Besides the payload names, the arguments that carry text rather than a path stay as given:
            // a search pattern or replacement line that happens to name a file of the skill must not
            // turn into that file's absolute path.
            static const std::array<std::string_view, 14> kept = {
                "body",    "data",         "text",        "stdin", "content",      "base_dir", "work_dir",
                "pattern", "file_pattern", "new_content", "query", "search_depth", "url",      "code"};
            const std::size_t name_max = max_name_length(*skill_root);
            for (auto& [key, value] : args.items()) {
                if (!value.is_string() || std::find(kept.begin(), kept.end(), key) != kept.end()) continue;
                // grep's own folder ("." or none given) is the run folder, as for every other tool.
                if (tool_name == "grep" && key == "dir_path" && is_current_folder(value.get<std::string>())) continue;
                // Paths made absolute by the first loop pass unchanged, as skill_relative refuses
                // a leading slash. What changes is a value such as "scripts/run.py" that exists
                // under the skill's folder; one that names nothing there stays as given.
                if (auto path = skill_relative(value.get<std::string>(), *skill_root, name_max)) value = path->string();
            }
        }
    }
    // The folder grep searches is confined like every other path: "." is the run folder.
    if (tool_name == "grep" && args.contains("dir_path") && args["dir_path"].is_string()) {
        if (auto refusal = home_path_refusal(args["dir_path"].get<std::string>())) {
            reject("dir_path", *refusal);
            return args;
        }
        try {
            args["dir_path"] = context.resolve_path(args["dir_path"].get<std::string>()).string();
        } catch (const std::exception& e) {
            reject("dir_path", e.what());
        }
    }
    return args;
}

ordered_json ToolArgsProcessor::sanitize_for_execution(ordered_json args) {
    // Erasing an absent key does nothing. The three go even when the schema declares them.
    for (auto key : {"skill_name", "session_id", "task_id"}) args.erase(key);
    return args;
}

ordered_json ToolArgsProcessor::move_input_to_stdin(ordered_json args) {
    if (!args.contains("command") || !args["command"].is_string()) return args;
    // A null stdin counts as not set; any other value, an empty text included, keeps the command
    // untouched.
    if (args.contains("stdin") && !args["stdin"].is_null()) return args;
    const std::string command = args["command"].get<std::string>();
    static const utils::Regex single(R"(--input\s+'([^']*)')", utils::kDotAll);
    // A backslash takes the next character with it, so an escaped quote inside the payload does
    // not end the match.
    static const utils::Regex dbl(R"re(--input\s+"((?:[^"\\]|\\.)*)")re", utils::kDotAll);
    for (const auto* pattern : {&single, &dbl}) {
        // The first pattern that matches wins and one payload is moved: run.py --input '{"a":1}'
        // -v gives stdin {"a":1} and the command run.py --input - -v. Start and end are offsets
        // into the unedited copy of the command.
        if (auto m = pattern->search(command)) {
            args["stdin"] = m->str(1);
            args["command"] = command.substr(0, m->start()) + "--input -" + command.substr(m->end());
            return args;
        }
    }
    return args;
}

// map_args goes first so that defaults and coerced values pass through path rewriting like given
// ones. Path refusals are appended to the schema warnings, so one list holds both.
std::pair<ordered_json, std::vector<ordered_json>> ToolArgsProcessor::process(const std::string& tool_name,
                                                                             const ordered_json& raw_args,
                                                                             const std::optional<ordered_json>& schema,
                                                                             const ToolContext& context) const {
    auto [args, warnings] = map_args(tool_name, raw_args, schema);
    args = enrich_args(std::move(args), context);
    args = rewrite_paths(tool_name, std::move(args), context, &warnings);
    args = sanitize_for_execution(std::move(args));
    return {std::move(args), std::move(warnings)};
}

}  // namespace tovalin::skill
