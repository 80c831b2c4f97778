/*
 * Adapts the core agent and skill gateway to the window's chat and catalog interfaces. When the
 * agent is given a GatewaySkillCatalog, both draw on the one gateway that the catalog builds and
 * caches, whichever asks first. Calls are passed on to the agent, and skill steps come back
 * converted to the window's own type.
 */
#include "gui/modules/agent_adapters.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/skill/skill_gateway.h"
#include "core/tovalin_r/tovalin_r_agent.h"

namespace tovalin::gui {

boost::asio::awaitable<std::shared_ptr<skill::SkillGateway>> GatewaySkillCatalog::gateway() {
    if (!gateway_) {
        // Named arguments: g++ 12 destroys default arguments of a coroutine call twice.
        std::optional<skill::SkillConfig> config;
        skill::SkillGatewayOptions options;
        // The member is set only once the build has finished, so a build that throws leaves it
        // empty and the next call tries again.
        gateway_ = std::shared_ptr<skill::SkillGateway>(
            co_await skill::SkillGateway::from_config(std::move(config), std::move(options)));
    }
    co_return gateway_;
}

boost::asio::awaitable<std::vector<std::string>> GatewaySkillCatalog::discover() {
    auto gw = co_await gateway();
    std::vector<std::string> names;
    for (const auto& manifest : co_await gw->discover()) names.push_back(manifest.name);
    co_return names;
}

TovalinRChatAgent::TovalinRChatAgent(std::shared_ptr<SkillCatalog> catalog) {
    agent::TovalinRAgentOptions options;
    // For any other catalog the cast gives null and no factory is set, which leaves the gateway to
    // the agent.
    if (auto gateway_catalog = std::dynamic_pointer_cast<GatewaySkillCatalog>(catalog)) {
        // The lambda holds the catalog by shared pointer, so the catalog stays alive as long as
        // the agent keeps the factory.
        options.gateway_factory = [gateway_catalog]() -> boost::asio::awaitable<std::shared_ptr<agent::SkillGatewayPort>> {
            auto gw = co_await gateway_catalog->gateway();
            co_return std::make_shared<agent::SkillGatewayAdapter>(std::move(gw));
        };
    }
    agent_ = std::make_shared<agent::TovalinRAgent>(std::move(options));
}

TovalinRChatAgent::~TovalinRChatAgent() = default;

boost::asio::awaitable<void> TovalinRChatAgent::reply_stream(std::string session_id, std::string user_content,
                                                             EventSink sink) {
    auto keep = agent_;  // the agent outlives a run even if the window drops this adapter mid-run
    co_await keep->reply_stream(std::move(session_id), std::move(user_content), std::move(sink));
}

void TovalinRChatAgent::set_on_skill_step(SkillStepCallback callback) {
    // An empty callback is passed on as an empty one. Wrapped in the lambda below it would look
    // set, and calling it at the first step would throw.
    if (!callback) {
        agent_->set_on_skill_step({});
        return;
    }
    agent_->set_on_skill_step([callback = std::move(callback)](skill::SkillStep step) -> boost::asio::awaitable<void> {
        SkillStep shown;
        shown.step_number = step.step_number;
        shown.tool_name = std::move(step.tool_name);
        shown.status = std::move(step.status);
        shown.signal = std::move(step.signal);
        shown.summary = std::move(step.summary);
        // Awaited, so the wrapper does not complete until the window's callback has finished with
        // the step.
        co_await callback(std::move(shown));
    });
}

void TovalinRChatAgent::reload_llm_config() { agent_->reload_llm_config(); }

}  // namespace tovalin::gui
