#pragma once
// Monitors that watch a skill run from the outside and hand the executor findings, which it turns into
// notices for the model; none of them stops a run. The loop detector looks at the sequence of tool
// calls, the saturation detector at web results, the error-pattern detector at recent tool errors.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/skill/react_state.h"

namespace tovalin::skill {

// A ratio as Python's "{:.0%}" writes it ("12%").
std::string whole_percent(double ratio);

struct ToolCallRecord {
    std::string tool_name;
    std::string category;  // "observation", "effect" or "mixed"
    int turn = 0;
    int new_entities = 0;
    int created_artifacts = 0;
};

class LoopDetector {
public:
    explicit LoopDetector(int max_observation_chain = 6, double min_effect_ratio = 0.15, int window_size = 10);

    void record(std::string tool_name, std::string category, int turn, int new_entities = 0, int created_artifacts = 0);
    // A finding {type, severity, message, ...} or nothing; a lasting condition is reported again.
    std::optional<ordered_json> detect() const;
    ordered_json get_stats() const;

    const std::vector<ToolCallRecord>& calls() const { return calls_; }

private:
    int max_observation_chain_;
    double min_effect_ratio_;
    int window_size_;
    std::vector<ToolCallRecord> calls_;
};

struct SearchResult {
    std::string tool_name;
    std::string query;
    std::string content;  // at most 2000 characters
    int turn = 0;
    std::vector<std::string> entities;
};

class InfoSaturationDetector {
public:
    explicit InfoSaturationDetector(double similarity_threshold = 0.7, double entity_overlap_threshold = 0.8,
                                    int min_results_for_analysis = 3);

    void record(std::string tool_name, std::string query, std::string_view content, int turn);
    std::optional<ordered_json> check_saturation() const;
    ordered_json get_stats() const;

    // URLs, case names, company names and years found in a text (de-duplicated, sorted).
    static std::vector<std::string> extract_entities(std::string_view content);
    // First 16 hexadecimal digits of the MD5 of the text's first 200 CJK, ASCII letter and digit characters.
    static std::string content_fingerprint(std::string_view content);
    // Word-set Jaccard similarity (CJK runs of 2+, ASCII letter runs of 3+).
    static double content_similarity(std::string_view a, std::string_view b);

    const std::vector<SearchResult>& results() const { return results_; }

private:
    double similarity_threshold_;
    [[maybe_unused]] double entity_overlap_threshold_;  // kept for callers that tune it; no check reads it
    int min_results_for_analysis_;
    std::vector<SearchResult> results_;
    std::map<std::string, int> entity_registry_;
    std::set<std::string> content_fingerprints_;
};

struct ErrorPattern {
    std::string name;
    std::vector<std::string> signatures;
    int frequency_threshold = 1;
    std::string recovery_hint;
    std::string severity = "medium";
};

struct RecoveryHint {
    std::string pattern;
    std::string hint;
    std::string severity;
    int match_count = 0;
};

// One executed call as the retry-loop check sees it.
struct ActionRecord {
    std::string tool;
    ordered_json arguments = ordered_json::object();
};

class StatefulErrorPatternDetector {
public:
    static const std::vector<ErrorPattern>& patterns();

    static std::vector<RecoveryHint> analyze(const std::vector<ErrorRecord>& error_history,
                                             const std::optional<std::vector<ActionRecord>>& action_history = std::nullopt);
    // The normalised error text (not hashed), or nothing for empty text.
    static std::optional<std::string> get_error_fingerprint(std::string_view error);
    static bool should_inject_recovery_hint(const std::vector<ErrorRecord>& error_history, int current_turn,
                                            int min_turns_between_hints = 2);
    static bool is_retry_loop(const std::vector<ActionRecord>& action_history);
};

}  // namespace tovalin::skill
