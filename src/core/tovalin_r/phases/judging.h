#pragma once
// The three judging phases of a run, each one model call with a fixed prompt whose JSON reply becomes a
// record, and each with a fixed fallback so that no judging failure ends a run: intent recognition,
// plan generation (and validation of the first plan) and reflection at a step boundary.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/tovalin_r/phases/phase_records.h"
#include "core/tovalin_r/phases/run_state.h"

namespace tovalin::llm {
class LLMClient;
}

namespace tovalin::agent {

class ContextManager;
struct SessionContext;

// The lines the intent prompt shows of the session: its goal, recent actions and the plan in hand.
std::string intent_session_block(const SessionContext* session_ctx, std::string_view user_content);

boost::asio::awaitable<IntentResult> recognize_intent(std::string user_content, Json history,
                                                      std::shared_ptr<llm::LLMClient> llm,
                                                      ContextManager* context_manager,
                                                      const SessionContext* session_ctx, AgentConfig config = {});

// The most the planner's skill catalogue holds, in characters: it goes into every plan request,
// whatever the skills folder holds.
inline constexpr std::size_t kMaxSkillCatalogueChars = 24'000;

// The skill catalogue the planner is shown ("(no skills installed)" without skills), within
// kMaxSkillCatalogueChars.
std::string skill_catalogue(const std::vector<SkillBrief>& skills);

boost::asio::awaitable<TaskPlan> generate_plan(std::string goal, std::variant<PlanContext, std::string> context,
                                               std::shared_ptr<llm::LLMClient> llm);

// Clears unknown skill names, keeps only backward references to ids the model gave, renumbers 1..n.
// The references are deliberately not renumbered.
TaskPlan& validate_plan(TaskPlan& plan, const std::set<std::string>& available_skill_names);

// Whether a step result reads as a failure: blank; starting with error, traceback, exception or fatal in
// any case; or a JSON object whose `ok` is false.
bool looks_like_error(std::string_view step_result);

struct ReflectOptions {
    AgentConfig config{};
    Json context_messages = Json::array();
    bool react_budget_exhausted = false;
    std::int64_t react_iteration = 0;
    std::int64_t max_react_per_step = 5;
    std::int64_t replan_count = 0;
    std::int64_t max_replans = 2;
    std::vector<std::string> reflection_history{};
};

// The "## Execution State" block of the reflection prompt.
std::string execution_state_block(const ReflectOptions& options);

boost::asio::awaitable<ReflectionResult> reflect(TaskPlan plan, PlanStep current_step, std::string step_result,
                                                 std::vector<PlanStep> remaining_steps,
                                                 std::shared_ptr<llm::LLMClient> llm, ReflectOptions options = {});

}  // namespace tovalin::agent
