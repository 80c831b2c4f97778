/*
 * Forwards the agent's discover, search, execute and install calls to a shared skill gateway,
 * awaiting each one and returning the gateway's answer unchanged. Only execute adds something: it
 * wraps the agent's step callback, so that steps reported by the gateway travel back to the agent.
 */
#include "core/tovalin_r/skill_gateway_adapter.h"

#include "core/skill/skill_gateway.h"

namespace tovalin::agent {

namespace {

// The gateway's step record, handed on as the agent's. A plain lambda that answers the callback's
// awaitable: a coroutine lambda would keep its captured callback in the frame, which g++ 12 mishandles.
skill::SkillStepCallback step_forwarder(SkillStepCallback on_step) {
    // An empty callback has to stay empty, because a lambda around it would look like a set
    // callback to the gateway.
    if (!on_step) return nullptr;
    return [on_step](skill::SkillStep step) {
        // The step is this lambda's own by-value copy, so its strings can be moved out.
        return on_step(SkillStepReport{step.step_number, std::move(step.tool_name), std::move(step.status),
                                       std::move(step.signal), std::move(step.summary)});
    };
}

}  // namespace

SkillGatewayAdapter::SkillGatewayAdapter(std::shared_ptr<skill::SkillGateway> gateway) : gateway_(std::move(gateway)) {}

// The coroutine reads gateway_ through this, so the adapter must stay alive until the awaited call
// has finished.
boost::asio::awaitable<std::vector<skill::SkillManifest>> SkillGatewayAdapter::discover() {
    std::string strategy = "local_only";
    co_return co_await gateway_->discover(std::move(strategy));
}

boost::asio::awaitable<std::vector<skill::SkillManifest>> SkillGatewayAdapter::search(std::string query, int k,
                                                                                     bool cloud_only) {
    co_return co_await gateway_->search(std::move(query), k, cloud_only);
}

boost::asio::awaitable<skill::SkillExecutionResponse> SkillGatewayAdapter::execute(std::string skill_name, Json params,
                                                                                  std::optional<std::string> session_id,
                                                                                  SkillStepCallback on_step) {
    skill::SkillStepCallback forward = step_forwarder(std::move(on_step));
    // The agent has no execution options to give, so the gateway receives an empty optional.
    std::optional<skill::SkillExecOptions> no_options;
    co_return co_await gateway_->execute(std::move(skill_name), std::move(params), std::move(no_options),
                                         std::move(session_id), std::move(forward));
}

boost::asio::awaitable<std::optional<skill::Skill>> SkillGatewayAdapter::install(std::string skill_name) {
    co_return co_await gateway_->install(std::move(skill_name));
}

}  // namespace tovalin::agent
