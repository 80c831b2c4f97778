/*
 * Holds the descriptions of the built-in tools that are sent to the model, and hands them out as
 * one parsed JSON array. Each entry has the same form: a function with its name, a description,
 * and a parameter object listing properties and the required names. The text is parsed on the
 * first request and the result is shared by later callers. The schemas only describe the tools: a
 * `default` written here is not applied by this code, so it has to agree with what the tool does
 * when the argument is left out. Likewise, the property names are what the model will send, so
 * renaming one changes the arguments that arrive.
 */
#include "builtin/tools/tool_schemas.h"

#include <stdexcept>

#include "utils/text.h"

namespace tovalin::skill {

namespace {

// Kept as JSON text so the wording the model reads stands here exactly as it is sent.
constexpr const char* kSchemas = R"JSON([
  {"type": "function", "function": {
    "name": "list_dir",
    "description": "List the contents of a directory as a tree. Provide a valid directory path; do NOT pass content in the path field.",
    "parameters": {"type": "object", "properties": {
      "path": {"type": "string", "description": "The directory path to list (default is current workspace). Must be a directory path, not content.", "default": "."},
      "max_depth": {"type": "integer", "description": "Maximum recursion depth (default 2).", "default": 2}},
      "required": []}}},
  {"type": "function", "function": {
    "name": "read_file",
    "description": "Read the contents of a file with line numbers. Provide a valid file path; do NOT pass file content in the path field.",
    "parameters": {"type": "object", "properties": {
      "path": {"type": "string", "description": "Path to the file to read. Must be a file path, not file content."},
      "start_line": {"type": "integer", "description": "Line number to start reading from (1-indexed, default 1).", "default": 1},
      "end_line": {"type": "integer", "description": "Line number to stop reading (inclusive). Use -1 to read to the end.", "default": -1}},
      "required": ["path"]}}},
  {"type": "function", "function": {
    "name": "grep",
    "description": "Search for a regex pattern in files OR in a text string. If 'text' is provided, search within that text. Otherwise, search across files in 'dir_path'. Use this to find function definitions, variables, or search within loaded content.",
    "parameters": {"type": "object", "properties": {
      "pattern": {"type": "string", "description": "The Python regex pattern to search for (e.g., \"def process_data\", \"error|Error\")."},
      "dir_path": {"type": "string", "description": "The directory to search in (used when text is not provided).", "default": "."},
      "file_pattern": {"type": "string", "description": "Glob pattern to filter files (e.g., \"*.py\", \"*.ts\", default is \"*\").", "default": "*"},
      "text": {"type": "string", "description": "If provided, search within this text string instead of files. Useful for searching in fetched content, command output, or loaded file content."},
      "show_line_numbers": {"type": "boolean", "description": "Whether to show line numbers in results (default True). Only applies when searching text.", "default": true}},
      "required": ["pattern"]}}},
  {"type": "function", "function": {
    "name": "fetch_webpage",
    "description": "Fetch a webpage and convert its main content to clean Markdown. Use this to read documentation, news, or API references.",
    "parameters": {"type": "object", "properties": {
      "url": {"type": "string", "description": "The HTTP/HTTPS URL to fetch."}},
      "required": ["url"]}}},
  {"type": "function", "function": {
    "name": "search_web",
    "description": "Search the web using Tavily API and return LLM-friendly markdown.",
    "parameters": {"type": "object", "properties": {
      "query": {"type": "string", "description": "Search query (keep under 400 chars)."},
      "search_depth": {"type": "string", "description": "Search depth: ultra-fast | fast | basic | advanced.", "default": "basic"},
      "max_results": {"type": "integer", "description": "Maximum results (0-20).", "default": 3},
      "include_raw_content": {"type": "boolean", "description": "Include raw page content when available.", "default": false}},
      "required": ["query"]}}},
  {"type": "function", "function": {
    "name": "file_create",
    "description": "Create or overwrite a file. Set overwrite=true to replace an existing file.",
    "parameters": {"type": "object", "properties": {
      "path": {"type": "string", "description": "Path to the file."},
      "content": {"type": "string", "description": "The content to write into the file.", "default": ""},
      "overwrite": {"type": "boolean", "description": "If true, overwrite existing file. Default false.", "default": false}},
      "required": ["path"]}}},
  {"type": "function", "function": {
    "name": "edit_file_by_lines",
    "description": "Replace specific lines in a file with new content. This is extremely robust. To INSERT code, replace a line with itself + new code. To DELETE lines, pass an empty string to new_content. IMPORTANT: You must ensure the indentation of new_content matches the original file!",
    "parameters": {"type": "object", "properties": {
      "path": {"type": "string", "description": "Path to the file. Must be a file path, not file content."},
      "start_line": {"type": "integer", "description": "The first line number to replace (1-indexed)."},
      "end_line": {"type": "integer", "description": "The last line number to replace (inclusive)."},
      "new_content": {"type": "string", "description": "The exact new text to put in place of the replaced lines."}},
      "required": ["path", "start_line", "end_line", "new_content"]}}},
  {"type": "function", "function": {
    "name": "bash",
    "description": "Execute a shell command in the run_dir. IMPORTANT: This is a STATELESS environment. Environment variables or `cd` will not persist across calls. Use `&&` to chain commands (e.g., `cd src && ls`). Interactive commands (like vim, nano, top) are strictly prohibited.",
    "parameters": {"type": "object", "properties": {
      "command": {"type": "string", "description": "The shell command to run."},
      "stdin": {"type": "string", "description": "Optional standard input passed to the command."}},
      "required": ["command"]}}},
  {"type": "function", "function": {
    "name": "python_repl",
    "description": "Execute Python code using the UV sandbox.",
    "parameters": {"type": "object", "properties": {
      "code": {"type": "string", "description": "Python code to execute."},
      "skill_name": {"type": "string", "description": "Name of the skill owning this execution."},
      "deps": {"type": "array", "items": {"type": "string"}, "description": "Optional Python dependencies to install."},
      "session_id": {"type": "string", "description": "Optional session identifier for sandbox paths.", "default": ""}},
      "required": ["code", "skill_name"]}}}
])JSON";

}  // namespace

// Returns a reference to one shared array that lives until the program ends, so callers may keep
// the reference and need no copy. Entries and their keys keep the order of the text, because
// ordered_json does not sort them. The schemas can differ from the C++ signatures: `bash` declares
// only `command` and `stdin`, while bash_tool also takes an environment, a working folder, exempt
// roots and an install flag that the model is not told about.
const nlohmann::ordered_json& builtin_tool_schemas() {
    // A function-local static is initialised once, even when several threads make the first call
    // together; the others wait for it. If the initialiser throws, the static stays uninitialised
    // and the next call parses again.
    static const nlohmann::ordered_json schemas = [] {
        // The literal is a raw string, so a `\"` in a description reaches the parser as a JSON
        // escape, and quotes or parentheses need no treatment for C++. Only the sequence that
        // closes the raw string must not occur in the text.
        auto parsed = utils::json_parse(kSchemas);
        // The compiler does not look inside the text, so a missing comma or bracket shows up only
        // here, on the first call. This tests syntax alone: a misspelt key or a `required` name
        // without a matching property still parses and is sent as it stands.
        if (!parsed) throw std::logic_error("built-in tool schemas are not valid JSON");
        return *parsed;
    }();
    return schemas;
}

}  // namespace tovalin::skill
