#pragma once
// The session's control state: a compact record kept by program logic alone, shown to the model in
// every bounded prompt, and stored as {context_dir}/sessions/{session_id}/runtime_state.json at the end
// of each direct or planned turn. The event operations change it in memory only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/tovalin_r/core/context/durable_writer.h"
#include "core/tovalin_r/core/protocol/types.h"

namespace tovalin::agent {

using Json = nlohmann::ordered_json;
struct SessionContext;

// The newest artifact references the state keeps: each one is previewed in every bounded prompt of
// the session, so the list must not grow without end.
inline constexpr std::size_t RECENT_REFS_KEEP = 50;

struct RuntimeState {
    std::string session_id{};
    std::string active_block_id{};
    std::string current_goal_text{};
    std::int64_t plan_version = 0;
    std::int64_t active_plan_step = 0;
    std::vector<std::int64_t> completed_plan_steps{};
    std::vector<std::string> open_loops{};
    std::vector<std::string> blocked_actions{};
    bool need_replan = false;
    std::optional<std::string> last_effective_action{};
    std::vector<std::string> recent_refs{};  // newest last, at most RECENT_REFS_KEEP
    std::string current_status = "awaiting_user";
    std::int64_t turn_count = 0;
    std::string updated_at{};

    // Every field, in file order.
    Json to_json() const;
    // Missing keys take their defaults and unknown keys are ignored; a value of the wrong kind takes its
    // default too, and its key is added to `ignored` when given.
    static RuntimeState from_json(const Json& value, std::vector<std::string>* ignored = nullptr);

    // Each operation ends by setting updated_at to the local time.
    void on_user_input(std::string_view goal_text, std::string_view block_id = {});
    void on_plan_generated(std::int64_t step_count);
    void on_step_completed(std::int64_t step_idx);
    void on_effective_action(std::string_view action_name);
    void on_ineffective_action(std::string_view action_name, std::size_t replan_threshold = 2);
    void on_new_artifact(std::string_view ref_path);
    void on_block_sealed();
    void on_run_finished();

    void touch();
};

class RuntimeStateStore {
public:
    // Creates the session folder; reads nothing yet. With a writer, saves are queued there.
    RuntimeStateStore(std::string session_id, std::filesystem::path session_dir,
                      std::shared_ptr<DurableWriter> writer = nullptr);

    const std::filesystem::path& path() const { return path_; }

    // The cached state, or the file's (cached from then on), or a fresh state when there is no usable
    // file ("Failed to load runtime state, creating fresh: ..." for one that cannot be read).
    RuntimeState& load();
    RuntimeState& get() { return load(); }
    // Writes the given state (which becomes the cached one), else the cached one; nothing without
    // either. The file is replaced atomically; a failure is logged and the state stays in memory.
    void save(std::optional<RuntimeState> state = std::nullopt);

private:
    std::string session_id_;
    std::filesystem::path path_;
    std::shared_ptr<DurableWriter> writer_;
    std::optional<RuntimeState> cached_;
};

// What a finished agentic run hands to the runtime state.
struct RunOutcome {
    bool has_plan = false;
    std::int64_t current_plan_step_idx = 0;
    std::vector<PlanStepStatus> plan_step_statuses{};
    std::set<std::string> blocked_skills{};
    std::int64_t execute_failures = 0;
    std::int64_t replan_count = 0;
};

// Copies a turn's outcome into the state: goal and turn count from the session context; for a planned
// turn (`run` given) the plan position, completed steps, blocked skills, the replan flag (set when two
// or more skill runs failed in a row; never cleared here) and the plan version (replans + 1).
void sync_from_agent_run(RuntimeState& state, const RunOutcome* run, const SessionContext* session_ctx);

}  // namespace tovalin::agent
