/*
 * Builds the JSON schemas that tell the model which tools it may call, and provides the text
 * helpers used around those calls. The schema lists are built once and then shared by reference,
 * the shorter list being cut from the full one by position. The name helpers compare lower-cased
 * text by substring, while close_matches ranks candidates by similarity_ratio, which rests on a
 * C++ form of Python's difflib matching.
 */
#include "core/tovalin_r/tools/agent_tools.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "utils/regex.h"
#include "utils/text.h"

namespace tovalin::agent {

namespace {

Json function_schema(std::string_view name, std::string_view description, Json parameters) {
    return Json{{"type", "function"},
                {"function", Json{{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

// The order of the entries is part of the contract: SKILL_SEARCH_EXECUTE_SCHEMAS takes the first
// four by index, so a new tool inserted before ask_user would change that subset.
Json build_schemas() {
    Json schemas = Json::array();
    schemas.push_back(function_schema(
        "search_skill",
        "Search for skills that can handle a task, both among the LOCAL installed skills and on the remote skill "
        "server. Use this first when you do not know which skill to use.",
        Json{{"type", "object"},
             {"properties",
              Json{{"query", Json{{"type", "string"},
                                  {"description", "The natural-language intent to search skills for."}}},
                   {"k", Json{{"type", "integer"},
                              {"description", "Maximum number of candidates to return."},
                              {"default", 5}}}}},
             {"required", Json::array({"query"})}}));
    // Additional properties are allowed here so that the model can pass a skill's own parameters
    // beside skill_name and request.
    schemas.push_back(function_schema(
        "execute_skill",
        "Execute a LOCAL installed skill. This tool MUST NOT be used to execute remote or non-existent skills: a "
        "remote skill found by search_skill is installed with download_skill first.",
        Json{{"type", "object"},
             {"properties",
              Json{{"skill_name", Json{{"type", "string"},
                                       {"description", "The exact logical name of the skill, e.g. 'weather_fetcher'."}}},
                   {"request", Json{{"type", "string"},
                                    {"description", "What the skill is to do, in natural language."}}}}},
             {"required", Json::array({"skill_name", "request"})},
             {"additionalProperties", true}}));
    schemas.push_back(function_schema(
        "download_skill",
        "Download and install a remote skill. Use it only after search_skill has found a matching remote skill.",
        Json{{"type", "object"},
             {"properties",
              Json{{"skill_name", Json{{"type", "string"},
                                       {"description", "The exact name of the remote skill found by search_skill."}}}}},
             {"required", Json::array({"skill_name"})}}));
    schemas.push_back(function_schema(
        "create_skill",
        "Create a new skill, written to the local file system. Use it only when search_skill found nothing locally "
        "or remotely.",
        Json{{"type", "object"},
             {"properties",
              Json{{"request", Json{{"type", "string"},
                                    {"description", "What skill to create, including its name, purpose, language "
                                                    "and functionality."}}}}},
             {"required", Json::array({"request"})}}));
    // This entry stays last, which keeps it out of the four-entry list.
    schemas.push_back(function_schema(
        "ask_user",
        "Ask the user for information that only the user can give. The execution will pause until the user responds.",
        Json{{"type", "object"},
             {"properties", Json{{"question", Json{{"type", "string"}, {"description", "The question for the user."}}}}},
             {"required", Json::array({"question"})}}));
    return schemas;
}

// difflib.SequenceMatcher(None, a, b): matching characters of the longest-match recursion.
std::size_t matching_characters(const std::u32string& a, const std::u32string& b) {
    // Maps each character of b to its positions in ascending order; the search below relies on
    // that order to stop early.
    std::unordered_map<char32_t, std::vector<std::size_t>> b2j;
    for (std::size_t j = 0; j < b.size(); ++j) b2j[b[j]].push_back(j);
    // Long sequences: characters making up more than 1% of b are treated as junk ("popular").
    if (b.size() >= 200) {
        // For 200 characters the limit is 200 / 100 + 1 = 3, so a character occurring four times
        // or more is dropped from the index.
        const std::size_t ntest = b.size() / 100 + 1;
        for (auto it = b2j.begin(); it != b2j.end();) {
            it = it->second.size() > ntest ? b2j.erase(it) : std::next(it);
        }
    }
    // Finds the longest common block of a[alo, ahi) and b[blo, bhi) and returns its start in a,
    // its start in b and its length, which is 0 when no indexed character matches.
    const auto longest = [&](std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
        std::size_t besti = alo, bestj = blo, bestsize = 0;
        // Holds, for the previous character of a, the length of the common run ending at each
        // position of b. One row is enough, since a run can only be extended from the position
        // just before.
        std::unordered_map<std::size_t, std::size_t> j2len;
        for (std::size_t i = alo; i < ahi; ++i) {
            std::unordered_map<std::size_t, std::size_t> next;
            const auto found = b2j.find(a[i]);
            if (found != b2j.end()) {
                for (const std::size_t j : found->second) {
                    if (j < blo) continue;
                    // Positions ascend, so none of the later ones can lie in the range either.
                    if (j >= bhi) break;
                    // The test for j > 0 keeps the unsigned j - 1 from wrapping around at the
                    // start of b.
                    const auto prev = j > 0 ? j2len.find(j - 1) : j2len.end();
                    const std::size_t k = (prev != j2len.end() ? prev->second : 0) + 1;
                    next[j] = k;
                    // The strict comparison keeps the first of several equally long runs, which
                    // decides how the rest is split.
                    if (k > bestsize) {
                        // The run ends at i and has k characters, so it starts at i + 1 - k: a run
                        // of 3 ending at index 4 starts at 2.
                        besti = i + 1 - k;
                        bestj = j + 1 - k;
                        bestsize = k;
                    }
                }
            }
            j2len = std::move(next);
        }
        // Grow the match over equal characters on either side: the popular ones left out of b2j.
        while (besti > alo && bestj > blo && a[besti - 1] == b[bestj - 1]) {
            --besti, --bestj, ++bestsize;
        }
        while (besti + bestsize < ahi && bestj + bestsize < bhi && a[besti + bestsize] == b[bestj + bestsize]) {
            ++bestsize;
        }
        return std::tuple{besti, bestj, bestsize};
    };
    std::size_t total = 0;
    // Holds the ranges still to be compared. They are taken from the back, but the order does not
    // matter because only the sum of block lengths is kept.
    std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> queue{{0, a.size(), 0, b.size()}};
    while (!queue.empty()) {
        const auto [alo, ahi, blo, bhi] = queue.back();
        queue.pop_back();
        const auto [i, j, k] = longest(alo, ahi, blo, bhi);
        if (k == 0) continue;
        total += k;
        // Continue left and right of the block separately, so matches keep the same order in both
        // texts. A side that is empty in either text cannot match and is not queued.
        if (alo < i && blo < j) queue.emplace_back(alo, i, blo, j);
        if (i + k < ahi && j + k < bhi) queue.emplace_back(i + k, ahi, j + k, bhi);
    }
    return total;
}

}  // namespace

const Json& AGENT_TOOL_SCHEMAS() {
    static const Json schemas = build_schemas();
    return schemas;
}

const Json& SKILL_SEARCH_EXECUTE_SCHEMAS() {
    // Copied once on first use; the returned reference stays valid until static objects are
    // destroyed at program exit.
    static const Json schemas = [] {
        Json four = Json::array();
        for (std::size_t i = 0; i < 4; ++i) four.push_back(AGENT_TOOL_SCHEMAS()[i]);
        return four;
    }();
    return schemas;
}

std::vector<std::string> agent_tool_names() {
    std::vector<std::string> names;
    for (const auto& schema : AGENT_TOOL_SCHEMAS()) names.push_back(schema["function"]["name"].get<std::string>());
    return names;
}

// Tries three places in turn, and the first that applies decides: if its text does not parse, the
// error goes to the caller and the later ones are not tried.
Json extract_json(std::string_view raw) {
    const std::string text(utils::trim(raw));
    // The lazy body must be followed by the closing fence, so it runs past inner braces: in a
    // block holding {"a": {"b": 1}} the match ends at the outer brace.
    static const utils::Regex fenced(R"(```(?:json)?\s*(\{.*?\})\s*```)", utils::kDotAll);
    if (const auto m = fenced.search(text)) return utils::json_parse_or_throw(m->str(1));
    if (!text.empty() && text.front() == '{') return utils::json_parse_or_throw(text);
    const auto first = text.find('{');
    const auto last = text.rfind('}');
    // A reply such as 'Sure: {"a": 1} done' yields {"a": 1}. A closing brace that stands only
    // before the first opening one gives no span and leads to the exception.
    if (first != std::string::npos && last != std::string::npos && last > first) {
        return utils::json_parse_or_throw(std::string_view(text).substr(first, last - first + 1));
    }
    throw JsonExtractionError("No JSON object found in: " + utils::cp_cut(text, 200));
}

// For example, " Weather-Fetcher " becomes "weather_fetcher". Each separator is replaced singly,
// so two blanks give two underscores.
std::string normalize_skill_name(std::string_view value) {
    std::string out = utils::ascii_lower(utils::trim(value));
    for (auto& c : out) {
        if (c == '-' || c == ' ') c = '_';
    }
    return out;
}

bool mentions_skill_name(std::string_view user_text, std::string_view skill_name) {
    if (user_text.empty() || skill_name.empty()) return false;
    const std::string text = utils::ascii_lower(user_text);
    std::string name = utils::ascii_lower(skill_name);
    // The name as written is tried first, because a name mixing both separators, such as "a-b_c",
    // equals neither of the uniform spellings "a_b_c" and "a-b-c" tried below.
    if (text.find(name) != std::string::npos) return true;
    std::string underscored = name;
    std::replace(underscored.begin(), underscored.end(), '-', '_');
    std::string dashed = name;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    return text.find(underscored) != std::string::npos || text.find(dashed) != std::string::npos;
}

bool can_direct_execute_skill(std::string_view user_content, const Json& args) {
    if (!args.is_object()) return false;
    // Missing and null arguments count as empty; a value that is not a string is judged by its
    // JSON text, so a request given as an object is accepted.
    const auto text = [&](const char* key) {
        const auto it = args.find(key);
        if (it == args.end() || it->is_null()) return std::string();
        return std::string(utils::trim(it->is_string() ? it->get<std::string>() : utils::json_dumps(*it)));
    };
    const std::string skill = text("skill_name");
    if (skill.empty() || text("request").empty()) return false;
    const std::string lowered = utils::ascii_lower(user_content);
    return lowered.find(utils::ascii_lower(skill)) != std::string::npos || lowered.find("skill_name") != std::string::npos;
}

// The order of the list decides when several names occur in the message, not their position or
// length. Names that normalise to nothing are skipped, since an empty string is found in every
// message.
std::optional<std::string> extract_explicit_skill_name(std::string_view user_content,
                                                       const std::vector<std::string>& local_skill_names) {
    const std::string message = normalize_skill_name(user_content);
    for (const auto& name : local_skill_names) {
        const std::string normalised = normalize_skill_name(name);
        if (!normalised.empty() && message.find(normalised) != std::string::npos) return name;
    }
    return std::nullopt;
}

// The chat format expects the arguments as a string of JSON, not as a nested object, hence the
// separate dump.
Json skill_call_to_openai_payload(const llm::ToolCall& tool_call) {
    return Json{{"id", tool_call.id},
                {"type", "function"},
                {"function", Json{{"name", tool_call.name}, {"arguments", utils::json_dumps(tool_call.arguments)}}}};
}

// "abcd" and "bcde" share the block "bcd", giving 2 * 3 / 8 = 0.75.
double similarity_ratio(std::string_view a, std::string_view b) {
    const auto ca = utils::utf8_to_u32(a);
    const auto cb = utils::utf8_to_u32(b);
    const std::size_t length = ca.size() + cb.size();
    // Two empty texts count as identical, which also avoids dividing by zero.
    if (length == 0) return 1.0;
    return 2.0 * static_cast<double>(matching_characters(ca, cb)) / static_cast<double>(length);
}

std::vector<std::string> close_matches(std::string_view word, const std::vector<std::string>& possibilities,
                                       std::size_t n, double cutoff) {
    std::vector<std::pair<double, std::string>> scored;
    for (const auto& candidate : possibilities) {
        // The word goes second, as in difflib's get_close_matches: the junk rule looks only at the
        // second text, so swapping the arguments can change the score.
        const double score = similarity_ratio(candidate, word);
        if (score >= cutoff) scored.emplace_back(score, candidate);
    }
    // Highest score first; among equal scores the larger text first (the order of a max-heap of pairs).
    std::sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x > y; });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < scored.size() && i < n; ++i) out.push_back(scored[i].second);
    return out;
}

}  // namespace tovalin::agent
