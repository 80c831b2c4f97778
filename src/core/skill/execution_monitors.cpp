/*
 * Judges from recorded histories whether a run is stuck, and answers with a finding or hint whose
 * text tells the run how to get out. LoopDetector and InfoSaturationDetector collect calls and
 * results through record, and their checks then read the newest entries. Their checks run in a
 * fixed order and stop at the first hit, so one call gives at most one finding.
 * StatefulErrorPatternDetector works on the histories passed to it and can return several hints at
 * once.
 */
#include "core/skill/execution_monitors.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "utils/digest.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace tovalin::skill {
namespace {

using utils::Regex;

using WordSet = std::set<std::string>;

// Shared words divided by all distinct words: {a, b, c} and {b, c, d} share 2 of 4, which gives
// 0.5. An empty side gives 0, even when both are empty, so the division never meets a zero.
double jaccard(const WordSet& a, const WordSet& b) {
    if (a.empty() || b.empty()) return 0.0;
    std::size_t common = 0;
    for (const auto& w : a) common += b.count(w);
    const std::size_t all = a.size() + b.size() - common;
    return static_cast<double>(common) / static_cast<double>(all);
}

// Keeps runs of two or more Chinese characters and runs of three or more ASCII letters; digits and
// shorter words drop out. Chinese text has no spaces, so an unbroken run counts as one word. Case
// is kept, so "Court" and "court" are two words.
WordSet content_words(std::string_view text) {
    static const Regex re("[\u4e00-\u9fa5]{2,}|[a-zA-Z]{3,}");
    WordSet words;
    re.for_each_span(text, [&](std::size_t s, std::size_t e) { words.emplace(text.substr(s, e - s)); });
    return words;
}

// Splits on whitespace only, so punctuation stays attached to its word. "Fee  fee law" gives {fee,
// law}: ASCII case is folded and the set drops the repeat.
WordSet query_words(std::string_view query) {
    WordSet words;
    const std::string lower = utils::ascii_lower(query);
    std::size_t i = 0;
    while (i < lower.size()) {
        while (i < lower.size() && std::isspace(static_cast<unsigned char>(lower[i]))) ++i;
        std::size_t j = i;
        while (j < lower.size() && !std::isspace(static_cast<unsigned char>(lower[j]))) ++j;
        // Nothing lies between i and j when the query ends in whitespace; the check keeps an empty
        // word out of the set.
        if (j > i) words.insert(lower.substr(i, j - i));
        i = j;
    }
    return words;
}

// The canonical form of an action for the retry-loop check.
std::string action_key(const ActionRecord& a) {
    // Going through plain nlohmann::json sorts the object keys, so {"b":1,"a":2} and {"a":2,"b":1}
    // give the same key. The replace handler keeps invalid UTF-8 from throwing in dump, and
    // arguments that do not parse back count as an empty object.
    nlohmann::json sorted = utils::json_parse_unordered(a.arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
                                .value_or(nlohmann::json::object());
    // Case and whitespace are dropped inside the argument values as well, so "ls -la" and "LS
    // -la" count as the same action.
    std::string text = utils::ascii_lower(a.tool + ":" + utils::json_dumps(sorted));
    std::erase_if(text, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    return text;
}

}  // namespace

// Rounds to a whole number for the messages only: 2.0 / 3 becomes "67%". The thresholds are
// compared with the unrounded ratio.
std::string whole_percent(double ratio) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f%%", ratio * 100.0);
    return buf;
}

// ---- LoopDetector ---------------------------------------------------------------------------------

LoopDetector::LoopDetector(int max_observation_chain, double min_effect_ratio, int window_size)
    : max_observation_chain_(max_observation_chain), min_effect_ratio_(min_effect_ratio), window_size_(window_size) {}

// Only the categories "observation" and "effect" are compared by the checks. A call of another
// category still breaks an observation chain and still counts in the window and the totals.
void LoopDetector::record(std::string tool_name, std::string category, int turn, int new_entities, int created_artifacts) {
    calls_.push_back(ToolCallRecord{std::move(tool_name), std::move(category), turn, new_entities, created_artifacts});
}

// Stays silent below five calls, whatever limits the constructor was given. The order of the
// checks decides which finding is told when several would apply.
std::optional<ordered_json> LoopDetector::detect() const {
    if (calls_.size() < 5) return std::nullopt;

    // 1. A chain of observation calls at the end.
    int chain = 0;
    // Counts back from the newest call and stops at the first of another category: effect,
    // observation, observation gives a chain of 2.
    for (auto it = calls_.rbegin(); it != calls_.rend() && it->category == "observation"; ++it) ++chain;
    if (chain >= max_observation_chain_) {
        return ordered_json{{"type", "observation_chain"},
                            {"severity", "high"},
                            {"chain_length", chain},
                            {"message", "You've used " + std::to_string(chain) +
                                            " consecutive observation tools (search/read/grep) without creating or "
                                            "modifying anything. This is a RESEARCH LOOP. Stop collecting information "
                                            "and start creating the deliverable."}};
    }

    // 2. The share of effect calls in the last window.
    const std::size_t window = std::min<std::size_t>(calls_.size(), static_cast<std::size_t>(window_size_));
    // Judged only once a full window of calls exists, so a short history is not blamed for its few
    // effects. With a window of 10 and 2 effect calls the ratio is 0.2; a ratio equal to the
    // minimum passes, because the comparison is strict. The test for zero guards the division.
    if (window > 0 && static_cast<int>(window) >= window_size_) {
        const auto begin = calls_.end() - static_cast<std::ptrdiff_t>(window);
        const auto effect = std::count_if(begin, calls_.end(), [](const auto& c) { return c.category == "effect"; });
        const double ratio = static_cast<double>(effect) / static_cast<double>(window);
        if (ratio < min_effect_ratio_) {
            return ordered_json{{"type", "low_effect_ratio"},
                                {"severity", "medium"},
                                {"ratio", ratio},
                                {"window_size", window},
                                {"message", "In the last " + std::to_string(window) + " actions, only " +
                                                std::to_string(effect) + " (" + whole_percent(ratio) +
                                                ") created or modified files. You're collecting information faster "
                                                "than using it. Switch to creation mode."}};
        }
    }

    // 3. Observation calls that find little new.
    std::vector<int> found;
    // Observation calls are gathered from the whole history, so calls of other categories between
    // them do not interrupt the series.
    for (const auto& c : calls_)
        if (c.category == "observation") found.push_back(c.new_entities);
    // Looks at the last six at most, and the check needs at least four, so that the three newest
    // have something before them.
    if (found.size() > 6) found.erase(found.begin(), found.end() - 6);
    if (found.size() >= 4) {
        const bool little = std::all_of(found.end() - 3, found.end(), [](int n) { return n <= 1; });
        int sum = 0;
        for (int n : found) sum += n;
        // The sum asks for at least one entity among those calls. Counts of 5, 2, 1, 0, 1 are
        // reported: the last three are small and the sum is 9. Counts of 0, 0, 0, 0 are not.
        if (little && sum > 0) {
            return ordered_json{{"type", "diminishing_returns"},
                                {"severity", "medium"},
                                {"recent_entities", std::vector<int>(found.end() - 3, found.end())},
                                {"message", "Your last few searches/fetches found very little new information. You're "
                                            "in a DIMINISHING RETURNS loop. Use what you have already found to create "
                                            "the deliverable."}};
        }
    }

    // 4. A repeating sequence of tool names.
    if (calls_.size() >= 6) {
        // Compares the last 2 * length names half against half, the shorter length first. Read,
        // grep, read, grep at the end matches with length 2, and so does one tool called four
        // times in a row. Length 3 needs six calls, which the size test above guarantees.
        // Arguments play no part, only the tool names.
        for (std::size_t length = 2; length <= 3; ++length) {
            const auto tail = calls_.end() - static_cast<std::ptrdiff_t>(2 * length);
            bool match = true;
            for (std::size_t i = 0; i < length && match; ++i) match = tail[i].tool_name == tail[i + length].tool_name;
            if (!match) continue;
            std::vector<std::string> names;
            std::string joined;
            for (std::size_t i = 0; i < length; ++i) {
                names.push_back(tail[i].tool_name);
                joined += (i ? " → " : "") + tail[i].tool_name;
            }
            return ordered_json{{"type", "repeating_sequence"},
                                {"severity", "high"},
                                {"sequence", names},
                                {"repetitions", 2},
                                {"message", "You're repeating the same " + std::to_string(length) + "-step sequence: " +
                                                joined + ". This is a LOOP. Break the pattern by using a different approach."}};
        }
    }
    return std::nullopt;
}

// With no calls the answer is an empty object, which also avoids dividing by zero. The two ratios
// need not add up to 1, since other categories count in the total: one effect, two observations
// and one other call give 0.25 and 0.5.
ordered_json LoopDetector::get_stats() const {
    if (calls_.empty()) return ordered_json::object();
    ordered_json categories = ordered_json::object();
    int effect = 0, observation = 0;
    for (const auto& c : calls_) {
        // The default of 0 starts the count of a category seen for the first time.
        categories[c.category] = categories.value(c.category, 0) + 1;
        effect += c.category == "effect";
        observation += c.category == "observation";
    }
    const double total = static_cast<double>(calls_.size());
    return ordered_json{{"total_calls", calls_.size()},
                        {"categories", categories},
                        {"effect_ratio", effect / total},
                        {"observation_ratio", observation / total}};
}

// ---- InfoSaturationDetector -----------------------------------------------------------------------

InfoSaturationDetector::InfoSaturationDetector(double similarity_threshold, double entity_overlap_threshold,
                                               int min_results_for_analysis)
    : similarity_threshold_(similarity_threshold),
      entity_overlap_threshold_(entity_overlap_threshold),
      min_results_for_analysis_(min_results_for_analysis) {}

// Takes the first few matches of each kind, at most 16 in all, and returns them sorted and without
// duplicates. Repeats use up the limit too: "2021 2021 2022 2023" gives 2021 and 2022, because the
// third match already reaches the limit for years.
std::vector<std::string> InfoSaturationDetector::extract_entities(std::string_view content) {
    struct Kind { const Regex* re; std::size_t limit; };
    // The raw string needs its own delimiter, because the pattern contains a closing bracket
    // followed by a quote, which would end a plain one.
    static const Regex urls(R"re(https?://[^\s\]\)"'>]+)re");
    static const Regex cases("[\u4e00-\u9fa5]{2,}诉[\u4e00-\u9fa5]{2,}案");
    static const Regex companies("[\u4e00-\u9fa5]{2,}(?:公司|集团|企业)");
    // No word boundary is asked for, so a longer number matches as well: "120231" yields "2023".
    static const Regex years("202[0-5]");
    const Kind kinds[] = {{&urls, 5}, {&cases, 3}, {&companies, 5}, {&years, 3}};
    std::set<std::string> found;
    for (const auto& k : kinds) {
        std::size_t n = 0;
        k.re->for_each_span(content, [&](std::size_t s, std::size_t e) {
            if (n++ < k.limit) found.emplace(content.substr(s, e - s));
        });
    }
    return {found.begin(), found.end()};
}

// Hashes the first 200 kept characters of the lowered text and shortens the digest to 16 hex
// digits. "Court, 2021!" and "court 2021" both reduce to "court2021" and share a fingerprint, as
// do texts that differ only after the 200th kept character.
std::string InfoSaturationDetector::content_fingerprint(std::string_view content) {
    static const Regex kept("[\u4e00-\u9fa5a-z0-9]");
    const std::string lower = utils::ascii_lower(content);
    std::string text;
    std::size_t count = 0;
    // Each match is a single character, so the limit counts characters and not bytes, and a
    // Chinese character of three bytes is never split.
    kept.for_each_span(lower, [&](std::size_t s, std::size_t e) {
        if (count++ < 200) text.append(lower, s, e - s);
    });
    return utils::md5_hex(text).substr(0, 16);
}

double InfoSaturationDetector::content_similarity(std::string_view a, std::string_view b) {
    return jaccard(content_words(a), content_words(b));
}

// Entities and fingerprint are taken from the full content; only the stored copy, used for the
// similarity check, is cut. The entity list has no duplicates, so the registry counts the results
// that mention an entity and not its occurrences. The list is moved away last, after the registry
// has read it.
void InfoSaturationDetector::record(std::string tool_name, std::string query, std::string_view content, int turn) {
    auto entities = extract_entities(content);
    for (const auto& e : entities) ++entity_registry_[e];
    content_fingerprints_.insert(content_fingerprint(content));
    results_.push_back(SearchResult{std::move(tool_name), std::move(query), utils::cp_cut(content, 2000), turn, std::move(entities)});
}

std::optional<ordered_json> InfoSaturationDetector::check_saturation() const {
    // The fixed minimum of three holds even when the configured one is lower, because the checks
    // below index the last three results.
    if (static_cast<int>(results_.size()) < min_results_for_analysis_ || results_.size() < 3) return std::nullopt;
    const auto last = results_.end() - 3;

    // 1. The last results say the same things.
    const double score = (content_similarity(last[0].content, last[1].content) +
                          content_similarity(last[1].content, last[2].content)) / 2.0;
    // The score is the mean of the two neighbouring pairs: similarities of 0.9 and 0.7 give 0.8.
    // The first and third result are not compared with each other, and a score equal to the
    // threshold passes.
    if (score > similarity_threshold_) {
        return ordered_json{{"type", "content_similarity"},
                            {"severity", "high"},
                            {"score", score},
                            {"recommendation", "synthesize_and_create"},
                            {"message", "Search results are " + whole_percent(score) +
                                            " similar to previous results. You're finding the same information from "
                                            "different sources. Current knowledge is sufficient to proceed with "
                                            "deliverable creation."}};
    }

    // 2. Few entities that were not seen before.
    std::set<std::string> all, fresh;
    for (auto it = last; it != results_.end(); ++it)
        for (const auto& e : it->entities) {
            all.insert(e);
            // The registry already includes these results, so a count of 1 means that this result
            // alone mentions the entity. One that appears in two of the last three therefore
            // counts as known, even if it is absent from everything earlier.
            const auto reg = entity_registry_.find(e);
            if (reg == entity_registry_.end() || reg->second <= 1) fresh.insert(e);
        }
    // Results without entities give 1.0 and so raise no finding here. With 10 distinct entities of
    // which 1 is fresh the ratio is 0.1, below the limit of 0.2.
    const double new_ratio = all.empty() ? 1.0 : static_cast<double>(fresh.size()) / static_cast<double>(all.size());
    if (new_ratio < 0.2) {
        return ordered_json{{"type", "low_new_entities"},
                            {"severity", "medium"},
                            {"new_entity_ratio", new_ratio},
                            {"recommendation", "proceed_to_creation"},
                            {"message", "Only " + whole_percent(new_ratio) +
                                            " of entities in recent results are new. Information discovery has "
                                            "reached diminishing returns. You have gathered sufficient unique cases "
                                            "and examples."}};
    }

    // 3. Queries that hardly change.
    const auto from = results_.size() > 5 ? results_.end() - 5 : results_.begin();
    std::vector<WordSet> queries;
    for (auto it = from; it != results_.end(); ++it) queries.push_back(query_words(it->query));
    double variation = 1.0;
    if (queries.size() >= 3) {
        double sum = 0;
        int pairs = 0;
        for (std::size_t i = 0; i < queries.size(); ++i)
            for (std::size_t j = i + 1; j < queries.size(); ++j, ++pairs) sum += jaccard(queries[i], queries[j]);
        // Averages over every pair of the last five queries at most: 3 queries make 3 pairs, 5
        // make 10. If each pair shares 4 of 5 distinct words, the mean similarity is 0.8 and the
        // variation 0.2, which is reported. Empty queries have similarity 0 to others and push the
        // variation up.
        variation = 1.0 - sum / pairs;
    }
    if (variation < 0.3) {
        return ordered_json{{"type", "repetitive_queries"},
                            {"severity", "medium"},
                            {"variation", variation},
                            {"recommendation", "use_existing_info"},
                            {"message", "Search queries are becoming repetitive with only minor keyword changes. This "
                                        "indicates topic exhaustion. Use the information already collected to create "
                                        "the deliverable."}};
    }
    return std::nullopt;
}

// An entity is repeated when more than one result mentioned it: with 4 entities, one of them found
// in 3 results, the reuse rate is 0.25. The rate is 0 when no entity was found.
ordered_json InfoSaturationDetector::get_stats() const {
    if (results_.empty()) return ordered_json::object();
    std::size_t repeated = 0;
    for (const auto& [entity, count] : entity_registry_) repeated += count > 1;
    const std::size_t unique = entity_registry_.size();
    return ordered_json{{"total_searches", results_.size()},
                        {"unique_entities", unique},
                        {"repeated_entities", repeated},
                        {"entity_reuse_rate", unique ? static_cast<double>(repeated) / static_cast<double>(unique) : 0.0},
                        {"unique_content_pieces", content_fingerprints_.size()}};
}

// ---- StatefulErrorPatternDetector -----------------------------------------------------------------

const std::vector<ErrorPattern>& StatefulErrorPatternDetector::patterns() {
    // Rows are filled by position: name, signatures, threshold, hint, severity. An error matches a
    // row only if it contains every signature, in the exact case. The row "infinite_retry_loop"
    // has no signatures because it is judged from the actions; analyze looks it up by this name,
    // so the row must stay and keep its name.
    static const std::vector<ErrorPattern> table = {
        {"stateless_variable_loss",
         {"NameError", "is not defined"},
         2,
         "PATTERN_DETECTED: You are trying to use variables from previous python_repl calls. The sandbox is STATELESS - variables do not persist between calls. SOLUTION: Either (1) Include all code in a single python_repl call, or (2) Use context_manager_tool to save variables, or (3) Write code to file and execute with bash.",
         "high"},
        {"syntax_chinese_quotes",
         {"SyntaxError", "invalid character", " unexpected"},
         1,
         "PATTERN_DETECTED: Syntax error may be caused by Chinese quotes or special characters. SOLUTION: Replace Chinese quotes '「」' '“”' '‘’' with ASCII quotes \"'\" and '\"'. Check for full-width characters in your code.",
         "medium"},
        {"module_not_found",
         {"ModuleNotFoundError", "No module named"},
         2,
         "PATTERN_DETECTED: Required Python module not installed. SOLUTION: Install the module first using python_repl with deps parameter, or check if the module name is correct (e.g., 'PIL' vs 'Pillow').",
         "medium"},
        {"file_not_found",
         {"FileNotFoundError", "No such file"},
         2,
         "PATTERN_DETECTED: File or directory not found. SOLUTION: Use list_dir to verify the path exists. Check for typos in filename or use absolute path.",
         "medium"},
        {"permission_denied",
         {"PermissionError", "Permission denied"},
         1,
         "PATTERN_DETECTED: Permission denied when accessing file. SOLUTION: Check file permissions with bash 'ls -la'. You may need to use a different directory or check workspace boundaries.",
         "medium"},
        {"infinite_retry_loop",
         {},
         3,
         "PATTERN_DETECTED: You appear to be stuck in a retry loop with the same approach. SOLUTION: Step back and use update_scratchpad to document what you've tried. Consider a completely different approach or tool. DO NOT repeat the same tool call with the same arguments.",
         "high"},
        {"bash_pipe_escape",
         {"unexpected token", "syntax error", "command not found"},
         2,
         "PATTERN_DETECTED: Bash command syntax error, possibly due to special character escaping. SOLUTION: For pipes and redirects, ensure proper quoting. Use bash 'cd dir && ls' pattern instead of separate cd and ls calls. Avoid using special shell characters that may be escaped incorrectly.",
         "medium"},
        {"import_failure",
         {"ImportError", "cannot import name"},
         2,
         "PATTERN_DETECTED: Failed to import a name from a module. SOLUTION: Check the module structure with read_file. Verify the function/class name exists and is exported. Check for circular import issues.",
         "medium"},
    };
    return table;
}

bool StatefulErrorPatternDetector::is_retry_loop(const std::vector<ActionRecord>& action_history) {
    const std::size_t from = action_history.size() > 5 ? action_history.size() - 5 : 0;
    std::vector<std::string> keys;
    for (std::size_t i = from; i < action_history.size(); ++i) keys.push_back(action_key(action_history[i]));
    // Three to five recent actions must all have the same key; a single different one among them
    // defeats this test.
    if (keys.size() >= 3 && std::all_of(keys.begin(), keys.end(), [&](const auto& k) { return k == keys.front(); }))
        return true;
    if (keys.size() >= 4 && std::set<std::string>(keys.begin(), keys.end()).size() == 2) {
        std::vector<std::string> repeated;
        for (std::size_t r = 0; r < keys.size() / 2; ++r) {
            repeated.push_back(keys[0]);
            repeated.push_back(keys[1]);
        }
        return repeated == keys;
    }
    return false;
}

// Errors are matched against the table first, so the hints come in table order with the retry hint
// last. One error can count towards several patterns.
std::vector<RecoveryHint> StatefulErrorPatternDetector::analyze(const std::vector<ErrorRecord>& error_history,
                                                                const std::optional<std::vector<ActionRecord>>& action_history) {
    std::vector<RecoveryHint> hints;
    const std::size_t from = error_history.size() > 5 ? error_history.size() - 5 : 0;
    for (const auto& pattern : patterns()) {
        // An empty signature list would match every error, since all_of over nothing is true, so
        // this row must be left out here.
        if (pattern.name == "infinite_retry_loop") continue;
        int count = 0;
        for (std::size_t i = from; i < error_history.size(); ++i) {
            const auto& text = error_history[i].error;
            count += std::all_of(pattern.signatures.begin(), pattern.signatures.end(),
                                 [&](const std::string& s) { return text.find(s) != std::string::npos; });
        }
        // Only the last five errors count, and they need not be adjacent. For "file_not_found" two
        // of the five must contain both of its signatures; older ones no longer matter.
        if (count >= pattern.frequency_threshold)
            hints.push_back(RecoveryHint{pattern.name, pattern.recovery_hint, pattern.severity, count});
    }
    if (action_history && action_history->size() >= 3 && is_retry_loop(*action_history)) {
        // The result of find_if is dereferenced without a check, which relies on the table holding
        // this row.
        const auto& p = *std::find_if(patterns().begin(), patterns().end(),
                                      [](const auto& x) { return x.name == "infinite_retry_loop"; });
        // The count given here is the length of the whole action history, not the number of
        // repeated actions.
        hints.push_back(RecoveryHint{p.name, p.recovery_hint, p.severity, static_cast<int>(action_history->size())});
    }
    return hints;
}

// Empty text gets no fingerprint, so a blank error cannot be matched with another one.
std::optional<std::string> StatefulErrorPatternDetector::get_error_fingerprint(std::string_view error) {
    if (error.empty()) return std::nullopt;
    return normalise_error(error, /*quotes=*/true);
}

// Spaces hints out by turns, measured from the newest error record that carried one. With a
// minimum of 3 and a hint at turn 4, turn 6 is refused and turn 7 allowed. Without an earlier hint
// the count starts at turn 0, so the first hint also waits until turn 3.
bool StatefulErrorPatternDetector::should_inject_recovery_hint(const std::vector<ErrorRecord>& error_history,
                                                               int current_turn, int min_turns_between_hints) {
    if (error_history.empty()) return false;
    int last_hint_turn = 0;
    for (auto it = error_history.rbegin(); it != error_history.rend(); ++it)
        if (it->was_recovery_hint_injected) {
            last_hint_turn = it->turn;
            break;
        }
    return current_turn - last_hint_turn >= min_turns_between_hints;
}

}  // namespace tovalin::skill
