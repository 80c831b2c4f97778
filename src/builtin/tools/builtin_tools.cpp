/*
 * Turns a model's JSON arguments into typed calls of the built-in tools. Running a tool by name
 * finds its entry in one shared registry, drops the `description` argument, checks the argument
 * names against the entry's lists, then awaits the entry's coroutine, which converts the values
 * and hands them to the tool with the parts of the call context it needs. Wrong names leave as a
 * thrown ToolArgumentError, while a value that a converter refuses becomes an `ERR:` text. The
 * schema lookup and the summary read the tool schemas and not the registry, so a new tool needs an
 * entry in both.
 */
#include "builtin/tools/builtin_tools.h"

#include <algorithm>
#include <cmath>

#include "builtin/tools/file_tools.h"
#include "builtin/tools/grep_tool.h"
#include "builtin/tools/python_repl_tool.h"
#include "builtin/tools/shell_tool.h"
#include "builtin/tools/web_tools.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

// A value the tool cannot use; the tool answers it as its own failure text.
struct BadValue : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Gives the Python name of a JSON value's type for error texts: `"code": []` is answered with
// `code must be a string, not list`.
std::string type_name(const ordered_json& v) {
    switch (v.type()) {
        case ordered_json::value_t::null: return "None";
        case ordered_json::value_t::boolean: return "bool";
        case ordered_json::value_t::string: return "str";
        case ordered_json::value_t::number_float: return "float";
        case ordered_json::value_t::array: return "list";
        case ordered_json::value_t::object: return "dict";
        // The JSON library keeps signed and unsigned integers as separate types; both land here.
        default: return "int";
    }
}

// The converters ask this first because `operator[]` on a const object requires the key to exist.
// A key holding null counts as present, so each converter decides for itself what null means.
bool has(const ordered_json& args, const char* key) { return args.contains(key); }

// The fallback needs the key to be absent; an explicit null is present and not a string, so it
// throws `... not None`.
std::string text_arg(const ordered_json& args, const char* key, std::string fallback = {}) {
    if (!has(args, key)) return fallback;
    const auto& v = args[key];
    if (!v.is_string()) throw BadValue(std::string(key) + " must be a string, not " + type_name(v));
    return v.get<std::string>();
}

// Null equals an absent key here, unlike in text_arg. Empty text stays distinct from both:
// `"stdin": ""` gives an engaged empty string, `"stdin": null` gives nullopt.
std::optional<std::string> optional_text_arg(const ordered_json& args, const char* key) {
    if (!has(args, key) || args[key].is_null()) return std::nullopt;
    return text_arg(args, key);
}

// Accepts what stands for a whole number: true becomes 1 and 2.0 becomes 2, while 2.5, the text
// "2" and null throw BadValue.
long long int_arg(const ordered_json& args, const char* key, long long fallback) {
    if (!has(args, key)) return fallback;
    const auto& v = args[key];
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    // Infinity equals its own truncation, so the finite test is needed besides the comparison. NaN
    // already fails the comparison, being unequal to itself.
    if (v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>() && std::isfinite(v.get<double>()))
        return static_cast<long long>(v.get<double>());
    throw BadValue(std::string(key) + " must be an integer, not " + type_name(v));
}

// Truthiness, as a flag reads any value.
bool flag_arg(const ordered_json& args, const char* key, bool fallback) {
    // No value type makes this throw, which is why the callers can evaluate it outside their try
    // blocks. Text is judged by emptiness, not meaning: "false" reads as true and "" as false.
    if (!has(args, key)) return fallback;
    const auto& v = args[key];
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();
}

// The path check that answers instead of failing: "ERR: Path must be a string."
std::optional<std::string> path_arg(const ordered_json& args, const char* key, std::string fallback, std::string& out) {
    // A returned text is the answer to give, and nullopt means `out` was set. Null is refused as a
    // wrong type, so the fallback applies to an absent key alone.
    if (!has(args, key)) {
        out = std::move(fallback);
        return std::nullopt;
    }
    if (!args[key].is_string()) return std::string("ERR: Path must be a string.");
    out = args[key].get<std::string>();
    return std::nullopt;
}

ToolFunction make_list_dir() {
    // Arguments and context are taken by value so that they live in the coroutine's frame across
    // the await; references to a caller's temporaries could dangle there.
    return [](ordered_json args, ToolCallContext context) -> asio::awaitable<std::string> {
        std::string path;
        if (auto e = path_arg(args, "path", ".", path)) co_return *e;
        long long depth = 0;
        try {
            // Without `max_depth` the depth is 2; the text "deep" ends the call with `ERR:
            // list_dir failed: max_depth must be an integer, not str`.
            depth = int_arg(args, "max_depth", 2);
        } catch (const BadValue& e) {
            co_return std::string("ERR: list_dir failed: ") + e.what();
        }
        co_return co_await list_dir_tool(std::move(path), depth, std::move(context.allowed_roots));
    };
}

ToolFunction make_read_file() {
    return [](ordered_json args, ToolCallContext context) -> asio::awaitable<std::string> {
        std::string path;
        if (auto e = path_arg(args, "path", "", path)) co_return *e;
        long long start = 0, end = 0;
        try {
            // Both conversions share one try block, so the first bad value decides the message and
            // the tool is not started.
            start = int_arg(args, "start_line", 1);
            end = int_arg(args, "end_line", -1);
        } catch (const BadValue& e) {
            co_return std::string("ERR: read_file failed: ") + e.what();
        }
        co_return co_await read_file_tool(std::move(path), start, end, std::move(context.allowed_roots));
    };
}

ToolFunction make_file_create() {
    return [](ordered_json args, ToolCallContext context) -> asio::awaitable<std::string> {
        std::string path;
        if (auto e = path_arg(args, "path", "", path)) co_return *e;
        std::string content;
        try {
            // The registry requires just `path`, so a call without `content` reaches the tool with
            // empty text.
            content = text_arg(args, "content", "");
        } catch (const BadValue& e) {
            co_return std::string("ERR: file_create failed: ") + e.what();
        }
        co_return co_await file_create_tool(std::move(path), std::move(content), flag_arg(args, "overwrite", false),
                                              std::move(context.allowed_roots));
    };
}

ToolFunction make_edit() {
    return [](ordered_json args, ToolCallContext context) -> asio::awaitable<std::string> {
        std::string path;
        if (auto e = path_arg(args, "path", "", path)) co_return *e;
        long long start = 0, end = 0;
        std::string content;
        try {
            // All four arguments are required in the registry, so a call through
            // execute_builtin_tool does not reach these fallbacks. They apply when the entry's
            // function is called directly.
            start = int_arg(args, "start_line", 0);
            end = int_arg(args, "end_line", 0);
            content = text_arg(args, "new_content");
        } catch (const BadValue& e) {
            co_return std::string("ERR: edit_file_by_lines failed: ") + e.what();
        }
        co_return co_await edit_file_by_lines_tool(std::move(path), start, end, std::move(content),
                                                     std::move(context.allowed_roots));
    };
}

ToolFunction make_grep() {
    return [](ordered_json args, ToolCallContext context) -> asio::awaitable<std::string> {
        std::string pattern, dir_path, file_pattern;
        std::optional<std::string> text;
        try {
            pattern = text_arg(args, "pattern");
            // The folder goes through text_arg and not path_arg, so a wrong type is reported with
            // the grep prefix and the key's name instead of the fixed path text.
            dir_path = text_arg(args, "dir_path", ".");
            file_pattern = text_arg(args, "file_pattern", "*");
            text = optional_text_arg(args, "text");
        } catch (const BadValue& e) {
            co_return std::string("ERR: grep failed: ") + e.what();
        }
        co_return co_await grep_tool(std::move(pattern), std::move(dir_path), std::move(file_pattern), std::move(text),
                                     flag_arg(args, "show_line_numbers", true), std::move(context.allowed_roots));
    };
}

ToolFunction make_fetch() {
    // The context is unnamed because nothing here reads it; it stays in the signature because
    // ToolFunction fixes that.
    return [](ordered_json args, ToolCallContext) -> asio::awaitable<std::string> {
        std::string url;
        try {
            url = text_arg(args, "url");
        } catch (const BadValue& e) {
            co_return std::string("ERR: fetch_webpage failed: ") + e.what();
        }
        co_return co_await fetch_webpage_tool(std::move(url));
    };
}

ToolFunction make_search() {
    return [](ordered_json args, ToolCallContext) -> asio::awaitable<std::string> {
        std::string query, depth;
        try {
            query = text_arg(args, "query");
            depth = text_arg(args, "search_depth", "basic");
        } catch (const BadValue& e) {
            co_return std::string("ERR: tavily_search failed: ") + e.what();
        }
        // Handed on as raw JSON without a type check, so a text or null from the model reaches the
        // tool unchanged; 3 is used when the key is absent.
        ordered_json max_results = has(args, "max_results") ? args["max_results"] : ordered_json(3);
        co_return co_await tavily_search_tool(std::move(query), std::move(depth), std::move(max_results),
                                              flag_arg(args, "include_raw_content", false));
    };
}

// A model's call never sets the command's environment: the bridge maps arguments to the schema, and
// the function does not take `env` either, so no loader variable (LD_PRELOAD) or search path of the
// model's choice reaches the child or the wrapper that confines it.
ToolFunction make_bash() {
    return [](ordered_json args, ToolCallContext context) -> asio::awaitable<std::string> {
        std::string command;
        std::optional<std::string> stdin_text, work_dir;
        try {
            command = text_arg(args, "command");
            stdin_text = optional_text_arg(args, "stdin");
            work_dir = optional_text_arg(args, "work_dir");
        } catch (const BadValue& e) {
            co_return std::string("ERR: bash execution failed: ") + e.what();
        }
        // The nullopt fills the environment parameter, so even the call's own `context.env` is not
        // handed to the shell tool.
        co_return co_await bash_tool(std::move(command), std::nullopt, std::move(stdin_text), std::move(work_dir),
                                     std::move(context.allowed_roots), context.installs);
    };
}

ToolFunction make_python() {
    return [](ordered_json args, ToolCallContext context) -> asio::awaitable<std::string> {
        std::string code, session_id;
        std::optional<std::vector<std::string>> deps;
        std::optional<std::string> work_dir, artifact;
        try {
            code = text_arg(args, "code");
            // A null session means no session. text_arg would refuse null, so it has to be caught
            // before that call.
            session_id = has(args, "session_id") && args["session_id"].is_null() ? "" : text_arg(args, "session_id", "");
            work_dir = optional_text_arg(args, "work_dir");
            artifact = optional_text_arg(args, "primary_artifact_path");
            if (has(args, "deps") && !args["deps"].is_null()) {
                if (!args["deps"].is_array()) throw BadValue("deps must be a list, not " + type_name(args["deps"]));
                // Engaging the optional before the loop keeps an empty list apart from no list:
                // `[]` gives an empty vector, null or an absent key gives nullopt.
                deps.emplace();
                for (const auto& d : args["deps"]) {
                    // One bad item refuses the whole call: `["numpy", 3]` answers `deps must hold
                    // strings, not int`.
                    if (!d.is_string()) throw BadValue("deps must hold strings, not " + type_name(d));
                    deps->push_back(d.get<std::string>());
                }
            }
        } catch (const BadValue& e) {
            co_return std::string("ERR: python_repl failed: ") + e.what();
        }
        co_return co_await python_repl_tool(std::move(code), std::move(deps), std::move(session_id), std::move(work_dir),
                                            std::move(artifact), std::move(context.env), std::move(context.allowed_roots));
    };
}

// Joins names the way Python words them: one gives `'a'`, two give `'a' and 'b'`, three give `'a',
// 'b', and 'c'`.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// The argument binding of a call by keywords: unknown names and missing required ones are refused.
void bind_arguments(const BuiltinToolEntry& entry, const ordered_json& args) {
    // Unknown names are checked before missing ones, so `pth` written for `path` is reported as
    // unexpected, not as a missing `path`.
    for (const auto& [key, value] : args.items()) {
        if (std::find(entry.parameters.begin(), entry.parameters.end(), key) == entry.parameters.end())
            throw ToolArgumentError(entry.function_name + "() got an unexpected keyword argument '" + key + "'");
    }
    std::vector<std::string> missing;
    // Collects the missing names so that one message lists them in the entry's order. Presence is
    // enough: a null value passes here and is left to the converters.
    for (const auto& name : entry.required)
        if (!args.contains(name)) missing.push_back(name);
    if (!missing.empty())
        throw ToolArgumentError(entry.function_name + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                                (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
}

}  // namespace

const std::map<std::string, BuiltinToolEntry, std::less<>>& builtin_tool_registry() {
    // Built on the first call, which C++ makes thread-safe for a local static, and const
    // afterwards, so concurrent calls share it without a lock. Each parameter list must name the
    // keys its coroutine reads, because a key left out is refused before the coroutine runs. Error
    // texts use the function name and not the map key: a bad `search_web` call is reported as
    // `tavily_search_tool()`.
    static const std::map<std::string, BuiltinToolEntry, std::less<>> registry = {
        {"bash", {"bash_tool", {"command", "stdin", "work_dir"}, {"command"}, make_bash()}},
        {"edit_file_by_lines",
         {"edit_file_by_lines_tool", {"path", "start_line", "end_line", "new_content"},
          {"path", "start_line", "end_line", "new_content"}, make_edit()}},
        {"fetch_webpage", {"fetch_webpage_tool", {"url"}, {"url"}, make_fetch()}},
        {"file_create", {"file_create_tool", {"path", "content", "overwrite"}, {"path"}, make_file_create()}},
        {"grep", {"grep_tool", {"pattern", "dir_path", "file_pattern", "text", "show_line_numbers"}, {"pattern"}, make_grep()}},
        {"list_dir", {"list_dir_tool", {"path", "max_depth"}, {}, make_list_dir()}},
        {"read_file", {"read_file_tool", {"path", "start_line", "end_line"}, {"path"}, make_read_file()}},
        {"python_repl",
         {"python_repl_tool", {"code", "deps", "session_id", "work_dir", "primary_artifact_path"}, {"code"}, make_python()}},
        {"search_web",
         {"tavily_search_tool", {"query", "search_depth", "max_results", "include_raw_content"}, {"query"}, make_search()}},
    };
    return registry;
}

bool is_builtin_tool(std::string_view name) { return builtin_tool_registry().count(name) > 0; }

// Scans the schemas by name and returns a copy, so a caller may change the result without touching
// the shared schema.
std::optional<ordered_json> get_tool_schema(std::string_view tool_name) {
    for (const auto& schema : builtin_tool_schemas())
        if (schema["function"]["name"] == tool_name) return schema["function"]["parameters"];
    return std::nullopt;
}

std::string get_tools_summary() {
    std::string out;
    for (const auto& schema : builtin_tool_schemas()) {
        const std::string description = schema["function"]["description"].get<std::string>();
        // Without a full stop this is npos, and substr then takes the whole description. A stop
        // inside a number or an abbreviation also ends the text.
        const auto stop = description.find('.');
        if (!out.empty()) out += '\n';
        out += "- `" + schema["function"]["name"].get<std::string>() + "` — " + description.substr(0, stop);
    }
    return out;
}

asio::awaitable<std::string> execute_builtin_tool(std::string name, ordered_json arguments, ToolCallContext context) {
    const auto& registry = builtin_tool_registry();
    const auto it = registry.find(name);
    if (it == registry.end()) co_return "ERR: unknown builtin tool '" + name + "'";
    // Null stands for a call without arguments. As an empty object it passes through the steps
    // below, and a tool such as list_dir then runs on its defaults.
    if (arguments.is_null()) arguments = ordered_json::object();
    // Thrown inside a coroutine, so the caller meets it when awaiting the result, not when making
    // the call.
    if (!arguments.is_object()) throw ToolArgumentError(it->second.function_name + "() argument after ** must be a mapping, not " + type_name(arguments));
    // Must come before the binding check: no entry lists `description`, so leaving it in would
    // refuse the call as an unexpected keyword.
    arguments.erase("description");
    bind_arguments(it->second, arguments);
    co_return co_await it->second.function(std::move(arguments), std::move(context));
}

}  // namespace tovalin::skill
