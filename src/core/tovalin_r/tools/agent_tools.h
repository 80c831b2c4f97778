#pragma once
// The agent's five function-calling tools (their schemas) and the small text utilities around them:
// JSON extraction from model replies, skill-name normalisation and matching, name similarity, and a
// tool call as a chat-message entry.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "middleware/llm/llm_records.h"

namespace tovalin::agent {

using Json = nlohmann::ordered_json;

// search_skill, execute_skill, download_skill, create_skill, ask_user (in this order).
const Json& AGENT_TOOL_SCHEMAS();
// The first four.
const Json& SKILL_SEARCH_EXECUTE_SCHEMAS();
// The function names of AGENT_TOOL_SCHEMAS, in order.
std::vector<std::string> agent_tool_names();

class JsonExtractionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The JSON object of a model reply: the first fenced block holding an object, else the whole text when
// it starts with "{", else the span from the first "{" to the last "}". Throws JsonExtractionError
// ("No JSON object found in: " + 200 characters) or a parse error.
Json extract_json(std::string_view text);

// Trimmed, lower-case, "-" and blanks as "_".
std::string normalize_skill_name(std::string_view value);
// Whether the text names the skill as it is, or with "-" and "_" swapped.
bool mentions_skill_name(std::string_view user_text, std::string_view skill_name);
// Whether the call has a skill name and a request and the user message names that skill (or says
// "skill_name").
bool can_direct_execute_skill(std::string_view user_content, const Json& args);
// The first listed skill whose normalised name occurs in the normalised message, in its listed spelling.
std::optional<std::string> extract_explicit_skill_name(std::string_view user_content,
                                                       const std::vector<std::string>& local_skill_names);
// {id, type "function", function {name, arguments as JSON text}}.
Json skill_call_to_openai_payload(const llm::ToolCall& tool_call);

// Ratcliff/Obershelp similarity of two texts (2 × matching characters / both lengths), counted in
// code points, with the junk rule of long sequences that difflib applies by default.
double similarity_ratio(std::string_view a, std::string_view b);
// Up to `n` of `possibilities` whose similarity with `word` is at least `cutoff`, most similar first.
std::vector<std::string> close_matches(std::string_view word, const std::vector<std::string>& possibilities,
                                       std::size_t n = 3, double cutoff = 0.5);

}  // namespace tovalin::agent
