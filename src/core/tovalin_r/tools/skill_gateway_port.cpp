/*
 * Hands the agent's calls to the shared gateway and returns its answers as they come. The
 * constructor refuses a null gateway, and the methods rely on that when they use the pointer
 * without a check.
 */
#include "core/tovalin_r/tools/skill_gateway_port.h"

#include <stdexcept>

#include "middleware/llm/llm_client.h"

namespace tovalin::agent {

namespace asio = boost::asio;

SkillGatewayAdapter::SkillGatewayAdapter(std::shared_ptr<skill::SkillGateway> gateway) : gateway_(std::move(gateway)) {
    if (!gateway_) throw std::invalid_argument("SkillGatewayAdapter needs a gateway");
}

asio::awaitable<std::vector<skill::SkillManifest>> SkillGatewayAdapter::discover() {
    co_return co_await gateway_->discover(std::string("local_only"));
}

asio::awaitable<std::vector<skill::SkillManifest>> SkillGatewayAdapter::search(std::string query, int k, bool cloud_only) {
    co_return co_await gateway_->search(std::move(query), k, cloud_only);
}

asio::awaitable<skill::SkillExecutionResponse> SkillGatewayAdapter::execute(std::string skill_name, Json params,
                                                                           std::optional<std::string> session_id,
                                                                           SkillStepCallback on_step) {
    // No execution options are passed. The step callback needs no conversion, because the agent's
    // callback type is an alias of the gateway's.
    co_return co_await gateway_->execute(std::move(skill_name), std::move(params), std::nullopt, std::move(session_id),
                                         std::move(on_step));
}

asio::awaitable<std::optional<skill::Skill>> SkillGatewayAdapter::install(std::string skill_name) {
    co_return co_await gateway_->install(std::move(skill_name));
}

void SkillGatewayAdapter::reload_llm_config() {
    // A gateway without a model client has nothing to reload, so the call then does nothing.
    if (gateway_->llm()) gateway_->llm()->reload_config();
}

}  // namespace tovalin::agent
