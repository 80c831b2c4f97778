#pragma once
// What the skill executor knows about one run: counters, the run's messages, the files it has seen
// created or changed, the scratchpad, the artifact lock, the error history and the memories by which
// repetition is recognised. Also the observation the executor builds from each tool-bridge outcome,
// its task signal, and the signature and fingerprint texts the repetition checks compare.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/skill/skill_records.h"

namespace tovalin::skill {

// One recorded tool error of a run.
struct ErrorRecord {
    int turn = 0;
    std::string tool{};
    std::string error{};  // at most 500 characters
    double timestamp = 0;  // seconds since the epoch
    bool was_recovery_hint_injected = false;
};

// "observation", "effect" or "mixed".
std::string_view tool_category(std::string_view tool_name);

class ReActState {
public:
    using WallClock = std::function<double()>;  // seconds since the epoch

    ReActState(std::string query, std::optional<ordered_json> params = std::nullopt, int max_turns = 30,
               std::optional<std::string> preferred_core_extension = std::nullopt, WallClock clock = {});

    static const std::set<std::string, std::less<>>& CORE_ARTIFACT_EXTENSIONS();

    std::string query;
    std::optional<ordered_json> params;
    int max_turns;
    std::optional<std::string> preferred_core_extension;
    std::string scratchpad{};
    std::vector<std::pair<std::string, std::string>> core_artifacts{};  // extension -> path, in insertion order
    std::vector<std::string> all_artifacts{};
    std::vector<std::string> created_files{};
    std::vector<std::string> updated_files{};
    std::vector<std::string> installed_deps{};
    std::set<std::string, std::less<>> seen_urls{};
    std::set<std::string, std::less<>> seen_entities{};
    std::vector<ordered_json> observation_log{};
    ordered_json messages = ordered_json::array();
    int turn_count = 0;
    int tool_calls_count = 0;
    std::optional<std::string> last_error{};
    std::optional<std::string> last_error_hash{};
    std::optional<std::string> last_action_signature{};
    int repeated_action_count = 0;
    int no_progress_count = 0;
    int max_repeated_actions = 2;
    int max_no_progress = 2;
    std::optional<std::string> last_state_fingerprint{};
    int repeated_state_fingerprint_count = 0;
    int max_repeated_state_fingerprint = 2;
    std::vector<ErrorRecord> error_history{};
    int repeated_error_count = 0;
    int last_recovery_hint_turn = 0;

    std::optional<std::string> get_primary_artifact() const;
    void lock_artifact(const std::string& path);
    void update_from_observation(const ordered_json& observation);
    void update_scratchpad(std::string_view content);
    std::string build_progress_projection() const;
    ordered_json build_outcome_projection() const;
    void record_error(std::string_view error, std::string tool_name, bool hint_injected = false);
    bool should_inject_recovery_hint(int min_interval = 2) const;
    void mark_recovery_hint_injected();

private:
    WallClock clock_;
};

// The artifact extension a request asks for (".pptx", ".docx", ".xlsx", ".pdf", ".md", ".py"), or nothing.
std::optional<std::string> infer_preferred_extension(std::string_view query, const std::optional<ordered_json>& params);

// SHA-1 of "{tool_name}|{arguments}": a record as JSON with sorted keys, anything else as its text.
std::string action_signature(std::string_view tool_name, const ordered_json& arguments);
std::string action_signature(std::string_view tool_name, std::string_view text);

// SHA-1 of what an observation changed: tool, signal, sorted file, dependency and entity lists, error kind.
std::string state_fingerprint(const ordered_json& observation);

// Lower case with line numbers, paths, (optionally) quoted texts and numbers replaced and white space
// collapsed: two errors that differ only in those count as the same error.
std::string normalise_error(std::string_view error, bool quotes);

// The error fingerprint of error recording: normalised text (line numbers, paths, quoted texts,
// numbers), first 16 hexadecimal digits of its SHA-1.
std::string error_record_fingerprint(std::string_view error);

// The observation of one executed tool call, built from the bridge's outcome; updates the state's seen
// URLs and entities and its last error.
ordered_json build_observation(const SkillExecutionOutcome& outcome, const std::string& tool_call_id,
                               const std::string& tool_name, ReActState& state);

// Whether a state delta shows any effect (files, dependencies, operations or artifacts).
bool state_delta_has_signal(const ordered_json& state_delta);

// A path named in a tool's output text ("... written to out/report.md"), or nothing.
std::optional<std::string> path_from_text(std::string_view text);

// Python's repr of a list of texts: "['a', 'b']", "[]".
std::string py_list_repr(const std::vector<std::string>& items);

// The last path component ("a/b/c.txt" -> "c.txt").
std::string file_name_of(std::string_view path);

}  // namespace tovalin::skill
