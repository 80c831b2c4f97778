#pragma once
// The debug trace: framed, truncated, multi-line records of agent phases, LLM requests and replies,
// tool calls, skill runs and sandbox commands, written one log record per line through the shared
// logger at DEBUG level (error contexts at ERROR). They reach the log file only when its level is
// DEBUG; the console shows them always. When no sink would write a record of that level, nothing is built.
//
// Secrets never reach a record in the clear: values under secret-looking keys (api_key, token,
// app_secret, password, authorization ...), the configured secrets' own values wherever they appear,
// and key-like texts (sk-..., "Bearer ...") are masked, and the sandbox record lists environment
// variable names only.
//
// Lengths and cuts count code points.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovalin::utils {

inline constexpr std::string_view MARKER_AGENT = "🤖";
inline constexpr std::string_view MARKER_LLM = "🧠";
inline constexpr std::string_view MARKER_TOOL = "🔧";
inline constexpr std::string_view MARKER_SKILL = "⚡";
inline constexpr std::string_view MARKER_SANDBOX = "📦";
inline constexpr std::string_view MARKER_PIP = "📥";
inline constexpr std::string_view MARKER_PYTHON = "🐍";
inline constexpr std::string_view MARKER_SUCCESS = "✅";
inline constexpr std::string_view MARKER_ERROR = "❌";
inline constexpr std::string_view MARKER_WARNING = "⚠️";  // U+26A0 U+FE0F
inline constexpr std::string_view MARKER_INFO = "ℹ️";     // U+2139 U+FE0F

extern const std::string SEPARATOR_THICK;   // 80 x "="
extern const std::string SEPARATOR_THIN;    // 80 x "-"
extern const std::string SEPARATOR_DOTTED;  // 80 x "·" (U+00B7)

// ---- text helpers -----------------------------------------------------------------------------------

// "" for ""; the text when it has at most `max_length` characters; else its first `max_length`
// characters and `suffix`.
std::string truncate_text(std::string_view text, std::size_t max_length = 500, std::string_view suffix = "...");

// A copy of a map whose text values longer than `max_str_length` are cut to it plus "..."; other values
// (nested maps too) unchanged. A value that is not a map is answered as it is.
nlohmann::ordered_json truncate_dict(const nlohmann::ordered_json& data, std::size_t max_str_length = 200);

// A map through truncate_dict, then JSON text indented by `indent`, non-ASCII kept.
std::string format_json(const nlohmann::ordered_json& data, int indent = 2);

// "****" for short values; else the first and last four characters around "****".
std::string mask_secret(std::string_view value);
// Whether a map key names a secret ("api_key", "TAVILY_API_KEY", "access_token", "app_secret" ...; not
// "max_tokens").
bool is_secret_key(std::string_view key);
// A copy with every text value under a secret key masked, at any depth.
nlohmann::ordered_json mask_secrets(const nlohmann::ordered_json& data);
// Masks secrets in free text: every value remembered by remember_secret_values wherever it stands,
// then key-like runs: "sk-..." keys, "Bearer <token>", and "api_key=...", "password: ..." style pairs.
std::string redact_secrets(std::string_view text);

// Remembers the text values under secret keys (is_secret_key) anywhere in `tree` (a configuration), so
// that redact_secrets masks them in any text, also without a key name beside them. Values shorter
// than kMinRememberedSecret are left to the pattern rules (masking a short word everywhere would
// garble the log). Values stay remembered for the life of the process (a replaced key was a secret
// too). Safe from any thread.
inline constexpr std::size_t kMinRememberedSecret = 8;
void remember_secret_values(const nlohmann::ordered_json& tree);
// Tests only: forgets every remembered value.
void forget_secret_values_for_tests();

// ---- trace records ----------------------------------------------------------------------------------

void log_agent_phase(std::string_view phase_name, std::string_view step_id = {}, std::string_view details = {});

// `messages`: chat-completions messages; `tools`: function schemas (null: none). The input token count
// is counted for `model`.
void log_llm_request(const nlohmann::ordered_json& messages, const nlohmann::ordered_json& tools = nullptr,
                     std::string_view model = "gpt-4");

// `response`: {content, tool_calls, usage, finish_reason} as the LLM client's reply gives it; a tool call
// is {name, arguments} or {function: {name, arguments}}, its arguments a map or JSON text.
void log_llm_response(const nlohmann::ordered_json& response, std::size_t truncate_length = 1000,
                      std::string_view model = "gpt-4");

void log_tool_start(std::string_view tool_name, const nlohmann::ordered_json& args, std::string_view call_id = {});
void log_tool_end(std::string_view tool_name, std::string_view result, double duration_seconds, bool success = true);

// `phase` "start" or "end"; any other phase writes nothing.
void log_skill_exec(std::string_view skill_name, std::string_view query = {}, std::string_view phase = "start");

// Only the names of the environment reach the record (the first five).
void log_sandbox_exec(std::string_view command, std::string_view cwd = {},
                      const std::optional<std::vector<std::string>>& env_names = std::nullopt);

// At `level` ("debug", "info", ...; a name the logger does not have means info).
void log_debug_marker(std::string_view title, const nlohmann::ordered_json& data = nullptr,
                      std::string_view level = "info");

void log_agent_start(std::string_view session_id, std::string_view model, std::string_view message);
void log_agent_end(std::string_view session_id, double duration_seconds, bool success = true);
void log_llm_stream_chunk(std::string_view chunk, int chunk_num);
void log_pip_install(const std::vector<std::string>& packages, std::string_view python_path);
void log_python_exec(std::string_view code = {}, std::string_view script_path = {});

// At ERROR level: the error's type name and message.
void log_error_context(const std::exception& error, std::string_view context = {});
void log_error_context(std::string_view error_type, std::string_view message, std::string_view context = {});

}  // namespace tovalin::utils
